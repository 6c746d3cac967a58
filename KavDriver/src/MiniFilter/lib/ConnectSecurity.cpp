// The port handle's descriptor for the owner's account.
#include "ConnectSecurity.h"

#include "KavLib.h"

namespace kavlib {

bool CConnectSecurity::BuildAcl(LPCWSTR pszAccount) {
    DWORD sidBytes = 0, domainChars = 0;
    SID_NAME_USE use;
    LookupAccountNameW(nullptr, pszAccount, nullptr, &sidBytes, nullptr, &domainChars, &use);
    if (sidBytes == 0) {
        DisplayError("BuildKavJitACL: LookupAccountNameW", GetLastError());
        return false;
    }
    m_sid.assign(sidBytes, 0);
    std::vector<WCHAR> domain(domainChars + 1);
    domainChars = static_cast<DWORD>(domain.size());
    if (!LookupAccountNameW(nullptr, pszAccount, m_sid.data(), &sidBytes, domain.data(), &domainChars, &use) ||
        !IsValidSid(m_sid.data())) {
        DisplayError("BuildKavJitACL: LookupAccountNameW", GetLastError());
        return false;
    }
    const DWORD aclBytes = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(m_sid.data());
    m_acl.assign(aclBytes, 0);
    auto* acl = reinterpret_cast<PACL>(m_acl.data());
    if (!InitializeAcl(acl, aclBytes, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, m_sid.data())) {
        DisplayError("BuildKavJitACL: access list", GetLastError());
        return false;
    }
    return true;
}

DWORD CConnectSecurity::Build(LPCWSTR pszAccount) {
    m_built = false;
    if (!BuildAcl(pszAccount)) return ERROR_SUCCESS;
    if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&m_descriptor, TRUE, reinterpret_cast<PACL>(m_acl.data()), FALSE))
        return GetLastError();
    m_attributes.nLength = sizeof m_attributes;
    m_attributes.lpSecurityDescriptor = &m_descriptor;
    m_attributes.bInheritHandle = FALSE;
    m_built = true;
    return ERROR_SUCCESS;
}

}  // namespace kavlib
