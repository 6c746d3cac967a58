// Machine boot hook of the security area: opens (or creates) the machine's accounts database.
#pragma once

#include "core/kernel.h"

namespace kav::security {

DWORD OnBoot(core::CMachine& machine);

}  // namespace kav::security
