// Registry start and stop for the machine boot: mounts the machine's hives from their files
// under C:\Windows\System32\config (creating empty ones on a new machine) and flushes them
// back at shutdown.
#pragma once

#include <string>
#include <vector>

#include "core/wintypes.h"

namespace kav::core {
class CMachine;
}

namespace kav::registry {

DWORD OnBoot(kav::core::CMachine& machine);
DWORD OnShutdown(kav::core::CMachine& machine);
// The Windows paths of the machine hives' files (SYSTEM, SOFTWARE, SAM, SECURITY, DEFAULT), below
// the machine's Windows folder.
std::vector<std::u16string> MachineHiveFiles(kav::core::CMachine& machine);

}  // namespace kav::registry
