// Change logs: fetching a session's file or registry change log and walking its records.
#include "KavLib.h"

namespace {

template <typename T>
T NotBuilt(T result) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return result;
}

}  // namespace

extern "C" {

KavJitRequestContext* KAVJIT_RequestChangeLog(KavJitContext*) { return NotBuilt<KavJitRequestContext*>(nullptr); }
KavJitRequestContext* KAVJIT_RequestRegChangeLog(KavJitContext*) { return NotBuilt<KavJitRequestContext*>(nullptr); }
const void* KAVJIT_GetChangeContextBuffer(KavJitRequestContext*, const void*, DWORD*) {
    return NotBuilt<const void*>(nullptr);
}
const void* KAVJIT_GetRegChangeContextBuffer(KavJitRequestContext*, const void*, DWORD*) {
    return NotBuilt<const void*>(nullptr);
}
DWORD KAVJIT_ChangeLogBytesRemaining(KavJitRequestContext*, DWORD*) { return NotBuilt<DWORD>(ERROR_CALL_NOT_IMPLEMENTED); }

}  // extern "C"
