// Resolution of the session counter's terminal-services functions.
#include "Logon/SessionCount.h"

#include "Common/ErrorText.h"
#include "Common/Log.h"

SessionCount::SessionCount() {
    m_hWtsapi = LoadLibraryW(TEXT("Wtsapi32.dll"));
    if (!m_hWtsapi) return;
    static const struct {
        const char* pszName;
        FARPROC SessionCount::*pField;
        LPCWSTR pszFailure;
    } functions[] = {
        {"WTSEnumerateSessionsW", &SessionCount::m_pfnEnumerateSessions,
         TEXT("SessionCount::SessionCount: WTSEnumerateSessions assignment fail with: ")},
        {"WTSQuerySessionInformationW", &SessionCount::m_pfnQuerySessionInformation,
         TEXT("SessionCount::SessionCount: WTSQuerySessionInformation assignment fail with: ")},
        {"WTSFreeMemory", &SessionCount::m_pfnFreeMemory,
         TEXT("SessionCount::SessionCount: WTSFreeMemory assignment fail with: ")},
    };
    for (const auto& f : functions) {
        this->*f.pField = GetProcAddress(m_hWtsapi, f.pszName);
        if (!(this->*f.pField)) {
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       f.pszFailure + GetErrorMessageText(GetLastError()));
            return;
        }
    }
    m_bUsable = TRUE;
}

SessionCount::~SessionCount() {
    if (m_hWtsapi) FreeLibrary(m_hWtsapi);
}

// Built on first use: a process-start instance would log before the settings object exists.
SessionCount& GetSessionCount() {
    static SessionCount instance;
    return instance;
}
