// The file change list of a streamed profile folder: one entry per changed object, identified by
// its file reference number and kept in an order the write-back replays literally: a folder
// before everything beneath it, a renamed file at the end, objects created and deleted within the
// session gone. All walks and changes hold the list lock (a recursive critical section).
#include "SessionState/JitThreadInfo.h"

#include <new>

#include "Common/FileReplacement.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Configuration/KavConfig.h"
#include "Configuration/PathExclusion.h"
#include "Streaming/FileChangePaths.h"

namespace {

// These two reparse tags tell a junction or mount point and a symbolic link from other reparse
// points. The directory walk leaves out folders that carry either; folders with another tag are
// still entered.
constexpr DWORD kTagMountPoint = 0xA0000003;
constexpr DWORD kTagSymbolicLink = 0xA000000C;

// Callers test this before they build costly log strings, so that the formatting is skipped when
// logging is off.
BOOL LoggingEnabled() {
    return KavConfig::GetInstance().GetLoggingEnabled() != 0;
}

// What the event did, for the log; built only when logging is enabled.
CString ChangeText(DWORD nChange) {
    if (!LoggingEnabled()) return CString();
    CString s;
    if (nChange & FS_CHANGE_CREATED) s += TEXT("CREATE ");
    if (nChange & FS_CHANGE_DELETED) s += TEXT("DELETE ");
    if (nChange & FS_CHANGE_MODIFIED) s += TEXT("CHANGE ");
    if (nChange & FS_CHANGE_ATTRIBUTES) s += TEXT("CHANGE_ATTR_TIME ");
    if (nChange & FS_CHANGE_RENAMED) s += TEXT("RENAME ");
    return s;
}

// The part of sPath after sBase (which ends with a backslash), when sPath lies beneath it.
BOOL MakeRelative(CString& sPath, const CString& sBase) {
    if (sPath.GetLength() <= sBase.GetLength() || sPath.Left(sBase.GetLength()).CompareNoCase(sBase) != 0)
        return FALSE;
    sPath = sPath.Mid(sBase.GetLength());
    return TRUE;
}

// The entry of the object that has the id now. A deleted object's entry is passed over: the file
// system may give its id to an object made later (the host's inode numbers come back), which is
// another object, and merged into the deleted one's entry its creation would never be written.
POSITION FindEntry(CList<CPtr<CFSChange>>& list, ULONGLONG nFRN) {
    for (POSITION pos = list.GetHeadPosition(); pos;) {
        POSITION at = pos;
        const CFSChange& entry = *list.GetNext(pos);
        if (entry.m_nFRN == nFRN && !(entry.m_nChange & FS_CHANGE_DELETED)) return at;
    }
    return nullptr;
}

// Gives a null pointer when memory runs out. Callers test for that and return before they touch
// the list, so the event is dropped and the list stays as it was.
CPtr<CFSChange> NewEntry(ULONGLONG nFRN, const CString& sOld, const CString& sNew, DWORD nChange,
                         BOOL bIsDirectory, FILETIME time) {
    CPtr<CFSChange> entry(new (std::nothrow) CFSChange);
    if (!entry) return entry;
    entry->m_nFRN = nFRN;
    entry->m_sOldPath = sOld;
    entry->m_sNewPath = sNew;
    entry->m_nChange = nChange;
    entry->m_bIsDirectory = bIsDirectory ? 1 : 0;
    entry->m_time = time;
    return entry;
}

}  // namespace

// Merges one event into the list. The paths come in as full paths and are stored relative to the
// profile folder. If the object has a live entry, the event's bits are folded into it in the order
// rename, delete, modify, attributes; otherwise a new entry is appended. The two exclusion flags
// matter for renames only, where they turn a move across the border of what is kept into a
// creation or a removal.
void CJitThreadInfo::AddFSChange(ULONGLONG nFRN, FILETIME time, DWORD nChange, BOOL bIsDirectory, CString sSource,
                                 CString sTarget, BOOL bSourceExcluded, BOOL bTargetExcluded) {
    // MakeRelative shortens sTarget below, but the walk over a moved-in folder needs the full
    // path.
    const CString sTargetAsGiven = sTarget;
    const CString sBase = FSChangeBase(*this);
    const BOOL bSourceInside = MakeRelative(sSource, sBase);
    const BOOL bTargetInside = MakeRelative(sTarget, sBase);
    // An event with one path inside is kept, because it may be a move across the profile's border.
    // A side that lies outside keeps its full path.
    if (!bSourceInside && !bTargetInside) return;

    // The helpers called below take this lock again on the same thread, which works because the
    // critical section is recursive. Holding it from lookup to insertion keeps two events for one
    // object from both appending an entry.
    CSingleLock lock(&m_csFSChanges);
    if (!lock.Lock()) return;
    POSITION pos = FindEntry(m_oFSChanges, nFRN);
    if (pos) {
        CPtr<CFSChange> entry = m_oFSChanges.GetAt(pos);
        if (nChange & FS_CHANGE_RENAMED) {
            // The path before this rename is needed to find the entries of a folder's content, so
            // it is read before m_sNewPath changes. After Docs to Files to Work, the second event
            // finds "Files" here, not "Docs".
            const CString sRemembered = CurrentPath(*entry);
            entry->m_nChange |= FS_CHANGE_RENAMED;
            if (bTargetExcluded) {
                // Moved out: an object made in the session goes (with its content); one that was
                // there before is deleted from the store by the write-back.
                if (entry->m_nChange & FS_CHANGE_CREATED)
                    DeleteFSListEntry(entry->m_nFRN, entry->m_bIsDirectory, time);
                // Cleared only after DeleteFSListEntry, which takes the folder's current path from
                // this entry to find its content. A RENAMED bit with an empty new path is how the
                // list records an object that was moved out.
                entry->m_sNewPath.Empty();
            } else {
                // The old path stays, so a chain of renames folds into one: a to b to c leaves old
                // path a and new path c.
                entry->m_sNewPath = sTarget;
                // An event later than the time held in the entry also marks the object as
                // modified. The entry's own time is not advanced here.
                if (CompareFileTime(&entry->m_time, &time) < 0) entry->m_nChange |= FS_CHANGE_MODIFIED;
                if (!entry->m_bIsDirectory) {
                    // At the tail the file stands behind whatever folder entry it may have been
                    // moved into. From here on pos no longer names a list element and must not be
                    // used.
                    m_oFSChanges.RemoveAt(pos);
                    m_oFSChanges.AddTail(entry);
                } else {
                    // The content is renamed first, so that the folder then stands before all
                    // of it, whatever path it had.
                    if (!sRemembered.IsEmpty()) RenameFSSubObjects(entry->m_nFRN, sRemembered, sTarget);
                    AdvanceListPositionIfNecessary(entry, sTarget, pos);
                }
                if (LoggingEnabled())
                    LogInfo(LOG_CLASS_FS_NOTIFICATION,
                            Formatted(TEXT("%S: Got a rename event for an existing object. Src: '%s', "
                                           "tgt: '%s'"),
                                      "CJitThreadInfo::AddFSChange", (LPCWSTR)entry->m_sOldPath,
                                      (LPCWSTR)entry->m_sNewPath));
            }
        }
        if (nChange & FS_CHANGE_DELETED) {
            if (entry->m_nChange & FS_CHANGE_CREATED) {
                // The entry is looked up again instead of using pos, because a rename bit in the
                // same event may already have moved it to the tail or removed it from the list.
                if (POSITION at = m_oFSChanges.Find(entry)) m_oFSChanges.RemoveAt(at);
                if (LoggingEnabled())
                    LogInfo(LOG_CLASS_FS_NOTIFICATION,
                            TEXT("AddFSChange: Got a delete event for an object which was created in the "
                                 "session. Path=") +
                                sSource);
                // Created and deleted within the session leaves nothing to write, so this path
                // returns without a change notification.
                return;
            }
            if (entry->m_sOldPath.IsEmpty()) entry->m_sOldPath = sSource;
            entry->m_nChange |= FS_CHANGE_DELETED;
            entry->m_time = time;
        }
        // A creation reported for an object that already has a live entry counts as a
        // modification; the CREATED bit is set only when an entry is first made.
        if (nChange & (FS_CHANGE_CREATED | FS_CHANGE_MODIFIED)) {
            if (entry->m_sOldPath.IsEmpty()) entry->m_sOldPath = sSource;
            entry->m_nChange |= FS_CHANGE_MODIFIED;
        }
        if (nChange & FS_CHANGE_ATTRIBUTES) {
            if (entry->m_sOldPath.IsEmpty()) entry->m_sOldPath = sSource;
            entry->m_nChange |= FS_CHANGE_ATTRIBUTES;
        }
        const CString sNew = (nChange & FS_CHANGE_RENAMED) ? sTarget : entry->m_sNewPath;
        // This call's hold on the lock ends before logging and ChangeNotify. During the walk over
        // a moved-in folder the outer AddFSChange still holds it, since each Unlock gives back one
        // level only.
        lock.Unlock();
        LogInfo(LOG_CLASS_FS_NOTIFICATION,
                TEXT("AddFSChange: Got a FS change for an existing object. Profile dir=") + sBase +
                    TEXT(", poFSChange->m_sOldPath=") + entry->m_sOldPath +
                    TEXT(", poFSChange->m_sNewPath=") + sNew + TEXT(", Change=") + ChangeText(nChange));
        ChangeNotify(1);
        return;
    }

    if (!(nChange & FS_CHANGE_RENAMED)) {
        DWORD nBits = nChange & FS_CHANGE_CREATED;
        // An object first heard of in an event that both creates and deletes it (0x11) never gets
        // an entry.
        if (nBits && (nChange & FS_CHANGE_DELETED)) return;
        if (nChange & FS_CHANGE_DELETED) nBits |= FS_CHANGE_DELETED;
        if (nChange & FS_CHANGE_MODIFIED) nBits |= FS_CHANGE_MODIFIED;
        if (nChange & FS_CHANGE_ATTRIBUTES) nBits |= FS_CHANGE_ATTRIBUTES;
        CPtr<CFSChange> entry = NewEntry(nFRN, sSource, sTarget, nBits, bIsDirectory, time);
        if (!entry) return;
        m_oFSChanges.AddTail(entry);
    } else if (bSourceExcluded) {
        // Moved in from a place that is not kept: the object, and a folder's whole content, are new.
        CPtr<CFSChange> entry = NewEntry(nFRN, sTarget, CString(), FS_CHANGE_CREATED, bIsDirectory, time);
        if (!entry) return;
        m_oFSChanges.AddTail(entry);
        if (bIsDirectory) AddDirectoryObjectsRecursivly(sTargetAsGiven, TRUE, TRUE, FS_CHANGE_CREATED, nullptr);
    } else if (bTargetExcluded) {
        // The empty new path marks the move out, in the same form as for an object that already
        // had an entry.
        CPtr<CFSChange> entry = NewEntry(nFRN, sSource, CString(), FS_CHANGE_RENAMED, bIsDirectory, time);
        if (!entry) return;
        m_oFSChanges.AddTail(entry);
    } else {
        CPtr<CFSChange> entry = NewEntry(nFRN, sSource, sTarget, FS_CHANGE_RENAMED, bIsDirectory, time);
        if (!entry) return;
        POSITION at = m_oFSChanges.AddTail(entry);
        if (bIsDirectory) {
            // The folder had no entry of its own, but objects inside it may have been recorded
            // earlier under its old name. Their paths are changed first, because the position
            // check that follows compares against the new name.
            RenameFSSubObjects(nFRN, sSource, sTarget);
            AdvanceListPositionIfNecessary(entry, sTarget, at);
        }
    }
    lock.Unlock();
    ChangeNotify(1);
    LogInfo(LOG_CLASS_FS_NOTIFICATION, TEXT("AddFSChange: Got a FS change for a new object. Profile dir=") +
                                           sBase + TEXT(": src=") + sSource + TEXT(": tgt=") + sTarget +
                                           TEXT(": Change=") + ChangeText(nChange));
}

// The path is passed as the source, since that is where AddFSChange takes the path of an event
// that is not a rename. A folder is entered before its content, and all of them carry the same
// given time.
void CJitThreadInfo::AddPublishedObjects(ULONGLONG nFRN, FILETIME time, BOOL bIsDirectory, const CString& sTarget) {
    AddFSChange(nFRN, time, FS_CHANGE_MODIFIED, bIsDirectory, sTarget, CString(), FALSE, FALSE);
    if (bIsDirectory) AddDirectoryObjectsRecursivly(sTarget, TRUE, FALSE, FS_CHANGE_MODIFIED, &time);
}

// Walks the folder depth first and reports each kept object to AddFSChange before going into it,
// so parents are listed ahead of their content. Takes a full path; trailing backslashes are cut so
// that joined paths have just one. Returns the error when the folder cannot be listed, or the one
// that stopped the walk.
DWORD CJitThreadInfo::AddDirectoryObjectsRecursivly(CString sFolder, BOOL bLogFailure, BOOL bLogExclusions,
                                                    DWORD nChange, const FILETIME* pTime) {
    while (sFolder.Right(1) == TEXT("\\")) sFolder = sFolder.Left(sFolder.GetLength() - 1);
    WIN32_FIND_DATAW data{};
    HANDLE hFind = nullptr;
    DWORD rc = FindFirstFileAPIWrapper(sFolder + TEXT("\\*.*"), &data, &hFind, FALSE, bLogFailure);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD result = ERROR_SUCCESS;
    do {
        const CString sName = data.cFileName;
        // What a killed build or replacement left is never data.
        if (sName == TEXT(".") || sName == TEXT("..") || IsReplacementName(sName)) continue;
        const CString sPath = sFolder + TEXT("\\") + sName;
        const BOOL bIsDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // The find data holds the reparse tag in dwReserved0 only when the reparse attribute is
        // set, hence the attribute test first. Entering such a link could lead out of the profile
        // or round in a circle.
        if (bIsDirectory && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            (data.dwReserved0 == kTagMountPoint || data.dwReserved0 == kTagSymbolicLink)) {
            if (bLogExclusions)
                LogInfo(LOG_CLASS_FS_ACTIONS,
                        TEXT("AddDirectoryObjectsRecursivly: Source file <") + sPath +
                            (data.dwReserved0 == kTagMountPoint ? TEXT("> is a mount point. Ignoring...")
                                                                : TEXT("> is a symbolic link. Ignoring...")));
            continue;
        }
        int bExcluded = 0;
        if (IsFSPathExcluded(sPath, bIsDirectory, 0, &bExcluded, nullptr, nullptr, nullptr, bLogFailure,
                             bLogExclusions) != ERROR_SUCCESS)
            continue;
        if (!bExcluded) {
            CString sProfile;
            unsigned nOffset = 0;
            // Only the return code matters here: a path that cannot be assigned to a profile stops
            // the walk.
            rc = ExtractProfileInformationFromFSPath(sPath, &sProfile, &nOffset, FALSE, FALSE);
            if (rc != ERROR_SUCCESS) {
                LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                           TEXT("AddDirectoryObjectsRecursivly: Could not determine user path."));
                result = rc;
                // Leaves the loop instead of returning, so that the find handle is still closed.
                break;
            }
            // Attributes only and the link itself: opening a stub for data would have it filled.
            BY_HANDLE_FILE_INFORMATION info{};
            if (ReadObjectIdentity(sPath, &info) != ERROR_SUCCESS) {
                LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                           TEXT("AddDirectoryObjectsRecursivly: Could not determine FRN of file: <") + sPath +
                               TEXT(">. Ignoring."));
            } else {
                // With pTime every object gets that one time; without it each gets its own last
                // write time. Both exclusion flags are FALSE because excluded paths were filtered
                // out above.
                AddFSChange(FileReferenceNumber(info), pTime ? *pTime : data.ftLastWriteTime, nChange, bIsDirectory,
                            sPath, CString(), FALSE, FALSE);
            }
        }
        // Included objects may lie beneath an excluded folder.
        if (bIsDirectory) {
            rc = AddDirectoryObjectsRecursivly(sPath, bLogFailure, bLogExclusions, nChange, pTime);
            // A subfolder that has vanished or may not be read is passed over and its siblings are
            // still walked; any other error ends the walk and is handed up.
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND &&
                rc != ERROR_ACCESS_DENIED) {
                result = rc;
                break;
            }
        }
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    return result;
}

// Puts a renamed folder in front of the first entry that lies beneath its new path. The list
// [Files\a, Files\b, Files] becomes [Files, Files\a, Files\b]. If the walk meets the folder itself
// first, it already stands early enough and nothing moves. pos must be the folder's own position
// in the list, and the content must already carry its new paths.
void CJitThreadInfo::AdvanceListPositionIfNecessary(CFSChange* pFolder, const CString& sFolder, POSITION pos) {
    CSingleLock lock(&m_csFSChanges);
    if (!lock.Lock() || !pos) return;
    for (POSITION walk = m_oFSChanges.GetHeadPosition(); walk;) {
        POSITION at = walk;
        CFSChange* pEntry = m_oFSChanges.GetNext(walk);
        if (pEntry == pFolder) return;
        if (!IsBeneathFolder(CurrentPath(*pEntry), sFolder)) continue;
        // Holds the folder in a CPtr of its own before the list element that refers to it is
        // removed.
        CPtr<CFSChange> folder(pFolder);
        m_oFSChanges.RemoveAt(pos);
        m_oFSChanges.InsertBefore(at, folder);
        if (LoggingEnabled())
            LogInfo(LOG_CLASS_FS_ACTIONS, TEXT("AdvanceListPositionIfNecessary: List move of object <") +
                                              CurrentPath(*folder) + TEXT("> in front of object <") +
                                              CurrentPath(*pEntry) + TEXT(">."));
        return;
    }
}

// Takes an object out of the session's result: an entry created in the session is removed, an
// older one stays and is marked deleted. For a folder the same is then done to everything beneath
// it. Without a live entry for the number nothing happens, not even to content.
void CJitThreadInfo::DeleteFSListEntry(ULONGLONG nFRN, BOOL bIsDirectory, FILETIME time) {
    CSingleLock lock(&m_csFSChanges);
    if (!lock.Lock()) return;
    POSITION pos = FindEntry(m_oFSChanges, nFRN);
    if (!pos) return;
    CPtr<CFSChange> entry = m_oFSChanges.GetAt(pos);
    // Read before the entry is changed or removed, because the content is found by this path.
    const CString sCurrent = CurrentPath(*entry);
    if (entry->m_nChange & FS_CHANGE_CREATED) {
        m_oFSChanges.RemoveAt(pos);
        LogInfo(LOG_CLASS_FS_ACTIONS, TEXT("DeleteFSListEntry: Deleting entry for object <") + sCurrent +
                                          TEXT("> (might have been moved out of a monitored directory)."));
    } else {
        entry->m_nChange |= FS_CHANGE_DELETED;
        entry->m_time = time;
        LogInfo(LOG_CLASS_FS_ACTIONS,
                TEXT("DeleteFSListEntry: Marking object <") + entry->m_sOldPath +
                    TEXT("> as deleted (might have been moved out of a monitored directory)."));
    }
    if (bIsDirectory || entry->m_bIsDirectory) DeleteFSSubObjects(sCurrent, time);
}

// One pass over the list covers all depths, since the test is on the path prefix: for Docs both
// "Docs\a" and "Docs\x\b" match, while "Docs2\a" and Docs itself do not.
void CJitThreadInfo::DeleteFSSubObjects(const CString& sFolder, FILETIME time) {
    CSingleLock lock(&m_csFSChanges);
    if (!lock.Lock()) return;
    for (POSITION pos = m_oFSChanges.GetHeadPosition(); pos;) {
        // GetNext has moved pos on before the element at this position may be removed, so the walk
        // can go on.
        POSITION at = pos;
        CPtr<CFSChange> entry = m_oFSChanges.GetNext(pos);
        const CString sPath = CurrentPath(*entry);
        if (!IsBeneathFolder(sPath, sFolder)) continue;
        if (entry->m_nChange & FS_CHANGE_CREATED) {
            m_oFSChanges.RemoveAt(at);
            LogInfo(LOG_CLASS_FS_ACTIONS, TEXT("DeleteFSSubObjects: Deleting entry for object <") + sPath +
                                              TEXT("> (was probably moved out of a monitored directory)."));
        } else {
            entry->m_nChange |= FS_CHANGE_DELETED;
            entry->m_time = time;
            LogInfo(LOG_CLASS_FS_ACTIONS,
                    TEXT("DeleteFSSubObjects: Marking object <") + sPath +
                        TEXT("> as deleted (was probably moved out of a monitored directory)."));
        }
    }
}

// Carries a folder's rename into the entries of its content. With Docs renamed to Files, Mid(4) of
// "Docs\a.txt" gives "\a.txt", which makes "Files\a.txt". Old and new path are tested separately:
// an entry that went from "Docs\a" to "Pics\a" becomes "Files\a" to "Pics\a". The order of the
// list is left alone; AdvanceListPositionIfNecessary sees to that.
void CJitThreadInfo::RenameFSSubObjects(ULONGLONG nFRN, const CString& sOldFolder, const CString& sNewFolder) {
    CSingleLock lock(&m_csFSChanges);
    if (!lock.Lock()) return;
    for (POSITION pos = m_oFSChanges.GetHeadPosition(); pos;) {
        CFSChange* pEntry = m_oFSChanges.GetNext(pos);
        if (pEntry->m_nFRN == nFRN) continue;
        const CString sBefore = CurrentPath(*pEntry);
        BOOL bChanged = FALSE;
        if (IsBeneathFolder(pEntry->m_sOldPath, sOldFolder)) {
            pEntry->m_sOldPath = sNewFolder + pEntry->m_sOldPath.Mid(sOldFolder.GetLength());
            bChanged = TRUE;
        }
        if (!pEntry->m_sNewPath.IsEmpty() && IsBeneathFolder(pEntry->m_sNewPath, sOldFolder)) {
            pEntry->m_sNewPath = sNewFolder + pEntry->m_sNewPath.Mid(sOldFolder.GetLength());
            bChanged = TRUE;
        }
        if (bChanged)
            LogInfo(LOG_CLASS_FS_ACTIONS, TEXT("RenameFSSubObjects: Renamed an existing list entry (probably "
                                               "due to a directory rename). "
                                               "Pre-Rename: <") +
                                              sBefore + TEXT("> Post-Rename: <") + CurrentPath(*pEntry) +
                                              TEXT(">."));
    }
}

CString FSChangeBase(const CJitThreadInfo& jit) {
    CString sBase = jit.GetProfileDir();
    if (sBase.Right(1) != TEXT("\\")) sBase += TEXT("\\");
    return sBase;
}

DWORD ReadObjectIdentity(const CString& sPath, BY_HANDLE_FILE_INFORMATION* pInfo) {
    CString sLong = sPath;
    AddLongPathPrefix(sLong);
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. Sharing read, write and
    // delete keeps this short open from getting in the way of other programs using the object.
    HANDLE h = CreateFileW(sLong, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    // The error code is read before CloseHandle, which could overwrite it.
    DWORD rc = GetFileInformationByHandle(h, pInfo) ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    return rc;
}
