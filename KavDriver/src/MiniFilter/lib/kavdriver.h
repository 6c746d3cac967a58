// The driver client library's exports, by name and by ordinal (the ordinals are the contract:
// the service binds them by number). Contexts are opaque here, allocated and freed only by the
// library. "Code" results are 0, a positive Win32 code, or the negative NTSTATUS or HRESULT of
// the failing step; callers treat any non-zero value as failure.
#pragma once

#include "kavplatform.h"

struct KavJitContext;         // one user's folder context: key material and driver session
struct KavJitRequestContext;  // one fetch request or one change-log answer

// One change record as KAVJIT_ReadChangeRecord reads it, so that no caller reads the driver's
// record layout itself. The names point into the change-log context's answer and are valid
// until the context is released: UTF-16LE of cbName and cbNewName bytes, each count including
// the name's terminating zero, at any alignment (copy before reading them as text). A name of 0
// bytes is absent; its pointer still points into the record.
struct KavJitChangeRecord {
    DWORD dwType;          // as the driver wrote it (file 1 to 6, registry 1 to 4); not checked
    FILETIME ftTime;       // of the change, UTC
    ULONGLONG ullFileId;   // file records: the file's id; 0 in registry records
    DWORD dwAttributes;    // file records: the file's attributes; 0 in registry records
    DWORD dwKeyId;         // registry records: the key's object id (low 32 bits); 0 in file records
    const void* pName;     // file: its device path (a rename's old one); registry: the key path
                           // below the user's SID
    DWORD cbName;          // 0 when the record has no name
    const void* pNewName;  // renames: the new device path or key name
    DWORD cbNewName;       // 0 when the record has no new name
};

extern "C" {

// Connection (one per process, for one owner).
DWORD KAVJIT_InitOnStart(LPCWSTR pszVolume, DWORD dwVersionWanted, DWORD* pdwVersion);
DWORD KAVJIT_InitOnDropvaleStart(LPCWSTR pszVolume, DWORD dwVersionWanted, DWORD* pdwVersion);
DWORD KAVJIT_DeInitOnStop();
// The system text of dwCode in a buffer the caller frees with LocalFree; its length, 0 when none.
DWORD GetErrorText(DWORD dwCode, LPWSTR* ppszText);
DWORD KAVJIT_DevicePathToDrivePath(LPCWSTR pszDevicePath, DWORD cbDevicePath, LPWSTR pszOut, DWORD cchOut);
HANDLE KAVJIT_CreateSemaphore(HANDLE* phSemaphore, HANDLE* phEvent);
DWORD KAVJIT_WaitForSemaphore(HANDLE hEvent, HANDLE hSemaphore);  // 0 the event, 1 the semaphore
BOOL KAVJIT_Terminate(HANDLE hEvent);
BOOL KAVJIT_CloseHandle(HANDLE hHandle);

// Folder contexts, their keys and driver sessions.
DWORD KAVJIT_CreateContext(KavJitContext** ppContext, LPCWSTR pszKeyName);
void KAVJIT_FreeContext(KavJitContext* pContext);
DWORD KAVJIT_FolderStart(LPCWSTR pszFolder, HANDLE hRequestSemaphore, KavJitContext* pContext);
DWORD KAVJIT_FolderStartEx(LPCWSTR pszFolder, HANDLE hRequestSemaphore, HANDLE hChangeSemaphore,
                           KavJitContext* pContext);
DWORD KAVJIT_FolderStop(KavJitContext* pContext);
DWORD KAVJIT_RegStart(KavJitContext* pContext, LPCWSTR pszRoot);
DWORD KAVJIT_RegStop(KavJitContext* pContext, LPCWSTR pszRoot);

// Requests and replies.
KavJitRequestContext* KAVJIT_GetRequestContext(KavJitContext* pContext);
KavJitRequestContext* KAVJIT_GetRequestContextWithHandle(KavJitContext* pContext);
DWORD KAVJIT_ReleaseRequestContext(KavJitRequestContext* pRequest, DWORD dwResult);
DWORD KAVJIT_GetRequestCode(KavJitRequestContext* pRequest);
LPCWSTR KAVJIT_GetRequestFileName(KavJitRequestContext* pRequest);
LPCWSTR KAVJIT_GetRequestOrigName(KavJitRequestContext* pRequest);
HANDLE KAVJIT_GetRequestFileHandle(KavJitRequestContext* pRequest);
BOOL KAVJIT_IsRequestFolder(KavJitRequestContext* pRequest);
// Fills the file the request holds open from pszSource.
DWORD KAVJIT_CopyFileByContext(KavJitRequestContext* pRequest, LPCWSTR pszSource);
DWORD KAVJIT_DeleteReparseTagByContext(KavJitRequestContext* pRequest);

// Stub files: a stub at pszStubPath taking size, times and attributes from pData, with reparse
// data that names its source and is trusted through the folder context's key.
DWORD KAVJIT_CreateReparseTaggedFile(LPCWSTR pszStubPath, const WIN32_FIND_DATAW* pData,
                                     KavJitContext* pContext);
DWORD KAVJIT_CreateReparseTaggedFileEx(LPCWSTR pszStubPath, const WIN32_FIND_DATAW* pData,
                                       KavJitContext* pContext, BOOL bSparse);
DWORD KAVJIT_CreateReparseTaggedFileEx2(LPCWSTR pszStubPath, const WIN32_FIND_DATAW* pData,
                                        KavJitContext* pContext, BOOL bSparse, LPCWSTR pszSource);
BOOL KAVJIT_VerifyReparseData(LPCWSTR pszStubPath, KavJitContext* pContext);
DWORD KAVJIT_CopyFile(LPCWSTR pszSource, LPCWSTR pszStub);
DWORD KAVJIT_CopyFileEx(LPCWSTR pszSource, LPCWSTR pszStub, DWORD cbChunk);
DWORD KAVJIT_DeleteReparseTag(HANDLE hStub);

// Change logs: walk with pPrevious null first, then each record in turn.
KavJitRequestContext* KAVJIT_RequestChangeLog(KavJitContext* pContext);
KavJitRequestContext* KAVJIT_RequestRegChangeLog(KavJitContext* pContext);
const void* KAVJIT_GetChangeContextBuffer(KavJitRequestContext* pLog, const void* pPrevious, DWORD* pcbLength);
const void* KAVJIT_GetRegChangeContextBuffer(KavJitRequestContext* pLog, const void* pPrevious, DWORD* pcbLength);
DWORD KAVJIT_ChangeLogBytesRemaining(KavJitRequestContext* pLog, DWORD* pcbRemaining);
// The fields of pRecord, a record the walk of pLog handed out (either kind): 0 with *pOut
// filled; 87 with *pOut zeroed when pLog is no change-log context with sound records or pRecord
// is not the start of one of its records.
DWORD KAVJIT_ReadChangeRecord(KavJitRequestContext* pLog, const void* pRecord, KavJitChangeRecord* pOut);

}  // extern "C"

// Ordinals of kavdriver.def, for callers binding by number.
enum : WORD {
    KAVJIT_ORDINAL_INIT_ON_START = 1,
    KAVJIT_ORDINAL_DEINIT_ON_STOP = 2,
    KAVJIT_ORDINAL_FOLDER_START = 3,
    KAVJIT_ORDINAL_FOLDER_STOP = 4,
    KAVJIT_ORDINAL_GET_REQUEST_CONTEXT = 5,
    KAVJIT_ORDINAL_RELEASE_REQUEST_CONTEXT = 6,
    KAVJIT_ORDINAL_CREATE_REPARSE_TAGGED_FILE = 7,
    KAVJIT_ORDINAL_CREATE_CONTEXT = 8,
    KAVJIT_ORDINAL_FREE_CONTEXT = 9,
    KAVJIT_ORDINAL_VERIFY_REPARSE_DATA = 10,
    KAVJIT_ORDINAL_GET_ERROR_TEXT = 11,
    KAVJIT_ORDINAL_GET_REQUEST_FILE_NAME = 12,
    KAVJIT_ORDINAL_GET_REQUEST_ORIG_NAME = 13,
    KAVJIT_ORDINAL_GET_REQUEST_CODE = 14,
    KAVJIT_ORDINAL_CREATE_REPARSE_TAGGED_FILE_EX = 15,
    KAVJIT_ORDINAL_GET_CHANGE_CONTEXT_BUFFER = 16,
    KAVJIT_ORDINAL_CHANGE_LOG_BYTES_REMAINING = 17,
    KAVJIT_ORDINAL_TERMINATE = 18,
    KAVJIT_ORDINAL_CREATE_SEMAPHORE = 19,
    KAVJIT_ORDINAL_WAIT_FOR_SEMAPHORE = 20,
    KAVJIT_ORDINAL_CREATE_REPARSE_TAGGED_FILE_EX2 = 21,
    KAVJIT_ORDINAL_INIT_ON_DROPVALE_START = 22,
    KAVJIT_ORDINAL_CLOSE_HANDLE = 23,
    KAVJIT_ORDINAL_DELETE_REPARSE_TAG = 24,
    KAVJIT_ORDINAL_DEVICE_PATH_TO_DRIVE_PATH = 25,
    KAVJIT_ORDINAL_FOLDER_START_EX = 26,
    KAVJIT_ORDINAL_REQUEST_CHANGE_LOG = 27,
    KAVJIT_ORDINAL_COPY_FILE = 28,
    KAVJIT_ORDINAL_COPY_FILE_EX = 29,
    KAVJIT_ORDINAL_COPY_FILE_BY_CONTEXT = 30,
    KAVJIT_ORDINAL_GET_REQUEST_CONTEXT_WITH_HANDLE = 31,
    KAVJIT_ORDINAL_DELETE_REPARSE_TAG_BY_CONTEXT = 32,
    KAVJIT_ORDINAL_IS_REQUEST_FOLDER = 33,
    KAVJIT_ORDINAL_REG_START = 34,
    KAVJIT_ORDINAL_REG_STOP = 35,
    KAVJIT_ORDINAL_GET_REG_CHANGE_CONTEXT_BUFFER = 36,
    KAVJIT_ORDINAL_REQUEST_REG_CHANGE_LOG = 37,
    KAVJIT_ORDINAL_GET_REQUEST_FILE_HANDLE = 38,
    KAVJIT_ORDINAL_READ_CHANGE_RECORD = 39,
};

using PFN_KAVJIT_CreateReparseTaggedFile = decltype(&KAVJIT_CreateReparseTaggedFile);
using PFN_KAVJIT_CopyFileByContext = decltype(&KAVJIT_CopyFileByContext);
