// File time helpers of the profile copy: out-of-sync test of a mirrored file, time copy
// between files and along a tree, and stamping a file with a given or the current time.
#pragma once

#include "kavplatform.h"
#include "Common/CallSwitches.h"

DWORD CheckIfMirroredFilesOutOfSync(CString sSource, CString sDestination, BOOL* pbOutOfSync,
                                    BOOL bLogFailure, BOOL bLogInfo, BOOL bDeleteOlderDestination,
                                    BOOL bStubIsOutOfSync, WIN32_FIND_DATAW* pSourceData = nullptr);
// What a folder listing tells of one file: enough to decide whether its mirror is out of date.
struct MirroredFileFacts {
    DWORD nAttributes;
    FILETIME ftLastWrite;
};
// The decision CheckIfMirroredFilesOutOfSync takes once it has looked both files up, taken from
// facts a walk already holds from its listings: pDestination is null when the destination folder
// has no file of that name. Logs and deletes as that call does; looks nothing up.
void DecideMirroredFileOutOfSync(const CString& sSource, const CString& sDestination,
                                 const MirroredFileFacts& source, const MirroredFileFacts* pDestination,
                                 BOOL* pbOutOfSync, BOOL bLogInfo, BOOL bDeleteOlderDestination,
                                 BOOL bStubIsOutOfSync);
DWORD SyncFileTimes(const CString& sSource, const CString& sDestination, BOOL bLogFailure, BOOL bLogSuccess,
                    BOOL bAllThreeTimes);
DWORD TouchFile(CString sPath, const FILETIME* pTime, FILETIME* pTimeUsed, BOOL bCreateIfMissing,
                BOOL bLogFailure, BOOL bLogSuccess);
// The time-stamp walk: copies each source file's times onto the mirrored destination file.
DWORD CopyDirectory(CString sSource, CString sDestination, BOOL bCheckDestination, BOOL bLogFailure,
                    BOOL bLogInfo);
