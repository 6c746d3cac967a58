// Shutdown entry of the ese area (no boot step: the engine is made on first use). Called by the
// machine shutdown sequence.
#pragma once

#include "core/kernel.h"

namespace kav::ese {

// Ends every instance still up, with its sessions, tables and attached databases.
DWORD OnShutdown(kav::core::CMachine& machine);

}  // namespace kav::ese
