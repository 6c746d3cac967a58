// The bound driver client calls, swapped atomically so a call never sees half a table.
#include "Logon/CopyEngine/KavDriverClient.h"

#include <atomic>

namespace {
std::atomic<const KavDriverClientCalls*> s_pCalls{nullptr};
}  // namespace

void BindKavDriverClient(const KavDriverClientCalls* pCalls) {
    s_pCalls.store(pCalls, std::memory_order_release);
}

DWORD CallCreateReparseTaggedFile(LPCWSTR pszStubPath, const WIN32_FIND_DATAW* pData, KavJitContext* pContext) {
    const KavDriverClientCalls* pCalls = s_pCalls.load(std::memory_order_acquire);
    if (!pCalls || !pCalls->pCreateReparseTaggedFile) return ERROR_MOD_NOT_FOUND;
    return pCalls->pCreateReparseTaggedFile(pszStubPath, pData, pContext);
}

DWORD CallCopyFileByContext(KavJitRequestContext* pRequest, LPCWSTR pszSource) {
    const KavDriverClientCalls* pCalls = s_pCalls.load(std::memory_order_acquire);
    if (!pCalls || !pCalls->pCopyFileByContext) return ERROR_MOD_NOT_FOUND;
    return pCalls->pCopyFileByContext(pRequest, pszSource);
}
