// Values of the program-wide string constants.
#include "Common/KavConstants.h"

const CString g_sCeipSendEventName(TEXT("KAV_CEIP_ed941f2a-d411-4d97-9e3a-6060c59595df"));
const CString g_sCeipHandOverEventName(TEXT("KAV_CEIP_Sender_ed941f2a-d411-4d97-9e3a-6060c59595df"));
const CString g_sCeipSenderPath(TEXT("\\CEIP\\KavCeipSender.exe"));
const CString g_sCeipDataFolder(TEXT("\\CEIP\\DATA\\"));
const CString g_sCeipReportFileName(TEXT("KAV_CEIP.log"));
const CString g_sContinuousFailureTimes(TEXT("ContinuousFailureTimes"));
const CString g_sInstallationTime(TEXT("InstallationTime"));
const CString g_sMaxRetryTimes(TEXT("MaxRetryTimes"));
const CString g_sBackupSuffix(TEXT(".kav.backup"));
const CString g_sUnmanagedSuffix(TEXT(".kav.unmanaged"));
const CString g_sPreLaunchKey(TEXT("Software\\Varnel\\Zeq\\Session\\PreLaunch"));
const CString g_sTmpProfileValue(TEXT("KAVTmpProfile"));
const CString g_sFileExtsKey(TEXT("software\\microsoft\\windows\\currentversion\\explorer\\fileexts"));
const CString g_sUrlAssociationsKey(
    TEXT("software\\microsoft\\windows\\shell\\associations\\urlassociations"));
const CString g_sUserChoiceKey(TEXT("userchoice"));
const CString g_sCompatibilityIni(TEXT("\\KvCompatibility.ini"));
const CString g_sVersionUpdateTimeStamps(TEXT("VersionUpdateTimeStamps"));
const CString g_sLastUpdateServerName(TEXT("LastUpdateServerName"));
const CString g_sIncompatibleServers(TEXT("IncompatibleServers"));
const CString g_sLastIncompatibleServerName(TEXT("LastIncompatibleServerName"));
const CString g_sFeaturesUsed(TEXT("FeaturesUsed"));
const CString g_asFeatureNames[3] = {CString(TEXT("BaseFeatures")), CString(TEXT("PendingAreaUsed")),
                                     CString(TEXT("ProfileStreaming"))};
const CString g_sTimeStampFormat(TEXT("%04d-%02d-%02d %02d:%02d:%02d.%03d"));

CString ProfileListEntryKey(const CString& sSID) {
    return CString(TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\")) + sSID;
}
