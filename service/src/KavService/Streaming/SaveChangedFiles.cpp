// The file write-back: the file change list replayed into the user's folder in the user store,
// folders first, then files, in list order. An entry leaves the list once the store holds what it
// describes; one that could not be written stays for the next write-back, and so does every later
// entry that depends on a delete that failed (the delete must reach the store first, or replaying
// it later would remove what those entries wrote).
#include "SessionState/JitThreadInfo.h"

#include <optional>

#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Configuration/KavConfig.h"
#include "Configuration/PathExclusion.h"
#include "CopyEngine/CopyEngine.h"
#include "Streaming/FileChangePaths.h"
#include "UserStore/ACLController.h"
#include "UserStore/KavUserStore.h"

namespace {

// A narrow string on purpose: the wide format texts below take it through %S, which in a wide
// format expects narrow characters.
constexpr char kFunction[] = "CJitThreadInfo::SaveChangedFiles";
const WCHAR kSecurityFolder[] = TEXT("\\SECURITY_ATTR_TEMP");
const WCHAR kLocalSecurityFile[] = TEXT("\\securityAttributes.ini");
const WCHAR kStoreSecurityFile[] = TEXT("\\SecurityAttributes.ini");

// Both codes say that the target is absent, because either the file itself or a folder above it
// does not exist. For a delete that is the wanted end state, so callers count it as done. For a
// copy it is ambiguous, so File checks the profile before it lets such an entry go.
BOOL IsMissing(DWORD rc) {
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND;
}

// Needs both the setting and a major Windows version of at least 10. SaveChangedFiles asks once
// and uses the answer for the whole write-back: whether saved security is read and written, and
// whether store operations get a collector.
BOOL SecurityPreservationOn() {
    OSVERSIONINFOEXW info = KavConfig::GetInstance().GetOSVersionInfo();
    return KavConfig::GetInstance().GetSecurityPreserveEnabled() && info.dwMajorVersion >= 10;
}

// An entry's path as the store operations take it: relative to the local profile folder. Empty
// for a path that does not lie in the profile (the state file may hold whole paths).
CString StorePathOf(CString sPath, const CString& sBase) {
    if (sPath.Left(4) == TEXT("\\\\?\\")) sPath = sPath.Mid(4);
    if (sPath.GetLength() > sBase.GetLength() && sPath.Left(sBase.GetLength()).CompareNoCase(sBase) == 0)
        return sPath.Mid(sBase.GetLength());
    // What did not match the base is either absolute, and so outside the profile, or already
    // relative. A drive letter or a leading backslash marks the first kind.
    if ((sPath.GetLength() >= 2 && sPath[1] == TEXT(':')) || sPath.Left(1) == TEXT("\\")) return CString();
    // The four tests find a parent step standing alone, first, in the middle or last in the path.
    // A name that merely contains two dots, such as a..b, passes.
    if (sPath == TEXT("..") || sPath.Left(3) == TEXT("..\\") || sPath.Find(TEXT("\\..\\")) >= 0 ||
        sPath.Right(3) == TEXT("\\.."))
        return CString();
    return sPath;
}

// One entry as the replay sees it.
struct Entry {
    CString sOld;      // the store path of m_sOldPath (empty when none or outside)
    CString sCurrent;  // the store path of the current path
    BOOL bRenamedAway;  // a rename whose new place is not kept (moved out or excluded)
};

// Turns the recorded paths into store paths once, so that Folder and File need not look at the raw
// ones. Either path may come out empty, and both methods must check before they use it.
Entry Prepare(const CFSChange& change, const CString& sBase) {
    Entry e;
    e.sOld = StorePathOf(change.m_sOldPath, sBase);
    e.sCurrent = StorePathOf(CurrentPath(change), sBase);
    // Also TRUE for entries that were never renamed, since those have no new path either. It has a
    // meaning only together with FS_CHANGE_RENAMED, which is where Folder and File read it.
    e.bRenamedAway = change.m_sNewPath.IsEmpty() || e.sCurrent.IsEmpty();
    // An entry without an old path gets its current one, so the delete branches can use sOld
    // alone. An old path that was recorded but lies outside the profile stays empty, so it is not
    // mistaken for the current path.
    if (e.sOld.IsEmpty() && change.m_sOldPath.IsEmpty()) e.sOld = e.sCurrent;
    return e;
}

// The replay of one list under its lock.
class CReplay {
public:
    // Store, base path, controller and mirrored list are kept as references, so they must outlive
    // the replay; SaveChangedFiles holds them as locals for that time. The description list may be
    // null, and then nothing is described.
    CReplay(KavUserStore& store, const CString& sBase, CList<CString>* pDescriptions, ACLController& acl,
            BOOL bPreserve, const CStringArray& mirrored, BOOL bIgnoreMirrored)
        : m_store(store),
          m_sBase(sBase),
          m_pDescriptions(pDescriptions),
          m_acl(acl),
          m_pAcl(bPreserve ? &acl : nullptr),
          m_mirrored(mirrored),
          m_bIgnoreMirrored(bIgnoreMirrored) {}

    // Whether the entry has been written (and so leaves the list).
    BOOL Replay(CFSChange& change) {
        // Skipped sets this flag deep inside Folder or File, so it must be cleared for each entry.
        // Otherwise a mirrored entry followed by one with a sharing violation would leave the
        // count at 0 instead of 1, and the caller would be told that everything was written.
        m_bMirrored = FALSE;
        const BOOL bWritten = change.m_bIsDirectory ? Folder(change) : File(change);
        if (!bWritten && !m_bMirrored) ++m_nUnwritten;
        return bWritten;
    }
    // Entries that stay for a reason other than a mirrored folder: changes only the profile holds.
    int Unwritten() const { return m_nUnwritten; }

    // Entries left in place: mirrored ones when asked, and those after a failed delete of their
    // path (or of a folder above it).
    BOOL Skipped(const CFSChange& change, const Entry& e, BOOL bFolder);
    // An entry with no path in the profile (a damaged state file) is dropped with a log line.
    BOOL Outside(const CFSChange& change, const Entry& e) const;

private:
    BOOL Folder(CFSChange& change);
    BOOL File(CFSChange& change);
    void Describe(const CString& sText) {
        if (m_pDescriptions) m_pDescriptions->AddTail(sText);
    }
    void Forget(const CString& sPath) { m_acl.RemoveEntry(sPath); }
    void Block(const CString& sPath) { m_blocked.Add(sPath); }
    BOOL CopyAttributes(const CFSChange& change, const Entry& e);

    KavUserStore& m_store;
    const CString& m_sBase;
    CList<CString>* m_pDescriptions;
    ACLController& m_acl;
    // Null when security preservation is off, so the store operations that take a collector get
    // none. The controller itself is always there through m_acl, because Forget uses it in either
    // case.
    IAclCollector* m_pAcl;
    const CStringArray& m_mirrored;
    BOOL m_bIgnoreMirrored;
    // Kept for the life of the replay and so across both passes: a folder whose delete fails in
    // the folder pass also holds back the file entries beneath it in the file pass. The next
    // write-back starts with an empty list and tries the delete again.
    CStringArray m_blocked;  // store paths whose delete failed
    BOOL m_bMirrored = FALSE;  // the last entry waits for the logoff's copy of its mirrored folder
    int m_nUnwritten = 0;
};

// TRUE means that the entry stays listed and nothing is done for it now. The mirrored test comes
// first because it sets m_bMirrored, which keeps the entry out of the unwritten count. An entry
// waiting for a failed delete is counted, since its change has not reached the store.
BOOL CReplay::Skipped(const CFSChange& change, const Entry& e, BOOL bFolder) {
    if (m_bIgnoreMirrored && !e.sCurrent.IsEmpty() && IsPathInList(e.sCurrent, m_mirrored)) {
        m_bMirrored = TRUE;
        LogInfo(LOG_CLASS_FS_NOTIFICATION,
                Formatted(bFolder ? TEXT("%S: Ignore <%s> as it is a subfolder of mirrored folder and "
                                         "bIgnoreMirroredFolder is TRUE.")
                                  : TEXT("%S: Ignore <%s> as it is a file in mirrored folders and "
                                         "bIgnoreMirroredFolder is TRUE."),
                          kFunction, (LPCWSTR)e.sCurrent));
        return TRUE;
    }
    for (INT_PTR i = 0; i < m_blocked.GetSize(); ++i) {
        const CString& sBlocked = m_blocked[i];
        // Both ends of a rename are tested, because moving something out of a blocked folder
        // depends on the pending delete just as much as moving something into it.
        for (const CString* pPath : {&e.sOld, &e.sCurrent}) {
            if (pPath->IsEmpty()) continue;
            if (pPath->CompareNoCase(sBlocked) == 0 || IsBeneathFolder(*pPath, sBlocked)) {
                LogInfo(LOG_CLASS_FS_NOTIFICATION,
                        Formatted(TEXT("%S: <%s> waits for the delete of <%s> to reach the user store."),
                                  kFunction, (LPCWSTR)*pPath, (LPCWSTR)sBlocked));
                return TRUE;
            }
        }
    }
    return FALSE;
}

// Only an entry with neither path is dropped; one usable path is enough to go on. The callers turn
// TRUE into "written", which takes the entry off the list instead of trying it again at each
// write-back.
BOOL CReplay::Outside(const CFSChange& change, const Entry& e) const {
    if (!e.sOld.IsEmpty() || !e.sCurrent.IsEmpty()) return FALSE;
    LogInfo(LOG_CLASS_FS_NOTIFICATION,
            Formatted(TEXT("%S: <%s> does not lie in the profile; the entry is dropped."), kFunction,
                      (LPCWSTR)CurrentPath(change)));
    return TRUE;
}

// An entry may carry several change flags, and the first matching branch decides: deleted,
// created, renamed, then attributes. A folder created and then renamed is thus simply created at
// its current path, with no move in the store.
BOOL CReplay::Folder(CFSChange& change) {
    const Entry e = Prepare(change, m_sBase);
    if (Outside(change, e)) return TRUE;
    if (Skipped(change, e, TRUE)) return FALSE;
    BOOL bWritten = TRUE;
    if (change.m_nChange & FS_CHANGE_DELETED) {
        const DWORD rc = m_store.DeleteFolder(e.sOld, kMissingIsSuccess, kLogFailure, kQuietSuccess);
        if (rc != ERROR_SUCCESS && !IsMissing(rc)) {
            bWritten = FALSE;
            Block(e.sOld);
        } else {
            Forget(e.sOld);
        }
        Describe(Formatted(TEXT("Folder deleted: '%s'"), (LPCWSTR)e.sOld));
    } else if (change.m_nChange & FS_CHANGE_CREATED) {
        // The folder's place is no longer in the profile, so there is nothing to copy and the
        // entry may leave the list.
        if (e.sCurrent.IsEmpty()) return TRUE;
        // With the flag set, the folder goes to the store with its contents. Without it only the
        // folder is made, and files in it reach the store through entries of their own.
        if (change.m_bCopyRecursively) {
            const DWORD rc = m_store.CopyFolderToStore(e.sCurrent, kByTimestamps, kLogFailure, kQuietSuccess);
            if (rc != ERROR_SUCCESS) {
                LogError(Formatted(TEXT("%S: CopyFolderFromProfile for <%s> failed with error code: %d"), kFunction,
                                   (LPCWSTR)e.sCurrent, rc));
                bWritten = FALSE;
            }
        } else {
            const DWORD rc = m_store.CreateFolder(e.sCurrent, TRUE, FALSE, m_pAcl);
            if (rc != ERROR_SUCCESS) {
                LogError(Formatted(TEXT("%S: CreateDirectoryTreeWithAttributes for <%s> failed with error code: %d"),
                                   kFunction, (LPCWSTR)e.sCurrent, rc));
                bWritten = FALSE;
            }
        }
        Describe(Formatted(TEXT("Folder created: '%s'"), (LPCWSTR)e.sCurrent));
    } else if (change.m_nChange & FS_CHANGE_RENAMED) {
        if (e.bRenamedAway) {
            const DWORD rc = m_store.DeleteFolder(e.sOld, kMissingIsSuccess, kLogFailure, kQuietSuccess);
            if (rc != ERROR_SUCCESS && !IsMissing(rc)) {
                LogError(Formatted(TEXT("%S: DeleteFolder for <%s> failed with error code: %d"), kFunction,
                                   (LPCWSTR)e.sOld, rc));
                bWritten = FALSE;
                Block(e.sOld);
            }
            Forget(e.sOld);
            Describe(Formatted(TEXT("Folder removed: '%s'"), (LPCWSTR)e.sOld));
        } else if (!e.sOld.IsEmpty() && e.sOld != e.sCurrent) {
            const DWORD rc = m_store.MoveFolder(e.sOld, e.sCurrent, TRUE, FALSE, m_pAcl);
            if (rc != ERROR_SUCCESS) {
                LogError(Formatted(TEXT("%S: MoveFolder for <%s> failed with error code: %d"), kFunction,
                                   (LPCWSTR)e.sOld, rc));
                bWritten = FALSE;
            }
            Describe(Formatted(TEXT("Folder moved: '%s' to '%s'"), (LPCWSTR)e.sOld, (LPCWSTR)e.sCurrent));
        }
        // Attributes are copied only once the folder stands at its new place in the store. After a
        // failed move the whole entry stays, and the next write-back does both steps.
        if (bWritten && !e.bRenamedAway && (change.m_nChange & FS_CHANGE_ATTRIBUTES)) {
            m_store.CopyFolderAttributes(e.sCurrent, TRUE, FALSE);
            Describe(Formatted(TEXT("Folder attributes changed: '%s'"), (LPCWSTR)e.sCurrent));
        }
    } else if (change.m_nChange & FS_CHANGE_ATTRIBUTES) {
        m_store.CopyFolderAttributes(e.sCurrent, TRUE, FALSE);
        Describe(Formatted(TEXT("Folder attributes changed: '%s'"), (LPCWSTR)e.sCurrent));
    }
    return bWritten;
}

// The last step of File for renames and pure attribute changes, and its result decides whether the
// entry leaves the list. Without the attribute flag there is nothing to do and the answer is TRUE,
// so a plain rename is finished by its move.
BOOL CReplay::CopyAttributes(const CFSChange& change, const Entry& e) {
    if (!(change.m_nChange & FS_CHANGE_ATTRIBUTES)) return TRUE;
    const DWORD rc = m_store.CopyFileAttributes(e.sCurrent, FALSE, FALSE);
    if (rc == ERROR_SUCCESS) {
        Describe(Formatted(TEXT("File attributes changed: '%s'"), (LPCWSTR)e.sCurrent));
        return TRUE;
    }
    if (IsMissing(rc)) {
        LogInfo(LOG_CLASS_FS_NOTIFICATION,
                Formatted(
                    TEXT("%S: Couldn't find file to copy attributes. Assuming deleted or moved since change "
                         "detected: <%s>"),
                    kFunction, (LPCWSTR)e.sCurrent));
        return TRUE;
    }
    LogError(Formatted(TEXT("%S: Changing file attributes for '%s' failed. Error: 0x%x: '%s'"), kFunction,
                       (LPCWSTR)e.sCurrent, rc, (LPCWSTR)GetErrorMessageText(rc)));
    return FALSE;
}

// Returns TRUE when the entry is done with, which includes cases where nothing is left to write.
// Created and modified are tested before renamed: when a file was both changed and renamed, moving
// the store's old copy would carry the old contents along, so the profile's file is copied
// instead.
BOOL CReplay::File(CFSChange& change) {
    const Entry e = Prepare(change, m_sBase);
    if (Outside(change, e)) return TRUE;
    if (Skipped(change, e, FALSE)) return FALSE;
    if (change.m_nChange & FS_CHANGE_DELETED) {
        const DWORD rc =
            m_store.DeleteFileW(e.sOld, kMissingIsSuccess, kLogFailure, kQuietSuccess, &change.m_time);
        if (rc != ERROR_SUCCESS && !IsMissing(rc)) {
            // Later entries of this path wait with it; the rest of the pass goes on.
            Block(e.sOld);
            return FALSE;
        }
        Forget(e.sOld);
        Describe(Formatted(TEXT("File deleted: '%s'"), (LPCWSTR)e.sOld));
        return TRUE;
    }
    if (change.m_nChange & (FS_CHANGE_CREATED | FS_CHANGE_MODIFIED)) {
        if (e.sCurrent.IsEmpty()) return TRUE;
        // The old name must go before the new one is copied. For a rename that changes only case,
        // such as a.txt to A.txt, both names mean the same file on a case-insensitive store, and
        // deleting after the copy would remove what was just written.
        if ((change.m_nChange & FS_CHANGE_MODIFIED) && !change.m_sNewPath.IsEmpty() && !e.sOld.IsEmpty() &&
            e.sOld != e.sCurrent) {
            const DWORD rc =
                m_store.DeleteFileW(e.sOld, kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr);
            if (rc != ERROR_SUCCESS && !IsMissing(rc)) {
                // Without this delete the store would hold the file under both names, so the copy
                // is not tried either and the entry stays whole for the next write-back.
                Block(e.sOld);
                return FALSE;
            }
            Forget(e.sOld);
            Describe(Formatted(TEXT("File renamed (old name): '%s'"), (LPCWSTR)e.sOld));
        }
        const DWORD rc = m_store.CopyFileToStore(e.sCurrent, FALSE, FALSE, m_pAcl);
        if (rc == ERROR_SUCCESS) {
            Describe(Formatted(TEXT("File created/updated: '%s'"), (LPCWSTR)e.sCurrent));
            return TRUE;
        }
        // The file is open elsewhere, which usually passes. Trying the entry again does no harm
        // even when the old name was already deleted above: that delete then finds nothing, which
        // counts as done, and only the copy is repeated.
        if (rc == ERROR_SHARING_VIOLATION) {
            LogInfo(
                LOG_CLASS_FS_NOTIFICATION,
                Formatted(
                    TEXT("%S: Changed/created file - sharing violation. Leaving on list to retry next time. "
                         "<%s>"),
                    kFunction, (LPCWSTR)e.sCurrent));
            return FALSE;
        }
        // "Not found" from the copy may be the store side's (a folder gone, a rename that failed
        // there); only a profile file that is gone itself lets the entry go.
        if (IsMissing(rc) && !IsFileExistent(m_sBase + e.sCurrent, nullptr)) {
            LogInfo(
                LOG_CLASS_FS_NOTIFICATION,
                Formatted(TEXT("%S: changed/created file not found. Assuming deleted or moved since change "
                               "detected: <%s>"),
                          kFunction, (LPCWSTR)e.sCurrent));
            return TRUE;
        }
        LogError(Formatted(TEXT("%S: failed to copy '%s' to the userstore. Error 0x%x: %s"), kFunction,
                           (LPCWSTR)e.sCurrent, rc, (LPCWSTR)GetErrorMessageText(rc)));
        return FALSE;
    }
    if (change.m_nChange & FS_CHANGE_RENAMED) {
        if (e.bRenamedAway) {
            LogInfo(LOG_CLASS_FS_NOTIFICATION,
                    Formatted(TEXT("%S: '%s' moved outside profile or excluded. Deleting from userstore."),
                              kFunction, (LPCWSTR)e.sOld));
            // Here a missing file is asked for as an error, so that it can be told from a real
            // delete: "File removed" is described only when the store had the file. Both outcomes
            // finish the entry.
            const DWORD rc =
                m_store.DeleteFileW(e.sOld, kMissingIsError, kQuietFailure, kQuietSuccess, nullptr);
            if (rc == ERROR_SUCCESS) {
                Forget(e.sOld);
                Describe(Formatted(TEXT("File removed: '%s'"), (LPCWSTR)e.sOld));
                return TRUE;
            }
            if (IsMissing(rc)) {
                Forget(e.sOld);
                return TRUE;
            }
            LogError(Formatted(TEXT("%S: Deleting '%s' failed. Error: 0x%x: '%s'"), kFunction, (LPCWSTR)e.sOld, rc,
                               (LPCWSTR)GetErrorMessageText(rc)));
            Block(e.sOld);
            return FALSE;
        }
        if (!e.sOld.IsEmpty() && e.sOld != e.sCurrent) {
            DWORD rc = m_store.MoveFile(e.sOld, e.sCurrent, FALSE, FALSE, m_pAcl);
            // The store may not have the old file, so there is nothing to move, and the profile's
            // file is copied to the new path instead. This also makes a retry work: if the move
            // succeeded but the attributes failed, the entry stays, the next move finds the old
            // name gone, the copy takes its place and the attributes are tried again.
            if (IsMissing(rc)) rc = m_store.CopyFileToStore(e.sCurrent, FALSE, FALSE, m_pAcl);
            if (rc != ERROR_SUCCESS) {
                LogError(Formatted(TEXT("%S: Renaming '%s' to '%s' failed. Error: 0x%x: '%s'"), kFunction,
                                   (LPCWSTR)e.sOld, (LPCWSTR)e.sCurrent, rc, (LPCWSTR)GetErrorMessageText(rc)));
                return FALSE;
            }
            Describe(Formatted(TEXT("File moved: '%s' to '%s'"), (LPCWSTR)e.sOld, (LPCWSTR)e.sCurrent));
        }
    }
    return CopyAttributes(change, e);
}

// Makes the hidden working folder of the saved security; failures are logged.
void EnsureSecurityFolder(const CString& sFolder) {
    // An existing folder is fine and is only marked hidden again. After any other failure there is
    // no folder to mark, so the function ends there.
    DWORD rc = CreateDirectoryAPIWrapper(sFolder, FALSE, FALSE);
    if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS) {
        LogError(Formatted(TEXT("CreateDirectoryAPIWrapper failed for SECURITY_ATTR_TEMP: %s"),
                           (LPCWSTR)GetErrorMessageText(rc)));
        return;
    }
    rc = SetFileAttributesAPIWrapper(sFolder, FILE_ATTRIBUTE_HIDDEN, FALSE, FALSE);
    if (rc != ERROR_SUCCESS)
        LogError(
            Formatted(TEXT("SetFileAttributes failed for SECURITY_ATTR_TEMP: %s"), (LPCWSTR)GetErrorMessageText(rc)));
}

// The controller starts from the working copy, or from the store's copy when there is none.
void ReadSavedSecurity(ACLController& acl, const CString& sFolder, const CString& sLocal, const CString& sStore) {
    // The local copy wins when it exists, and the store's is fetched only when there is none. That
    // gives three cases: local present, it is read; only the store's present, it is copied and
    // then read; neither present, only the folder is made.
    if (!IsFileExistent(sLocal, nullptr) && IsFileExistent(sStore, nullptr)) {
        EnsureSecurityFolder(sFolder);
        const DWORD rc = CopyFileWithRetries(sStore, sLocal, kLogFailure, kQuietInfo, kForceCopy, kCopyFiles,
                                             nullptr, nullptr);
        if (rc != ERROR_SUCCESS)
            LogError(Formatted(TEXT("CopyFileWithRetries failed when copy security attribute ini file to local: %s"),
                               (LPCWSTR)GetErrorMessageText(rc)));
    }
    // Reached with no local file either because neither side had one or because the copy above
    // failed. Nothing is read then, but the folder must exist for WriteSavedSecurity to write into
    // at the end.
    if (!IsFileExistent(sLocal, nullptr)) {
        EnsureSecurityFolder(sFolder);
        return;
    }
    const DWORD rc = acl.ReadSecurityAttributeFile(sLocal);
    if (rc != ERROR_SUCCESS)
        LogError(
            Formatted(TEXT("Read security attribute file failed for ACLController: %s"), (LPCWSTR)GetErrorMessageText(rc)));
}

// The working copy goes to the store; with no entry left the store's copy goes too.
DWORD WriteSavedSecurity(ACLController& acl, const CString& sLocal, const CString& sStore) {
    acl.WriteSecurityAttributeFile(sLocal);
    DWORD rc;
    // Whether the local file exists after the write decides the direction: present, it replaces
    // the store's copy; absent, the store's copy is deleted.
    if (IsFileExistent(sLocal, nullptr)) {
        rc = CopyFileWithRetries(sLocal, sStore, kLogFailure, kQuietInfo, kForceCopy, kCopyFiles, nullptr,
                                 nullptr);
    } else {
        CString sGone = sStore;
        rc = DeleteFileAPIWrapper(sGone);
        // A store that never had the file is already in the wanted state. Without this line a user
        // with no saved security would get an error from each write-back.
        if (IsMissing(rc)) rc = ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS)
        LogError(Formatted(TEXT("CopyFileWithRetries failed when copy local sucurity attribute ini file to user "
                                "store: %s"),
                           (LPCWSTR)GetErrorMessageText(rc)));
    return rc;
}

}  // namespace

// Returns ERROR_SUCCESS when the list was empty or all went well, ERROR_LOCK_FAILED or
// ERROR_FILE_OFFLINE when nothing was tried, ERROR_PARTIAL_COPY when unwritten entries remain, or
// the error of saving the security file. Entries left only because of a mirrored folder do not
// make it fail.
DWORD CJitThreadInfo::SaveChangedFiles(CList<CString>* pDescriptions, BOOL bIgnoreMirrored) {
    KavConfig& config = KavConfig::GetInstance();
    CStringArray mirrored;
    {
        // The mirrored list is copied in its own scope, so its lock is released before the change
        // list's is taken. The two are never held together here, and the replay works on a copy
        // that cannot change under it.
        CSingleLock mirrorLock(&config.GetMirrorFoldersListLock());
        if (!mirrorLock.Lock()) return ERROR_LOCK_FAILED;
        mirrored.Copy(*config.GetMirrorFoldersListExpanded());
    }
    // Held for the whole replay, including the store's file operations: the loop below walks the
    // list and removes entries, so nothing else may alter it meanwhile.
    CSingleLock lock(&m_csFSChanges);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    if (m_oFSChanges.IsEmpty()) return ERROR_SUCCESS;
    CPtr<KavUserStore> pStore;
    GetStore(&pStore);
    // The list is left as it is and an error is returned, so the caller can tell this from an
    // empty list.
    if (!pStore) {
        LogError(Formatted(TEXT("%S: %d recorded file changes of <%s> stay for a later write-back: the user store "
                                "cannot be reached."),
                           kFunction, static_cast<int>(m_oFSChanges.GetCount()), (LPCWSTR)m_sUser));
        return ERROR_FILE_OFFLINE;
    }
    const CString sBase = FSChangeBase(*this);
    const CString sProfile = sBase.Left(sBase.GetLength() - 1);
    const BOOL bPreserve = SecurityPreservationOn();
    ACLController acl(m_sUser, m_sSID, sProfile);
    acl.SetEnabled(bPreserve);
    const CString sSecurityFolder = sProfile + kSecurityFolder;
    const CString sLocalSecurity = sSecurityFolder + kLocalSecurityFile;
    const CString sStoreSecurity = pStore->GetStorePath() + kStoreSecurityFile;
    // Must come before the replay, which adds to and removes from the saved entries. Read later,
    // the file could bring back entries of items the replay has just deleted.
    if (bPreserve) ReadSavedSecurity(acl, sSecurityFolder, sLocalSecurity, sStoreSecurity);

    // One object serves both passes, so that the blocked paths and the unwritten count carry over
    // from folders to files.
    CReplay replay(*pStore, sBase, pDescriptions, acl, bPreserve, mirrored, bIgnoreMirrored);
    for (BOOL bFolders : {TRUE, FALSE}) {
        for (POSITION pos = m_oFSChanges.GetHeadPosition(); pos;) {
            // GetNext moves pos on before the entry is replayed, so removing the node at the saved
            // position leaves the walk intact.
            POSITION at = pos;
            CPtr<CFSChange> change = m_oFSChanges.GetNext(pos);
            // Both sides are reduced to true or false first, since a BOOL may hold any nonzero
            // value for true.
            if ((change->m_bIsDirectory != 0) != (bFolders != 0)) continue;
            if (replay.Replay(*change)) m_oFSChanges.RemoveAt(at);
        }
    }

    DWORD result = ERROR_SUCCESS;
    if (bPreserve) result = WriteSavedSecurity(acl, sLocalSecurity, sStoreSecurity);
    // The caller must know: a logoff that deletes the cached profile would lose these changes.
    if (replay.Unwritten() > 0) {
        LogError(Formatted(TEXT("%S: %d recorded file changes of <%s> could not be written to the user store and "
                                "stay for a later write-back."),
                           kFunction, replay.Unwritten(), (LPCWSTR)m_sUser));
        // An error from saving the security file is kept, as it is the more specific one; the
        // unwritten entries have been logged either way.
        if (result == ERROR_SUCCESS) result = ERROR_PARTIAL_COPY;
    }
    // Released before the flush, so that threads recording new changes need not wait for it. The
    // flush also runs after a partial write-back, because the entries that did succeed changed the
    // store.
    lock.Unlock();
    if (KavPendingArea* pArea = pStore->GetPendingArea()) pArea->FlushChangedItemList();
    return result;
}
