// KavEnvironmentDefaults: the facts of the machine the service runs on (personal virtual disk,
// hosted desktop assigned or pooled, virtual machine, changes that persist), probed through WMI,
// and the defaults derived from them for profile deletion and streaming.
#pragma once

#include "kavplatform.h"

class KavEnvironmentDefaults {
public:
    // The twelve values in their fixed order; also the keys of the usage report.
    struct Values {
        LONG DeleteProfiles = 0;
        LONG Streaming = 0;
        LONG AlwaysCache = 0;
        LONG ActiveWriteback = 0;
        LONG ActiveWritebackReg = 0;
        LONG ProfileDeleteDelay = 0;
        LONG KplActive = 0;
        LONG RunningOrv = 0;
        LONG OsChangesPersist = 0;
        LONG IsAssigned = 0;
        LONG IsVm = 0;
        LONG environmentChecked = 0;
    };

    // Probes and derives; never fails. Readers see either the old or the new set, never a mix.
    void Refresh();
    Values Get() const;
    LONG GetEnvironmentChecked() const { return Get().environmentChecked; }
    void Reset();

    // Pure derivation, exposed for the table of machine kinds.
    static void Derive(Values& v, BOOL bDisableDynamicConfig, BOOL bWorkstation, const CString& sOSShortName);

private:
    mutable CCriticalSection m_cs;
    Values m_values;
};
