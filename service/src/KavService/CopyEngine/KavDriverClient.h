// The seam through which the service calls the driver client library. The library is never
// linked: the streaming support loads kavdriver.dll and binds every export the service uses by
// ordinal into one table. While nothing is bound each call does nothing and answers
// ERROR_MOD_NOT_FOUND (or a null context), so no caller takes a missing library for a stub made,
// a file filled or a session started.
#pragma once

#include "kavplatform.h"
#include "MiniFilter/lib/kavdriver.h"

using PFN_KAVJIT_InitOnStart = decltype(&KAVJIT_InitOnStart);
using PFN_KAVJIT_DeInitOnStop = decltype(&KAVJIT_DeInitOnStop);
using PFN_KAVJIT_CreateContext = decltype(&KAVJIT_CreateContext);
using PFN_KAVJIT_FreeContext = decltype(&KAVJIT_FreeContext);
using PFN_KAVJIT_FolderStart = decltype(&KAVJIT_FolderStart);
using PFN_KAVJIT_FolderStop = decltype(&KAVJIT_FolderStop);
using PFN_KAVJIT_RegStart = decltype(&KAVJIT_RegStart);
using PFN_KAVJIT_RegStop = decltype(&KAVJIT_RegStop);
using PFN_KAVJIT_GetRequestContextWithHandle = decltype(&KAVJIT_GetRequestContextWithHandle);
using PFN_KAVJIT_ReleaseRequestContext = decltype(&KAVJIT_ReleaseRequestContext);
using PFN_KAVJIT_GetRequestCode = decltype(&KAVJIT_GetRequestCode);
using PFN_KAVJIT_GetRequestFileName = decltype(&KAVJIT_GetRequestFileName);
using PFN_KAVJIT_GetRequestOrigName = decltype(&KAVJIT_GetRequestOrigName);
using PFN_KAVJIT_DeleteReparseTagByContext = decltype(&KAVJIT_DeleteReparseTagByContext);
using PFN_KAVJIT_RequestChangeLog = decltype(&KAVJIT_RequestChangeLog);
using PFN_KAVJIT_RequestRegChangeLog = decltype(&KAVJIT_RequestRegChangeLog);
using PFN_KAVJIT_GetChangeContextBuffer = decltype(&KAVJIT_GetChangeContextBuffer);
using PFN_KAVJIT_GetRegChangeContextBuffer = decltype(&KAVJIT_GetRegChangeContextBuffer);
using PFN_KAVJIT_ChangeLogBytesRemaining = decltype(&KAVJIT_ChangeLogBytesRemaining);
using PFN_KAVJIT_ReadChangeRecord = decltype(&KAVJIT_ReadChangeRecord);
using PFN_KAVJIT_DevicePathToDrivePath = decltype(&KAVJIT_DevicePathToDrivePath);

// Every library call the service makes. A null member leaves that call unavailable.
struct KavDriverClientCalls {
    PFN_KAVJIT_CreateReparseTaggedFile pCreateReparseTaggedFile = nullptr;
    PFN_KAVJIT_CopyFileByContext pCopyFileByContext = nullptr;
    PFN_KAVJIT_InitOnStart pInitOnStart = nullptr;
    PFN_KAVJIT_DeInitOnStop pDeInitOnStop = nullptr;
    PFN_KAVJIT_CreateContext pCreateContext = nullptr;
    PFN_KAVJIT_FreeContext pFreeContext = nullptr;
    PFN_KAVJIT_FolderStart pFolderStart = nullptr;
    PFN_KAVJIT_FolderStop pFolderStop = nullptr;
    PFN_KAVJIT_RegStart pRegStart = nullptr;
    PFN_KAVJIT_RegStop pRegStop = nullptr;
    PFN_KAVJIT_GetRequestContextWithHandle pGetRequestContextWithHandle = nullptr;
    PFN_KAVJIT_ReleaseRequestContext pReleaseRequestContext = nullptr;
    PFN_KAVJIT_GetRequestCode pGetRequestCode = nullptr;
    PFN_KAVJIT_GetRequestFileName pGetRequestFileName = nullptr;
    PFN_KAVJIT_GetRequestOrigName pGetRequestOrigName = nullptr;
    PFN_KAVJIT_DeleteReparseTagByContext pDeleteReparseTagByContext = nullptr;
    PFN_KAVJIT_RequestChangeLog pRequestChangeLog = nullptr;
    PFN_KAVJIT_RequestRegChangeLog pRequestRegChangeLog = nullptr;
    PFN_KAVJIT_GetChangeContextBuffer pGetChangeContextBuffer = nullptr;
    PFN_KAVJIT_GetRegChangeContextBuffer pGetRegChangeContextBuffer = nullptr;
    PFN_KAVJIT_ChangeLogBytesRemaining pChangeLogBytesRemaining = nullptr;
    PFN_KAVJIT_ReadChangeRecord pReadChangeRecord = nullptr;
    PFN_KAVJIT_DevicePathToDrivePath pDevicePathToDrivePath = nullptr;
};

// Loads the library (LoadLibraryW of kavdriver.dll) and fills the table from its exports by
// ordinal. A library lacking any of them is freed again and answers ERROR_PROC_NOT_FOUND, so the
// service never runs on a partial table. On success the caller owns the module.
DWORD LoadKavDriverClient(HMODULE* phModule, KavDriverClientCalls* pCalls);

// Binds the calls (null unbinds them all). The caller keeps the table alive until it unbinds;
// calls may run on any thread meanwhile.
void BindKavDriverClient(const KavDriverClientCalls* pCalls);
// Whether a table is bound.
BOOL IsKavDriverClientBound();

// The bound calls. Code results answer ERROR_MOD_NOT_FOUND while unbound; contexts, names and
// buffers answer null; FreeContext does nothing.
DWORD CallCreateReparseTaggedFile(LPCWSTR pszStubPath, const WIN32_FIND_DATAW* pData,
                                  KavJitContext* pContext);
DWORD CallCopyFileByContext(KavJitRequestContext* pRequest, LPCWSTR pszSource);
DWORD CallInitOnStart(LPCWSTR pszVolume, DWORD dwVersionWanted, DWORD* pdwVersion);
DWORD CallDeInitOnStop();
DWORD CallCreateContext(KavJitContext** ppContext, LPCWSTR pszKeyName);
void CallFreeContext(KavJitContext* pContext);
DWORD CallFolderStart(LPCWSTR pszFolder, HANDLE hRequestSemaphore, KavJitContext* pContext);
DWORD CallFolderStop(KavJitContext* pContext);
DWORD CallRegStart(KavJitContext* pContext, LPCWSTR pszRoot);
DWORD CallRegStop(KavJitContext* pContext, LPCWSTR pszRoot);
KavJitRequestContext* CallGetRequestContextWithHandle(KavJitContext* pContext);
DWORD CallReleaseRequestContext(KavJitRequestContext* pRequest, DWORD dwResult);
DWORD CallGetRequestCode(KavJitRequestContext* pRequest);
LPCWSTR CallGetRequestFileName(KavJitRequestContext* pRequest);
LPCWSTR CallGetRequestOrigName(KavJitRequestContext* pRequest);
DWORD CallDeleteReparseTagByContext(KavJitRequestContext* pRequest);
KavJitRequestContext* CallRequestChangeLog(KavJitContext* pContext);
KavJitRequestContext* CallRequestRegChangeLog(KavJitContext* pContext);
const void* CallGetChangeContextBuffer(KavJitRequestContext* pLog, const void* pPrevious, DWORD* pcbLength);
const void* CallGetRegChangeContextBuffer(KavJitRequestContext* pLog, const void* pPrevious,
                                          DWORD* pcbLength);
DWORD CallChangeLogBytesRemaining(KavJitRequestContext* pLog, DWORD* pcbRemaining);
DWORD CallReadChangeRecord(KavJitRequestContext* pLog, const void* pRecord, KavJitChangeRecord* pOut);
DWORD CallDevicePathToDrivePath(LPCWSTR pszDevicePath, DWORD cbDevicePath, LPWSTR pszOut, DWORD cchOut);
