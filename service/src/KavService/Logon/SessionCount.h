// SessionCount: the terminal-services functions the session counter needs, resolved from
// "Wtsapi32.dll" once per process. Usable only when all three resolved; read-only afterwards.
#pragma once

#include "kavplatform.h"

class SessionCount {
public:
    SessionCount();
    ~SessionCount();
    SessionCount(const SessionCount&) = delete;
    SessionCount& operator=(const SessionCount&) = delete;

    BOOL IsUsable() const { return m_bUsable; }

private:
    HMODULE m_hWtsapi = nullptr;
    FARPROC m_pfnEnumerateSessions = nullptr;
    FARPROC m_pfnQuerySessionInformation = nullptr;
    FARPROC m_pfnFreeMemory = nullptr;
    BOOL m_bUsable = FALSE;
};

SessionCount& GetSessionCount();
