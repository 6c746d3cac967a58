// CCPSPlatform: the abstract object handler every cross-platform item type derives from, and the
// record of one local item a handler watches. A handler belongs to one object of a loaded
// definition set, holds no per-user data and takes no lock: every user of the set calls it.
#pragma once

#include "kavplatform.h"

class CCPSObject;
class CpsUserData;
class ICpsHandlerUser;
class CCPSStoreData;
class CCPSStoreDataKey;
class CCPSStoreDataValue;

// Handler type codes, as the monitored-object records carry them.
enum : int {
    CPS_TYPE_REGISTRY_KEY = 0,
    CPS_TYPE_REGISTRY_VALUE = 1,
    CPS_TYPE_FILE = 2,
    CPS_TYPE_FOLDER = 3,
    CPS_TYPE_WALLPAPER = 4,
};

// Path-variable switch values of groups, objects and handlers.
enum : BYTE {
    CPS_SWITCH_NOT_SET = 0,
    CPS_SWITCH_ON = 1,
    CPS_SWITCH_OFF = 2,
};

// One local item a handler watches during the session; the change detection reads the list.
class CCPSMonitoredObject {
public:
    CString m_sPath;  // folder or key path; folder paths may hold profile variables
    CString m_sName;  // file, folder, key or value name
    CString m_sCompartmentGUID;
    CString m_sObjectGUID;
    int m_nType = CPS_TYPE_REGISTRY_KEY;
    DWORD m_nHandlerValue = 0;  // the handler's own; the engine never reads it
};

class CCPSPlatform {
public:
    CCPSPlatform() = default;
    CCPSPlatform(const CCPSPlatform&) = delete;
    CCPSPlatform& operator=(const CCPSPlatform&) = delete;
    virtual ~CCPSPlatform() = default;

    // 0 when the handler's required definition attribute is present, 13 when not.
    virtual DWORD CheckConsistency(BOOL bLogFailure, BOOL bLogSuccess) = 0;
    // Appends the local items this handler watches.
    virtual DWORD GetMonitoredObjects(CList<CCPSMonitoredObject>& list) = 0;
    // First-use handling for a group applied before whose store folder is now empty.
    virtual DWORD HandleEmptyCPSStore(CpsUserData* pUser, const CString& sDefaultProfileFolder) = 0;
    // Import of the object's stored state into the user's profile.
    virtual DWORD DoLogon(CpsUserData* pUser) = 0;
    // Export of the object's local state into the store.
    virtual DWORD DoLogOff(CpsUserData* pUser) = 0;

    int GetType() const { return m_nType; }
    CCPSObject* GetOwner() const { return m_pOwner; }
    BYTE GetProgramFilesSwitch() const { return m_nProgramFilesEnvVarVirtualization; }
    BYTE GetWinDirSwitch() const { return m_nWinDirEnvVarVirtualization; }
    BYTE GetUserProfileSwitch() const { return m_nUserProfileEnvVarVirtualization; }
    // Set by the definition loader on registry handlers only; the others keep 0 (the object's).
    void SetProgramFilesSwitch(BYTE nValue) { m_nProgramFilesEnvVarVirtualization = nValue; }
    void SetWinDirSwitch(BYTE nValue) { m_nWinDirEnvVarVirtualization = nValue; }
    void SetUserProfileSwitch(BYTE nValue) { m_nUserProfileEnvVarVirtualization = nValue; }

    // The owning object's entry of its group's data file, through the user's holder
    // (CpsStoreData.cpp). Get: a new entry of the expected kind for the caller, 2 without a data
    // file, 1168 when the file holds no entry for the object, 13 for a file that does not load or
    // an entry that breaks the format. Set: the entry becomes the object's whole content (a key
    // merged into the stored one with bMerge); a missing file gets a new document, a file that
    // does not parse is kept aside under a dated name and the write fails with 13.
    DWORD GetCPSStoreData(CpsUserData* pUser, CCPSStoreData** ppEntry, int nExpectedKind);
    DWORD SetCPSStoreData(CpsUserData* pUser, const CCPSStoreData* pEntry, BOOL bMerge);
    // The same through the handler's view of the user (its holder and group folder).
    DWORD GetCPSStoreData(ICpsHandlerUser& user, CCPSStoreData** ppEntry, int nExpectedKind);
    DWORD SetCPSStoreData(ICpsHandlerUser& user, const CCPSStoreData* pEntry, BOOL bMerge);

    // One entry of a group's data file from its "Value" or "Key" element, and written below a
    // parent element (CpsStoreData.cpp). The readers give 87 without an out pointer, 13 for
    // content that breaks the file's format, 1 for a failing DOM call; a new entry belongs to
    // the caller. The writers give 13 for a missing argument or a type the file has no word
    // for (checked before the document changes), 1 for a failing DOM call.
    static DWORD GetValueData(IXMLDOMNode* pElement, CCPSStoreDataValue** ppValue);
    static DWORD GetKeyData(IXMLDOMNode* pElement, CCPSStoreDataKey** ppKey);
    // Replaces the parent's Value of the same name (any case).
    static DWORD SetValueData(IXMLDOMDocument* pDocument, IXMLDOMNode* pParent, const CCPSStoreDataValue* pValue);
    // Reuses the parent's first Key (bReuseFirst) or its Key of the same name (any case), keeping
    // what it holds, else appends a new one; then writes the values and sub-keys into it.
    static DWORD SetKeyData(IXMLDOMDocument* pDocument, IXMLDOMNode* pParent, const CCPSStoreDataKey* pKey,
                            BOOL bReuseFirst);

protected:
    // The derived constructor says what it is and whose.
    void SetTypeAndOwner(int nType, CCPSObject* pOwner) {
        m_nType = nType;
        m_pOwner = pOwner;
    }

private:
    int m_nType = CPS_TYPE_REGISTRY_KEY;
    CCPSObject* m_pOwner = nullptr;  // not owned
    BYTE m_nProgramFilesEnvVarVirtualization = CPS_SWITCH_NOT_SET;
    BYTE m_nWinDirEnvVarVirtualization = CPS_SWITCH_NOT_SET;
    BYTE m_nUserProfileEnvVarVirtualization = CPS_SWITCH_NOT_SET;
};
