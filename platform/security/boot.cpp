// Boot of the security area: the accounts database under <root>/security and the machine state.
#include "security/boot.h"
#include "security/internal.h"

namespace kav::security {

DWORD OnBoot(core::CMachine& machine) {
    State(machine);
    return ERROR_SUCCESS;
}

}  // namespace kav::security
