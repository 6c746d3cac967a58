// Boot of the security area: the accounts database under <root>/security and the machine state.
#include "security/boot.h"
#include "security/internal.h"

namespace kav::security {

// Present when the directory classes are built (they need the COM area).
void RegisterDirectoryClasses() __attribute__((weak));

DWORD OnBoot(core::CMachine& machine) {
    State(machine);
    if (RegisterDirectoryClasses) RegisterDirectoryClasses();
    return ERROR_SUCCESS;
}

}  // namespace kav::security
