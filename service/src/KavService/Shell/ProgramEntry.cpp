// wmain: prepares what both modes need, chooses service mode (the service manager has just
// started "qvrProfile") or one command-line action, and returns the process exit code.
#include "Shell/ProgramEntry.h"

#include <cstdio>

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/KavConstants.h"
#include "Common/Log.h"
#include "Common/PathHelpers.h"
#include "Common/SystemQueries.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Configuration/StreamingPolicy.h"
#include "CpsEngine/SchemaMap.h"
#include "SessionState/UserDataList.h"
#include "Shell/InstallActions.h"
#include "Shell/ServiceMain.h"
#include "Streaming/JitSupport.h"
#include "Trace/QtfTrace.h"

namespace {
HMODULE g_hUIResources = nullptr;

const WCHAR kHint[] = TEXT("\nType 'KavService -help' for help.\n");

struct Switch {
    LPCWSTR pszName;
    DWORD nAction;
};
const Switch kSwitches[] = {
    {TEXT("-install"), KAV_ACTION_INSTALL},
    {TEXT("-uninstall"), KAV_ACTION_UNINSTALL},
    {TEXT("-setconfig"), KAV_ACTION_SETCONFIG},
    {TEXT("-Notify:VistaAdd"), KAV_ACTION_VISTA_ADD},
    {TEXT("-Notify:VistaRemove"), KAV_ACTION_VISTA_REMOVE},
    {TEXT("-Notify:VistaAddUAC"), KAV_ACTION_VISTA_ADD_UAC},
    {TEXT("-Notify:VistaRemoveUAC"), KAV_ACTION_VISTA_REMOVE_UAC},
    {TEXT("-Notify:AutoAdd"), KAV_ACTION_AUTO_ADD},
    {TEXT("-Notify:AutoRemove"), KAV_ACTION_AUTO_REMOVE},
};

void Plain(const CString& s) {
    EchoMessage(s, FALSE, LOG_SEVERITY_PLAIN);
}

CString InvalidOption(const CString& sOption) {
    return TEXT("ERROR in command line: Invalid option specified: ") + sOption + TEXT("!\n") + kHint;
}

HMODULE LoadUIResources(const CString& sInstallDir) {
    WCHAR szLanguage[16] = {};
    CString sPath;
    if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SISO639LANGNAME, szLanguage, 16) > 0) {
        WCHAR szCountry[16] = {};
        if (CString(szLanguage).CompareNoCase(TEXT("zh")) == 0 &&
            GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SISO3166CTRYNAME, szCountry, 16) > 0)
            sPath.Format(TEXT("%s\\resource\\%s-%s\\KavServiceUI.dll"), (LPCWSTR)sInstallDir, szLanguage,
                         szCountry);
        else
            sPath.Format(TEXT("%s\\resource\\%s\\KavServiceUI.dll"), (LPCWSTR)sInstallDir, szLanguage);
        if (sPath.GetLength() < MAX_PATH)
            if (HMODULE h = LoadLibraryExW(sPath, nullptr, LOAD_LIBRARY_AS_DATAFILE)) return h;
    }
    sPath.Format(TEXT("%s\\resource\\en\\KavServiceUI.dll"), (LPCWSTR)sInstallDir);
    return LoadLibraryExW(sPath, nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

}  // namespace

void InstallReadPassCallouts() {
    KavReadPassCallouts callouts;
    callouts.pfnReadStreamingPolicy = [] { return CJitSupport::GetInstance().ReadPolicySettings(); };
    callouts.pfnJitAvailable = [] { return CJitSupport::GetInstance().JitAvailable(); };
    callouts.pfnGetStreamingPolicy = [](StreamingPolicyValues* pValues, CStringArray* pUserGroups) {
        CJitSupport::GetInstance().GetPolicySettings(pValues, pUserGroups);
    };
    callouts.pfnCheckForUpdatedSchemas = [] { g_oSchemaMap.CheckForUpdatedSchemas(); };
    callouts.pfnChangeNotifyJitThreads = [](DWORD nFlags) {
        GetUserDataList().ChangeNotifyJitThreads(nFlags);
    };
    callouts.pfnIsServiceStartPending = [] {
        return static_cast<BOOL>(vhmGetServiceState() == SERVICE_START_PENDING);
    };
    callouts.pfnLogVersionBanner = [](const CString& sText) { LogVersionBanner(sText); };
    SetReadPassCallouts(callouts);
}

namespace {

// 1: service mode; 0: command-line mode; 2: the service manager could not be asked.
int DetectServiceMode() {
    SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, GENERIC_READ);
    if (!hSCM) {
        EchoMessage(TEXT("wmain: OpenSCManager failed with: ") + GetErrorMessageText(GetLastError()), FALSE,
                    LOG_SEVERITY_ERROR);
        return 2;
    }
    int mode = 0;
    SC_HANDLE hService = OpenServiceW(hSCM, KAV_SERVICE_NAME, SERVICE_QUERY_STATUS);
    if (hService) {
        SERVICE_STATUS_PROCESS status{};
        DWORD nNeeded = 0;
        if (!QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                  sizeof(status), &nNeeded)) {
            EchoMessage(
                TEXT("wmain: QueryServiceStatusEx failed with: ") + GetErrorMessageText(GetLastError()),
                FALSE, LOG_SEVERITY_ERROR);
            mode = 2;
        } else if (status.dwCurrentState == SERVICE_START_PENDING) {
            mode = 1;
        }
        CloseServiceHandle(hService);
    }
    CloseServiceHandle(hSCM);
    return mode;
}

void CheckWow64() {
    typedef BOOL(WINAPI * IsWow64ProcessFn)(HANDLE, PBOOL);
    HMODULE hKernel = GetModuleHandleW(TEXT("kernel32.dll"));
    auto pfn =
        hKernel ? reinterpret_cast<IsWow64ProcessFn>(GetProcAddress(hKernel, "IsWow64Process")) : nullptr;
    if (!pfn) return;
    BOOL bWow64 = FALSE;
    if (!pfn(GetCurrentProcess(), &bWow64)) {
        CString sText = GetErrorMessageText(GetLastError());
        EchoMessage(TEXT("\nCould not determine if current process is a 32 bit service running under a 64 "
                         "bit OS.\nReason: ") +
                        sText,
                    FALSE, LOG_SEVERITY_ERROR);
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            TEXT("Could not determine if current process is a 32 bit service running under a 64 bit OS.") +
                sText);
    } else if (bWow64) {
        EchoMessage(
            TEXT("\nCannot start 32 bit service on a 64 bit machine. Please install the 64 bit service.\n"),
            FALSE, LOG_SEVERITY_ERROR);
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            TEXT("Cannot start 32 bit service on a 64 bit machine. Please install the 64 bit service."));
    }
}
}  // namespace

HMODULE GetUIResourceLibrary() {
    return g_hUIResources;
}

void PrintUsage() {
    static const char* const lines[] = {
        "",
        "==============================================================================",
        "             KavService",
        "==============================================================================",
        "",
        "     Usage:  KavService.exe [-install [-user:<username>",
        "                                    -password:<password>] | -uninstall]",
        "",
        "  -install:  Install as a service. The .exe is registered with service",
        "             control manager.",
        "",
        "     -user:  <machine>\\<user> | <domain>\\<user>",
        "",
        " -password:  The password of the -user account. Give -password without",
        "             a value to type it at the prompt or pass it on standard",
        "             input instead: it then never appears in a process list.",
        "",
        "             If no user is specified, LocalSystem is used as the service",
        "             account.",
        "             To use builtin accounts LocalService or NetworkService type:",
        "",
        "                NT AUTHORITY\\LocalService",
        "                NT AUTHORITY\\NetworkService",
        "",
        "             The spelling above is correct for non-english systems, too.",
        "             No password is needed for LocalService or NetworkService.",
        "",
        "-uninstall:  Uninstall the service. The .exe is deregistered with service",
        "             control manager.",
        "",
    };
    for (const char* line : lines) std::printf("%s\n", line);
    std::fflush(stdout);
}

DWORD ParseCommandLine(int argc, WCHAR** argv, DWORD* pnAction, CString* psUser, CString* psPassword,
                       BOOL* pbPasswordFromInput) {
    if (!argv || !pnAction || !psUser || !psPassword) return 2;
    *pnAction = KAV_ACTION_NONE;
    if (pbPasswordFromInput) *pbPasswordFromInput = FALSE;
    if (argc <= 1) {
        Plain(kHint);
        return 3;
    }
    CString sFirst(argv[1]);
    if (sFirst.CompareNoCase(TEXT("-help")) == 0 || sFirst.CompareNoCase(TEXT("-?")) == 0) {
        PrintUsage();
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        CString sArg(argv[i] ? argv[i] : TEXT(""));
        BOOL bSwitch = FALSE;
        for (const Switch& s : kSwitches) {
            if (sArg.CompareNoCase(s.pszName) == 0) {
                *pnAction = s.nAction;
                bSwitch = TRUE;
                break;
            }
        }
        if (bSwitch) continue;
        sArg.Trim();
        if (pbPasswordFromInput && sArg.CompareNoCase(TEXT("-password")) == 0) {
            *pbPasswordFromInput = TRUE;
            continue;
        }
        CStringArray parts;
        SplitString(TEXT(':'), sArg, &parts);
        if (parts.GetSize() != 2) {
            Plain(InvalidOption(sArg));
            return 3;
        }
        if (parts[0].CompareNoCase(TEXT("-user")) == 0) {
            *psUser = parts[1];
        } else if (parts[0].CompareNoCase(TEXT("-password")) == 0) {
            *psPassword = parts[1];
        } else {
            Plain(InvalidOption(parts[0]));
            return 3;
        }
    }
    if (psUser->IsEmpty() && (!psPassword->IsEmpty() || (pbPasswordFromInput && *pbPasswordFromInput))) {
        Plain(TEXT("ERROR in command line: I cannot use a password without a user!"));
        return 3;
    }
    if (*pnAction == KAV_ACTION_NONE) {
        Plain(TEXT("ERROR in command line: Either -install or -uninstall must be specified!"));
        return 3;
    }
    return 0;
}

DWORD ReadPasswordFromInput(CString* psPassword) {
    std::printf("Password: ");
    std::fflush(stdout);
    // A password of up to 255 UTF-8 bytes; the buffer is cleared before it goes out of scope.
    char szLine[256] = {};
    bool bRead = std::fgets(szLine, sizeof(szLine), stdin) != nullptr;
    std::printf("\n");
    int nLength = 0;
    while (bRead && szLine[nLength] && szLine[nLength] != '\n' && szLine[nLength] != '\r') ++nLength;
    DWORD rc = 0;
    if (nLength == 0) {
        Plain(TEXT("ERROR in command line: No password was given on standard input!"));
        rc = 3;
    } else {
        WCHAR szWide[256] = {};
        int nWide = MultiByteToWideChar(CP_UTF8, 0, szLine, nLength, szWide, 255);
        if (nWide <= 0) {
            Plain(TEXT("ERROR in command line: The password on standard input is not valid UTF-8!"));
            rc = 3;
        } else {
            *psPassword = CString(szWide, nWide);
        }
        for (WCHAR& c : szWide) c = 0;
    }
    for (char& c : szLine) *static_cast<volatile char*>(&c) = 0;
    return rc;
}

void LogVersionBanner(const CString& sText) {
    KavConfig& config = KavConfig::GetInstance();
    CString sVersion = GetMyVersionInfo(nullptr, TEXT("FileVersion"));
    CString sRule(TEXT('='), 68);
    LogMessage(LOG_CLASS_ESSENTIAL, 0x10, sRule);
    CString sLine;
    sLine.Format(TEXT("%s version %s on %s: %s"), (LPCWSTR)g_sServiceDisplayName, (LPCWSTR)sVersion,
                 (LPCWSTR)config.GetComputerName(), (LPCWSTR)sText);
    LogMessage(LOG_CLASS_ESSENTIAL, 0x10, sLine);
    LogMessage(LOG_CLASS_ESSENTIAL, 0x10, sRule);
    OSVERSIONINFOEXW os = config.GetOSVersionInfo();
    sLine.Format(
        TEXT("Current Windows Version: %s, MajorVersion: %d, MinorVersion: %d, BuildNumber: %d, "
             "ServicePackMajor: %d, ServicePackMinor: %d, PlatformID: %d, ProductType: %d, SuiteMask: %d, "
             "CSDVersion: %s"),
        (LPCWSTR)config.GetOSName(), os.dwMajorVersion, os.dwMinorVersion, os.dwBuildNumber,
        os.wServicePackMajor, os.wServicePackMinor, os.dwPlatformId, os.wProductType, os.wSuiteMask,
        os.szCSDVersion);
    LogMessage(LOG_CLASS_ESSENTIAL, 0x11, sLine);
    typedef void(WINAPI * GetNativeSystemInfoFn)(LPSYSTEM_INFO);
    HMODULE hKernel = GetModuleHandleW(TEXT("kernel32.dll"));
    auto pfn = hKernel
                   ? reinterpret_cast<GetNativeSystemInfoFn>(GetProcAddress(hKernel, "GetNativeSystemInfo"))
                   : nullptr;
    if (!pfn) return;
    SYSTEM_INFO info{};
    pfn(&info);
    sLine.Format(
        TEXT("Current Windows System Info: NumberOfProcessors: %d, dwPageSize: %d, dwProcessorType: %d, "
             "wProcessorArchitecture: %d, wProcessorLevel: %d, wProcessorRevision: %d"),
        info.dwNumberOfProcessors, info.dwPageSize, info.dwProcessorType, info.wProcessorArchitecture,
        info.wProcessorLevel, info.wProcessorRevision);
    LogMessage(LOG_CLASS_ESSENTIAL, 0x11, sLine);
}

int PerformAction(DWORD nAction, const CString& sUser, CString* psPassword) {
    switch (nAction) {
        case KAV_ACTION_INSTALL:
            return static_cast<int>(InstallService(sUser, psPassword));
        case KAV_ACTION_UNINSTALL:
            return static_cast<int>(UninstallService());
        case KAV_ACTION_SETCONFIG:
            return static_cast<int>(SetServiceConfig());
        case KAV_ACTION_VISTA_ADD:
        case KAV_ACTION_VISTA_REMOVE:
        case KAV_ACTION_AUTO_ADD:
        case KAV_ACTION_AUTO_REMOVE:
        case KAV_ACTION_VISTA_ADD_UAC:
        case KAV_ACTION_VISTA_REMOVE_UAC:
            return static_cast<int>(PerformNotifyAction(nAction));
        default:
            return 0;
    }
}

int KavServiceMain(int argc, WCHAR** argv) {
    g_pTlsUserData = nullptr;
    QtfRegisterModule(&g_KavServiceTraceRegistration);  // once per process: the client guards it
    WCHAR szModule[MAX_PATH];
    DWORD nLength = GetModuleFileNameW(nullptr, szModule, MAX_PATH);
    if (nLength == 0 || nLength >= MAX_PATH) return 2;
    CString sModule(szModule);
    KavConfig& config = KavConfig::GetInstance();
    config.SetModuleFilePath(sModule);
    int nSlash = sModule.ReverseFind(TEXT('\\'));
    config.SetInstallationDirectory(nSlash < 0 ? CString() : sModule.Left(nSlash));
    InstallReadPassCallouts();

    if (config.GetOSName().IsEmpty()) {
        LogVersionBanner(TEXT("Starting failure..."));
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            TEXT("wmain: Failed to determine the version of Windows this server is running or an unspported "
                 "version. Unable to continue."));
        FlushLogQueue();
        return 10;
    }
    g_hUIResources = LoadUIResources(config.GetInstallationDirectory());
    if (!g_hUIResources) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   TEXT("Loading KavServiceUI.dll failed with: ") + GetErrorMessageText(GetLastError()));
        FlushLogQueue();
        return 2;
    }
    if (!LoadStringResourceWrapper(g_hUIResources, 1, &g_sServiceDisplayName, TEXT(""), TRUE) ||
        g_sServiceDisplayName.IsEmpty()) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   TEXT("Loading service display name resource failed"));
        FlushLogQueue();
        return 2;
    }

    int mode = DetectServiceMode();
    if (mode == 2) return 2;
    // Only the service starts a new configuration log: a command line run beside a running
    // service must not delete the log that service is writing.
    if (mode == 1)
        DeleteAnyFile(config.GetConfigLogFilePath(), kMissingIsSuccess, kQuietFailure, kQuietSuccess, nullptr,
                      1);
    LogVersionBanner(TEXT("starting..."));
    CheckWow64();

    if (mode == 1) {
        WCHAR szName[] = TEXT("qvrProfile");
        SERVICE_TABLE_ENTRYW table[] = {{szName, vhmMain}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcherW(table)) {
            LogMessage(
                LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                TEXT("StartServiceCtrlDispatcher failed with: ") + GetErrorMessageText(GetLastError()));
            FlushLogQueue();
            return 2;
        }
        FlushLogQueue();
        return 0;
    }

    DWORD nAction = 0;
    CString sUser, sPassword;
    BOOL bPasswordFromInput = FALSE;
    int rc =
        static_cast<int>(ParseCommandLine(argc, argv, &nAction, &sUser, &sPassword, &bPasswordFromInput));
    if (rc == 0 && bPasswordFromInput) rc = static_cast<int>(ReadPasswordFromInput(&sPassword));
    if (rc == 0) rc = PerformAction(nAction, sUser, &sPassword);
    // The password leaves no copy behind in this process.
    for (int i = 0; i < sPassword.GetLength(); ++i) sPassword.SetAt(i, 0);
    for (int i = 1; i < argc; ++i) {
        CString sArg(argv[i] ? argv[i] : TEXT(""));
        if (sArg.GetLength() > 10 && sArg.Left(10).CompareNoCase(TEXT("-password:")) == 0)
            for (WCHAR* p = argv[i] + 10; *p; ++p) *p = 0;
    }
    FlushLogQueue();
    return rc;
}
