// ICommonSettings: what the common services read from the settings object (log switches and
// paths, the log queue, the event source, a few service values). The settings layer sits above
// this one, so it installs its implementation here; until one is installed the common services
// use built-in defaults (essential lines only, the system log folder, no event source).
#pragma once

#include "kavplatform.h"

class CLogmessages;

class ICommonSettings {
public:
    // The switch of a log class; classes without a switch of their own report 1.
    virtual LONG GetLogClassSwitch(int nClass) const = 0;
    virtual LONG GetLoggingEnabled() const = 0;
    virtual LONG GetLogLevelUserName() const = 0;
    virtual LONG GetMaxLogSize() const = 0;
    virtual CString GetLogDirectory() const = 0;
    virtual CString GetLogFilePath() const = 0;
    virtual CString GetConfigLogFilePath() const = 0;
    virtual CString GetComputerName() const = 0;
    virtual CString GetDomainName() const = 0;
    // The queue of lines not yet written, and its lock (held while a batch is written).
    virtual CList<CLogmessages>& GetLogQueue() = 0;
    virtual CCriticalSection& GetLogQueueLock() = 0;

    virtual HANDLE GetEventSource() const = 0;
    virtual LONG GetOfflineSupport() const = 0;
    virtual CString GetInstallationDirectory() const = 0;
    virtual CString GetOSShortName() const = 0;

protected:
    ~ICommonSettings() = default;
};

// The object is not owned and must outlive every later call; null goes back to the defaults.
void InstallCommonSettings(ICommonSettings* pSettings);
ICommonSettings& CommonSettings();
