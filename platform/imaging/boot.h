// Machine boot hook of the imaging area: makes the imaging factory, the encoders and the
// decoders built-in COM classes.
#pragma once

#include "core/kernel.h"

namespace kav::imaging {

DWORD OnBoot(core::CMachine& machine);

}  // namespace kav::imaging
