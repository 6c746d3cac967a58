// Machine boot hook of the directory area: makes ADSystemInfo a built-in COM class.
#pragma once

#include "core/kernel.h"

namespace kav::directory {

DWORD OnBoot(core::CMachine& machine);

}  // namespace kav::directory
