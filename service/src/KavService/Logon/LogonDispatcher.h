// The least of logon and logoff processing the service shell needs: the dispatcher that the
// Winlogon callbacks call, a logon that registers the session and restores its state file, a
// logoff that saves it and removes the session, and the deferred profile deletions that survive
// a service restart. Profile copying comes with the logon/logoff subsystem.
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"

// One local profile whose deletion waits until its hive is free.
struct DeferredDeleteProfileEntry {
    CString sProfilePath;
    CString sSID;
};

extern CList<DeferredDeleteProfileEntry> g_oDeferredDeleteList;
extern CCriticalSection g_csDeferredDeleteList;
extern CCriticalSection g_csLogoffActive;
extern CCriticalSection g_csDispatchEvents;

#define KAV_PENDING_DELETE_KEY TEXT("Software\\Varnel\\Kav Service\\PendingProfileDeleteList")

// nEvent: 1 logon, 0 logoff. Runs the whole notification on the calling thread.
DWORD DispatchLogonLogoff(DWORD nEvent, DWORD nSessionId);
void KeepNonKavSessionData();
void RestorePendingProfileDeletes();
void SavePendingProfileDeletes();
void ProcessPendingProfileDeletes();
BOOL IsWindows10RS1OrLater();
DWORD GetKavProfileFlags(DWORD* pnFlags, LPCWSTR pszSID);
