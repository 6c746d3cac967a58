// The fixed names that several parts of the service must write identically: usage-report,
// profile-folder, registry and compatibility-INI names, and the service's own names. Built
// before the entry point runs; read without a lock and never changed.
#pragma once

#include "kavplatform.h"

extern const CString g_sCeipSendEventName;
// The event the sender waits on: set by the usage-report thread once the sender has started.
extern const CString g_sCeipHandOverEventName;
extern const CString g_sCeipSenderPath;
extern const CString g_sCeipDataFolder;
extern const CString g_sCeipReportFileName;
extern const CString g_sContinuousFailureTimes;
extern const CString g_sInstallationTime;
extern const CString g_sMaxRetryTimes;
extern const CString g_sBackupSuffix;
extern const CString g_sUnmanagedSuffix;
extern const CString g_sPreLaunchKey;
extern const CString g_sTmpProfileValue;
extern const CString g_sFileExtsKey;
extern const CString g_sUrlAssociationsKey;
extern const CString g_sUserChoiceKey;
extern const CString g_sCompatibilityIni;
extern const CString g_sVersionUpdateTimeStamps;
extern const CString g_sLastUpdateServerName;
extern const CString g_sIncompatibleServers;
extern const CString g_sLastIncompatibleServerName;
extern const CString g_sFeaturesUsed;
extern const CString g_asFeatureNames[3];
extern const CString g_sTimeStampFormat;

// Names of the service, its event source and its Winlogon subscription.
#define KAV_SERVICE_NAME TEXT("qvrProfile")
#define KAV_EVENT_SOURCE TEXT("Varnel Kavelin")
#define KAV_NOTIFY_SUBSCRIBER "KavServ"
#define KAV_NOTIFY_SUBSCRIBER_W TEXT("KavServ")

// The user's entry in the machine's profile list (below HKEY_LOCAL_MACHINE).
CString ProfileListEntryKey(const CString& sSID);
