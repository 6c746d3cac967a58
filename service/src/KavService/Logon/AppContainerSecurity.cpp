// App-container folder security and the browser generation. A profile copied from the store
// lacks the package SIDs' grants that Windows gave the original folders; without them the
// browser's and the Start menu host's sandboxed processes cannot reach their own data.
#include "Logon/AppContainerSecurity.h"

#include "Common/DirectoryOps.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/SecurityHelpers.h"

namespace {

struct AppContainer {
    LPCSTR pszOperation;
    LPCWSTR pszFolder;  // below the local profile folder
    LPCWSTR pszPackageSid;
};

const AppContainer kBrowser = {"ResetSecurityForIE_AC", TEXT("\\Appdata\\Local\\Packages\\windows_ie_ac_001\\ac"),
                               TEXT("S-1-15-2-1430448594-2639229838-973813799-439329657-1197984847-4069167804-"
                                    "1277922394")};
const AppContainer kStartMenu = {
    "ResetSecurityForRS1StartMenu",
    TEXT("\\Appdata\\Local\\Packages\\Microsoft.Windows.ShellExperienceHost_cw5n1h2txyewy\\ac"),
    TEXT("S-1-15-2-155514346-2573954481-755741238-1654018636-1233331829-3075935687-2861478708")};

const WCHAR kBrowserKey[] = TEXT("SOFTWARE\\Microsoft\\Internet Explorer");
constexpr DWORD kBrowserKeyAccess = 0x20019;  // KEY_READ
constexpr DWORD kVersionChars = 256;
constexpr DWORD kFirstModernMajor = 10;

// The switches count only when exactly 1, as callers pass them through from settings.
void Report(const CString& sLine, DWORD bSwitch, int nClass, int nSeverity) {
    if (bSwitch == 1) LogMessage(nClass, nSeverity, sLine);
}

DWORD GrantPackage(const AppContainer& container, const CString& sProfilePath, DWORD bLogFailure, DWORD bLogProgress) {
    const CString sFolder = sProfilePath + container.pszFolder;
    if (!IsDirectoryExistent(sFolder, nullptr)) {
        Report(Formatted(TEXT("%S: target file %s does not exist"), container.pszOperation, (LPCWSTR)sFolder),
               bLogFailure, LOG_CLASS_LOGON, LOG_SEVERITY_WARNING);
        return 1;
    }
    if (CrossesReparsePoint(sProfilePath, container.pszFolder)) {
        Report(Formatted(TEXT("%S: a step of <%s> is a junction or link; no grant"), container.pszOperation,
                         (LPCWSTR)sFolder),
               bLogFailure, LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR);
        return ERROR_CANT_ACCESS_FILE;
    }
    CStringArray trustees;
    trustees.Add(container.pszPackageSid);
    const DWORD rc = AddACEs(sFolder, ACE_OBJECT_FILE, &trustees, kTrusteeSids, GRANT_ACCESS, GENERIC_ALL,
                             OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, kMergeDacl, kProtectDacl,
                             kLogFailure, kQuietSuccess);
    if (rc != ERROR_SUCCESS) {
        Report(Formatted(TEXT("%S: AddACEs failed: 0x%x"), container.pszOperation, rc), bLogFailure,
               LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR);
        return rc;
    }
    Report(Formatted(TEXT("%S: AddACEs Successfully"), container.pszOperation), bLogProgress, LOG_CLASS_ESSENTIAL,
           LOG_SEVERITY_INFORMATION);
    return ERROR_SUCCESS;
}

// A string or expandable string value, at most kVersionChars characters; empty otherwise.
CString ReadVersionText(HKEY hKey, LPCWSTR pszValue) {
    WCHAR szText[kVersionChars + 1] = {};
    DWORD nType = 0;
    DWORD nBytes = kVersionChars * sizeof(WCHAR);
    if (RegQueryValueExW(hKey, pszValue, nullptr, &nType, reinterpret_cast<BYTE*>(szText), &nBytes) != ERROR_SUCCESS ||
        (nType != REG_SZ && nType != REG_EXPAND_SZ))
        return CString();
    szText[kVersionChars] = 0;
    return CString(szText);
}

}  // namespace

DWORD ResetSecurityForIE_AC(const CString& sProfilePath, DWORD bLogFailure, DWORD bLogProgress) {
    return GrantPackage(kBrowser, sProfilePath, bLogFailure, bLogProgress);
}

DWORD ResetSecurityForRS1StartMenu(const CString& sProfilePath, DWORD bLogFailure, DWORD bLogProgress) {
    return GrantPackage(kStartMenu, sProfilePath, bLogFailure, bLogProgress);
}

BOOL IsInternetExplorer10OrLater() {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBrowserKey, 0, kBrowserKeyAccess, &hKey) != ERROR_SUCCESS) return FALSE;
    CString sVersion = ReadVersionText(hKey, TEXT("svcVersion"));
    if (sVersion.IsEmpty()) sVersion = ReadVersionText(hKey, TEXT("Version"));
    RegCloseKey(hKey);
    const int nDot = sVersion.Find(TEXT('.'));
    if (nDot <= 0) return FALSE;
    const CString sMajor = sVersion.Left(nDot);
    if (sMajor.GetLength() > 9 || sMajor.SpanIncluding(TEXT("0123456789")).GetLength() != sMajor.GetLength())
        return FALSE;
    return static_cast<DWORD>(_wtoi(sMajor)) >= kFirstModernMajor;
}
