// Communication ports inside the kernel area: the filter manager's part of a filter's unload
// and of machine shutdown. The routines a driver calls are declared in fltkernel.h; the
// user-mode calls in fltuser.h.
#pragma once

#include "core/kernel.h"
#include "kernel/fltkernel.h"

#ifndef STATUS_CONNECTION_COUNT_LIMIT
#define STATUS_CONNECTION_COUNT_LIMIT ((NTSTATUS)0xC0000246L)
#endif

namespace kav::kernel::ports {
// A filter is being unregistered: its server ports close and every connection to them is
// disconnected (each disconnect routine run once, after the sends in flight have returned).
void OnFilterUnregistering(PFLT_FILTER filter);
// Machine shutdown: whatever connections remain are disconnected.
void OnShutdown(core::CMachine& machine);
}  // namespace kav::kernel::ports
