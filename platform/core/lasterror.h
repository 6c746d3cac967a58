// How a platform entry point ends in failure the Win32 way: the code goes to the thread's last
// error and the call returns its failure value. Platform-internal, kept out of the umbrella so a
// change here rebuilds only the areas that fail this way.
#pragma once

#include <cstddef>

#include "core/core.h"

namespace kav::core {

// For calls whose failure value is FALSE.
inline BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// For calls whose failure value is a null pointer or handle.
inline std::nullptr_t FailNull(DWORD code) {
    SetLastError(code);
    return nullptr;
}

// Ends a call with rc whatever it is: rc becomes the last error on success too (ERROR_SUCCESS),
// for calls whose callers read the last error after a success; TRUE when rc is ERROR_SUCCESS.
inline BOOL SucceedOrFail(DWORD rc) {
    SetLastError(rc);
    return rc == ERROR_SUCCESS;
}

}  // namespace kav::core
