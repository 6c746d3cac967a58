// The folder handler: the stored folder of an object folder as a mirror or a merge of the local one.
#include <map>
#include <string>

#include "Common/CallSwitches.h"
#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileReplacement.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Configuration/KavConfig.h"
#include "Configuration/ProfileVariables.h"
#include "CopyEngine/CopyEngine.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsFileHandlers.h"
#include "CpsEngine/CpsHelpers.h"
#include "CpsEngine/CpsStore.h"
#include "CpsEngine/CpsUserData.h"

namespace {

// FindCPSDataFolder tolerates these two names beside the stored folder; another loose file there
// makes it reject the object folder. The comparison ignores case, so "Thumbs.db" matches as well.
BOOL IsShellFile(const CString& sName) {
    return sName.CompareNoCase(TEXT("THUMBS.DB")) == 0 || sName.CompareNoCase(TEXT("DESKTOP.INI")) == 0;
}

// Map key for a file name, lowered so that names match without regard to case: "Docs" and "DOCS"
// give the same key. Lookups must go through this function too, or an entry differing only in case
// would look missing and a mirror would delete it.
std::u16string Key(const WCHAR* pszName) {
    CString s(pszName);
    s.MakeLower();
    return std::u16string(s.GetString());
}

// A source entry the copy passes over: a mount point or a directory link (entering either could
// leave the folder or loop), and a file link (its target may lie anywhere).
BOOL IsLink(const WIN32_FIND_DATAW& data) {
    // dwReserved0 carries the reparse tag only when this attribute is set, so the attribute has to
    // be tested before the tag is read.
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return FALSE;
    // Directories with other reparse tags are not links here, so the walk treats them as ordinary
    // folders. Directory junctions carry the mount point tag as well and are passed over.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT || data.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
    return data.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

// The entries of a folder other than "." and ".."; 0 with none when it does not exist.
DWORD ListFolder(const CString& sFolder, std::vector<WIN32_FIND_DATAW>* pEntries, BOOL bLogFailure) {
    // Cleared first, so a caller that reuses a vector gets no entries of an earlier folder, even
    // when the search below fails.
    pEntries->clear();
    WIN32_FIND_DATAW data{};
    HANDLE hFind = INVALID_HANDLE_VALUE;
    if (DWORD rc =
            FindFirstFileAPIWrapper(sFolder + TEXT("\\*"), &data, &hFind, kMissingIsSuccess, bLogFailure))
        return rc;
    // With kMissingIsSuccess a folder that does not exist comes back as success without a handle.
    // There is nothing to enumerate or close then, and the list stays empty.
    if (hFind == INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
    do {
        // Compared character by character so that just "." and ".." drop out; a name such as
        // ".git" or "..old" is a real entry. The continue jumps to the loop condition, so the next
        // entry is still fetched.
        if ((data.cFileName[0] == L'.' && data.cFileName[1] == 0) ||
            (data.cFileName[0] == L'.' && data.cFileName[1] == L'.' && data.cFileName[2] == 0))
            continue;
        pEntries->push_back(data);
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    return ERROR_SUCCESS;
}

// Where a level's destination stands when the walk comes to it. A missing folder is built whole
// under its sibling name (CNewFolderBuild); in a folder being built nothing else writes, so its
// files go straight under their names and nothing there is listed or cleaned up.
enum class Destination { Unknown, Found, Missing, InBuild };

// The settings of one copy, unchanged during the walk; Level and Fill call each other to descend.
// The exclusion lists are borrowed and must outlive the walk. Instances are built by position, so
// the order of the members matters: two swapped BOOL values would still compile.
struct CopyWalk {
    const CStringList* pFolderExclusions;
    const CStringList* pFileExclusions;
    BOOL bRecurse;
    BOOL bMirror;
    BOOL bLogFailure;
    BOOL bLogSuccess;

    // sPath is the name under the exclusion base, not the path being read or written. That lets
    // the same rules match whether the walk reads the local folder or the stored one.
    BOOL Excluded(const CString& sPath, BOOL bDirectory) const {
        const int nLog = bLogSuccess ? 1 : 0;
        return bDirectory ? CPSIsFolderExcluded(sPath, pFolderExclusions, nLog)
                          : CPSIsFileExcluded(sPath, pFileExclusions, nLog);
    }

    DWORD Copy(const CString& sSource, const CString& sDestination, const CString& sBase,
               Destination where = Destination::Unknown) const {
        // A missing source means opposite things to the two modes. A mirror makes the destination
        // match by deleting it whole, without looking at the exclusions; a merge has nothing to
        // add and leaves the destination alone.
        if (!IsDirectoryExistent(sSource, nullptr)) {
            if (!bMirror) return ERROR_SUCCESS;
            return DeleteDirectory(sDestination, kMissingIsSuccess, kWholeFolder, bLogFailure, bLogSuccess,
                                   kLiveHiveToo);
        }
        // The 0 marks the top of the walk, whose attributes no listing has supplied. A subfolder
        // cannot be mistaken for it, since its attributes contain at least the directory bit.
        return Level(sSource, sDestination, sBase, where, 0);
    }

    // nAttributes: the source folder's, as its parent's listing found them; 0 for the top.
    DWORD Level(const CString& sSource, const CString& sDestination, const CString& sBase, Destination where,
                DWORD nAttributes) const {
        // Callers that do not know the state leave it Unknown and it is looked up here; below the
        // top, the parent's listing has already settled it. A bare drive such as "D:", which is
        // what trimming leaves of "D:\", counts as found without a lookup.
        if (where == Destination::Unknown)
            where = (sDestination.GetLength() == 2 && sDestination[1] == L':') ||
                            IsDirectoryExistent(sDestination, nullptr)
                        ? Destination::Found
                        : Destination::Missing;
        // An existing folder is filled in place, and its own listing decides what to copy and, in
        // a mirror, what to delete.
        if (where == Destination::Found) return Fill(sSource, sDestination, sBase, false);
        // A folder above this one is still being built, so this one is created directly under its
        // final name. Publishing the outermost build brings it along.
        if (where == Destination::InBuild) {
            if (DWORD rc = MakeInBuild(sSource, sDestination, nAttributes)) return rc;
            return Fill(sSource, sDestination, sBase, true);
        }
        // Nothing exists under the final name yet, so the folder is filled under the build's own
        // path and gets its name at the end. An interrupted copy therefore leaves no half-filled
        // folder under the real name.
        CNewFolderBuild build;
        // A subfolder passes on the attributes found by its parent's listing. The top has none, so
        // BeginTop is given the source folder instead.
        DWORD rc = nAttributes ? build.Begin(sDestination, nAttributes)
                               : build.BeginTop(sDestination, sSource, bLogFailure);
        if (rc != ERROR_SUCCESS) {
            if (bLogFailure)
                LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                                TEXT("CPSCopyDirectory: making the new folder <") + build.Path() +
                                    TEXT("> failed with: "),
                                rc);
            return rc;
        }
        // Only the destination changes to the build path. The exclusion base stays as it was, so
        // the temporary name does not affect which entries are excluded.
        rc = Fill(sSource, build.Path(), sBase, true);
        // A build takes its name whatever its copies met, as a folder copied in place keeps them.
        const DWORD rcPublish = build.Publish();
        if (rcPublish != ERROR_SUCCESS && bLogFailure)
            LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                            TEXT("CPSCopyDirectory: renaming <") + build.Path() + TEXT("> to <") + sDestination +
                                TEXT("> failed with: "),
                            rcPublish);
        // The error from filling wins over one from the rename, as it came first and tells more
        // about the cause. The rename error has been logged above if logging is on.
        return rc != ERROR_SUCCESS ? rc : rcPublish;
    }

    DWORD MakeInBuild(const CString& sSource, const CString& sDestination, DWORD nAttributes) const {
        // The top of a build, as ExportMirror starts it, arrives with 0 and takes its attributes
        // from the source folder itself.
        if (!nAttributes) return CreateDirectoryWithAttributes(sDestination, sSource, bLogFailure, FALSE);
        if (DWORD rc = CreateNewDirectoryAPIWrapper(sDestination, bLogFailure, FALSE)) return rc;
        // The directory bit is removed because creating the folder has already set it. A plain
        // folder with attributes 0x10 leaves 0, and the extra call to set attributes is saved.
        const DWORD nCopied = nAttributes & COPYABLE_ATTRIBUTES & ~FILE_ATTRIBUTE_DIRECTORY;
        return nCopied ? SetFileAttributesAPIWrapper(sDestination, nCopied, bLogFailure, FALSE) : ERROR_SUCCESS;
    }

    // bBuilt: sDestination is being built and holds nothing yet.
    DWORD Fill(const CString& sSource, const CString& sDestination, const CString& sBase, bool bBuilt) const {
        // The order within a level matters: files are copied first, then a mirror deletes what is
        // surplus, and the subfolders come last. A failed listing, copy or deletion returns before
        // the later steps, so a mirror that could not copy a file deletes nothing at this level.
        std::vector<WIN32_FIND_DATAW> source, destination;
        if (DWORD rc = ListFolder(sSource, &source, bLogFailure)) return rc;
        // A folder being built is not listed. Its destination list stays empty, so each file
        // counts as new and the deletion pass below finds nothing to do.
        if (!bBuilt) {
            if (DWORD rc = ListFolder(sDestination, &destination, bLogFailure)) return rc;
        }
        // The values point into the destination vector, which must not grow or shrink while this
        // map is in use.
        std::map<std::u16string, const WIN32_FIND_DATAW*> there;
        for (const auto& d : destination) there.emplace(Key(d.cFileName), &d);

        // Holds the source entries that passed the link and exclusion tests, including files that
        // turn out to need no copy and subfolders that are not entered. The deletion pass compares
        // the destination with it.
        std::map<std::u16string, BOOL> kept;  // name -> is a directory
        struct Subfolder {
            CString sName;
            DWORD nAttributes;
            Destination where;
        };
        // Subfolders are put off until after the deletion pass. Where the source has a folder "A"
        // and the destination a file "A", a mirror must remove the file before the folder can take
        // that name.
        std::vector<Subfolder> subfolders;
        for (const auto& s : source) {
            // What a killed copy or build left is never data.
            if (IsReplacementName(s.cFileName)) continue;
            const CString sName(s.cFileName);
            const CString sItem = sSource + TEXT("\\") + sName;
            const BOOL bDirectory = (s.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            // A link is skipped before it can enter kept. In a mirror, a destination entry of the
            // same name is therefore deleted as surplus unless an exclusion names it.
            if (IsLink(s)) {
                if (bLogSuccess)
                    LogInfo(LOG_CLASS_FS_ACTIONS, TEXT("CPSCopyDirectory: Source file <") + sItem +
                                                      (s.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT
                                                           ? TEXT("> is a mount point. Ignoring...")
                                                           : TEXT("> is a symbolic link. Ignoring...")));
                continue;
            }
            // An excluded entry is not recorded in kept either. The deletion pass tests the
            // exclusions itself, so the destination's entry of that name and kind still survives a
            // mirror.
            if (Excluded(sBase + TEXT("\\") + sName, bDirectory)) continue;
            kept.emplace(Key(s.cFileName), bDirectory);
            const auto it = there.find(Key(s.cFileName));
            const bool bThere = it != there.end();
            // The kind matters as well as the name: a file in the destination does not count as
            // the existing copy of a source folder.
            const bool bThereFolder = bThere && (it->second->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
            if (bDirectory) {
                // Missing also covers a destination file with the folder's name. Inside a build
                // the state is InBuild at every depth, so one publish at the top is enough.
                subfolders.push_back({sName, s.dwFileAttributes,
                                      bBuilt         ? Destination::InBuild
                                      : bThereFolder ? Destination::Found
                                                     : Destination::Missing});
                continue;
            }
            // Stays TRUE when the destination has no file of this name, as there is no time to
            // compare with.
            BOOL bCopy = TRUE;
            if (bThere && !bThereFolder) {
                // CompareFileTime gives -1, 0 or 1. For a source written at 10:00 and a
                // destination written at 12:00 it gives -1: a mirror copies, a merge does not.
                // Equal times give 0 and both modes skip the file, so a change that leaves the
                // write time alone is not noticed.
                const LONG nCompare = CompareFileTime(&s.ftLastWriteTime, &it->second->ftLastWriteTime);
                // A merge never puts an older copy over a newer one.
                bCopy = bMirror ? nCompare != 0 : nCompare > 0;
            }
            if (!bCopy) continue;
            // The walk's listings answer what a copy of its own would look up again.
            CopyLanding landing;
            // This is decided by name, from the listing made at the start of the level: it is set
            // when the destination had no entry of this name, even if the folder itself is an old
            // one.
            landing.bIntoNewFolder = !bThere;
            landing.bFolderBeingBuilt = bBuilt;
            if (DWORD rc = CopyKnownFile(sItem, sDestination + TEXT("\\") + sName, bLogFailure, bLogFailure,
                                         kCopyFiles, s, landing)) {
                if (bLogFailure)
                    LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                                    TEXT("CPSCopyDirectory: CopyFileAPIWrapper for file <") + sItem +
                                        TEXT("> failed with: "),
                                    rc);
                // A file that cannot be copied ends this level at once, before the deletions and
                // the subfolders. Failures inside subfolders are treated more leniently further
                // down.
                return rc;
            }
        }
        // Only a mirror deletes. It goes by the destination listing taken before the copies, so
        // files that were just added are not looked at here.
        if (bMirror) {
            for (const auto& d : destination) {
                const BOOL bDirectory = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                const auto it = kept.find(Key(d.cFileName));
                // Name and kind must both match for an entry to stay. A destination file "a"
                // facing a source folder "A" has the same key but the other kind, so it is
                // deleted.
                if (it != kept.end() && it->second == bDirectory) continue;
                const CString sName(d.cFileName);
                // Tested with the kind of the destination entry, which may differ from that of a
                // source entry of the same name.
                if (Excluded(sBase + TEXT("\\") + sName, bDirectory)) continue;
                const CString sTarget = sDestination + TEXT("\\") + sName;
                const DWORD rc = bDirectory
                                     ? DeleteDirectory(sTarget, kMissingIsSuccess, kWholeFolder, bLogFailure,
                                                       bLogSuccess, kLiveHiveToo)
                                     : DeleteAnyFile(sTarget, TRUE, bLogFailure, bLogSuccess, nullptr, 1);
                if (rc != ERROR_SUCCESS) return rc;
            }
        }
        DWORD rcFirst = ERROR_SUCCESS;
        // Without recursion, subfolders are neither created nor entered. Those already in the
        // destination survive a mirror as long as the source has them too, because they were
        // entered in kept.
        if (bRecurse) {
            for (const Subfolder& sub : subfolders) {
                const DWORD rc = Level(sSource + TEXT("\\") + sub.sName, sDestination + TEXT("\\") + sub.sName,
                                       sBase + TEXT("\\") + sub.sName, sub.where, sub.nAttributes);
                // A failed subfolder does not stop its siblings, and the first error is the one
                // returned. If A succeeds, B fails with 5 and C fails with 32, all three are
                // visited and the result is 5.
                if (rc != ERROR_SUCCESS && rcFirst == ERROR_SUCCESS) rcFirst = rc;
            }
        }
        return rcFirst;
    }

    // Copies what the exclusions name from sSource into sDestination: the stored entries a new
    // mirror must keep.
    DWORD CarryExcluded(const CString& sSource, const CString& sDestination, const CString& sBase) const {
        // Walks the old stored tree and picks out only what the exclusions name. The rest is left
        // behind, because the new mirror has its own copy or the entry is gone locally.
        std::vector<WIN32_FIND_DATAW> source;
        if (DWORD rc = ListFolder(sSource, &source, bLogFailure)) return rc;
        for (const auto& s : source) {
            if (IsLink(s)) continue;
            const CString sName(s.cFileName);
            const BOOL bDirectory = (s.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            const CString sItem = sSource + TEXT("\\") + sName;
            const CString sTarget = sDestination + TEXT("\\") + sName;
            DWORD rc = ERROR_SUCCESS;
            // sBase is the local path, although the entries come from the store, so the exclusions
            // match here just as they did in the walk over the local folder.
            if (Excluded(sBase + TEXT("\\") + sName, bDirectory)) {
                if (bDirectory) {
                    // An excluded folder is carried as a whole: recursion is on whatever the
                    // definition says, and no exclusion lists are passed, so the rules that picked
                    // the folder are not applied again inside it. It runs as a merge, which
                    // deletes nothing.
                    const CopyWalk whole{nullptr, nullptr, TRUE, FALSE, bLogFailure, FALSE};
                    rc = whole.Copy(sItem, sTarget, sBase + TEXT("\\") + sName);
                } else {
                    // The new mirror lacks this folder if it no longer exists locally. It is
                    // created first, with the attributes of the stored one, so that the file has
                    // somewhere to go.
                    rc =
                        CreateDirectoryTreeWithAttributes(sDestination, sSource, bLogFailure, FALSE, nullptr);
                    if (rc == ERROR_SUCCESS)
                        rc = CopyFileWithRetries(sItem, sTarget, bLogFailure, FALSE, kForceCopy, kCopyFiles,
                                                 nullptr, nullptr);
                }
            } else if (bDirectory && bRecurse) {
                // Searches deeper for excluded entries without creating the subfolder, so one that
                // holds none leaves no empty folder behind. Without recursion only the top level
                // is searched.
                rc = CarryExcluded(sItem, sTarget, sBase + TEXT("\\") + sName);
            }
            if (rc != ERROR_SUCCESS) return rc;
        }
        return ERROR_SUCCESS;
    }
};

}  // namespace

// The three flags are reduced to 0 or 1, whatever nonzero value the definition holds, so they can
// be passed on as BOOL and appear as 0 or 1 in the log.
CCPSFolderProperties::CCPSFolderProperties(int nType, CCPSObject* pOwner, const CString& sPath,
                                           const CString& sDefault, DWORD nRecurse, DWORD nMerge,
                                           DWORD nDelete)
    : m_sPath(CPSTrimDefinitionPath(sPath)),
      m_sDefault(sDefault),
      m_nRecurse(nRecurse ? 1 : 0),
      m_nMerge(nMerge ? 1 : 0),
      m_nDelete(nDelete ? 1 : 0) {
    SetTypeAndOwner(nType, pOwner);
}

// When a variable cannot be replaced, the path is used as written instead of reporting an error.
// Callers therefore get a path in either case and have no failure to handle.
CString CCPSFolderProperties::ExpandedPath() const {
    CString sExpanded;
    if (ReplaceProfileVariables(m_sPath, &sExpanded, kLogFailure) != ERROR_SUCCESS) sExpanded = m_sPath;
    return sExpanded;
}

// A relative path belongs under the user's local profile: "AppData\Foo" becomes the profile folder
// followed by "\AppData\Foo". An absolute path is used as it is.
CString CCPSFolderProperties::LocalFolderOf(ICpsHandlerUser& user, const CString& sExpanded) const {
    if (IsAbsolutePath(sExpanded)) return sExpanded;
    return user.GetLocalProfileFolder() + TEXT("\\") + sExpanded;
}

CString CCPSFolderProperties::Arguments(const CString& sExpanded) const {
    return Formatted(TEXT("Path=<%s> Recurse=<%d> Merge=<%d> Delete=<%d>"), (LPCWSTR)sExpanded,
                     (int)m_nRecurse, (int)m_nMerge, (int)m_nDelete);
}

// The text ends inside an open angle bracket, after the compartment GUID. Callers have to append
// the closing ">" themselves.
CString CCPSFolderProperties::ObjectText() const {
    const CCPSObject* p = GetOwner();
    return p->GetObjectName() + TEXT(" GUID=<") + p->GetObjectGUID() + TEXT("> in group ") +
           p->GetCompartmentName() + TEXT(" GUID=<") + p->GetCompartmentGUID();
}

// The mark belongs to the compartment, not to the single object. DoLogOff and DoLogon set it only
// after their copy or deletion has succeeded.
void CCPSFolderProperties::MarkWritten(ICpsHandlerUser& user) const {
    user.SetCompartmentDataWritten(GetOwner()->GetParent(), 1);
}

// Takes the part after the last backslash of the expanded path: "AppData\Foo" gives "Foo", and a
// path without a backslash is its own name. It returns success in every case, which is why callers
// ignore the result.
DWORD CCPSFolderProperties::BuildExpandedCPSFolderName(CString* psName) const {
    const CString sExpanded = ExpandedPath();
    const int n = sExpanded.ReverseFind(L'\\');
    *psName = n < 0 ? sExpanded : sExpanded.Mid(n + 1);
    return ERROR_SUCCESS;
}

// Only the path can be invalid; the constructor has already brought the flags into range.
DWORD CCPSFolderProperties::CheckConsistency(BOOL bLogFailure, BOOL bLogSuccess) {
    if (m_sPath.IsEmpty()) {
        if (bLogFailure)
            LogError(
                TEXT("CCPSFolderProperties::CheckConsistency: Consistency check failed, path is empty."));
        return ERROR_INVALID_DATA;
    }
    if (bLogSuccess)
        LogInfo(TEXT("CCPSFolderProperties::CheckConsistency: Consistency check succeeded, path is set."));
    return ERROR_SUCCESS;
}

// Splits the path as the definition gives it, with its variables not replaced: "A\B\C" becomes
// path "A\B" and name "C". Without a backslash the path is empty and the whole text is the name.
DWORD CCPSFolderProperties::GetMonitoredObjects(CList<CCPSMonitoredObject>& list) {
    CCPSMonitoredObject record;
    const int n = m_sPath.ReverseFind(L'\\');
    record.m_sPath = n < 0 ? CString() : m_sPath.Left(n);
    record.m_sName = n < 0 ? m_sPath : m_sPath.Mid(n + 1);
    record.m_sCompartmentGUID = GetOwner()->GetCompartmentGUID();
    record.m_sObjectGUID = GetOwner()->GetObjectGUID();
    record.m_nType = CPS_TYPE_FOLDER;
    // For a folder record the handler value carries the recurse flag.
    record.m_nHandlerValue = m_nRecurse;
    list.AddTail(record);
    return ERROR_SUCCESS;
}

DWORD CCPSFolderProperties::CPSCopyDirectory(ICpsHandlerUser& user, CString sSource, CString sDestination,
                                             BOOL bRecurse, BOOL bMirror, CString sExclusionBase,
                                             BOOL bLogFailure, BOOL bLogSuccess) {
    // The walk joins names with its own backslash, so trailing ones must go or the paths would
    // contain doubled separators. This also turns "D:\" into the "D:" that Level recognises as a
    // drive. The strings are taken by value, so the caller's stay unchanged.
    sSource.TrimRight(TEXT("\\"));
    sDestination.TrimRight(TEXT("\\"));
    sExclusionBase.TrimRight(TEXT("\\"));
    const CopyWalk walk{
        user.GetFolderExclusions(), user.GetFileExclusions(), bRecurse, bMirror, bLogFailure, bLogSuccess};
    return walk.Copy(sSource, sDestination, sExclusionBase);
}

// sName works both ways: it brings in the name expected from the definition and takes back the
// name found in the store. An empty name with success means that the object folder exists but
// holds no stored folder; DoLogon relies on telling that from an error.
DWORD CCPSFolderProperties::FindCPSDataFolder(ICpsHandlerUser& user, CString& sName) {
    if (sName.IsEmpty()) return ERROR_INVALID_PARAMETER;
    CString sFolder = user.GetObjectFolder(*GetOwner());
    if (!IsDirectoryExistent(sFolder, nullptr)) {
        LogError(TEXT("CCPSFolderProperties::FindCPSDataFolder: Directory <") + sFolder +
                 TEXT("> doesn't exist."));
        return ERROR_PATH_NOT_FOUND;
    }
    sFolder.TrimRight(TEXT("\\"));
    const CString sPattern = sFolder + TEXT("\\*");
    std::vector<WIN32_FIND_DATAW> entries;
    if (DWORD rc = ListFolder(sFolder, &entries, kLogFailure)) return rc;
    int nFolders = 0;
    BOOL bGivenFound = FALSE;
    CString sLast;
    for (const auto& e : entries) {
        const CString sEntry(e.cFileName);
        // What a killed copy or build left is never the stored folder.
        if (IsReplacementName(e.cFileName)) continue;
        // Counts the folders and remembers the last one, which is the answer if it turns out to be
        // the only one.
        if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            ++nFolders;
            sLast = sEntry;
            if (sEntry.CompareNoCase(sName) == 0) bGivenFound = TRUE;
        } else if (!IsShellFile(sEntry)) {
            LogError(TEXT("CCPSFolderProperties::FindCPSDataFolder: Directory <") + sPattern +
                     TEXT("> contains an unexpected file <") + sEntry + TEXT(">"));
            return ERROR_INVALID_DATA;
        }
    }
    if (nFolders == 0) {
        sName.Empty();
        return ERROR_SUCCESS;
    }
    // A single folder is accepted under whatever name it has. If "Mail" is expected and only
    // "Post" is stored, the result is "Post", so data stored under another name is still found.
    if (nFolders == 1) {
        sName = sLast;
        return ERROR_SUCCESS;
    }
    // With several folders only the expected name can decide. If it is not among them the call
    // fails instead of picking one; if it is, sName already holds it and is returned unchanged
    // with a warning.
    if (!bGivenFound) {
        LogError(TEXT("CCPSFolderProperties::FindCPSDataFolder: More than one folder found in CPS store "
                      "folder of object <") +
                 ObjectText() + TEXT(">, cannot determine specified folder."));
        return ERROR_INVALID_DATA;
    }
    LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
               TEXT("CCPSFolderProperties::FindCPSDataFolder: More than one folder found in CPS store folder "
                    "of object ") +
                   ObjectText() + TEXT(">, using folder name from platform specification."));
    return ERROR_SUCCESS;
}

DWORD CCPSFolderProperties::RemoveDeletedObjectsInCPStore(ICpsHandlerUser& user,
                                                          const CString& sStoredFolder) {
    // A merge cannot tell a local item that was deleted from one that was never there, so the
    // deletions recorded during the session are applied to the stored folder separately.
    const CString sLocal = LocalFolderOf(user, ExpandedPath());
    CString sBase;
    // The base is normalised so that its length can be used to cut the front off the recorded
    // paths.
    if (DWORD rc = CPSNormalisePath(sLocal, user.GetLocalProfileFolder(), kCPSAsGiven, &sBase)) return rc;
    std::vector<CPSDeletedChange> deleted;
    if (DWORD rc = CPSTakeDeletedChanges(user, sLocal, TRUE, &deleted)) return rc;
    for (const CPSDeletedChange& change : deleted) {
        // With a base of "AppData\Foo", 11 characters, the change "AppData\Foo\a.txt" is cut at
        // 12, past the backslash, and gives "a.txt". A path no longer than the base stands for the
        // folder itself or one above it; the relative part is then empty and the whole stored
        // folder is meant.
        const CString sRelative = change.sPath.GetLength() > sBase.GetLength()
                                      ? change.sPath.Mid(sBase.GetLength() + 1)
                                      : CString();
        // A deletion the user undid later in the session (the item is back) is no deletion.
        const CString sLocalItem = sRelative.IsEmpty() ? sLocal : sLocal + TEXT("\\") + sRelative;
        if (change.bIsDirectory ? IsDirectoryExistent(sLocalItem, nullptr)
                                : IsFileExistent(sLocalItem, nullptr))
            continue;
        CString sTarget = sRelative.IsEmpty() ? sStoredFolder : sStoredFolder + TEXT("\\") + sRelative;
        if (change.bIsDirectory) {
            if (DWORD rc = DeleteDirectory(sTarget, kMissingIsSuccess, kWholeFolder, kLogFailure, kLogSuccess,
                                           kLiveHiveToo))
                return rc;
            continue;
        }
        // A file that is already absent from the store is no error. It may have gone a moment ago
        // with its folder, if that deletion was recorded too.
        const DWORD rc = DeleteFileAPIWrapper(sTarget);
        if (rc == ERROR_SUCCESS) {
            LogInfo(TEXT("CCPSFolderProperties::RemoveDeletedObjectsInCPStore: Deleted file <") + sTarget +
                    TEXT(">"));
        } else if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) {
            LogWithCodeText(
                LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                TEXT("CCPSFolderProperties::RemoveDeletedObjectsInCPStore: DeleteFileAPIWrapper of file: <") +
                    sTarget + TEXT("> failed with: "),
                rc);
            return rc;
        }
    }
    return ERROR_SUCCESS;
}

DWORD CCPSFolderProperties::ExportMirror(ICpsHandlerUser& user, const CString& sObjectFolder,
                                         const CString& sStored, const CString& sLocal,
                                         const CString& sFolderName) {
    // The new stored folder is built beside the object folder and swapped in whole; the stored
    // entries that the exclusions name are carried into it, as a mirror keeps them.
    // The new folder is in no one's use until the swap, so its copies go straight.
    if (DWORD rc = CPSPrepareObjectFolderSwap(sObjectFolder)) return rc;
    // The folder is stored under the name from the current definition, so an older stored name
    // disappears with the swap.
    const CString sNew = CPSNewObjectFolderOf(sObjectFolder) + TEXT("\\") + sFolderName;
    CString sFrom = sLocal;
    sFrom.TrimRight(TEXT("\\"));
    const CopyWalk mirror{user.GetFolderExclusions(), user.GetFileExclusions(), m_nRecurse ? TRUE : FALSE, TRUE,
                          kLogFailure, kLogSuccess};
    // InBuild makes the walk write straight under the final names without listing the destination.
    // The local path serves as both source and exclusion base.
    DWORD rc = mirror.Copy(sFrom, sNew, sFrom, Destination::InBuild);
    // sStored is empty when nothing was stored before, and then there are no excluded entries to
    // carry over.
    if (rc == ERROR_SUCCESS && !sStored.IsEmpty()) {
        const CopyWalk walk{user.GetFolderExclusions(),
                            user.GetFileExclusions(),
                            m_nRecurse ? TRUE : FALSE,
                            FALSE,
                            kLogFailure,
                            FALSE};
        rc = walk.CarryExcluded(sStored, sNew, sLocal);
    }
    // The swap is reached only after both the copy and the carrying over have succeeded. A failure
    // in one of the three steps discards the new folder, so an incomplete mirror does not replace
    // the stored one.
    if (rc == ERROR_SUCCESS) rc = CPSSwapObjectFolder(sObjectFolder);
    if (rc != ERROR_SUCCESS) CPSDiscardObjectFolderSwap(sObjectFolder);
    return rc;
}

DWORD CCPSFolderProperties::ExportMerge(ICpsHandlerUser& user, const CString& sObjectFolder,
                                        const CString& sStoredName, const CString& sLocal,
                                        const CString& sFolderName, const CString& sExpanded) {
    // A merge only adds, updates and removes what the session deleted, so it works in place.
    const CString sStorePath = sObjectFolder + TEXT("\\") + sFolderName;
    // The stored folder is renamed to the current name before the merge. Otherwise the merge would
    // create a second folder beside it, and FindCPSDataFolder would then have to choose between
    // two. A difference in case alone needs no rename.
    if (!sStoredName.IsEmpty() && sStoredName.CompareNoCase(sFolderName) != 0) {
        if (DWORD rc = MoveFileAPIWrapper(sObjectFolder + TEXT("\\") + sStoredName, sStorePath, kLogFailure,
                                          kLogSuccess))
            return rc;
    }
    // bMirror is FALSE, so stored entries without a local counterpart stay. They may come from
    // other machines.
    if (DWORD rc =
            CPSCopyDirectory(user, sLocal, sStorePath, m_nRecurse, FALSE, sLocal, kLogFailure, kLogSuccess)) {
        LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                        TEXT("CCPSFolderProperties::DoLogOff: Failed to copy local folder <") + sLocal +
                            TEXT("> to CPS store folder <") + sStorePath + TEXT(">, reason: "),
                        rc);
        return rc;
    }
    if (DWORD rc = RemoveDeletedObjectsInCPStore(user, sStorePath)) {
        LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                        TEXT("CCPSFolderProperties::DoLogOff: RemoveDeletedObjects failed with: "), rc);
        return rc;
    }
    FILETIME lastWrite{};
    // The marker holds the time of the last write to the compartment's store. A missing marker is
    // reported as an error here, because the test below counts it as a change.
    const DWORD rcMarker = GetTimeStampFile(user.GetCompartmentFolder(*GetOwner()), CPS_LASTWRITE_MARKER,
                                            &lastWrite, kCPSMissingIsError);
    const FILETIME* pApplied = user.GetCompartmentLastApplyTime(GetOwner()->GetParent());
    const FILETIME* pAppliedLastWrite = user.GetCompartmentAppliedLastWrite(GetOwner()->GetParent());
    // When in doubt the store counts as changed: an unreadable marker or an unknown apply time is
    // enough. A missing applied write time is replaced by a zero FILETIME for the comparison.
    if (rcMarker != ERROR_SUCCESS || !pApplied ||
        CPSStoreWrittenSince(lastWrite, *pApplied, pAppliedLastWrite ? *pAppliedLastWrite : FILETIME{})) {
        LogInfo(
            TEXT("CCPSFolderProperties::DoLogOff: CP store had changed during the session. Mirror the CP "
                 "store with "
                 "the local profile."));
        CString sRelative, sDestination;
        // The user store takes the data only if the path lies inside the profile and a matching
        // folder can be determined. A path that stays absolute after normalising has no place
        // there and is skipped without an error.
        if (CPSNormalisePath(sExpanded, user.GetLocalProfileFolder(), kCPSAsGiven, &sRelative) ==
                ERROR_SUCCESS &&
            !IsAbsolutePath(sRelative) && user.GetUserStoreFolder(sRelative, &sDestination)) {
            // Brings what other machines added to the store into the user store as well. With
            // bMirror FALSE it adds and updates but deletes nothing there, and the exclusions
            // still go by the local path.
            if (DWORD rc = CPSCopyDirectory(user, sStorePath, sDestination, m_nRecurse, FALSE, sLocal,
                                            kLogFailure, kLogSuccess)) {
                LogWithCodeText(
                    LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                    TEXT("CCPSFolderProperties::DoLogOff: Failed to mirror cross-plattform store <") +
                        sStorePath + TEXT("> with user store <") + sDestination + TEXT(">: "),
                    rc);
                return rc;
            }
        }
    }
    return ERROR_SUCCESS;
}

DWORD CCPSFolderProperties::DoLogOff(ICpsHandlerUser& user) {
    const CString sExpanded = ExpandedPath();
    const CCPSObject& object = *GetOwner();
    const CString sTail = TEXT(" Object name=<") + object.GetObjectName() + TEXT(">, GUID=<") +
                          object.GetObjectGUID() + TEXT(">.");
    if (CpsMigrationClosed(user, object)) {
        LogInfo(TEXT("CCPSFolderProperties::DoLogOff: Not processing folder ") + Arguments(sExpanded) +
                TEXT(", CPS migration is disabled.") + sTail);
        return ERROR_SUCCESS;
    }
    // A folder marked for deletion is not exported; DoLogon deletes the local copy instead.
    if (m_nDelete) {
        LogInfo(TEXT("CCPSFolderProperties::DoLogOff: Not processing folder ") + Arguments(sExpanded) +
                TEXT(", folder is marked for deletion in CPS schema definition file.") + sTail);
        return ERROR_SUCCESS;
    }
    const CString sObjectFolder = user.GetObjectFolder(object);
    LogInfo(Formatted(TEXT("CCPSFolderProperties::DoLogOff: Processing folder path=<%s> Recurse=<%d> "
                           "Merge=<%d> Delete=<%d>."),
                      (LPCWSTR)sExpanded, (int)m_nRecurse, (int)m_nMerge, (int)m_nDelete) +
            sTail);
    // Must come before the object folder is examined below, because a swap that was cut short
    // could make those existence tests give a misleading answer.
    if (DWORD rc = CPSRecoverObjectFolderSwap(sObjectFolder)) return rc;
    const CString sLocal = LocalFolderOf(user, sExpanded);
    if (!IsDirectoryExistent(sLocal, nullptr)) {
        // Gone locally is a deletion only when the session recorded one for the folder or a folder
        // above it; otherwise the stored folder stays for the other machines.
        std::vector<CPSDeletedChange> deleted;
        if (DWORD rc = CPSTakeDeletedChanges(user, sLocal, FALSE, &deleted)) return rc;
        // Without a recorded deletion the folder may simply never have existed on this machine, so
        // its absence must not remove what other machines stored.
        if (deleted.empty()) {
            LogInfo(TEXT("CCPSFolderProperties::DoLogOff: Local folder <") + sLocal +
                    TEXT("> does not exist and no deletion was recorded in this session; the stored folder "
                         "is kept. "
                         "Object ") +
                    ObjectText() + TEXT(">"));
            return ERROR_SUCCESS;
        }
        // An empty object folder tells the other machines to delete their copies.
        if (!IsDirectoryExistent(sObjectFolder, nullptr)) {
            if (DWORD rc = user.CreateObjectFolder(object)) return rc;
        }
        // Only the contents go; the object folder itself has to remain. DoLogon on another machine
        // reads an empty object folder as a deletion, but a missing one as nothing stored.
        if (DWORD rc = DeleteDirectory(sObjectFolder, kMissingIsSuccess, kContentsOnly, kLogFailure,
                                       kQuietSuccess, kLiveHiveToo))
            return rc;
        MarkWritten(user);
        return ERROR_SUCCESS;
    }
    CString sFolderName;
    BuildExpandedCPSFolderName(&sFolderName);
    // Passed in as the expected name, it comes back as the name actually stored, or empty if there
    // is none. sFolderName keeps the name from the definition, under which the export writes.
    CString sStoredName = sFolderName;
    if (IsDirectoryExistent(sObjectFolder, nullptr)) {
        if (DWORD rc = FindCPSDataFolder(user, sStoredName)) return rc;
    } else {
        sStoredName.Empty();
    }
    DWORD rc;
    // A merge writes into the object folder, so that must exist first. A mirror builds its folder
    // beside it and leaves the object folder to the swap.
    if (m_nMerge) {
        if (!IsDirectoryExistent(sObjectFolder, nullptr)) {
            if (DWORD rcCreate = user.CreateObjectFolder(object)) return rcCreate;
        }
        rc = ExportMerge(user, sObjectFolder, sStoredName, sLocal, sFolderName, sExpanded);
    } else {
        const CString sStored = sStoredName.IsEmpty() ? CString() : sObjectFolder + TEXT("\\") + sStoredName;
        rc = ExportMirror(user, sObjectFolder, sStored, sLocal, sFolderName);
        if (rc != ERROR_SUCCESS)
            LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                            TEXT("CCPSFolderProperties::DoLogOff: Failed to copy local folder <") + sLocal +
                                TEXT("> to CPS store folder <") + sObjectFolder + TEXT("\\") + sFolderName +
                                TEXT(">, reason: "),
                            rc);
    }
    if (rc != ERROR_SUCCESS) return rc;
    MarkWritten(user);
    return ERROR_SUCCESS;
}

DWORD CCPSFolderProperties::DoLogon(ICpsHandlerUser& user) {
    const CString sExpanded = ExpandedPath();
    const CCPSObject& object = *GetOwner();
    const CString sObjectFolder = user.GetObjectFolder(object);
    const CString sLocal = LocalFolderOf(user, sExpanded);
    const CString sTail = TEXT(" Object name=<") + object.GetObjectName() + TEXT(">, GUID=<") +
                          object.GetObjectGUID() + TEXT(">.");
    CString sFolderName;
    BuildExpandedCPSFolderName(&sFolderName);

    // The first half of the method only decides which of three actions applies, and the second
    // half carries it out: delete the local folder, fill the store from it, or restore it from the
    // store.
    enum { kDelete, kMigrate, kRestore } next = kRestore;
    if (m_nDelete) {
        LogInfo(TEXT("CCPSFolderProperties::DoLogon: Deleting folder ") + Arguments(sExpanded) + TEXT(".") +
                sTail);
        next = kDelete;
    } else {
        LogInfo(TEXT("CCPSFolderProperties::DoLogon: Processing folder ") + Arguments(sExpanded) + TEXT(".") +
                sTail);
        if (IsDirectoryExistent(sObjectFolder, nullptr)) {
            CString sStored = sFolderName;
            const DWORD rc = FindCPSDataFolder(user, sStored);
            if (rc != ERROR_SUCCESS) {
                LogWithCodeText(
                    LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                    TEXT("CCPSFolderProperties::DoLogon: Failed to search the CPS store folder of object ") +
                        ObjectText() + TEXT("> for stored folder: "),
                    rc);
                return rc;
            }
            // An empty object folder has two meanings. If the compartment was applied here before,
            // another machine has deleted the folder and the local copy goes too. If it was never
            // applied, the local data has not been stored yet and is migrated instead of deleted.
            if (sStored.IsEmpty())
                next = user.GetCompartmentNeverApplied(object.GetParent()) ? kMigrate : kDelete;
            else
                sFolderName = sStored;
        } else {
            // Nothing is stored for this object. If the compartment has been applied before, the
            // local folder is left as it is; a first application offers it for migration.
            if (!user.GetCompartmentNeverApplied(object.GetParent())) return ERROR_SUCCESS;
            next = kMigrate;
        }
    }

    if (next == kDelete) {
        if (DWORD rc = DeleteDirectory(sLocal, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess,
                                       kLiveHiveToo))
            return rc;
        MarkWritten(user);
        return ERROR_SUCCESS;
    }
    // Migration is reached only when no stored folder was found, so sFolderName is still the name
    // from the definition.
    if (next == kMigrate) {
        if (CpsMigrationClosed(user, object)) return ERROR_SUCCESS;
        if (!IsDirectoryExistent(sLocal, nullptr)) {
            LogInfo(TEXT("CCPSFolderProperties::DoLogon: No local data available for migration. Skipping "
                         "object <") +
                    object.GetObjectName() + TEXT(">"));
            return ERROR_SUCCESS;
        }
        if (!IsDirectoryExistent(sObjectFolder, nullptr)) {
            if (DWORD rc = user.CreateObjectFolder(object)) return rc;
        }
        // Runs as a mirror from the local folder into the store, the reverse of the restore below.
        // The exclusions refer to the local path in both directions.
        if (DWORD rc = CPSCopyDirectory(user, sLocal, sObjectFolder + TEXT("\\") + sFolderName, m_nRecurse,
                                        TRUE, sLocal, kLogFailure, kQuietSuccess))
            return rc;
        MarkWritten(user);
        return ERROR_SUCCESS;
    }
    // Restore: without Merge a mirror of the stored folder, which keeps the excluded local
    // entries; with Merge only newer stored files replace local ones.
    if (DWORD rc = CPSCopyDirectory(user, sObjectFolder + TEXT("\\") + sFolderName, sLocal, m_nRecurse,
                                    !m_nMerge, sLocal, kLogFailure, kQuietSuccess))
        return rc;
    MarkWritten(user);
    return ERROR_SUCCESS;
}

DWORD CCPSFolderProperties::HandleEmptyCPSStore(ICpsHandlerUser& user, const CString& sDefaultProfileFolder) {
    if (sDefaultProfileFolder.IsEmpty()) return ERROR_INVALID_PARAMETER;
    // Migration from the base profile is optional. With the setting off there is nothing to do,
    // which counts as success.
    if (!KavConfig::GetInstance().GetCPMigrationFromBaseProfileToCPStore()) return ERROR_SUCCESS;
    const CCPSObject& object = *GetOwner();
    const CString sObjectFolder = user.GetObjectFolder(object);
    CString sFolderName;
    BuildExpandedCPSFolderName(&sFolderName);
    const CString sStorePath = sObjectFolder + TEXT("\\") + sFolderName;
    const CString sLocal = LocalFolderOf(user, ExpandedPath());
    if (!IsDirectoryExistent(sObjectFolder, nullptr)) {
        if (DWORD rc = user.CreateObjectFolder(object)) return rc;
    }
    // The copy itself logs no failures; the message below reports the outcome once, with both
    // paths.
    const DWORD rc =
        CPSCopyDirectory(user, sLocal, sStorePath, m_nRecurse, TRUE, sLocal, kQuietFailure, kQuietSuccess);
    if (rc != ERROR_SUCCESS)
        LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                        TEXT("CCPSFolderProperties::HandleEmptyCPSStore: Failed to migrate local folder <") +
                            sLocal + TEXT("> to CPS store <") + sStorePath + TEXT(">, reason: "),
                        rc);
    MarkWritten(user);
    return rc;
}
