// Boot entry of the kernel area: the machine's kernel component (filter manager, driver
// loader) and its shutdown, which unloads the drivers still loaded.
#pragma once

#include "core/kernel.h"

namespace kav::kernel {

DWORD OnBoot(kav::core::CMachine& machine);
DWORD OnShutdown(kav::core::CMachine& machine);

}  // namespace kav::kernel
