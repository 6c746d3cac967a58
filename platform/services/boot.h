// Boot entry of the services area: the service manager component and services.exe.
#pragma once

#include "core/kernel.h"

namespace kav::services {

DWORD OnBoot(kav::core::CMachine& machine);
DWORD OnShutdown(kav::core::CMachine& machine);

}  // namespace kav::services
