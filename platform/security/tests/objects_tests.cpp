// Object security end to end: SetEntriesInAclW merging and replacing, named-object security
// with inheritance on create and on change (protected and unprotected DACLs), and access
// enforced on files and registry keys for user tokens, backup privilege and impersonation.
#include <gtest/gtest.h>

#include "files/files.h"
#include "registry/registry.h"
#include "security/accounts.h"
#include "security/internal.h"
#include "security/objsec.h"
#include "security/security.h"
#include "testing/machinetest.h"

using namespace kav::security;
using kav::testing::KavMachineTest;
using kav::testing::Narrow;

namespace {

// Renders an ACL as an SDDL DACL string, so a test can compare a whole list, order and flags
// included, in one equality. A list that does not parse comes back as "<bad>", which fails the
// comparison with readable text instead of stopping the test.
std::string AclText(PACL acl) {
    Sd sd;
    // Just the present bit is set, so the text starts with a plain "D:". The P and AI markers
    // belong to a descriptor's control bits, which a bare ACL does not carry.
    sd.control = SE_DACL_PRESENT;
    if (acl) {
        // The length handed to the parser is the one in the ACL's own header, so acl must point at
        // no fewer than AclSize readable bytes.
        Acl parsed;
        if (ParseAcl(acl, acl->AclSize, parsed) != ERROR_SUCCESS) return "<bad>";
        sd.dacl = parsed;
    }
    std::u16string s;
    SdToSddl(sd, DACL_SECURITY_INFORMATION, s);
    return Narrow(s);
}

// Gives each test two ordinary users and an administrator. The test thread itself runs as SYSTEM,
// so set-up work is done with full rights and a user's view is taken by impersonating and then
// reverting. The users' SIDs are kept both as bytes, for the APIs, and as text, for building
// expected SDDL.
class ObjectSecurityTest : public KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        ASSERT_EQ(CreateLocalAccount(Machine(), u"alice", u"a", false, &m_alice), ERROR_SUCCESS);
        ASSERT_EQ(CreateLocalAccount(Machine(), u"bob", u"b", false, &m_bob), ERROR_SUCCESS);
        // The administrator's SID is not kept: the tests reach this account by name through
        // CreateAccountToken.
        ASSERT_EQ(CreateLocalAccount(Machine(), u"admin", u"c", true), ERROR_SUCCESS);
        m_aliceText = Narrow(SidString(m_alice));
        m_bobText = Narrow(SidString(m_bob));
    }
    void TearDown() override {
        // An ASSERT leaves the test body at once, possibly while the thread still impersonates a
        // user. Reverting first lets the base tear-down run as SYSTEM in that case too.
        RevertToSelf();
        KavMachineTest::TearDown();
    }
    // Logs on a local account ("." is this machine) and returns a primary token the caller must
    // close. It uses an EXPECT because a fatal assertion cannot be used in a function that returns
    // a value; after a failed logon the handle is null.
    HANDLE Logon(const char16_t* user, const char16_t* pw) {
        HANDLE h = nullptr;
        EXPECT_WIN32_OK(LogonUserW(user, u".", pw, LOGON32_LOGON_INTERACTIVE, 0, &h));
        return h;
    }
    // Creates a folder whose descriptor is given in SDDL.
    void MakeDir(const char16_t* path, const std::u16string& sddl) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        // A fatal assertion here returns from this helper, not from the test that called it, so
        // the test goes on and its later checks fail as well.
        ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                             &sd, nullptr));
        // sa holds a pointer to the descriptor, not a copy, so sd is freed only after
        // CreateDirectoryW has returned.
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        ASSERT_WIN32_OK(CreateDirectoryW(path, &sa));
        LocalFree(sd);
    }
    std::string Dacl(const char16_t* path, SE_OBJECT_TYPE type = SE_FILE_OBJECT) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        DWORD rc = GetNamedSecurityInfoW(path, type, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                         nullptr, &sd);
        if (rc) return "<error " + std::to_string(rc) + ">";
        LPWSTR text = nullptr;
        ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr);
        std::string s = Narrow(text);
        LocalFree(text);
        LocalFree(sd);
        return s;
    }
    // Tries to open an existing object and returns the Win32 code; the handle is closed at once,
    // so what is tested is just the access decision. A directory needs FILE_FLAG_BACKUP_SEMANTICS
    // in flags to be opened at all, and the same flag is what asks for backup intent.
    DWORD Open(const char16_t* path, DWORD access, DWORD flags = 0) {
        HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               flags, nullptr);
        // The error is read before any other call can overwrite it.
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        CloseHandle(h);
        return ERROR_SUCCESS;
    }
    Bytes m_alice, m_bob;
    std::string m_aliceText, m_bobText;
};

TEST_F(ObjectSecurityTest, SetEntriesInAclMergesAndReplaces) {
    PACL base = nullptr;
    EXPLICIT_ACCESS_W ea[2] = {};
    // Alice's grant is given first and bob's deny second, the reverse of the order expected in the
    // result.
    BuildExplicitAccessWithNameW(&ea[0], const_cast<LPWSTR>(u"alice"), FILE_GENERIC_READ, GRANT_ACCESS,
                                 SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    BuildExplicitAccessWithNameW(&ea[1], const_cast<LPWSTR>(u"bob"), FILE_GENERIC_WRITE, DENY_ACCESS,
                                 NO_INHERITANCE);
    ASSERT_EQ(SetEntriesInAclW(2, ea, nullptr, &base), static_cast<DWORD>(ERROR_SUCCESS));
    // Deny entries come first whatever order they were given in.
    EXPECT_EQ(AclText(base), "D:(D;;FW;;;" + m_bobText + ")(A;OICI;FR;;;" + m_aliceText + ")");

    // Each row applies one entry to the same base list, which SetEntriesInAclW reads and does not
    // change, so rows do not depend on each other and can be added or moved freely.
    struct Row {
        const char* what;
        const char16_t* trustee;
        DWORD mask;
        ACCESS_MODE mode;
        DWORD inherit;
        // SDDL uses letters for a mask that matches exactly: FR is 0x120089 and FW is 0x120116,
        // but their union 0x12019f has none, so alice's merged grant prints in hex. Revoking bob
        // removes grants and he has only a deny, so that list stays as it was. CURRENT_USER gives
        // SY because the thread runs as SYSTEM.
        std::string expected;
    } rows[] = {
        {"grant merges into the same entry", u"alice", FILE_GENERIC_WRITE, GRANT_ACCESS,
         SUB_CONTAINERS_AND_OBJECTS_INHERIT,
         "D:(D;;FW;;;" + m_bobText + ")(A;OICI;0x12019f;;;" + m_aliceText + ")"},
        {"set replaces allow and deny", u"bob", FILE_GENERIC_READ, SET_ACCESS, NO_INHERITANCE,
         "D:(A;OICI;FR;;;" + m_aliceText + ")(A;;FR;;;" + m_bobText + ")"},
        {"revoke keeps deny entries", u"bob", 0, REVOKE_ACCESS, NO_INHERITANCE,
         "D:(D;;FW;;;" + m_bobText + ")(A;OICI;FR;;;" + m_aliceText + ")"},
        {"a group by name", u"BUILTIN\\Users", FILE_GENERIC_EXECUTE, GRANT_ACCESS,
         SUB_CONTAINERS_ONLY_INHERIT,
         "D:(D;;FW;;;" + m_bobText + ")(A;OICI;FR;;;" + m_aliceText + ")(A;CI;FX;;;BU)"},
        {"the caller", u"CURRENT_USER", FILE_ALL_ACCESS, SET_ACCESS, NO_INHERITANCE,
         "D:(D;;FW;;;" + m_bobText + ")(A;OICI;FR;;;" + m_aliceText + ")(A;;FA;;;SY)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPLICIT_ACCESS_W e{};
        // The trustee keeps a pointer to the name, not a copy. The string literals in rows outlive
        // the call, and the cast is there only because the API's parameter is not const.
        BuildExplicitAccessWithNameW(&e, const_cast<LPWSTR>(r.trustee), r.mask, r.mode, r.inherit);
        PACL out = nullptr;
        ASSERT_EQ(SetEntriesInAclW(1, &e, base, &out), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(AclText(out), r.expected);
        LocalFree(out);
    }

    // Trustee by SID; inherited entries of the old list stay after the explicit ones.
    Sd withInherited;
    // The inherited entry is written first on purpose, out of the usual order. The result must be
    // the new deny, then the explicit grant to Everyone, then the inherited SYSTEM entry.
    ASSERT_EQ(SddlToSd(u"D:(A;ID;FA;;;SY)(A;;FR;;;WD)", withInherited), static_cast<DWORD>(ERROR_SUCCESS));
    // The PACL passed below points into this buffer, so it has to stay alive and unchanged until
    // SetEntriesInAclW returns.
    Bytes old = SerializeAcl(*withInherited.dacl);
    // Filled in by hand because BuildExplicitAccessWithNameW takes a name, not a SID. The
    // inheritance field stays zero from the initialiser, so the new entry has no flags in the
    // expected text.
    EXPLICIT_ACCESS_W bySid{};
    bySid.grfAccessPermissions = FILE_GENERIC_WRITE;
    bySid.grfAccessMode = DENY_ACCESS;
    BuildTrusteeWithSidW(&bySid.Trustee, m_alice.data());
    PACL out = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &bySid, reinterpret_cast<PACL>(old.data()), &out),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(AclText(out), "D:(D;;FW;;;" + m_aliceText + ")(A;;FR;;;WD)(A;ID;FA;;;SY)");

    ULONG count = 0;
    PEXPLICIT_ACCESS_W list = nullptr;
    // Entries are listed in ACL order: alice's deny, Everyone's grant, SYSTEM's inherited entry.
    // Inherited entries are listed too, despite the function's name, and are told apart by
    // INHERITED_ACCESS_ENTRY.
    ASSERT_EQ(GetExplicitEntriesFromAclW(out, &count, &list), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(list[0].grfAccessMode, DENY_ACCESS);
    // The form decides what ptstrName means: with TRUSTEE_IS_SID it is a pointer to a SID and not
    // a string, which is why the next line can hand it to EqualSid.
    EXPECT_EQ(list[0].Trustee.TrusteeForm, TRUSTEE_IS_SID);
    EXPECT_TRUE(EqualSid(list[0].Trustee.ptstrName, m_alice.data()));
    EXPECT_EQ(list[1].grfAccessMode, GRANT_ACCESS);
    EXPECT_EQ(list[2].grfInheritance & INHERITED_ACCESS_ENTRY, static_cast<DWORD>(INHERITED_ACCESS_ENTRY));
    LocalFree(list);

    // Effective rights: alice is denied write, gets read through Everyone.
    TRUSTEE_W t;
    BuildTrusteeWithSidW(&t, m_alice.data());
    ACCESS_MASK rights = 0;
    ASSERT_EQ(GetEffectiveRightsFromAclW(out, &t, &rights), static_cast<DWORD>(ERROR_SUCCESS));
    // Everyone's FR is 0x120089 and alice's denied FW is 0x120116. They share READ_CONTROL and
    // SYNCHRONIZE (0x120000), so the deny takes those away as well and 0x89 is left: the three
    // rights named here, not the full FR.
    EXPECT_EQ(rights, static_cast<ACCESS_MASK>(FILE_READ_DATA | FILE_READ_EA | FILE_READ_ATTRIBUTES));
    LocalFree(out);

    EXPLICIT_ACCESS_W unknown{};
    BuildExplicitAccessWithNameW(&unknown, const_cast<LPWSTR>(u"nobody"), 1, GRANT_ACCESS, 0);
    // A non-null starting value shows that the failing call itself clears the output. A null start
    // would pass even if the call left the pointer alone.
    out = reinterpret_cast<PACL>(1);
    EXPECT_EQ(SetEntriesInAclW(1, &unknown, base, &out), static_cast<DWORD>(ERROR_NONE_MAPPED));
    EXPECT_EQ(out, nullptr);
    LocalFree(base);
}

TEST_F(ObjectSecurityTest, InheritanceOnCreateAndOnChange) {
    // P keeps the entries of the drive root out of the store, so the strings below depend on these
    // three entries alone. The CREATOR OWNER entry is inherit-only: it grants nothing on the store
    // and acts on what is created below it.
    MakeDir(u"C:\\Store", u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)");
    // With no descriptor given, the folder's DACL is built from the parent. The CREATOR OWNER
    // entry turns into two: one for the creator, SYSTEM, with GA mapped to FA and in effect here,
    // and one inherit-only copy that stays GA for the next level down.
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Store\\bob", nullptr));
    // This descriptor has no P, so it asks for its own entry without refusing the parent's.
    MakeDir(u"C:\\Store\\alice", u"D:(A;OICI;FA;;;" + SidString(m_alice) + u")");
    // Without a DACL of its own, bob's folder takes the parent's entries; SYSTEM created it.
    EXPECT_EQ(Dacl(u"C:\\Store\\bob"),
              "D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;CO)");
    // An explicit DACL is kept and the inherited entries follow it.
    EXPECT_EQ(Dacl(u"C:\\Store\\alice"),
              "D:AI(A;OICI;FA;;;" + m_aliceText +
                  ")(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;CO)");

    // Protect alice's folder with only her and SYSTEM, then grant Users read on the store.
    PACL dacl = nullptr;
    EXPLICIT_ACCESS_W ea[2] = {};
    BuildExplicitAccessWithNameW(&ea[0], const_cast<LPWSTR>(u"alice"), FILE_ALL_ACCESS, SET_ACCESS,
                                 SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    BuildExplicitAccessWithNameW(&ea[1], const_cast<LPWSTR>(u"SYSTEM"), FILE_ALL_ACCESS, SET_ACCESS,
                                 SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    // With no old list, the result holds exactly these two entries. Both are inheritable, which is
    // what AppData picks up below.
    ASSERT_EQ(SetEntriesInAclW(2, ea, nullptr, &dacl), static_cast<DWORD>(ERROR_SUCCESS));
    // The PROTECTED flag does two things: it sets P, and it drops the entries inherited earlier,
    // so neither Administrators nor CREATOR OWNER is left on the folder.
    EXPECT_CODE(SetNamedSecurityInfoW(const_cast<LPWSTR>(u"C:\\Store\\alice"), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, dacl, nullptr),
                ERROR_SUCCESS);
    LocalFree(dacl);
    // Created after its parent was protected, so it inherits alice and SYSTEM from there and
    // nothing from the store.
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Store\\alice\\AppData", nullptr));
    EXPECT_EQ(Dacl(u"C:\\Store\\alice"), "D:P(A;OICI;FA;;;" + m_aliceText + ")(A;OICI;FA;;;SY)");

    PSECURITY_DESCRIPTOR storeSd = nullptr;
    PACL storeDacl = nullptr;
    // storeDacl points inside storeSd, so storeSd has to live until SetEntriesInAclW has read the
    // list. The merged list in dacl is a separate block and is freed on its own.
    ASSERT_EQ(GetNamedSecurityInfoW(u"C:\\Store", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &storeDacl, nullptr, &storeSd),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPLICIT_ACCESS_W users{};
    BuildExplicitAccessWithNameW(&users, const_cast<LPWSTR>(u"Users"), FILE_GENERIC_READ, GRANT_ACCESS,
                                 SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    ASSERT_EQ(SetEntriesInAclW(1, &users, storeDacl, &dacl), static_cast<DWORD>(ERROR_SUCCESS));
    // The folders below already exist, so this checks propagation on change, not inheritance at
    // creation.
    EXPECT_CODE(SetNamedSecurityInfoW(const_cast<LPWSTR>(u"C:\\Store"), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
                ERROR_SUCCESS);
    LocalFree(dacl);
    LocalFree(storeSd);
    // The change reaches bob's folder but not alice's protected one nor what is under it.
    EXPECT_NE(Dacl(u"C:\\Store\\bob").find("(A;OICIID;FR;;;BU)"), std::string::npos)
        << Dacl(u"C:\\Store\\bob");
    EXPECT_EQ(Dacl(u"C:\\Store\\alice").find(";BU)"), std::string::npos);
    // AppData is not protected itself (AI, not P). It is left alone because its parent is
    // protected, which stops the change one level above.
    EXPECT_EQ(Dacl(u"C:\\Store\\alice\\AppData"),
              "D:AI(A;OICIID;FA;;;" + m_aliceText + ")(A;OICIID;FA;;;SY)");

    // Unprotecting re-inherits from the store.
    dacl = nullptr;
    // SYSTEM is left out this time. Its access to the folder has to come back through inheritance
    // from the store.
    BuildExplicitAccessWithNameW(&ea[0], const_cast<LPWSTR>(u"alice"), FILE_ALL_ACCESS, SET_ACCESS,
                                 SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    ASSERT_EQ(SetEntriesInAclW(1, ea, nullptr, &dacl), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_CODE(SetNamedSecurityInfoW(const_cast<LPWSTR>(u"C:\\Store\\alice"), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, dacl, nullptr),
                ERROR_SUCCESS);
    LocalFree(dacl);
    std::string unprotected = Dacl(u"C:\\Store\\alice");
    // rfind with position 0 tests for a prefix: the explicit entry must lead the list, and the
    // inherited ones follow in whatever order.
    EXPECT_EQ(unprotected.rfind("D:AI(A;OICI;FA;;;" + m_aliceText + ")", 0), 0u) << unprotected;
    EXPECT_NE(unprotected.find("(A;OICIID;FR;;;BU)"), std::string::npos) << unprotected;
    // Unprotecting the folder must also refresh what lies below it: the store's grant to Users now
    // reaches AppData through alice's folder.
    EXPECT_NE(Dacl(u"C:\\Store\\alice\\AppData").find("(A;OICIID;FR;;;BU)"), std::string::npos);

    EXPECT_CODE(GetNamedSecurityInfoW(u"C:\\Store\\nobody", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr, &storeSd),
                ERROR_FILE_NOT_FOUND);
}

TEST_F(ObjectSecurityTest, UsersCannotOpenEachOthersFolders) {
    // Users get just 0x100020, SYNCHRONIZE and FILE_TRAVERSE, with no inheritance flags. They may
    // pass through the store, but nothing below it gains an entry for them.
    MakeDir(u"C:\\Store", u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x100020;;;BU)");
    // Administrators are left out here, so the administrator further down has no entry to rely on
    // and can get in by privilege alone.
    MakeDir(u"C:\\Store\\alice", u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + SidString(m_alice) + u")");
    // SYSTEM creates the file without a descriptor, so it takes the folder's two entries: full
    // access for SYSTEM and for alice.
    HANDLE f =
        CreateFileW(u"C:\\Store\\alice\\ntuser.dat", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);

    HANDLE alice = Logon(u"alice", u"a"), bob = Logon(u"bob", u"b");
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(bob));
    EXPECT_CODE(Open(u"C:\\Store\\alice\\ntuser.dat", GENERIC_READ), ERROR_ACCESS_DENIED);
    // The flag is needed to open a directory at all. Bob holds no backup privilege, so it does not
    // get him past the DACL.
    EXPECT_CODE(Open(u"C:\\Store\\alice", FILE_LIST_DIRECTORY, FILE_FLAG_BACKUP_SEMANTICS),
                ERROR_ACCESS_DENIED);
    // Nor put new files or folders into it.
    HANDLE planted = CreateFileW(u"C:\\Store\\alice\\planted.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(planted, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_WIN32_FAIL(CreateDirectoryW(u"C:\\Store\\alice\\planted", nullptr), ERROR_ACCESS_DENIED);
    // Fatal, because going on as bob would make the following checks test the wrong identity.
    ASSERT_WIN32_OK(RevertToSelf());

    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(alice));
    EXPECT_CODE(Open(u"C:\\Store\\alice\\ntuser.dat", GENERIC_READ | GENERIC_WRITE), ERROR_SUCCESS);
    // Alice adds to her own folder.
    EXPECT_WIN32_OK(CreateDirectoryW(u"C:\\Store\\alice\\AppData", nullptr));
    ASSERT_WIN32_OK(RevertToSelf());

    // An administrator's full token reaches it with backup semantics once SeBackupPrivilege is on.
    std::shared_ptr<kav::core::KObject> full;
    // The true argument asks for the administrator's full token. An ordinary interactive logon of
    // this account gives the filtered one, in which Administrators counts for deny entries only.
    ASSERT_EQ(CreateAccountToken(Machine(), u"admin", 1, LOGON32_LOGON_INTERACTIVE, true, full),
              ERROR_SUCCESS);
    HANDLE admin = kav::core::InsertHandle(full, TOKEN_ALL_ACCESS);
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(admin));
    // The privilege is in the token but disabled, and a disabled privilege gives no access even
    // when backup semantics are asked for.
    EXPECT_CODE(Open(u"C:\\Store\\alice\\ntuser.dat", GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS),
                ERROR_ACCESS_DENIED);
    HANDLE threadToken = nullptr;
    // The privilege has to be enabled in the token the thread is acting with, so that one is
    // opened instead of adjusting through the admin handle after impersonation has begun.
    ASSERT_WIN32_OK(OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES, FALSE, &threadToken));
    // LUID 17 is SeBackupPrivilege.
    TOKEN_PRIVILEGES tp{1, {{{17, 0}, SE_PRIVILEGE_ENABLED}}};
    ASSERT_TRUE(AdjustTokenPrivileges(threadToken, FALSE, &tp, 0, nullptr, nullptr));
    // AdjustTokenPrivileges returns TRUE even when the token lacks the privilege; only a last
    // error of ERROR_SUCCESS proves that it was enabled.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // An enabled privilege is not enough by itself: without the backup flag the DACL decides, and
    // it names no administrator.
    EXPECT_CODE(Open(u"C:\\Store\\alice\\ntuser.dat", GENERIC_READ), ERROR_ACCESS_DENIED);
    EXPECT_CODE(Open(u"C:\\Store\\alice\\ntuser.dat", GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS),
                ERROR_SUCCESS);
    ASSERT_WIN32_OK(RevertToSelf());

    // A user may not change the descriptor of a folder it does not own.
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(bob));
    // A null DACL here would open the store to everyone. Bob reaches the store through the Users
    // entry alone, and that carries no WRITE_DAC.
    EXPECT_CODE(SetNamedSecurityInfoW(const_cast<LPWSTR>(u"C:\\Store"), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr),
                ERROR_ACCESS_DENIED);
    RevertToSelf();
    for (HANDLE h : {alice, bob, admin, threadToken}) CloseHandle(h);
}

TEST_F(ObjectSecurityTest, RegistryKeysFollowTheEffectiveUser) {
    HANDLE alice = Logon(u"alice", u"a");
    // The machine's policy keys are not the users' to change.
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(alice));
    HKEY key = nullptr;
    EXPECT_CODE(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Kav", 0, nullptr, 0, KEY_WRITE,
                                nullptr, &key, nullptr),
                ERROR_ACCESS_DENIED);
    // Creating a subkey and setting a value need different rights, so both are tried; the key
    // opened here already exists.
    EXPECT_CODE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies", 0, KEY_SET_VALUE, &key),
                ERROR_ACCESS_DENIED);
    // ... but they read them, as every program reads machine policy; SAM stays closed.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    // Unlike the policy key, SAM refuses even reading to an ordinary user.
    EXPECT_CODE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SAM", 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
    ASSERT_WIN32_OK(RevertToSelf());
    // SYSTEM may.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Kav", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // Alice's hive loaded under HKEY_USERS (SYSTEM enables the privileges loading needs), only for her.
    HANDLE self = nullptr;
    // The thread has reverted, so the process token is the one in effect, and loading and
    // unloading a hive look for their privileges there.
    ASSERT_WIN32_OK(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &self));
    TOKEN_PRIVILEGES tp{1, {{{17, 0}, SE_PRIVILEGE_ENABLED}}};
    ASSERT_TRUE(AdjustTokenPrivileges(self, FALSE, &tp, 0, nullptr, nullptr));
    // The structure holds a single entry, so it is used twice: 17 for SeBackupPrivilege, then 18
    // for SeRestorePrivilege. Enabling the second leaves the first on.
    tp.Privileges[0].Luid.LowPart = 18;
    ASSERT_TRUE(AdjustTokenPrivileges(self, FALSE, &tp, 0, nullptr, nullptr));
    CloseHandle(self);
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Users\\alice", nullptr));
    // Loading works on the file itself, so alice gets her own copy and her changes do not end up
    // in the default profile. TRUE makes the copy fail if the target exists.
    ASSERT_WIN32_OK(CopyFileW(u"C:\\Users\\Default\\NTUSER.DAT", u"C:\\Users\\alice\\NTUSER.DAT", TRUE));
    std::u16string aliceKey = SidString(m_alice);
    // The hive is mounted under the SID string because that is the key HKEY_CURRENT_USER stands
    // for when the thread acts as this user.
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, aliceKey.c_str(), u"C:\\Users\\alice\\NTUSER.DAT"), ERROR_SUCCESS);
    // Done before anyone uses the hive. The entries are inherited by subkeys (CI), so
    // Software\Kav, created below, is closed to bob without a descriptor of its own.
    EXPECT_CODE(kav::testing::SetProtectedDacl(u"USERS\\" + aliceKey, SE_REGISTRY_KEY,
                                               u"D:P(A;CI;KA;;;SY)(A;CI;KA;;;" + aliceKey + u")"),
                ERROR_SUCCESS);
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(alice));
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kav", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    RevertToSelf();
    // Read back as SYSTEM by the full path, which proves that HKEY_CURRENT_USER led to alice's
    // hive and not to the hive of the process's own user.
    EXPECT_CODE(RegOpenKeyExW(HKEY_USERS, (aliceKey + u"\\Software\\Kav").c_str(), 0, KEY_READ, &key),
                ERROR_SUCCESS);
    RegCloseKey(key);
    // Bob is denied alice's hive.
    HANDLE bob = Logon(u"bob", u"b");
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(bob));
    EXPECT_CODE(RegOpenKeyExW(HKEY_USERS, (aliceKey + u"\\Software\\Kav").c_str(), 0, KEY_READ, &key),
                ERROR_ACCESS_DENIED);
    RevertToSelf();
    // Unloading needs SYSTEM's privileges, hence the revert above, and it fails while a key of the
    // hive is open, so key had to be closed first.
    EXPECT_CODE(RegUnLoadKeyW(HKEY_USERS, aliceKey.c_str()), ERROR_SUCCESS);
    CloseHandle(alice);
    CloseHandle(bob);
}

TEST_F(ObjectSecurityTest, KeyDescriptorsInheritPropagateAndYieldToBackup) {
    HKEY key = nullptr;
    // Creates the missing keys on the way too, which gives a chain Kav, Sub, Leaf to propagate
    // through.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Sub\\Leaf", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL current = nullptr, dacl = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(u"MACHINE\\SOFTWARE\\Kav", SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &current, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPLICIT_ACCESS_W users{};
    // Keys contain only keys, so container inheritance is enough; this shows up as CI without OI
    // in the leaf's entry.
    BuildExplicitAccessWithNameW(&users, const_cast<LPWSTR>(u"BUILTIN\\Users"), KEY_READ, GRANT_ACCESS,
                                 SUB_CONTAINERS_ONLY_INHERIT);
    ASSERT_EQ(SetEntriesInAclW(1, &users, current, &dacl), static_cast<DWORD>(ERROR_SUCCESS));
    // Set on Kav but checked two levels down on Leaf, so the change has to pass through Sub.
    EXPECT_CODE(SetNamedSecurityInfoW(const_cast<LPWSTR>(u"MACHINE\\SOFTWARE\\Kav"), SE_REGISTRY_KEY,
                                      DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
                ERROR_SUCCESS);
    LocalFree(dacl);
    LocalFree(sd);
    EXPECT_NE(Dacl(u"MACHINE\\SOFTWARE\\Kav\\Sub\\Leaf", SE_REGISTRY_KEY).find("(A;CIID;KR;;;BU)"),
              std::string::npos)
        << Dacl(u"MACHINE\\SOFTWARE\\Kav\\Sub\\Leaf", SE_REGISTRY_KEY);

    // A key only SYSTEM may open; an administrator reaches it through backup intent alone.
    PSECURITY_DESCRIPTOR priv = nullptr;
    // Without P the new key would also inherit from Kav, where Users have just been given read
    // access, and the denials below would not hold.
    ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;KA;;;SY)", SDDL_REVISION_1,
                                                                         &priv, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, priv, FALSE};
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Private", 0, nullptr, 0, KEY_ALL_ACCESS,
                              &sa, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    LocalFree(priv);

    HANDLE alice = Logon(u"alice", u"a");
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(alice));
    EXPECT_CODE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Sub\\Leaf", 0, KEY_READ, &key),
                ERROR_SUCCESS);
    RegCloseKey(key);
    // The propagated entry is KEY_READ, which does not include KEY_SET_VALUE.
    EXPECT_CODE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Sub\\Leaf", 0, KEY_SET_VALUE, &key),
                ERROR_ACCESS_DENIED);
    RevertToSelf();

    std::shared_ptr<kav::core::KObject> full;
    ASSERT_EQ(CreateAccountToken(Machine(), u"admin", 1, LOGON32_LOGON_INTERACTIVE, true, full),
              ERROR_SUCCESS);
    HANDLE admin = kav::core::InsertHandle(full, TOKEN_ALL_ACCESS);
    TOKEN_PRIVILEGES tp{1, {{{17, 0}, SE_PRIVILEGE_ENABLED}}};
    // Enabled before impersonation, so the identity the thread takes on already has the privilege
    // active.
    ASSERT_TRUE(AdjustTokenPrivileges(admin, FALSE, &tp, 0, nullptr, nullptr));
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(admin));
    EXPECT_CODE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Private", 0, KEY_READ, &key),
                ERROR_ACCESS_DENIED);
    // The key exists, so this call opens it. REG_OPTION_BACKUP_RESTORE states the backup intent
    // that the plain open above lacks, and that alone turns the denial into success.
    EXPECT_CODE(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Private", 0, nullptr,
                                REG_OPTION_BACKUP_RESTORE, KEY_READ, nullptr, &key, nullptr),
                ERROR_SUCCESS);
    RegCloseKey(key);
    RevertToSelf();
    CloseHandle(admin);
    CloseHandle(alice);
}

}  // namespace

// A descriptor prepared once answers every check as its bytes do: granted, denied, damaged,
// empty, generic and maximum-allowed requests, backup intent, for SYSTEM and for a user.
TEST_F(ObjectSecurityTest, PreparedDescriptorsAnswerAsTheirBytes) {
    // The two hand-made inputs are an empty one and one of six bytes, shorter than the 20-byte
    // header of a self-relative descriptor. With the five SDDL ones below that makes seven.
    std::vector<std::vector<BYTE>> descriptors = {{}, {1, 0, 0x04, 0x80, 0xFF, 0xFF}};
    const std::u16string aliceSid = SidString(m_alice);
    // The cases differ in how the DACL decides: grants by group, a deny before a grant to
    // Everyone, no DACL part at all, an explicit null DACL, and a list naming alice but not
    // SYSTEM.
    for (const std::u16string& sddl : std::vector<std::u16string>{
             u"O:BAG:SYD:P(A;;KA;;;SY)(A;;KR;;;BU)", u"O:SYD:(D;;KW;;;" + aliceSid + u")(A;;KA;;;WD)",
             u"O:SYD:", u"O:SYD:NO_ACCESS_CONTROL", u"O:BAD:(A;;KR;;;" + aliceSid + u")"}) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                             nullptr));
        const BYTE* p = static_cast<const BYTE*>(sd);
        // The descriptor is one contiguous block, so its length is enough to copy it whole, and sd
        // can then be freed.
        descriptors.emplace_back(p, p + GetSecurityDescriptorLength(sd));
        LocalFree(sd);
    }
    HANDLE alice = Logon(u"alice", u"a");
    ASSERT_NE(alice, nullptr);
    for (bool asAlice : {false, true}) {
        if (asAlice) ASSERT_WIN32_OK(ImpersonateLoggedOnUser(alice));
        for (size_t i = 0; i < descriptors.size(); ++i) {
            // Prepared once and then used for ten requests, five masks with and without backup
            // intent. An answer that changed state inside the prepared form would show up in a
            // later request.
            auto prepared = PrepareDescriptor(descriptors[i]);
            for (ACCESS_MASK desired : {ACCESS_MASK{KEY_READ}, ACCESS_MASK{KEY_WRITE}, ACCESS_MASK{DELETE | KEY_READ},
                                        ACCESS_MASK{GENERIC_ALL}, ACCESS_MASK{MAXIMUM_ALLOWED}})
                for (bool backup : {false, true}) {
                    ACCESS_MASK fromBytes = 0, fromPrepared = 0;
                    // The two forms are compared with each other, not with a fixed answer: 7
                    // descriptors, 10 requests and 2 identities make 140 comparisons. A change to
                    // the access rules passes as long as both forms follow it.
                    DWORD a = CheckAccess(descriptors[i], desired, ObjectKind::Key, backup, &fromBytes);
                    DWORD b = CheckAccess(*prepared, desired, ObjectKind::Key, backup, &fromPrepared);
                    EXPECT_EQ(a, b) << i << " " << desired << " " << backup << " " << asAlice;
                    // The granted mask is compared only on success; for a refusal the test asks
                    // just for equal codes.
                    if (a == ERROR_SUCCESS) {
                        EXPECT_EQ(fromBytes, fromPrepared) << i << " " << desired;
                    }
                }
        }
        if (asAlice) RevertToSelf();
    }
    CloseHandle(alice);
}
