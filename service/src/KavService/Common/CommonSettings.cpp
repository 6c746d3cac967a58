// The installed settings of the common services and the defaults used before one is installed.
#include "Common/CommonSettings.h"

#include <atomic>

#include "Common/Log.h"

namespace {

// Defaults for a process whose settings object never installed itself: only essential lines,
// written to the log folder below the system folder.
class CDefaultCommonSettings final : public ICommonSettings {
public:
    LONG GetLogClassSwitch(int) const override { return 1; }
    LONG GetLoggingEnabled() const override { return 0; }
    LONG GetLogLevelUserName() const override { return 1; }
    LONG GetMaxLogSize() const override { return 10485760; }
    CString GetLogDirectory() const override {
        WCHAR szSystem[MAX_PATH] = {0};
        if (GetSystemDirectoryW(szSystem, MAX_PATH) == 0) return CString();
        return CString(szSystem) + TEXT("\\Logfiles\\") + TEXT("KavService");
    }
    CString GetLogFilePath() const override { return GetLogDirectory() + TEXT("\\KavService.log"); }
    CString GetConfigLogFilePath() const override {
        return GetLogDirectory() + TEXT("\\KavServiceConfig.log");
    }
    CString GetComputerName() const override { return CString(); }
    CString GetDomainName() const override { return CString(); }
    CList<CLogmessages>& GetLogQueue() override { return m_queue; }
    CCriticalSection& GetLogQueueLock() override { return m_csQueue; }
    HANDLE GetEventSource() const override { return nullptr; }
    LONG GetOfflineSupport() const override { return 0; }
    CString GetInstallationDirectory() const override { return CString(); }
    CString GetOSShortName() const override { return CString(); }

private:
    CList<CLogmessages> m_queue{10};
    CCriticalSection m_csQueue;
};

constinit std::atomic<ICommonSettings*> s_pInstalled{nullptr};

ICommonSettings& Defaults() {
    static CDefaultCommonSettings defaults;
    return defaults;
}

}  // namespace

void InstallCommonSettings(ICommonSettings* pSettings) {
    s_pInstalled.store(pSettings, std::memory_order_release);
}

ICommonSettings& CommonSettings() {
    if (ICommonSettings* p = s_pInstalled.load(std::memory_order_acquire)) return *p;
    return Defaults();
}
