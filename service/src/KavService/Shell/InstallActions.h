// The administrative actions of the command line: the service with its event source, its
// service SID type, the Winlogon notification subscriber "KavServ", the performance counter
// provider and the combined, elevated notification actions.
#pragma once

#include "kavplatform.h"

#define KAV_EVENTLOG_APPLICATION_KEY TEXT("SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application")
#define KAV_WINLOGON_CONFIG_KEY \
    TEXT("SYSTEM\\CurrentControlSet\\Control\\Winlogon\\Notifications\\Configurations\\Default")
#define KAV_WINLOGON_COMPONENTS_KEY \
    TEXT("SYSTEM\\CurrentControlSet\\Control\\Winlogon\\Notifications\\Components")

// 0, 5 (any failure; what was done is rolled back) or 87 (no password pointer).
DWORD InstallService(CString sUser, CString* psPassword);
DWORD UninstallService();
DWORD SetServiceConfig();
DWORD SetWinlogonNotification(BOOL bAdd);
DWORD InstallPerfmonExtension(BOOL bInstall);
// The "-Notify:" actions; returns the process exit code.
DWORD PerformNotifyAction(DWORD nAction);
// The list edits of SetWinlogonNotification, on one value: FALSE when "profiles" is missing on add.
BOOL EditNotificationList(CString& sValue, BOOL bAdd, BOOL bLogon);
