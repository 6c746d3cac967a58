// The service of a booted machine made ready for logons through its dispatcher, as the benchmarks
// of many sessions at once need it: active, streaming off, logging on, each user's store at
// C:\Store\<user>, the profiles in C:\Users, the settings read once they are all written (the
// environment check and its reread included, so no read pass falls among the timed logons), and
// the driver's connection taken as given (no driver runs on a bench machine; without it every
// managed logon would get a temporary profile). Runs in a thread of the machine's system process.
#pragma once

#include "Common/RegistryValues.h"
#include "Configuration/KavConfig.h"
#include "Configuration/PolicyReaders.h"
#include "Logon/LogonDispatcher.h"
#include "Streaming/JitSupport.h"

namespace kav::bench {

// 0, or the failing step's code with *ppszStep naming it.
inline DWORD ReadyServiceForDispatch(const char** ppszStep) {
    CreateDirectoryW(TEXT("C:\\Users"), nullptr);
    CreateDirectoryW(TEXT("C:\\Store"), nullptr);
    *ppszStep = "policy";
    for (const auto& [name, value] : {std::pair{TEXT("ServiceActive"), 1u}, std::pair{TEXT("PSEnabled"), 0u},
                                      std::pair{TEXT("LoggingEnabled"), 1u}})
        if (DWORD rc = SetRegDWORDData(HKEY_LOCAL_MACHINE, g_szPolicyKey, name, value, FALSE, FALSE)) return rc;
    if (DWORD rc = SetRegStringData(HKEY_LOCAL_MACHINE, g_szPolicyKey, TEXT("PathToUserStore"),
                                    TEXT("C:\\Store\\%USERNAME%"), FALSE, FALSE))
        return rc;
    KavConfig::ReleaseInstance();
    KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
    KavConfig::RefreshEnvironmentDefaults();
    *ppszStep = "reading the settings";
    if (DWORD rc = KavConfig::GetInstance().Reload()) return rc;
    g_bServiceReady = 1;
    InterlockedExchange(&CJitSupport::GetInstance().m_bDriverReady, 1);
    return ERROR_SUCCESS;
}

}  // namespace kav::bench
