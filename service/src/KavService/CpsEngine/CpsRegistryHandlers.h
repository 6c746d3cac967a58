// The registry handlers: one value, or one key with its values and (with Recurse) its sub-keys,
// of the user's registry, carried through the group's data file "Data.xml". String data passes
// through the path variables both ways. A handler belongs to a definition set that every user of
// its folder shares, so nothing in it changes after loading: what one user's call learns (the
// type of a value whose definition names none) stays in that call.
#pragma once

#include <vector>

#include "kavplatform.h"
#include "CpsEngine/CpsHandlerUser.h"
#include "CpsEngine/CpsPlatform.h"
#include "CpsEngine/CpsStoreData.h"

class CQVRReplaceVars;

// The path-variable switches a handler's string data is exported with.
struct CPSPathSwitches {
    BOOL bProgramFiles = FALSE;
    BOOL bWinDir = FALSE;
    BOOL bUserProfile = FALSE;
};

// Registry data as the store text of its type; REG_SZ text gets this machine's folders replaced
// by path variables as the switches ask (through pVars when given: one object for the values of
// one call). 1 for a type the data file does not carry, 13 for an integer whose size is not its
// type's.
DWORD CPSRegistryDataToStoreText(DWORD nRegType, const BYTE* pData, DWORD cbData,
                                 const CPSPathSwitches& switches, CString* psText,
                                 CQVRReplaceVars* pVars = nullptr);
// The bytes to write for the store text of a type: REG_SZ text gets its variables and short-name
// markers resolved for this machine. 13, logged, for text that is not its type's form, a type
// without a word in the data file (an unknown word included) or a short-name begin marker
// without its end marker: nothing is to be written then.
DWORD CPSStoreTextToRegistryData(const CString& sName, const CString& sText, int nType,
                                 std::vector<BYTE>* pData, CQVRReplaceVars* pVars = nullptr);

class CCPSRegistryValueProperties : public CCPSHandlerOverUser {
public:
    CCPSRegistryValueProperties(int nType, CCPSObject* pOwner, const CString& sValueName, const CString& sKey,
                                const CString& sData, int nRegType, const CString& sDefault, DWORD nDelete);

    DWORD CheckConsistency(BOOL bLogFailure, BOOL bLogSuccess) override;
    DWORD GetMonitoredObjects(CList<CCPSMonitoredObject>& list) override;
    using CCPSHandlerOverUser::DoLogOff;
    using CCPSHandlerOverUser::DoLogon;
    using CCPSHandlerOverUser::HandleEmptyCPSStore;
    DWORD HandleEmptyCPSStore(ICpsHandlerUser& user, const CString& sDefaultProfileFolder) override;
    DWORD DoLogon(ICpsHandlerUser& user) override;
    DWORD DoLogOff(ICpsHandlerUser& user) override;

    // The local value as store text with its type: 0; 2 when the value is missing, 3 when its key
    // is; 1804 when its type is not the definition's; 1 for a type the data file does not carry;
    // else the failing code.
    DWORD GetProfileData(ICpsHandlerUser& user, CString* psText, int* pnType);
    // Writes store text as nType (the definition's type, or the stored one where it names none),
    // creating the key. 13 for text that is not its type's form (nothing written).
    DWORD SetProfileData(ICpsHandlerUser& user, const CString& sText, int nType);

    BOOL ExpandQVRProgramFiles() const;
    BOOL ExpandQVRWinDir() const;
    BOOL ExpandQVRUserProfile() const;

    const CString& GetValueName() const { return m_sValueName; }
    const CString& GetKeyPath() const { return m_sKey; }
    int GetRegistryType() const { return m_nRegType; }
    DWORD GetDelete() const { return m_nDelete; }

private:
    CString ObjectText() const;
    CString Line(LPCWSTR pszOperation, LPCWSTR pszWhat, LPCWSTR pszReason) const;
    DWORD DeleteLocal(ICpsHandlerUser& user);
    // Writes the local value read with result r (0, or missing: a deleted entry) into the store.
    DWORD WriteEntry(ICpsHandlerUser& user, LPCWSTR pszOperation, DWORD r, const CString& sText, int nType);
    DWORD ReadFailed(LPCWSTR pszOperation, DWORD r) const;

    CString m_sValueName;
    CString m_sKey;
    CString m_sData;  // always empty; the Data field of the log lines
    int m_nRegType;   // CPS_VALUE_UNKNOWN when the definition names no type; never changed
    CString m_sDefault;
    DWORD m_nDelete;
};

class CCPSRegistryKeyProperties : public CCPSHandlerOverUser {
public:
    CCPSRegistryKeyProperties(int nType, CCPSObject* pOwner, const CString& sKey, DWORD nDelete, DWORD nMerge,
                              DWORD nRecurse);
    ~CCPSRegistryKeyProperties() override;

    DWORD CheckConsistency(BOOL bLogFailure, BOOL bLogSuccess) override;
    DWORD GetMonitoredObjects(CList<CCPSMonitoredObject>& list) override;
    using CCPSHandlerOverUser::DoLogOff;
    using CCPSHandlerOverUser::DoLogon;
    using CCPSHandlerOverUser::HandleEmptyCPSStore;
    DWORD HandleEmptyCPSStore(ICpsHandlerUser& user, const CString& sDefaultProfileFolder) override;
    DWORD DoLogon(ICpsHandlerUser& user) override;
    DWORD DoLogOff(ICpsHandlerUser& user) override;

    // Backslashes at both ends dropped; the parent is the text before the last one left. 87 for
    // an empty path.
    static DWORD SplitPathAndName(const CString& sPath, CString* psParent, CString* psName);
    const CString& GetRegistryPath() const { return m_sPath; }
    const CString& GetName() const { return m_sName; }
    // The parent path, "\" and the name; the name alone below the root.
    CString GetKeyPath() const;
    DWORD GetRecurse() const { return m_nRecurse; }
    DWORD GetMerge() const { return m_nMerge; }
    DWORD GetDelete() const { return m_nDelete; }

    // The default block: owned from then on; 87 for none.
    DWORD AddDefaultKey(CCPSRegistryKeyProperties* pKey);
    DWORD AddDefaultValue(CCPSRegistryValueProperties* pValue);
    const CList<CCPSRegistryKeyProperties*>& GetDefaultKeys() const { return m_lDefaultKeys; }
    const CList<CCPSRegistryValueProperties*>& GetDefaultValues() const { return m_lDefaultValues; }

    // The local key (sKeyPath; empty: the handler's own) into the entry, sub-keys only with
    // Recurse. 3 when the key does not exist; 1 for a value of a type the data file does not
    // carry; any failure abandons the whole read.
    DWORD GetProfileData(ICpsHandlerUser& user, CCPSStoreDataKey* pEntry, const CString& sKeyPath);
    // Drops from the entry of sKeyPath the sub-keys and values the lists name (paths relative to
    // the hive root, compared ignoring case), at any depth.
    DWORD RemoveExcludedObjects(CCPSStoreDataKey* pEntry, CString sKeyPath, const CStringList* pKeys,
                                const CStringList* pValues, BOOL bLog);
    // Writes the entry below sParent as sName (empty: the entry's own name), sub-keys only with
    // Recurse. Past failures of single values and sub-keys it goes on; the result is the first
    // failure, or 0.
    DWORD SetProfileData(ICpsHandlerUser& user, const CCPSStoreDataKey* pEntry, const CString& sParent,
                         const CString& sName);
    // Deletes the local tree of sKeyPath but the excluded sub-keys and values; a missing key is
    // no failure.
    DWORD DeleteLocalTree(ICpsHandlerUser& user, const CString& sKeyPath);

    BOOL ExpandQVRProgramFiles() const;
    BOOL ExpandQVRWinDir() const;
    BOOL ExpandQVRUserProfile() const;

private:
    CString ObjectText() const;
    CString Line(LPCWSTR pszOperation, LPCWSTR pszWhat, LPCWSTR pszReason) const;
    CPSPathSwitches Switches() const;
    DWORD ReadKey(HKEY hRoot, CCPSStoreDataKey* pEntry, const CString& sKeyPath,
                  const CPSPathSwitches& switches, CQVRReplaceVars* pVars);
    DWORD WriteKey(HKEY hRoot, const CCPSStoreDataKey* pEntry, const CString& sKeyPath,
                   CQVRReplaceVars* pVars);
    DWORD DeleteLocalKeyAndMark(ICpsHandlerUser& user, BOOL bSpareExclusions);
    // The local key into the store (export, migration, first use): 3 when it is missing.
    DWORD ReadForStore(ICpsHandlerUser& user, CCPSStoreDataKey* pEntry, LPCWSTR pszOperation);

    CString m_sPath;  // parent path
    CString m_sName;
    DWORD m_nRecurse;
    DWORD m_nDelete;
    DWORD m_nMerge;
    CList<CCPSRegistryKeyProperties*> m_lDefaultKeys;      // owned
    CList<CCPSRegistryValueProperties*> m_lDefaultValues;  // owned
};
