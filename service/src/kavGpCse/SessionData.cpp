// The user of the run: SAM-compatible name while impersonating the token, then the newest LSA
// logon session of the token's terminal session with that user and domain gives the SID.
#include "SessionData.h"

#include <utility>

#include "GpCseRegistry.h"
#include "GpCseUtil.h"

namespace {

const WCHAR kProfileListKey[] = TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\");
// Environment expansion of a profile path: the longest path the file API takes.
constexpr DWORD kMaxExpandedChars = 32767;

CString LsaText(const LSA_UNICODE_STRING& s) {
    if (!s.Buffer || !s.Length) return CString();
    return CString(s.Buffer, static_cast<int>(s.Length / sizeof(WCHAR)));
}

// Frees the LSA's buffers on every path.
class CLsaBuffer {
public:
    ~CLsaBuffer() {
        if (m_p) LsaFreeReturnBuffer(m_p);
    }
    void* m_p = nullptr;
};

}  // namespace

DWORD GetSessionDataFromToken(HANDLE hToken, SessionData* pData) {
    if (!pData) return ERROR_INVALID_PARAMETER;
    if (!ImpersonateLoggedOnUser(hToken)) return GetLastError();
    CString sName;
    DWORD rcName = GetUserNameExAPIWrapper(NameSamCompatible, &sName);
    if (!RevertToSelf()) return GetLastError();
    if (rcName != ERROR_SUCCESS) return rcName;
    CString sDomain, sUser = sName;
    int nSlash = sName.Find(L'\\');
    if (nSlash >= 0) {
        sDomain = sName.Left(nSlash);
        sUser = sName.Mid(nSlash + 1);
    }
    return GetSessionDataFromSessions(hToken, sUser, sDomain, pData);
}

DWORD GetSessionDataFromSessions(HANDLE hToken, const CString& sUser, const CString& sDomain, SessionData* pData) {
    if (!pData) return ERROR_INVALID_PARAMETER;
    DWORD nSessionId = 0, nBytes = 0;
    if (!GetTokenInformation(hToken, TokenSessionId, &nSessionId, sizeof(nSessionId), &nBytes)) return GetLastError();
    ULONG nCount = 0;
    CLsaBuffer sessions;
    PLUID pSessions = nullptr;
    NTSTATUS status = LsaEnumerateLogonSessions(&nCount, &pSessions);
    sessions.m_p = pSessions;
    if (status != 0) return LsaNtStatusToWinError(status);
    return GetSessionDataFromList(pSessions, nCount, nSessionId, sUser, sDomain, pData);
}

DWORD GetSessionDataFromList(const LUID* pSessions, ULONG nCount, DWORD nSessionId, const CString& sUser,
                             const CString& sDomain, SessionData* pData) {
    if (!pData) return ERROR_INVALID_PARAMETER;
    pData->m_nSessionId = nSessionId;
    // The newest logon of the name answers: an account removed and made again under its name is
    // another account, and a logon session of the removed one lives on while a token of it is held.
    CString sNewest;
    std::pair<LONGLONG, ULONGLONG> newest{};
    for (ULONG i = 0; i < nCount; ++i) {
        CLsaBuffer data;
        PSECURITY_LOGON_SESSION_DATA pSession = nullptr;
        LUID id = pSessions[i];
        NTSTATUS status = LsaGetLogonSessionData(&id, &pSession);
        data.m_p = pSession;
        // Another user's logoff since the list was taken must not fail this user's run.
        if (status == STATUS_NO_SUCH_LOGON_SESSION) continue;
        if (status != 0) return LsaNtStatusToWinError(status);
        if (!pSession || pSession->Session != nSessionId || !pSession->Sid) continue;
        if (LsaText(pSession->LogonDomain).CompareNoCase(sDomain) != 0 ||
            LsaText(pSession->UserName).CompareNoCase(sUser) != 0)
            continue;
        const std::pair<LONGLONG, ULONGLONG> when{
            pSession->LogonTime.QuadPart,
            (static_cast<ULONGLONG>(static_cast<DWORD>(pSession->LogonId.HighPart)) << 32) |
                pSession->LogonId.LowPart};
        if (!sNewest.IsEmpty() && when < newest) continue;
        LPWSTR pszSid = nullptr;
        if (!ConvertSidToStringSidW(pSession->Sid, &pszSid)) return GetLastError();
        sNewest = pszSid;
        LocalFree(pszSid);
        newest = when;
    }
    if (sNewest.IsEmpty()) return ERROR_NOT_FOUND;
    pData->m_sSID = sNewest;
    pData->m_sUser = sUser;
    pData->m_sDomain = sDomain;
    return ERROR_SUCCESS;
}

DWORD GetLocalProfilePath(const CString& sSID, CString* psPath) {
    if (!psPath) return ERROR_INVALID_PARAMETER;
    psPath->Empty();
    CString sStored;
    DWORD rc = GetRegStringData(HKEY_LOCAL_MACHINE, CString(kProfileListKey) + sSID, TEXT("ProfileImagePath"), &sStored);
    if (rc != ERROR_SUCCESS) return rc;
    // A path such as %SystemDrive%\Users\x names the same folder as its expansion.
    CString sPath;
    DWORD n = ExpandEnvironmentStringsW(sStored, sPath.GetBuffer(kMaxExpandedChars), kMaxExpandedChars);
    sPath.ReleaseBuffer();
    if (n == 0 || n > kMaxExpandedChars) return n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    if (IsDirectoryExistent(sPath) &&
        (IsFileExistent(sPath + TEXT("\\NTUSER.DAT")) || IsFileExistent(sPath + TEXT("\\NTUSER.MAN")))) {
        *psPath = sPath;
        return ERROR_SUCCESS;
    }
    return ERROR_PATH_NOT_FOUND;
}
