// Directory and file operations built on the file wrappers only, so every path gets the
// long-path prefix and the service's own deletions reach the change log.
#include "Common/DirectoryOps.h"

#include <vector>

#include "Common/AclCollector.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/PathHelpers.h"
#include "Common/TlsUserData.h"

namespace {

// Pause between attempts on a file another process holds open.
constexpr DWORD SHARING_RETRY_MS = 50;
// Attempts for a file in use inside a folder being deleted.
constexpr DWORD IN_USE_ATTEMPTS = 20;

bool IsMissing(DWORD rc) {
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND;
}
bool IsDots(const WCHAR* name) {
    return name[0] == TEXT('.') && (name[1] == 0 || (name[1] == TEXT('.') && name[2] == 0));
}

void TrimTrailingBackslashes(CString& s) {
    s.TrimRight(TEXT('\\'));
}

// One deletion attempt series; true when the loop should go on.
DWORD DeleteWithRetries(const CString& sPath, BOOL bIgnoreMissing, BOOL bLogFailure, DWORD nAttempts,
                        bool& bDeleted) {
    DWORD rc = ERROR_SUCCESS;
    for (DWORD nDone = 0; nDone < nAttempts;) {
        CString sTarget = sPath;
        rc = DeleteFileAPIWrapper(sTarget);
        if (rc == ERROR_SUCCESS) {
            bDeleted = true;
            return rc;
        }
        if (IsMissing(rc)) return bIgnoreMissing ? ERROR_SUCCESS : rc;
        if (rc == ERROR_SHARING_VIOLATION) {
            Sleep(SHARING_RETRY_MS);
            ++nDone;
            continue;
        }
        if (rc != ERROR_ACCESS_DENIED) return rc;
        DWORD nAttributes = 0;
        DWORD rcAttr = GetFileAttributesAPIWrapper(sPath, &nAttributes, FALSE);
        if (rcAttr != ERROR_SUCCESS) return rcAttr;
        if (!(nAttributes & FILE_ATTRIBUTE_READONLY)) return rc;
        rcAttr =
            SetFileAttributesAPIWrapper(sPath, nAttributes & ~FILE_ATTRIBUTE_READONLY, bLogFailure, FALSE);
        if (rcAttr != ERROR_SUCCESS) return rcAttr;
        sTarget = sPath;
        rc = DeleteFileAPIWrapper(sTarget);
        if (rc == ERROR_SUCCESS) {
            bDeleted = true;
            return rc;
        }
        if (rc == ERROR_SHARING_VIOLATION) Sleep(SHARING_RETRY_MS);
        ++nDone;
    }
    return rc;
}

bool IsLiveHive(const CString& sFile) {
    const CTlsUserData* pTls = g_pTlsUserData;
    if (!pTls) return false;
    CString sHive = pTls->m_sProfilePath + TEXT("\\NTUSER.DAT");
    // Compared without case: the file system ignores case, so must the rule.
    return sFile.GetLength() >= sHive.GetLength() && sFile.Left(sHive.GetLength()).CompareNoCase(sHive) == 0;
}

DWORD ClearReadOnly(const CString& sPath, DWORD nAttributes, BOOL bLogFailure) {
    return SetFileAttributesAPIWrapper(sPath, nAttributes & ~FILE_ATTRIBUTE_READONLY, bLogFailure, FALSE);
}

DWORD RemoveTheDirectory(const CString& sDirectory) {
    CString sLong = sDirectory;
    AddLongPathPrefix(sLong);
    if (RemoveDirectoryW(sLong)) return ERROR_SUCCESS;
    DWORD rc = GetLastError();
    if (rc != ERROR_ACCESS_DENIED) return rc;
    DWORD nAttributes = 0;
    DWORD rcAttr = GetFileAttributesAPIWrapper(sDirectory, &nAttributes, FALSE);
    if (rcAttr != ERROR_SUCCESS) return rcAttr;
    if (!(nAttributes & FILE_ATTRIBUTE_READONLY)) return rc;
    rcAttr = ClearReadOnly(sDirectory, nAttributes, FALSE);
    if (rcAttr != ERROR_SUCCESS) return rcAttr;
    CString sAgain = sDirectory;
    return RemoveDirectoryAPIWrapper(sAgain);
}

// Handles the entries of a folder; the result is that of the last entry handled.
DWORD DeleteContents(const CString& sDirectory, BOOL bLogFailure, BOOL bLogSuccess, BOOL bSpareLiveHive,
                     bool& bEnded) {
    bEnded = false;
    CString sPattern = sDirectory + TEXT("\\*.*");
    AddLongPathPrefix(sPattern);
    WIN32_FIND_DATAW data{};
    HANDLE hFind = FindFirstFileW(sPattern, &data);
    if (hFind == INVALID_HANDLE_VALUE) {
        DWORD rc = GetLastError();
        bEnded = true;
        return IsMissing(rc) ? ERROR_SUCCESS : rc;
    }
    // The first failure is the result: a later success must not hide an entry left behind.
    DWORD rcFirst = ERROR_SUCCESS;
    do {
        if (IsDots(data.cFileName)) continue;
        CString sEntry = sDirectory + TEXT("\\") + data.cFileName;
        DWORD rc;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
                rc = ClearReadOnly(sEntry, data.dwFileAttributes, bLogFailure);
                if (rc != ERROR_SUCCESS) {
                    if (rcFirst == ERROR_SUCCESS) rcFirst = rc;
                    break;
                }
            }
            rc = DeleteDirectory(sEntry, kMissingIsError, kWholeFolder, bLogFailure, bLogSuccess,
                                 kLiveHiveToo);
        } else {
            rc = DeleteAnyFile(sEntry, kMissingIsError, bLogFailure, bLogSuccess, nullptr, 1);
            if (rc == ERROR_SHARING_VIOLATION) {
                if (bSpareLiveHive && IsLiveHive(sEntry))
                    rc = ERROR_SUCCESS;
                else
                    rc = DeleteAnyFile(sEntry, kMissingIsError, bLogFailure, bLogSuccess, nullptr,
                                       IN_USE_ATTEMPTS);
            }
        }
        if (rcFirst == ERROR_SUCCESS) rcFirst = rc;
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    return rcFirst;
}

}  // namespace

BOOL CrossesReparsePoint(const CString& sBase, const CString& sRelative) {
    CString sPath = sBase;
    int nStart = 0;
    for (;;) {
        const CString sPart = sRelative.Tokenize(TEXT("\\"), nStart);
        if (nStart < 0) return FALSE;
        sPath += TEXT("\\") + sPart;
        const DWORD nAttributes = GetFileAttributesW(sPath);
        if (nAttributes != INVALID_FILE_ATTRIBUTES && (nAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return TRUE;
    }
}

BOOL WrittenSince(ULONGLONG nLastWrite, const FILETIME& since) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const auto value = [](const FILETIME& t) {
        return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return nLastWrite > value(since) && nLastWrite <= value(now);
}

DWORD DeleteAnyFile(CString sPath, BOOL bIgnoreMissing, BOOL bLogFailure, BOOL bLogSuccess,
                    const FILETIME* pNotNewerThan, DWORD nAttempts) {
    DWORD rc = ERROR_SUCCESS;
    if (pNotNewerThan) {
        ULONGLONG nWritten = 0;
        rc = GetFileLastWriteTime(sPath, &nWritten, TRUE);
        if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
        if (rc == ERROR_SUCCESS && WrittenSince(nWritten, *pNotNewerThan)) return ERROR_SUCCESS;
    }
    bool bDeleted = false;
    if (nAttempts > 0) rc = DeleteWithRetries(sPath, bIgnoreMissing, bLogFailure, nAttempts, bDeleted);
    if (rc != ERROR_SUCCESS && bLogFailure)
        LogError(CString(TEXT("DeleteAnyFile: Deleting the file <")) + sPath + TEXT("> failed with: ") +
                 GetErrorMessageText(rc));
    if (bDeleted && bLogSuccess)
        LogInfo(LOG_CLASS_FS_ACTIONS,
                CString(TEXT("DeleteAnyFile: Deleted the file <")) + sPath + TEXT(">."));
    return rc;
}

DWORD DeleteAnyFileWithWildcards(CString sPattern, BOOL bMissingIsNoError, BOOL bLogFailure,
                                 BOOL bLogSuccess) {
    TrimTrailingBackslashes(sPattern);
    int nSlash = sPattern.ReverseFind(TEXT('\\'));
    if (nSlash < 0) {
        if (bLogFailure)
            LogError(
                CString(TEXT("DeleteAnyFileWithWildcards: Could not determine the parent directory of <")) +
                sPattern + TEXT(">!"));
        return ERROR_BAD_PATHNAME;
    }
    CString sDirectory = sPattern.Left(nSlash + 1);
    CString sLong = sPattern;
    AddLongPathPrefix(sLong);
    WIN32_FIND_DATAW data{};
    HANDLE hFind = FindFirstFileW(sLong, &data);
    DWORD rc = ERROR_SUCCESS;
    if (hFind == INVALID_HANDLE_VALUE) {
        rc = GetLastError();
        if (IsMissing(rc) && bMissingIsNoError) return ERROR_SUCCESS;
        if (bLogFailure)
            LogError(CString(TEXT(
                         "DeleteAnyFileWithWildcards: Could not list files/dirs matching the pattern <")) +
                     sPattern + TEXT(">: ") + GetErrorMessageText(rc));
        return rc;
    } else {
        do {
            if (IsDots(data.cFileName)) continue;
            CString sEntry = sDirectory + data.cFileName;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                DeleteDirectory(sEntry, kMissingIsError, kWholeFolder, bLogFailure, bLogSuccess,
                                kLiveHiveToo);
            else if (DWORD rcFile =
                         DeleteAnyFile(sEntry, kMissingIsError, bLogFailure, bLogSuccess, nullptr, 1);
                     rc == ERROR_SUCCESS)
                rc = rcFile;  // the first failed file is the result
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
    }
    // A failed entry was logged by its own delete, once, with its own path.
    return rc;
}

DWORD DeleteDirectory(CString sDirectory, BOOL bMissingIsNoError, BOOL bContentsOnly, BOOL bLogFailure,
                      BOOL bLogSuccess, BOOL bSpareLiveHive) {
    TrimTrailingBackslashes(sDirectory);
    BOOL bIsLink = FALSE, bIsReparse = FALSE;
    DWORD rc = IsDirectoryJunctionOrSymlink(sDirectory, &bIsLink, bMissingIsNoError, bLogFailure, kQuietInfo,
                                            &bIsReparse);
    if (rc != ERROR_SUCCESS) return rc;
    bool bEnded = false;
    DWORD rcWalk = ERROR_SUCCESS;
    // A junction or link is removed as a link: its target is never walked.
    if (!bIsReparse) {
        rcWalk = DeleteContents(sDirectory, bLogFailure, bLogSuccess, bSpareLiveHive, bEnded);
        if (bEnded) return rcWalk;
    }
    if (bContentsOnly) {
        rc = rcWalk;
    } else {
        rc = RemoveTheDirectory(sDirectory);
        if (rc == ERROR_SUCCESS && bLogSuccess)
            LogInfo(LOG_CLASS_FS_ACTIONS,
                    CString(TEXT("DeleteDirectory: Deleted the directory <")) + sDirectory + TEXT(">."));
    }
    if (rc != ERROR_SUCCESS && bLogFailure)
        LogError(CString(TEXT("DeleteDirectory: Deleting the directory <")) + sDirectory +
                 TEXT("> failed with: ") + GetErrorMessageText(rc));
    return rc;
}

DWORD CreateDirectoryTreeWithAttributes(CString sDirectory, CString sSourceDirectory, BOOL bLogFailure,
                                        BOOL bLogSuccess, IAclCollector* pAcl) {
    if (sDirectory.IsEmpty()) return ERROR_INVALID_PARAMETER;
    TrimTrailingBackslashes(sDirectory);
    if (sDirectory.IsEmpty()) return ERROR_INVALID_PARAMETER;
    CString sParent = GetParentDirectory(sDirectory);
    if (!sParent.IsEmpty() && !IsDirectoryExistent(sParent, nullptr)) {
        CString sSourceParent = sSourceDirectory.IsEmpty() ? CString() : GetParentDirectory(sSourceDirectory);
        DWORD rc = CreateDirectoryTreeWithAttributes(sParent, sSourceParent, bLogFailure, bLogSuccess, pAcl);
        if (rc != ERROR_SUCCESS) return rc;
    }
    DWORD rc = CreateDirectoryAPIWrapper(sDirectory, bLogFailure, bLogSuccess);
    if (pAcl) pAcl->CollectExplicitACEs(sSourceDirectory);
    if (!sSourceDirectory.IsEmpty() && rc == ERROR_SUCCESS)
        CopyFileAttributes(sDirectory, sSourceDirectory, bLogFailure, FALSE);
    return rc;
}

DWORD CreateDirectoryWithAttributes(CString sDirectory, CString sSourceDirectory, BOOL bLogFailure,
                                    BOOL bLogSuccess) {
    if (sDirectory.IsEmpty()) return ERROR_INVALID_PARAMETER;
    DWORD rc = CreateDirectoryAPIWrapper(sDirectory, bLogFailure, bLogSuccess);
    if (!sSourceDirectory.IsEmpty() && rc == ERROR_SUCCESS)
        CopyFileAttributes(sDirectory, sSourceDirectory, bLogFailure, FALSE);
    return rc;
}

DWORD CopyFileAttributes(CString sDestination, CString sSource, BOOL bLogFailure, BOOL bLogSuccess) {
    DWORD nAttributes = 0;
    DWORD rc = GetFileAttributesAPIWrapper(sSource, &nAttributes, bLogFailure);
    if (rc != ERROR_SUCCESS) return rc;
    return SetFileAttributesAPIWrapper(sDestination, nAttributes & COPYABLE_ATTRIBUTES, bLogFailure,
                                       bLogSuccess);
}

DWORD CheckNoLinkOnTheWay(const CString& sBase, const CString& sRelative) {
    CString sPath = sBase;
    for (int nStart = 0;;) {
        const DWORD nAttributes = GetFileAttributesW(sPath);
        if (nAttributes == INVALID_FILE_ATTRIBUTES) return ERROR_SUCCESS;
        if (nAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ERROR_CANT_ACCESS_FILE;
        const int nEnd = sRelative.Find(TEXT('\\'), nStart);
        if (nEnd < 0) return ERROR_SUCCESS;
        sPath = sBase + TEXT("\\") + sRelative.Left(nEnd);
        nStart = nEnd + 1;
    }
}

DWORD IsDirectoryJunctionOrSymlink(CString sPath, BOOL* pbIsLink, BOOL bMissingIsNoError, BOOL bLogFailure,
                                   BOOL bLogInfo, BOOL* pbIsReparsePoint) {
    if (sPath.IsEmpty() || !pbIsLink) {
        if (bLogFailure) LogError(TEXT("IsDirectoryJunctionOrSymlink: Invalid parameters passed in!"));
        return ERROR_INVALID_PARAMETER;
    }
    *pbIsLink = FALSE;
    if (pbIsReparsePoint) *pbIsReparsePoint = FALSE;
    TrimTrailingBackslashes(sPath);
    WIN32_FIND_DATAW data{};
    HANDLE hFind = INVALID_HANDLE_VALUE;
    DWORD rc = FindFirstFileAPIWrapper(sPath, &data, &hFind, bMissingIsNoError, bLogFailure);
    if (IsMissing(rc) && bMissingIsNoError) return ERROR_SUCCESS;  // nothing there: not a link
    if (rc != ERROR_SUCCESS) return rc;
    bool bFound = true;
    while (IsDots(data.cFileName)) {
        if (!FindNextFileW(hFind, &data)) {
            bFound = false;
            break;
        }
    }
    FindClose(hFind);
    if (!bFound || !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return ERROR_SUCCESS;
    if (pbIsReparsePoint) *pbIsReparsePoint = TRUE;
    if (data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT) {
        *pbIsLink = TRUE;
        if (bLogInfo)
            LogInfo(LOG_CLASS_FS_ACTIONS, CString(TEXT("IsDirectoryJunctionOrSymlink: File <")) + sPath +
                                              TEXT("> is a mount point."));
    } else if (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK) {
        *pbIsLink = TRUE;
        if (bLogInfo)
            LogInfo(LOG_CLASS_FS_ACTIONS, CString(TEXT("IsDirectoryJunctionOrSymlink: File <")) + sPath +
                                              TEXT("> is a symbolic link."));
    }
    return ERROR_SUCCESS;
}

DWORD CreateJunctionPoint(const CString& sJunction, const CString& sTarget, BOOL bLogFailure,
                          BOOL bLogSuccess, BOOL bCreateDirectory) {
    if (sJunction.IsEmpty() || sTarget.IsEmpty() || sTarget.Left(3) == TEXT("\\??") ||
        sTarget.Left(3) == TEXT("\\\\?"))
        return ERROR_INVALID_PARAMETER;
    if (!IsDirectoryExistent(sTarget, nullptr)) {
        if (bLogFailure)
            LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_ERROR,
                       CString(TEXT("CreateJunctionPoint: Junction target <")) + sTarget +
                           TEXT("> does not exist!"));
        return ERROR_PATH_NOT_FOUND;
    }
    if (bCreateDirectory) {
        DWORD rc = CreateDirectoryAPIWrapper(sJunction, bLogFailure, FALSE);
        if (rc != ERROR_SUCCESS) return rc;
    }
    HANDLE hJunction = INVALID_HANDLE_VALUE;
    DWORD rc = CreateFileAPIWrapper(sJunction, &hJunction, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr, kMissingIsError, kLogFailure, kQuietMissing);
    if (rc != ERROR_SUCCESS) return rc;

    CString sSubstitute = CString(TEXT("\\??\\")) + sTarget;
    const DWORD nSubstituteBytes = static_cast<DWORD>(sSubstitute.GetLength()) * sizeof(WCHAR);
    const DWORD nPrintBytes = static_cast<DWORD>(sTarget.GetLength()) * sizeof(WCHAR);
    const DWORD nTotal = 20 + (nSubstituteBytes + sizeof(WCHAR)) + (nPrintBytes + sizeof(WCHAR));
    if (nTotal > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) {
        CloseHandle(hJunction);
        return ERROR_INVALID_PARAMETER;
    }
    BYTE* pBlock = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, nTotal));
    if (!pBlock) {
        CloseHandle(hJunction);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    auto* pData = reinterpret_cast<REPARSE_DATA_BUFFER*>(pBlock);
    pData->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    pData->ReparseDataLength = static_cast<USHORT>(nTotal - 8);
    pData->MountPointReparseBuffer.SubstituteNameOffset = 0;
    pData->MountPointReparseBuffer.SubstituteNameLength = static_cast<USHORT>(nSubstituteBytes);
    pData->MountPointReparseBuffer.PrintNameOffset = static_cast<USHORT>(nSubstituteBytes + sizeof(WCHAR));
    pData->MountPointReparseBuffer.PrintNameLength = static_cast<USHORT>(nPrintBytes);
    BYTE* pNames = reinterpret_cast<BYTE*>(pData->MountPointReparseBuffer.PathBuffer);
    CopyMemory(pNames, sSubstitute.GetString(), nSubstituteBytes);
    CopyMemory(pNames + nSubstituteBytes + sizeof(WCHAR), sTarget.GetString(), nPrintBytes);

    DWORD nReturned = 0;
    if (!DeviceIoControl(hJunction, FSCTL_SET_REPARSE_POINT, pBlock, nTotal, nullptr, 0, &nReturned,
                         nullptr)) {
        rc = GetLastError();
        if (bLogFailure)
            LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_ERROR,
                       CString(TEXT("CreateJunctionPoint: Creating a junction from <")) + sJunction +
                           TEXT("> to <") + sTarget + TEXT("> failed with: ") + GetErrorMessageText(rc));
    } else if (bLogSuccess) {
        LogInfo(LOG_CLASS_FS_ACTIONS, CString(TEXT("CreateJunctionPoint: Created a junction from <")) +
                                          sJunction + TEXT("> to <") + sTarget + TEXT(">."));
    }
    HeapFree(GetProcessHeap(), 0, pBlock);
    CloseHandle(hJunction);
    return rc;
}
