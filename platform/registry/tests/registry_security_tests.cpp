// Registry keys under the security area: HKEY_CURRENT_USER follows the effective user, opens and
// creations are checked against the key's descriptor (backup-restore opens against privileges),
// subkeys inherit, named-object security reaches keys ("MACHINE\..."), and descriptors, NULL
// lists included, survive a flush and reload of the hive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/core.h"
#include "files/files.h"
#include "registry/hive/regf.h"
#include "registry/registry.h"
#include "security/accounts.h"
#include "security/security.h"
#include "testing/machinetest.h"

namespace kav::registry {
namespace {

using kav::testing::KavMachineTest;

// Turns the parts of a descriptor that info selects into SDDL text, so two descriptors can be
// compared as strings. Both sides of a comparison must use the same mask. A failed conversion is
// recorded as a test failure but does not stop the caller, which then gets an empty string.
std::u16string Sddl(PSECURITY_DESCRIPTOR sd, SECURITY_INFORMATION info) {
    LPWSTR text = nullptr;
    EXPECT_TRUE(
        ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, info, &text, nullptr));
    // The converter allocates the text, so it is copied into out before LocalFree releases it. The
    // null check keeps a failed conversion from building a string from a null pointer.
    std::u16string out = text ? text : u"";
    LocalFree(text);
    return out;
}

// Reads the owner and DACL through the handle, which therefore needs READ_CONTROL; KEY_READ
// includes it. No group is asked for, so the text runs straight from the owner to the list, as in
// "O:SYD:P(...)". A descriptor over 2048 bytes would fail the expectation.
std::u16string KeySddl(HKEY key) {
    BYTE sd[2048];
    DWORD cb = sizeof sd;
    EXPECT_EQ(RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd, &cb),
              ERROR_SUCCESS);
    return Sddl(sd, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
}

// Gives each test a second user, alice, with a logon token to impersonate, and a process token
// with the backup and restore privileges enabled. Tests switch between the two identities on the
// same thread and compare what the registry grants to each.
class RegistrySecurityTest : public KavMachineTest {
protected:
    void SetUp() override {
        // The base set-up comes first because the account is created in the machine that Machine()
        // returns.
        KavMachineTest::SetUp();
        std::vector<BYTE> sid;
        ASSERT_EQ(security::CreateLocalAccount(Machine(), u"alice", u"alice-pw", false, &sid), ERROR_SUCCESS);
        LPWSTR text = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidW(sid.data(), &text));
        // The string form of the SID serves two purposes: it is the name under HKEY_USERS where
        // alice's hive is loaded, and it is the trustee in SDDL entries that name her alone.
        m_aliceSid = text;
        LocalFree(text);
        ASSERT_TRUE(LogonUserW(u"alice", u".", u"alice-pw", LOGON32_LOGON_INTERACTIVE,
                               LOGON32_PROVIDER_DEFAULT, &m_alice));
        HANDLE process = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &process));
        // RegLoadKeyW and RegUnLoadKeyW need these two privileges enabled, not merely held, and so
        // do opens with REG_OPTION_BACKUP_RESTORE. They are set on the process token, so alice's
        // own token is not changed.
        for (const char16_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME}) {
            TOKEN_PRIVILEGES tp{};
            tp.PrivilegeCount = 1;
            tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
            ASSERT_TRUE(LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid));
            ASSERT_TRUE(AdjustTokenPrivileges(process, FALSE, &tp, sizeof tp, nullptr, nullptr));
        }
        CloseHandle(process);
    }
    void TearDown() override {
        // A fatal assertion can leave a test while the thread still impersonates alice. Reverting
        // first makes the rest of the teardown run as the process again; when nothing is
        // impersonated the call changes nothing.
        RevertToSelf();
        // The handle is still null if SetUp stopped before the logon.
        if (m_alice) CloseHandle(m_alice);
        KavMachineTest::TearDown();
    }
    // Creates a key under HKEY_LOCAL_MACHINE with the given descriptor and returns a full-access
    // handle that the caller must close. The descriptor counts only when the key is new, since
    // opening an existing key ignores the security attributes, so a test must pass a path not yet
    // in use. The creator gets its full-access handle even where the descriptor would refuse a
    // later open, which the backup tests rely on.
    HKEY CreateWithSddl(const char16_t* path, const char16_t* sddl) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_TRUE(
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        HKEY key = nullptr;
        EXPECT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, &sa, &key, nullptr),
            ERROR_SUCCESS);
        // The attributes only point at the descriptor, so it must stay allocated until the create
        // call has returned.
        LocalFree(sd);
        return key;
    }

    std::u16string m_aliceSid;
    HANDLE m_alice = nullptr;
};

// Reaches one key by three routes: HKEY_CURRENT_USER while alice is impersonated, the handle from
// RegOpenCurrentUser, and the full path under HKEY_USERS after reverting. The last open, again
// through HKEY_CURRENT_USER but as the process, must miss the key.
TEST_F(RegistrySecurityTest, CurrentUserFollowsTheImpersonatedUsersLoadedHive) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Users\\alice", nullptr));
    // The hive file does not exist yet; loading creates it, but the directory has to be there
    // first. The hive must be mounted under the SID string, because that is the name by which the
    // current user's root is found.
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, m_aliceSid.c_str(), u"C:\\Users\\alice\\NTUSER.DAT"), ERROR_SUCCESS);
    // The user owns the hive, as the profile service arranges when it loads a profile.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, m_aliceSid.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The entries carry CI so that keys made below the root inherit them. Without alice's entry
    // her own create under HKEY_CURRENT_USER would be refused, as she is neither SYSTEM nor an
    // administrator here.
    std::u16string sddl = u"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KA;;;" + m_aliceSid + u")";
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
    LocalFree(sd);
    RegCloseKey(key);
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_alice));
    // One call makes both levels of the path, and it runs with alice's token, so it depends on the
    // entry just given to her on the hive's root.
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Mine", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    HKEY user = nullptr;
    // Unlike the predefined HKEY_CURRENT_USER, this gives a real handle for the user the thread is
    // impersonating now, and it has to be closed.
    ASSERT_EQ(RegOpenCurrentUser(KEY_READ, &user), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(user, u"Software\\Mine", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    RegCloseKey(user);
    ASSERT_WIN32_OK(RevertToSelf());
    std::u16string path = m_aliceSid + u"\\Software\\Mine";
    // Going through HKEY_USERS takes the current user out of the lookup, which proves that the key
    // was stored in alice's hive and not in the default user's.
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    // Without a loaded hive of its own, the current user is the default user.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Mine", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistrySecurityTest, OpensAreCheckedAndSubkeysInherit) {
    // Alice matches the BU entry, which gives read access, but not SY or BA. The CI flags make all
    // three entries pass to subkeys, and P keeps entries from SOFTWARE out, so the outcome rests
    // on these three alone.
    HKEY locked = CreateWithSddl(u"SOFTWARE\\Locked", u"O:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)");
    HKEY child = nullptr;
    ASSERT_EQ(RegCreateKeyExW(locked, u"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
              ERROR_SUCCESS);
    // Child was created without a descriptor, so it takes its entries from Locked. The users'
    // entry (A;CI;KR;;;BU) arrives as (A;CIID;KR;;;BU), where ID marks it as inherited.
    EXPECT_NE(KeySddl(child).find(u"(A;CIID;KR;;;BU)"), std::u16string::npos)
        << testing::Narrow(KeySddl(child));

    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_alice));
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked\\Child", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD v = 1;
    // The write is judged by the access granted when the handle was opened. This one was opened
    // with KEY_READ, which does not contain KEY_SET_VALUE.
    EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", 0, KEY_SET_VALUE, &key),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExW(HKEY_CLASSES_ROOT, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_ACCESS_DENIED);  // a predefined root holds only what the caller may do
    // Only KEY_READ is asked for on the new key, but making it needs KEY_CREATE_SUB_KEY on Locked,
    // and the users' KR entry does not include that right.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked\\New", 0, nullptr, 0, KEY_READ, nullptr,
                              &key, nullptr),
              ERROR_ACCESS_DENIED);
    ASSERT_WIN32_OK(RevertToSelf());
    RegCloseKey(child);
    RegCloseKey(locked);
}

// Enables or disables one of the process token's privileges.
void SetPrivilege(const char16_t* name, bool enabled) {
    // The process token is opened, not the thread's impersonation token, so the change reaches
    // calls the process makes as itself. Callers must not be impersonating at that moment.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    // Attributes of 0 disable the privilege but leave it in the token, so a later call can enable
    // it again.
    tp.Privileges[0].Attributes = enabled ? SE_PRIVILEGE_ENABLED : 0;
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid));
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr));
    CloseHandle(token);
}

// Opens answer for the token as it is at each call: another user impersonated, the caller
// reverted, a privilege enabled or disabled in between, on the same key with the same access.
TEST_F(RegistrySecurityTest, OpensAnswerForTheTokenAsItIsNow) {
    HKEY locked = CreateWithSddl(u"SOFTWARE\\Locked", u"O:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)");
    // Self and Alice choose who makes the open. SecurityOn and SecurityOff also run as the
    // process, after switching SeSecurityPrivilege, which is what ACCESS_SYSTEM_SECURITY depends
    // on; no entry in the DACL decides it.
    enum class Step { Self, Alice, SecurityOn, SecurityOff };
    struct Case {
        Step step;
        REGSAM access;
        LSTATUS want;
    };
    // The order of rows matters, because each follows the answer of the row before on the same
    // key. KEY_SET_VALUE is granted to the process, refused to alice and granted to the process
    // again, so an answer kept from one token and used for the other would show up as a mismatch.
    const Case cases[] = {
        {Step::Self, KEY_SET_VALUE, ERROR_SUCCESS},
        {Step::Alice, KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {Step::Alice, KEY_READ, ERROR_SUCCESS},
        {Step::Self, KEY_SET_VALUE, ERROR_SUCCESS},
        {Step::Self, KEY_READ | ACCESS_SYSTEM_SECURITY, ERROR_ACCESS_DENIED},
        {Step::SecurityOn, KEY_READ | ACCESS_SYSTEM_SECURITY, ERROR_SUCCESS},
        {Step::SecurityOff, KEY_READ | ACCESS_SYSTEM_SECURITY, ERROR_ACCESS_DENIED},
        {Step::Alice, KEY_READ, ERROR_SUCCESS},
        {Step::Alice, KEY_SET_VALUE, ERROR_ACCESS_DENIED},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        // Each row starts from the process's own identity. Otherwise a Self row after an Alice row
        // would still run as alice, and SetPrivilege would try to open the process token under her
        // identity.
        ASSERT_WIN32_OK(RevertToSelf());
        if (c.step == Step::Alice) ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_alice));
        if (c.step == Step::SecurityOn || c.step == Step::SecurityOff)
            SetPrivilege(SE_SECURITY_NAME, c.step == Step::SecurityOn);
        // The second open repeats the first with nothing changed in between, so an answer that was
        // remembered must equal the one that was worked out.
        for (int again = 0; again < 2; ++again) {
            HKEY key = nullptr;
            EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", 0, c.access, &key), c.want);
            // The handle starts out null and stays so on a refused open, so there is something to
            // close only when access was granted.
            if (key) RegCloseKey(key);
        }
    }
    ASSERT_WIN32_OK(RevertToSelf());
    RegCloseKey(locked);
}

// Under one token, opens of one key asking for different access in turn each get their own
// answer, however they alternate: granted and denied ones never stand in for each other.
TEST_F(RegistrySecurityTest, OpensUnderOneTokenAnswerEachAccessAskedInTurn) {
    HKEY locked = CreateWithSddl(u"SOFTWARE\\Locked", u"O:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)");
    // The two keys differ only in what users get: KR on Locked and KA on Open. The same access
    // asked of both must therefore give different answers to the same token.
    HKEY sibling = CreateWithSddl(u"SOFTWARE\\Open", u"O:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KA;;;BU)");
    struct Case {
        const char16_t* key;
        REGSAM access;
        LSTATUS want;
    };
    // Neighbouring rows change the key, the access or both. KEY_SET_VALUE goes from refused on
    // Locked to granted on Open and back to refused on Locked. KEY_QUERY_VALUE is part of KR and
    // is granted, while KEY_CREATE_SUB_KEY and WRITE_DAC are not part of it.
    const Case cases[] = {
        {u"SOFTWARE\\Locked", KEY_READ, ERROR_SUCCESS},
        {u"SOFTWARE\\Locked", KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {u"SOFTWARE\\Locked", KEY_READ, ERROR_SUCCESS},
        {u"SOFTWARE\\Locked", KEY_QUERY_VALUE, ERROR_SUCCESS},
        {u"SOFTWARE\\Locked", KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {u"SOFTWARE\\Open", KEY_SET_VALUE, ERROR_SUCCESS},
        {u"SOFTWARE\\Locked", KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {u"SOFTWARE\\Locked", KEY_CREATE_SUB_KEY, ERROR_ACCESS_DENIED},
        {u"SOFTWARE\\Locked", KEY_QUERY_VALUE, ERROR_SUCCESS},
        {u"SOFTWARE\\Open", KEY_READ, ERROR_SUCCESS},
        {u"SOFTWARE\\Locked", KEY_READ, ERROR_SUCCESS},
        {u"SOFTWARE\\Locked", WRITE_DAC, ERROR_ACCESS_DENIED},
    };
    // One impersonation spans the whole loop, so the token stays the same and only the key and the
    // access can account for a different answer.
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_alice));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        for (int again = 0; again < 2; ++again) {
            HKEY key = nullptr;
            EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, cases[i].key, 0, cases[i].access, &key), cases[i].want);
            if (key) RegCloseKey(key);
        }
    }
    ASSERT_WIN32_OK(RevertToSelf());
    RegCloseKey(sibling);
    RegCloseKey(locked);
}

TEST_F(RegistrySecurityTest, NamedSecurityReachesKeysAndPropagates) {
    HKEY locked = CreateWithSddl(u"SOFTWARE\\Locked", u"O:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)");
    HKEY child = nullptr, key = nullptr;
    // Child has to exist before the list on Locked is replaced. If it were created afterwards it
    // would inherit the new entries at creation, and the test would say nothing about propagation
    // to existing subkeys.
    ASSERT_EQ(RegCreateKeyExW(locked, u"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(kav::testing::SetProtectedDacl(u"MACHINE\\SOFTWARE\\Locked", SE_REGISTRY_KEY,
                                             u"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KA;;;BU)"),
              ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR got = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(u"MACHINE\\SOFTWARE\\Locked\\Child", SE_REGISTRY_KEY,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &got),
              ERROR_SUCCESS);
    // Child itself was never written to. Its users' entry was inherited as KR, and finding it as
    // KA with the ID flag shows that the change made by name on Locked was carried down.
    EXPECT_NE(Sddl(got, DACL_SECURITY_INFORMATION).find(u"(A;CIID;KA;;;BU)"), std::u16string::npos);
    LocalFree(got);
    // The handle form reads the same descriptor from the key object.
    got = nullptr;
    ASSERT_EQ(GetSecurityInfo(child, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &got),
              ERROR_SUCCESS);
    // KeySddl also gives the owner, while got holds just the DACL, so the text is cut at "D:"
    // before the two are compared. List flags such as P or AI follow that mark and are compared
    // too.
    EXPECT_EQ(Sddl(got, DACL_SECURITY_INFORMATION), KeySddl(child).substr(KeySddl(child).find(u"D:")));
    LocalFree(got);
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_alice));
    // An actual open confirms the text: under the KR entry Child inherited at first, alice would
    // have been refused KEY_SET_VALUE.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked\\Child", 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_WIN32_OK(RevertToSelf());
    RegCloseKey(child);
    RegCloseKey(locked);
}

TEST_F(RegistrySecurityTest, BackupRestoreOptionUsesBackupPrivilege) {
    // Alice is the only trustee. Owning the key gives administrators READ_CONTROL and WRITE_DAC at
    // most, so a plain KEY_READ, which also asks for query and enumerate rights, is still refused.
    std::u16string sddl = u"O:BAD:P(A;;KA;;;" + m_aliceSid + u")";
    HKEY key = CreateWithSddl(u"SOFTWARE\\AliceOnly", sddl.c_str());
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\AliceOnly", 0, KEY_READ, &key),
              ERROR_ACCESS_DENIED);
    // SeBackupPrivilege is enabled (SetUp): with backup intent the descriptor does not stand in the way.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\AliceOnly", 0, nullptr,
                              REG_OPTION_BACKUP_RESTORE, KEY_READ, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The same option is passed here as the open call's options argument, so opening must honour
    // it as creating does.
    EXPECT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\AliceOnly", REG_OPTION_BACKUP_RESTORE, KEY_READ, &key),
        ERROR_SUCCESS);
    RegCloseKey(key);
}

// A list set through a key handle without protection takes the parent's inheritable entries,
// and the change reaches the key's own children, as the same call by name does.
TEST_F(RegistrySecurityTest, HandleSecurityInheritsFromTheParentAndPropagates) {
    HKEY parent = CreateWithSddl(u"SOFTWARE\\Parent", u"O:BAD:P(A;CI;KA;;;SY)(A;CI;KR;;;BU)");
    HKEY own = nullptr;
    ASSERT_EQ(RegCreateKeyExW(parent, u"Own", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &own, nullptr),
              ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR sd = nullptr;
    // WD, everyone, gets full access and the P flag blocks inheritance. Once this is set, Own
    // holds none of the parent's entries and Deeper, created next, can inherit only from Own.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:BAD:P(A;CI;KA;;;WD)",
                                                                     SDDL_REVISION_1, &sd, nullptr));
    // Only the DACL is named in the mask, so the owner written in the SDDL is not applied.
    ASSERT_EQ(RegSetKeySecurity(own, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
    LocalFree(sd);
    HKEY deeper = nullptr;
    ASSERT_EQ(RegCreateKeyExW(own, u"Deeper", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deeper, nullptr),
              ERROR_SUCCESS);
    EXPECT_NE(KeySddl(deeper).find(u"(A;CIID;KA;;;WD)"), std::u16string::npos)
        << testing::Narrow(KeySddl(deeper));

    // Own drops its explicit entry and its protection: it and Deeper now hold only the parent's.
    ACL empty{};
    // The buffer is just the ACL header, which makes a list with no entries. That is not the same
    // as passing a null list, which would let everyone in.
    ASSERT_TRUE(InitializeAcl(&empty, sizeof empty, ACL_REVISION));
    // Own gives up its WD entry, and dropping the protection lets the parent's entries in.
    // Starting from an empty list, it ends with (A;CIID;KA;;;SY) and (A;CIID;KR;;;BU), and Deeper
    // must follow although the call names only Own.
    ASSERT_EQ(SetSecurityInfo(own, SE_REGISTRY_KEY,
                              DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &empty, nullptr),
              ERROR_SUCCESS);
    // Checking both keys covers two separate effects: Own shows that inheritance from the parent
    // was taken up, and Deeper shows that the result travelled one level further.
    for (HKEY key : {own, deeper}) {
        const std::u16string sddl = KeySddl(key);
        SCOPED_TRACE(testing::Narrow(sddl));
        EXPECT_EQ(sddl.find(u"WD"), std::u16string::npos);
        EXPECT_NE(sddl.find(u"(A;CIID;KA;;;SY)"), std::u16string::npos);
        EXPECT_NE(sddl.find(u"(A;CIID;KR;;;BU)"), std::u16string::npos);
    }
    // A handle without WRITE_DAC still cannot.
    HKEY reader = nullptr;
    // KEY_READ brings READ_CONTROL but not WRITE_DAC, so this handle can read the list but may not
    // replace it.
    ASSERT_EQ(RegOpenKeyExW(parent, u"Own", 0, KEY_READ, &reader), ERROR_SUCCESS);
    EXPECT_EQ(SetSecurityInfo(reader, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &empty,
                              nullptr),
              ERROR_ACCESS_DENIED);
    for (HKEY key : {reader, deeper, own, parent}) RegCloseKey(key);
}

// Creating a subkey is checked against the parent's descriptor as it is now, not against the
// access of the handle the caller passes.
TEST_F(RegistrySecurityTest, CreateChecksTheParentsDescriptorNotTheHandlesAccess) {
    HKEY writable = CreateWithSddl(u"SOFTWARE\\Parent", u"O:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)");
    HKEY readOnly = nullptr, child = nullptr;
    // Both handles lead to the same key, one with read access and one with full access. The test
    // shows the read handle succeeding and then the full one failing, which rules out the handle's
    // own access as the deciding factor.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Parent", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    EXPECT_EQ(
        RegCreateKeyExW(readOnly, u"ThroughReadHandle", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(child);
    // The descriptor now lets nobody create; the handle opened with full access does not help.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;KR;;;SY)(A;;KR;;;BA)",
                                                                     SDDL_REVISION_1, &sd, nullptr));
    // Changing the list is allowed because writable was granted WRITE_DAC when it was opened. The
    // new KR entries hold no KEY_CREATE_SUB_KEY, and that is why the next create is refused.
    ASSERT_EQ(RegSetKeySecurity(writable, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
    LocalFree(sd);
    EXPECT_EQ(
        RegCreateKeyExW(writable, u"ThroughFullHandle", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
        ERROR_ACCESS_DENIED);
    RegCloseKey(readOnly);
    RegCloseKey(writable);
}

// With REG_OPTION_BACKUP_RESTORE the key's access list and the requested access are ignored:
// the enabled backup privilege gives read access, restore gives write access, neither gives 5.
TEST_F(RegistrySecurityTest, BackupRestoreOptionGrantsThroughEnabledPrivilegesOnly) {
    HKEY key = CreateWithSddl(u"SOFTWARE\\SystemReads", u"O:SYD:P(A;;KR;;;SY)");
    DWORD v = 7;
    // The value has to be written through the creating handle, as the descriptor gives nobody more
    // than KR and a later open for writing is refused.
    ASSERT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
    RegCloseKey(key);
    // Both privileges are already enabled by SetUp at this point, so the refusal shows that a
    // plain open does not draw on them and that the option is what brings them in.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\SystemReads", 0, KEY_WRITE, &key),
              ERROR_ACCESS_DENIED);

    // Each row sets the two privileges, picks create or open, and lists the results of the open
    // and of three calls on the handle. With backup alone and KEY_WRITE asked, the open succeeds
    // and reading works, but writing a value is refused. With both enabled and an access of 0, all
    // three calls work. Where the open is refused, the last three fields are not looked at.
    struct Case {
        bool backup, restore, create;
        REGSAM asked;                         // ignored: the privileges decide
        LSTATUS open, read, write, security;  // security: rewriting the key's access list and owner
    } const cases[] = {
        {false, true, false, KEY_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS},
        {false, true, true, KEY_ALL_ACCESS, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS},
        {true, false, false, KEY_WRITE, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_ACCESS_DENIED,
         ERROR_ACCESS_DENIED},
        {true, false, true, KEY_SET_VALUE, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_ACCESS_DENIED,
         ERROR_ACCESS_DENIED},
        {true, true, false, 0, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
        {false, false, false, KEY_READ, ERROR_ACCESS_DENIED, 0, 0, 0},
        {false, false, true, KEY_READ, ERROR_ACCESS_DENIED, 0, 0, 0},
    };
    PSECURITY_DESCRIPTOR same = nullptr;  // what the key holds already, so later rows meet the same key
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:SYD:P(A;;KR;;;SY)", SDDL_REVISION_1,
                                                                     &same, nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Narrow(u"backup " + std::u16string(c.backup ? u"on" : u"off") + u", restore " +
                                     (c.restore ? u"on" : u"off") + (c.create ? u", create" : u", open")));
        // Both privileges are set in every row because they belong to the process token and would
        // otherwise carry over from the row before.
        SetPrivilege(SE_BACKUP_NAME, c.backup);
        SetPrivilege(SE_RESTORE_NAME, c.restore);
        key = nullptr;
        LSTATUS rc = c.create ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\SystemReads", 0, nullptr,
                                                REG_OPTION_BACKUP_RESTORE, c.asked, nullptr, &key, nullptr)
                              : RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\SystemReads",
                                              REG_OPTION_BACKUP_RESTORE, c.asked, &key);
        ASSERT_EQ(rc, c.open);
        if (rc != ERROR_SUCCESS) continue;
        DWORD got = 0, cb = sizeof got;
        EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &cb), c.read);
        EXPECT_EQ(RegSetValueExW(key, u"w", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), c.write);
        // Rewriting the owner and the list needs WRITE_OWNER and WRITE_DAC on the handle, which
        // the restore privilege gives and the backup privilege does not.
        EXPECT_EQ(RegSetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, same),
                  c.security);
        RegCloseKey(key);
    }
    LocalFree(same);
    // Refused, a create with the option leaves nothing behind.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NotMade", 0, nullptr, REG_OPTION_BACKUP_RESTORE,
                              KEY_READ, nullptr, &key, nullptr),
              ERROR_ACCESS_DENIED);
    // The last row left both privileges off, which is why the create just above was refused. They
    // are turned on again here, and the open that follows must answer "not found" rather than
    // "access denied", since the latter would mean the key had been made.
    SetPrivilege(SE_BACKUP_NAME, true);
    SetPrivilege(SE_RESTORE_NAME, true);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NotMade", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

// A NULL list is present without a list; "none" is not present. Both must read back as set, from
// the key in memory and from the hive's sk cell after an unload and reload.
TEST_F(RegistrySecurityTest, NullAccessListsReadBackPresent) {
    // Setting a SACL needs ACCESS_SYSTEM_SECURITY on the handle, and the create calls below can
    // get that only with this privilege enabled.
    ASSERT_TRUE(testing::EnablePrivilege(SE_SECURITY_NAME));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Hives", nullptr));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Nulls", u"C:\\Hives\\nulls.dat"), ERROR_SUCCESS);
    // Eight bytes hold the ACL header and no entries. An empty DACL grants nobody access, while a
    // null one grants it to everyone, so confusing the two on the way to disk would reverse the
    // key's protection.
    BYTE emptyAcl[8];
    ASSERT_WIN32_OK(InitializeAcl(reinterpret_cast<PACL>(emptyAcl), sizeof emptyAcl, ACL_REVISION));
    struct Case {
        const char16_t* key;
        SECURITY_INFORMATION part;
        PACL list;  // given as present
        bool readsNull;
    } const cases[] = {
        {u"NullDacl", DACL_SECURITY_INFORMATION, nullptr, true},
        {u"EmptyDacl", DACL_SECURITY_INFORMATION, reinterpret_cast<PACL>(emptyAcl), false},
        {u"NullSacl", SACL_SECURITY_INFORMATION, nullptr, true},
    };
    // Fetches one part of a key's descriptor and reports whether its list is present, where it is,
    // and whether the other list is flagged as present. The buffer is static because list points
    // into it and is looked at after the lambda returns; the next call overwrites it.
    auto readBack = [](HKEY key, SECURITY_INFORMATION part, BOOL& present, PACL& list, WORD& otherFlags) {
        static BYTE sd[1024];
        DWORD cb = sizeof sd;
        ASSERT_EQ(RegGetKeySecurity(key, part, sd, &cb), ERROR_SUCCESS);
        BOOL defaulted = FALSE;
        // The getters leave the pointer alone when no list is present, so it is cleared first to
        // keep an earlier case's value from showing through.
        list = nullptr;
        if (part == DACL_SECURITY_INFORMATION)
            ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &list, &defaulted));
        else
            ASSERT_TRUE(GetSecurityDescriptorSacl(sd, &present, &list, &defaulted));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
        // The part not asked for is not reported present.
        otherFlags = control & (part == DACL_SECURITY_INFORMATION ? SE_SACL_PRESENT : SE_DACL_PRESENT);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Narrow(c.key));
        std::u16string path = std::u16string(u"Nulls\\") + c.key;
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, path.c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS | ACCESS_SYSTEM_SECURITY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        SECURITY_DESCRIPTOR sd;
        ASSERT_WIN32_OK(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
        // TRUE says that the list is present even where the pointer is null. Passing FALSE would
        // instead mean no list at all, which is the state these cases must not turn into. The
        // descriptor stores the pointer and not a copy, so the list has to outlive the set call.
        if (c.part == DACL_SECURITY_INFORMATION)
            ASSERT_WIN32_OK(SetSecurityDescriptorDacl(&sd, TRUE, c.list, FALSE));
        else
            ASSERT_WIN32_OK(SetSecurityDescriptorSacl(&sd, TRUE, c.list, FALSE));
        ASSERT_EQ(RegSetKeySecurity(key, c.part, &sd), ERROR_SUCCESS);
        BOOL present = FALSE;
        PACL list = nullptr;
        WORD other = 0;
        readBack(key, c.part, present, list, other);
        EXPECT_TRUE(present);
        EXPECT_EQ(list == nullptr, c.readsNull);
        EXPECT_EQ(other, 0);
        RegCloseKey(key);
    }
    // Each key was closed at the end of its round, as a hive cannot be unloaded while handles into
    // it are open. After the load, the descriptors come from the file and not from the keys held
    // in memory before.
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Nulls"), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Nulls", u"C:\\Hives\\nulls.dat"), ERROR_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Narrow(c.key) + " after reload");
        std::u16string path = std::u16string(u"Nulls\\") + c.key;
        HKEY key = nullptr;
        // An empty DACL admits nobody: read through the backup privilege (enabled in SetUp).
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, path.c_str(), REG_OPTION_BACKUP_RESTORE, KEY_READ, &key),
                  ERROR_SUCCESS);
        BOOL present = FALSE;
        PACL list = nullptr;
        WORD other = 0;
        // The same presence and null checks must hold as before the reload, so a null list may
        // come back neither as absent nor as empty.
        readBack(key, c.part, present, list, other);
        EXPECT_TRUE(present);
        EXPECT_EQ(list == nullptr, c.readsNull);
        RegCloseKey(key);
    }
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Nulls"), ERROR_SUCCESS);
}

// Every key of a real user hive reads back through RegGetKeySecurity with the descriptor its sk
// cell holds: the same control flags, owner, group, DACL and SACL.
TEST_F(RegistrySecurityTest, RealHiveKeysReadBackTheDescriptorsTheirCellsHold) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Real", nullptr));
    const std::string file = HostPath(u"C:\\Real\\NTUSER.DAT");
    const auto source = testing::SharedDir() / "fixtures" / "hives" / "NTUSER.DAT.xz";
    ASSERT_EQ(std::system(("xz -dc '" + source.string() + "' > '" + file + "'").c_str()), 0);
    // The file is read and parsed on its own before the registry loads it. This gives a second
    // tree, with the stored descriptors, to hold against what the API returns.
    std::ifstream in(file, std::ios::binary);
    std::vector<BYTE> bytes{std::istreambuf_iterator<char>(in), {}};
    std::shared_ptr<KeyNode> root;
    ASSERT_EQ(hive::ParseHive(bytes.data(), bytes.size(), root), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Real", u"C:\\Real\\NTUSER.DAT"), ERROR_SUCCESS);

    const SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                     DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
    // SDDL text does not show every control bit, for example whether a list was defaulted, so the
    // flags are compared separately from the text.
    auto control = [](const void* sd) {
        SECURITY_DESCRIPTOR_CONTROL c = 0;
        DWORD revision = 0;
        EXPECT_TRUE(GetSecurityDescriptorControl(const_cast<void*>(sd), &c, &revision));
        return c;
    };
    size_t keys = 0;
    // Visits a key and then its subkeys, using the parsed tree to know which paths to open in the
    // loaded hive. It is a std::function so that the lambda can call itself. A fatal assertion
    // ends just that call, so the key's subtree is skipped while its siblings are still visited.
    std::function<void(const KeyNode&, const std::u16string&)> walk = [&](const KeyNode& node,
                                                                          const std::u16string& path) {
        // The pointer is followed further down, so a node without a descriptor has to stop here.
        ASSERT_TRUE(node.security);
        HKEY key = nullptr;
        // The SACL needs ACCESS_SYSTEM_SECURITY, which the backup privilege (enabled in SetUp) gives.
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, path.c_str(), REG_OPTION_BACKUP_RESTORE, KEY_READ, &key),
                  ERROR_SUCCESS)
            << testing::Narrow(path);
        BYTE sd[4096];
        DWORD cb = sizeof sd;
        ASSERT_EQ(RegGetKeySecurity(key, all, sd, &cb), ERROR_SUCCESS) << testing::Narrow(path);
        // Closing before going down keeps one handle open at a time and leaves none to block the
        // unload at the end.
        RegCloseKey(key);
        // The node is const, and Sddl takes a non-const pointer, so it works on a copy.
        std::vector<BYTE> stored = *node.security;
        EXPECT_EQ(control(sd), control(stored.data())) << testing::Narrow(path);
        EXPECT_EQ(Sddl(sd, all), Sddl(stored.data(), all)) << testing::Narrow(path);
        ++keys;
        for (const auto& [folded, child] : node.Subkeys()) walk(*child, path + u"\\" + child->name);
    };
    // The walk starts from the name the hive is mounted under, not from the name its root key has
    // in the file.
    walk(*root, u"Real");
    // Without a lower bound, a tree that was parsed only in part would still pass, as each
    // comparison is made only for keys the walk reaches.
    EXPECT_GT(keys, 1000u);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Real"), ERROR_SUCCESS);
}

TEST_F(RegistrySecurityTest, DescriptorsSurviveFlushAndReload) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Hives", nullptr));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Sec", u"C:\\Hives\\sec.dat"), ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_USERS, u"Sec\\Guarded", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:SYD:P(A;;KA;;;SY)(A;;KR;;;WD)",
                                                                     SDDL_REVISION_1, &sd, nullptr));
    ASSERT_EQ(RegSetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd),
              ERROR_SUCCESS);
    LocalFree(sd);
    std::u16string before = KeySddl(key);
    // The text is first checked against the literal SDDL. Otherwise a descriptor that was already
    // wrong before the unload could match itself after the reload.
    EXPECT_EQ(before, u"O:SYD:P(A;;KA;;;SY)(A;;KR;;;WD)");
    RegCloseKey(key);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Sec"), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Sec", u"C:\\Hives\\sec.dat"), ERROR_SUCCESS);
    // The handle was closed before the unload, so the key is opened afresh. The stored list gives
    // everyone KR, which covers the KEY_READ asked for here.
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Sec\\Guarded", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(KeySddl(key), before);
    RegCloseKey(key);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Sec"), ERROR_SUCCESS);
}

// Each thread keeps the descriptors it parsed by the blob they were parsed from, and its access
// answers by those. Keys of a loaded hive, two sharing one descriptor cell, are opened by a user
// while another thread changes one key's descriptor, deletes a key whose descriptor no other key
// has and gives a new key a descriptor of its own (whose cell may take the freed one's place),
// flushing and reloading between: every open answers for the descriptor the key has now.
TEST_F(RegistrySecurityTest, OpensFollowDescriptorsChangedByAnotherThread) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Hives", nullptr));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavSec", u"C:\\Hives\\sec.dat"), ERROR_SUCCESS);
    // For alice, who gets what BU gets, the three descriptors stand for the three results in the
    // table: readable gives "r", closed gives an empty string and open gives "rw". Administrators
    // and SYSTEM keep full access in all of them, so the process can change the keys again at any
    // step.
    const char16_t* readable = u"O:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)";
    const char16_t* closed = u"O:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)";
    const char16_t* open = u"O:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KA;;;BU)";
    // Creates the key when it is missing and opens it otherwise, so the same helper makes Fresh
    // and changes existing keys. The list is then set in a separate call, because a descriptor
    // given at creation would be ignored for a key that exists.
    auto setSddl = [](const std::u16string& path, const char16_t* sddl) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
        RegCloseKey(key);
        LocalFree(sd);
    };
    for (const char16_t* path : {u"KavSec\\Shared1", u"KavSec\\Shared2"}) setSddl(path, readable);
    setSddl(u"KavSec\\Lone", open);
    // The unload and load make the first row start from descriptors read out of the file, with the
    // equal ones of Shared1 and Shared2 in one cell.
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavSec"), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavSec", u"C:\\Hives\\sec.dat"), ERROR_SUCCESS);

    auto process = core::CurrentThreadRef()->m_process;
    // Runs a change on a new thread and waits for it, so changes and opens never overlap. What is
    // tested is whether the main thread notices a change it did not make. The new thread must
    // enter the same process through CThreadScope before it calls the registry.
    auto inOtherThread = [&](const std::function<void()>& fn) {
        std::thread([&] {
            core::CThreadScope scope(process);
            fn();
        }).join();
    };
    auto flush = [] {
        HKEY root = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavSec", 0, KEY_READ, &root), ERROR_SUCCESS);
        EXPECT_EQ(RegFlushKey(root), ERROR_SUCCESS);
        RegCloseKey(root);
    };
    // Works only while no handle into the hive is open, which is why the helpers and the loop
    // below close each key at once.
    auto reload = [] {
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavSec"), ERROR_SUCCESS);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavSec", u"C:\\Hives\\sec.dat"), ERROR_SUCCESS);
    };
    // What the user's opens give, for reading and for setting values: '-' for a key not there.
    struct Step {
        const char* name;
        std::function<void()> change;
        // The strings are built from "r" for a granted KEY_READ and "w" for a granted
        // KEY_SET_VALUE. An empty string means that the key is there but both opens were refused.
        const char* shared1;
        const char* shared2;
        const char* lone;
        const char* fresh;
    } steps[] = {
        {"as loaded", [] {}, "r", "r", "rw", "-"},
        {"one of two sharing a cell closed", [&] { setSddl(u"KavSec\\Shared1", closed); }, "", "r", "rw", "-"},
        {"flushed", flush, "", "r", "rw", "-"},
        {"reloaded", reload, "", "r", "rw", "-"},
        {"the lone descriptor's key deleted",
         [&] { EXPECT_EQ(RegDeleteKeyW(HKEY_USERS, u"KavSec\\Lone"), ERROR_SUCCESS); }, "", "r", "-", "-"},
        {"flushed, its cell freed", flush, "", "r", "-", "-"},
        {"a new key with a descriptor of its own", [&] { setSddl(u"KavSec\\Fresh", readable); }, "", "r", "-", "r"},
        {"its descriptor opened up", [&] { setSddl(u"KavSec\\Fresh", open); }, "", "r", "-", "rw"},
        {"flushed and reloaded", [&] {
             flush();
             reload();
         }, "", "r", "-", "rw"},
        {"the shared one opened up", [&] { setSddl(u"KavSec\\Shared2", open); }, "", "rw", "-", "rw"},
        {"the first closed one readable again", [&] { setSddl(u"KavSec\\Shared1", readable); }, "r", "rw", "-", "rw"},
        {"flushed and reloaded again", [&] {
             flush();
             reload();
         }, "r", "rw", "-", "rw"},
    };
    // The rows build on each other, so each expects the effect of all changes so far and cannot be
    // moved or run alone. Shared1, for instance, stays closed through a flush and two reloads
    // until a later row makes it readable again.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The change is made before alice is impersonated, and on another thread, so it runs with
        // the process's rights. The opens that follow stay on this thread, which keeps what it
        // remembered from earlier rows.
        inOtherThread(step.change);
        ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_alice));
        const std::pair<const char16_t*, const char*> keys[] = {{u"KavSec\\Shared1", step.shared1},
                                                                {u"KavSec\\Shared2", step.shared2},
                                                                {u"KavSec\\Lone", step.lone},
                                                                {u"KavSec\\Fresh", step.fresh}};
        for (const auto& [path, want] : keys) {
            std::string got;
            // The second round repeats both opens with nothing changed, so an answer remembered in
            // the first round is checked as well.
            for (int again = 0; again < 2; ++again) {
                got.clear();
                HKEY key = nullptr;
                LSTATUS rc = RegOpenKeyExW(HKEY_USERS, path, 0, KEY_READ, &key);
                // A missing key is told apart from a refused one: after Lone is deleted the result
                // is "-", since the KEY_SET_VALUE open fails too and adds nothing, while Shared1
                // when closed gives an empty string.
                if (rc == ERROR_FILE_NOT_FOUND) got = "-";
                if (rc == ERROR_SUCCESS) got += "r", RegCloseKey(key);
                if (RegOpenKeyExW(HKEY_USERS, path, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) got += "w", RegCloseKey(key);
                EXPECT_EQ(got, want) << testing::Narrow(path);
            }
        }
        // Alice must be dropped before the next round and before the final unload, which needs the
        // process's privileges.
        ASSERT_WIN32_OK(RevertToSelf());
    }
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavSec"), ERROR_SUCCESS);
}

}  // namespace
}  // namespace kav::registry
