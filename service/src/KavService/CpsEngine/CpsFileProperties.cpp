// The file handler, the object folder swap and the deletions of the session's change list.
#include "Common/CallSwitches.h"
#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Configuration/KavConfig.h"
#include "Configuration/ProfileVariables.h"
#include "CopyEngine/CopyEngine.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsFileHandlers.h"
#include "CpsEngine/CpsHelpers.h"

// ---- The object folder swap ---------------------------------------------------------------------

CString CPSNewObjectFolderOf(const CString& sObjectFolder) {
    // The new and old folders are siblings of the object folder, not children: FindCPSDataFile
    // rejects a subfolder with 13, and the swap stays a pair of renames inside one parent folder.
    return sObjectFolder + TEXT(".new");
}
CString CPSOldObjectFolderOf(const CString& sObjectFolder) {
    return sObjectFolder + TEXT(".old");
}

// Both conditions count. With the object folder present, an ".old" beside it is a leftover of a
// finished swap and must not replace the newer content. With neither folder present, as before an
// object's first export, there is nothing to restore and the result is 0.
DWORD CPSRecoverObjectFolderSwap(const CString& sObjectFolder) {
    const CString sOld = CPSOldObjectFolderOf(sObjectFolder);
    if (!IsDirectoryExistent(sObjectFolder, nullptr) && IsDirectoryExistent(sOld, nullptr)) {
        // A swap stopped between its two renames: the old content is the store's.
        return MoveFileAPIWrapper(sOld, sObjectFolder, kLogFailure, kLogSuccess);
    }
    return ERROR_SUCCESS;
}

DWORD CPSPrepareObjectFolderSwap(const CString& sObjectFolder) {
    // Recovery comes before anything else here because CPSSwapObjectFolder begins by deleting
    // ".old". After an interrupted swap that folder may be the sole stored copy, so it has to be
    // back under its real name by then.
    if (DWORD rc = CPSRecoverObjectFolderSwap(sObjectFolder)) return rc;
    const CString sNew = CPSNewObjectFolderOf(sObjectFolder);
    // A ".new" left by an export that did not finish may hold a partial copy or a file under
    // another name. Left in place, its files would be swapped into the store together with the new
    // ones.
    if (DWORD rc =
            DeleteDirectory(sNew, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess, kLiveHiveToo))
        return rc;
    // The group folder is made with it when missing: the object folder itself only ever appears
    // whole, by the swap.
    return CreateDirectoryTreeWithAttributes(sNew, CString(), kLogFailure, kQuietSuccess, nullptr);
}

// Expects ".new" to be complete, as the caller fills it between CPSPrepareObjectFolderSwap and
// this call. The order is: clear ".old", move the current folder to ".old", move ".new" into
// place, delete ".old". Until the last step the former content still exists under one of the two
// names.
DWORD CPSSwapObjectFolder(const CString& sObjectFolder) {
    const CString sNew = CPSNewObjectFolderOf(sObjectFolder);
    const CString sOld = CPSOldObjectFolderOf(sObjectFolder);
    // The rename below needs this name free. An ".old" can remain from an earlier swap whose final
    // cleanup failed, and that failure is not reported to the caller.
    if (DWORD rc =
            DeleteDirectory(sOld, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess, kLiveHiveToo))
        return rc;
    // False on an object's first export: then there is nothing to move aside, nothing to put back
    // on failure and nothing to clean up.
    const BOOL bHadOld = IsDirectoryExistent(sObjectFolder, nullptr);
    if (bHadOld) {
        // A failure here has moved nothing, so the store is still as it was and the caller just
        // has to drop ".new".
        if (DWORD rc = MoveFileAPIWrapper(sObjectFolder, sOld, kLogFailure, kQuietSuccess)) return rc;
    }
    if (DWORD rc = MoveFileAPIWrapper(sNew, sObjectFolder, kLogFailure, kQuietSuccess)) {
        // Moves the former content back under its real name. The caller gets the error of the
        // failed rename, not the result of this one. Should this move fail too, the content stays
        // in ".old", where CPSRecoverObjectFolderSwap finds it at the next export.
        if (bHadOld) MoveFileAPIWrapper(sOld, sObjectFolder, kLogFailure, kLogSuccess);
        return rc;
    }
    // The new content is in place; an old folder left behind is only space.
    if (bHadOld)
        DeleteDirectory(sOld, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess, kLiveHiveToo);
    return ERROR_SUCCESS;
}

// Returns nothing, so a caller keeps the error that made it give up. A ".new" that cannot be
// deleted now is removed by the next CPSPrepareObjectFolderSwap.
void CPSDiscardObjectFolderSwap(const CString& sObjectFolder) {
    DeleteDirectory(CPSNewObjectFolderOf(sObjectFolder), kMissingIsSuccess, kWholeFolder, kLogFailure,
                    kQuietSuccess, kLiveHiveToo);
}

// ---- Deletions of the session ------------------------------------------------------------------

DWORD CPSTakeDeletedChanges(ICpsHandlerUser& user, const CString& sLocalItem, BOOL bBelow,
                            std::vector<CPSDeletedChange>* pChanges) {
    // Cleared before any exit, so a caller never sees entries of an earlier call, whatever the
    // result.
    pChanges->clear();
    CList<CPtr<CFSChange>>* pList = nullptr;
    CCriticalSection* pLock = nullptr;
    // Without a list the answer is 0 and no deletions, which CCPSFileProperties::DoLogOff takes as
    // "keep the stored copy".
    if (!user.GetFileChanges(&pList, &pLock) || !pList) return ERROR_SUCCESS;
    const CString sProfile = user.GetLocalProfileFolder();
    CString sItem;
    // The item and the recorded paths go through the same normalisation against the same profile
    // folder; the comparisons below depend on both having one form. An item that cannot be
    // normalised fails the call, while such a change is merely skipped.
    if (DWORD rc = CPSNormalisePath(sLocalItem, sProfile, kCPSAsGiven, &sItem)) return rc;
    std::vector<CPtr<CFSChange>> taken;
    {
        // The lock is held for this block alone, which copies out the references of the deletions
        // and leaves the path work for later.
        CSingleLock lock(pLock);
        if (pLock && !lock.Lock()) return ERROR_LOCK_FAILED;
        for (POSITION pos = pList->GetHeadPosition(); pos;) {
            const CPtr<CFSChange>& change = pList->GetNext(pos);
            if (change && (change->m_nChange & DRIVER_CHANGE_DELETE)) taken.push_back(change);
        }
    }
    // Compared outside the lock: the references keep the records.
    for (const CPtr<CFSChange>& change : taken) {
        CString sPath;
        // The new path is used when the record has one, otherwise the old path.
        const CString& sRaw = change->m_sNewPath.IsEmpty() ? change->m_sOldPath : change->m_sNewPath;
        if (CPSNormalisePath(sRaw, sProfile, kCPSAsGiven, &sPath) != ERROR_SUCCESS) continue;
        // Upwards, a recorded directory matches any item inside it, but a recorded file must be
        // the item itself. For the item "AppData\App\a.ini", the deleted directory "AppData\App"
        // matches and so does the file "AppData\App\a.ini"; a deleted file named "AppData\App"
        // does not.
        const BOOL bMatch = bBelow ? CPSIsPathAtOrBelow(sPath, sItem)
                                   : CPSIsPathAtOrBelow(sItem, sPath) &&
                                         (change->m_bIsDirectory || sPath.CompareNoCase(sItem) == 0);
        if (bMatch) pChanges->push_back(CPSDeletedChange{sPath, change->m_bIsDirectory ? TRUE : FALSE});
    }
    return ERROR_SUCCESS;
}

// "\AppData\App\" becomes "AppData\App", and "\\srv\share\" becomes "\\srv\share". A third leading
// backslash rules out a UNC path, so "\\\App" becomes "App". The length test comes first because
// the third character is read.
CString CPSTrimDefinitionPath(const CString& sPath) {
    const BOOL bUNC = sPath.GetLength() > 2 && sPath[0] == L'\\' && sPath[1] == L'\\' && sPath[2] != L'\\';
    CString sOut = sPath;
    sOut.Trim(TEXT("\\"));
    if (bUNC && !sOut.IsEmpty()) sOut = TEXT("\\\\") + sOut;
    return sOut;
}

// ---- The file handler ---------------------------------------------------------------------------

namespace {

// Names that may appear in a store folder without being the object's data. FindCPSDataFile passes
// over them, so a folder holding nothing else counts as empty.
BOOL IsShellFile(const CString& sName) {
    return sName.CompareNoCase(TEXT("THUMBS.DB")) == 0 || sName.CompareNoCase(TEXT("DESKTOP.INI")) == 0;
}

}  // namespace

// Path and FileName lose their outer backslashes because LocalFileOf joins them with its own. Any
// nonzero Delete value is stored as 1.
CCPSFileProperties::CCPSFileProperties(int nType, CCPSObject* pOwner, const CString& sPath,
                                       const CString& sFileName, const CString& sDefaultPath,
                                       const CString& sDefaultName, DWORD nDelete)
    : m_sPath(CPSTrimDefinitionPath(sPath)),
      m_sFileName(sFileName),
      m_sDefaultPath(sDefaultPath),
      m_sDefaultName(sDefaultName),
      m_nDelete(nDelete ? 1 : 0) {
    m_sFileName.Trim(TEXT("\\"));
    SetTypeAndOwner(nType, pOwner);
}

CString CCPSFileProperties::ExpandedPath() const {
    CString sExpanded;
    // A failed expansion is logged and the definition's own text is used instead, so callers have
    // no error to handle.
    if (ReplaceProfileVariables(m_sPath, &sExpanded, kLogFailure) != ERROR_SUCCESS) sExpanded = m_sPath;
    return sExpanded;
}

CString CCPSFileProperties::LocalFileOf(ICpsHandlerUser& user, const CString& sExpanded) const {
    if (IsAbsolutePath(sExpanded)) return sExpanded + TEXT("\\") + m_sFileName;
    if (!sExpanded.IsEmpty())
        return user.GetLocalProfileFolder() + TEXT("\\") + sExpanded + TEXT("\\") + m_sFileName;
    return user.GetLocalProfileFolder() + TEXT("\\") + m_sFileName;
}

// Ends inside an open "<", so the caller's next text has to begin with ">".
CString CCPSFileProperties::ObjectText() const {
    const CCPSObject* p = GetOwner();
    return p->GetObjectName() + TEXT(" GUID=<") + p->GetObjectGUID() + TEXT("> in group ") +
           p->GetCompartmentName() + TEXT(" GUID=<") + p->GetCompartmentGUID();
}

// The mark is set for the whole group, not for this object, and is kept in the user's state. One
// object that wrote or deleted something is enough to set it.
void CCPSFileProperties::MarkWritten(ICpsHandlerUser& user) const {
    user.SetCompartmentDataWritten(GetOwner()->GetParent(), 1);
}

// The file name is the one required setting. An empty path is valid and means the root of the
// profile, as LocalFileOf shows.
DWORD CCPSFileProperties::CheckConsistency(BOOL bLogFailure, BOOL bLogSuccess) {
    if (m_sFileName.IsEmpty()) {
        if (bLogFailure)
            LogError(
                TEXT("CCPSFileProperties::CheckConsistency: Consistency check failed, file path is empty."));
        return ERROR_INVALID_DATA;
    }
    if (bLogSuccess)
        LogInfo(TEXT("CCPSFileProperties::CheckConsistency: Consistency check succeeded, file path is set."));
    return ERROR_SUCCESS;
}

DWORD CCPSFileProperties::GetMonitoredObjects(CList<CCPSMonitoredObject>& list) {
    CCPSMonitoredObject record;
    // The path is reported as the definition has it, with its variables unexpanded; the import and
    // export expand it at each run.
    record.m_sPath = m_sPath;
    record.m_sName = m_sFileName;
    record.m_sCompartmentGUID = GetOwner()->GetCompartmentGUID();
    record.m_sObjectGUID = GetOwner()->GetObjectGUID();
    record.m_nType = CPS_TYPE_FILE;
    record.m_nHandlerValue = 0;
    list.AddTail(record);
    return ERROR_SUCCESS;
}

// sName goes in as the defined name and changes only when exactly one file is stored. If the store
// holds just "b.ini", the caller asking for "a.ini" gets "b.ini"; if it holds both, "a.ini" stays
// and a warning is logged. DoLogon depends on the separate codes for a missing folder (3) and an
// empty one (2).
DWORD CCPSFileProperties::FindCPSDataFile(ICpsHandlerUser& user, CString& sName) {
    CString sFolder = user.GetObjectFolder(*GetOwner());
    if (!IsDirectoryExistent(sFolder, nullptr)) {
        LogError(TEXT("CCPSFileProperties::FindCPSDataFile: Directory <") + sFolder +
                 TEXT("> doesn't exist."));
        return ERROR_PATH_NOT_FOUND;
    }
    sFolder.TrimRight(TEXT("\\"));
    const CString sPattern = sFolder + TEXT("\\*");
    WIN32_FIND_DATAW data{};
    HANDLE hFind = INVALID_HANDLE_VALUE;
    if (DWORD rc = FindFirstFileAPIWrapper(sPattern, &data, &hFind, kMissingIsSuccess, kLogFailure))
        return rc;
    // The search was told to treat no match as success, so an invalid handle with a result of 0
    // means that nothing is stored.
    if (hFind == INVALID_HANDLE_VALUE) return ERROR_FILE_NOT_FOUND;
    int nFiles = 0;
    BOOL bGivenFound = FALSE;
    CString sLast;
    DWORD rc = ERROR_SUCCESS;
    do {
        const CString sEntry(data.cFileName);
        if (sEntry == TEXT(".") || sEntry == TEXT("..") || IsShellFile(sEntry)) continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            LogError(TEXT("CCPSFileProperties::FindCPSDataFile: Directory <") + sPattern +
                     TEXT("> contains an unexpected subdirectory <") + sEntry + TEXT(">"));
            rc = ERROR_INVALID_DATA;
            // Leaves the loop rather than the method, so that the search handle is closed below.
            break;
        }
        ++nFiles;
        sLast = sEntry;
        // Compared without case, like file names on Windows. The result matters only when several
        // files are stored.
        if (sEntry.CompareNoCase(sName) == 0) bGivenFound = TRUE;
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    if (rc != ERROR_SUCCESS) return rc;
    if (nFiles == 0) return ERROR_FILE_NOT_FOUND;
    if (nFiles == 1) {
        sName = sLast;
        return ERROR_SUCCESS;
    }
    const CCPSObject* p = GetOwner();
    const CString sText =
        TEXT(
            "CCPSFileProperties::FindCPSDataFile: More than one file found in CPS store folder of object <") +
        p->GetObjectName() + TEXT(" GUID=<") + p->GetObjectGUID() + TEXT("> in group <") +
        p->GetCompartmentName() + TEXT(" GUID=<") + p->GetCompartmentGUID();
    if (!bGivenFound) {
        LogError(sText + TEXT(">, cannot determine specified file."));
        return ERROR_INVALID_DATA;
    }
    LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
               sText + TEXT(">, using file name from platform specification."));
    return ERROR_SUCCESS;
}

// Export of the file to the store. A Delete object is left alone, as its work is done in DoLogon.
// An existing local file replaces the stored content as a whole; a missing one either leaves the
// store untouched or empties the object folder, depending on the session's change list.
DWORD CCPSFileProperties::DoLogOff(ICpsHandlerUser& user) {
    const CString sExpanded = ExpandedPath();
    const CCPSObject& object = *GetOwner();
    const CString sArguments = Formatted(TEXT("Path=<%s> FileName=<%s> Delete=<%d>"), (LPCWSTR)sExpanded,
                                         (LPCWSTR)m_sFileName, (int)m_nDelete);
    const CString sTail = TEXT(" Object name=<") + object.GetObjectName() + TEXT(">, GUID=<") +
                          object.GetObjectGUID() + TEXT(">.");
    if (CpsMigrationClosed(user, object)) {
        LogInfo(TEXT("CCPSFileProperties::DoLogOff: Not processing file ") + sArguments +
                TEXT(", CPS migration is disabled.") + sTail);
        return ERROR_SUCCESS;
    }
    if (m_nDelete) {
        LogInfo(TEXT("CCPSFileProperties::DoLogOff: Not processing file ") + sArguments +
                TEXT(", file is marked for deletion in CPS schema definition file.") + sTail);
        return ERROR_SUCCESS;
    }
    LogInfo(Formatted(TEXT("CCPSFileProperties::DoLogOff: Processing file path=<%s> Name=<%s> Delete=<%d>."),
                      (LPCWSTR)sExpanded, (LPCWSTR)m_sFileName, (int)m_nDelete) +
            sTail);
    const CString sObjectFolder = user.GetObjectFolder(object);
    const CString sLocalFile = LocalFileOf(user, sExpanded);
    // Done before the local file is looked at, because the branch for a missing file works on the
    // object folder too. Otherwise that branch could create a fresh empty folder while the real
    // content sat in ".old", and recovery would no longer restore it.
    if (DWORD rc = CPSRecoverObjectFolderSwap(sObjectFolder)) return rc;

    if (!IsFileExistent(sLocalFile, nullptr)) {
        // Gone locally is a deletion only when the session recorded one; anything else (a file
        // not yet made, a folder not reachable) keeps the stored copy for the other machines.
        std::vector<CPSDeletedChange> deleted;
        // FALSE asks for deletions at or above the file, since deleting a folder that contained it
        // removes the file as well. If the list cannot be read, the export fails rather than
        // guess, and the store is unchanged.
        if (DWORD rc = CPSTakeDeletedChanges(user, sLocalFile, FALSE, &deleted)) {
            LogWithCodeText(
                LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                TEXT("CCPSFileProperties::DoLogOff: Failed to read the session's deletions of file <") +
                    sLocalFile + TEXT(">, reason: "),
                rc);
            return rc;
        }
        if (deleted.empty()) {
            LogInfo(TEXT("CCPSFileProperties::DoLogOff: Local file <") + sLocalFile +
                    TEXT("> does not exist and no deletion was recorded in this session; the stored copy is "
                         "kept. Object ") +
                    ObjectText() + TEXT(">"));
            return ERROR_SUCCESS;
        }
        // An empty object folder tells the other machines to delete their copies.
        if (!IsDirectoryExistent(sObjectFolder, nullptr)) {
            // Needed even when nothing was ever stored: DoLogon ignores a missing object folder
            // once the group has been applied, but takes an empty one as a deletion.
            if (DWORD rc = user.CreateObjectFolder(object)) return rc;
        }
        // Only the contents go. Removing the folder itself would turn the recorded deletion into
        // "nothing known about this object".
        if (DWORD rc = DeleteDirectory(sObjectFolder, kMissingIsSuccess, kContentsOnly, kLogFailure,
                                       kQuietSuccess, kLiveHiveToo)) {
            LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                            TEXT("CCPSFileProperties::DoLogOff: Failed to delete contents of object ") +
                                ObjectText() + TEXT(">, reason: "),
                            rc);
            return rc;
        }
        MarkWritten(user);
        return ERROR_SUCCESS;
    }

    // The new content is made beside the object folder and swapped in whole.
    if (DWORD rc = CPSPrepareObjectFolderSwap(sObjectFolder)) return rc;
    // The copy is named after the definition, so a file stored under another name disappears with
    // the swap. FindCPSDataFile then finds a single file.
    DWORD rc = CopyFileWithRetries(sLocalFile, CPSNewObjectFolderOf(sObjectFolder) + TEXT("\\") + m_sFileName,
                                   kLogFailure, kQuietInfo, kForceCopy, kCopyFiles, nullptr, nullptr);
    if (rc == ERROR_SUCCESS) rc = CPSSwapObjectFolder(sObjectFolder);
    if (rc != ERROR_SUCCESS) {
        // Reached after a failed copy or a failed swap. In both cases ".new" is not the store's
        // content and can go, and the group is not marked as written.
        CPSDiscardObjectFolderSwap(sObjectFolder);
        return rc;
    }
    MarkWritten(user);
    return ERROR_SUCCESS;
}

// Serves both reasons to delete at logon: an object marked Delete, and an object folder emptied by
// an export. A file that is already gone counts as success and still marks the group; a failed
// delete returns before the mark.
DWORD CCPSFileProperties::DeleteLocal(ICpsHandlerUser& user, const CString& sLocalFile) {
    if (IsFileExistent(sLocalFile, nullptr)) {
        CString sPath = sLocalFile;
        if (DWORD rc = DeleteFileAPIWrapper(sPath)) {
            LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                            TEXT("CCPSFileProperties::DoLogon: Failed to delete local copy of file <") +
                                sLocalFile + TEXT(">. Object ") + ObjectText() + TEXT(">, reason: "),
                            rc);
            return rc;
        }
        LogInfo(TEXT("CCPSFileProperties::DoLogon: Deleted local copy of file <") + sLocalFile +
                TEXT(">. Object ") + ObjectText() + TEXT(">"));
    } else {
        LogInfo(TEXT("CCPSFileProperties::DoLogon: Local copy of file <") + sLocalFile +
                TEXT("> doesn't exist, nothing to delete. Object ") + ObjectText() + TEXT(">"));
    }
    MarkWritten(user);
    return ERROR_SUCCESS;
}

// Fills the store from the local profile at a group's first use. DoLogon calls it when the object
// folder is missing or holds no file, so the copy goes straight into the folder: there is no
// stored content for a swap to protect.
DWORD CCPSFileProperties::Migrate(ICpsHandlerUser& user, const CString& sLocalFile) {
    const CCPSObject& object = *GetOwner();
    // With migration closed the result is still 0, and neither the store nor the local file is
    // touched.
    if (CpsMigrationClosed(user, object)) return ERROR_SUCCESS;
    if (!IsFileExistent(sLocalFile, nullptr)) {
        LogInfo(
            TEXT("CCPSFileProperties::DoLogon: No local data available for migration. Skipping object <") +
            object.GetObjectName() + TEXT(">"));
        return ERROR_SUCCESS;
    }
    const CString sObjectFolder = user.GetObjectFolder(object);
    if (!IsDirectoryExistent(sObjectFolder, nullptr)) {
        if (DWORD rc = user.CreateObjectFolder(object)) return rc;
    }
    const DWORD rc = CopyFileWithRetries(sLocalFile, sObjectFolder + TEXT("\\") + m_sFileName, kLogFailure,
                                         kQuietInfo, kCopyIfOutOfSync, kCopyFiles, nullptr, nullptr);
    if (rc == ERROR_SUCCESS) MarkWritten(user);
    return rc;
}

// Import of the file from the store. A missing object folder means no information: migrate if the
// group was never applied, otherwise warn and leave the local file. An empty folder means migrate
// if never applied, otherwise delete the local file. A stored file is copied to the profile.
DWORD CCPSFileProperties::DoLogon(ICpsHandlerUser& user) {
    const CString sExpanded = ExpandedPath();
    const CString sLocalFile = LocalFileOf(user, sExpanded);
    const CCPSObject& object = *GetOwner();
    const CString sArguments = Formatted(TEXT("Path=<%s>, FileName=<%s> Delete=<%d>."), (LPCWSTR)sExpanded,
                                         (LPCWSTR)m_sFileName, (int)m_nDelete);
    const CString sTail = TEXT(" Object name=<") + object.GetObjectName() + TEXT(">, GUID=<") +
                          object.GetObjectGUID() + TEXT(">.");
    // Tested before the store is looked at, as a Delete object needs no stored data.
    if (m_nDelete) {
        LogInfo(
            Formatted(TEXT("CCPSFileProperties::DoLogon: Deleting file Path=<%s> FileName=<%s> Delete=<%d>."),
                      (LPCWSTR)sExpanded, (LPCWSTR)m_sFileName, (int)m_nDelete) +
            sTail);
        return DeleteLocal(user, sLocalFile);
    }
    LogInfo(TEXT("CCPSFileProperties::DoLogon: Processing file ") + sArguments + sTail);
    const CString sObjectFolder = user.GetObjectFolder(object);
    if (!IsDirectoryExistent(sObjectFolder, nullptr)) {
        if (user.GetCompartmentNeverApplied(object.GetParent())) return Migrate(user, sLocalFile);
        LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                   TEXT("CCPSFileProperties::DoLogon: CPS store folder of object ") + ObjectText() +
                       TEXT("> could not be found. This may be due to a newly defined object. Ignoring..."));
        return ERROR_SUCCESS;
    }
    // Passed in as the preferred name and possibly replaced by the stored one. The copy below
    // reads the stored name but writes to sLocalFile, so a stored "b.ini" still arrives locally as
    // the defined "a.ini".
    CString sStored = m_sFileName;
    const DWORD rcFind = FindCPSDataFile(user, sStored);
    if (rcFind == ERROR_FILE_NOT_FOUND) {
        // For a group never applied, an empty folder cannot stand for a deletion yet, so the local
        // file is offered to the store instead of being deleted.
        if (user.GetCompartmentNeverApplied(object.GetParent())) return Migrate(user, sLocalFile);
        return DeleteLocal(user, sLocalFile);
    }
    if (rcFind != ERROR_SUCCESS) {
        LogWithCodeText(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            TEXT("CCPSFileProperties::DoLogon: Failed to search the CPS store folder of object ") +
                ObjectText() + TEXT("> for stored file, reason: "),
            rcFind);
        // A subfolder or an ambiguous set of files ends up here. The local file stays as it is,
        // because deleting it is reserved for a folder known to hold no file.
        return rcFind;
    }
    // Without force the local file is replaced only when it is missing or older.
    const DWORD rc = CopyFileWithRetries(sObjectFolder + TEXT("\\") + sStored, sLocalFile, kLogFailure,
                                         kQuietInfo, kCopyIfOutOfSync, kCopyFiles, nullptr, nullptr);
    if (rc == ERROR_SUCCESS) MarkWritten(user);
    return rc;
}

// Copies the user's local file into the object folder, like Migrate, but it is governed by the
// base profile migration setting and does not ask whether the group was applied before.
DWORD CCPSFileProperties::HandleEmptyCPSStore(ICpsHandlerUser& user, const CString& sDefaultProfileFolder) {
    if (sDefaultProfileFolder.IsEmpty()) return ERROR_INVALID_PARAMETER;
    // With the setting off this is a success that creates no folder and leaves the group unmarked.
    if (!KavConfig::GetInstance().GetCPMigrationFromBaseProfileToCPStore()) return ERROR_SUCCESS;
    const CCPSObject& object = *GetOwner();
    const CString sObjectFolder = user.GetObjectFolder(object);
    if (!IsDirectoryExistent(sObjectFolder, nullptr) && user.CreateObjectFolder(object) != ERROR_SUCCESS)
        return ERROR_SUCCESS;
    const CString sLocalFile = LocalFileOf(user, ExpandedPath());
    const DWORD rc = CopyFileWithRetries(sLocalFile, sObjectFolder + TEXT("\\") + m_sFileName, kLogFailure,
                                         kQuietInfo, kCopyIfOutOfSync, kCopyFiles, nullptr, nullptr);
    MarkWritten(user);
    return rc;
}
