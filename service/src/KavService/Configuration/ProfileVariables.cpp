// Profile folder variables: the folder-name table and ReplaceProfileVariables.
#include "Configuration/ProfileVariables.h"

#include <mutex>

#include "Common/ExpandEnvironment.h"
#include "Configuration/KavConfig.h"

V2FolderNames g_oV2FolderNames;

namespace {

std::once_flag s_loadOnce;

const WCHAR kWindowsInfix[] = TEXT("\\Microsoft\\Windows\\");

bool IsWindows8Family() {
    const CString sShort = KavConfig::GetInstance().GetOSShortName();
    return sShort == TEXT("Win8") || sShort == TEXT("Win2012") || sShort == TEXT("Win8.1") ||
           sShort == TEXT("Win2012R2");
}

// A machine folder; false leaves the variable in the text.
bool MachineFolder(int nCsidl, CString* psPath) {
#ifdef CSIDL_PROGRAM_FILES
    WCHAR szPath[MAX_PATH] = {0};
    if (FAILED(SHGetFolderPathW(nullptr, nCsidl, nullptr, 0, szPath))) return false;
    *psPath = szPath;
    return true;
#else
    (void)nCsidl;
    (void)psPath;
    return false;
#endif
}

#ifdef CSIDL_PROGRAM_FILES
constexpr int kCsidlProgramFiles = CSIDL_PROGRAM_FILES;
constexpr int kCsidlProgramFilesX86 = CSIDL_PROGRAM_FILESX86;
constexpr int kCsidlWindows = CSIDL_WINDOWS;
#else
constexpr int kCsidlProgramFiles = 0x26;
constexpr int kCsidlProgramFilesX86 = 0x2a;
constexpr int kCsidlWindows = 0x24;
#endif

void ReplaceMachineFolder(CString& sText, LPCWSTR pszVariable, int nCsidl) {
    if (sText.Find(pszVariable) < 0) return;
    CString sFolder;
    if (MachineFolder(nCsidl, &sFolder)) sText.Replace(pszVariable, sFolder);
}

}  // namespace

void LoadV2ResourceStrings() {
    std::call_once(s_loadOnce, [] {
        static const LPCWSTR names[V2FolderNames::Count] = {TEXT("Accessibility"),
                                                            TEXT("Accessories"),
                                                            TEXT("Administrative Tools"),
                                                            TEXT("AppData\\Roaming"),
                                                            TEXT("Cookies"),
                                                            TEXT("Desktop"),
                                                            TEXT("Entertainment"),
                                                            TEXT("Favorites"),
                                                            TEXT("History"),
                                                            TEXT("Links"),
                                                            TEXT("AppData\\Local"),
                                                            TEXT("Documents"),
                                                            TEXT("Music"),
                                                            TEXT("Pictures"),
                                                            TEXT("Videos"),
                                                            TEXT("Network Shortcuts"),
                                                            TEXT("Printer Shortcuts"),
                                                            TEXT("Programs"),
                                                            TEXT("Recent"),
                                                            TEXT("SendTo"),
                                                            TEXT("Start Menu"),
                                                            TEXT("Templates"),
                                                            TEXT("Temporary Internet Files"),
                                                            TEXT("Startup"),
                                                            TEXT("System Tools")};
        for (int i = 0; i < V2FolderNames::Count; ++i) g_oV2FolderNames.m_asNames[i] = names[i];
    });
}

void ReplaceVariableIfFound(CString& sText, LPCWSTR pszVariable, const CString& sValue) {
    if (sText.Find(pszVariable) >= 0) sText.Replace(pszVariable, sValue);
}

DWORD ReplaceProfileVariables(const CString& sText, CString* psResult, int bLogFailure) {
    LoadV2ResourceStrings();
    const CString sInput = sText;  // input and result may be the same string
    CString sOut;
    DWORD rc = ExpandEnvironmentStringsAPIWrapper(sInput, &sOut, bLogFailure);
    if (rc != ERROR_SUCCESS) return rc;
    if (sOut.Find(TEXT('!')) < 0) {
        *psResult = sOut;
        return ERROR_SUCCESS;
    }
    const CString* n = g_oV2FolderNames.m_asNames;
    typedef V2FolderNames F;
    const CString R = n[F::RoamingAppData], L = n[F::LocalAppData], W = kWindowsInfix;
    const CString sStartMenu = R + W + n[F::StartMenu];
    const CString sPrograms = sStartMenu + TEXT("\\") + n[F::Programs];
    const CString sAccessories = sPrograms + TEXT("\\") + n[F::Accessories];
    const bool bWin8 = IsWindows8Family();

    ReplaceVariableIfFound(sOut, TEXT("!qvr_accessories!"), sAccessories);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_accessibility!"),
                           (bWin8 ? sPrograms : sAccessories) + TEXT("\\") + n[F::Accessibility]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_roamingappdata!"), R);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_cookies!"),
                           bWin8 ? L + W + TEXT("INetCookies") : R + W + n[F::Cookies]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_desktop!"), n[F::Desktop]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_entertainment!"),
                           sAccessories + TEXT("\\") + n[F::Entertainment]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_favorites!"), n[F::Favorites]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_links!"), n[F::Favorites] + TEXT("\\") + n[F::Links]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_localappdata!"), L);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_localsettings!"), L);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_documents!"), n[F::Documents]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_history!"), L + W + n[F::History]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_music!"), n[F::Music]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_pictures!"), n[F::Pictures]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_videos!"), n[F::Videos]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_nethood!"), R + W + n[F::NetworkShortcuts]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_printhood!"), R + W + n[F::PrinterShortcuts]);
    ReplaceMachineFolder(sOut, TEXT("!qvr_programfiles!"), kCsidlProgramFiles);
    ReplaceMachineFolder(sOut, TEXT("!qvr_programfiles64!"), kCsidlProgramFiles);
    ReplaceMachineFolder(sOut, TEXT("!qvr_programfiles32!"), kCsidlProgramFilesX86);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_programs!"), sPrograms);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_admintools!"),
                           sPrograms + TEXT("\\") + n[F::AdministrativeTools]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_recent!"), R + W + n[F::Recent]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_sendto!"), R + W + n[F::SendTo]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_startmenu!"), sStartMenu);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_startup!"), sPrograms + TEXT("\\") + n[F::Startup]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_systemtools!"), sAccessories + TEXT("\\") + n[F::SystemTools]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_profilesdirectory!"),
                           KavConfig::GetInstance().GetProfilesDirectory());
    ReplaceVariableIfFound(sOut, TEXT("!qvr_templates!"), R + W + n[F::Templates]);
    ReplaceVariableIfFound(sOut, TEXT("!qvr_internetcache!"), L + W + n[F::TemporaryInternetFiles]);
    ReplaceMachineFolder(sOut, TEXT("!qvr_windir!"), kCsidlWindows);
    *psResult = sOut;
    return ERROR_SUCCESS;
}
