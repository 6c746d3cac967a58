// Private declarations of the directory area: LDAP search filters and the system-info class.
// Never included outside platform/directory.
#pragma once

#include <memory>
#include <string_view>

#include "directory/adsi.h"
#include "security/directory.h"

namespace kav::directory {

// LDAP search filters (RFC 4515), parsed once and matched against directory objects.
struct FilterNode;
DWORD ParseLdapFilter(std::u16string_view text, std::shared_ptr<FilterNode>& out);  // ERROR_DS_FILTER_UNKNOWN
bool MatchLdapFilter(const FilterNode& filter, const security::DirObject& object);

// The class behind CLSID_ADSystemInfo, for the COM area's built-in class table.
HRESULT CreateADSystemInfo(REFIID riid, void** ppv);

}  // namespace kav::directory
