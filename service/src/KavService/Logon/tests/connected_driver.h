// The driver's connection as a logon sees it, on a test machine without the driver: the
// streaming support counts as connected, and with no client library bound it keeps each
// profile folder's streaming state without a thread.
#pragma once

#include "Streaming/JitSupport.h"

class CConnectedDriver {
public:
    CConnectedDriver() { Connect(); }
    ~CConnectedDriver() { Disconnect(); }
    CConnectedDriver(const CConnectedDriver&) = delete;
    CConnectedDriver& operator=(const CConnectedDriver&) = delete;

    static void Connect() { InterlockedExchange(&CJitSupport::GetInstance().m_bDriverReady, 1); }
    static void Disconnect() { InterlockedExchange(&CJitSupport::GetInstance().m_bDriverReady, 0); }
};
