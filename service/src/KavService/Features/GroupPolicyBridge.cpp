// The group-policy bridges, as far as this system has them.
#include "Features/GroupPolicyBridge.h"

#include "Common/RegistryValues.h"

namespace {

const WCHAR kEngineKey[] =
    TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\GPExtensions\\")
    TEXT("{32CBC0C0-A392-4596-894A-3F5BFFDC079C}");
const WCHAR kFolderRedirectionId[] = TEXT("{1E6F7175-113D-4BCE-8470-D44E9702F8CF}");

// The machine's own system folder: Windows is not always in C:\Windows.
CString SystemFolder() {
    WCHAR szFolder[MAX_PATH + 1] = {0};
    UINT n = GetSystemDirectoryW(szFolder, MAX_PATH);
    return n > 0 && n <= MAX_PATH ? CString(szFolder) : CString(TEXT("C:\\Windows\\System32"));
}

}  // namespace

DWORD VarnelProcessGroupPolicy(const CString& sSID) {
    if (sSID.IsEmpty()) return ERROR_INVALID_PARAMETER;
    CString sDll;
    DWORD rc = GetRegStringData(HKEY_LOCAL_MACHINE, kEngineKey, TEXT("DllName"), &sDll, nullptr, FALSE, FALSE);
    if (rc != ERROR_SUCCESS) return rc;  // not registered: 2, passed over by the caller
    // A registered engine would be loaded and called here; that bridge is not built.
    return ERROR_CALL_NOT_IMPLEMENTED;
}

CString GpCseHistoryKey(const CString& sSID) {
    return CString(TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\")) + sSID +
           TEXT("\\History\\") + kFolderRedirectionId + TEXT("\\0");
}

DWORD UpdateKavGpCseHistory(const CString& sSID) {
    if (sSID.IsEmpty()) return ERROR_INVALID_PARAMETER;
    const CString sKey = GpCseHistoryKey(sSID);
    const CString sExtensions = CString(TEXT("[")) + kFolderRedirectionId + TEXT("{0FD5DCB8-5511-4338-A0B2-8D2E581C2D45}]");
    const BYTE lParam[4] = {0, 0, 0, 0};
    DWORD rc = ERROR_SUCCESS;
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
    return rc;
}
