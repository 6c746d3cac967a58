// Platform-internal controls of the shared domain directory, for the machine tool and tests.
// A machine names the directory folder in its configuration ([directory] Path=<host folder>,
// relative paths resolve against the machine root); the folder holds "directory.ini"
// (format in docs/architecture.md, "Security").
#pragma once

#include <filesystem>

#include "core/kernel.h"

namespace kav::security {

// Per-machine reachability ([directory] DomainController=up|down, Network=up|down). With the
// controller down, lookups that need it fail with 1355; with the network down, IsNetworkAlive
// answers FALSE as well.
void SetDomainControllerReachable(core::CMachine& machine, bool reachable);
void SetNetworkAlive(core::CMachine& machine, bool alive);
// Host path of the machine's directory file, empty when none is configured.
std::filesystem::path DirectoryFile(core::CMachine& machine);

}  // namespace kav::security
