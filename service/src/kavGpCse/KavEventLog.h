// The extension's events: one event-source handle for the run, and the ids it writes.
#pragma once

#include <initializer_list>

#include "kavplatform.h"

enum : DWORD {
    KAV_EVENT_GPCSE_START = 2000,
    KAV_EVENT_GPCSE_END = 2001,
    KAV_EVENT_GPCSE_NO_USER = 2002,
    KAV_EVENT_GPCSE_NO_PROFILE = 2003,
    KAV_EVENT_GPCSE_NO_SHELL = 2005,
    KAV_EVENT_GPCSE_REDIRECTION_FAILED = 2006,
    KAV_EVENT_GPCSE_FOLDER_FAILED = 2007,
};

class KavEventLog {
public:
    KavEventLog() = default;
    ~KavEventLog();
    KavEventLog(const KavEventLog&) = delete;
    KavEventLog& operator=(const KavEventLog&) = delete;

    // Registers "Varnel Kavelin" on this computer; on failure no handle is kept.
    DWORD RegEventSource();
    // Writes every string given, empty ones included, so an empty domain keeps the user after it.
    // 6 without a registered source.
    DWORD LogEvent(WORD nType, DWORD nEventId, std::initializer_list<CString> strings);

private:
    HANDLE m_hEventSource = nullptr;
};
