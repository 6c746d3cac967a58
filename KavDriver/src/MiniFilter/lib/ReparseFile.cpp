// Stub files and their reparse data: creating, verifying, filling by copy and removing the tag.
#include "KavLib.h"

namespace {

template <typename T>
T NotBuilt(T result) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return result;
}

}  // namespace

extern "C" {

DWORD KAVJIT_CreateReparseTaggedFile(LPCWSTR, const WIN32_FIND_DATAW*, KavJitContext*) {
    return NotBuilt<DWORD>(ERROR_CALL_NOT_IMPLEMENTED);
}
DWORD KAVJIT_CreateReparseTaggedFileEx(LPCWSTR, const WIN32_FIND_DATAW*, KavJitContext*, BOOL) {
    return NotBuilt<DWORD>(ERROR_CALL_NOT_IMPLEMENTED);
}
DWORD KAVJIT_CreateReparseTaggedFileEx2(LPCWSTR, const WIN32_FIND_DATAW*, KavJitContext*, BOOL, LPCWSTR) {
    return NotBuilt<DWORD>(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL KAVJIT_VerifyReparseData(LPCWSTR, KavJitContext*) { return NotBuilt<BOOL>(FALSE); }
DWORD KAVJIT_CopyFile(LPCWSTR, LPCWSTR) { return NotBuilt<DWORD>(ERROR_CALL_NOT_IMPLEMENTED); }
DWORD KAVJIT_CopyFileEx(LPCWSTR, LPCWSTR, DWORD) { return NotBuilt<DWORD>(ERROR_CALL_NOT_IMPLEMENTED); }
DWORD KAVJIT_DeleteReparseTag(HANDLE) { return NotBuilt<DWORD>(ERROR_CALL_NOT_IMPLEMENTED); }

}  // extern "C"
