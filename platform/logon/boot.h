// Boot entry of the logon area: sessions, the profile service's folders and keys, Winlogon's
// configuration and the terminal service.
#pragma once

#include "core/kernel.h"

namespace kav::logon {

DWORD OnBoot(kav::core::CMachine& machine);
DWORD OnShutdown(kav::core::CMachine& machine);

}  // namespace kav::logon
