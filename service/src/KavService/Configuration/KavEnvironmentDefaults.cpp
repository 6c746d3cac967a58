// Environment probe over the vendor WMI classes and the derivation of the defaults.
#include "Configuration/KavEnvironmentDefaults.h"

#include "Common/Log.h"
#include "Common/WmiNamespaceCommon.h"
#include "Configuration/KavConfig.h"

namespace {

const WCHAR kRefresh[] = TEXT("KavEnvironmentDefaults::Refresh");

// Owns one BSTR for its lifetime; the conversion only lends it. As temporaries in a call's
// arguments, as in Query, the strings live until that call has returned.
class CBstr {
public:
    explicit CBstr(LPCWSTR psz) : m_b(SysAllocString(psz)) {}
    ~CBstr() { SysFreeString(m_b); }
    operator BSTR() const { return m_b; }

private:
    BSTR m_b;
};

// A boolean property as the WMI variant holds it (VARIANT_TRUE widened with its sign); false when
// the property is missing or of another type.
bool GetBoolean(IWbemClassObject* pObject, LPCWSTR pszName, LONG* pnValue) {
    // On false, *pnValue is untouched, so the caller's earlier value stands. A true property
    // arrives as -1, since VARIANT_TRUE is -1; test the result for non-zero and do not compare it
    // with 1.
    VARIANT v;
    VariantInit(&v);
    if (FAILED(pObject->Get(pszName, 0, &v, nullptr, nullptr))) return false;
    bool bOk = v.vt == VT_BOOL;
    if (bOk) *pnValue = static_cast<LONG>(v.boolVal);
    // Needed on a type mismatch as well, because the variant may then own a string or an object.
    VariantClear(&v);
    return bOk;
}

bool GetInt32(IWbemClassObject* pObject, LPCWSTR pszName, LONG* pnValue) {
    VARIANT v;
    VariantInit(&v);
    if (FAILED(pObject->Get(pszName, 0, &v, nullptr, nullptr))) return false;
    bool bOk = v.vt == VT_I4;
    if (bOk) *pnValue = v.lVal;
    VariantClear(&v);
    return bOk;
}

// The query returns before its results are ready, so some errors show only when the first object
// is fetched. The enumerator can be walked once, forwards, and the caller releases it.
IEnumWbemClassObject* Query(IWbemServices* pServices, LPCWSTR pszQuery) {
    IEnumWbemClassObject* pEnum = nullptr;
    if (FAILED(pServices->ExecQuery(CBstr(TEXT("WQL")), CBstr(pszQuery),
                                    WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &pEnum)))
        return nullptr;
    return pEnum;
}

// Waits without a time limit. Null stands for both the end of the results and a failed fetch, so
// loops simply stop there. The caller releases a returned object.
IWbemClassObject* NextObject(IEnumWbemClassObject* pEnum) {
    IWbemClassObject* pObject = nullptr;
    ULONG n = 0;
    pEnum->Next(WBEM_INFINITE, 1, &pObject, &n);
    return n == 1 ? pObject : nullptr;
}

// The first instance with Key 0 gives KplActive; others are passed over.
void ProbeKeeplet(IWbemServices* pServices, KavEnvironmentDefaults::Values& v) {
    IEnumWbemClassObject* pEnum = Query(pServices, TEXT("Select * from Varnel_KplInfo"));
    if (!pEnum) return;
    while (IWbemClassObject* pObject = NextObject(pEnum)) {
        // Starts at -1 so that an instance whose Key is missing or of another type is not taken
        // for key 0.
        LONG nKey = -1;
        const bool bFirst = GetInt32(pObject, TEXT("Key"), &nKey) && nKey == 0;
        if (bFirst) GetBoolean(pObject, TEXT("Enabled"), &v.KplActive);
        // Released before the break, so the matching object is freed just like those passed over.
        pObject->Release();
        if (bFirst) break;
    }
    pEnum->Release();
}

void ProbeDesktop(IWbemServices* pServices, KavEnvironmentDefaults::Values& v) {
    IEnumWbemClassObject* pEnum = Query(pServices, TEXT("Select * from Varnel_virtualDesktopInfo"));
    if (!pEnum) return;
    while (IWbemClassObject* pObject = NextObject(pEnum)) {
        // The mere existence of an instance marks the machine as running on Orvista. There is no
        // break here: with several instances, the last one that supplies a property decides its
        // value.
        v.RunningOrv = 1;
        GetBoolean(pObject, TEXT("IsAssigned"), &v.IsAssigned);
        GetBoolean(pObject, TEXT("IsVirtualMachine"), &v.IsVm);
        GetBoolean(pObject, TEXT("OSChangesPersist"), &v.OsChangesPersist);
        pObject->Release();
    }
    pEnum->Release();
}

LPCWSTR TrueFalse(LONG n) {
    return n ? TEXT("TRUE") : TEXT("FALSE");
}

}  // namespace

// Turns the probed facts in v into defaults, in place, without touching shared state. When dynamic
// configuration is disabled, the last two arguments have no effect and the probed facts stay as
// they are.
void KavEnvironmentDefaults::Derive(Values& v, BOOL bDisableDynamicConfig, BOOL bWorkstation,
                                    const CString& sOSShortName) {
    if (bDisableDynamicConfig) {
        v.DeleteProfiles = v.Streaming = v.AlwaysCache = v.ActiveWriteback = v.ProfileDeleteDelay = 0;
        return;
    }
    // The starting point, and the final result for a server unless the name check at the end
    // applies. The workstation cases below change only what differs.
    v.DeleteProfiles = 1, v.ProfileDeleteDelay = 0, v.Streaming = 1, v.AlwaysCache = 0, v.ActiveWriteback = 1;
    if (bWorkstation) {
        // Keeplet is tested first, so it wins when Orvista is detected too.
        if (v.KplActive) {
            v.DeleteProfiles = v.Streaming = v.AlwaysCache = v.ActiveWriteback = 0;
        } else if (v.RunningOrv) {
            // An unassigned desktop with no persistent OS changes gets DeleteProfiles 1 and
            // ProfileDeleteDelay 60; an assigned one with persistent changes gets 0 and 0.
            v.DeleteProfiles = v.IsAssigned ? 0 : 1;
            if (!v.OsChangesPersist) v.ProfileDeleteDelay = 60;
        } else {
            v.DeleteProfiles = 0, v.AlwaysCache = 1;
        }
    }
    // Last, so it overrides every case above. It changes only DeleteProfiles: the unassigned
    // desktop just described would end with 0 but keep its delay of 60.
    if (sOSShortName == TEXT("Win10")) v.DeleteProfiles = 0;
}

void KavEnvironmentDefaults::Refresh() {
    KavConfig& config = KavConfig::GetInstance();
    // Works on a copy so that m_cs is not held during the WMI queries and readers get the old
    // values without waiting. Facts that no probe updates carry over. Copying out and storing back
    // relies on callers holding the pass lock, or two refreshes could overwrite each other.
    Values v = Get();
    if (config.GetDisableDynamicConfig()) {
        Derive(v, TRUE, FALSE, CString());
        CSingleLock lock(&m_cs, TRUE);
        m_values = v;
        return;
    }
    LogMessage(
        LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
        TEXT("KavEnvironmentDefaults::Refresh: Checking environment to set configuration defaults..."));
    {
        WmiNamespaceCommon keeplet, desktop;
        int bLocatorCreated = 0;
        if (keeplet.Initialise(TEXT("ROOT\\Varnel"), &bLocatorCreated)) {
            v.environmentChecked = 1;
            ProbeKeeplet(keeplet.m_pServices, v);
        } else if (bLocatorCreated) {
            v.environmentChecked = 1;
        } else {
            LogMessage(
                LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                TEXT("KavEnvironmentDefaults::Refresh: WMI Initialisation failed for keeplet, assuming not "
                     "installed for now."));
        }
        // Failure here is only logged; environmentChecked depends on the Keeplet namespace alone.
        if (desktop.Initialise(TEXT("ROOT\\Varnel\\DesktopInformation"), &bLocatorCreated)) {
            ProbeDesktop(desktop.m_pServices, v);
        } else {
            LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                       TEXT("KavEnvironmentDefaults::Refresh: WMI Initialisation failed for Orvista queries, "
                            "assuming "
                            "not installed"));
        }
        // Closed in the reverse order of opening, once both probes have finished with their
        // m_pServices.
        desktop.Uninitialise();
        keeplet.Uninitialise();
    }
    CString sLine;
    sLine.Format(
        TEXT("%s: Detected environment: Keeplet: %s, Running on Orvista: %s, Assigned: %s, Is VM: %s, OS "
             "changes persist: %s"),
        kRefresh, TrueFalse(v.KplActive), TrueFalse(v.RunningOrv), TrueFalse(v.IsAssigned), TrueFalse(v.IsVm),
        TrueFalse(v.OsChangesPersist));
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, sLine);
    Derive(v, FALSE, config.GetOSVersionInfo().wProductType == VER_NT_WORKSTATION, config.GetOSShortName());
    // Facts and derived defaults are stored in one step, so Get never returns new facts with old
    // defaults.
    CSingleLock lock(&m_cs, TRUE);
    m_values = v;
}

KavEnvironmentDefaults::Values KavEnvironmentDefaults::Get() const {
    CSingleLock lock(&m_cs, TRUE);
    return m_values;
}

// Puts back the default-constructed values, probed facts included, without running a new probe.
void KavEnvironmentDefaults::Reset() {
    CSingleLock lock(&m_cs, TRUE);
    m_values = Values();
}
