// The registry value handler and the conversions of registry data to and from the store text
// that both registry handlers share.
#include <algorithm>
#include <cstring>
#include <memory>

#include "Common/CallSwitches.h"
#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Configuration/KavConfig.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsRegistryHandlers.h"
#include "CpsEngine/CpsReplaceVars.h"

namespace {

// Moves one registry value between a user's profile and the CPS store, and converts registry data
// to store text and back. DoLogOff reads the value with GetProfileData and stores it through
// WriteEntry. DoLogon takes the stored entry and either writes it with SetProfileData, deletes the
// local value, or, on a compartment's first use, stores the local value instead.
// HandleEmptyCPSStore fills the store from the profile when configuration permits. The result code
// of GetProfileData steers all three: a missing key and a missing value have codes of their own,
// and other failures must never be stored as a deletion.
constexpr WCHAR kSelf[] = TEXT("CCPSRegistryValueProperties");

void Info(const CString& sText) {
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, sText);
}

}  // namespace

// A registry type the store cannot hold comes back as ERROR_INVALID_FUNCTION, which GetProfileData
// reports apart from data that is malformed for its type. On either failure psText is left as it
// was.
DWORD CPSRegistryDataToStoreText(DWORD nRegType, const BYTE* pData, DWORD cbData,
                                 const CPSPathSwitches& switches, CString* psText, CQVRReplaceVars* pVars) {
    CCPSStoreDataValue value;
    const DWORD rc = CpsStoreValueFromRegistry(nRegType, pData, cbData, &value);
    if (rc == ERROR_NOT_SUPPORTED) return ERROR_INVALID_FUNCTION;
    if (rc != ERROR_SUCCESS) return rc;
    // Folder replacement is limited to REG_SZ with at least one switch on. A REG_EXPAND_SZ value
    // skips it even when its text names the Windows folder.
    if (nRegType == REG_SZ && (switches.bProgramFiles || switches.bWinDir || switches.bUserProfile)) {
        // A caller converting many texts can pass its own replacer, which can keep looked-up
        // folder paths between calls. Without one, a temporary replacer serves this single text.
        CQVRReplaceVars own;
        CQVRReplaceVars& vars = pVars ? *pVars : own;
        return vars.ReplaceLocalDirToVirtual(value.m_sData, *psText, switches.bProgramFiles, switches.bWinDir,
                                             switches.bUserProfile, kLogFailure, kQuietSuccess);
    }
    *psText = value.m_sData;
    return ERROR_SUCCESS;
}

// Builds a store value from the text, puts this machine's folders in place of variables and
// markers in strings, then has the registry bytes made from the result. An error means the caller
// must write nothing.
DWORD CPSStoreTextToRegistryData(const CString& sName, const CString& sText, int nType,
                                 std::vector<BYTE>* pData, CQVRReplaceVars* pVars) {
    CCPSStoreDataValue value;
    value.m_sName = sName;
    value.m_nType = nType;
    value.m_sData = sText;
    // Only a text that holds a variable or a marker asks for this machine's folders. Most texts
    // hold neither's first character, which one pass over them tells.
    static_assert(QVR_SHORT_BEGIN[0] == TEXT('|'));
    const WCHAR* pszText = sText.GetString();
    // The tests run from cheap to costly. "Done!" passes the character scan because of its "!",
    // but holds neither "!qvr_" nor the marker, so it is converted unchanged and no folder is
    // looked up.
    if (nType == CPS_VALUE_STRING &&
        std::any_of(pszText, pszText + sText.GetLength(), [](WCHAR c) { return c == TEXT('!') || c == TEXT('|'); }) &&
        (sText.Find(TEXT("!qvr_")) >= 0 || sText.Find(QVR_SHORT_BEGIN) >= 0)) {
        CQVRReplaceVars own;
        CQVRReplaceVars& vars = pVars ? *pVars : own;
        // A text whose short-name marker has no end is not this machine's path: nothing of it
        // is written (the call logged the text).
        if (DWORD rc = vars.ReplaceVirtualDirToLocal(sText, value.m_sData, kLogFailure, kQuietSuccess))
            return rc;
    }
    // The registry type returned here is dropped: SetProfileData writes with nType itself, so
    // store type numbers and REG_ numbers have to agree.
    DWORD nRegType = 0;
    return CpsStoreValueToRegistry(value, &nRegType, pData);
}

// nType is the handler's kind and goes to the base class with the owner; nRegType is the registry
// data type, where CPS_VALUE_UNKNOWN leaves the type open.
CCPSRegistryValueProperties::CCPSRegistryValueProperties(int nType, CCPSObject* pOwner,
                                                         const CString& sValueName, const CString& sKey,
                                                         const CString& sData, int nRegType,
                                                         const CString& sDefault, DWORD nDelete)
    : m_sValueName(sValueName),
      m_sKey(sKey),
      m_sData(sData),
      m_nRegType(nRegType),
      m_sDefault(sDefault),
      m_nDelete(nDelete) {
    SetTypeAndOwner(nType, pOwner);
}

CString CCPSRegistryValueProperties::ObjectText() const {
    return Formatted(TEXT("Name=<%s> Key=<%s> Type=<%d> Data=<%s> Delete=<%d>"), (LPCWSTR)m_sValueName,
                     (LPCWSTR)m_sKey, m_nRegType, (LPCWSTR)m_sData, static_cast<int>(m_nDelete));
}

// "<operation>: <what> <item><reason>. Object name=<...>, GUID=<...>."
CString CCPSRegistryValueProperties::Line(LPCWSTR pszOperation, LPCWSTR pszWhat, LPCWSTR pszReason) const {
    // An ownerless handler logs empty name and GUID fields. pszReason is appended directly after
    // the value's description, so it has to bring its own punctuation, as in ", CPS migration is
    // disabled".
    const CCPSObject* pObject = GetOwner();
    return Formatted(TEXT("%s::%s: %s registry value "), kSelf, pszOperation, pszWhat) + ObjectText() +
           pszReason +
           Formatted(TEXT(". Object name=<%s>, GUID=<%s>."),
                     pObject ? (LPCWSTR)pObject->GetObjectName() : TEXT(""),
                     pObject ? (LPCWSTR)pObject->GetObjectGUID() : TEXT(""));
}

// The value's own switch is weighed together with the owner's; without an owner, the owner's side
// counts as FALSE. The two methods below follow the same pattern.
BOOL CCPSRegistryValueProperties::ExpandQVRProgramFiles() const {
    return CpsEffectiveSwitch(GetProgramFilesSwitch(), GetOwner() && GetOwner()->ExpandQVRProgramFiles());
}
BOOL CCPSRegistryValueProperties::ExpandQVRWinDir() const {
    return CpsEffectiveSwitch(GetWinDirSwitch(), GetOwner() && GetOwner()->ExpandQVRWinDir());
}
BOOL CCPSRegistryValueProperties::ExpandQVRUserProfile() const {
    return CpsEffectiveSwitch(GetUserProfileSwitch(), GetOwner() && GetOwner()->ExpandQVRUserProfile());
}

DWORD CCPSRegistryValueProperties::CheckConsistency(BOOL, BOOL bLogSuccess) {
    if (bLogSuccess)
        Info(TEXT("CCPSRegistryValueProperties::CheckConsistency: Consistency check succeeded."));
    return ERROR_SUCCESS;
}

// Adds one record naming the key and value. Without an owner the record is still added, with its
// GUID fields left unset.
DWORD CCPSRegistryValueProperties::GetMonitoredObjects(CList<CCPSMonitoredObject>& list) {
    CCPSMonitoredObject record;
    record.m_sPath = m_sKey;
    record.m_sName = m_sValueName;
    if (const CCPSObject* pObject = GetOwner()) {
        record.m_sCompartmentGUID = pObject->GetCompartmentGUID();
        record.m_sObjectGUID = pObject->GetObjectGUID();
    }
    record.m_nType = CPS_TYPE_REGISTRY_VALUE;
    list.AddTail(record);
    return ERROR_SUCCESS;
}

// ERROR_PATH_NOT_FOUND means the key is missing, ERROR_FILE_NOT_FOUND that the key exists without
// the value. Callers depend on the difference, so a new failure path must not reuse either code.
// pnType is set only on success.
DWORD CCPSRegistryValueProperties::GetProfileData(ICpsHandlerUser& user, CString* psText, int* pnType) {
    const HKEY hRoot = user.GetUserKey();
    // Having no user key must not look like a missing value, or log off would store a deletion for
    // a profile that was never read.
    if (!hRoot) return ERROR_INTERNAL_ERROR;
    CRegKeyHolder key;
    DWORD rc = RegOpenKeyExW(hRoot, m_sKey, 0, KEY_READ, key.Receive());
    // RegOpenKeyEx reports an absent key as ERROR_FILE_NOT_FOUND, the code used below for an
    // absent value. Mapping it here keeps the two cases apart.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_PATH_NOT_FOUND;
    if (rc != ERROR_SUCCESS) {
        LogError(CString(TEXT("CCPSRegistryValueProperties::GetProfileData: RegOpenKeyEx of parent key <")) +
                 m_sKey + TEXT("> failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    std::vector<BYTE> data;
    DWORD nRegType = REG_NONE;
    rc = GetRegValueWhole(key.Get(), m_sValueName, &nRegType, &data);
    if (rc == ERROR_FILE_NOT_FOUND) return rc;
    if (rc != ERROR_SUCCESS) {
        LogError(CString(TEXT("CCPSRegistryValueProperties::GetProfileData: RegQueryValueEx of value <")) +
                 m_sValueName + TEXT("> in key <") + m_sKey + TEXT("> failed with: ") +
                 GetErrorMessageText(rc));
        return rc;
    }
    // A definition of type REG_DWORD (4) that meets a REG_SZ (1) in the profile ends here with
    // ERROR_INVALID_DATATYPE, and the store entry stays unchanged. An open type accepts whatever
    // type is found.
    if (m_nRegType != CPS_VALUE_UNKNOWN && static_cast<DWORD>(m_nRegType) != nRegType) {
        LogError(CString(TEXT("CCPSRegistryValueProperties::GetProfileData: Type of registry value <")) +
                 m_sValueName + TEXT("> in key <") + m_sKey +
                 TEXT("> does not match type defined in schema file."));
        return ERROR_INVALID_DATATYPE;
    }
    const CPSPathSwitches switches{ExpandQVRProgramFiles(), ExpandQVRWinDir(), ExpandQVRUserProfile()};
    rc = CPSRegistryDataToStoreText(nRegType, data.data(), static_cast<DWORD>(data.size()), switches, psText);
    if (rc == ERROR_INVALID_FUNCTION) {
        // Stored, it could only be refused at every import: the store keeps what it had.
        LogError(Formatted(
            TEXT("CCPSRegistryValueProperties::GetProfileData: Unsupported registry type found: %d"),
            static_cast<int>(nRegType)));
        return rc;
    }
    if (rc != ERROR_SUCCESS) {
        LogError(CString(TEXT("CCPSRegistryValueProperties::GetProfileData: Data of registry value <")) +
                 m_sValueName + TEXT("> in key <") + m_sKey + TEXT("> is not of its type's form: ") +
                 GetErrorMessageText(rc));
        return rc;
    }
    *pnType = static_cast<int>(nRegType);
    return ERROR_SUCCESS;
}

// Converts first, then opens or creates the key, then writes. A failure in the last step can leave
// a newly created, empty key behind.
DWORD CCPSRegistryValueProperties::SetProfileData(ICpsHandlerUser& user, const CString& sText, int nType) {
    const HKEY hRoot = user.GetUserKey();
    if (!hRoot) return ERROR_INTERNAL_ERROR;
    std::vector<BYTE> data;
    // Converted before the key is made: a value that cannot be written leaves no trace.
    if (DWORD rc = CPSStoreTextToRegistryData(m_sValueName, sText, nType, &data)) {
        LogError(CString(TEXT("CCPSRegistryValueProperties::SetProfileData: Stored data of value <")) +
                 m_sValueName + TEXT("> in key <") + m_sKey + TEXT("> cannot be written, ") + ObjectText() +
                 TEXT(": ") + GetErrorMessageText(rc));
        return rc;
    }
    CRegKeyHolder key;
    DWORD nDisposition = 0;
    // Opens the key if it exists and otherwise creates it along with missing parent keys;
    // nDisposition tells which happened. Non-volatile keys survive the unloading of the user's
    // hive.
    DWORD rc = RegCreateKeyExW(hRoot, m_sKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, key.Receive(), &nDisposition);
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                   CString(TEXT("CCPSRegistryValueProperties::SetProfileData: RegCreateKeyEx of key <")) +
                       m_sKey + TEXT("> failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    if (nDisposition == REG_CREATED_NEW_KEY)
        Info(CString(TEXT("CCPSRegistryValueProperties::SetProfileData: Key <")) + m_sKey +
             TEXT("> didn't exist in current profile, it was created."));
    rc = RegSetValueExW(key.Get(), m_sValueName, 0, static_cast<DWORD>(nType), data.data(),
                        static_cast<DWORD>(data.size()));
    if (rc != ERROR_SUCCESS)
        LogError(CString(TEXT("CCPSRegistryValueProperties::SetProfileData: RegSetValueEx of value <")) +
                 m_sValueName + TEXT("> in key <") + m_sKey + TEXT("> failed with: ") +
                 GetErrorMessageText(rc));
    else
        LogMessage(LOG_CLASS_REGISTRY_ACTIONS, LOG_SEVERITY_INFORMATION,
                   CString(TEXT("CCPSRegistryValueProperties::SetProfileData: Key: <")) + m_sKey +
                       TEXT(">, Value: <") + m_sValueName + TEXT("> written."));
    return rc;
}

// A value already gone counts as success, so repeated logons with a stored deletion do not fail.
// The handler must have an owner here.
DWORD CCPSRegistryValueProperties::DeleteLocal(ICpsHandlerUser& user) {
    const HKEY hRoot = user.GetUserKey();
    const DWORD rc =
        hRoot ? DeleteRegValue(hRoot, m_sKey, m_sValueName, kMissingIsSuccess, kLogFailure, kLogSuccess)
              : ERROR_INTERNAL_ERROR;
    // The compartment is marked even if the deletion failed or there was no user key; the result
    // code alone carries the failure.
    user.SetCompartmentDataWritten(GetOwner()->GetParent(), 1);
    return rc;
}

// r is the result of GetProfileData. Success stores the text and type, and any other code stores a
// deletion, so callers must first return on real read errors: an access denied passed in here
// would be stored as a deletion.
DWORD CCPSRegistryValueProperties::WriteEntry(ICpsHandlerUser& user, LPCWSTR pszOperation, DWORD r,
                                              const CString& sText, int nType) {
    CCPSStoreDataValue entry;
    entry.m_sName = m_sValueName;
    if (r == ERROR_SUCCESS) {
        entry.m_nType = nType;
        entry.m_sData = sText;
    } else {
        // Missing here: the deletion reaches the other platforms.
        entry.m_nType = m_nRegType == CPS_VALUE_UNKNOWN ? CPS_VALUE_STRING : m_nRegType;
        // A deletion entry still carries a type: the definition's, or string where the definition
        // leaves it open. DoLogon checks the deletion flag before it looks at the type.
        entry.m_nDelete = 1;
    }
    const DWORD rc = SetCPSStoreData(user, &entry, FALSE);
    if (rc != ERROR_SUCCESS)
        LogError(Formatted(TEXT("%s::%s: Failed to write data from local profile to CPS Store, reason: "),
                           kSelf, pszOperation) +
                 GetErrorMessageText(rc));
    return rc;
}

// Hands back the code it logs, so a caller can log and leave in one statement.
DWORD CCPSRegistryValueProperties::ReadFailed(LPCWSTR pszOperation, DWORD r) const {
    LogError(
        Formatted(TEXT("%s::%s: Failed to get data from local profile's registry in key <%s> and value <%s>, "
                       "reason: "),
                  kSelf, pszOperation, (LPCWSTR)m_sKey, (LPCWSTR)m_sValueName) +
        GetErrorMessageText(r));
    return r;
}

// Stores the profile's current state unless migration is closed or the definition marks the value
// for deletion. The owner is dereferenced without a test, so the handler must have one.
DWORD CCPSRegistryValueProperties::DoLogOff(ICpsHandlerUser& user) {
    CCPSObject* pObject = GetOwner();
    if (CpsMigrationClosed(user, *pObject)) {
        Info(Line(TEXT("DoLogOff"), TEXT("Not processing"), TEXT(", CPS migration is disabled")));
        return ERROR_SUCCESS;
    }
    if (m_nDelete) {
        Info(Line(TEXT("DoLogOff"), TEXT("Not processing"),
                  TEXT(", value is marked for deletion in CPS schema definition file")));
        return ERROR_SUCCESS;
    }
    Info(Line(TEXT("DoLogOff"), TEXT("Processing"), TEXT("")));
    CString sText;
    int nType = m_nRegType;
    const DWORD r = GetProfileData(user, &sText, &nType);
    // A missing key or value is a result to store, not an error. If the user removed the value
    // during the session, r is ERROR_FILE_NOT_FOUND, WriteEntry stores a deletion, and a later
    // DoLogon that reads this entry deletes the local value.
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND && r != ERROR_PATH_NOT_FOUND)
        return ReadFailed(TEXT("DoLogOff"), r);
    const DWORD rc = WriteEntry(user, TEXT("DoLogOff"), r, sText, nType);
    // Marked only after a successful store write, unlike at logon, where a failed write marks the
    // compartment too.
    if (rc == ERROR_SUCCESS) user.SetCompartmentDataWritten(pObject->GetParent(), 1);
    return rc;
}

// A deletion in the definition comes first, then the stored entry, and only when the store has
// none does the local value matter.
DWORD CCPSRegistryValueProperties::DoLogon(ICpsHandlerUser& user) {
    CCPSObject* pObject = GetOwner();
    // Decided before the store is read, so a stored entry cannot bring back a value that the
    // definition deletes. Closed migration does not prevent this deletion either.
    if (m_nDelete) {
        Info(Line(TEXT("DoLogOn"), TEXT("Deleting"), TEXT("")));
        return DeleteLocal(user);
    }
    Info(Line(TEXT("DoLogon"), TEXT("Processing"), TEXT("")));
    CCPSStoreData* pRead = nullptr;
    const DWORD c = GetCPSStoreData(user, &pRead, CPS_STORE_DATA_VALUE);
    // Takes ownership before the result is examined, so the entry is freed on every return path.
    const std::unique_ptr<CCPSStoreData> entry(pRead);
    if (c == ERROR_SUCCESS) {
        // The cast relies on the read above having asked for CPS_STORE_DATA_VALUE; the two must
        // change together.
        const auto* pValue = static_cast<const CCPSStoreDataValue*>(entry.get());
        if (pValue->m_nDelete) return DeleteLocal(user);
        // Refused even when the definition names a type of its own, and the local value stays as
        // it is.
        if (pValue->m_nType == CPS_VALUE_UNKNOWN) {
            LogError(Line(TEXT("DoLogon"), TEXT("Not writing"),
                          TEXT(": its stored Type is a word the data file does not know")));
            return ERROR_INVALID_DATA;
        }
        // The type a definition leaves open is this call's: the handler serves every user.
        const int nType = m_nRegType == CPS_VALUE_UNKNOWN ? pValue->m_nType : m_nRegType;
        // The definition's type wins over the stored one: with 4 defined and 1 stored, the text is
        // converted and written as type 4. With the type left open, the stored 1 is used.
        const DWORD rc = SetProfileData(user, pValue->m_sData, nType);
        if (rc != ERROR_SUCCESS)
            LogError(
                CString(TEXT("CCPSRegistryValueProperties::DoLogon: Failed to write CPS store data to local "
                             "profile, reason: ")) +
                GetErrorMessageText(rc));
        // Set whether or not the write succeeded; rc still reports the failure.
        user.SetCompartmentDataWritten(pObject->GetParent(), 1);
        return rc;
    }
    if (c == ERROR_FILE_NOT_FOUND || c == ERROR_NOT_FOUND) {
        // Once the compartment has been applied, the store decides: no entry means the local value
        // goes. Only a compartment never applied before may pass its local value on to the store,
        // so swapping these checks would delete data not yet migrated.
        if (!user.GetCompartmentNeverApplied(pObject->GetParent())) return DeleteLocal(user);
        // Closed migration counts as success and leaves both the local value and the store
        // untouched.
        if (CpsMigrationClosed(user, *pObject)) return ERROR_SUCCESS;
        CString sText;
        int nType = m_nRegType;
        const DWORD r = GetProfileData(user, &sText, &nType);
        // Unlike at log off, a value missing here stores no deletion: a first logon on a machine
        // without the value says nothing about other machines.
        if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) {
            const CCPSObject* pOwner = GetOwner();
            Info(
                CString(TEXT("CCPSRegistryValueProperties::DoLogon: Skipping migration of registry value ")) +
                ObjectText() +
                Formatted(TEXT(". Object name=<%s>, GUID=<%s> because it does not exist locally."),
                          (LPCWSTR)pOwner->GetObjectName(), (LPCWSTR)pOwner->GetObjectGUID()));
            return ERROR_SUCCESS;
        }
        if (r != ERROR_SUCCESS) return ReadFailed(TEXT("DoLogon"), r);
        // r can only be ERROR_SUCCESS at this point, so this stores the value itself and never a
        // deletion.
        const DWORD rc = WriteEntry(user, TEXT("DoLogon"), r, sText, nType);
        user.SetCompartmentDataWritten(pObject->GetParent(), 1);
        return rc;
    }
    LogError(
        CString(TEXT("CCPSRegistryValueProperties::DoLogon: Failed to read data from CPS store, reason: ")) +
        GetErrorMessageText(c));
    // Any other store error leaves the profile alone, since an unreadable store must not be taken
    // for one without an entry.
    return c;
}

// The folder name serves only as a precondition and must not be empty; the value itself is read
// through the user's key, as in the other operations.
DWORD CCPSRegistryValueProperties::HandleEmptyCPSStore(ICpsHandlerUser& user,
                                                       const CString& sDefaultProfileFolder) {
    if (sDefaultProfileFolder.IsEmpty()) return ERROR_INVALID_PARAMETER;
    // With this migration switched off in the configuration, the call succeeds without reading or
    // writing anything.
    if (!KavConfig::GetInstance().GetCPMigrationFromBaseProfileToCPStore()) return ERROR_SUCCESS;
    CString sText;
    int nType = m_nRegType;
    const DWORD r = GetProfileData(user, &sText, &nType);
    // Only a missing key is skipped. Where the key exists but the value does not, the code is
    // ERROR_FILE_NOT_FOUND, which passes the next check and is stored as a deletion.
    if (r == ERROR_PATH_NOT_FOUND) {
        Info(CString(TEXT(
                 "CCPSRegistryValueProperties::HandleEmptyCPSStore: Skipping missing values from registry "
                 "key <")) +
             m_sKey + TEXT(">"));
        return ERROR_SUCCESS;
    }
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return ReadFailed(TEXT("HandleEmptyCPSStore"), r);
    const DWORD rc = WriteEntry(user, TEXT("HandleEmptyCPSStore"), r, sText, nType);
    // As at logon, the mark is set even when the store write failed.
    user.SetCompartmentDataWritten(GetOwner()->GetParent(), 1);
    return rc;
}
