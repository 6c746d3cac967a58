// KavConfig: first-use creation, the published settings, the OS identification table, log path
// resolution and the accessors. Other strings are read and written under m_csState and handed
// out as copies.
#include "Configuration/KavConfig.h"

#include <cstdlib>
#include <mutex>

#include "Common/CommonSettings.h"
#include "Common/RegistryValues.h"
#include "Common/SystemQueries.h"
#include "Configuration/KavReadPass.h"

namespace {

std::atomic<KavConfig*> s_pInstance{nullptr};
std::mutex s_instanceLock;
// The object under construction, visible only to the building thread's own log lines.
thread_local KavConfig* t_pBuilding = nullptr;

const WCHAR kPolicyKey[] = TEXT("Software\\Policies\\Varnel\\KavService");
const WCHAR kPolicyKeyZRB[] = TEXT("Software\\Policies\\Varnel\\KavServiceZRB");
const WCHAR kProfileListKeyPath[] = TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\");
const WCHAR kPolicyGuidKeyPath[] = TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\PolicyGuid\\");

BOOL VerifyAtLeast(DWORD major, DWORD minor, DWORD build) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.dwBuildNumber = build;
    ULONGLONG mask = 0;
    DWORD type = VER_MAJORVERSION | VER_MINORVERSION;
    VER_SET_CONDITION(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    VER_SET_CONDITION(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    if (build) {
        VER_SET_CONDITION(mask, VER_BUILDNUMBER, VER_GREATER_EQUAL);
        type |= VER_BUILDNUMBER;
    }
    return VerifyVersionInfoW(&info, type, mask);
}

BOOL VerifyEqual(DWORD typeMask, DWORD major, DWORD minor, BYTE productType) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wProductType = productType;
    ULONGLONG mask = 0;
    if (typeMask & VER_MAJORVERSION) VER_SET_CONDITION(mask, VER_MAJORVERSION, VER_EQUAL);
    if (typeMask & VER_MINORVERSION) VER_SET_CONDITION(mask, VER_MINORVERSION, VER_EQUAL);
    if (typeMask & VER_PRODUCT_TYPE) VER_SET_CONDITION(mask, VER_PRODUCT_TYPE, VER_EQUAL);
    return VerifyVersionInfoW(&info, typeMask, mask);
}

// PathToLogFile from the two policy keys; the defaults INI is not known when the object is built.
CString ReadPathToLogFile() {
    CString sValue;
    if (GetRegStringData(HKEY_LOCAL_MACHINE, kPolicyKey, TEXT("PathToLogFile"), &sValue, nullptr, FALSE,
                         FALSE) != ERROR_SUCCESS ||
        sValue.IsEmpty()) {
        GetRegStringData(HKEY_LOCAL_MACHINE, kPolicyKeyZRB, TEXT("PathToLogFile"), &sValue, nullptr, FALSE,
                         FALSE);
    }
    sValue.TrimRight(TEXT('\\'));
    return sValue;
}

// The common services' view of the settings. Every call goes through GetInstance, so a log line
// written before anything else builds the object, as a direct call would.
class CCommonSettingsFromConfig final : public ICommonSettings {
public:
    constexpr CCommonSettingsFromConfig() = default;
    LONG GetLogClassSwitch(int nClass) const override {
        // Log class -> its switch; classes not listed always pass.
        static constexpr struct {
            int nClass;
            LONG (KavConfig::*pfnSwitch)() const;
        } kSwitches[] = {
            {LOG_CLASS_WARNING, &KavConfig::GetLogLevelWarnings},
            {LOG_CLASS_INFORMATION, &KavConfig::GetLogLevelInformation},
            {LOG_CLASS_FS_NOTIFICATION, &KavConfig::GetLogLevelFileSystemNotification},
            {LOG_CLASS_FS_ACTIONS, &KavConfig::GetLogLevelFileSystemActions},
            {LOG_CLASS_REGISTRY_ACTIONS, &KavConfig::GetLogLevelRegistryActions},
            {LOG_CLASS_AD_ACTIONS, &KavConfig::GetLogLevelActiveDirectoryActions},
            {LOG_CLASS_LOGON, &KavConfig::GetLogLevelLogon},
            {LOG_CLASS_LOGOFF, &KavConfig::GetLogLevelLogoff},
            {LOG_CLASS_POLICY, &KavConfig::GetLogLevelPolicyUserLogon},
            {LOG_CLASS_REGISTRY_DIFFERENCE, &KavConfig::GetLogLevelRegistryDifference},
        };
        for (const auto& entry : kSwitches)
            if (entry.nClass == nClass) return (Config().*entry.pfnSwitch)();
        return 1;
    }
    LONG GetLoggingEnabled() const override { return Config().GetLoggingEnabled(); }
    LONG GetLogLevelUserName() const override { return Config().GetLogLevelUserName(); }
    LONG GetMaxLogSize() const override { return Config().GetMaxLogSize(); }
    CString GetLogDirectory() const override { return Config().GetLogDirectory(); }
    CString GetLogFilePath() const override { return Config().GetLogFilePath(); }
    CString GetConfigLogFilePath() const override { return Config().GetConfigLogFilePath(); }
    CString GetComputerName() const override { return Config().GetComputerName(); }
    CString GetDomainName() const override { return Config().GetDomainName(); }
    CList<CLogmessages>& GetLogQueue() override { return Config().GetLogQueue(); }
    CCriticalSection& GetLogQueueLock() override { return Config().GetLogQueueLock(); }
    HANDLE GetEventSource() const override { return Config().GetEventSource(); }
    LONG GetOfflineSupport() const override { return Config().GetOfflineSupport(); }
    CString GetInstallationDirectory() const override { return Config().GetInstallationDirectory(); }
    CString GetOSShortName() const override { return Config().GetOSShortName(); }

private:
    static KavConfig& Config() { return KavConfig::GetInstance(); }
};

constinit CCommonSettingsFromConfig s_commonSettings;
// Installed when the program (or a test) that holds the settings object is loaded, before any
// code of the program runs, so no log line ever sees the defaults.
[[maybe_unused]] const bool s_bCommonSettingsInstalled = (InstallCommonSettings(&s_commonSettings), true);

}  // namespace

KavConfig& KavConfig::GetInstance() {
    if (KavConfig* p = s_pInstance.load(std::memory_order_acquire)) return *p;
    if (t_pBuilding) return *t_pBuilding;
    std::lock_guard<std::mutex> guard(s_instanceLock);
    if (KavConfig* p = s_pInstance.load(std::memory_order_acquire)) return *p;
    KavConfig* pNew = new KavConfig();
    t_pBuilding = pNew;
    pNew->Construct();
    t_pBuilding = nullptr;
    s_pInstance.store(pNew, std::memory_order_release);
    static bool s_bExitRegistered = false;
    if (!s_bExitRegistered) {
        s_bExitRegistered = true;
        std::atexit(&KavConfig::ReleaseInstance);
    }
    return *pNew;
}

void KavConfig::ReleaseInstance() {
    std::lock_guard<std::mutex> guard(s_instanceLock);
    delete s_pInstance.exchange(nullptr);
}

namespace {

std::atomic<uint64_t> s_nextConfigId{1};

// The published set this thread last loaded, and of which configuration and publication.
struct KeptSettings {
    uint64_t config = 0, published = 0;
    std::shared_ptr<const KavSettings> settings;
};
thread_local KeptSettings t_kept;

}  // namespace

KavConfig::KavConfig()
    : m_settings(std::make_shared<const KavSettings>()), m_id(s_nextConfigId.fetch_add(1)) {}

std::shared_ptr<const KavSettings> KavConfig::Settings() const {
    if (const KavReadPass* pPass = KavReadPass::Current(this)) return pPass->Settings();
    // Read before the set: a publication in between is loaded again next time.
    const uint64_t published = m_published.load(std::memory_order_acquire);
    KeptSettings& kept = t_kept;
    if (kept.config != m_id || kept.published != published) {
        kept.settings = m_settings.load(std::memory_order_acquire);
        kept.config = m_id;
        kept.published = published;
    }
    return kept.settings;
}

void KavConfig::Update(const std::function<void(KavSettings&)>& fn) {
    if (KavReadPass* pPass = KavReadPass::Current(this)) {
        fn(pPass->Filling());
        return;
    }
    std::lock_guard<std::mutex> guard(m_publishLock);
    auto pNext = std::make_shared<KavSettings>(*m_settings.load(std::memory_order_acquire));
    fn(*pNext);
    m_settings.store(std::move(pNext), std::memory_order_release);
    m_published.fetch_add(1, std::memory_order_release);
}

void KavConfig::Publish(std::shared_ptr<const KavSettings> pSettings) {
    std::lock_guard<std::mutex> guard(m_publishLock);
    m_settings.store(std::move(pSettings), std::memory_order_release);
    m_published.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const CStringArray> KavConfig::List(CStringArray KavSettings::*member) const {
    std::shared_ptr<const KavSettings> pSettings = Settings();
    const CStringArray* pList = &((*pSettings).*member);
    // Shares the snapshot's ownership: the list lives as long as the caller holds it.
    return std::shared_ptr<const CStringArray>(std::move(pSettings), pList);
}

#define KAV_STRING_ACCESSORS(name)                                               \
    CString KavConfig::Get##name() const {                                       \
        return Settings()->m_s##name;                                            \
    }                                                                            \
    void KavConfig::Set##name(const CString& value) {                            \
        Update([&value](KavSettings& s) { s.m_s##name = value; });               \
    }
KAV_STRING_SETTINGS(KAV_STRING_ACCESSORS)
#undef KAV_STRING_ACCESSORS

CKavConfigHeld* KavConfig::AttachSessionRegistry(std::unique_ptr<CKavConfigHeld> pRegistry) {
    CSingleLock lock(&m_csState, TRUE);
    if (!m_pSessionRegistryOwned) {
        m_pSessionRegistryOwned = std::move(pRegistry);
        m_pSessionRegistry.store(m_pSessionRegistryOwned.get(), std::memory_order_release);
    }
    return m_pSessionRegistryOwned.get();
}

void KavConfig::Construct() {
    GetPathToLogFile();
    IdentifyOS();
    CString sComputer, sDomain;
    GetComputerNameAPIWrapper(&sComputer, FALSE);
    GetDomainNameAPIWrapper(&sDomain, FALSE);
    {
        CSingleLock lock(&m_csState, TRUE);
        m_sComputerName = sComputer;
        m_sDomainName = sDomain;
    }
    GetPathToLogFile();
    CString sVersion;
    LONG nInstalled = 0;
    if (GetRegStringData(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Varnel\\Versions\\Varnel Nubohost"),
                         TEXT("Varnel Nubohost - x64"), &sVersion, nullptr, FALSE, FALSE) == ERROR_SUCCESS) {
        nInstalled = 1;
    } else {
        sVersion = TEXT("N/A");
    }
    CSingleLock lock(&m_csState, TRUE);
    m_nNbhInstalled = nInstalled;
    m_sNbhVersion = sVersion;
}

void KavConfig::GetPathToLogFile() {
    CString sDirectory = GetLogDirectory();
    if (sDirectory.IsEmpty()) {
        sDirectory = ReadPathToLogFile();
        if (sDirectory.IsEmpty()) {
            WCHAR szSystem[MAX_PATH] = {0};
            if (GetSystemDirectoryW(szSystem, MAX_PATH) != 0)
                sDirectory = CString(szSystem) + TEXT("\\Logfiles\\") + TEXT("KavService");
        }
    }
    UseLogDirectory(sDirectory);
}

void KavConfig::UseLogDirectory(const CString& sDirectory) {
    CSingleLock lock(&m_csState, TRUE);
    m_sLogDirectory = sDirectory;
    if (!m_sComputerName.IsEmpty() && !m_sDomainName.IsEmpty()) {
        m_sLogFilePath.Format(TEXT("%s\\%s#%s_kv.log"), m_sLogDirectory.GetString(),
                              m_sDomainName.GetString(), m_sComputerName.GetString());
        m_sConfigLogFilePath.Format(TEXT("%s\\%s#%s_kv_config.log"), m_sLogDirectory.GetString(),
                                    m_sDomainName.GetString(), m_sComputerName.GetString());
    } else {
        m_sLogFilePath = m_sLogDirectory + TEXT("\\") + TEXT("KavService.log");
        m_sConfigLogFilePath = m_sLogDirectory + TEXT("\\") + TEXT("KavServiceConfig.log");
    }
}

void KavConfig::IdentifyOS() {
    OSVERSIONINFOEXW record{};
    if (::GetOSVersionInfo(&record) != ERROR_SUCCESS) return;
    const bool bWorkstation = record.wProductType == VER_NT_WORKSTATION;
    const BOOL bExtension = IsProfilePathExtensionVersionSet();
    LPCWSTR pszName = TEXT(""), pszShort = TEXT(""), pszProfile = TEXT("");
    if (VerifyAtLeast(10, 0, 0)) {
        pszProfile = TEXT("V6");
        if (!VerifyEqual(VER_PRODUCT_TYPE, 0, 0, VER_NT_WORKSTATION)) {
            pszName = TEXT("Windows Server 2016"), pszShort = TEXT("Win2016");
        } else if (VerifyAtLeast(10, 0, 16000)) {
            pszName = TEXT("Windows 10 RedStone 3"), pszShort = TEXT("Win10RS3");
        } else if (VerifyAtLeast(10, 0, 15000)) {
            pszName = TEXT("Windows 10 RedStone 2"), pszShort = TEXT("Win10RS2");
        } else if (VerifyAtLeast(10, 0, 14000)) {
            pszName = TEXT("Windows 10 RedStone 1"), pszShort = TEXT("Win10RS1");
        } else {
            pszName = TEXT("Windows 10"), pszShort = TEXT("Win10"), pszProfile = TEXT("V5");
        }
    } else if (record.dwMajorVersion >= 6 && record.dwMinorVersion >= 3) {
        pszName = bWorkstation ? TEXT("Windows 8.1") : TEXT("Windows Server 2012 R2");
        pszShort = bWorkstation ? TEXT("Win8.1") : TEXT("Win2012R2");
        pszProfile = bExtension ? TEXT("V4") : TEXT("V2");
    } else if (record.dwMajorVersion >= 6 && record.dwMinorVersion == 2) {
        pszName = bWorkstation ? TEXT("Windows 8") : TEXT("Windows Server 2012");
        pszShort = bWorkstation ? TEXT("Win8") : TEXT("Win2012");
        pszProfile = bExtension ? TEXT("V3") : TEXT("V2");
    } else if (record.dwMajorVersion >= 6 && record.dwMinorVersion == 1) {
        pszName = bWorkstation ? TEXT("Windows 7") : TEXT("Windows Server 2008 R2");
        pszShort = bWorkstation ? TEXT("Win7") : TEXT("Win2008");
        pszProfile = TEXT("V2");
    } else if (record.dwMajorVersion >= 6 && record.dwMinorVersion == 0) {
        pszName = bWorkstation ? TEXT("Windows Vista") : TEXT("Windows Server 2008");
        pszShort = bWorkstation ? TEXT("WinVista") : TEXT("Win2008");
        pszProfile = TEXT("V2");
    } else if (record.dwMajorVersion < 6 && record.dwMinorVersion >= 2 && !bWorkstation) {
        // The R2 release reports itself through the server-R2 system metric, which this platform never sets.
        pszName = TEXT("Windows Server 2003"), pszShort = TEXT("Win2003");
    } else if (record.dwMajorVersion < 6 && (record.dwMinorVersion >= 2 || record.dwMinorVersion == 1)) {
        pszName = TEXT("Windows XP"), pszShort = TEXT("WinXP");
    }
    CString sName = pszName, sShort = pszShort;
    if (VerifyEqual(VER_MAJORVERSION | VER_MINORVERSION, 6, 3, 0)) {
        const bool bTrueWorkstation = VerifyEqual(VER_PRODUCT_TYPE, 0, 0, VER_NT_WORKSTATION);
        sName = bTrueWorkstation ? TEXT("Windows 8.1") : TEXT("Windows 2012 R2");
        sShort = bTrueWorkstation ? TEXT("Win8.1") : TEXT("Win2012R2");
    }
    CSingleLock lock(&m_csState, TRUE);
    m_osVersion = record;
    m_sOSName = sName;
    m_sOSShortName = sShort;
    m_sProfileVersion = pszProfile;
}

CString KavConfig::Read(const CString& member) const {
    CSingleLock lock(&m_csState, TRUE);
    return member;
}

LPCWSTR KavConfig::GetProfileListKeyPath() const {
    return kProfileListKeyPath;
}
LPCWSTR KavConfig::GetPolicyGuidKeyPath() const {
    return kPolicyGuidKeyPath;
}

OSVERSIONINFOEXW KavConfig::GetOSVersionInfo() const {
    CSingleLock lock(&m_csState, TRUE);
    return m_osVersion;
}
CString KavConfig::GetOSShortName() const {
    return Read(m_sOSShortName);
}
CString KavConfig::GetOSName() const {
    return Read(m_sOSName);
}
CString KavConfig::GetProfileVersion() const {
    return Read(m_sProfileVersion);
}
CString KavConfig::GetComputerName() const {
    return Read(m_sComputerName);
}
CString KavConfig::GetDomainName() const {
    return Read(m_sDomainName);
}
LONG KavConfig::GetNbhInstalled() const {
    CSingleLock lock(&m_csState, TRUE);
    return m_nNbhInstalled;
}
CString KavConfig::GetNbhVersion() const {
    return Read(m_sNbhVersion);
}
CString KavConfig::GetInstallationDirectory() const {
    return Read(m_sInstallationDirectory);
}
CString KavConfig::GetIniFilePath() const {
    return Read(m_sIniFilePath);
}
CString KavConfig::GetModuleFilePath() const {
    return Read(m_sModuleFilePath);
}
CString KavConfig::GetLogDirectory() const {
    return Read(m_sLogDirectory);
}
CString KavConfig::GetLogFilePath() const {
    return Read(m_sLogFilePath);
}
CString KavConfig::GetConfigLogFilePath() const {
    return Read(m_sConfigLogFilePath);
}
CString KavConfig::GetProfilesDirectory() const {
    return Read(m_sProfilesDirectory);
}
LONG KavConfig::GetProfilesDirectoryLength() const {
    CSingleLock lock(&m_csState, TRUE);
    return m_sProfilesDirectory.GetLength();
}
CString KavConfig::GetCEIPConfigFilePath() const {
    return Read(m_sCEIPConfigFilePath);
}
CString KavConfig::GetCEIPUID() const {
    return Read(m_sCEIPUID);
}

DWORD KavConfig::SetInstallationDirectory(const CString& directory) {
    CString sDirectory = directory;
    sDirectory.TrimRight();
    CString sIni;
    {
        CSingleLock lock(&m_csState, TRUE);
        m_sInstallationDirectory = sDirectory;
        m_sIniFilePath.Empty();
        m_sCEIPConfigFilePath = sDirectory + TEXT("\\CEIP\\CEIPConfig.ini");
    }
    DWORD rc = BuildConfigFilePath(&sIni);
    if (rc != ERROR_SUCCESS) return rc;
    CSingleLock lock(&m_csState, TRUE);
    m_sIniFilePath = sIni;
    return ERROR_SUCCESS;
}

void KavConfig::SetModuleFilePath(const CString& path) {
    CSingleLock lock(&m_csState, TRUE);
    m_sModuleFilePath = path;
}

void KavConfig::SetProfilesDirectory(const CString& directory) {
    CSingleLock lock(&m_csState, TRUE);
    m_sProfilesDirectory = directory;
}

void KavConfig::SetCEIPUID(const CString& uid) {
    CSingleLock lock(&m_csState, TRUE);
    m_sCEIPUID = uid;
}

BOOL KavConfig::IsOSMajorVersion(DWORD major) {
    return VerifyEqual(VER_MAJORVERSION, major, 0, 0);
}
BOOL KavConfig::IsOSMinorVersion(DWORD minor) {
    return VerifyEqual(VER_MINORVERSION, 0, minor, 0);
}
BOOL KavConfig::IsWindows81() {
    return VerifyEqual(VER_MAJORVERSION | VER_MINORVERSION, 6, 3, 0);
}
BOOL KavConfig::IsWindows10Build15000OrLater() {
    return VerifyAtLeast(10, 0, 15000);
}
BOOL KavConfig::IsWindows10Build16000OrLater() {
    return VerifyAtLeast(10, 0, 16000);
}

BOOL KavConfig::IsProfilePathExtensionVersionSet() {
    DWORD nValue = 0;
    return GetRegDWORDData(HKEY_LOCAL_MACHINE,
                           TEXT("System\\CurrentControlset\\Services\\ProfSvc\\Parameters"),
                           TEXT("UseProfilePathExtensionVersion"), &nValue, FALSE, FALSE) == ERROR_SUCCESS &&
           nValue == 1;
}
