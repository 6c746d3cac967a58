// Composite file-system operations on the wrappers: robust file deletion (read-only, in use,
// not newer than a time), wildcard deletion, tree deletion that never follows junctions, tree
// creation copying attributes, attribute copy, junction test and creation.
#pragma once

#include "kavplatform.h"
#include "Common/CallSwitches.h"

class IAclCollector;

// Attributes copied between files and folders: read-only, hidden, system, archive, normal,
// temporary, offline, not content indexed.
constexpr DWORD COPYABLE_ATTRIBUTES = 0x31A7;

// With pNotNewerThan, a file written since that time stays (see WrittenSince).
DWORD DeleteAnyFile(CString sPath, BOOL bIgnoreMissing, BOOL bLogFailure, BOOL bLogSuccess,
                    const FILETIME* pNotNewerThan, DWORD nAttempts);
// Whether a file's last-write time shows it written after `since` by this machine's clock. A
// time ahead of the present shows nothing: it is what the writer gave the file (a machine whose
// clock runs ahead, a program that set it), and would keep the file from any later delete.
BOOL WrittenSince(ULONGLONG nLastWrite, const FILETIME& since);
// 161 when the pattern has no backslash.
DWORD DeleteAnyFileWithWildcards(CString sPattern, BOOL bMissingIsNoError, BOOL bLogFailure,
                                 BOOL bLogSuccess);
DWORD DeleteDirectory(CString sDirectory, BOOL bMissingIsNoError, BOOL bContentsOnly, BOOL bLogFailure,
                      BOOL bLogSuccess, BOOL bSpareLiveHive);
DWORD CreateDirectoryTreeWithAttributes(CString sDirectory, CString sSourceDirectory, BOOL bLogFailure,
                                        BOOL bLogSuccess, IAclCollector* pAcl);
DWORD CreateDirectoryWithAttributes(CString sDirectory, CString sSourceDirectory, BOOL bLogFailure,
                                    BOOL bLogSuccess);
DWORD CopyFileAttributes(CString sDestination, CString sSource, BOOL bLogFailure, BOOL bLogSuccess);
// A folder the walks never enter: a mount point (junction) or a directory symbolic link, told
// from its entry in its folder's listing (the tag is the entry's dwReserved0).
inline bool IsLinkedFolder(DWORD nAttributes, DWORD nReparseTag) {
    return (nAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (nReparseTag == IO_REPARSE_TAG_MOUNT_POINT || nReparseTag == IO_REPARSE_TAG_SYMLINK);
}
inline bool IsLinkedFolder(const WIN32_FIND_DATAW& data) {
    return IsLinkedFolder(data.dwFileAttributes, data.dwReserved0);
}
DWORD IsDirectoryJunctionOrSymlink(CString sPath, BOOL* pbIsLink, BOOL bMissingIsNoError, BOOL bLogFailure,
                                   BOOL bLogInfo, BOOL* pbIsReparsePoint = nullptr);
// For what the service does with its own rights at a path the user shapes: 1920 when sBase or
// a folder between it and sRelative's last name is a junction or link (the item itself is not
// looked at: it is acted on as a link), 0 when none is or the path ends before its last name.
DWORD CheckNoLinkOnTheWay(const CString& sBase, const CString& sRelative);
// Whether a step of sRelative below sBase, the last one included, is a reparse point: Windows
// follows a junction or link met on the way, so a grant or write through one the user made in
// his folder would land outside it, with the service's rights.
BOOL CrossesReparsePoint(const CString& sBase, const CString& sRelative);
DWORD CreateJunctionPoint(const CString& sJunction, const CString& sTarget, BOOL bLogFailure,
                          BOOL bLogSuccess, BOOL bCreateDirectory);
