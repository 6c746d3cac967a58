// Boot entry of the files area: builds the machine's file system (volumes, shares,
// caches, hooks) and installs its path resolver. Called by the machine boot sequence.
#pragma once

#include "core/kernel.h"

namespace kav::files {

DWORD OnBoot(kav::core::CMachine& machine);

}  // namespace kav::files
