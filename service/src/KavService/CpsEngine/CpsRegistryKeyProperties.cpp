// The registry key handler: the key's values and, with Recurse, its sub-keys at every depth,
// read into one entry tree, stripped of the excluded sub-keys and values and written as the
// object's entry; at import the stored tree is written over the local key, which without Merge
// is emptied first of everything but its excluded sub-keys and values.
#include <algorithm>
#include <memory>
#include <vector>

#include "Common/CallSwitches.h"
#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Configuration/KavConfig.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsRegistryHandlers.h"
#include "CpsEngine/CpsReplaceVars.h"

namespace {

// Prefix of the log lines. The free functions below use it with a method's name, so their lines
// read as that method's own.
constexpr WCHAR kSelf[] = TEXT("CCPSRegistryKeyProperties");

void Info(const CString& sText) {
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, sText);
}

// An empty parent adds no separator: "" and "Software" give "Software", while "Software" and "App"
// give "Software\App". A path relative to the hive root therefore never gains a leading backslash
// here.
CString Join(const CString& sParent, const CString& sName) {
    return sParent.IsEmpty() ? sName : sParent + TEXT("\\") + sName;
}

// Compares whole paths, ignoring case as the registry does; an entry for a parent key does not
// match what lies below it. No list means nothing is excluded.
BOOL InList(const CStringList* pList, const CString& sPath) {
    if (!pList) return FALSE;
    for (POSITION pos = pList->GetHeadPosition(); pos;)
        if (pList->GetNext(pos).CompareNoCase(sPath) == 0) return TRUE;
    return FALSE;
}

// Whether an entry names something strictly below the key.
BOOL AnyBelow(const CStringList* pList, const CString& sKeyPath) {
    if (!pList) return FALSE;
    // The separator at the end keeps siblings apart: for the key "Software\App" an entry
    // "Software\App\Cache" lies below it, an entry "Software\Application" does not.
    const CString sPrefix = sKeyPath + TEXT("\\");
    for (POSITION pos = pList->GetHeadPosition(); pos;) {
        const CString& sEntry = pList->GetNext(pos);
        if (sEntry.GetLength() > sPrefix.GetLength() &&
            sEntry.Left(sPrefix.GetLength()).CompareNoCase(sPrefix) == 0)
            return TRUE;
    }
    return FALSE;
}

// A stored sub-key name is one component: an empty one or one with a separator would write
// somewhere else than the stored tree says.
BOOL IsKeyComponent(const CString& sName) {
    return !sName.IsEmpty() && sName.Find(TEXT('\\')) < 0;
}

// The names of a key's sub-keys and values, taken before anything below it is deleted.
DWORD ListKey(HKEY hKey, std::vector<CString>* pSubKeys, std::vector<CString>* pValues) {
    DWORD nSubKeys = 0, cchSubKey = 0, nValues = 0, cchValue = 0;
    DWORD rc = RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, &nSubKeys, &cchSubKey, nullptr, &nValues,
                                &cchValue, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    // One buffer serves both loops. RegQueryInfoKey reports lengths without the terminator, hence
    // the extra character: with a longest sub-key name of 12 and a longest value name of 20 it
    // holds 21.
    std::vector<WCHAR> name(std::max(cchSubKey, cchValue) + 1);
    for (DWORD i = 0; i < nSubKeys; ++i) {
        // In and out parameter: the call replaces the capacity with the length it read, so it is
        // set anew each round. Kept from a short name, it would make the next longer one fail.
        DWORD cch = static_cast<DWORD>(name.size());
        rc = RegEnumKeyExW(hKey, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
        // A key changed since the query can end up here, for example with a name now too long for
        // the buffer. The lists are then incomplete, and the caller deletes nothing of this key.
        if (rc != ERROR_SUCCESS) return rc;
        pSubKeys->emplace_back(name.data(), static_cast<int>(cch));
    }
    for (DWORD i = 0; i < nValues; ++i) {
        DWORD cch = static_cast<DWORD>(name.size());
        rc = RegEnumValueW(hKey, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) return rc;
        pValues->emplace_back(name.data(), static_cast<int>(cch));
    }
    return ERROR_SUCCESS;
}

// Deletes the tree but what the lists name; the first failure, after the rest was tried.
DWORD DeleteTreeSparing(HKEY hRoot, const CString& sKeyPath, const CStringList* pKeys,
                        const CStringList* pValues) {
    // With nothing excluded below the key, the whole tree goes in one call. Otherwise the key is
    // walked and itself stays. For an excluded "A\B\C", A and B are walked and kept, while the
    // other sub-keys of both are deleted whole. The lists decide this, not the registry: A and B
    // stay even if C does not exist.
    if (!AnyBelow(pKeys, sKeyPath) && !AnyBelow(pValues, sKeyPath))
        return DeleteRegKey(hRoot, sKeyPath, kMissingIsSuccess, kLogFailure, kLogSuccess);
    CRegKeyHolder key;
    // Reading serves the listing, KEY_SET_VALUE the deletion of values. Sub-keys are not deleted
    // through this handle but by their full path from the root.
    DWORD rc = RegOpenKeyExW(hRoot, sKeyPath, 0, KEY_READ | KEY_SET_VALUE, key.Receive());
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
    // The registry enumerates by index, and a deletion moves the later entries down. Deleting
    // while enumerating would skip entries, so the names are collected first.
    std::vector<CString> subKeys, values;
    if (rc == ERROR_SUCCESS) rc = ListKey(key.Get(), &subKeys, &values);
    if (rc != ERROR_SUCCESS) {
        LogError(Formatted(TEXT("%s::DeleteLocalTree: Failed to list key <%s>, reason: "), kSelf,
                           (LPCWSTR)sKeyPath) +
                 GetErrorMessageText(rc));
        return rc;
    }
    DWORD first = ERROR_SUCCESS;
    for (const CString& sValue : values) {
        const CString sPath = sKeyPath + TEXT("\\") + sValue;
        if (InList(pValues, sPath)) {
            Info(Formatted(TEXT("%s::DeleteLocalTree: Kept excluded registry value <%s>."), kSelf,
                           (LPCWSTR)sPath));
            continue;
        }
        rc = RegDeleteValueW(key.Get(), sValue);
        // A value that vanished between the listing and this call is as good as deleted.
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
            LogError(Formatted(TEXT("%s::DeleteLocalTree: Deleting the value <%s> failed with: "), kSelf,
                               (LPCWSTR)sPath) +
                     GetErrorMessageText(rc));
            if (first == ERROR_SUCCESS) first = rc;
        }
    }
    for (const CString& sSubKey : subKeys) {
        const CString sPath = sKeyPath + TEXT("\\") + sSubKey;
        // An excluded sub-key is kept with everything below it, since the walk does not enter it.
        if (InList(pKeys, sPath)) {
            Info(Formatted(TEXT("%s::DeleteLocalTree: Kept excluded registry key <%s>."), kSelf,
                           (LPCWSTR)sPath));
            continue;
        }
        rc = DeleteTreeSparing(hRoot, sPath, pKeys, pValues);
        // No test of rc is needed: storing a success leaves the result at 0, and after the first
        // failure it is no longer overwritten.
        if (first == ERROR_SUCCESS) first = rc;
    }
    return first;
}

}  // namespace

// The 10 given to each list is the block size in which it allocates its nodes, not a limit on the
// entries.
CCPSRegistryKeyProperties::CCPSRegistryKeyProperties(int nType, CCPSObject* pOwner, const CString& sKey,
                                                     DWORD nDelete, DWORD nMerge, DWORD nRecurse)
    : m_nRecurse(nRecurse), m_nDelete(nDelete), m_nMerge(nMerge), m_lDefaultKeys(10), m_lDefaultValues(10) {
    SetTypeAndOwner(nType, pOwner);
    // A constructor cannot return the failure. An empty key leaves both parts empty instead, and
    // CheckConsistency then answers 13 for the missing name.
    if (SplitPathAndName(sKey, &m_sPath, &m_sName) != ERROR_SUCCESS) {
        m_sPath.Empty();
        m_sName.Empty();
    }
}

CCPSRegistryKeyProperties::~CCPSRegistryKeyProperties() {
    // GetNext moves the position on before the object is deleted, so the loop does not depend on
    // what it has just freed. The nodes themselves go with the lists.
    for (POSITION pos = m_lDefaultKeys.GetHeadPosition(); pos;) delete m_lDefaultKeys.GetNext(pos);
    for (POSITION pos = m_lDefaultValues.GetHeadPosition(); pos;) delete m_lDefaultValues.GetNext(pos);
}

DWORD CCPSRegistryKeyProperties::SplitPathAndName(const CString& sPath, CString* psParent, CString* psName) {
    if (sPath.IsEmpty()) {
        LogError(TEXT("CCPSRegistryKeyProperties::SplitPathAndName: Input is empty, nothing to split."));
        return ERROR_INVALID_PARAMETER;
    }
    CString sTrimmed = sPath;
    // Traced: "\Software\App\Settings\" becomes "Software\App\Settings", which splits into the
    // parent "Software\App" and the name "Settings".
    sTrimmed.Trim(TEXT("\\"));
    const int nLast = sTrimmed.ReverseFind(TEXT('\\'));
    // Without a separator the key lies directly below the hive root. A path of backslashes alone
    // also ends here: it is trimmed to nothing and gives 0 with an empty name, so a caller that
    // needs a name has to test for it.
    if (nLast < 0) {
        psParent->Empty();
        *psName = sTrimmed;
    } else {
        *psParent = sTrimmed.Left(nLast);
        *psName = sTrimmed.Mid(nLast + 1);
    }
    return ERROR_SUCCESS;
}

CString CCPSRegistryKeyProperties::GetKeyPath() const {
    return Join(m_sPath, m_sName);
}

// The pointer is stored without looking for duplicates, and the destructor deletes each entry, so
// an object may be added only once and only to one handler. On 87 nothing was taken over, and the
// caller still owns what it has.
DWORD CCPSRegistryKeyProperties::AddDefaultKey(CCPSRegistryKeyProperties* pKey) {
    if (!pKey) return ERROR_INVALID_PARAMETER;
    m_lDefaultKeys.AddTail(pKey);
    return ERROR_SUCCESS;
}

DWORD CCPSRegistryKeyProperties::AddDefaultValue(CCPSRegistryValueProperties* pValue) {
    if (!pValue) return ERROR_INVALID_PARAMETER;
    m_lDefaultValues.AddTail(pValue);
    return ERROR_SUCCESS;
}

// The handler's own switch and the owner's answer are combined by CpsEffectiveSwitch; a handler
// without an owner passes FALSE for the second. The two methods below work the same way for their
// folders.
BOOL CCPSRegistryKeyProperties::ExpandQVRProgramFiles() const {
    return CpsEffectiveSwitch(GetProgramFilesSwitch(), GetOwner() && GetOwner()->ExpandQVRProgramFiles());
}
BOOL CCPSRegistryKeyProperties::ExpandQVRWinDir() const {
    return CpsEffectiveSwitch(GetWinDirSwitch(), GetOwner() && GetOwner()->ExpandQVRWinDir());
}
BOOL CCPSRegistryKeyProperties::ExpandQVRUserProfile() const {
    return CpsEffectiveSwitch(GetUserProfileSwitch(), GetOwner() && GetOwner()->ExpandQVRUserProfile());
}

// The initializers follow the member order of CPSPathSwitches. All three are BOOL, so a changed
// order there would still compile here and exchange the switches silently.
CPSPathSwitches CCPSRegistryKeyProperties::Switches() const {
    return CPSPathSwitches{ExpandQVRProgramFiles(), ExpandQVRWinDir(), ExpandQVRUserProfile()};
}

CString CCPSRegistryKeyProperties::ObjectText() const {
    return Formatted(TEXT("Name=<%s> Path=<%s> Recurse=<%d> Merge=<%d> Delete=<%d>"), (LPCWSTR)m_sName,
                     (LPCWSTR)m_sPath, static_cast<int>(m_nRecurse), static_cast<int>(m_nMerge),
                     static_cast<int>(m_nDelete));
}

// The reason follows the object text directly and so brings its own comma and space, as in ", CPS
// migration is disabled"; an empty one adds nothing. Without an owner the object's name and GUID
// are logged as empty.
CString CCPSRegistryKeyProperties::Line(LPCWSTR pszOperation, LPCWSTR pszWhat, LPCWSTR pszReason) const {
    const CCPSObject* pObject = GetOwner();
    return Formatted(TEXT("%s::%s: %s registry key "), kSelf, pszOperation, pszWhat) + ObjectText() +
           pszReason +
           Formatted(TEXT(". Object name=<%s>, GUID=<%s>."),
                     pObject ? (LPCWSTR)pObject->GetObjectName() : TEXT(""),
                     pObject ? (LPCWSTR)pObject->GetObjectGUID() : TEXT(""));
}

// Only the name is required. An empty parent path is valid, as it stands for a key directly below
// the hive root.
DWORD CCPSRegistryKeyProperties::CheckConsistency(BOOL bLogFailure, BOOL bLogSuccess) {
    if (m_sName.IsEmpty()) {
        if (bLogFailure)
            LogError(TEXT(
                "CCPSRegistryKeyProperties::CheckConsistency: Consistency check failed, name is empty."));
        return ERROR_INVALID_DATA;
    }
    if (bLogSuccess)
        Info(TEXT("CCPSRegistryKeyProperties::CheckConsistency: Consistency check succeeded, name is set."));
    return ERROR_SUCCESS;
}

// Appends one record for the key and leaves what the list already holds. Parent and name are kept
// apart, as the handler stores them; without an owner the two GUIDs keep their initial state.
DWORD CCPSRegistryKeyProperties::GetMonitoredObjects(CList<CCPSMonitoredObject>& list) {
    CCPSMonitoredObject record;
    record.m_sPath = m_sPath;
    record.m_sName = m_sName;
    if (const CCPSObject* pObject = GetOwner()) {
        record.m_sCompartmentGUID = pObject->GetCompartmentGUID();
        record.m_sObjectGUID = pObject->GetObjectGUID();
    }
    record.m_nType = CPS_TYPE_REGISTRY_KEY;
    // Recurse travels in the record's general value field, so whoever reads the record can tell a
    // single key from a whole tree.
    record.m_nHandlerValue = m_nRecurse;
    list.AddTail(record);
    return ERROR_SUCCESS;
}

// ---- Reading -------------------------------------------------------------------------------------

DWORD CCPSRegistryKeyProperties::GetProfileData(ICpsHandlerUser& user, CCPSStoreDataKey* pEntry,
                                                const CString& sKeyPath) {
    if (!pEntry) return ERROR_INVALID_PARAMETER;
    const HKEY hRoot = user.GetUserKey();
    // A hive that is not there must not look like a missing key: DoLogOff turns codes 2 and 3 into
    // a deletion in the store, whereas this code makes it return without writing.
    if (!hRoot) return ERROR_INTERNAL_ERROR;
    CString sPath = sKeyPath;
    if (sPath.IsEmpty()) {
        sPath = GetKeyPath();
        // The entry is named after the definition, not after the spelling found in the registry.
        pEntry->m_sName = m_sName;
    } else {
        CString sParent;
        if (DWORD rc = SplitPathAndName(sPath, &sParent, &pEntry->m_sName)) {
            LogError(
                Formatted(TEXT("%s::GetProfileData: Failed to determine key name from path <%s>, reason: "),
                          kSelf, (LPCWSTR)sPath) +
                GetErrorMessageText(rc));
            return rc;
        }
    }
    // The folders cannot change while one key is read: they are asked for once.
    CQVRReplaceVars vars;
    vars.KeepFolderPaths(TRUE);
    // The switches are worked out once here and handed down with the variables object, so every
    // key and value of the tree is converted under the same settings.
    return ReadKey(hRoot, pEntry, sPath, Switches(), &vars);
}

DWORD CCPSRegistryKeyProperties::ReadKey(HKEY hRoot, CCPSStoreDataKey* pEntry, const CString& sKeyPath,
                                         const CPSPathSwitches& switches, CQVRReplaceVars* pVars) {
    // One call reads one key: first its sub-keys, each by a further call with the full path from
    // the root, then its values. The handles of all keys above stay open until the deepest one is
    // read.
    CRegKeyHolder key;
    DWORD rc = RegOpenKeyExW(hRoot, sKeyPath, 0, KEY_READ, key.Receive());
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_PATH_NOT_FOUND;
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                   Formatted(TEXT("%s::GetProfileData: RegOpenKeyEx of source key <%s> failed with: "), kSelf,
                             (LPCWSTR)sKeyPath) +
                       GetErrorMessageText(rc));
        return rc;
    }
    // Counts and longest lengths are taken once: a key changed meanwhile fails the enumeration,
    // and the export of the key is abandoned.
    DWORD nSubKeys = 0, cchSubKey = 0, nValues = 0, cchValue = 0, cbData = 0;
    rc = RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &nSubKeys, &cchSubKey, nullptr, &nValues,
                          &cchValue, &cbData, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
        LogError(
            Formatted(
                TEXT("%s::GetProfileData: Failed to read number of subkeys and values in key <%s>, reason:"),
                kSelf, (LPCWSTR)sKeyPath) +
            GetErrorMessageText(rc));
        return rc;
    }
    // Without Recurse the sub-keys are not even enumerated, and the entry carries the values
    // alone.
    if (m_nRecurse) {
        std::vector<WCHAR> name(cchSubKey + 1);
        for (DWORD i = 0; i < nSubKeys; ++i) {
            DWORD cch = static_cast<DWORD>(name.size());
            rc = RegEnumKeyExW(key.Get(), i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
            if (rc != ERROR_SUCCESS) {
                LogError(
                    Formatted(TEXT("%s::GetProfileData: Failed to enumerate sub keys of key <%s>, reason: "),
                              kSelf, (LPCWSTR)sKeyPath) +
                    GetErrorMessageText(rc));
                return rc;
            }
            // Owned here until it joins the parent's list, so a failure below frees the
            // half-filled sub-entry.
            auto sub = std::make_unique<CCPSStoreDataKey>();
            sub->m_sName = CString(name.data(), static_cast<int>(cch));
            rc = ReadKey(hRoot, sub.get(), sKeyPath + TEXT("\\") + sub->m_sName, switches, pVars);
            // One unreadable sub-key ends the whole read, because a tree with gaps must not be
            // stored. An import without Merge empties the local key first, so whatever is absent
            // from the entry would be lost there.
            if (rc != ERROR_SUCCESS) {
                LogError(
                    Formatted(
                        TEXT("%s::GetProfileData: Failed to read data of sub key <%s> in key <%s>, reason: "),
                        kSelf, (LPCWSTR)sub->m_sName, (LPCWSTR)sKeyPath) +
                    GetErrorMessageText(rc));
                return rc;
            }
            pEntry->m_lSubKeys.AddTail(sub.release());
        }
    }
    std::vector<WCHAR> name(cchValue + 1);
    // At least one byte, so that the buffer exists even when the key has no values or all of them
    // are empty.
    std::vector<BYTE> data(cbData ? cbData : 1);
    for (DWORD i = 0; i < nValues; ++i) {
        DWORD cch = static_cast<DWORD>(name.size());
        // The full capacity again each round, since the call leaves the size of the last value
        // here. Only the first cb bytes belong to the current value; the rest may be left from an
        // earlier one.
        DWORD cb = static_cast<DWORD>(data.size());
        DWORD nRegType = REG_NONE;
        rc = RegEnumValueW(key.Get(), i, name.data(), &cch, nullptr, &nRegType, data.data(), &cb);
        if (rc != ERROR_SUCCESS) {
            LogError(Formatted(TEXT("%s::GetProfileData: Failed to enumerate values of key <%s>, reason: "),
                               kSelf, (LPCWSTR)sKeyPath) +
                     GetErrorMessageText(rc));
            return rc;
        }
        auto value = std::make_unique<CCPSStoreDataValue>();
        // The key's default value is enumerated like the others, with an empty name.
        value->m_sName = CString(name.data(), static_cast<int>(cch));
        value->m_nType = static_cast<int>(nRegType);
        rc = CPSRegistryDataToStoreText(nRegType, data.data(), cb, switches, &value->m_sData, pVars);
        // 1 is the converter's answer for a type the data file does not carry. It gets a line of
        // its own with the type's number, as the system text for this code would not explain it.
        if (rc == ERROR_INVALID_FUNCTION) {
            LogError(Formatted(
                TEXT("%s::GetValue: Unsupported registry type found in value <%s> in key <%s> Type: %d"),
                kSelf, (LPCWSTR)value->m_sName, (LPCWSTR)sKeyPath, static_cast<int>(nRegType)));
            return rc;
        }
        if (rc != ERROR_SUCCESS) {
            LogError(
                Formatted(
                    TEXT("%s::GetProfileData: Failed to read value data from <%s> in key <%s>, reason: "),
                    kSelf, (LPCWSTR)value->m_sName, (LPCWSTR)sKeyPath) +
                GetErrorMessageText(rc));
            return rc;
        }
        pEntry->m_lValues.AddTail(value.release());
    }
    return ERROR_SUCCESS;
}

DWORD CCPSRegistryKeyProperties::RemoveExcludedObjects(CCPSStoreDataKey* pEntry, CString sKeyPath,
                                                       const CStringList* pKeys, const CStringList* pValues,
                                                       BOOL bLog) {
    if (!pEntry) return ERROR_INVALID_PARAMETER;
    // The paths below are built with a separator of their own. One left at the end would double
    // it, and no exclusion would match any more.
    while (!sKeyPath.IsEmpty() && sKeyPath[sKeyPath.GetLength() - 1] == TEXT('\\'))
        sKeyPath.Delete(sKeyPath.GetLength() - 1);
    for (POSITION pos = pEntry->m_lSubKeys.GetHeadPosition(); pos;) {
        // GetNext has already moved on when the decision falls, so the current node is remembered
        // for RemoveAt. Removing it leaves the next position valid.
        const POSITION at = pos;
        CCPSStoreDataKey* pSub = pEntry->m_lSubKeys.GetNext(pos);
        const CString sPath = sKeyPath + TEXT("\\") + pSub->m_sName;
        if (!InList(pKeys, sPath)) continue;
        if (bLog)
            Info(Formatted(
                TEXT("%s::RemoveExcludedObjects: Removed excluded registry key <%s> from data written to the "
                     "CPS store."),
                kSelf, (LPCWSTR)sPath));
        // The list holds plain pointers, so the object is deleted and its node removed together;
        // either step alone would leave a leak or a dangling pointer in the entry.
        delete pSub;
        pEntry->m_lSubKeys.RemoveAt(at);
    }
    for (POSITION pos = pEntry->m_lValues.GetHeadPosition(); pos;) {
        const POSITION at = pos;
        CCPSStoreDataValue* pValue = pEntry->m_lValues.GetNext(pos);
        const CString sPath = sKeyPath + TEXT("\\") + pValue->m_sName;
        if (!InList(pValues, sPath)) continue;
        if (bLog)
            Info(Formatted(
                TEXT("%s::RemoveExcludedObjects: Removed excluded registry value <%s> from data written to "
                     "the CPS store."),
                kSelf, (LPCWSTR)sPath));
        delete pValue;
        pEntry->m_lValues.RemoveAt(at);
    }
    // Runs after the first loop so that only kept sub-keys are entered. With
    // "Software\App\Cache\Tmp" excluded, the entry of "Software\App" keeps Cache, and the call for
    // Cache drops Tmp. Cache stays in the entry even if nothing is left in it.
    for (POSITION pos = pEntry->m_lSubKeys.GetHeadPosition(); pos;) {
        CCPSStoreDataKey* pSub = pEntry->m_lSubKeys.GetNext(pos);
        if (DWORD rc =
                RemoveExcludedObjects(pSub, sKeyPath + TEXT("\\") + pSub->m_sName, pKeys, pValues, TRUE)) {
            LogError(CString(TEXT("CCPSRegistryKeyProperties::RemoveExcludedObjects: A recursive call to "
                                  "RemoveExcludedObjects failed, reason: ")) +
                     GetErrorMessageText(rc));
            return rc;
        }
    }
    return ERROR_SUCCESS;
}

// ---- Writing -------------------------------------------------------------------------------------

DWORD CCPSRegistryKeyProperties::SetProfileData(ICpsHandlerUser& user, const CCPSStoreDataKey* pEntry,
                                                const CString& sParent, const CString& sName) {
    // Nothing is deleted by this method except values marked so in the entry. Replacing the key
    // rather than merging into it takes a DeleteLocalTree before it, as in DoLogon.
    if (!pEntry) return ERROR_INVALID_PARAMETER;
    const HKEY hRoot = user.GetUserKey();
    if (!hRoot) return ERROR_INTERNAL_ERROR;
    CString sTrimmed = sParent;
    while (!sTrimmed.IsEmpty() && sTrimmed[sTrimmed.GetLength() - 1] == TEXT('\\'))
        sTrimmed.Delete(sTrimmed.GetLength() - 1);
    CQVRReplaceVars vars;
    vars.KeepFolderPaths(TRUE);
    // A name given by the caller wins over the stored one. DoLogon passes the handler's own, so
    // the key written is the one the definition names whatever the entry is called.
    return WriteKey(hRoot, pEntry, Join(sTrimmed, sName.IsEmpty() ? pEntry->m_sName : sName), &vars);
}

DWORD CCPSRegistryKeyProperties::WriteKey(HKEY hRoot, const CCPSStoreDataKey* pEntry, const CString& sKeyPath,
                                          CQVRReplaceVars* pVars) {
    CRegKeyHolder key;
    DWORD nDisposition = 0;
    // Creates the missing keys along the path as well, and opens the key if it exists. The access
    // asked for is enough to write and delete values; nothing is read through this handle.
    DWORD rc = RegCreateKeyExW(hRoot, sKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, key.Receive(), &nDisposition);
    // Without the key nothing below it can be written, so this branch ends here. When it was a
    // sub-key, the caller records the code and goes on with the next one.
    if (rc != ERROR_SUCCESS) {
        LogError(Formatted(TEXT("%s::SetProfileData: Failed to create registry key <%s>, reason: "), kSelf,
                           (LPCWSTR)sKeyPath) +
                 GetErrorMessageText(rc));
        return rc;
    }
    if (nDisposition == REG_CREATED_NEW_KEY && LogClassEnabled(LOG_CLASS_REGISTRY_ACTIONS))
        LogMessage(
            LOG_CLASS_REGISTRY_ACTIONS, LOG_SEVERITY_INFORMATION,
            Formatted(TEXT("%s::SetProfileData: Created registry key <%s>"), kSelf, (LPCWSTR)sKeyPath));
    // Past a failure the others are still written; the first one is the result.
    DWORD first = ERROR_SUCCESS;
    // Logs each failure but keeps only the first code. A failure deep in the tree is logged once
    // more by every key above it, as each passes its sub-key's result through here.
    auto failed = [&](DWORD nCode) {
        LogError(Formatted(TEXT("%s: Failed to write data to local profile, reason: "),
                           TEXT("CCPSRegistryKeyProperties::SetProfileData")) +
                 GetErrorMessageText(nCode));
        if (first == ERROR_SUCCESS) first = nCode;
    };
    // The store may hold sub-keys written while Recurse was set; without it they are ignored.
    if (m_nRecurse) {
        for (POSITION pos = pEntry->m_lSubKeys.GetHeadPosition(); pos;) {
            const CCPSStoreDataKey* pSub = pEntry->m_lSubKeys.GetNext(pos);
            // A stored name "A\B" would create B below A instead of one sub-key. It counts as a
            // failure with 13, and its siblings are still written.
            if (!IsKeyComponent(pSub->m_sName)) {
                LogError(Formatted(
                    TEXT("%s::SetProfileData: Stored sub-key name <%s> of key <%s> is not one key name; "
                         "not written."),
                    kSelf, (LPCWSTR)pSub->m_sName, (LPCWSTR)sKeyPath));
                failed(ERROR_INVALID_DATA);
                continue;
            }
            if (DWORD r = WriteKey(hRoot, pSub, sKeyPath + TEXT("\\") + pSub->m_sName, pVars)) failed(r);
        }
    }
    for (POSITION pos = pEntry->m_lValues.GetHeadPosition(); pos;) {
        const CCPSStoreDataValue* pValue = pEntry->m_lValues.GetNext(pos);
        // A value marked as deleted has its local counterpart removed, and its stored text is not
        // looked at. If it is already missing, the goal is reached and nothing is logged.
        if (pValue->m_nDelete) {
            rc = RegDeleteValueW(key.Get(), pValue->m_sName);
            if (rc == ERROR_FILE_NOT_FOUND) continue;
            if (rc != ERROR_SUCCESS) {
                LogError(Formatted(TEXT("%s::SetValue: DeleteRegValue for <%s> in key <%s> failed with: "),
                                   kSelf, (LPCWSTR)pValue->m_sName, (LPCWSTR)sKeyPath) +
                         GetErrorMessageText(rc));
                failed(rc);
            } else {
                LogMessage(LOG_CLASS_REGISTRY_ACTIONS, LOG_SEVERITY_INFORMATION,
                           Formatted(TEXT("%s::SetValue: Deleted the value <%s\\%s>."), kSelf,
                                     (LPCWSTR)sKeyPath, (LPCWSTR)pValue->m_sName));
            }
            continue;
        }
        std::vector<BYTE> data;
        // Conversion comes before the registry is touched: text that does not fit its type leaves
        // the value as it is at this point. Both kinds of failure share the log line below.
        rc = CPSStoreTextToRegistryData(pValue->m_sName, pValue->m_sData, pValue->m_nType, &data, pVars);
        if (rc == ERROR_SUCCESS)
            rc = RegSetValueExW(key.Get(), pValue->m_sName, 0, static_cast<DWORD>(pValue->m_nType),
                                data.data(), static_cast<DWORD>(data.size()));
        if (rc != ERROR_SUCCESS) {
            LogError(Formatted(TEXT("%s::SetValue: Writing value <%s> in key <%s> failed with: "), kSelf,
                               (LPCWSTR)pValue->m_sName, (LPCWSTR)sKeyPath) +
                     GetErrorMessageText(rc));
            failed(rc);
        }
    }
    return first;
}

DWORD CCPSRegistryKeyProperties::DeleteLocalTree(ICpsHandlerUser& user, const CString& sKeyPath) {
    const HKEY hRoot = user.GetUserKey();
    if (!hRoot) return ERROR_INTERNAL_ERROR;
    // The exclusions come from the user of this call, not from the handler, which is shared by all
    // users of its folder.
    return DeleteTreeSparing(hRoot, sKeyPath, user.GetRegistryKeyExclusions(),
                             user.GetRegistryValueExclusions());
}

// FALSE is for a key the definition itself deletes, which goes with its excluded parts; TRUE is
// for a deletion that comes from the store, which spares them. The handler must have an owner, as
// its parent is marked.
DWORD CCPSRegistryKeyProperties::DeleteLocalKeyAndMark(ICpsHandlerUser& user, BOOL bSpareExclusions) {
    const HKEY hRoot = user.GetUserKey();
    DWORD rc = ERROR_INTERNAL_ERROR;
    if (hRoot)
        rc = bSpareExclusions
                 ? DeleteLocalTree(user, GetKeyPath())
                 : DeleteRegKey(hRoot, GetKeyPath(), kMissingIsSuccess, kLogFailure, kLogSuccess);
    // Marked whatever the deletion returned, even when there was no hive to delete from; the
    // caller learns of the failure from the result alone.
    user.SetCompartmentDataWritten(GetOwner()->GetParent(), 1);
    return rc;
}

// ---- The slots -----------------------------------------------------------------------------------

DWORD CCPSRegistryKeyProperties::ReadForStore(ICpsHandlerUser& user, CCPSStoreDataKey* pEntry,
                                              LPCWSTR pszOperation) {
    // The empty path asks for the handler's own key.
    const DWORD r = GetProfileData(user, pEntry, CString());
    if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) return ERROR_PATH_NOT_FOUND;
    if (r != ERROR_SUCCESS) {
        LogError(
            Formatted(TEXT("%s::%s: Failed to get data from local profile's registry key <%s>, reason: "),
                      kSelf, pszOperation, (LPCWSTR)m_sName) +
            GetErrorMessageText(r));
        return r;
    }
    // The exclusions are applied before any caller sees the entry as good. If this step fails, its
    // code makes all three callers return without storing, so excluded data does not reach the
    // data file.
    const DWORD rc = RemoveExcludedObjects(pEntry, GetKeyPath(), user.GetRegistryKeyExclusions(),
                                           user.GetRegistryValueExclusions(), TRUE);
    if (rc != ERROR_SUCCESS)
        LogError(
            Formatted(
                TEXT("%s::%s: Failed to remove excluded keys and values from the data to be written to the "
                     "CPS store, reason: "),
                kSelf, pszOperation) +
            GetErrorMessageText(rc));
    return rc;
}

DWORD CCPSRegistryKeyProperties::DoLogOff(ICpsHandlerUser& user) {
    CCPSObject* pObject = GetOwner();
    if (CpsMigrationClosed(user, *pObject)) {
        Info(Line(TEXT("DoLogOff"), TEXT("Not processing"), TEXT(", CPS migration is disabled")));
        return ERROR_SUCCESS;
    }
    // Import deletes such a key without asking the store, so there is nothing to export for it.
    if (m_nDelete) {
        Info(Line(TEXT("DoLogOff"), TEXT("Not processing"),
                  TEXT(", key is marked for deletion in CPS schema definition file")));
        return ERROR_SUCCESS;
    }
    Info(Line(TEXT("DoLogOff"), TEXT("Processing"), TEXT("")));
    CCPSStoreDataKey entry;
    DWORD rc = ReadForStore(user, &entry, TEXT("DoLogOff"));
    if (rc == ERROR_PATH_NOT_FOUND) {
        // Missing here: the deletion reaches the other platforms. It replaces the stored tree
        // with Merge too: merged, the stored Key would keep its content and lose the mark.
        CCPSStoreDataKey deleted;
        deleted.m_sName = m_sName;
        deleted.m_nDelete = 1;
        rc = SetCPSStoreData(user, &deleted, FALSE);
    } else if (rc == ERROR_SUCCESS) {
        // Here Merge decides whether the entry joins the stored tree or replaces it.
        rc = SetCPSStoreData(user, &entry, m_nMerge);
    } else {
        // Already logged by ReadForStore. The stored entry stays as it was, and the compartment is
        // not marked as written.
        return rc;
    }
    if (rc != ERROR_SUCCESS) {
        LogError(CString(TEXT(
                     "CCPSRegistryKeyProperties::DoLogOff: Failed to write data from local profile to CPS "
                     "Store, reason: ")) +
                 GetErrorMessageText(rc));
        return rc;
    }
    user.SetCompartmentDataWritten(pObject->GetParent(), 1);
    return ERROR_SUCCESS;
}

// The definition's delete flag comes first, then the store's answer: an entry is deleted or
// written locally; no entry means deletion or, on first use, migration of the local key; any other
// failure leaves the local key alone.
DWORD CCPSRegistryKeyProperties::DoLogon(ICpsHandlerUser& user) {
    CCPSObject* pObject = GetOwner();
    // The object's line is built only when kept: an import writes one for every group.
    const bool bLogInfo = LogClassEnabled(LOG_CLASS_INFORMATION);
    if (m_nDelete) {
        // Line already ends with a period, so the two added here make it an ellipsis.
        if (bLogInfo) Info(Line(TEXT("DoLogon"), TEXT("Deleting"), TEXT("")) + TEXT(".."));
        return DeleteLocalKeyAndMark(user, FALSE);
    }
    if (bLogInfo) Info(Line(TEXT("DoLogon"), TEXT("Starting to process"), TEXT("")));
    // Tested before the store is read, so that without a hive neither the store nor the
    // compartment's mark is touched.
    const HKEY hRoot = user.GetUserKey();
    if (!hRoot) return ERROR_INTERNAL_ERROR;
    CCPSStoreData* pRead = nullptr;
    const DWORD c = GetCPSStoreData(user, &pRead, CPS_STORE_DATA_KEY);
    // Takes over the object at once, so each return below frees it. After a failed read it may
    // simply hold null.
    const std::unique_ptr<CCPSStoreData> entry(pRead);
    if (c == ERROR_SUCCESS) {
        // The cast relies on the kind asked for in the call above, CPS_STORE_DATA_KEY.
        const auto* pKey = static_cast<const CCPSStoreDataKey*>(entry.get());
        // What the store deletes, and what an import without Merge replaces, is the carried part
        // of the key: excluded sub-keys and values stay as they are here.
        if (pKey->m_nDelete) return DeleteLocalKeyAndMark(user, TRUE);
        // With local values a and b and stored values a and c, an import without Merge leaves a
        // and c, one with Merge a, b and c. If emptying the key fails, nothing is written, so old
        // and new content are not mixed.
        if (!m_nMerge) {
            if (DWORD rc = DeleteLocalTree(user, GetKeyPath())) return rc;
        }
        const DWORD rc = SetProfileData(user, pKey, m_sPath, m_sName);
        if (rc != ERROR_SUCCESS)
            LogError(
                CString(TEXT("CCPSRegistryKeyProperties::DoLogon: Failed to write CPS store data to local "
                             "profile, reason: ")) +
                GetErrorMessageText(rc));
        // Marked after a failure too, because SetProfileData goes on past single failures and part
        // of the tree may already be in place.
        user.SetCompartmentDataWritten(pObject->GetParent(), 1);
        return rc;
    }
    // The store was readable but has no entry for this key. Only these two codes may lead to a
    // deletion or a migration; other failures say nothing about the content.
    if (c == ERROR_FILE_NOT_FOUND || c == ERROR_NOT_FOUND) {
        // Once the compartment has been applied for this user, a missing entry is taken as a
        // deletion made elsewhere. Before that it means the store has not been filled yet, and the
        // local key is kept and becomes the first entry.
        if (!user.GetCompartmentNeverApplied(pObject->GetParent())) return DeleteLocalKeyAndMark(user, TRUE);
        // With migration closed the local key stays as it is and nothing is stored, which is no
        // failure.
        if (CpsMigrationClosed(user, *pObject)) return ERROR_SUCCESS;
        CCPSStoreDataKey local;
        DWORD rc = ReadForStore(user, &local, TEXT("DoLogon"));
        if (rc == ERROR_PATH_NOT_FOUND) {
            Info(Formatted(
                TEXT(
                    "%s::DoLogon: Skipping migration of registry key Name=<%s> Path=<%s> because it does not "
                    "exist locally."),
                kSelf, (LPCWSTR)m_sName, (LPCWSTR)m_sPath));
            return ERROR_SUCCESS;
        }
        // ReadForStore has logged the reason. Nothing was stored, so the mark is not set.
        if (rc != ERROR_SUCCESS) return rc;
        Info(Formatted(TEXT("%s::DoLogon: Migrating registry key Name=<%s> Path=<%s> to CPS store."), kSelf,
                       (LPCWSTR)m_sName, (LPCWSTR)m_sPath));
        rc = SetCPSStoreData(user, &local, m_nMerge);
        if (rc != ERROR_SUCCESS)
            LogError(CString(TEXT(
                         "CCPSRegistryKeyProperties::DoLogon: Failed to write data from local profile to CPS "
                         "Store, reason: ")) +
                     GetErrorMessageText(rc));
        user.SetCompartmentDataWritten(pObject->GetParent(), 1);
        return rc;
    }
    // The entry's state is unknown here, so the local key is neither deleted nor migrated.
    LogError(
        CString(TEXT("CCPSRegistryKeyProperties::DoLogon: Failed to read data from CPS store, reason: ")) +
        GetErrorMessageText(c));
    return c;
}

// Fills the store from the user's local key, read through ReadForStore just as for an export. The
// folder is required but not read here.
DWORD CCPSRegistryKeyProperties::HandleEmptyCPSStore(ICpsHandlerUser& user,
                                                     const CString& sDefaultProfileFolder) {
    if (sDefaultProfileFolder.IsEmpty()) return ERROR_INVALID_PARAMETER;
    // With this migration switched off in the configuration the store stays empty, and the caller
    // gets success.
    if (!KavConfig::GetInstance().GetCPMigrationFromBaseProfileToCPStore()) return ERROR_SUCCESS;
    CCPSStoreDataKey entry;
    DWORD rc = ReadForStore(user, &entry, TEXT("HandleEmptyCPSStore"));
    // Unlike at log-off, a missing key stores no deletion mark: on first use its absence is no
    // sign that the user deleted it.
    if (rc == ERROR_PATH_NOT_FOUND) {
        Info(
            CString(TEXT("CCPSRegistryKeyProperties::HandleEmptyCPSStore: Skipping missing registry key <")) +
            GetKeyPath() + TEXT(">"));
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) return rc;
    rc = SetCPSStoreData(user, &entry, m_nMerge);
    if (rc != ERROR_SUCCESS)
        LogError(
            CString(TEXT(
                "CCPSRegistryKeyProperties::HandleEmptyCPSStore: Failed to write data from local profile "
                "to CPS Store, reason: ")) +
            GetErrorMessageText(rc));
    // Set after a failed write as well, as in the migration of DoLogon; DoLogOff marks only a
    // successful one.
    user.SetCompartmentDataWritten(GetOwner()->GetParent(), 1);
    return rc;
}
