// The security attributes of the library's port handle: a descriptor whose access list grants
// everything to the owner's service account alone.
#pragma once

#include <vector>

#include "kavplatform.h"

namespace kavlib {

class CConnectSecurity {
public:
    // An account that cannot be looked up, or an access list that cannot be built, leaves no
    // attributes at all: the handle then gets the caller's default security, never a descriptor
    // without an access list, which would grant everyone everything. A descriptor that cannot be
    // made or take its list fails with the system's code.
    DWORD Build(LPCWSTR pszAccount);
    // Null when Build left none.
    LPSECURITY_ATTRIBUTES Attributes() { return m_built ? &m_attributes : nullptr; }

private:
    bool BuildAcl(LPCWSTR pszAccount);

    std::vector<BYTE> m_sid;
    std::vector<BYTE> m_acl;
    SECURITY_DESCRIPTOR m_descriptor = {};
    SECURITY_ATTRIBUTES m_attributes = {};
    bool m_built = false;
};

}  // namespace kavlib
