// The bound driver client calls, swapped atomically so a call never sees half a table.
#include "CopyEngine/KavDriverClient.h"

#include <atomic>

namespace {
std::atomic<const KavDriverClientCalls*> s_pCalls{nullptr};

const KavDriverClientCalls* Bound() {
    return s_pCalls.load(std::memory_order_acquire);
}

template <class F>
BOOL BindOrdinal(HMODULE hModule, WORD nOrdinal, F* pfn) {
    *pfn = reinterpret_cast<F>(GetProcAddress(hModule, MAKEINTRESOURCEA(nOrdinal)));
    return *pfn != nullptr;
}
}  // namespace

DWORD LoadKavDriverClient(HMODULE* phModule, KavDriverClientCalls* pCalls) {
    if (!phModule || !pCalls) return ERROR_INVALID_PARAMETER;
    *phModule = nullptr;
    *pCalls = KavDriverClientCalls{};
    HMODULE hModule = LoadLibraryW(TEXT("kavdriver.dll"));
    if (!hModule) {
        DWORD rc = GetLastError();
        return rc ? rc : ERROR_MOD_NOT_FOUND;
    }
    KavDriverClientCalls calls;
    const BOOL bAll =
        BindOrdinal(hModule, KAVJIT_ORDINAL_CREATE_REPARSE_TAGGED_FILE, &calls.pCreateReparseTaggedFile) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_COPY_FILE_BY_CONTEXT, &calls.pCopyFileByContext) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_INIT_ON_START, &calls.pInitOnStart) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_DEINIT_ON_STOP, &calls.pDeInitOnStop) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_CREATE_CONTEXT, &calls.pCreateContext) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_FREE_CONTEXT, &calls.pFreeContext) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_FOLDER_START, &calls.pFolderStart) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_FOLDER_STOP, &calls.pFolderStop) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_REG_START, &calls.pRegStart) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_REG_STOP, &calls.pRegStop) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_GET_REQUEST_CONTEXT_WITH_HANDLE,
                    &calls.pGetRequestContextWithHandle) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_RELEASE_REQUEST_CONTEXT, &calls.pReleaseRequestContext) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_GET_REQUEST_CODE, &calls.pGetRequestCode) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_GET_REQUEST_FILE_NAME, &calls.pGetRequestFileName) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_GET_REQUEST_ORIG_NAME, &calls.pGetRequestOrigName) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_DELETE_REPARSE_TAG_BY_CONTEXT,
                    &calls.pDeleteReparseTagByContext) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_REQUEST_CHANGE_LOG, &calls.pRequestChangeLog) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_REQUEST_REG_CHANGE_LOG, &calls.pRequestRegChangeLog) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_GET_CHANGE_CONTEXT_BUFFER, &calls.pGetChangeContextBuffer) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_GET_REG_CHANGE_CONTEXT_BUFFER,
                    &calls.pGetRegChangeContextBuffer) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_CHANGE_LOG_BYTES_REMAINING, &calls.pChangeLogBytesRemaining) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_READ_CHANGE_RECORD, &calls.pReadChangeRecord) &&
        BindOrdinal(hModule, KAVJIT_ORDINAL_DEVICE_PATH_TO_DRIVE_PATH, &calls.pDevicePathToDrivePath);
    if (!bAll) {
        FreeLibrary(hModule);
        return ERROR_PROC_NOT_FOUND;
    }
    *phModule = hModule;
    *pCalls = calls;
    return ERROR_SUCCESS;
}

void BindKavDriverClient(const KavDriverClientCalls* pCalls) {
    s_pCalls.store(pCalls, std::memory_order_release);
}

BOOL IsKavDriverClientBound() {
    return Bound() != nullptr;
}

// Each call answers as for a missing library when the table or its member is missing.
#define KAV_CALL(member, missing, ...)              \
    const KavDriverClientCalls* pCalls = Bound();   \
    if (!pCalls || !pCalls->member) return missing; \
    return pCalls->member(__VA_ARGS__)

DWORD CallCreateReparseTaggedFile(LPCWSTR pszStubPath, const WIN32_FIND_DATAW* pData,
                                  KavJitContext* pContext) {
    KAV_CALL(pCreateReparseTaggedFile, ERROR_MOD_NOT_FOUND, pszStubPath, pData, pContext);
}
DWORD CallCopyFileByContext(KavJitRequestContext* pRequest, LPCWSTR pszSource) {
    KAV_CALL(pCopyFileByContext, ERROR_MOD_NOT_FOUND, pRequest, pszSource);
}
DWORD CallInitOnStart(LPCWSTR pszVolume, DWORD dwVersionWanted, DWORD* pdwVersion) {
    KAV_CALL(pInitOnStart, ERROR_MOD_NOT_FOUND, pszVolume, dwVersionWanted, pdwVersion);
}
DWORD CallDeInitOnStop() {
    KAV_CALL(pDeInitOnStop, ERROR_MOD_NOT_FOUND);
}
DWORD CallCreateContext(KavJitContext** ppContext, LPCWSTR pszKeyName) {
    KAV_CALL(pCreateContext, ERROR_MOD_NOT_FOUND, ppContext, pszKeyName);
}
void CallFreeContext(KavJitContext* pContext) {
    const KavDriverClientCalls* pCalls = Bound();
    if (pCalls && pCalls->pFreeContext && pContext) pCalls->pFreeContext(pContext);
}
DWORD CallFolderStart(LPCWSTR pszFolder, HANDLE hRequestSemaphore, KavJitContext* pContext) {
    KAV_CALL(pFolderStart, ERROR_MOD_NOT_FOUND, pszFolder, hRequestSemaphore, pContext);
}
DWORD CallFolderStop(KavJitContext* pContext) {
    KAV_CALL(pFolderStop, ERROR_MOD_NOT_FOUND, pContext);
}
DWORD CallRegStart(KavJitContext* pContext, LPCWSTR pszRoot) {
    KAV_CALL(pRegStart, ERROR_MOD_NOT_FOUND, pContext, pszRoot);
}
DWORD CallRegStop(KavJitContext* pContext, LPCWSTR pszRoot) {
    KAV_CALL(pRegStop, ERROR_MOD_NOT_FOUND, pContext, pszRoot);
}
KavJitRequestContext* CallGetRequestContextWithHandle(KavJitContext* pContext) {
    KAV_CALL(pGetRequestContextWithHandle, nullptr, pContext);
}
DWORD CallReleaseRequestContext(KavJitRequestContext* pRequest, DWORD dwResult) {
    KAV_CALL(pReleaseRequestContext, ERROR_MOD_NOT_FOUND, pRequest, dwResult);
}
DWORD CallGetRequestCode(KavJitRequestContext* pRequest) {
    KAV_CALL(pGetRequestCode, 0, pRequest);
}
LPCWSTR CallGetRequestFileName(KavJitRequestContext* pRequest) {
    KAV_CALL(pGetRequestFileName, nullptr, pRequest);
}
LPCWSTR CallGetRequestOrigName(KavJitRequestContext* pRequest) {
    KAV_CALL(pGetRequestOrigName, nullptr, pRequest);
}
DWORD CallDeleteReparseTagByContext(KavJitRequestContext* pRequest) {
    KAV_CALL(pDeleteReparseTagByContext, ERROR_MOD_NOT_FOUND, pRequest);
}
KavJitRequestContext* CallRequestChangeLog(KavJitContext* pContext) {
    KAV_CALL(pRequestChangeLog, nullptr, pContext);
}
KavJitRequestContext* CallRequestRegChangeLog(KavJitContext* pContext) {
    KAV_CALL(pRequestRegChangeLog, nullptr, pContext);
}
const void* CallGetChangeContextBuffer(KavJitRequestContext* pLog, const void* pPrevious, DWORD* pcbLength) {
    KAV_CALL(pGetChangeContextBuffer, nullptr, pLog, pPrevious, pcbLength);
}
const void* CallGetRegChangeContextBuffer(KavJitRequestContext* pLog, const void* pPrevious,
                                          DWORD* pcbLength) {
    KAV_CALL(pGetRegChangeContextBuffer, nullptr, pLog, pPrevious, pcbLength);
}
DWORD CallChangeLogBytesRemaining(KavJitRequestContext* pLog, DWORD* pcbRemaining) {
    KAV_CALL(pChangeLogBytesRemaining, ERROR_MOD_NOT_FOUND, pLog, pcbRemaining);
}
DWORD CallReadChangeRecord(KavJitRequestContext* pLog, const void* pRecord, KavJitChangeRecord* pOut) {
    KAV_CALL(pReadChangeRecord, ERROR_MOD_NOT_FOUND, pLog, pRecord, pOut);
}
DWORD CallDevicePathToDrivePath(LPCWSTR pszDevicePath, DWORD cbDevicePath, LPWSTR pszOut, DWORD cchOut) {
    KAV_CALL(pDevicePathToDrivePath, ERROR_MOD_NOT_FOUND, pszDevicePath, cbDevicePath, pszOut, cchOut);
}
#undef KAV_CALL
