// libFuzzer target for the directory's LDAP filter parser and matcher: whatever parses must
// match against an object without crashing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "directory/internal.h"

using namespace kav::directory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string text(reinterpret_cast<const char16_t*>(data), size / 2);
    std::shared_ptr<FilterNode> filter;
    if (ParseLdapFilter(text, filter) == ERROR_SUCCESS) {
        kav::security::DirObject o;
        o.attrs = {
            {u"sAMAccountName", u"a(b)*c"}, {u"objectClass", u"user"}, {u"userAccountControl", u"514"}};
        MatchLdapFilter(*filter, o);
    }
    return 0;
}
