// The profile folder variables ("!qvr_desktop!", "!qvr_localappdata!" ...): the table of folder
// names and the substitution that turns a configured text into a path relative to the profile
// folder (or, for the machine folders, an absolute one) for the running Windows version.
#pragma once

#include "kavplatform.h"

// The 25 folder names the variables are built from; filled once by LoadV2ResourceStrings.
class V2FolderNames {
public:
    enum Index {
        Accessibility,
        Accessories,
        AdministrativeTools,
        RoamingAppData,
        Cookies,
        Desktop,
        Entertainment,
        Favorites,
        History,
        Links,
        LocalAppData,
        Documents,
        Music,
        Pictures,
        Videos,
        NetworkShortcuts,
        PrinterShortcuts,
        Programs,
        Recent,
        SendTo,
        StartMenu,
        Templates,
        TemporaryInternetFiles,
        Startup,
        SystemTools,
        Count
    };
    CString m_asNames[Count];
};

extern V2FolderNames g_oV2FolderNames;

void LoadV2ResourceStrings();
// Environment/OS substitution first, then every folder variable. 0 or the expansion's code.
DWORD ReplaceProfileVariables(const CString& sText, CString* psResult, int bLogFailure);
void ReplaceVariableIfFound(CString& sText, LPCWSTR pszVariable, const CString& sValue);
