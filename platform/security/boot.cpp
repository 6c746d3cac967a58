// Boot of the security area: the accounts database under <root>/security and the machine state.
#include "security/boot.h"
#include "security/host.h"
#include "security/internal.h"

namespace kav::security {

DWORD OnBoot(core::CMachine& machine) {
    CSecurityState& state = State(machine);
    // Password hashes are the machine owner's: a database written before the host made new files
    // private loses the group's and others' bits.
    host::RestrictToOwner(state.m_dbPath.parent_path());
    host::RestrictToOwner(state.m_dbPath);
    return ERROR_SUCCESS;
}

}  // namespace kav::security
