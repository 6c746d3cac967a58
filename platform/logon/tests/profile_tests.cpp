// The profile service: a new machine's profiles directory and default profile, a user's
// ProfileList entry, folder and hives at logon, their unloading at logoff (and only then), and a
// hive still in use at logoff staying loaded.
#include <filesystem>
#include <fstream>

#include "eventlog/eventlog.h"
#include "files/files.h"
#include "logon/logon.h"
#include "registry/registry.h"
#include "security/accounts.h"
#include "security/security.h"
#include "testing/machinetest.h"

namespace {

using kav::testing::KavMachineTest;
using kav::testing::Narrow;

const std::u16string kProfileList = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

bool KeyExists(HKEY root, const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

std::u16string Text(HKEY root, const std::u16string& key, const char16_t* value) {
    WCHAR buf[512] = {};
    DWORD size = sizeof(buf);
    RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buf,
                 &size);
    return buf;
}

bool IsDirectory(const std::u16string& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

class ProfileTest : public KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"alice", u"Secret1", false), ERROR_SUCCESS);
    }
    DWORD LogonAlice() {
        kav::logon::LogonRequest r;
        r.user = u"alice";
        r.password = u"Secret1";
        DWORD id = 0;
        EXPECT_EQ(kav::logon::Logon(Machine(), r, &id), 0u);
        return id;
    }
    std::u16string SidOf(DWORD session) {
        for (const auto& s : kav::logon::ListSessions(Machine()))
            if (s.id == session) return s.userSid;
        return u"";
    }
};

TEST_F(ProfileTest, NewMachineHasProfilesDirectoryAndDefaultProfile) {
    WCHAR dir[260];
    DWORD size = 3;
    EXPECT_WIN32_FAIL(GetProfilesDirectoryW(dir, &size), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 9u);  // "C:\Users" and its terminator
    ASSERT_WIN32_OK(GetProfilesDirectoryW(dir, &size));
    EXPECT_EQ(std::u16string(dir), u"C:\\Users");
    size = 260;
    ASSERT_WIN32_OK(GetDefaultUserProfileDirectoryW(dir, &size));
    EXPECT_EQ(std::u16string(dir), u"C:\\Users\\Default");
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kProfileList, u"ProfilesDirectory"), u"%SystemDrive%\\Users");

    for (const char16_t* folder :
         {u"AppData\\Roaming", u"AppData\\Local", u"AppData\\LocalLow", u"Desktop", u"Documents",
          u"Downloads", u"Favorites", u"Music", u"Pictures", u"Videos"})
        EXPECT_TRUE(IsDirectory(std::u16string(u"C:\\Users\\Default\\") + folder)) << Narrow(folder);
    EXPECT_NE(GetFileAttributesW(u"C:\\Users\\Default\\NTUSER.DAT"), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(IsDirectory(u"C:\\Users\\Public\\Documents"));

    // The old names are junctions into the new folders.
    struct {
        const char16_t* link;
        const char16_t* target;
    } const junctions[] = {{u"Application Data", u"C:\\Users\\Default\\AppData\\Roaming"},
                           {u"My Documents", u"C:\\Users\\Default\\Documents"},
                           {u"Local Settings", u"C:\\Users\\Default\\AppData\\Local"}};
    for (const auto& j : junctions) {
        std::u16string link = std::u16string(u"C:\\Users\\Default\\") + j.link;
        DWORD attributes = GetFileAttributesW(link.c_str());
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << Narrow(link);
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_REPARSE_POINT) << Narrow(link);
        HANDLE h = CreateFileW(link.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        BYTE buffer[1024];
        DWORD returned = 0;
        ASSERT_WIN32_OK(DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof(buffer),
                                        &returned, nullptr));
        auto* r = reinterpret_cast<REPARSE_DATA_BUFFER*>(buffer);
        EXPECT_EQ(r->ReparseTag, static_cast<ULONG>(IO_REPARSE_TAG_MOUNT_POINT));
        auto& mp = r->MountPointReparseBuffer;
        std::u16string print(mp.PathBuffer + mp.PrintNameOffset / 2, mp.PrintNameLength / 2);
        EXPECT_EQ(print, j.target);
        CloseHandle(h);
    }
}

TEST_F(ProfileTest, LogonCreatesProfileFromDefaultAndLoadsHives) {
    // Something the default profile carries reaches the new profile.
    HANDLE f = CreateFileW(u"C:\\Users\\Default\\Documents\\welcome.txt", GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);

    DWORD session = LogonAlice();
    std::u16string sid = SidOf(session);
    ASSERT_FALSE(sid.empty());
    std::u16string entry = kProfileList + u"\\" + sid;
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, entry, u"ProfileImagePath"), u"C:\\Users\\alice");
    DWORD state = 99, flags = 99, size = sizeof(DWORD);
    EXPECT_EQ(
        RegGetValueW(HKEY_LOCAL_MACHINE, entry.c_str(), u"State", RRF_RT_REG_DWORD, nullptr, &state, &size),
        0);
    EXPECT_EQ(
        RegGetValueW(HKEY_LOCAL_MACHINE, entry.c_str(), u"Flags", RRF_RT_REG_DWORD, nullptr, &flags, &size),
        0);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(flags, 0u);
    EXPECT_NE(GetFileAttributesW(u"C:\\Users\\alice\\Documents\\welcome.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesW(u"C:\\Users\\alice\\NTUSER.DAT"), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(GetFileAttributesW(u"C:\\Users\\alice\\My Documents") & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_TRUE(KeyExists(HKEY_USERS, sid + u"\\Software\\Microsoft\\Windows\\CurrentVersion"));
    EXPECT_TRUE(KeyExists(HKEY_USERS, sid + u"_Classes"));
    EXPECT_EQ(Text(HKEY_USERS, sid + u"\\Volatile Environment", u"USERPROFILE"), u"C:\\Users\\alice");
    EXPECT_EQ(Text(HKEY_USERS, sid + u"\\Volatile Environment", u"APPDATA"),
              u"C:\\Users\\alice\\AppData\\Roaming");
    EXPECT_EQ(
        Text(HKEY_USERS, sid + u"\\Volatile Environment\\" + kav::testing::Wide(std::to_string(session)),
             u"SESSIONNAME"),
        u"Console");

    ASSERT_EQ(kav::logon::Logoff(Machine(), session), 0u);
    EXPECT_FALSE(KeyExists(HKEY_USERS, sid));
    EXPECT_FALSE(KeyExists(HKEY_USERS, sid + u"_Classes"));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, entry));
    EXPECT_EQ(kav::logon::ListSessions(Machine()).size(), 1u);

    // The next logon finds the profile where the entry says and keeps what the user had.
    session = LogonAlice();
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, entry, u"ProfileImagePath"), u"C:\\Users\\alice");
    EXPECT_FALSE(IsDirectory(u"C:\\Users\\alice.PC1"));
    kav::logon::Logoff(Machine(), session);
}

// The DACL of a key under HKEY_USERS as SDDL, "" when it cannot be read.
std::u16string KeyDacl(const std::u16string& name) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::u16string object = u"USERS\\" + name;
    if (GetNamedSecurityInfoW(object.c_str(), SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return u"";
    LPWSTR text = nullptr;
    std::u16string sddl;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
        sddl = text;
        LocalFree(text);
    }
    LocalFree(sd);
    return sddl;
}

// The profile service gives the hives to the user when it makes the profile; a profile prepared
// by someone else (a hive from a template that also lets everyone read) keeps its hives'
// security at every later load, as does a profile the service made once.
TEST_F(ProfileTest, HiveSecurityIsResetOnlyWhenTheProfileIsMade) {
    DWORD session = LogonAlice();
    const std::u16string sid = SidOf(session);
    ASSERT_FALSE(sid.empty());
    for (const std::u16string& hive : {sid, sid + u"_Classes"}) {
        const std::u16string dacl = KeyDacl(hive);
        EXPECT_NE(dacl.find(u";;;" + sid + u")"), std::u16string::npos) << Narrow(hive) << ": " << Narrow(dacl);
        EXPECT_EQ(dacl.find(u";;;WD)"), std::u16string::npos) << Narrow(dacl);
    }
    ASSERT_EQ(kav::logon::Logoff(Machine(), session), 0u);

    // The hives as a template would leave them: the user's grant and a read for everyone.
    ASSERT_TRUE(kav::testing::EnablePrivilege(SE_BACKUP_NAME));
    ASSERT_TRUE(kav::testing::EnablePrivilege(SE_RESTORE_NAME));
    const std::u16string templated = u"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KA;;;" + sid + u")(A;CI;KR;;;WD)";
    for (const char16_t* file : {u"C:\\Users\\alice\\NTUSER.DAT",
                                 u"C:\\Users\\alice\\AppData\\Local\\Microsoft\\Windows\\UsrClass.dat"}) {
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Templated", file), ERROR_SUCCESS) << Narrow(file);
        EXPECT_EQ(kav::testing::SetProtectedDacl(u"USERS\\Templated", SE_REGISTRY_KEY, templated), ERROR_SUCCESS);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Templated"), ERROR_SUCCESS);
    }

    for (int logon = 0; logon < 2; ++logon) {
        session = LogonAlice();
        for (const std::u16string& hive : {sid, sid + u"_Classes"}) {
            const std::u16string dacl = KeyDacl(hive);
            EXPECT_NE(dacl.find(u";;;WD)"), std::u16string::npos) << logon << " " << Narrow(hive) << ": " << Narrow(dacl);
        }
        ASSERT_EQ(kav::logon::Logoff(Machine(), session), 0u);
    }
}

TEST_F(ProfileTest, FolderTakenByAnotherGetsTheDomainSuffix) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Users\\alice", nullptr));
    DWORD session = LogonAlice();
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kProfileList + u"\\" + SidOf(session), u"ProfileImagePath"),
              u"C:\\Users\\alice.PC1");
    kav::logon::Logoff(Machine(), session);
}

// While the user is logged on, the profile service holds the user's hives: nobody can unload
// them, whatever privileges are enabled. Logoff unloads them.
TEST_F(ProfileTest, LoggedOnUsersHivesRefuseToUnload) {
    DWORD session = LogonAlice();
    std::u16string sid = SidOf(session);
    ASSERT_FALSE(sid.empty());
    ASSERT_TRUE(kav::testing::EnablePrivilege(SE_BACKUP_NAME));
    ASSERT_TRUE(kav::testing::EnablePrivilege(SE_RESTORE_NAME));
    for (const std::u16string& hive : {sid, sid + u"_Classes"}) {
        EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, hive.c_str()), ERROR_ACCESS_DENIED) << Narrow(hive);
        EXPECT_TRUE(KeyExists(HKEY_USERS, hive)) << Narrow(hive);
    }
    ASSERT_EQ(kav::logon::Logoff(Machine(), session), 0u);
    EXPECT_FALSE(KeyExists(HKEY_USERS, sid));
    EXPECT_FALSE(KeyExists(HKEY_USERS, sid + u"_Classes"));
}

// A kill right after the first logon leaves the root's files as they are now: a machine booted
// from a copy of them finds the ProfileList entry and gives alice the same folder.
TEST_F(ProfileTest, FirstLogonEntryIsOnDiskWhenTheLogonReturns) {
    DWORD session = LogonAlice();
    const std::u16string sid = SidOf(session);
    ASSERT_EQ(Text(HKEY_LOCAL_MACHINE, kProfileList + u"\\" + sid, u"ProfileImagePath"), u"C:\\Users\\alice");
    const auto copy = TempDir() / "copy";
    std::filesystem::copy(Root(), copy, std::filesystem::copy_options::recursive |
                                            std::filesystem::copy_options::copy_symlinks);
    kav::testing::BootedRoot after;
    ASSERT_EQ(after.Boot(copy), static_cast<DWORD>(ERROR_SUCCESS));
    kav::logon::LogonRequest r;
    r.user = u"alice";
    r.password = u"Secret1";
    DWORD again = 0;
    ASSERT_EQ(kav::logon::Logon(*after.machine, r, &again), 0u);
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kProfileList + u"\\" + sid, u"ProfileImagePath"), u"C:\\Users\\alice");
    EXPECT_FALSE(IsDirectory(u"C:\\Users\\alice.PC1"));
    kav::logon::Logoff(*after.machine, again);
}

// A first logon killed while the folder was being built leaves the entry marked: the next logon
// builds the folder again under the same name, whatever the killed build left in it.
TEST_F(ProfileTest, FolderOfAKilledFirstLogonIsBuiltAgainUnderItsName) {
    DWORD session = LogonAlice();
    const std::u16string entry = kProfileList + u"\\" + SidOf(session);
    kav::logon::Logoff(Machine(), session);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, entry.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    const DWORD building = 0x4;
    ASSERT_EQ(RegSetValueExW(key, u"State", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&building), sizeof building),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // What a build cut short leaves: a torn hive and a folder half made.
    std::filesystem::path folder = HostPath(u"C:\\Users\\alice");
    std::ofstream(folder / "NTUSER.DAT", std::ios::trunc) << "regf";
    std::filesystem::remove_all(folder / "Documents");
    session = LogonAlice();
    ASSERT_NE(session, 0u);
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, entry, u"ProfileImagePath"), u"C:\\Users\\alice");
    EXPECT_TRUE(IsDirectory(u"C:\\Users\\alice\\Documents"));
    EXPECT_FALSE(IsDirectory(u"C:\\Users\\alice.PC1"));
    DWORD state = 0xFFFF, size = sizeof state;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, entry.c_str(), u"State", RRF_RT_REG_DWORD, nullptr, &state, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(state, 0u);
    kav::logon::Logoff(Machine(), session);
}

TEST_F(ProfileTest, HiveStillInUseAtLogoffStaysLoaded) {
    DWORD session = LogonAlice();
    std::u16string sid = SidOf(session);
    HKEY held = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (sid + u"\\Software").c_str(), 0, KEY_READ, &held), ERROR_SUCCESS);

    // The steps one by one: the processes end, the profile cannot unload, the session still ends.
    EXPECT_EQ(kav::logon::EndSessionProcesses(Machine(), session), 0u);
    EXPECT_NE(kav::logon::UnloadProfile(Machine(), session), 0u);
    EXPECT_TRUE(KeyExists(HKEY_USERS, sid));
    std::vector<kav::eventlog::EventRecord> events;
    kav::eventlog::ReadEventLog(Machine(), u"Application", events);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().source, u"User Profile Service");
    EXPECT_EQ(events.back().eventId, 1530u);
    EXPECT_EQ(kav::logon::EndSession(Machine(), session), 0u);

    // A new logon uses the hive that is still loaded.
    session = LogonAlice();
    EXPECT_TRUE(KeyExists(HKEY_USERS, sid + u"\\Volatile Environment"));
    RegCloseKey(held);
    EXPECT_EQ(kav::logon::Logoff(Machine(), session), 0u);
    EXPECT_FALSE(KeyExists(HKEY_USERS, sid));
}

}  // namespace

namespace {

TEST_F(ProfileTest, UserEnvironmentComesFromTheProfileAndTheUsersKeys) {
    DWORD session = LogonAlice();
    std::u16string sid = SidOf(session);
    std::u16string value = u"%USERPROFILE%\\Tools";
    ASSERT_EQ(RegSetKeyValueW(HKEY_USERS, (sid + u"\\Environment").c_str(), u"KAVTOOLS", REG_EXPAND_SZ,
                              value.c_str(), static_cast<DWORD>((value.size() + 1) * 2)),
              ERROR_SUCCESS);
    HANDLE token = nullptr;
    ASSERT_WIN32_OK(WTSQueryUserToken(session, &token));
    WCHAR out[260];
    ASSERT_WIN32_OK(
        ExpandEnvironmentStringsForUserW(token, u"%APPDATA%|%KAVTOOLS%|%USERNAME%|%NOSUCH%", out, 260));
    EXPECT_EQ(std::u16string(out),
              u"C:\\Users\\alice\\AppData\\Roaming|C:\\Users\\alice\\Tools|alice|%NOSUCH%");
    EXPECT_WIN32_FAIL(ExpandEnvironmentStringsForUserW(token, u"%APPDATA%", out, 5),
                      ERROR_INSUFFICIENT_BUFFER);
    ASSERT_WIN32_OK(ExpandEnvironmentStringsForUserW(nullptr, u"%SystemRoot%", out, 260));
    EXPECT_EQ(std::u16string(out), u"C:\\Windows");

    LPVOID block = nullptr;
    ASSERT_WIN32_OK(CreateEnvironmentBlock(&block, token, FALSE));
    bool found = false;
    for (auto* p = static_cast<const WCHAR*>(block); *p; p += std::u16string(p).size() + 1)
        found |= std::u16string(p) == u"USERPROFILE=C:\\Users\\alice";
    EXPECT_TRUE(found);
    EXPECT_WIN32_OK(DestroyEnvironmentBlock(block));
    CloseHandle(token);
    kav::logon::Logoff(Machine(), session);
}

}  // namespace
