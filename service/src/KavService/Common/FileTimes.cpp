// File time comparison, copy and stamping on the file wrappers.
#include "Common/FileTimes.h"

#include <vector>

#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/PathHelpers.h"

namespace {

// Windows reports a missing file name and a missing folder on the way to it with different codes;
// both mean there is nothing at the path.
bool IsMissing(DWORD rc) {
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND;
}
// Matches exactly "." and ".."; a real name that merely starts with dots, such as "..a", fails the
// test on its third character and is kept.
bool IsDots(const WCHAR* name) {
    return name[0] == TEXT('.') && (name[1] == 0 || (name[1] == TEXT('.') && name[2] == 0));
}
// Joins the two halves into one count of 100-nanosecond ticks: high 1 and low 5 give 4294967301.
// The cast has to come before the shift, since a 32-bit value cannot be shifted by 32.
ULONGLONG ToQuad(const FILETIME& ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Plain deletion of a stale destination: no prefix, no change record, as the mirror rules want.
void DeleteStaleDestination(const CString& sDestination, bool bReport) {
    if (DeleteFileW(sDestination) || !bReport) return;
    // Read at once, before the formatting and message lookup below can overwrite the thread's last
    // error.
    DWORD rc = GetLastError();
    CString sLine;
    sLine.Format(
        TEXT("CheckIfMirroredFilesOutOfSync: Destination file <%s> could not be deleted. Error 0x%x: %s"),
        sDestination.GetString(), rc, GetErrorMessageText(rc).GetString());
    LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_ERROR, sLine);
}

}  // namespace

// The verdict comes from the facts passed in, so a caller that already holds both files' find data
// needs no further disk access. The cases are tried in order: no destination, a stub where the
// source is a full file, then the last-write times. Deleting the destination is a side effect
// whose failure never changes the verdict.
void DecideMirroredFileOutOfSync(const CString& sSource, const CString& sDestination,
                                 const MirroredFileFacts& source, const MirroredFileFacts* pDestination,
                                 BOOL* pbOutOfSync, BOOL bLogInfo, BOOL bDeleteOlderDestination,
                                 BOOL bStubIsOutOfSync) {
    *pbOutOfSync = FALSE;
    if (!pDestination) {
        *pbOutOfSync = TRUE;
        return;
    }
    // Applies only when the destination is a reparse point and the source is not. The times are
    // not consulted, and the stub is deleted even without bDeleteOlderDestination; a failed
    // deletion goes unlogged.
    if (bStubIsOutOfSync && !(source.nAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (pDestination->nAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        *pbOutOfSync = TRUE;
        DeleteStaleDestination(sDestination, false);
        return;
    }
    // The progress lines are built only for a log that keeps them: a walk decides every file.
    const bool bLogLine = bLogInfo && LogClassEnabled(LOG_CLASS_FS_ACTIONS);
    // CompareFileTime gives 1 only when the source is strictly later, so one tick is enough to be
    // out of sync, while equal times or a newer destination leave the flag FALSE.
    if (CompareFileTime(&source.ftLastWrite, &pDestination->ftLastWrite) == 1) {
        *pbOutOfSync = TRUE;
        if (bLogLine)
            LogInfo(LOG_CLASS_FS_ACTIONS, CString(TEXT("CheckIfMirroredFilesOutOfSync: Destination file <")) +
                                              sDestination + TEXT("> is older than source file <") + sSource +
                                              TEXT(">."));
        if (bDeleteOlderDestination) DeleteStaleDestination(sDestination, true);
    } else if (bLogLine) {
        LogInfo(LOG_CLASS_FS_ACTIONS, CString(TEXT("CheckIfMirroredFilesOutOfSync: Destination file <")) +
                                          sDestination + TEXT("> is newer than or equal to source file <") +
                                          sSource + TEXT(">."));
    }
}

// Gathers the attributes and last-write times of both files and leaves the verdict to
// DecideMirroredFileOutOfSync. The flag has meaning only with ERROR_SUCCESS. A caller that passes
// pSourceData also gets the source's find data, which spares it a second lookup.
DWORD CheckIfMirroredFilesOutOfSync(CString sSource, CString sDestination, BOOL* pbOutOfSync,
                                    BOOL bLogFailure, BOOL bLogInfo, BOOL bDeleteOlderDestination,
                                    BOOL bStubIsOutOfSync, WIN32_FIND_DATAW* pSourceData) {
    if (sSource.IsEmpty() || sDestination.IsEmpty() || !pbOutOfSync) return ERROR_INVALID_PARAMETER;
    *pbOutOfSync = FALSE;
    // Only the find calls use the prefixed copies; the log lines, the existence check and any
    // deletion keep the paths as the caller gave them.
    CString sLongSource = sSource, sLongDestination = sDestination;
    AddLongPathPrefix(sLongSource);
    AddLongPathPrefix(sLongDestination);
    if (!IsFileExistent(sDestination, nullptr)) {
        *pbOutOfSync = TRUE;
        // With no destination there is nothing to compare, so the source is looked up only for a
        // caller that wants its data. Without pSourceData, success here does not show that the
        // source exists.
        if (!pSourceData) return ERROR_SUCCESS;
        HANDLE h = FindFirstFileW(sLongSource, pSourceData);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        FindClose(h);
        return ERROR_SUCCESS;
    }
    WIN32_FIND_DATAW ownSource{}, dst{};
    WIN32_FIND_DATAW* pSrc = pSourceData ? pSourceData : &ownSource;
    HANDLE hSrc = FindFirstFileW(sLongSource, pSrc);
    if (hSrc == INVALID_HANDLE_VALUE) {
        DWORD rc = GetLastError();
        if (bLogFailure)
            LogError(CString(TEXT("CheckIfMirroredFilesOutOfSync: Could not access source file: ")) +
                     sSource);
        return rc;
    }
    HANDLE hDst = FindFirstFileW(sLongDestination, &dst);
    if (hDst == INVALID_HANDLE_VALUE) {
        DWORD rc = GetLastError();
        FindClose(hSrc);
        // The destination can vanish between the existence check and this lookup; that counts as a
        // missing destination, not as a failure.
        if (IsMissing(rc)) {
            *pbOutOfSync = TRUE;
            return ERROR_SUCCESS;
        }
        return rc;
    }
    FindClose(hSrc);
    FindClose(hDst);
    const MirroredFileFacts source{pSrc->dwFileAttributes, pSrc->ftLastWriteTime};
    const MirroredFileFacts destination{dst.dwFileAttributes, dst.ftLastWriteTime};
    DecideMirroredFileOutOfSync(sSource, sDestination, source, &destination, pbOutOfSync, bLogInfo,
                                bDeleteOlderDestination, bStubIsOutOfSync);
    return ERROR_SUCCESS;
}

// Reads the times through one handle and closes it before opening the destination, so the two
// files are never held open together. Without bAllThreeTimes only the last-write time is carried
// over.
DWORD SyncFileTimes(const CString& sSource, const CString& sDestination, BOOL bLogFailure, BOOL bLogSuccess,
                    BOOL bAllThreeTimes) {
    if (sSource.IsEmpty() || sDestination.IsEmpty()) return ERROR_INVALID_PARAMETER;
    HANDLE hSource = INVALID_HANDLE_VALUE;
    DWORD rc =
        CreateFileAPIWrapper(sSource, &hSource, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr, kMissingIsError, bLogFailure, kQuietMissing);
    if (rc != ERROR_SUCCESS) return rc;
    // Creation and access stay zero when only the last-write time is asked for. The same flag
    // picks the SetFileTime call below, which then passes null for them, so the zeros never reach
    // the destination.
    FILETIME creation{}, access{}, write{};
    BOOL bRead = bAllThreeTimes ? GetFileTime(hSource, &creation, &access, &write)
                                : GetFileTime(hSource, nullptr, nullptr, &write);
    if (!bRead) {
        rc = GetLastError();
        CloseHandle(hSource);
        if (bLogFailure)
            LogError(CString(TEXT("SyncFileTimes: GetFileTime failed for file: ")) + sSource +
                     TEXT(" with error: ") + GetErrorMessageText(rc));
        return rc;
    }
    CloseHandle(hSource);
    HANDLE hDestination = INVALID_HANDLE_VALUE;
    rc = CreateFileAPIWrapper(sDestination, &hDestination, FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr, kMissingIsError, bLogFailure, kQuietMissing);
    if (rc != ERROR_SUCCESS) return rc;
    BOOL bWritten = bAllThreeTimes ? SetFileTime(hDestination, &creation, &access, &write)
                                   : SetFileTime(hDestination, nullptr, nullptr, &write);
    // The error is taken before CloseHandle, which could replace it.
    rc = bWritten ? ERROR_SUCCESS : GetLastError();
    CloseHandle(hDestination);
    if (rc != ERROR_SUCCESS) {
        if (bLogFailure)
            LogError(CString(TEXT("SyncFileTimes: SetFileTime failed for file: ")) + sDestination +
                     TEXT(" with error: ") + GetErrorMessageText(rc));
        return rc;
    }
    if (bLogSuccess)
        LogInfo(LOG_CLASS_FS_ACTIONS, CString(TEXT("SyncFileTimes: Copied file time from <")) + sSource +
                                          TEXT("> to <") + sDestination + TEXT("> with time: ") +
                                          FormatFileTime(&write));
    return ERROR_SUCCESS;
}

// Sets only the last-write time, to *pTime or, when that is null, to the current system time. A
// file created here through bCreateIfMissing stays even when stamping it fails.
DWORD TouchFile(CString sPath, const FILETIME* pTime, FILETIME* pTimeUsed, BOOL bCreateIfMissing,
                BOOL bLogFailure, BOOL bLogSuccess) {
    if (sPath.IsEmpty()) return ERROR_INVALID_PARAMETER;
    HANDLE hFile = INVALID_HANDLE_VALUE;
    DWORD rc = CreateFileAPIWrapper(sPath, &hFile, FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                    bCreateIfMissing ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    nullptr, kMissingIsError, bLogFailure, kQuietMissing);
    if (rc != ERROR_SUCCESS) {
        if (bLogFailure) LogError(CString(TEXT("TouchFile: Could not open file: ")) + sPath);
        return rc;
    }
    FILETIME time{};
    if (pTime)
        time = *pTime;
    else
        GetSystemTimeAsFileTime(&time);
    if (SetFileTime(hFile, nullptr, nullptr, &time)) {
        // Filled only on success, so the caller learns the exact stamp, including one taken from
        // the clock.
        if (pTimeUsed) *pTimeUsed = time;
        if (bLogSuccess)
            LogInfo(LOG_CLASS_FS_ACTIONS, CString(TEXT("TouchFile: Touched file <")) + sPath + TEXT(">"));
    } else {
        rc = GetLastError();
        if (bLogFailure)
            LogError(CString(TEXT("TouchFile: SetFileTime failed with: ")) + GetErrorMessageText(rc));
    }
    CloseHandle(hFile);
    return rc;
}

// Copies no data and creates no folders: it walks the source tree and puts each file's three times
// on the file of the same relative path under the destination. Folders' own times are not set. The
// result reflects whether the folders could be listed; a file that could not be stamped does not
// alter it.
DWORD CopyDirectory(CString sSource, CString sDestination, BOOL bCheckDestination, BOOL bLogFailure,
                    BOOL bLogInfo) {
    // Trailing backslashes go so that the joins below give "C:\A\*.*" and not "C:\A\\*.*".
    sSource.TrimRight(TEXT('\\'));
    sDestination.TrimRight(TEXT('\\'));
    WIN32_FIND_DATAW data{};
    HANDLE hFind = INVALID_HANDLE_VALUE;
    DWORD rc = FindFirstFileAPIWrapper(sSource + TEXT("\\*.*"), &data, &hFind, FALSE, TRUE);
    if (rc != ERROR_SUCCESS) return rc;
    // Subfolders are only noted during the listing and entered after FindClose, so a deep tree
    // does not hold one find handle open per level.
    std::vector<CString> subdirectories;
    do {
        if (IsDots(data.cFileName)) continue;
        CString sFrom = sSource + TEXT("\\") + data.cFileName;
        CString sTo = sDestination + TEXT("\\") + data.cFileName;
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            DWORD nAttributes = 0;
            // With bCheckDestination a file is stamped only if its counterpart's attributes can be
            // read and it is no reparse point; without it, the stamping is tried unseen.
            if (!bCheckDestination ||
                (GetFileAttributesAPIWrapper(sTo, &nAttributes, bLogFailure) == ERROR_SUCCESS &&
                 !(nAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
                SetFileTimeAPIWrapper(sTo, ToQuad(data.ftCreationTime), ToQuad(data.ftLastAccessTime),
                                      ToQuad(data.ftLastWriteTime), bLogFailure, bLogInfo);
            }
            continue;
        }
        const bool bReparse = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // dwReserved0 holds a reparse tag only when the reparse attribute is set, hence the paired
        // test. Mount points and symbolic links are not entered, as they can lead out of the tree
        // or back into it; folders with other tags are walked like plain ones.
        if (bReparse && data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT) {
            if (bLogInfo)
                LogInfo(LOG_CLASS_FS_ACTIONS, CString(TEXT("CopyDirectory: Source file <")) + sFrom +
                                                  TEXT("> is a mount point. Ignoring..."));
            continue;
        }
        if (bReparse && data.dwReserved0 == IO_REPARSE_TAG_SYMLINK) {
            if (bLogInfo)
                LogInfo(LOG_CLASS_FS_ACTIONS, CString(TEXT("CopyDirectory: Source file <")) + sFrom +
                                                  TEXT("> is a symbolic link. Ignoring..."));
            continue;
        }
        subdirectories.push_back(data.cFileName);
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    // The first failing subtree is the result: a later success must not hide it.
    rc = ERROR_SUCCESS;
    for (const CString& sName : subdirectories) {
        // The remaining subtrees are still walked after a failure: results 0, 5, 0, 3 return 5.
        DWORD rcSub = CopyDirectory(sSource + TEXT("\\") + sName, sDestination + TEXT("\\") + sName,
                                    bCheckDestination, bLogFailure, bLogInfo);
        if (rc == ERROR_SUCCESS) rc = rcSub;
    }
    return rc;
}
