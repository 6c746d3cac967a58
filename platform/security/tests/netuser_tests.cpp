// The NetApi account changes on the machine's local accounts: add, password change, group
// membership, with the codes Windows returns for each refusal.
#include <gtest/gtest.h>

#include "security/security.h"
#include "testing/machinetest.h"

namespace {

class NetUserTest : public kav::testing::KavMachineTest {
protected:
    NET_API_STATUS Add(const char16_t* name, const char16_t* password, DWORD priv = USER_PRIV_USER) {
        USER_INFO_1 u{};
        u.usri1_name = const_cast<LPWSTR>(name);
        u.usri1_password = const_cast<LPWSTR>(password);
        u.usri1_priv = priv;
        return NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&u), nullptr);
    }
    NET_API_STATUS AddMember(const char16_t* group, const char16_t* member) {
        LOCALGROUP_MEMBERS_INFO_3 m{const_cast<LPWSTR>(member)};
        return NetLocalGroupAddMembers(nullptr, group, 3, reinterpret_cast<LPBYTE>(&m), 1);
    }
    bool CanLogOn(const char16_t* user, const char16_t* password) {
        HANDLE h = nullptr;
        BOOL ok = LogonUserW(user, u".", password, LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &h);
        if (h) CloseHandle(h);
        return ok;
    }
};

TEST_F(NetUserTest, AddChangePasswordAndJoinAGroup) {
    EXPECT_CODE(Add(u"alice", u"one#1"), NERR_Success);
    EXPECT_CODE(Add(u"ALICE", u"x"), NERR_UserExists);
    EXPECT_TRUE(CanLogOn(u"alice", u"one#1"));

    EXPECT_CODE(NetUserChangePassword(nullptr, u"alice", u"wrong", u"two#2"), ERROR_INVALID_PASSWORD);
    EXPECT_CODE(NetUserChangePassword(nullptr, u"nobody", u"a", u"b"), NERR_UserNotFound);
    EXPECT_CODE(NetUserChangePassword(nullptr, u"alice", u"one#1", u"two#2"), NERR_Success);
    EXPECT_FALSE(CanLogOn(u"alice", u"one#1"));
    EXPECT_TRUE(CanLogOn(u"alice", u"two#2"));

    EXPECT_CODE(AddMember(u"NoSuchGroup", u"alice"), NERR_GroupNotFound);
    EXPECT_CODE(AddMember(u"Administrators", u"nobody"), ERROR_NO_SUCH_MEMBER);
    EXPECT_CODE(AddMember(u"Administrators", u"alice"), NERR_Success);
    EXPECT_CODE(AddMember(u"Administrators", u"alice"), ERROR_MEMBER_IN_ALIAS);
}

TEST_F(NetUserTest, RefusesOtherLevelsAndServers) {
    USER_INFO_1 u{};
    u.usri1_name = const_cast<LPWSTR>(u"carol");
    EXPECT_CODE(NetUserAdd(nullptr, 2, reinterpret_cast<LPBYTE>(&u), nullptr), ERROR_INVALID_LEVEL);
    EXPECT_CODE(NetUserAdd(u"\\\\OTHER", 1, reinterpret_cast<LPBYTE>(&u), nullptr), NERR_InvalidComputer);
    EXPECT_CODE(NetUserAdd(u"\\\\PC1", 1, reinterpret_cast<LPBYTE>(&u), nullptr), NERR_Success);
    EXPECT_CODE(NetLocalGroupAddMembers(nullptr, u"Administrators", 0, nullptr, 0), ERROR_INVALID_LEVEL);
}

TEST_F(NetUserTest, OrdinaryUsersChangeOnlyTheirOwnPassword) {
    ASSERT_EQ(Add(u"alice", u"one#1"), NERR_Success);
    HANDLE token = nullptr;
    ASSERT_TRUE(LogonUserW(u"alice", u".", u"one#1", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token));
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    NET_API_STATUS add = Add(u"mallory", u"m#1", USER_PRIV_ADMIN);
    NET_API_STATUS join = AddMember(u"Administrators", u"alice");
    NET_API_STATUS change = NetUserChangePassword(nullptr, u"alice", u"one#1", u"two#2");
    RevertToSelf();
    CloseHandle(token);
    EXPECT_CODE(add, ERROR_ACCESS_DENIED);
    EXPECT_CODE(join, ERROR_ACCESS_DENIED);
    EXPECT_CODE(change, NERR_Success);
    EXPECT_FALSE(CanLogOn(u"mallory", u"m#1"));
}

}  // namespace
