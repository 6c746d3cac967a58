// Variable substitution shared by the registry string reader and the user-store path resolution.
#include "Common/ExpandEnvironment.h"

#include "Common/CommonSettings.h"
#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Common/TlsUserData.h"

namespace {

BOOL VersionAtLeast(DWORD major, DWORD minor, DWORD build) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.dwBuildNumber = build;
    ULONGLONG mask = 0;
    DWORD type = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR;
    VER_SET_CONDITION(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    VER_SET_CONDITION(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    VER_SET_CONDITION(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    if (build) {
        VER_SET_CONDITION(mask, VER_BUILDNUMBER, VER_GREATER_EQUAL);
        type |= VER_BUILDNUMBER;
    }
    return VerifyVersionInfoW(&info, type, mask);
}

BOOL IsServer() {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    info.wProductType = VER_NT_WORKSTATION;
    ULONGLONG mask = 0;
    VER_SET_CONDITION(mask, VER_PRODUCT_TYPE, VER_EQUAL);
    return !VerifyVersionInfoW(&info, VER_PRODUCT_TYPE, mask);
}

LPCWSTR ProfileVersionWord() {
    if (VersionAtLeast(10, 0, 0)) return IsServer() || VersionAtLeast(10, 0, 14000) ? TEXT("v6") : TEXT("v5");
    if (VersionAtLeast(6, 3, 0)) return TEXT("v4");
    if (VersionAtLeast(6, 2, 0)) return TEXT("v3");
    return TEXT("v2");
}

}  // namespace

void ReplaceOSVariables(CString& sText) {
    sText.MakeLower();
    sText.Replace(TEXT("!qvr_osbitness!"), TEXT("x64"));
    if (sText.Find(TEXT("!qvr_profilever!")) >= 0)
        sText.Replace(TEXT("!qvr_profilever!"), ProfileVersionWord());
    if (sText.Find(TEXT("!qvr_osname!")) >= 0)
        sText.Replace(TEXT("!qvr_osname!"), CommonSettings().GetOSShortName());
}

DWORD ExpandEnvironmentStringsAPIWrapper(CString sText, CString* psResult, int bLogFailure) {
    if (!psResult) return ERROR_INVALID_PARAMETER;
    psResult->Empty();
    sText.MakeLower();
    if (const CTlsUserData* pTls = g_pTlsUserData) {
        sText.Replace(TEXT("%username%"), pTls->m_sUser);
        sText.Replace(TEXT("%userdomain%"), pTls->m_sDomain);
    }
    ReplaceOSVariables(sText);
    DWORD nSize = ExpandEnvironmentStringsW(sText, nullptr, 0);
    if (nSize == 0) {
        DWORD rc = GetLastError();
        if (bLogFailure)
            LogMessage(
                LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                CString(TEXT("ExpandEnvironmentStringsAPIWrapper: Determining the required buffer size "
                             "failed with: ")) +
                    GetErrorMessageText(rc));
        return rc;
    }
    CString sExpanded;
    WCHAR* pBuffer = sExpanded.GetBuffer(static_cast<int>(nSize) + 1);
    DWORD nDone = ExpandEnvironmentStringsW(sText, pBuffer, nSize + 1);
    if (nDone == 0) {
        DWORD rc = GetLastError();
        sExpanded.ReleaseBuffer(0);
        if (bLogFailure)
            LogMessage(
                LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                CString(TEXT("ExpandEnvironmentStringsAPIWrapper: ExpandEnvironmentStrings failed with: ")) +
                    GetErrorMessageText(rc));
        return rc;
    }
    sExpanded.ReleaseBuffer();
    *psResult = sExpanded;
    return ERROR_SUCCESS;
}
