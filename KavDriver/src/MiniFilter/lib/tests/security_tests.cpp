// The port handle's security: the owner's account alone, or nothing at all; never a descriptor
// without an access list, which would let everyone do anything with the handle.
#include "support/kavlib_fixture.h"

#include "../ConnectSecurity.h"

namespace kavlib::testing {
namespace {

using ConnectSecurityTest = KavLibTest;

TEST_F(ConnectSecurityTest, TheOwnersAccountAloneGetsEverything) {
    AsService([&] {
        CConnectSecurity security;
        ASSERT_EQ(security.Build(u"NT SERVICE\\qvrProfile"), ERROR_SUCCESS);
        LPSECURITY_ATTRIBUTES attributes = security.Attributes();
        ASSERT_NE(attributes, nullptr);
        EXPECT_FALSE(attributes->bInheritHandle);
        BOOL present = FALSE, defaulted = TRUE;
        PACL acl = nullptr;
        ASSERT_WIN32_OK(GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &acl, &defaulted));
        ASSERT_TRUE(present);
        ASSERT_NE(acl, nullptr);
        ASSERT_EQ(acl->AceCount, 1);
        void* ace = nullptr;
        ASSERT_WIN32_OK(GetAce(acl, 0, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(allowed->Header.AceFlags, 0);
        EXPECT_EQ(allowed->Mask, static_cast<ACCESS_MASK>(GENERIC_ALL));
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD sidBytes = sizeof sid, domainChars = 64;
        WCHAR domain[64];
        SID_NAME_USE use;
        ASSERT_WIN32_OK(LookupAccountNameW(nullptr, u"NT SERVICE\\qvrProfile", sid, &sidBytes, domain, &domainChars, &use));
        EXPECT_TRUE(EqualSid(&allowed->SidStart, sid));
    });
}

TEST_F(ConnectSecurityTest, AnAccountThatCannotBeFoundLeavesNoDescriptor) {
    AsService([&] {
        CConnectSecurity security;
        ASSERT_EQ(security.Build(u"NOWHERE\\nobody"), ERROR_SUCCESS);
        EXPECT_EQ(security.Attributes(), nullptr);
    });
}

}  // namespace
}  // namespace kavlib::testing
