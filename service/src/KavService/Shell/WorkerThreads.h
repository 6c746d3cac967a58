// The service's long-running worker threads: periodic maintenance (every 60 s and on pre-launch
// key changes), policy refresh (group-policy and policy-key notifications) and the one-shot
// driver load.
#pragma once

#include "kavplatform.h"

unsigned WINAPI PeriodicMaintenance(void* pUnused);
void ProcessPreLaunchSessions(HKEY hKey, CArray<DWORD>& knownSessions);
unsigned WINAPI RefreshPolicy(void* pUnused);
unsigned WINAPI KAVJITDriverLoadThread(void* pUnused);

#define KAV_POLICY_EVENTS_KEY TEXT("Software\\Policies\\Varnel\\Events")
// Wake-ups between two list clean-ups of the maintenance thread.
constexpr DWORD KAV_MAINTENANCE_CLEANUP_WAKES = 310;
constexpr DWORD KAV_MAINTENANCE_INTERVAL_MS = 60000;
