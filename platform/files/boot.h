// Boot entry of the files area: builds the machine's file system (volumes, shares,
// caches, hooks) and installs its path resolver. Called by the machine boot sequence.
#pragma once

#include "core/kernel.h"

namespace kav::files {

DWORD OnBoot(kav::core::CMachine& machine);
// Makes the Windows and program files folders where the machine's configuration places them
// (a 32-bit program files folder on x64 only), with the descriptor Windows ships for system
// folders; folders already there keep theirs. Runs once the accounts are up.
DWORD CreateSystemFolders(kav::core::CMachine& machine);

}  // namespace kav::files
