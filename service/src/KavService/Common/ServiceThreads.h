// The table of the service's worker threads: every part that starts a thread the orderly stop
// must wait for registers its handle here (the service shell waits on and prunes the table).
#pragma once

#include "kavplatform.h"

extern CArray<HANDLE> g_aServiceThreads;
extern CCriticalSection g_csServiceThreads;

// The table owns the handle from then on; null and INVALID_HANDLE_VALUE are ignored.
void RegisterServiceThread(HANDLE hThread);
