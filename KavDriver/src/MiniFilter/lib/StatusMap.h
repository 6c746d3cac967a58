// The status a fill's Win32 result becomes in the fetch reply: the driver fails or reissues the
// held open by it, and the opener's CreateFileW reports its Win32 form.
#pragma once

#include "kavplatform.h"

namespace kavlib {

// 0 stays success. Every other value becomes a failure status: the named codes their own
// statuses, a store that cannot be reached STATUS_FILE_OFFLINE (the opener sees 4350), a value
// that already is a failure status itself, and any other Win32 code the status that carries it
// (facility 7), which the opener sees as that very code.
NTSTATUS MapErrorToStatusCode(DWORD result);

}  // namespace kavlib
