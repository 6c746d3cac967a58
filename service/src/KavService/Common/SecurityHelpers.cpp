// Security, account and session helpers.
#include "Common/SecurityHelpers.h"

#include <utility>
#include <vector>

#include "Common/CommonSettings.h"
#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Common/NetworkDetection.h"

namespace {

// The id of the event log entry written in GetUserNameExAPIWrapper when the name can't be read
// although its size was returned.
constexpr DWORD EVENT_USER_NAME_UNREADABLE = 21;
// The pause before the single second try in GetUserNameExAPIWrapper after ERROR_NO_SUCH_DOMAIN.
constexpr DWORD DOMAIN_RETRY_MS = 100;
constexpr DWORD PROTECTED_DACL = 0x80000004;  // protected DACL and DACL

// LSA strings carry a byte count and need not end in a zero, so the length is halved and passed
// on: a Length of 10 gives 5 characters. A null Buffer gives an empty string.
CString FromLsa(const LSA_UNICODE_STRING& s) {
    return s.Buffer ? CString(s.Buffer, s.Length / sizeof(WCHAR)) : CString();
}

// *psOut is written only on success. The error code is taken before logging, because later calls
// may overwrite the thread's last error.
DWORD SidToString(PSID pSid, CString* psOut) {
    LPWSTR pszSid = nullptr;
    if (!ConvertSidToStringSidW(pSid, &pszSid)) {
        DWORD rc = GetLastError();
        LogError(CString(TEXT("GetSidFromSessions: ConvertSidToStringSid failed with: ")) +
                 GetErrorMessageText(rc));
        return rc;
    }
    *psOut = pszSid;
    // The text has already been copied into *psOut; the API's own string must be returned through
    // LocalFree.
    LocalFree(pszSid);
    return ERROR_SUCCESS;
}

void LogSession(LPCWSTR pszText) {
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
               CString(TEXT("IsRunningInTerminalServerSession: ")) + pszText);
}

}  // namespace

// Builds one entry per trustee with the same mode, permissions and inheritance, merges them into
// the current DACL or starts a new one, and writes the result to the named object. Nothing on the
// object changes before the final SetNamedSecurityInfoW, so an earlier failure leaves its
// permissions as they were. Each API failure returns its Win32 code, logged only with bLogFailure.
DWORD AddACEs(CString sPath, DWORD nObjectType, const CStringArray* pTrustees, BOOL bTrusteesAreSids,
              DWORD nAccessMode, DWORD nPermissions, DWORD nInheritance, BOOL bReplaceDacl, BOOL bProtectDacl,
              BOOL bLogFailure, BOOL bLogSuccess) {
    if (!pTrustees) return ERROR_INVALID_PARAMETER;
    const INT_PTR nCount = pTrustees->GetSize();
    std::vector<EXPLICIT_ACCESS_W> entries;
    // Holds the SIDs converted from text. It must stay declared before cleanup, which refers to it
    // and is destroyed first.
    std::vector<PSID> sids;
    try {
        // Sized once and not grown later, so the references taken in the loop stay valid. The
        // zeroed entries also leave pMultipleTrustee null, as NO_MULTIPLE_TRUSTEE requires.
        entries.assign(static_cast<size_t>(nCount), EXPLICIT_ACCESS_W{});
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Frees the LocalAlloc memory of all three APIs on every return below. The entries point into
    // these SIDs, and the old DACL lies inside pOld, so none of it may be released before the
    // calls that use it are done.
    struct Cleanup {
        std::vector<PSID>& sids;
        PSECURITY_DESCRIPTOR pOld = nullptr;
        PACL pNew = nullptr;
        ~Cleanup() {
            for (PSID p : sids) LocalFree(p);
            if (pOld) LocalFree(pOld);
            if (pNew) LocalFree(pNew);
        }
    } cleanup{sids};

    const SE_OBJECT_TYPE type = static_cast<SE_OBJECT_TYPE>(nObjectType);
    // Points into cleanup.pOld and is not freed by itself.
    PACL pOldDacl = nullptr;
    if (!bReplaceDacl) {
        DWORD rc = GetNamedSecurityInfoW(sPath, type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pOldDacl,
                                         nullptr, &cleanup.pOld);
        if (rc != ERROR_SUCCESS) {
            if (bLogFailure)
                LogError(CString(TEXT("AddACEs: The call to GetNamedSecurityInfo for file/dir <")) + sPath +
                         TEXT("> failed with: ") + GetErrorMessageText(rc));
            return rc;
        }
    }
    for (INT_PTR i = 0; i < nCount; ++i) {
        EXPLICIT_ACCESS_W& entry = entries[static_cast<size_t>(i)];
        entry.grfAccessPermissions = nPermissions;
        entry.grfAccessMode = static_cast<ACCESS_MODE>(nAccessMode);
        entry.grfInheritance = nInheritance;
        // The trustee type is left unknown because the list may mix users and groups; only the
        // form, SID or name, is stated.
        entry.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
        entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
        const CString& sTrustee = pTrustees->GetAt(i);
        if (bTrusteesAreSids) {
            PSID pSid = nullptr;
            if (!ConvertStringSidToSidW(sTrustee, &pSid)) {
                DWORD rc = GetLastError();
                if (bLogFailure)
                    LogError(CString(TEXT("AddACEs: A call to ConvertStringSidToSid for file/dir <")) +
                             sPath + TEXT("> and trustee <") + sTrustee + TEXT("> failed with: ") +
                             GetErrorMessageText(rc));
                return rc;
            }
            // Handing the SID to the list at once lets a later trustee's failed conversion still
            // free it.
            sids.push_back(pSid);
            entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
            entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(pSid);
        } else {
            entry.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
            // The entry borrows the text of the caller's array, so pTrustees must not change until
            // SetEntriesInAclW returns. The cast only satisfies the structure's non-const field.
            entry.Trustee.ptstrName = const_cast<LPWSTR>(sTrustee.GetString());
        }
    }
    // A null old list makes the new DACL consist of these entries alone; otherwise they are merged
    // with the existing ones as nAccessMode says.
    DWORD rc = SetEntriesInAclW(static_cast<ULONG>(nCount), entries.data(), bReplaceDacl ? nullptr : pOldDacl,
                                &cleanup.pNew);
    if (rc != ERROR_SUCCESS) {
        if (bLogFailure)
            LogError(CString(TEXT("AddACEs: The call to SetEntriesInAcl for file/dir <")) + sPath +
                     TEXT("> failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    // Protection is independent of replacement: a protected DACL no longer takes inheritable
    // entries from its parent, while the plain flag leaves inheritance as it is.
    rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(sPath.GetString()), type,
                               bProtectDacl ? PROTECTED_DACL : DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               cleanup.pNew, nullptr);
    if (rc != ERROR_SUCCESS) {
        if (bLogFailure)
            LogError(CString(TEXT("AddACEs: The call to SetNamedSecurityInfo for file/dir <")) + sPath +
                     TEXT("> failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    if (bLogSuccess)
        LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
                   CString(TEXT("AddACEs: Set permissions on <")) + sPath + TEXT(">."));
    return ERROR_SUCCESS;
}

// Switches a privilege in the process token, so the change reaches the whole process and lasts
// until it is switched back. Returns ERROR_SUCCESS only when the privilege was really adjusted.
DWORD SetPrivilege(LPCWSTR pszPrivilege, BOOL bEnable, BOOL bLogFailure, BOOL bLogSuccess) {
    HANDLE hToken = nullptr;
    DWORD rc = ERROR_SUCCESS;
    TOKEN_PRIVILEGES privileges{};
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &hToken)) {
        rc = GetLastError();
        hToken = nullptr;
    } else if (!LookupPrivilegeValueW(nullptr, pszPrivilege, &privileges.Privileges[0].Luid)) {
        rc = GetLastError();
    } else {
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = bEnable ? SE_PRIVILEGE_ENABLED : 0;
        // Success with ERROR_NOT_ALL_ASSIGNED means the token lacks the privilege.
        AdjustTokenPrivileges(hToken, FALSE, &privileges, sizeof(privileges), nullptr, nullptr);
        // Read whatever the call returned: the API reports success even when it changed nothing,
        // and only the last error shows the difference. No other call may come between the two.
        rc = GetLastError();
    }
    if (hToken) CloseHandle(hToken);
    // Completes both log texts: "en" with "able privilege" or "abled privilege", and "dis"
    // likewise.
    const WCHAR* pszWay = bEnable ? TEXT("en") : TEXT("dis");
    if (rc != ERROR_SUCCESS && bLogFailure)
        LogError(CString(TEXT("SetPrivilege: Could not ")) + pszWay + TEXT("able privilege ") + pszPrivilege +
                 TEXT(": ") + GetErrorMessageText(rc));
    if (rc == ERROR_SUCCESS && bLogSuccess)
        LogMessage(
            LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
            CString(TEXT("SetPrivilege: Successfully ")) + pszWay + TEXT("abled privilege ") + pszPrivilege);
    return rc;
}

// Resolves the group name to a SID and lets CheckTokenMembership decide. That call counts only
// enabled group SIDs, so a deny-only membership gives FALSE here, unlike in
// IsTokenMemberOfAdministrators. A token that is passed in must be an impersonation token.
// *pbIsMember is FALSE on every failure, so the return code is what separates "not a member" from
// "could not tell".
DWORD UserIsMemberOfGroup(HANDLE hToken, const CString& sGroup, BOOL bAtLogon, BOOL bLogFailure,
                          BOOL bLogResult, BOOL* pbIsMember) {
    if (!pbIsMember) return ERROR_INVALID_PARAMETER;
    *pbIsMember = FALSE;
    DWORD nSid = 0, nDomain = 0;
    SID_NAME_USE use;
    DWORD rc = ERROR_SUCCESS;
    PSID pSid = nullptr;
    LPWSTR pszDomain = nullptr;
    // The first lookup passes no buffers and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
    // filling in both sizes. Any other error, such as ERROR_NONE_MAPPED for an unknown name, ends
    // the work.
    if (!LookupAccountNameW(nullptr, sGroup, nullptr, &nSid, nullptr, &nDomain, &use) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        rc = GetLastError();
    } else if (nSid == 0) {
        rc = ERROR_INSUFFICIENT_BUFFER;
    } else {
        pSid = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, nSid);
        // The domain name isn't used afterwards, but the lookup needs room for it to succeed.
        pszDomain =
            static_cast<LPWSTR>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (nDomain + 1) * sizeof(WCHAR)));
        if (!pSid || !pszDomain) {
            rc = ERROR_NOT_ENOUGH_MEMORY;
        } else if (!LookupAccountNameW(nullptr, sGroup, pSid, &nSid, pszDomain, &nDomain, &use)) {
            rc = GetLastError();
        } else if (!CheckTokenMembership(hToken, pSid, pbIsMember)) {
            rc = GetLastError();
            *pbIsMember = FALSE;
        }
    }
    // Reached on all paths after the sizing; either pointer may still be null when the lookup or
    // an allocation failed.
    if (pSid) HeapFree(GetProcessHeap(), 0, pSid);
    if (pszDomain) HeapFree(GetProcessHeap(), 0, pszDomain);
    if (rc != ERROR_SUCCESS) {
        if (bLogFailure) {
            if (rc == ERROR_NONE_MAPPED)
                LogError(CString(TEXT("UserIsMemberOfGroup: Group name <")) + sGroup +
                         TEXT("> was not found! Please correct the misconfiguration."));
            else
                LogError(
                    CString(TEXT("UserIsMemberOfGroup: Could not determine if user is member of group <")) +
                    sGroup + TEXT(">: ") + GetErrorMessageText(rc));
        }
        return rc;
    }
    if (bLogResult) {
        CString sLine = *pbIsMember ? CString(TEXT("UserIsMemberOfGroup: User is a member of group <"))
                                    : CString(TEXT("UserIsMemberOfGroup: User is not member of group <"));
        LogMessage(bAtLogon ? LOG_CLASS_LOGON : LOG_CLASS_LOGOFF, LOG_SEVERITY_INFORMATION,
                   sLine + sGroup + TEXT(">."));
    }
    return ERROR_SUCCESS;
}

// Searches the token's own group list for the built-in Administrators SID, S-1-5-32-544. Failures
// aren't reported separately: a token that can't be read gives FALSE, just like one without the
// group.
BOOL IsTokenMemberOfAdministrators(HANDLE hToken) {
    DWORD nSize = 0;
    // Called only for the size; it fails by design, and a size still at zero means the token could
    // not be queried.
    GetTokenInformation(hToken, TokenGroups, nullptr, 0, &nSize);
    if (nSize == 0) return FALSE;
    auto* pGroups = static_cast<PTOKEN_GROUPS>(HeapAlloc(GetProcessHeap(), 0, nSize));
    if (!pGroups) return FALSE;
    BOOL bMember = FALSE;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID pAdmins = nullptr;
    if (GetTokenInformation(hToken, TokenGroups, pGroups, nSize, &nSize) &&
        AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                 0, &pAdmins)) {
        // Any attributes count, deny-only included: a filtered administrator is still one.
        for (DWORD i = 0; i < pGroups->GroupCount && !bMember; ++i)
            bMember = EqualSid(pGroups->Groups[i].Sid, pAdmins);
        FreeSid(pAdmins);
    }
    HeapFree(GetProcessHeap(), 0, pGroups);
    return bMember;
}

// Both buffers come from LSA and must go back through LsaFreeReturnBuffer. Pointers obtained from
// Data() end with the object.
CLogonSessions::~CLogonSessions() {
    if (m_pData) LsaFreeReturnBuffer(m_pData);
    if (m_pList) LsaFreeReturnBuffer(m_pList);
}

// Fetches the list of logon ids and must succeed before Read, which indexes that list. LSA returns
// an NTSTATUS, translated here so that callers deal in Win32 codes only.
DWORD CLogonSessions::Enumerate() {
    NTSTATUS status = LsaEnumerateLogonSessions(&m_nCount, &m_pList);
    if (status == 0) return ERROR_SUCCESS;
    DWORD rc = LsaNtStatusToWinError(status);
    LogError(CString(TEXT("GetSidFromSessions: Enumeration of logon sessions failed with: ")) +
             GetErrorMessageText(rc));
    return rc;
}

// Loads the details of entry i, which must be below Count(). Each call frees the previous entry's
// data, so whatever is needed from it must be copied first.
DWORD CLogonSessions::Read(ULONG i) {
    if (m_pData) LsaFreeReturnBuffer(m_pData);
    m_pData = nullptr;
    NTSTATUS status = LsaGetLogonSessionData(&m_pList[i], &m_pData);
    if (status == 0) return ERROR_SUCCESS;
    DWORD rc = LsaNtStatusToWinError(status);
    // A session that ended after the listing is ordinary, so it is returned without a log line;
    // both loops below skip it.
    if (rc != ERROR_NO_SUCH_LOGON_SESSION)
        LogError(CString(TEXT("GetSidFromSessions: LsaGetLogonSessionData failed with: ")) +
                 GetErrorMessageText(rc));
    return rc;
}

// Takes a fresh session list for one lookup; the overload below works on a list the caller has
// already enumerated.
DWORD GetSidFromSessions(CString sUser, CString sDomain, CString* psSid) {
    if (sUser.IsEmpty() || !psSid) return ERROR_INVALID_PARAMETER;
    CLogonSessions sessions;
    DWORD rc = sessions.Enumerate();
    if (rc != ERROR_SUCCESS) return rc;
    return GetSidFromSessions(sessions, sUser, sDomain, psSid);
}

// User and domain are compared without regard to case, and both must match. With no match the
// result is still ERROR_SUCCESS and *psSid keeps its former content, so the caller has to set it
// beforehand to recognise this. *psSid is written only after the whole list has been read without
// an error.
DWORD GetSidFromSessions(CLogonSessions& sessions, CString sUser, CString sDomain, CString* psSid) {
    if (sUser.IsEmpty() || !psSid) return ERROR_INVALID_PARAMETER;
    // The newest logon of the name answers: an account removed and made again under its name is
    // another account, and a logon session of the removed one lives on while a token of it is held.
    CString sNewest;
    // Logon time first, logon id second: the pair compares in that order, so the id decides only
    // between equal times.
    std::pair<LONGLONG, ULONGLONG> newest{};
    for (ULONG i = 0; i < sessions.Count(); ++i) {
        DWORD rc = sessions.Read(i);
        // Another user's logoff between the list and the read must not fail this user's logon.
        if (rc == ERROR_NO_SUCH_LOGON_SESSION) continue;
        if (rc != ERROR_SUCCESS) return rc;
        const SECURITY_LOGON_SESSION_DATA* pData = sessions.Data();
        if (!pData || FromLsa(pData->LogonDomain).CompareNoCase(sDomain) != 0 ||
            FromLsa(pData->UserName).CompareNoCase(sUser) != 0)
            continue;
        // The id's halves are joined into one number: HighPart 1 and LowPart 5 give 0x100000005.
        // HighPart is signed, and the cast to DWORD keeps a negative one from spreading its sign.
        const std::pair<LONGLONG, ULONGLONG> when{
            pData->LogonTime.QuadPart,
            (static_cast<ULONGLONG>(static_cast<DWORD>(pData->LogonId.HighPart)) << 32) |
                pData->LogonId.LowPart};
        // An empty sNewest marks the first match, which is taken whatever its time.
        if (!sNewest.IsEmpty() && when < newest) continue;
        rc = SidToString(pData->Sid, &sNewest);
        if (rc != ERROR_SUCCESS) return rc;
        newest = when;
    }
    if (!sNewest.IsEmpty()) *psSid = sNewest;
    return ERROR_SUCCESS;
}

// Finds the user of a terminal session by walking the logon sessions and taking the first that
// fits. Success with an empty *psSid means nobody was found; test the SID, not the names.
DWORD GetUserInfoFromSessionId(DWORD nSessionId, CString* psSid, CString* psUser, CString* psDomain) {
    if (!psSid || !psUser || !psDomain) return ERROR_INVALID_PARAMETER;
    psSid->Empty();
    psUser->Empty();
    psDomain->Empty();
    // A session's number is given again once it ends, while a logon session of its former user
    // lives on as long as a token of it is held: the session's user now is the one whose logon
    // its token names. Without that token (no user yet, or no right to take it), any will do.
    LUID logon{};
    bool bLogonKnown = false;
    HANDLE hToken = nullptr;
    // Works only for a caller with the SeTcbPrivilege, as under Local System, and fails while
    // nobody is logged on to the session. Either case just leaves bLogonKnown false.
    if (WTSQueryUserToken(nSessionId, &hToken)) {
        TOKEN_STATISTICS stats{};
        DWORD nBytes = 0;
        bLogonKnown = GetTokenInformation(hToken, TokenStatistics, &stats, sizeof(stats), &nBytes);
        logon = stats.AuthenticationId;
        CloseHandle(hToken);
    }
    CLogonSessions sessions;
    DWORD rc = sessions.Enumerate();
    if (rc != ERROR_SUCCESS) return rc;
    for (ULONG i = 0; i < sessions.Count(); ++i) {
        rc = sessions.Read(i);
        if (rc == ERROR_NO_SUCH_LOGON_SESSION) continue;
        if (rc != ERROR_SUCCESS) return rc;
        const SECURITY_LOGON_SESSION_DATA* pData = sessions.Data();
        if (!pData || pData->Session != nSessionId) continue;
        // Both halves of the id must agree with the token's logon. For example, two logon sessions
        // may both carry session 2, the older one left from a user who has gone; only the one
        // named by the token passes.
        if (bLogonKnown &&
            (pData->LogonId.LowPart != logon.LowPart || pData->LogonId.HighPart != logon.HighPart))
            continue;
        *psUser = FromLsa(pData->UserName);
        *psDomain = FromLsa(pData->LogonDomain);
        // Windows runs its desktop window manager under accounts of this domain inside user
        // sessions. Without a known logon such an entry could come first and be taken for the
        // user.
        if (psDomain->CompareNoCase(TEXT("Window Manager")) == 0) continue;
        return SidToString(pData->Sid, psSid);
    }
    return ERROR_SUCCESS;
}

// The list is emptied first, so an empty result means either no process in the session or a failed
// enumeration. Names are copied before the WTS buffer is freed.
void GetSessionProcessNames(DWORD nSessionId, CStringArray& names) {
    names.RemoveAll();
    PWTS_PROCESS_INFOW pProcesses = nullptr;
    DWORD nCount = 0;
    if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &pProcesses, &nCount)) return;
    for (DWORD i = 0; i < nCount; ++i)
        if (pProcesses[i].SessionId == nSessionId) names.Add(CString(pProcesses[i].pProcessName));
    WTSFreeMemory(pProcesses);
}

// Decides from the product type, the installed suites and the session's client protocol. A
// workstation is answered before the protocol is asked for, so a remote desktop connection to one
// also gives FALSE. Failures give FALSE too.
BOOL IsRunningInTerminalServerSession(DWORD nSessionId) {
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&version))) {
        LogError(CString(TEXT("IsRunningInTerminalServerSession: GetVersionEx failed with: ")) +
                 GetErrorMessageText(GetLastError()));
        return FALSE;
    }
    if (version.wProductType == VER_NT_WORKSTATION) {
        LogSession(TEXT("Workstation found. Console session."));
        return FALSE;
    }
    LPWSTR pBuffer = nullptr;
    DWORD nBytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, nSessionId, WTSClientProtocolType, &pBuffer,
                                     &nBytes)) {
        DWORD rc = GetLastError();
        // This code is passed over silently; the answer is FALSE as for the other errors.
        if (rc != RPC_S_INVALID_BINDING)
            LogError(
                CString(TEXT("IsRunningInTerminalServerSession: WTSQuerySessionInformation failed with: ")) +
                GetErrorMessageText(rc));
        return FALSE;
    }
    USHORT nProtocol = 0;
    // The protocol arrives as a two-byte number in a buffer typed as text: 0 is the console, 2 is
    // RDP. A shorter answer leaves 0 and so counts as console.
    if (pBuffer && nBytes >= sizeof(USHORT)) CopyMemory(&nProtocol, pBuffer, sizeof(USHORT));
    WTSFreeMemory(pBuffer);
    // The single-user suite flag stands for remote administration only, treated here like a server
    // without terminal services.
    if (!(version.wSuiteMask & VER_SUITE_TERMINAL) || (version.wSuiteMask & VER_SUITE_SINGLEUSERTS)) {
        LogSession(TEXT("Terminal services not installed."));
        // Only version 5.2 goes on to look at the protocol. With protocol 2 and no full terminal
        // services, 5.2 returns TRUE, whereas 10.0 returns FALSE here.
        if (!(version.dwMajorVersion == 5 && version.dwMinorVersion == 2)) return FALSE;
        if (nProtocol == 1 || nProtocol == 2) {
            LogSession(TEXT("Terminal services not installed, OS=windows 2003 and connection via RDP/Zeq."));
            return TRUE;
        }
    } else {
        LogSession(TEXT("Terminal services installed."));
    }
    if (nProtocol == 0) LogSession(TEXT("Console session."));
    if (nProtocol == 1) LogSession(TEXT("Zeq session."));
    if (nProtocol == 2) LogSession(TEXT("RDP session."));
    return nProtocol != 0;
}

// Returns the name of the calling thread's user, so under impersonation it is the impersonated
// one. It asks for the size, then the name, then escapes slashes. *psName stays empty on every
// failure.
DWORD GetUserNameExAPIWrapper(EXTENDED_NAME_FORMAT nFormat, CString* psName, BOOL bLogFailure) {
    if (!psName) return ERROR_INVALID_PARAMETER;
    psName->Empty();
    ULONG nSize = 0;
    // With no buffer the normal answer is failure with ERROR_MORE_DATA and the needed size in
    // nSize, which is why that code passes the check below.
    DWORD rc = GetUserNameExW(nFormat, nullptr, &nSize) ? ERROR_SUCCESS : GetLastError();
    if (rc == ERROR_NO_SUCH_DOMAIN) {
        Sleep(DOMAIN_RETRY_MS);
        // Reset because a failed call may have changed it, and a non-zero size with a null buffer
        // would be a false statement to the API.
        nSize = 0;
        rc = GetUserNameExW(nFormat, nullptr, &nSize) ? ERROR_SUCCESS : GetLastError();
    }
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) {
        // With offline support on, an unreachable domain is flagged as a network issue in place of
        // the log line; the caller still gets the error code.
        if (rc == ERROR_NO_SUCH_DOMAIN && CommonSettings().GetOfflineSupport()) {
            NetworkDetection::GetInstance().FlagNetworkIssue();
        } else if (bLogFailure) {
            CString sLine;
            sLine.Format(
                TEXT(
                    "GetUserNameExAPIWrapper: GetUserNameEx failed to return the buffer size with: 0x%x, %s"),
                rc, GetErrorMessageText(rc).GetString());
            LogError(sLine);
        }
        return rc;
    }
    CString sName;
    WCHAR* pBuffer = sName.GetBuffer(static_cast<int>(nSize) + 1);
    ULONG nChars = nSize + 1;
    if (!GetUserNameExW(nFormat, pBuffer, &nChars)) {
        rc = GetLastError();
        // GetBuffer must be paired with ReleaseBuffer before the string is used or destroyed;
        // length 0 discards whatever the failed call left there.
        sName.ReleaseBuffer(0);
        // Unlike a failure of the size query, this one is logged and reported whatever bLogFailure
        // says.
        LogError(CString(TEXT("GetUserNameExAPIWrapper: GetUserNameEx failed with: ")) +
                 GetErrorMessageText(rc));
        ReportEventW(CommonSettings().GetEventSource(), EVENTLOG_INFORMATION_TYPE, 0,
                     EVENT_USER_NAME_UNREADABLE, nullptr, 0, 0, nullptr, nullptr);
        return rc;
    }
    sName.ReleaseBuffer();
    // Each "/" of a distinguished name is escaped for the directory paths built from it.
    CString sEscaped;
    int nStart = 0;
    bool bFirst = true;
    // Tokenize sets nStart to -1 once no part is left, which ends the loop. "CN=A/B,DC=x" yields
    // "CN=A" and "B,DC=x", joined again as "CN=A\/B,DC=x".
    for (CString sPart = sName.Tokenize(TEXT("/"), nStart); nStart >= 0;
         sPart = sName.Tokenize(TEXT("/"), nStart)) {
        if (!bFirst) sEscaped += TEXT("\\/");
        sEscaped += sPart;
        bFirst = false;
    }
    *psName = sEscaped;
    return ERROR_SUCCESS;
}

// Fills pBuffer with a TOKEN_USER followed by the SID it points to. That pointer leads into the
// same buffer, so the buffer must outlive its use and can't simply be copied elsewhere. The
// process token is read, not the thread's, so impersonation doesn't alter the answer.
DWORD ServiceAccountSid(BYTE* pBuffer, DWORD cbBuffer) {
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return GetLastError();
    DWORD nNeeded = 0;
    const DWORD rc =
        GetTokenInformation(hToken, TokenUser, pBuffer, cbBuffer, &nNeeded) ? ERROR_SUCCESS : GetLastError();
    CloseHandle(hToken);
    return rc;
}

// TRUE for Local System, the Administrators group and the account this process runs as. The group
// is included because objects created by an administrator may be owned by it instead of the single
// account. If the process's own SID can't be read, only the first two count.
BOOL IsServiceAccount(PSID pSid) {
    if (IsWellKnownSid(pSid, WinLocalSystemSid) || IsWellKnownSid(pSid, WinBuiltinAdministratorsSid))
        return TRUE;
    // Room for the structure plus the longest possible SID, so the query can't fail for lack of
    // space.
    BYTE buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    return ServiceAccountSid(buffer, sizeof(buffer)) == ERROR_SUCCESS &&
           EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, pSid);
}

// The handle needs READ_CONTROL for the owner to be read. Without it, or with no owner at all, the
// answer is FALSE, so doubt counts as not owned.
BOOL IsObjectOwnedByServiceAccount(HANDLE hObject) {
    PSID pOwner = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    if (GetSecurityInfo(hObject, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, nullptr, nullptr,
                        nullptr, &pSd) != ERROR_SUCCESS)
        return FALSE;
    // pOwner points into pSd, so the comparison has to finish before the descriptor is freed.
    const BOOL bOwn = pOwner && IsServiceAccount(pOwner);
    LocalFree(pSd);
    return bOwn;
}

// Creates a named event, or opens an existing one only if its owner passes IsServiceAccount. For
// an existing event CreateEventW ignores the manual-reset and initial-state arguments, so those
// settings are then the ones its creator chose. The caller owns the returned handle.
HANDLE CreateOwnNamedEvent(SECURITY_ATTRIBUTES* pAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR pszName) {
    HANDLE hEvent = CreateEventW(pAttributes, bManualReset, bInitialState, pszName);
    // The last error must be read directly after CreateEventW, as it alone tells a new event from
    // an opened one. The order of the tests ensures this: the owner check, which makes further API
    // calls, comes last.
    if (!hEvent || GetLastError() != ERROR_ALREADY_EXISTS || IsObjectOwnedByServiceAccount(hEvent))
        return hEvent;
    CloseHandle(hEvent);
    // Set after CloseHandle, which could otherwise overwrite it; the caller sees a null handle
    // with ERROR_ACCESS_DENIED, like an ordinary failed creation.
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
}
