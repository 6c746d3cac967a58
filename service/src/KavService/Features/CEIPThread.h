// Usage reports: the hourly check on the maintenance thread that decides when a report is due and
// signals the send event, and the usage-report thread that writes the report, starts the sender,
// hands the report over and counts the sender's failures. The INI file "CEIP\CEIPConfig.ini" of
// the installation folder keeps the installation time, the retry limit and the failure count.
#pragma once

#include "kavplatform.h"

// The thread procedure: 0 when it ends on the stop event, else the failed wait's code.
unsigned WINAPI CEIPThread(void* pUnused);
// The maintenance thread's check, at most once an hour while CEIPEnabled is on.
void PeriodicCEIPCheck();
// One value of the usage-report INI file: the file made empty when missing, the key's default
// written when the key is missing or empty ("InstallationTime" now, "MaxRetryTimes" 3).
DWORD ReadCEIPINIConfig(const CString& sSection, const CString& sKey, CString* psValue);
// The machine id: the 64-bit hash of the system's product UUID, read through WMI, as decimal text.
BOOL GetOSUuidHash(CString* psHash);
// The check's and the thread's state as a service run starts: no check yet, no send decision,
// limit 3, no failures.
void ResetCEIPState();
