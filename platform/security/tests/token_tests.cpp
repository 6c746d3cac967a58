// Accounts, logon and tokens: lookups with Windows' size protocol and codes, token contents,
// membership with deny-only and disabled groups, privileges, impersonation that always reverts,
// and access checks of user tokens against descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "security/accounts.h"
#include "security/internal.h"
#include "security/rpcctx.h"
#include "security/security.h"
#include "testing/machinetest.h"

using namespace kav::security;
using kav::testing::KavMachineTest;
using kav::testing::Narrow;

namespace {

// Sets up two ordinary users and an administrator on a machine named PC1, with the test thread
// running as SYSTEM. The helpers return tokens for the caller to close, and reach into the live
// account state where no public API shows what a test needs.
class TokenTest : public KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        ASSERT_EQ(CreateLocalAccount(Machine(), u"alice", u"alice-pw", false, &m_alice), ERROR_SUCCESS);
        ASSERT_EQ(CreateLocalAccount(Machine(), u"bob", u"bob-pw", false, &m_bob), ERROR_SUCCESS);
        ASSERT_EQ(CreateLocalAccount(Machine(), u"admin", u"admin-pw", true), ERROR_SUCCESS);
    }
    HANDLE Logon(const char16_t* user, const char16_t* password, DWORD type = LOGON32_LOGON_INTERACTIVE) {
        HANDLE h = nullptr;
        EXPECT_WIN32_OK(LogonUserW(user, u".", password, type, LOGON32_PROVIDER_DEFAULT, &h));
        return h;
    }
    // Turns a primary token into one of impersonation type. SetThreadToken, CheckTokenMembership
    // and AccessCheck refuse a primary token, so tests go through this first. The result is a
    // separate handle, closed apart from the primary.
    HANDLE Impersonation(HANDLE primary) {
        HANDLE h = nullptr;
        EXPECT_WIN32_OK(DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                         TokenImpersonation, &h));
        return h;
    }
    // A local account's or group's SID by name; empty when there is none.
    Bytes LocalSid(const char16_t* name) {
        // Groups are found too, since they share m_localUsers with the users. The name must match
        // exactly, case included. The SID is returned by value, so it stays valid after the lock
        // is released and after the account is deleted.
        auto& st = State(Machine());
        std::lock_guard<std::mutex> g(st.m_lock);
        for (const auto& a : st.m_localUsers)
            if (a.name == name) return a.sid;
        return Bytes{};
    }
    // The accounts as a restart reads them from the database.
    void ReloadAccounts() {
        // Loads the database into a separate state and moves just the accounts and the next id
        // over, so the live object stays in place and references to it remain valid. What was held
        // in memory but not written to the file is lost, as in a real restart.
        auto& st = State(Machine());
        CSecurityState reloaded;
        reloaded.m_dbPath = st.m_dbPath;
        ASSERT_EQ(reloaded.Load(), static_cast<DWORD>(ERROR_SUCCESS));
        // Taken only for the swap; the file has already been read by then, without holding the
        // lock.
        std::lock_guard<std::mutex> g(st.m_lock);
        st.m_localUsers = reloaded.m_localUsers;
        st.m_nextRid = reloaded.m_nextRid;
    }
    std::string UserName() {
        // UNLEN does not count the terminator, hence the extra character.
        WCHAR buf[UNLEN + 1];
        DWORD n = UNLEN + 1;
        if (!GetUserNameW(buf, &n)) return "<fail>";
        return Narrow(buf);
    }
    bool IsMember(HANDLE token, const char16_t* sid) {
        // Kept in a local so that the pointer passed below stays valid during the call. If the
        // call itself fails, the failure is recorded and the answer is false.
        Bytes s = SidOf(sid);
        BOOL member = FALSE;
        EXPECT_WIN32_OK(CheckTokenMembership(token, s.data(), &member));
        return member;
    }
    Bytes m_alice, m_bob;
};

TEST_F(TokenTest, LookupAccountNameFollowsTheSizeProtocol) {
    DWORD cbSid = 0, cchDomain = 0;
    SID_NAME_USE use;
    // With null buffers and zero sizes the call must fail, yet still report the sizes needed for
    // both outputs at once.
    EXPECT_WIN32_FAIL(LookupAccountNameW(nullptr, u"alice", nullptr, &cbSid, nullptr, &cchDomain, &use),
                      ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(cbSid, m_alice.size());
    EXPECT_EQ(cchDomain, 4u);  // "PC1" and its terminator
    std::vector<BYTE> sid(cbSid);
    std::vector<WCHAR> domain(cchDomain);
    ASSERT_WIN32_OK(
        LookupAccountNameW(nullptr, u"alice", sid.data(), &cbSid, domain.data(), &cchDomain, &use));
    EXPECT_EQ(sid, m_alice);
    EXPECT_EQ(Narrow(domain.data()), "PC1");
    // The count changes meaning: a failed call reports the size with the terminator (4), a
    // successful one the length without it (3).
    EXPECT_EQ(cchDomain, 3u);
    EXPECT_EQ(use, SidTypeUser);

    // A null sid stands for bob, whose SID is made at run time. The names vary in form on purpose:
    // with and without a domain, and in a different case, as in "everyone" and "pc1\BOB".
    struct Row {
        const char16_t* name;
        const char* sid;
        const char* domain;
        SID_NAME_USE use;
    } rows[] = {
        {u"SYSTEM", "S-1-5-18", "NT AUTHORITY", SidTypeWellKnownGroup},
        {u"NT AUTHORITY\\LOCAL SERVICE", "S-1-5-19", "NT AUTHORITY", SidTypeWellKnownGroup},
        {u"BUILTIN\\Administrators", "S-1-5-32-544", "BUILTIN", SidTypeAlias},
        {u"Performance Log Users", "S-1-5-32-559", "BUILTIN", SidTypeAlias},
        {u"everyone", "S-1-1-0", "", SidTypeWellKnownGroup},
        {u"NT SERVICE\\TrustedInstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
         "NT SERVICE", SidTypeWellKnownGroup},
        {u"pc1\\BOB", nullptr, "PC1", SidTypeUser},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(Narrow(r.name));
        BYTE buf[SECURITY_MAX_SID_SIZE];
        WCHAR dom[64];
        // Set again for each row, because the call replaces the capacities with the actual
        // lengths, and a short result would leave too little room for the next name.
        DWORD cb = sizeof buf, cch = 64;
        ASSERT_WIN32_OK(LookupAccountNameW(nullptr, r.name, buf, &cb, dom, &cch, &use));
        // cb now holds the real SID length, so only the filled part of buf is turned into text.
        EXPECT_EQ(Narrow(SidString(Bytes(buf, buf + cb))), r.sid ? r.sid : Narrow(SidString(m_bob)));
        EXPECT_EQ(Narrow(dom), r.domain);
        EXPECT_EQ(use, r.use);
        // And back.
        WCHAR name[64];
        DWORD cchName = 64;
        // The forward lookup left the domain's length here, so the capacity has to be restored
        // before the way back.
        cch = 64;
        ASSERT_WIN32_OK(LookupAccountSidW(nullptr, buf, name, &cchName, dom, &cch, &use));
        EXPECT_EQ(Narrow(dom), r.domain);
    }
    // Two of these use alice, who exists, under a domain that is not hers: a given domain must
    // match and is not ignored. The sizes are zero again, so ERROR_NONE_MAPPED has to win over
    // ERROR_INSUFFICIENT_BUFFER.
    for (const char16_t* unknown : {u"nobody", u"PC1\\nobody", u"CORP\\alice", u"NT AUTHORITY\\alice"}) {
        SCOPED_TRACE(Narrow(unknown));
        cbSid = cchDomain = 0;
        EXPECT_WIN32_FAIL(LookupAccountNameW(nullptr, unknown, nullptr, &cbSid, nullptr, &cchDomain, &use),
                          ERROR_NONE_MAPPED);
    }
    // A well-formed SID that has no account name: the lookup has to report that it is unmapped,
    // not that it is invalid.
    Bytes capability = SidOf(u"S-1-15-3-1024-1");
    WCHAR name[64], dom[64];
    DWORD cchName = 64, cch = 64;
    EXPECT_WIN32_FAIL(LookupAccountSidW(nullptr, capability.data(), name, &cchName, dom, &cch, &use),
                      ERROR_NONE_MAPPED);
}

TEST_F(TokenTest, LogonChecksPasswordAndBuildsTheUsersToken) {
    HANDLE h = nullptr;
    // A wrong password and an unknown user give the same code, so the answer does not tell which
    // names exist. A disabled account has a code of its own.
    EXPECT_WIN32_FAIL(LogonUserW(u"alice", u".", u"wrong", LOGON32_LOGON_INTERACTIVE, 0, &h),
                      ERROR_LOGON_FAILURE);
    EXPECT_WIN32_FAIL(LogonUserW(u"nobody", u".", u"x", LOGON32_LOGON_INTERACTIVE, 0, &h),
                      ERROR_LOGON_FAILURE);
    EXPECT_WIN32_FAIL(LogonUserW(u"Guest", u".", u"", LOGON32_LOGON_INTERACTIVE, 0, &h),
                      ERROR_ACCOUNT_DISABLED);
    HANDLE token = Logon(u"alice", u"alice-pw");
    ASSERT_TRUE(token);

    DWORD len = 0;
    EXPECT_WIN32_FAIL(GetTokenInformation(token, TokenUser, nullptr, 0, &len), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buf(len);
    ASSERT_WIN32_OK(GetTokenInformation(token, TokenUser, buf.data(), len, &len));
    // user and the SID it points to lie inside buf, so they are of no use once buf is resized for
    // the groups below.
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    EXPECT_EQ(SidBytes(user->User.Sid), m_alice);

    // A null buffer makes this call fail by design. The only failure accepted is the one that also
    // reports the length.
    ASSERT_WIN32_OK(GetTokenInformation(token, TokenGroups, nullptr, 0, &len) ||
                    GetLastError() == ERROR_INSUFFICIENT_BUFFER);
    buf.resize(len);
    ASSERT_WIN32_OK(GetTokenInformation(token, TokenGroups, buf.data(), len, &len));
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
    std::vector<std::string> sids;
    bool logonSid = false;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        sids.push_back(Narrow(SidString(SidBytes(groups->Groups[i].Sid))));
        // SE_GROUP_LOGON_ID is made of two bits, so the masked value is compared with the whole
        // constant; a plain non-zero test would accept a group with just one of them.
        logonSid |= (groups->Groups[i].Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID;
    }
    // Everyone, Users, INTERACTIVE, Authenticated Users and LOCAL. INTERACTIVE comes from the
    // logon type, so another type would need a different list.
    for (const char* expected : {"S-1-1-0", "S-1-5-32-545", "S-1-5-4", "S-1-5-11", "S-1-2-0"})
        EXPECT_NE(std::find(sids.begin(), sids.end(), expected), sids.end()) << expected;
    EXPECT_EQ(std::find(sids.begin(), sids.end(), "S-1-5-32-544"), sids.end());
    EXPECT_TRUE(logonSid);

    BYTE label[64];
    ASSERT_WIN32_OK(GetTokenInformation(token, TokenIntegrityLevel, label, sizeof label, &len));
    // The integrity level is the last sub-authority of the label's SID.
    EXPECT_EQ(SidRid(SidBytes(reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label)->Label.Sid)),
              static_cast<DWORD>(SECURITY_MANDATORY_MEDIUM_RID));
    TOKEN_ELEVATION elevation{};
    // This class has a fixed size, so a wrong length is ERROR_BAD_LENGTH, not the
    // ERROR_INSUFFICIENT_BUFFER of the variable-sized classes above.
    EXPECT_WIN32_FAIL(GetTokenInformation(token, TokenElevation, &elevation, 2, &len), ERROR_BAD_LENGTH);
    ASSERT_WIN32_OK(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &len));
    EXPECT_EQ(elevation.TokenIsElevated, 0u);
    TOKEN_LINKED_TOKEN linked{};
    // A standard user has no second, elevated token to link to, and this is the code that says so.
    EXPECT_WIN32_FAIL(GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &len),
                      ERROR_NO_SUCH_LOGON_SESSION);

    HANDLE readOnly = nullptr;
    // The new handle carries TOKEN_DUPLICATE alone, without TOKEN_QUERY. The query below must fail
    // on the rights of the handle, though the same query on token succeeded.
    ASSERT_WIN32_OK(
        DuplicateTokenEx(token, TOKEN_DUPLICATE, nullptr, SecurityImpersonation, TokenPrimary, &readOnly));
    EXPECT_WIN32_FAIL(
        GetTokenInformation(readOnly, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &len),
        ERROR_ACCESS_DENIED);
    CloseHandle(readOnly);

    // The logon shows up as an LSA logon session with the user's name.
    ULONG count = 0;
    PLUID ids = nullptr;
    ASSERT_EQ(LsaEnumerateLogonSessions(&count, &ids), STATUS_SUCCESS);
    TOKEN_STATISTICS stats{};
    // AuthenticationId is the id of the logon session the token belongs to, which ties the token
    // to one entry of the enumerated list.
    ASSERT_WIN32_OK(GetTokenInformation(token, TokenStatistics, &stats, sizeof stats, &len));
    bool found = false;
    for (ULONG i = 0; i < count; ++i) {
        PSECURITY_LOGON_SESSION_DATA data = nullptr;
        ASSERT_EQ(LsaGetLogonSessionData(&ids[i], &data), STATUS_SUCCESS);
        if (ids[i].LowPart == stats.AuthenticationId.LowPart &&
            ids[i].HighPart == stats.AuthenticationId.HighPart) {
            found = true;
            // UNICODE_STRING lengths are in bytes and need not cover a terminator, so the text is
            // built from Length / 2 characters.
            EXPECT_EQ(Narrow(std::u16string(data->UserName.Buffer, data->UserName.Length / 2)), "alice");
            EXPECT_EQ(data->LogonType, static_cast<ULONG>(Interactive));
            EXPECT_EQ(SidBytes(data->Sid), m_alice);
        }
        LsaFreeReturnBuffer(data);
    }
    EXPECT_TRUE(found);
    LsaFreeReturnBuffer(ids);
    LUID bogus{0x7777777, 0};
    PSECURITY_LOGON_SESSION_DATA none = nullptr;
    EXPECT_EQ(LsaNtStatusToWinError(LsaGetLogonSessionData(&bogus, &none)),
              static_cast<ULONG>(ERROR_NO_SUCH_LOGON_SESSION));
    // The logon session ends with its last token.
    LUID logonId = stats.AuthenticationId;
    // The duplicate made earlier is already closed, so this was the last token of the session. A
    // handle left open above would keep the session alive and make the next line fail.
    CloseHandle(token);
    EXPECT_EQ(LsaGetLogonSessionData(&logonId, &none), STATUS_NO_SUCH_LOGON_SESSION);
}

// The sessions every machine has come first in the list, each read by its own id; an id that
// only shares one's low part is no session.
TEST_F(TokenTest, TheBuiltInLogonSessionsAreListedFirstAndReadByTheirIds) {
    // The order of the rows is part of the check, since row i is compared with the i-th enumerated
    // id.
    struct Row {
        DWORD low;
        const char* user;
        const char* domain;
        const char16_t* sid;
    } const rows[] = {{0x3e7, "PC1$", "WORKGROUP", u"S-1-5-18"},
                      {0x3e5, "LOCAL SERVICE", "NT AUTHORITY", u"S-1-5-19"},
                      {0x3e4, "NETWORK SERVICE", "NT AUTHORITY", u"S-1-5-20"}};
    ULONG count = 0;
    PLUID ids = nullptr;
    ASSERT_EQ(LsaEnumerateLogonSessions(&count, &ids), STATUS_SUCCESS);
    // Fatal, because the loop indexes ids by row and would read past the end of a shorter list.
    ASSERT_GE(count, std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.user);
        EXPECT_EQ(ids[i].LowPart, row.low);
        EXPECT_EQ(ids[i].HighPart, 0);
        PSECURITY_LOGON_SESSION_DATA data = nullptr;
        LUID id{row.low, 0};
        ASSERT_EQ(LsaGetLogonSessionData(&id, &data), STATUS_SUCCESS);
        EXPECT_EQ(data->LogonId.LowPart, row.low);
        // SYSTEM's session carries the machine's account name, PC1$ in WORKGROUP, and not
        // "SYSTEM"; the SID check below is what identifies it.
        EXPECT_EQ(Narrow(std::u16string(data->UserName.Buffer, data->UserName.Length / 2)), row.user);
        EXPECT_EQ(Narrow(std::u16string(data->LogonDomain.Buffer, data->LogonDomain.Length / 2)), row.domain);
        EXPECT_EQ(SidBytes(data->Sid), SidOf(row.sid));
        EXPECT_EQ(data->LogonType, static_cast<ULONG>(Service));
        LsaFreeReturnBuffer(data);
        // Same low part, high part 1: the lookup has to compare both halves of the id.
        LUID shadow{row.low, 1};
        EXPECT_EQ(LsaGetLogonSessionData(&shadow, &data), STATUS_NO_SUCH_LOGON_SESSION);
    }
    LsaFreeReturnBuffer(ids);
}

TEST_F(TokenTest, DenyOnlyAndDisabledGroupsAreNotMembership) {
    HANDLE admin = Logon(u"admin", u"admin-pw");
    HANDLE imp = Impersonation(admin);
    // The filtered administrator token carries Administrators for deny only.
    EXPECT_FALSE(IsMember(imp, u"S-1-5-32-544"));
    EXPECT_TRUE(IsMember(imp, u"S-1-5-32-545"));
    TOKEN_LINKED_TOKEN linked{};
    DWORD len = 0;
    // The linked token is the elevated half of the pair. It comes as a new handle that must be
    // closed, and it goes straight into CheckTokenMembership, which would refuse a primary token.
    ASSERT_WIN32_OK(GetTokenInformation(admin, TokenLinkedToken, &linked, sizeof linked, &len));
    EXPECT_TRUE(IsMember(linked.LinkedToken, u"S-1-5-32-544"));
    TOKEN_ELEVATION_TYPE type{};
    ASSERT_WIN32_OK(GetTokenInformation(admin, TokenElevationType, &type, sizeof type, &len));
    EXPECT_EQ(type, TokenElevationTypeLimited);

    // A disabled group: present in the token, not a membership.
    auto token = TokenFromHandle(imp);
    for (auto& g : token->m_groups)
        if (g.sid == SidOf(u"S-1-5-32-545")) g.attributes &= ~SE_GROUP_ENABLED;
    EXPECT_FALSE(IsMember(imp, u"S-1-5-32-545"));
    // Deny entries still apply to deny-only groups.
    Sd sd;
    // The deny for Administrators stands before the grant to Everyone. The token is in
    // Administrators for deny only, which still matches the first entry, so access is refused
    // although IsMember answers false for that group.
    ASSERT_EQ(SddlToSd(u"O:SYG:SYD:(D;;FA;;;BA)(A;;FA;;;WD)", sd), static_cast<DWORD>(ERROR_SUCCESS));
    ACCESS_MASK granted = 0;
    EXPECT_EQ(CheckSd(sd, *token, FILE_GENERIC_READ, MappingFor(ObjectKind::File), false, &granted),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));

    BOOL member = TRUE;
    // admin is a primary token. A token given explicitly has to be an impersonation token; the
    // null case below has no such demand.
    EXPECT_WIN32_FAIL(CheckTokenMembership(admin, SidOf(u"S-1-1-0").data(), &member),
                      ERROR_NO_IMPERSONATION_TOKEN);
    // Null token: the caller's effective identity (SYSTEM here, then the impersonated user).
    EXPECT_TRUE(IsMember(nullptr, u"S-1-5-32-544"));
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(admin));
    EXPECT_FALSE(IsMember(nullptr, u"S-1-5-32-544"));
    RevertToSelf();
    CloseHandle(linked.LinkedToken);
    CloseHandle(imp);
    CloseHandle(admin);
}

TEST_F(TokenTest, AdjustPrivilegesReportsUnassigned) {
    HANDLE user = Logon(u"alice", u"alice-pw");
    // The LUID is left empty here and filled in by the lookup on the next line.
    TOKEN_PRIVILEGES tp{1, {{{}, SE_PRIVILEGE_ENABLED}}};
    ASSERT_WIN32_OK(LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &tp.Privileges[0].Luid));
    EXPECT_EQ(tp.Privileges[0].Luid.LowPart, 17u);
    SetLastError(0);
    // Alice's token does not hold the privilege, yet the call returns TRUE; the shortfall shows
    // only in the last error. A caller that checks just the return value would believe the
    // privilege is on.
    EXPECT_TRUE(AdjustTokenPrivileges(user, FALSE, &tp, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
    LUID luid;
    EXPECT_WIN32_FAIL(LookupPrivilegeValueW(nullptr, u"SeMadeUpPrivilege", &luid), ERROR_NO_SUCH_PRIVILEGE);

    std::shared_ptr<kav::core::KObject> full;
    ASSERT_EQ(CreateAccountToken(Machine(), u"admin", 1, LOGON32_LOGON_INTERACTIVE, true, full),
              ERROR_SUCCESS);
    HANDLE admin = kav::core::InsertHandle(full, TOKEN_ALL_ACCESS);
    TOKEN_PRIVILEGES previous{};
    DWORD len = 0;
    // A stale value shows that full success sets the last error to zero and does not merely leave
    // it untouched.
    SetLastError(0xDEAD);
    ASSERT_TRUE(AdjustTokenPrivileges(admin, FALSE, &tp, sizeof previous, &previous, &len));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // The previous state lists what this call changed, with its old attributes: one privilege,
    // attributes 0, meaning it was disabled. That makes it usable as input for undoing the change.
    EXPECT_EQ(previous.PrivilegeCount, 1u);
    EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
    // full and the admin handle refer to the same token object, so the adjustment made through the
    // handle is visible here.
    EXPECT_TRUE(std::static_pointer_cast<CToken>(full)->PrivilegeEnabled(kSeBackup));
    // Restoring the previous state disables it again.
    ASSERT_TRUE(AdjustTokenPrivileges(admin, FALSE, &previous, 0, nullptr, nullptr));
    EXPECT_FALSE(std::static_pointer_cast<CToken>(full)->PrivilegeEnabled(kSeBackup));
    CloseHandle(admin);
    CloseHandle(user);
}

// A user's folder: only its owner may read it, backup semantics with SeBackupPrivilege excepted.
TEST_F(TokenTest, UserTokensAreCheckedAgainstDescriptors) {
    Sd sd;
    std::u16string sddl =
        u"O:" + SidString(m_alice) + u"G:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + SidString(m_alice) + u")";
    ASSERT_EQ(SddlToSd(sddl, sd), static_cast<DWORD>(ERROR_SUCCESS));
    Bytes bytes = SerializeSd(sd);
    // Runs the check as whatever identity the thread has at that moment and returns just the code,
    // so the same call gives different answers as the test impersonates and reverts.
    auto check = [&](ACCESS_MASK desired, bool backup) {
        ACCESS_MASK granted = 0;
        return CheckAccess(bytes, desired, ObjectKind::Directory, backup, &granted);
    };
    // SYSTEM (no token).
    EXPECT_EQ(check(GENERIC_READ | GENERIC_WRITE, false), static_cast<DWORD>(ERROR_SUCCESS));

    HANDLE alice = Logon(u"alice", u"alice-pw"), bob = Logon(u"bob", u"bob-pw");
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(bob));
    EXPECT_EQ(check(FILE_GENERIC_READ, false), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(check(FILE_GENERIC_READ, true), static_cast<DWORD>(ERROR_ACCESS_DENIED));  // no privilege held
    ASSERT_WIN32_OK(RevertToSelf());

    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(alice));
    ACCESS_MASK granted = 0;
    // MAXIMUM_ALLOWED asks for whatever the descriptor gives; alice's entry is FA, so the whole
    // file mask comes back.
    EXPECT_EQ(CheckAccess(bytes, MAXIMUM_ALLOWED, ObjectKind::Directory, false, &granted),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(granted, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    ASSERT_WIN32_OK(RevertToSelf());

    // An elevated administrator with SeBackupPrivilege enabled reads with backup intent only.
    std::shared_ptr<kav::core::KObject> full;
    ASSERT_EQ(CreateAccountToken(Machine(), u"admin", 1, LOGON32_LOGON_INTERACTIVE, true, full),
              ERROR_SUCCESS);
    HANDLE admin = kav::core::InsertHandle(full, TOKEN_ALL_ACCESS);
    TOKEN_PRIVILEGES tp{1, {{{17, 0}, SE_PRIVILEGE_ENABLED}}};
    // Enabled before impersonating, so the identity taken on in the next step already has it
    // active.
    ASSERT_TRUE(AdjustTokenPrivileges(admin, FALSE, &tp, 0, nullptr, nullptr));
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(admin));
    EXPECT_TRUE(PrivilegeEnabled(SE_BACKUP_NAME));
    // The descriptor names no administrator. Reading works through SeBackupPrivilege plus backup
    // intent, and neither is enough alone; writing would take SeRestorePrivilege, which is a
    // separate one.
    EXPECT_EQ(check(FILE_GENERIC_READ, false), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(check(FILE_GENERIC_READ, true), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(check(FILE_GENERIC_WRITE, true),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));  // restore not enabled
    RevertToSelf();

    // Identification-level impersonation identifies the caller but opens nothing.
    HANDLE ident = nullptr;
    ASSERT_WIN32_OK(DuplicateTokenEx(alice, TOKEN_ALL_ACCESS, nullptr, SecurityIdentification,
                                     TokenImpersonation, &ident));
    // SetThreadToken puts on exactly this token, with its identification level.
    ASSERT_WIN32_OK(SetThreadToken(nullptr, ident));
    // Alice would be granted this access, so the refusal is due to the level alone, and its code
    // differs from an ordinary ERROR_ACCESS_DENIED.
    EXPECT_EQ(check(FILE_GENERIC_READ, false), static_cast<DWORD>(ERROR_BAD_IMPERSONATION_LEVEL));
    RevertToSelf();
    for (HANDLE h : {alice, bob, admin, ident}) CloseHandle(h);
}

TEST_F(TokenTest, ImpersonationChangesIdentityAndAlwaysReverts) {
    EXPECT_EQ(UserName(), "SYSTEM");
    HANDLE t = nullptr;
    EXPECT_WIN32_FAIL(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &t), ERROR_NO_TOKEN);
    HANDLE alice = Logon(u"alice", u"alice-pw");
    // SetThreadToken takes impersonation tokens only, unlike ImpersonateLoggedOnUser, which
    // accepts the primary token from a logon.
    EXPECT_WIN32_FAIL(SetThreadToken(nullptr, alice), ERROR_BAD_TOKEN_TYPE);
    HANDLE imp = Impersonation(alice);
    ASSERT_WIN32_OK(SetThreadToken(nullptr, imp));
    EXPECT_EQ(UserName(), "alice");
    WCHAR sam[64];
    ULONG n = 2;
    EXPECT_WIN32_FAIL(GetUserNameExW(NameSamCompatible, sam, &n), ERROR_MORE_DATA);
    // The needed size counts the terminator: "PC1\alice" is 9 characters, plus one. n then serves
    // directly as the capacity for the next call.
    EXPECT_EQ(n, 10u);
    ASSERT_WIN32_OK(GetUserNameExW(NameSamCompatible, sam, &n));
    EXPECT_EQ(Narrow(sam), "PC1\\alice");
    // Restored to the full buffer, so the failure below cannot be one of size.
    n = 64;
    EXPECT_WIN32_FAIL(GetUserNameExW(NameFullyQualifiedDN, sam, &n), ERROR_NONE_MAPPED);  // a local account
    // TRUE checks the right to open the token against the process, SYSTEM, and not against alice,
    // whom the thread is impersonating.
    ASSERT_WIN32_OK(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &t));
    CloseHandle(t);
    ASSERT_WIN32_OK(RevertToSelf());
    EXPECT_EQ(UserName(), "SYSTEM");

    // A token set on a suspended thread is the identity it starts with.
    struct Ctx {
        std::string name;
    } ctx;
    // Started suspended so that the token is in place before the thread runs its first
    // instruction; otherwise it could ask for its name while still SYSTEM.
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            WCHAR buf[64];
            DWORD len = 64;
            static_cast<Ctx*>(p)->name = GetUserNameW(buf, &len) ? Narrow(buf) : "<fail>";
            return 0;
        },
        &ctx, CREATE_SUSPENDED, nullptr);
    ASSERT_TRUE(thread);
    ASSERT_WIN32_OK(SetThreadToken(&thread, imp));
    ResumeThread(thread);
    // The wait keeps ctx, which lives on this stack, valid while the thread writes to it, and
    // orders that write before the read below.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(ctx.name, "alice");
    EXPECT_EQ(UserName(), "SYSTEM");

    // RPC-style serving: the server impersonates its caller; ending the call reverts a forgetful server.
    EXPECT_EQ(RpcImpersonateClient(nullptr), RPC_S_NO_CALL_ACTIVE);
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(alice));
    // The caller's identity is captured while impersonating and kept after the revert, so the
    // server side starts as SYSTEM and becomes alice only when it asks to.
    auto caller = CaptureEffectiveToken();
    RevertToSelf();
    BeginRpcCall(caller);
    EXPECT_EQ(RpcImpersonateClient(nullptr), RPC_S_OK);
    EXPECT_EQ(UserName(), "alice");
    EXPECT_EQ(RpcRevertToSelf(), RPC_S_OK);
    EXPECT_EQ(UserName(), "SYSTEM");
    // Left without a matching revert on purpose: EndRpcCall has to undo it.
    EXPECT_EQ(RpcImpersonateClient(nullptr), RPC_S_OK);
    EndRpcCall();
    EXPECT_EQ(UserName(), "SYSTEM");
    CloseHandle(imp);
    CloseHandle(alice);
}

TEST_F(TokenTest, AccessCheckNeedsAnImpersonationToken) {
    PSECURITY_DESCRIPTOR psd = nullptr;
    ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        (u"O:SYG:SYD:(A;;0x1;;;" + SidString(m_alice) + u")(A;;0x3;;;BA)").c_str(), SDDL_REVISION_1, &psd,
        nullptr));
    // The fields are read, write, execute and all, so 0x7 covers the three single bits.
    GENERIC_MAPPING map = {0x1, 0x2, 0x4, 0x7};
    HANDLE alice = Logon(u"alice", u"alice-pw");
    BYTE ps[sizeof(PRIVILEGE_SET)];
    DWORD psLen = sizeof ps, granted = 0;
    BOOL status = FALSE;
    EXPECT_WIN32_FAIL(
        AccessCheck(psd, alice, 0x1, &map, reinterpret_cast<PPRIVILEGE_SET>(ps), &psLen, &granted, &status),
        ERROR_NO_IMPERSONATION_TOKEN);
    HANDLE imp = Impersonation(alice);
    // The mapping does not make generic rights acceptable in the request. The caller has to
    // translate them first, here GENERIC_READ to 0x1, or the call fails outright.
    EXPECT_WIN32_FAIL(AccessCheck(psd, imp, GENERIC_READ, &map, reinterpret_cast<PPRIVILEGE_SET>(ps), &psLen,
                                  &granted, &status),
                      ERROR_GENERIC_NOT_MAPPED);
    ASSERT_WIN32_OK(
        AccessCheck(psd, imp, 0x1, &map, reinterpret_cast<PPRIVILEGE_SET>(ps), &psLen, &granted, &status));
    EXPECT_TRUE(status);
    EXPECT_EQ(granted, 0x1u);
    // The call succeeds although access is refused: 0x2 is granted to Administrators only. The
    // answer is in status, and the last error gives the reason.
    ASSERT_TRUE(
        AccessCheck(psd, imp, 0x2, &map, reinterpret_cast<PPRIVILEGE_SET>(ps), &psLen, &granted, &status));
    EXPECT_FALSE(status);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(AccessCheck(psd, imp, MAXIMUM_ALLOWED, &map, reinterpret_cast<PPRIVILEGE_SET>(ps), &psLen,
                            &granted, &status));
    EXPECT_TRUE(status);
    // Only alice's own entry counts, so the maximum is 0x1 and not the 0x3 of the administrators'
    // entry.
    EXPECT_EQ(granted, 0x1u);
    LocalFree(psd);
    CloseHandle(imp);
    CloseHandle(alice);
}

// A removed account's relative id is never given again, not even after a restart: the new account
// would be the removed one to every descriptor and profile that names its SID. Groups share the ids.
TEST_F(TokenTest, ARemovedAccountsIdIsNotGivenAgain) {
    ASSERT_EQ(CreateLocalAccount(Machine(), u"carol", u"pw", false), static_cast<DWORD>(ERROR_SUCCESS));
    const Bytes first = LocalSid(u"carol");
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(NetUserDel(nullptr, u"carol"), static_cast<NET_API_STATUS>(NERR_Success));
    ASSERT_EQ(CreateLocalAccount(Machine(), u"carol", u"pw", false), static_cast<DWORD>(ERROR_SUCCESS));
    const Bytes second = LocalSid(u"carol");
    EXPECT_NE(second, first) << Narrow(SidString(first));
    // With both accounts gone, the ids still in use no longer show that these two were ever given.
    // After the reload, only the recorded next id can keep them from coming back.
    ASSERT_EQ(NetUserDel(nullptr, u"carol"), static_cast<NET_API_STATUS>(NERR_Success));

    ReloadAccounts();
    // A group draws from the same counter as users, so a new one must not land on a removed user's
    // id either.
    ASSERT_EQ(CreateLocalGroup(Machine(), u"carols"), static_cast<DWORD>(ERROR_SUCCESS));
    const Bytes group = LocalSid(u"carols");
    EXPECT_NE(group, first);
    EXPECT_NE(group, second) << Narrow(SidString(second));
}

// A database written before the next id was recorded learns it at its first removal: the removed
// account held the highest id, which nothing in use would show after a restart.
TEST_F(TokenTest, AnIdRemovedFromADatabaseWithoutTheRecordIsNotGivenAgain) {
    auto& st = State(Machine());
    ASSERT_EQ(CreateLocalAccount(Machine(), u"dave", u"pw", false), static_cast<DWORD>(ERROR_SUCCESS));
    const Bytes removed = LocalSid(u"dave");
    // The database as an older build wrote it: no NextRid line.
    std::ifstream in(st.m_dbPath, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    const size_t at = text.find("NextRid=");
    ASSERT_NE(at, std::string::npos);
    // Erases the whole line with its newline, from at up to one past the next '\n', so that the
    // rest of the file stays well formed.
    text.erase(at, text.find('\n', at) + 1 - at);
    {
        // Binary mode writes the bytes back as they were read, so the missing line is the only
        // difference from the original.
        FILE* f = fopen(st.m_dbPath.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
        fclose(f);
    }
    ReloadAccounts();
    // The id must be recorded during this removal: it is the last moment at which the highest id
    // can be seen in the account list.
    ASSERT_EQ(NetUserDel(nullptr, u"dave"), static_cast<NET_API_STATUS>(NERR_Success));
    // A second reload drops what memory still knows, so the next account depends on what the
    // removal wrote to the file.
    ReloadAccounts();
    ASSERT_EQ(CreateLocalAccount(Machine(), u"erin", u"pw", false), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(LocalSid(u"erin"), removed) << Narrow(SidString(removed));
}

TEST_F(TokenTest, AccountsSurviveRestart) {
    auto& st = State(Machine());
    Bytes machineSid = st.m_machineSid;
    // A second state read from the same file stands in for the restarted process and leaves the
    // live one untouched, so the two can be compared.
    CSecurityState reloaded;
    reloaded.m_dbPath = st.m_dbPath;
    ASSERT_EQ(reloaded.Load(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(reloaded.m_machineSid, machineSid);
    ASSERT_EQ(reloaded.m_localUsers.size(), st.m_localUsers.size());
    // Account names are unique without regard to case, so "ALICE" collides with the existing
    // "alice".
    EXPECT_EQ(CreateLocalAccount(Machine(), u"ALICE", u"x", false), static_cast<DWORD>(ERROR_USER_EXISTS));
    // Passwords are never stored in clear.
    std::string text;
    FILE* f = fopen(st.m_dbPath.c_str(), "rb");
    ASSERT_TRUE(f);
    char buf[8192];
    text.assign(buf, fread(buf, 1, sizeof buf, f));
    fclose(f);
    EXPECT_EQ(text.find("alice-pw"), std::string::npos);
}

}  // namespace
