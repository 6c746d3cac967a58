// Request contexts: taking fetch requests and change logs from the driver, their accessors, the
// fill and tag removal by context, and the reply with its status.
#include "KavLib.h"

namespace {

template <typename T>
T NotBuilt(T result) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return result;
}

}  // namespace

extern "C" {

KavJitRequestContext* KAVJIT_GetRequestContext(KavJitContext*) { return NotBuilt<KavJitRequestContext*>(nullptr); }
KavJitRequestContext* KAVJIT_GetRequestContextWithHandle(KavJitContext*) {
    return NotBuilt<KavJitRequestContext*>(nullptr);
}
DWORD KAVJIT_ReleaseRequestContext(KavJitRequestContext*, DWORD) { return NotBuilt<DWORD>(ERROR_CALL_NOT_IMPLEMENTED); }
DWORD KAVJIT_GetRequestCode(KavJitRequestContext*) { return NotBuilt<DWORD>(4); }
LPCWSTR KAVJIT_GetRequestFileName(KavJitRequestContext*) { return NotBuilt<LPCWSTR>(nullptr); }
LPCWSTR KAVJIT_GetRequestOrigName(KavJitRequestContext*) { return NotBuilt<LPCWSTR>(nullptr); }
HANDLE KAVJIT_GetRequestFileHandle(KavJitRequestContext*) { return NotBuilt<HANDLE>(nullptr); }
BOOL KAVJIT_IsRequestFolder(KavJitRequestContext*) { return NotBuilt<BOOL>(FALSE); }
DWORD KAVJIT_CopyFileByContext(KavJitRequestContext*, LPCWSTR) { return NotBuilt<DWORD>(ERROR_CALL_NOT_IMPLEMENTED); }
DWORD KAVJIT_DeleteReparseTagByContext(KavJitRequestContext*) { return NotBuilt<DWORD>(ERROR_CALL_NOT_IMPLEMENTED); }

}  // extern "C"
