// One file copied or moved with retries: sharing violations wait a second per try, a read-only
// or hidden destination that denies access is cleared once; also the copy decision that
// ignores times. Every copy replaces its destination whole (Common/FileReplacement.h) and every
// move is one rename over it, so a process killed mid-copy leaves the old file or the new one.
#include <string_view>

#include "CopyEngine/CopyEngine.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileTimes.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/PathHelpers.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "CopyEngine/KavDriverClient.h"
#include "CopyEngine/internal.h"
#include "SessionState/PerfmonSharedMemory.h"

using namespace copyengine;

namespace {

constexpr DWORD kSharingRetryPauseMs = 1000;

bool Mentions(const CString& sText, std::u16string_view sWord) {
    return std::u16string_view(sText.GetString(), static_cast<size_t>(sText.GetLength())).find(sWord) !=
           std::u16string_view::npos;
}

// Index files of the browser cache are the ones whose copy failures are worth the detail.
bool IsVerbose(const CString& sFrom, const CString& sTo) {
    return Mentions(sFrom, u"index.dat") || Mentions(sTo, u"index.dat");
}

CString Paths(const CString& sFrom, const CString& sTo) {
    return CString(TEXT("sCopyFrom had <")) + sFrom + TEXT("> sCopyTo had <") + sTo;
}

DWORD TryLimit() {
    LONG n = KavConfig::GetInstance().GetLoadRetries();
    if (n < 1) return 1;
    return static_cast<DWORD>(n > KAV_COPY_MAX_TRIES ? KAV_COPY_MAX_TRIES : n);
}

struct CopyRequest {
    const CString& sFrom;
    const CString& sTo;
    BOOL bLogErrors;
    BOOL bLogInfo;
    BOOL bMove;
    KavJitRequestContext* pRequest;
    IAclCollector* pAcl;
    CopyLanding landing;
};

// Asked only when a try fails: the paths of every copied file are not scanned for the rare case.
void LogIfVerbose(const CopyRequest& r, const CString& sText) {
    if (IsVerbose(r.sFrom, r.sTo)) LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION, sText);
}

// The move replaces the destination in one step: deleting it first would leave a moment, and
// after a kill a state, with neither file under its name.
DWORD MoveOnce(const CopyRequest& r) {
    DWORD rc = MoveFileOverAPIWrapper(r.sFrom, r.sTo, r.bLogErrors);
    if (rc != ERROR_SUCCESS)
        LogIfVerbose(r, CString(TEXT("CopyFileWithRetries: MoveFileAPIWrapper(sCopyFrom, sCopyTo,TRUE, "
                                     "FALSE) returned Error; ")) +
                            Paths(r.sFrom, r.sTo) + Formatted(TEXT(">. Error = %x"), rc));
    return rc;
}

DWORD CopyOnce(const CopyRequest& r) {
    DWORD rc;
    if (r.pRequest) {
        CString sFrom = r.sFrom, sTo = r.sTo;
        AddLongPathPrefix(sFrom);
        AddLongPathPrefix(sTo);
        rc = CallCopyFileByContext(r.pRequest, sFrom);
        if (rc == ERROR_SUCCESS) SyncFileTimes(sFrom, sTo, r.bLogErrors, kQuietSuccess, kAllThreeTimes);
    } else {
        rc = CopyFileKeepingPaths(r.sFrom, r.sTo, FALSE, r.pAcl, r.landing);
    }
    if (rc != ERROR_SUCCESS)
        LogIfVerbose(r, CString(TEXT("CopyFileWithRetries: CopyFileAPIWrapper (sCopyFrom, sCopyTo, FALSE) "
                                     "returned Error; ")) +
                            Paths(r.sFrom, r.sTo) + Formatted(TEXT(">. Error = %x"), rc));
    return rc;
}

// Clears read-only and hidden on a destination that denied access. 0 when cleared (try again),
// else the code to return: the copy's own 5 when neither attribute explains it.
DWORD ClearBlockingAttributes(const CopyRequest& r) {
    // Nothing was there to replace: the denial was the source's, or the folder's.
    if (r.landing.bIntoNewFolder) return ERROR_ACCESS_DENIED;
    DWORD nAttributes = 0;
    DWORD rc = GetFileAttributesAPIWrapper(r.sTo, &nAttributes, r.bLogErrors);
    if (rc != ERROR_SUCCESS) {
        LogIfVerbose(r, CString(TEXT("CopyFileWithRetries: GetFileAttributesAPIWrapper (sCopyTo, "
                                     "&nAttributes, TRUE) returned Error; ")) +
                            Paths(r.sFrom, r.sTo) + Formatted(TEXT(">. Error = %x"), rc));
        // The attributes cannot explain a destination that is not there: the denial is the answer.
        return ERROR_ACCESS_DENIED;
    }
    constexpr DWORD kBlocking = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    if (!(nAttributes & kBlocking)) return ERROR_ACCESS_DENIED;
    DWORD nCleared = nAttributes & ~kBlocking & COPYABLE_ATTRIBUTES;
    rc = SetFileAttributesAPIWrapper(r.sTo, nCleared ? nCleared : FILE_ATTRIBUTE_NORMAL, r.bLogErrors, FALSE);
    if (rc != ERROR_SUCCESS)
        LogIfVerbose(r, CString(TEXT("CopyFileWithRetries: SetFileAttributesAPIWrapper returned Error; ")) +
                            Paths(r.sFrom, r.sTo) + Formatted(TEXT(">. Error = %x"), rc));
    return rc;
}

void CountCopiedFile(const CopyRequest& r, const WIN32_FIND_DATAW& source) {
    // The logon asks for progress lines, but their class is mostly switched off: a line is only
    // built when it will be kept.
    if (r.bLogInfo && LogClassEnabled(LOG_CLASS_FS_ACTIONS))
        LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
                   CString(TEXT("CopyFileWithRetries: Copied a file from: <")) + r.sFrom + TEXT("> to <") + r.sTo +
                       TEXT(">."));
    if (r.bMove) return;
    const CTlsUserData* pTls = g_pTlsUserData;
    if (!pTls) return;
    AddPerfmonCopiedFile(FindPerfmonInstance(pTls->m_nSessionID), r.sTo, pTls->m_bLogonDirection,
                         source.nFileSizeLow);
}

// The tries of one copy or move; the destination folder exists.
DWORD CopyWithRetries(const CopyRequest& r, const WIN32_FIND_DATAW& source) {
    DWORD nTriesLeft = 0;  // read at the first sharing violation: nearly every copy meets none
    bool bAttributesCleared = false;
    for (;;) {
        DWORD rc = r.bMove ? MoveOnce(r) : CopyOnce(r);
        if (rc == ERROR_SUCCESS) {
            CountCopiedFile(r, source);
            return ERROR_SUCCESS;
        }
        // The library gives the request's stub handle back after any fill: a second try could
        // only fail on the closed handle and hide the first failure.
        if (r.pRequest) return rc;
        if (rc == ERROR_ACCESS_DENIED && !bAttributesCleared) {
            // Cleared once: a destination that denies again is denied for another reason.
            bAttributesCleared = true;
            rc = ClearBlockingAttributes(r);
            if (rc != ERROR_SUCCESS) return rc;
            continue;
        }
        if (rc != ERROR_SHARING_VIOLATION) return rc;
        if (nTriesLeft == 0) nTriesLeft = TryLimit();
        if (--nTriesLeft == 0) {
            LogIfVerbose(r, CString(TEXT("CopyFileWithRetries: CopyFileAPIWrapper ")) +
                                Paths(r.sFrom, r.sTo) + TEXT(">. All retries consumed."));
            return ERROR_SHARING_VIOLATION;
        }
        LogIfVerbose(r, CString(TEXT("CopyFileWithRetries: CopyFileAPIWrapper ")) + Paths(r.sFrom, r.sTo) +
                            Formatted(TEXT(">. Retry No:%u  and sleeping for 1 second"), nTriesLeft));
        Sleep(kSharingRetryPauseMs);
    }
}

}  // namespace

DWORD CopyKnownFile(const CString& sCopyFrom, const CString& sCopyTo, BOOL bLogErrors, BOOL bLogInfo,
                    BOOL bMoveFiles, const WIN32_FIND_DATAW& source, const CopyLanding& landing) {
    const CopyRequest r{sCopyFrom, sCopyTo, bLogErrors, bLogInfo, bMoveFiles, nullptr, nullptr, landing};
    return CopyWithRetries(r, source);
}

namespace copyengine {

void LogProceedingTimes(const CString& sSource, const CString& sDestination, const FILETIME& source,
                        const FILETIME& destination) {
    if (!IsVerbose(sSource, sDestination)) return;
    LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
               CString(TEXT("ShouldWeProceedWithCopying: Destination file <")) + sDestination +
                   TEXT("> time <") + FormatFileTime(&destination) + TEXT(">."));
    LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
               CString(TEXT("ShouldWeProceedWithCopying: Src file <")) + sSource + TEXT("> time <") +
                   FormatFileTime(&source) + TEXT(">."));
}

BOOL CopyLockedList(CStringArray& copy, const CStringArray& list, CCriticalSection& lock) {
    CSingleLock guard(&lock);
    if (!guard.Lock()) return FALSE;
    copy.Copy(list);
    return TRUE;
}

}  // namespace copyengine

namespace {

// What a single copy's comparison found at the destination.
enum class Destination { File, Missing, Other };  // Other: a folder, or a look that failed

// The comparison of a single copy, with one look at each side: the destination's attributes
// (a folder, or what cannot be looked at, is no file to compare, as the comparison's existence
// test has it) and the source's find data.
DWORD CompareForCopy(const CString& sCopyFrom, const CString& sCopyTo, BOOL bLogErrors, BOOL bLogInfo,
                     WIN32_FIND_DATAW* pSource, BOOL* pbOutOfSync, Destination* pFound) {
    CString sLongFrom = sCopyFrom, sLongTo = sCopyTo;
    AddLongPathPrefix(sLongFrom);
    AddLongPathPrefix(sLongTo);
    WIN32_FILE_ATTRIBUTE_DATA destination{};
    if (GetFileAttributesExW(sLongTo, GetFileExInfoStandard, &destination))
        *pFound = (destination.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Destination::Other
                                                                            : Destination::File;
    else
        *pFound = IsMissingCode(GetLastError()) ? Destination::Missing : Destination::Other;
    const bool bFile = *pFound == Destination::File;
    CFindHandle hSource;
    *hSource.Receive() = FindFirstFileW(sLongFrom, pSource);
    if (hSource.Get() == INVALID_HANDLE_VALUE) {
        DWORD rc = GetLastError();
        if (bFile && bLogErrors)
            LogError(CString(TEXT("CheckIfMirroredFilesOutOfSync: Could not access source file: ")) +
                     sCopyFrom);
        return rc;
    }
    const MirroredFileFacts source{pSource->dwFileAttributes, pSource->ftLastWriteTime};
    const MirroredFileFacts found{destination.dwFileAttributes, destination.ftLastWriteTime};
    DecideMirroredFileOutOfSync(sCopyFrom, sCopyTo, source, bFile ? &found : nullptr, pbOutOfSync, bLogInfo,
                                kKeepOlderDestination, kStubByTimes);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD CopyFileWithRetries(CString sCopyFrom, CString sCopyTo, BOOL bLogErrors, BOOL bLogInfo, BOOL bForce,
                          BOOL bMoveFiles, KavJitRequestContext* pRequestContext, IAclCollector* pAcl) {
    if (sCopyFrom.IsEmpty() || sCopyTo.IsEmpty()) return ERROR_INVALID_PARAMETER;
    BOOL bOutOfSync = FALSE;
    Destination found = Destination::Other;
    WIN32_FIND_DATAW source{};
    DWORD rc = CompareForCopy(sCopyFrom, sCopyTo, bLogErrors, bLogInfo, &source, &bOutOfSync, &found);
    if (rc != ERROR_SUCCESS) return rc;
    if (!bForce && !bOutOfSync) return ERROR_SUCCESS;
    // A destination file found has its folder; only a missing one may need the folder made.
    CString sFolder = found == Destination::File ? CString() : GetParentDirectory(sCopyTo);
    if (!sFolder.IsEmpty() && !IsDirectoryExistent(sFolder, nullptr)) {
        rc = CreateDirectoryTreeWithAttributes(sFolder, GetParentDirectory(sCopyFrom), bLogErrors, FALSE, pAcl);
        if (rc != ERROR_SUCCESS) return rc;
    }
    CopyLanding landing;
    landing.bIntoNewFolder = found == Destination::Missing;  // nothing to replace: no second look for it
    const CopyRequest r{sCopyFrom, sCopyTo, bLogErrors, bLogInfo, bMoveFiles, pRequestContext, pAcl, landing};
    return CopyWithRetries(r, source);
}

DWORD CopyWalkedFile(const CString& sCopyFrom, const CString& sCopyTo, const WIN32_FIND_DATAW& source,
                     const WIN32_FIND_DATAW* pDestination, BOOL bIntoFolderBeingBuilt, BOOL bLogErrors,
                     BOOL bLogInfo) {
    if (sCopyFrom.IsEmpty() || sCopyTo.IsEmpty()) return ERROR_INVALID_PARAMETER;
    if (pDestination && CompareFileTime(&source.ftLastWriteTime, &pDestination->ftLastWriteTime) != 1)
        return ERROR_SUCCESS;
    CopyLanding landing;
    // Nothing to replace: no look for it is spent.
    landing.bIntoNewFolder = pDestination == nullptr;
    landing.bFolderBeingBuilt = bIntoFolderBeingBuilt;
    return CopyKnownFile(sCopyFrom, sCopyTo, bLogErrors, bLogInfo, kCopyFiles, source, landing);
}

DWORD ShouldWeProceedWithCopying(const CString& sSource, const CString& sDestination, BOOL* pbProceed,
                                 BOOL bLogErrors, BOOL bLogIndexDat) {
    if (sSource.IsEmpty() || sDestination.IsEmpty() || !pbProceed) return ERROR_INVALID_PARAMETER;
    *pbProceed = FALSE;
    if (!IsFileExistent(sDestination, nullptr)) {
        *pbProceed = TRUE;
        return ERROR_SUCCESS;
    }
    WIN32_FIND_DATAW src{}, dst{};
    CFindHandle hSource, hDestination;
    DWORD rc = FindFirstFileAPIWrapper(sSource, &src, hSource.Receive(), FALSE, FALSE);
    if (rc != ERROR_SUCCESS) {
        if (bLogErrors)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       Formatted(TEXT("ShouldWeProceedWithCopying: Could not access source file: %s . Error=%x"),
                                 (LPCWSTR)sSource, rc));
        return rc;
    }
    rc = FindFirstFileAPIWrapper(sDestination, &dst, hDestination.Receive(), TRUE, FALSE);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
        *pbProceed = TRUE;
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) {
        if (bLogErrors)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       Formatted(TEXT("ShouldWeProceedWithCopying: Could not access destination file: %s . Error=%x"),
                                 (LPCWSTR)sDestination, rc));
        return rc;
    }
    if (bLogIndexDat) LogProceedingTimes(sSource, sDestination, src.ftLastWriteTime, dst.ftLastWriteTime);
    *pbProceed = TRUE;
    return ERROR_SUCCESS;
}
