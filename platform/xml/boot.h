// Machine boot hook of the xml area: makes the DOM 6.0 document and schema cache built-in COM
// classes.
#pragma once

#include "core/kernel.h"

namespace kav::xml {

DWORD OnBoot(core::CMachine& machine);

}  // namespace kav::xml
