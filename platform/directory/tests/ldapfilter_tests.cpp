// Hostile LDAP filter text never crashes the parser or the matcher, and deep nesting is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "directory/internal.h"

using namespace kav::directory;

namespace {

TEST(LdapFilter, RandomTextNeverCrashesTheParser) {
    const char16_t ldapChars[] = u"()&|!=*\\2a8c9ob:1.803~<>";
    uint32_t s = 0x9E3779B9;  // fixed-seed xorshift: a failure replays
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    };
    for (int round = 0; round < 20000; ++round) {
        std::u16string ldap;
        for (uint32_t n = next() % 40; n; --n) ldap += ldapChars[next() % (sizeof ldapChars / 2 - 1)];
        std::shared_ptr<FilterNode> f;
        if (ParseLdapFilter(ldap, f) == ERROR_SUCCESS) {
            kav::security::DirObject o;
            o.attrs = {{u"a", u"b*c"}, {u"objectClass", u"user"}};
            MatchLdapFilter(*f, o);
        }
    }
    // Deep nesting is refused, not recursed without end.
    std::u16string deep;
    for (int i = 0; i < 10000; ++i) deep += u"(!";
    std::shared_ptr<FilterNode> f;
    EXPECT_EQ(ParseLdapFilter(deep, f), static_cast<DWORD>(ERROR_DS_FILTER_UNKNOWN));
}

}  // namespace
