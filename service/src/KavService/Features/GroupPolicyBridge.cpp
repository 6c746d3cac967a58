// The group-policy bridges: the outside policy engine called for a user, and the history entry
// of the folder-redirection extension.
#include "Features/GroupPolicyBridge.h"

#include "Common/CallSwitches.h"
#include "Common/Impersonator.h"
#include "Common/RegistryValues.h"

namespace {

const WCHAR kEngineKey[] =
    TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\GPExtensions\\")
    TEXT("{32CBC0C0-A392-4596-894A-3F5BFFDC079C}");
const char kEngineExport[] = "VarnelProcessGroupPolicy";
const WCHAR kFolderRedirectionId[] = TEXT("{1E6F7175-113D-4BCE-8470-D44E9702F8CF}");

// The machine's own system folder: Windows is not always in C:\Windows.
CString SystemFolder() {
    WCHAR szFolder[MAX_PATH + 1] = {0};
    // On success the call gives the length without the terminating zero, on a short buffer the
    // size it needs, and on failure 0. So 1 to MAX_PATH counts as a real path, 19 for
    // C:\Windows\System32, and anything else takes the fixed fallback.
    UINT n = GetSystemDirectoryW(szFolder, MAX_PATH);
    return n > 0 && n <= MAX_PATH ? CString(szFolder) : CString(TEXT("C:\\Windows\\System32"));
}

}  // namespace

DWORD VarnelGpCse::LoadGPCseDll() {
    CString sDll;
    DWORD rc = GetRegStringData(HKEY_LOCAL_MACHINE, kEngineKey, TEXT("DllName"), &sDll, nullptr, kQuietFailure,
                                kQuietSuccess);
    if (rc != ERROR_SUCCESS) return rc;  // not registered: 2, passed over by the dispatcher
    m_hModule = LoadLibraryW(sDll);
    if (!m_hModule) return GetLastError();
    // A missing export leaves this null, which is what ProcessGroupPolicy tests before it calls.
    // The error code is read straight after the lookup, before another call can overwrite it.
    m_pfnProcess = reinterpret_cast<PFN_PROCESS_GROUP_POLICY>(GetProcAddress(m_hModule, kEngineExport));
    return m_pfnProcess ? ERROR_SUCCESS : GetLastError();
}

DWORD VarnelGpCse::ProcessGroupPolicy(HANDLE hToken) {
    if (!m_pfnProcess) return ERROR_INVALID_PARAMETER;
    // S_FALSE, given when the thread already has COM in this mode, is no failure and still needs
    // the CoUninitialize below. A thread in a single-threaded apartment gives 0x80010106, so
    // 0x0106 (262) is returned and the engine is not called.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return static_cast<DWORD>(hr) & 0xFFFF;
    DWORD rc = m_pfnProcess(0, hToken);
    CoUninitialize();
    return rc;
}

void VarnelGpCse::UnLoadGPCseDll() {
    if (m_hModule) FreeLibrary(m_hModule);
    // Both are cleared so that a second call, such as the destructor's after an explicit unload,
    // frees nothing twice and no pointer into the freed library is left to call.
    m_hModule = nullptr;
    m_pfnProcess = nullptr;
}

PACL BuildVarnelCseACL(const CString& sSID) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    // Null from the start, so that the clean-up can tell which SIDs were made: the chain below
    // stops at its first failure and the later ones stay null.
    PSID pSystem = nullptr, pNetwork = nullptr, pUser = nullptr;
    PACL pAcl = nullptr;
    if (AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &pSystem) &&
        AllocateAndInitializeSid(&nt, 1, SECURITY_NETWORK_SERVICE_RID, 0, 0, 0, 0, 0, 0, 0, &pNetwork) &&
        ConvertStringSidToSidW(sSID, &pUser)) {
        EXPLICIT_ACCESS_W entries[3] = {};
        PSID sids[3] = {pSystem, pNetwork, pUser};
        for (int i = 0; i < 3; ++i) {
            entries[i].grfAccessPermissions = GENERIC_ALL;
            entries[i].grfAccessMode = SET_ACCESS;
            entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
            entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
            entries[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
            entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
        }
        if (SetEntriesInAclW(3, entries, nullptr, &pAcl) != ERROR_SUCCESS) pAcl = nullptr;
    }
    // The finished list holds its own copies of the SIDs, so they can go before it is returned.
    // Each is freed the way it was made: FreeSid for AllocateAndInitializeSid, LocalFree for
    // ConvertStringSidToSidW.
    if (pSystem) FreeSid(pSystem);
    if (pNetwork) FreeSid(pNetwork);
    if (pUser) LocalFree(pUser);
    return pAcl;
}

namespace {

// The token the engine receives: the client's, duplicated as an impersonation token whose DACL
// admits the service, Network Service and the user. Called while impersonating the client.
DWORD DuplicateClientToken(const CString& sSID, HANDLE* phToken) {
    HANDLE hThreadToken = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY, FALSE, &hThreadToken))
        return GetLastError();
    DWORD rc = ERROR_SUCCESS;
    PACL pAcl = nullptr;
    auto pSd = static_cast<PSECURITY_DESCRIPTOR>(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
    if (!pSd)
        rc = ERROR_NOT_ENOUGH_MEMORY;
    else if (!InitializeSecurityDescriptor(pSd, SECURITY_DESCRIPTOR_REVISION))
        rc = GetLastError();
    else if (!(pAcl = BuildVarnelCseACL(sSID)))
        rc = ERROR_INVALID_ACL;
    else if (!SetSecurityDescriptorDacl(pSd, TRUE, pAcl, FALSE))
        rc = GetLastError();
    // The descriptor points at the list instead of copying it, so both must live until
    // DuplicateTokenEx has returned.
    if (rc == ERROR_SUCCESS) {
        SECURITY_ATTRIBUTES sa{sizeof sa, pSd, FALSE};
        if (!DuplicateTokenEx(hThreadToken, TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY, &sa,
                              SecurityImpersonation, TokenImpersonation, phToken))
            rc = GetLastError();
    }
    if (pAcl) LocalFree(pAcl);
    if (pSd) LocalFree(pSd);
    CloseHandle(hThreadToken);
    return rc;
}

}  // namespace

DWORD VarnelProcessGroupPolicy(const CString& sSID) {
    if (sSID.IsEmpty()) return ERROR_INVALID_PARAMETER;
    HANDLE hToken = nullptr;
    {
        CImpersonator impersonator(nullptr, kQuietFailure, kQuietSuccess);
        DWORD rc = impersonator.ImpersonateClientStart();
        if (rc != ERROR_SUCCESS) return rc;
        rc = DuplicateClientToken(sSID, &hToken);
        // The engine runs in the service's own context, never as the user: the revert comes first.
        DWORD rcRevert = impersonator.ImpersonateClientStop();
        // A failed duplication wins over a failed revert. A failed revert alone also ends the call
        // here, with the token closed, so the engine is not loaded on a thread that may still act
        // as the user.
        if (rc == ERROR_SUCCESS) rc = rcRevert;
        if (rc != ERROR_SUCCESS) {
            if (hToken) CloseHandle(hToken);
            return rc;
        }
    }
    VarnelGpCse engine;
    DWORD rc = engine.LoadGPCseDll();
    if (rc == ERROR_SUCCESS) rc = engine.ProcessGroupPolicy(hToken);
    engine.UnLoadGPCseDll();
    CloseHandle(hToken);
    return rc;
}

CString GpCseHistoryKey(const CString& sSID) {
    // The key ends in a subkey named with the digit 0, not in a terminating zero: the backslash
    // before it is escaped. The SID takes the place of one path level, between Group Policy and
    // History.
    return CString(TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\")) + sSID +
           TEXT("\\History\\") + kFolderRedirectionId + TEXT("\\0");
}

DWORD UpdateKavGpCseHistory(const CString& sSID) {
    if (sSID.IsEmpty()) return ERROR_INVALID_PARAMETER;
    const CString sKey = GpCseHistoryKey(sSID);
    const CString sExtensions = CString(TEXT("[")) + kFolderRedirectionId + TEXT("{0FD5DCB8-5511-4338-A0B2-8D2E581C2D45}]");
    const BYTE lParam[4] = {0, 0, 0, 0};
    DWORD rc = ERROR_SUCCESS;
    // Both helpers share rc by reference and write only while it is 0, so the first failure stops
    // all later writes. If DisplayName fails with 5, nothing from Extensions to lParam is tried,
    // and 5 is returned.
    auto text = [&](LPCWSTR name, const CString& data) {
        if (rc == ERROR_SUCCESS) rc = SetRegStringData(HKEY_LOCAL_MACHINE, sKey, name, data, FALSE, FALSE);
    };
    auto number = [&](LPCWSTR name, DWORD data) {
        if (rc == ERROR_SUCCESS) rc = SetRegDWORDData(HKEY_LOCAL_MACHINE, sKey, name, data, FALSE, FALSE);
    };
    text(TEXT("DSPath"), TEXT("LocalGPO"));
    text(TEXT("FileSysPath"), SystemFolder() + TEXT("\\GroupPolicy\\User"));
    text(TEXT("DisplayName"), TEXT("Local Group Policy"));
    text(TEXT("Extensions"), sExtensions);
    text(TEXT("Link"), TEXT("Local"));
    text(TEXT("GPOName"), TEXT("Local Group Policy"));
    number(TEXT("Options"), 0);
    number(TEXT("Version"), 20002);
    number(TEXT("GPOLink"), 1);
    if (rc == ERROR_SUCCESS)
        rc = SetRegBinaryData(HKEY_LOCAL_MACHINE, sKey, TEXT("lParam"), lParam, sizeof lParam, FALSE, FALSE);
    // The entry is whole or absent: the policy engine must never read half of it.
    if (rc != ERROR_SUCCESS)
        DeleteRegKey(HKEY_LOCAL_MACHINE, sKey, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
    // The result of the removal is dropped, so the caller gets the code of the write that failed.
    return rc;
}
