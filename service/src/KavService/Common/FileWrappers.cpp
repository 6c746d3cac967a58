// The file-system wrappers and the long-path prefix.
#include "Common/FileWrappers.h"

#include <algorithm>
#include <string>

#include "Common/AclCollector.h"
#include "Common/ChangeRecordSink.h"
#include "Common/ErrorText.h"
#include "Common/FileReplacement.h"
#include "Common/Log.h"
#include "Common/TlsUserData.h"
#include "Trace/QtfTrace.h"

namespace {

// Message GUID of this source file's trace sites.
const GUID kTraceGuid = {0x3c1f7a52, 0x9d0e, 0x4b6a, {0x8e, 0x21, 0x5a, 0x70, 0xc4, 0x19, 0xd3, 0x86}};
enum : USHORT { TRACE_CALL_FAILED = 10 };
constexpr BYTE TRACE_LEVEL = 9;

// Failure of one Win32 call: the wrapper's name, the path and the code.
void TraceFailure(const WCHAR* pszWrapper, const CString& sPath, DWORD rc) {
    QTF_SITE(QTF_ERROR, TRACE_LEVEL, kTraceGuid, TRACE_CALL_FAILED, pszWrapper, QtfWideArgBytes(pszWrapper),
             QtfWideArgText(sPath.GetString()), QtfWideArgBytes(sPath.GetString()), &rc,
             static_cast<ULONG>(sizeof(rc)));
}

// The wrappers' signatures carry no user: the thread's context says whose changes they record.
const CTlsUserData* OwnChangesUser() {
    const CTlsUserData* pTls = g_pTlsUserData;
    return pTls && pTls->m_bRecordOwnChanges ? pTls : nullptr;
}

// Makes, hands on and releases a change record of the user.
void RecordChange(const CTlsUserData& user, UINT nType, const CString& sPath1, const CString& sPath2) {
    CPtr<DriverChangeLogRecord> record(CreateChangeRecord(user, nType, sPath1, sPath2));
    AddChangeRecord(user, record.Get());
}

FILETIME ToFileTime(ULONGLONG n) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(n);
    ft.dwHighDateTime = static_cast<DWORD>(n >> 32);
    return ft;
}

bool IsMissing(DWORD rc) {
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND;
}

// The move goes ahead unless both are found and the destination was written after the source:
// a newer destination must never be replaced by an older copy.
bool DestinationIsNewer(const CString& sSource, const CString& sDestination, BOOL bLogFailure) {
    WIN32_FIND_DATAW dst{}, src{};
    HANDLE hDst = FindFirstFileW(sDestination, &dst);
    if (hDst == INVALID_HANDLE_VALUE) {
        DWORD rc = GetLastError();
        if (rc != ERROR_FILE_NOT_FOUND && bLogFailure)
            LogError(CString(TEXT("MoveFileAPIWrapperEx: Could not access destination file: ")) +
                     sDestination + TEXT(". Reason: ") + GetErrorMessageText(rc));
        return false;
    }
    HANDLE hSrc = FindFirstFileW(sSource, &src);
    if (hSrc == INVALID_HANDLE_VALUE) {
        DWORD rc = GetLastError();
        if (bLogFailure)
            LogError(CString(TEXT("MoveFileAPIWrapperEx: Could not access source file: ")) + sSource +
                     TEXT(". Reason: ") + GetErrorMessageText(rc));
        FindClose(hDst);
        return false;
    }
    bool bNewer = CompareFileTime(&dst.ftLastWriteTime, &src.ftLastWriteTime) == 1;
    FindClose(hSrc);
    FindClose(hDst);
    return bNewer;
}

// What the long form puts before sPath's characters from *pnKeep on: "\\?\" before a drive
// path, "\\?\UNC\" in place of a UNC path's two backslashes; null when the path keeps its form.
// Called for every file a copy touches: the tests read characters in place, making no substrings.
LPCWSTR LongPrefix(const CString& sPath, int* pnKeep) {
    const int n = sPath.GetLength();
    const bool bTwoSlashes = n >= 2 && sPath[0] == TEXT('\\') && sPath[1] == TEXT('\\');
    if (bTwoSlashes && n >= 3 && sPath[2] == TEXT('?')) return nullptr;
    if (n >= 3 && sPath[1] == TEXT(':') && sPath[2] == TEXT('\\')) {
        *pnKeep = 0;
        return TEXT("\\\\?\\");
    }
    if (!bTwoSlashes) return nullptr;
    *pnKeep = 2;
    return TEXT("\\\\?\\UNC\\");
}

// sOut becomes pszHead + the characters of sTail from nKeep on, written over sOut's own buffer
// while no copy of it is held: a buffer kept between calls then needs no allocation per path.
// sTail must not be sOut.
void Concatenate(CString& sOut, LPCWSTR pszHead, int nHead, const CString& sTail, int nKeep) {
    const int nTail = sTail.GetLength() - nKeep;
    LPWSTR p = sOut.GetBufferSetLength(nHead + nTail);
    std::copy(pszHead, pszHead + nHead, p);
    std::copy(sTail.GetString() + nKeep, sTail.GetString() + nKeep + nTail, p + nHead);
    sOut.ReleaseBuffer(nHead + nTail);
}

// Four characters a step, none read past the terminator: every entry's name is measured.
int Length(LPCWSTR psz) {
    LPCWSTR p = psz;
    for (;; p += 4) {
        if (!p[0]) return static_cast<int>(p - psz);
        if (!p[1]) return static_cast<int>(p - psz) + 1;
        if (!p[2]) return static_cast<int>(p - psz) + 2;
        if (!p[3]) return static_cast<int>(p - psz) + 3;
    }
}

// sPath in its long form: sPath itself when it has it, else built in `buffer`.
const CString& LongPath(const CString& sPath, CString& buffer) {
    int nKeep = 0;
    LPCWSTR pszPrefix = LongPrefix(sPath, &nKeep);
    if (!pszPrefix) return sPath;
    Concatenate(buffer, pszPrefix, Length(pszPrefix), sPath, nKeep);
    return buffer;
}

// sPath in its long form, built in a buffer the thread keeps: no allocation per call once the
// buffer has grown. The caller holds the result, so a call nested in its own writes a new buffer.
CString LongPathOf(const CString& sPath) {
    thread_local CString sBuffer;
    return LongPath(sPath, sBuffer);
}

BOOL ReadAttributes(CString sPath, DWORD* pError, DWORD& nAttributes) {
    sPath = LongPathOf(sPath);
    nAttributes = GetFileAttributesW(sPath);
    DWORD rc = nAttributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
    if (pError) *pError = rc;
    return rc == ERROR_SUCCESS;
}

// The copy of two paths in their long form; what is collected and recorded names them so. The
// destination is replaced whole (a sibling, then a rename), so only the copy is a change.
DWORD CopyLongPaths(const CString& sSource, const CString& sDestination, BOOL bFailIfExists,
                    IAclCollector* pAcl, const CopyLanding& landing) {
    DWORD rc = CopyFileReplacing(sSource, sDestination, bFailIfExists, landing);
    if (pAcl) pAcl->CollectExplicitACEs(sSource);
    if (rc != ERROR_SUCCESS) return rc;
    if (const CTlsUserData* pUser = OwnChangesUser())
        RecordChange(*pUser, DRIVER_CHANGE_COPY, sDestination, CString());
    return rc;
}

}  // namespace

void AddLongPathPrefix(CString& sPath) {
    int nKeep = 0;
    LPCWSTR pszPrefix = LongPrefix(sPath, &nKeep);
    if (!pszPrefix) return;
    // Built apart: sPath's text is usually shared with the caller's copy, so it moves anyway.
    CString sLong;
    Concatenate(sLong, pszPrefix, Length(pszPrefix), sPath, nKeep);
    sPath = std::move(sLong);
}

void SetChildName(CString& sPath, int nPrefix, LPCWSTR pszName) {
    const int nName = Length(pszName);
    // Shared or not, the buffer keeps its text up to the new length: the prefix stays as it is.
    LPWSTR p = sPath.GetBufferSetLength(nPrefix + nName);
    std::copy(pszName, pszName + nName, p + nPrefix);
    sPath.ReleaseBuffer(nPrefix + nName);
}

DWORD CreateFileAPIWrapper(CString sPath, HANDLE* phFile, DWORD nDesiredAccess, DWORD nShareMode,
                           LPSECURITY_ATTRIBUTES pSecurity, DWORD nDisposition, DWORD nFlagsAndAttributes,
                           HANDLE hTemplate, BOOL bMissingIsNoError, BOOL bLogFailure, BOOL bLogMissing) {
    if (!phFile) return ERROR_INVALID_PARAMETER;
    sPath = LongPathOf(sPath);
    *phFile = CreateFileW(sPath, nDesiredAccess, nShareMode, pSecurity, nDisposition, nFlagsAndAttributes,
                          hTemplate);
    if (*phFile != INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
    DWORD rc = GetLastError();
    TraceFailure(TEXT("CreateFileAPIWrapper"), sPath, rc);
    // A missing file is only spared the failure line: the caller has no handle, so it gets the code.
    if (IsMissing(rc) && bMissingIsNoError) {
        if (bLogMissing)
            LogInfo(LOG_CLASS_FS_ACTIONS,
                    CString(TEXT("CreateFileAPIWrapper: File <")) + sPath + TEXT("> does not exist."));
        return rc;
    }
    if (bLogFailure)
        LogError(CString(TEXT("CreateFileAPIWrapper: CreateFile for file <")) + sPath + TEXT("> returned: ") +
                 GetErrorMessageText(rc));
    return rc;
}

DWORD FindFirstFileAPIWrapper(CString sPattern, WIN32_FIND_DATAW* pData, HANDLE* phFind,
                              BOOL bMissingIsNoError, BOOL bLogFailure) {
    if (!phFind) return ERROR_INVALID_PARAMETER;
    sPattern = LongPathOf(sPattern);
    *phFind = FindFirstFileW(sPattern, pData);
    if (*phFind != INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
    DWORD rc = GetLastError();
    if (IsMissing(rc) && bMissingIsNoError) return rc;  // not logged, but there is no handle
    if (bLogFailure)
        LogError(CString(TEXT("FindFirstFileAPIWrapper: FindFirstFile for path <")) + sPattern +
                 TEXT("> returned: ") + GetErrorMessageText(rc));
    return rc;
}

DWORD GetFileAttributesAPIWrapper(CString sPath, DWORD* pAttributes, BOOL bLogFailure) {
    if (!pAttributes) return ERROR_INVALID_PARAMETER;
    sPath = LongPathOf(sPath);
    *pAttributes = GetFileAttributesW(sPath);
    if (*pAttributes != INVALID_FILE_ATTRIBUTES) return ERROR_SUCCESS;
    DWORD rc = GetLastError();
    if (bLogFailure)
        LogError(CString(TEXT("GetFileAttributesAPIWrapper: GetFileAttributes of <")) + sPath +
                 TEXT("> failed with: ") + GetErrorMessageText(rc));
    return rc;
}

DWORD SetFileAttributesAPIWrapper(CString sPath, DWORD nAttributes, BOOL bLogFailure, BOOL bLogSuccess) {
    sPath = LongPathOf(sPath);
    if (!SetFileAttributesW(sPath, nAttributes)) {
        DWORD rc = GetLastError();
        if (bLogFailure) {
            CString sLine;
            sLine.Format(TEXT("SetFileAttributesAPIWrapper: Setting attributes %u on: <%s> failed with: "),
                         nAttributes, sPath.GetString());
            LogError(sLine + GetErrorMessageText(rc));
        }
        return rc;
    }
    if (bLogSuccess) {
        CString sLine;
        sLine.Format(TEXT("SetFileAttributesAPIWrapper: Set attributes <%u> on <%s>."), nAttributes,
                     sPath.GetString());
        LogInfo(LOG_CLASS_FS_ACTIONS, sLine);
    }
    return ERROR_SUCCESS;
}

DWORD CreateDirectoryAPIWrapper(CString sPath, BOOL bLogFailure, BOOL bLogSuccess) {
    DWORD rc = CreateNewDirectoryAPIWrapper(sPath, bLogFailure, bLogSuccess);
    return rc == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : rc;
}

DWORD CreateNewDirectoryAPIWrapper(CString sPath, BOOL bLogFailure, BOOL bLogSuccess) {
    sPath = LongPathOf(sPath);
    if (!CreateDirectoryW(sPath, nullptr)) {
        DWORD rc = GetLastError();
        if (rc == ERROR_ALREADY_EXISTS) return rc;
        if (bLogFailure)
            LogError(CString(TEXT("CreateDirectoryAPIWrapper: The directory <")) + sPath +
                     TEXT("> could not be created because: ") + GetErrorMessageText(rc));
        return rc;
    }
    if (bLogSuccess)
        LogInfo(LOG_CLASS_FS_ACTIONS,
                CString(TEXT("CreateDirectoryAPIWrapper: Created the directory: <")) + sPath + TEXT(">"));
    return ERROR_SUCCESS;
}

DWORD RemoveDirectoryAPIWrapper(CString& sPath) {
    AddLongPathPrefix(sPath);
    return RemoveDirectoryW(sPath) ? ERROR_SUCCESS : GetLastError();
}

DWORD DeleteFileAPIWrapper(CString& sPath) {
    AddLongPathPrefix(sPath);
    // The record is made while the file exists: making it reads the file's identity.
    CPtr<DriverChangeLogRecord> record;
    const CTlsUserData* pUser = OwnChangesUser();
    if (pUser) record = CreateChangeRecord(*pUser, DRIVER_CHANGE_DELETE, sPath, CString());
    if (!DeleteFileW(sPath)) {
        DWORD rc = GetLastError();
        TraceFailure(TEXT("DeleteFileAPIWrapper"), sPath, rc);
        return rc;
    }
    if (record) AddChangeRecord(*pUser, record.Get());
    return ERROR_SUCCESS;
}

DWORD CopyFileAPIWrapper(CString& sSource, CString& sDestination, BOOL bFailIfExists, IAclCollector* pAcl) {
    AddLongPathPrefix(sSource);
    AddLongPathPrefix(sDestination);
    return CopyLongPaths(sSource, sDestination, bFailIfExists, pAcl, CopyLanding{});
}

DWORD CopyFileKeepingPaths(const CString& sSource, const CString& sDestination, BOOL bFailIfExists,
                           IAclCollector* pAcl, const CopyLanding& landing) {
    // The long forms are built in buffers the thread keeps and held as counted copies: a copy
    // nested in this one (a callback on this thread) finds them shared, and building there
    // unshares them first, leaving the outer call's paths as they are.
    thread_local CString sSourceBuffer, sDestinationBuffer;
    const CString sLongSource = LongPath(sSource, sSourceBuffer);
    const CString sLongDestination = LongPath(sDestination, sDestinationBuffer);
    return CopyLongPaths(sLongSource, sLongDestination, bFailIfExists, pAcl, landing);
}

namespace {

// What every move wrapper does once its move is done (rc): the failure traced and, when asked,
// logged; a success recorded as the service's own change and, when asked, logged.
DWORD EndMove(LPCWSTR pszWrapper, const CString& sSource, const CString& sDestination, DWORD rc,
              BOOL bLogFailure, BOOL bLogSuccess) {
    if (rc != ERROR_SUCCESS) {
        TraceFailure(pszWrapper, sSource, rc);
        if (bLogFailure)
            LogError(CString(pszWrapper) + TEXT(": Renaming/moving <") + sSource + TEXT("> to <") +
                     sDestination + TEXT("> returned: ") + GetErrorMessageText(rc));
        return rc;
    }
    if (const CTlsUserData* pUser = OwnChangesUser())
        RecordChange(*pUser, DRIVER_CHANGE_MOVE, sSource, sDestination);
    if (bLogSuccess)
        LogInfo(LOG_CLASS_FS_ACTIONS, CString(pszWrapper) + TEXT(": Renamed a file or directory from: <") +
                                          sSource + TEXT("> to <") + sDestination + TEXT(">."));
    return ERROR_SUCCESS;
}

}  // namespace

DWORD MoveFileOverAPIWrapper(CString sSource, CString sDestination, BOOL bLogFailure) {
    AddLongPathPrefix(sSource);
    AddLongPathPrefix(sDestination);
    return EndMove(TEXT("MoveFileAPIWrapper"), sSource, sDestination,
                   MoveFileReplacing(sSource, sDestination), bLogFailure, FALSE);
}

DWORD MoveFileAPIWrapper(CString sSource, CString sDestination, BOOL bLogFailure, BOOL bLogSuccess) {
    AddLongPathPrefix(sSource);
    AddLongPathPrefix(sDestination);
    const DWORD rc = MoveFileW(sSource, sDestination) ? ERROR_SUCCESS : GetLastError();
    return EndMove(TEXT("MoveFileAPIWrapper"), sSource, sDestination, rc, bLogFailure, bLogSuccess);
}

DWORD MoveFileAPIWrapperEx(CString sSource, CString sDestination, DWORD nFlags, BOOL bLogFailure,
                           BOOL bLogSuccess, IAclCollector* pAcl) {
    AddLongPathPrefix(sSource);
    AddLongPathPrefix(sDestination);
    if (DestinationIsNewer(sSource, sDestination, bLogFailure)) {
        // Logged where it is seen by default: a caller that counts on the move finds out why not.
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                   CString(TEXT("MoveFileAPIWrapperEx: Destination <")) + sDestination +
                       TEXT("> is newer than source <") + sSource + TEXT(">. Not moved."));
        return ERROR_SUCCESS;
    }
    // Collected before the move: afterwards nothing is left at the source path to read.
    if (pAcl) pAcl->CollectExplicitACEs(sSource);
    const DWORD rc = MoveFileExW(sSource, sDestination, nFlags) ? ERROR_SUCCESS : GetLastError();
    return EndMove(TEXT("MoveFileAPIWrapperEx"), sSource, sDestination, rc, bLogFailure, bLogSuccess);
}

DWORD SetFileTimeAPIWrapper(const CString& sPath, ULONGLONG nCreation, ULONGLONG nLastAccess,
                            ULONGLONG nLastWrite, BOOL bLogFailure, BOOL bLogSuccess) {
    HANDLE hFile = INVALID_HANDLE_VALUE;
    DWORD rc =
        CreateFileAPIWrapper(sPath, &hFile, FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr, kMissingIsError, bLogFailure, bLogSuccess);
    if (rc != ERROR_SUCCESS) return rc;
    FILETIME creation = ToFileTime(nCreation), access = ToFileTime(nLastAccess),
             write = ToFileTime(nLastWrite);
    rc = SetFileTime(hFile, &creation, &access, &write) ? ERROR_SUCCESS : GetLastError();
    CloseHandle(hFile);
    if (rc != ERROR_SUCCESS) {
        if (bLogFailure)
            LogError(CString(TEXT("SetFileTimeAPIWrapper: SetFileTime failed for file: ")) + sPath +
                     TEXT(" with error: ") + GetErrorMessageText(rc));
        return rc;
    }
    if (bLogSuccess)
        LogInfo(LOG_CLASS_FS_ACTIONS,
                CString(TEXT("SetFileTimeAPIWrapper: File ")) + sPath + TEXT(" Time is set."));
    return ERROR_SUCCESS;
}

BOOL IsFileExistent(CString sPath, DWORD* pError) {
    DWORD nAttributes = 0;
    return ReadAttributes(sPath, pError, nAttributes) && !(nAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

BOOL IsDirectoryExistent(CString sPath, DWORD* pError) {
    DWORD nAttributes = 0;
    return ReadAttributes(sPath, pError, nAttributes) && (nAttributes & FILE_ATTRIBUTE_DIRECTORY);
}
