// Groups and objects of a definition set: switches, store folders, and the forwarding of the
// engine's operations to each object's handler.
#include "CpsEngine/CpsCompartment.h"

#include "Common/CallSwitches.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "CpsEngine/CpsStore.h"
#include "CpsEngine/CpsUserData.h"

namespace {

// An object's switch: its own when set, else the group default.
BOOL Effective(BYTE nOwn, BOOL bGroupDefault) {
    // Any byte other than the two constants counts as not set. With the group default TRUE, an own
    // value of off gives FALSE and an unset one gives TRUE.
    if (nOwn == CPS_SWITCH_ON) return TRUE;
    if (nOwn == CPS_SWITCH_OFF) return FALSE;
    return bGroupDefault;
}

// The shell's and the engine's own files in a store folder are not data.
const LPCWSTR kNotData[] = {TEXT("THUMBS.DB"), TEXT("DESKTOP.INI"), TEXT("LastApply.Timestamp"),
                            TEXT("LastWrite.Timestamp")};

// The comparison ignores case, so Thumbs.db on disk matches THUMBS.DB in the table.
BOOL IsBookkeepingFile(LPCWSTR pszName) {
    for (LPCWSTR psz : kNotData)
        if (CString(pszName).CompareNoCase(psz) == 0) return TRUE;
    return FALSE;
}

DWORD CreateFolderIfMissing(const CString& sFolder, BOOL bLogFailure, BOOL bLogSuccess) {
    // A folder that is already there counts as success, so callers can ask for it again without
    // checking first.
    if (IsDirectoryExistent(sFolder, nullptr)) return ERROR_SUCCESS;
    return CreateDirectoryAPIWrapper(sFolder, bLogFailure, bLogSuccess);
}

// A group's start and end lines, built only when the information class is kept: an import
// writes them for every group, and most logons keep none.
void GroupLine(const char* pszWho, LPCWSTR pszWhat, const CString& sName, const CString& sGUID) {
    if (!LogClassEnabled(LOG_CLASS_INFORMATION)) return;
    // pszWho is a narrow string and needs %S in this wide format. The CString arguments are cast
    // because a variadic call does not convert them.
    LogInfo(LOG_CLASS_INFORMATION, Formatted(TEXT("%S: %s object(s) in group <%s>, GUID=<%s>"), pszWho, pszWhat,
                                             (LPCWSTR)sName, (LPCWSTR)sGUID));
}

}  // namespace

// The parent pointer is only stored. The object joins the group's list through AddCPSObject, and
// its destructor leaves the parent alone.
CCPSObject::CCPSObject(const CString& sName, const CString& sGUID, CCPSCompartment* pParent)
    : m_sName(sName), m_sGUID(sGUID), m_pParent(pParent) {}

// The object owns its handler, which AddCurrentPlatformProperties hands over. Deleting a null
// handler does nothing.
CCPSObject::~CCPSObject() {
    delete m_pHandler;
}

CString CCPSObject::GetCompartmentName() const {
    return m_pParent ? m_pParent->GetName() : CString();
}

CString CCPSObject::GetCompartmentGUID() const {
    return m_pParent ? m_pParent->GetGUID() : CString();
}

// The group is told as well as the object. CCPSCompartment::DoLogon reads the object's own value
// to run it even when the group as a whole needs no processing.
void CCPSObject::SetDelete(DWORD nValue) {
    m_nDelete = nValue;
    if (m_pParent) m_pParent->SetHoldsDelete(nValue);
}

// An object without a group falls back to TRUE, so only its own off switch can then turn the
// expansion off. The two switches below follow the same rule.
BOOL CCPSObject::ExpandQVRProgramFiles() const {
    return Effective(m_nProgramFilesEnvVarVirtualization, m_pParent ? m_pParent->ExpandQVRProgramFiles() : TRUE);
}

BOOL CCPSObject::ExpandQVRWinDir() const {
    return Effective(m_nWinDirEnvVarVirtualization, m_pParent ? m_pParent->ExpandQVRWinDir() : TRUE);
}

BOOL CCPSObject::ExpandQVRUserProfile() const {
    return Effective(m_nUserProfileEnvVarVirtualization, m_pParent ? m_pParent->ExpandQVRUserProfile() : TRUE);
}

CString CCPSObject::GetCompartmentFolder(CpsUserData* pUser) const {
    return m_pParent ? m_pParent->GetCompartmentFolder(pUser) : CString();
}

// The object's folder lies inside the group's: with user folder C:\S, group GUID G and object GUID
// O the result is C:\S\G\O.
CString CCPSObject::GetObjectFolder(CpsUserData* pUser) const {
    if (!m_pParent) return CString();
    return m_pParent->GetCompartmentFolder(pUser) + TEXT("\\") + m_sGUID;
}

DWORD CCPSObject::CreateCompartmentFolder(CpsUserData* pUser, BOOL bLogFailure, BOOL bLogSuccess) const {
    // Without a group the folder name would be empty, so the call ends here instead of trying to
    // create it.
    if (!m_pParent) {
        if (bLogFailure) LogError(TEXT("CCPSObject::CreateCompartmentFolder: m_pParent is NULL."));
        return ERROR_INVALID_PARAMETER;
    }
    return CreateFolderIfMissing(GetCompartmentFolder(pUser), bLogFailure, bLogSuccess);
}

DWORD CCPSObject::CreateObjectFolder(CpsUserData* pUser, BOOL bLogFailure, BOOL bLogSuccess) const {
    // The group folder has to exist before the object folder inside it. ERROR_SUCCESS is 0, so the
    // branch is taken only on failure and passes that code on unchanged.
    if (DWORD rc = CreateCompartmentFolder(pUser, bLogFailure, bLogSuccess)) return rc;
    return CreateFolderIfMissing(GetObjectFolder(pUser), bLogFailure, bLogSuccess);
}

DWORD CCPSObject::NoHandler(LPCWSTR pszOperation) const {
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
               Formatted(TEXT("CCPSObject::%s: No platform specification matching this machine has been defined "
                              "for object <%s> GUID=<%s> in group <%s> GUID=<%s>. Not processing this object."),
                         pszOperation, (LPCWSTR)m_sName, (LPCWSTR)m_sGUID, (LPCWSTR)GetCompartmentName(),
                         (LPCWSTR)GetCompartmentGUID()));
    // Success is deliberate in effect: an object that does not apply to this machine must not fail
    // its group, because FinishGroupData would then drop the changes of the group's other objects
    // too.
    return ERROR_SUCCESS;
}

DWORD CCPSObject::DoLogon(CpsUserData* pUser) {
    return m_pHandler ? m_pHandler->DoLogon(pUser) : NoHandler(TEXT("DoLogon"));
}

DWORD CCPSObject::DoLogOff(CpsUserData* pUser) {
    return m_pHandler ? m_pHandler->DoLogOff(pUser) : NoHandler(TEXT("DoLogOff"));
}

DWORD CCPSObject::GetMonitoredObjects(CList<CCPSMonitoredObject>& list) {
    return m_pHandler ? m_pHandler->GetMonitoredObjects(list) : NoHandler(TEXT("GetMonitoredObjects"));
}

DWORD CCPSObject::HandleEmptyCPSStore(CpsUserData* pUser, const CString& sDefaultProfileFolder) {
    // The folder is checked before the handler, so an empty name is an error even for an object
    // that has no handler.
    if (sDefaultProfileFolder.IsEmpty()) return ERROR_INVALID_PARAMETER;
    return m_pHandler ? m_pHandler->HandleEmptyCPSStore(pUser, sDefaultProfileFolder)
                      : NoHandler(TEXT("HandleEmptyCPSStore"));
}

// Takes ownership of pHandler and deletes the one held before, so pHandler must not be the handler
// the object already has. Passing null leaves the object without a handler, and its operations
// then go through NoHandler.
DWORD AddCurrentPlatformProperties(CCPSObject* pObject, CCPSPlatform* pHandler) {
    delete pObject->m_pHandler;
    pObject->m_pHandler = pHandler;
    return ERROR_SUCCESS;
}

CCPSCompartment::CCPSCompartment(const CString& sName, const CString& sGUID, const CString& sDefinitionFile)
    : m_sGUID(sGUID), m_sName(sName), m_sDefinitionFile(sDefinitionFile), m_lObjects(10) {}

// The group owns the objects in its list, and each object takes its handler with it.
CCPSCompartment::~CCPSCompartment() {
    for (POSITION pos = m_lObjects.GetHeadPosition(); pos;) delete m_lObjects.GetNext(pos);
}

// Ownership passes to the group only on success. After an error the object is not in the list and
// still belongs to the caller.
DWORD CCPSCompartment::AddCPSObject(CCPSObject* pObject) {
    if (!pObject) return ERROR_INVALID_PARAMETER;
    for (POSITION pos = m_lObjects.GetHeadPosition(); pos;) {
        const CCPSObject* pHeld = m_lObjects.GetNext(pos);
        // The GUID names the object's folder under the group folder, so two objects with the same
        // GUID would share one folder.
        if (pHeld && pHeld->GetObjectGUID() == pObject->GetObjectGUID()) {
            LogError(TEXT("CCPSCompartment::AddCPSObject: An object with GUID <") + pObject->GetObjectGUID() +
                     TEXT("> already exists in the list of objects in group <") + m_sName + TEXT("> GUID=<") +
                     m_sGUID + TEXT(">!"));
            return ERROR_INVALID_PARAMETER;
        }
    }
    m_lObjects.AddTail(pObject);
    return ERROR_SUCCESS;
}

DWORD CCPSCompartment::SetAccessMode(DWORD nMode) {
    // Only 0 and 1 are accepted. A rejected value leaves the current mode as it was.
    if (nMode > 1) {
        LogError(TEXT("CCPSCompartment::SetAccessMode: Unknown input parameter value used in group <") + m_sName +
                 TEXT("> GUID=<") + m_sGUID + TEXT(">!"));
        return ERROR_INVALID_PARAMETER;
    }
    m_nAccessMode = nMode;
    return ERROR_SUCCESS;
}

// The result is the user's folder plus the group GUID. Without a user only a backslash and the
// GUID remain, so operations that work on the store need a user.
CString CCPSCompartment::GetCompartmentFolder(CpsUserData* pUser) const {
    return (pUser ? pUser->GetFolder() : CString()) + TEXT("\\") + m_sGUID;
}

DWORD CCPSCompartment::GetMonitoredObjects(CList<CCPSMonitoredObject>& list) {
    BOOL bFailed = FALSE;
    for (POSITION pos = m_lObjects.GetHeadPosition(); pos;) {
        CCPSObject* pObject = m_lObjects.GetNext(pos);
        // A failure does not end the loop, so the list still receives what the remaining objects
        // report. The caller gets 1 instead of the object's own code.
        if (pObject && pObject->GetMonitoredObjects(list) != ERROR_SUCCESS) bFailed = TRUE;
    }
    if (!bFailed) return ERROR_SUCCESS;
    LogError(TEXT("CCPSCompartment::GetMonitoredObjects: Failed to obtain the monitored objects of at least one "
                  "object in group <") +
             m_sName + TEXT("> GUID=<") + m_sGUID + TEXT(">!"));
    return 1;
}

namespace {

// The end of a group operation, inside the group lock: the data file is saved when every object
// succeeded, else its changes are dropped; a failed save is the group's result.
DWORD FinishGroupData(CpsUserData* pUser, DWORD rc) {
    CPSStoreDataObj& data = pUser->GetStoreData();
    // The save must come before Discard, which runs in both cases. After an object's failure the
    // save is skipped and that failure stays the result.
    if (rc == ERROR_SUCCESS) rc = data.SaveIfRequired();
    data.Discard();
    return rc;
}

}  // namespace

DWORD CCPSCompartment::DoLogon(CpsUserData* pUser) {
    if (!pUser) return ERROR_INVALID_PARAMETER;
    GroupLine("CCPSCompartment::DoLogon", TEXT("Starting to process"), m_sName, m_sGUID);
    // Asked once before the loop, so one answer holds for all objects of the group.
    const BOOL bRequired = pUser->GetCompartmentProcessingRequired(this) != 0;
    DWORD rc = ERROR_SUCCESS;
    for (POSITION pos = m_lObjects.GetHeadPosition(); pos;) {
        CCPSObject* pObject = m_lObjects.GetNext(pos);
        // When the group needs no processing, only objects with a delete value still run. Of three
        // objects with one marked for deletion, just that one is handled.
        if (!pObject || (!bRequired && !pObject->GetDelete())) continue;
        // Later objects still run after a failure, and a later success does not clear it. Results
        // of 5, 0 and 32 leave rc at 32.
        if (DWORD rcObject = pObject->DoLogon(pUser)) rc = rcObject;
    }
    rc = FinishGroupData(pUser, rc);
    if (rc != ERROR_SUCCESS)
        LogError(Formatted(TEXT("%S: Call to DoLogon for at least one of the group's objects failed in group <%s>, "
                                "GUID=<%s>, reason: %s"),
                           "CCPSCompartment::DoLogon", (LPCWSTR)m_sName, (LPCWSTR)m_sGUID,
                           (LPCWSTR)GetErrorMessageText(rc)));
    GroupLine("CCPSCompartment::DoLogon", TEXT("Done processing"), m_sName, m_sGUID);
    return rc;
}

DWORD CCPSCompartment::DoLogOff(CpsUserData* pUser) {
    if (!pUser) return ERROR_INVALID_PARAMETER;
    GroupLine("CCPSCompartment::DoLogOff", TEXT("Starting to process"), m_sName, m_sGUID);
    DWORD rc = ERROR_SUCCESS;
    for (POSITION pos = m_lObjects.GetHeadPosition(); pos;) {
        CCPSObject* pObject = m_lObjects.GetNext(pos);
        if (!pObject) continue;
        // Logoff runs for each object, with no check whether processing is required. The object's
        // own code is logged here because the group's result keeps only 1.
        if (DWORD rcObject = pObject->DoLogOff(pUser)) {
            LogError(Formatted(TEXT("%S: Call to DoLogOff for one of the group's objects failed in group <%s>, "
                                    "GUID=<%s>, reason: %s"),
                               "CCPSCompartment::DoLogOff", (LPCWSTR)m_sName, (LPCWSTR)m_sGUID,
                               (LPCWSTR)GetErrorMessageText(rcObject)));
            rc = 1;
        }
    }
    rc = FinishGroupData(pUser, rc);
    GroupLine("CCPSCompartment::DoLogOff", TEXT("Done processing"), m_sName, m_sGUID);
    return rc;
}

DWORD CCPSCompartment::HandleEmptyCPSStore(CpsUserData* pUser, const CString& sDefaultProfileFolder,
                                           BOOL* pbHandled) {
    // Set before the checks, so the caller finds a defined value on every return.
    if (pbHandled) *pbHandled = FALSE;
    if (!pUser || sDefaultProfileFolder.IsEmpty()) return ERROR_INVALID_PARAMETER;
    // The store is refilled only when its folder is empty and the group is not reported as never
    // applied. Otherwise there is nothing to do, which is a success with *pbHandled left FALSE.
    if (pUser->GetCompartmentNeverApplied(this) == 1 || !IsCPSFolderEmpty(GetCompartmentFolder(pUser)))
        return ERROR_SUCCESS;
    // Set before the objects run, so TRUE means that handling was attempted, not that it
    // succeeded.
    if (pbHandled) *pbHandled = TRUE;
    DWORD rc = ERROR_SUCCESS;
    // Unlike logon and logoff, this loop stops at the first failing object.
    for (POSITION pos = m_lObjects.GetHeadPosition(); pos && rc == ERROR_SUCCESS;) {
        CCPSObject* pObject = m_lObjects.GetNext(pos);
        if (pObject) rc = pObject->HandleEmptyCPSStore(pUser, sDefaultProfileFolder);
    }
    if (rc != ERROR_SUCCESS) rc = 1;
    rc = FinishGroupData(pUser, rc);
    // This also covers a failed save, so the caller sees 1 for either kind of failure.
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("CCPSCompartment::HandleEmptyCPSStore: Call to HandleEmptyCPSStore for at least one of the "
                      "group's objects failed in group <") +
                 m_sName + TEXT("> GUID=<") + m_sGUID + TEXT(">!"));
        return 1;
    }
    return ERROR_SUCCESS;
}

namespace {

// A LastWrite marker's time counts only from an empty plain file, as GetTimeStampFile reads it.
bool IsMarkerFile(DWORD nAttributes, DWORD nSizeHigh, DWORD nSizeLow) {
    // Both halves of the size must be zero: a file of exactly 4 GiB has a low half of 0 and a high
    // half of 1.
    return !(nAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) && !nSizeHigh &&
           !nSizeLow;
}

// The attributes of a name in the group folder, or INVALID_FILE_ATTRIBUTES with the error; its
// last-write time when pTime is given and the name is a marker (an empty file).
DWORD AttributesIn(const CString& sFolder, LPCWSTR pszName, DWORD* pError, FILETIME* pTime = nullptr) {
    CString sPath = sFolder + TEXT("\\") + pszName;
    // The prefix lets the look-up reach paths longer than MAX_PATH.
    AddLongPathPrefix(sPath);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(sPath, GetFileExInfoStandard, &data)) {
        *pError = GetLastError();
        return INVALID_FILE_ATTRIBUTES;
    }
    *pError = ERROR_SUCCESS;
    // For anything but a marker *pTime is left untouched, so the caller has to preset it.
    if (pTime && IsMarkerFile(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow))
        *pTime = data.ftLastWriteTime;
    return data.dwFileAttributes;
}

}  // namespace

// Returns TRUE when the folder holds nothing but bookkeeping files. Both outputs are optional, but
// pLastWrite is filled only when pbLastWriteMarker is given too. A marker file with content sets
// the flag and leaves the time at zero.
BOOL IsCPSFolderEmpty(const CString& sFolder, BOOL* pbLastWriteMarker, FILETIME* pLastWrite) {
    if (pbLastWriteMarker) *pbLastWriteMarker = FALSE;
    if (pLastWrite) *pLastWrite = FILETIME{};
    // A group's data file, under its one name, is what a folder nearly always holds: found, the
    // folder is not empty (a folder under that name is not either), and the marker is one more
    // look-up by name. A look-up reads one name's metadata, a listing opens the folder and reads
    // every entry's. Only a folder without a data file is listed.
    DWORD rc = ERROR_SUCCESS;
    if (AttributesIn(sFolder, CPS_DATA_FILE, &rc) != INVALID_FILE_ATTRIBUTES) {
        if (pbLastWriteMarker) {
            const DWORD nMarker = AttributesIn(sFolder, CPS_LASTWRITE_MARKER, &rc, pLastWrite);
            if (nMarker != INVALID_FILE_ATTRIBUTES) {
                *pbLastWriteMarker = (nMarker & FILE_ATTRIBUTE_DIRECTORY) ? FALSE : TRUE;
                // The data file already settled that the folder is not empty. A directory under
                // the marker's name does not count as a marker.
                return FALSE;
            }
            // These two errors prove that the marker is absent. Any other error leaves the
            // question open, and the listing below has to answer it.
            if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return FALSE;
        } else {
            return FALSE;
        }
    }
    // The listing: a missing folder (or a file in its place) answers as no folder does.
    WIN32_FIND_DATAW data{};
    HANDLE hFind = INVALID_HANDLE_VALUE;
    if (FindFirstFileAPIWrapper(sFolder + TEXT("\\*"), &data, &hFind, kMissingIsSuccess, kQuietFailure) !=
            ERROR_SUCCESS ||
        hFind == INVALID_HANDLE_VALUE)
        return TRUE;
    BOOL bEmpty = TRUE;
    // The loop ends once the folder is known not to be empty and the marker is found or was not
    // asked for. Until then it goes on past the first data file, since the marker may come later.
    do {
        const CString sName(data.cFileName);
        // In a do-while loop, continue jumps to the condition, so the next entry is still fetched.
        if (sName == TEXT(".") || sName == TEXT("..")) continue;
        const BOOL bFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (pbLastWriteMarker && !bFolder && sName.CompareNoCase(CPS_LASTWRITE_MARKER) == 0) {
            *pbLastWriteMarker = TRUE;
            if (pLastWrite && IsMarkerFile(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow))
                *pLastWrite = data.ftLastWriteTime;
        }
        // A subfolder counts as data whatever its name. Thumbs.db and desktop.ini as files leave
        // the folder empty, while a directory named Thumbs.db does not.
        if (bFolder || !IsBookkeepingFile(data.cFileName)) bEmpty = FALSE;
    } while ((bEmpty || (pbLastWriteMarker && !*pbLastWriteMarker)) && FindNextFileW(hFind, &data));
    // The loop has no return of its own, so each search that was opened is closed here.
    FindClose(hFind);
    return bEmpty;
}
