// The table of the service's worker threads.
#include "Common/ServiceThreads.h"

CArray<HANDLE> g_aServiceThreads;
CCriticalSection g_csServiceThreads;

void RegisterServiceThread(HANDLE hThread) {
    if (!hThread || hThread == INVALID_HANDLE_VALUE) return;
    CSingleLock lock(&g_csServiceThreads);
    if (!lock.Lock()) return;
    g_aServiceThreads.Add(hThread);
}
