// Access to files as a hostile ordinary user would try it: bob against alice's profile and store
// folders, System32 and the drive roots, through every entry point that reads or changes an
// object. Each attempt is refused with Windows' code and leaves the disk as it was; alice,
// SYSTEM and a backup operator still get through. Files whose metadata is missing or damaged are
// as protected as their siblings, and a killed holder's delete-on-close file does not survive.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "core/faultplan.h"
#include "core/strings.h"
#include "files_test_util.h"
#include "support/host_spawn.h"
#include "security/accounts.h"
#include "security/security.h"

using namespace kav::files::testing;
using kav::testing::CHelperProcess;

namespace {

constexpr const char16_t* kProfile = u"C:\\Users\\alice";
constexpr const char16_t* kDocs = u"C:\\Users\\alice\\Documents";
constexpr const char16_t* kSecret = u"C:\\Users\\alice\\Documents\\secret.txt";
constexpr const char16_t* kEmpty = u"C:\\Users\\alice\\Empty";
constexpr const char16_t* kStore = u"\\\\store\\profiles$\\alice";
constexpr const char16_t* kHive = u"\\\\store\\profiles$\\alice\\ntuser.dat";
constexpr const char16_t* kSystemFile = u"C:\\Windows\\System32\\kernel32.dll";
constexpr const char16_t* kBobDir = u"C:\\bob";
constexpr const char16_t* kBobFile = u"C:\\bob\\mine.txt";
constexpr const char16_t* kBobOther = u"C:\\bob\\other.txt";

std::string DaclOf(PSECURITY_DESCRIPTOR sd) {
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
        return "<error>";
    std::string out = Narrow(text);
    LocalFree(text);
    return out;
}

// Every name, type, size, write time, link text and metadata attribute below a host folder.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& top) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto& p = it->path();
        std::string facts;
        if (it->is_symlink()) {
            facts = "l " + std::filesystem::read_symlink(p, ec).string();
        } else {
            facts = it->is_directory() ? "d" : "f " + std::to_string(it->file_size(ec));
            facts += " " + std::to_string(std::filesystem::last_write_time(p, ec).time_since_epoch().count());
            for (const char* name : {"user.kav.meta", "user.kav.sd"}) {
                std::vector<BYTE> meta;
                kav::files::host::GetXattr(-1, p.string(), name, meta);
                facts += " " + std::string(meta.begin(), meta.end());
            }
        }
        out[p.string()] = facts;
    }
    return out;
}

struct Outcome {
    bool ok;
    DWORD error;
};

Outcome Result(bool ok) {
    return {ok, ok ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError()};
}

Outcome Open(const char16_t* path, DWORD access, DWORD disposition = OPEN_EXISTING, DWORD flags = 0) {
    HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    Outcome o = Result(h != INVALID_HANDLE_VALUE);
    if (o.ok) CloseHandle(h);
    return o;
}

Outcome List(const char16_t* folder) {
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW((std::u16string(folder) + u"\\*").c_str(), &data);
    Outcome o = Result(h != INVALID_HANDLE_VALUE);
    if (o.ok) FindClose(h);
    return o;
}

Outcome SetTimes(const char16_t* path) {
    HANDLE h = CreateFileW(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Result(false);
    FILETIME t = ToFileTime(116444736000000000LL);
    Outcome o = Result(SetFileTime(h, &t, &t, &t));
    CloseHandle(h);
    return o;
}

Outcome ReadSecurity(const char16_t* path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, nullptr, nullptr, &sd);
    LocalFree(sd);
    return {rc == ERROR_SUCCESS, rc};
}

Outcome WriteSecurity(const char16_t* path) {
    DWORD rc = kav::testing::SetProtectedDacl(path, SE_FILE_OBJECT, u"D:P(A;OICI;FA;;;WD)");
    return {rc == ERROR_SUCCESS, rc};
}

// The free space of the folder's volume; the folder must be listable by the caller.
Outcome FreeSpace(const char16_t* folder) {
    ULARGE_INTEGER available{}, total{}, free{};
    Outcome o = Result(GetDiskFreeSpaceExW(folder, &available, &total, &free));
    if (o.ok && total.QuadPart == 0) return Outcome{false, 0};
    return o;
}

Outcome ReadAttributesEx(const char16_t* path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return Result(GetFileAttributesExW(path, GetFileExInfoStandard, &data));
}

PSECURITY_DESCRIPTOR FromSddl(const char16_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
    return sd;
}

// Bob's own file opened with DELETE, then renamed through that handle to `to`.
Outcome RenameOwnFileByHandle(const char16_t* to, bool replace) {
    HANDLE h = CreateFileW(kBobFile, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return Result(false);
    const std::u16string name(to);
    std::vector<BYTE> buffer(offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(WCHAR));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
    std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    Outcome o = Result(SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())));
    CloseHandle(h);
    return o;
}

struct Attack {
    const char* name;
    std::function<Outcome()> run;
    DWORD expected;
};

class FileAccessTest : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        using kav::security::CreateLocalAccount;
        ASSERT_EQ(CreateLocalAccount(Machine(), u"alice", u"a", false), static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_EQ(CreateLocalAccount(Machine(), u"bob", u"b", false), static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_EQ(CreateLocalAccount(Machine(), u"admin", u"c", true), static_cast<DWORD>(ERROR_SUCCESS));
        m_alice = Logon(u"alice", u"a");
        m_bob = Logon(u"bob", u"b");

        // SYSTEM makes alice's profile as the profile service does: private to her.
        ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Users", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        PSECURITY_DESCRIPTOR sd = nullptr;
        std::u16string sddl = u"O:" + AliceSid() + u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" +
                              AliceSid() + u")";
        ASSERT_WIN32_OK(
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        ASSERT_WIN32_OK(CreateDirectoryW(kProfile, &sa));
        LocalFree(sd);
        ASSERT_WIN32_OK(CreateDirectoryW(kDocs, nullptr));
        ASSERT_WIN32_OK(CreateDirectoryW(kEmpty, nullptr));
        ASSERT_TRUE(WriteText(kSecret, "alice's"));
        ASSERT_TRUE(WriteText(kSystemFile, "system"));

        // Alice makes her own store folder; the share root gives it to its creator alone.
        ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_alice));
        ASSERT_WIN32_OK(CreateDirectoryW(kStore, nullptr));
        ASSERT_TRUE(WriteText(kHive, "hive"));
        RevertToSelf();
        // Bob has a folder of his own on C: (any user may make one there).
        ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_bob));
        ASSERT_WIN32_OK(CreateDirectoryW(kBobDir, nullptr));
        ASSERT_TRUE(WriteText(kBobFile, "bob's"));
        ASSERT_TRUE(WriteText(kBobOther, "bob's too"));
        RevertToSelf();
    }
    void TearDown() override {
        RevertToSelf();
        for (HANDLE h : {m_alice, m_bob})
            if (h) CloseHandle(h);
        FilesTest::TearDown();
    }
    HANDLE Logon(const char16_t* user, const char16_t* password) {
        HANDLE h = nullptr;
        EXPECT_WIN32_OK(LogonUserW(user, u".", password, LOGON32_LOGON_INTERACTIVE, 0, &h));
        return h;
    }
    std::u16string AliceSid() {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof sid, domainSize = 64;
        WCHAR domain[64];
        SID_NAME_USE use;
        LookupAccountNameW(nullptr, u"alice", sid, &size, domain, &domainSize, &use);
        LPWSTR text = nullptr;
        ConvertSidToStringSidW(sid, &text);
        std::u16string out = text ? text : u"";
        LocalFree(text);
        return out;
    }
    std::map<std::string, std::string> Disk() {
        auto all = Snapshot(Root() / "drives");
        for (auto& kv : Snapshot(m_store)) all.insert(kv);
        return all;
    }
    // Runs each attempt impersonating `token`, expecting its code and an unchanged disk.
    void ExpectRefused(HANDLE token, const std::vector<Attack>& attacks) {
        for (const auto& a : attacks) {
            SCOPED_TRACE(a.name);
            auto before = Disk();
            ASSERT_WIN32_OK(ImpersonateLoggedOnUser(token));
            Outcome o = a.run();
            RevertToSelf();
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(o.error, a.expected) << DescribeError(o.error);
            EXPECT_TRUE(before == Disk()) << "the refused call changed the disk";
        }
    }
    // C:\Kept, which lets bob through and no more: no FILE_LIST_DIRECTORY that would grant him
    // the attributes of everything in it.
    void MakeKeptFolder() {
        PSECURITY_DESCRIPTOR sd = FromSddl(u"D:P(A;;FA;;;SY)(A;;0x100020;;;BU)");
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Kept", &sa));
        LocalFree(sd);
    }
    void MakeFileWith(const std::u16string& file, const char16_t* dacl) {
        PSECURITY_DESCRIPTOR sd = FromSddl(dacl);
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_NEW, 0, nullptr);
        LocalFree(sd);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
    // Queried once, a settled file's record is the process's (the host clock must be ahead).
    void ExpectRecordKept(const std::u16string& file) {
        auto* fs = kav::core::CurrentMachine()->Component<kav::files::CFileSystem>();
        ASSERT_NE(fs, nullptr);
        ASSERT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
        kav::core::HostStat st;
        ASSERT_EQ(kav::files::host::Stat(HostPath(file), false, st), 0);
        ASSERT_TRUE(fs->HasCachedMeta(st)) << "the query keeps the record it read";
    }
    HANDLE m_alice = nullptr, m_bob = nullptr;
};

TEST_F(FileAccessTest, OrdinaryUserIsRefusedEverywhereItHasNoRight) {
    const std::vector<Attack> attacks = {
        {"list profile", [] { return List(kProfile); }, ERROR_ACCESS_DENIED},
        {"list documents", [] { return List(kDocs); }, ERROR_ACCESS_DENIED},
        {"list store folder", [] { return List(kStore); }, ERROR_ACCESS_DENIED},
        {"free space of documents", [] { return FreeSpace(kDocs); }, ERROR_ACCESS_DENIED},
        {"free space of store folder", [] { return FreeSpace(u"\\\\store\\profiles$\\alice\\"); },
         ERROR_ACCESS_DENIED},
        {"find one name", [] {
             WIN32_FIND_DATAW d;
             return Result(FindFirstFileW(kSecret, &d) != INVALID_HANDLE_VALUE);
         }, ERROR_ACCESS_DENIED},
        {"long name of secret", [] {
             WCHAR buf[MAX_PATH];
             return Result(GetLongPathNameW(u"C:\\Users\\alice\\Documents\\SECRET.TXT", buf, MAX_PATH) != 0);
         }, ERROR_ACCESS_DENIED},
        {"symlink in documents", [] { return Result(CreateSymbolicLinkW(u"C:\\Users\\alice\\Documents\\l", u"C:\\bob", 1)); },
         ERROR_PRIVILEGE_NOT_HELD},
        {"symlink in System32", [] { return Result(CreateSymbolicLinkW(u"C:\\Windows\\System32\\x.dll", kBobFile, 0)); },
         ERROR_PRIVILEGE_NOT_HELD},
        {"move secret out", [] { return Result(MoveFileExW(kSecret, u"C:\\bob\\stolen.txt", 0)); }, ERROR_ACCESS_DENIED},
        {"move store hive out", [] { return Result(MoveFileExW(kHive, u"\\\\store\\profiles$\\x.dat", 0)); },
         ERROR_ACCESS_DENIED},
        {"move file into documents", [] { return Result(MoveFileExW(kBobFile, u"C:\\Users\\alice\\Documents\\p.txt", 0)); },
         ERROR_ACCESS_DENIED},
        {"move file into store folder", [] { return Result(MoveFileExW(kBobFile, u"\\\\store\\profiles$\\alice\\p", MOVEFILE_COPY_ALLOWED)); },
         ERROR_ACCESS_DENIED},
        {"move file into System32", [] { return Result(MoveFileExW(kBobFile, u"C:\\Windows\\System32\\p.dll", 0)); },
         ERROR_ACCESS_DENIED},
        {"move file into drive root", [] { return Result(MoveFileExW(kBobFile, u"C:\\p.txt", 0)); }, ERROR_ACCESS_DENIED},
        {"move folder into Users", [] { return Result(MoveFileExW(kBobDir, u"C:\\Users\\bob2", 0)); }, ERROR_ACCESS_DENIED},
        {"replace secret", [] { return Result(MoveFileExW(kBobFile, kSecret, MOVEFILE_REPLACE_EXISTING)); },
         ERROR_ACCESS_DENIED},
        {"rename by handle into documents",
         [] { return RenameOwnFileByHandle(u"C:\\Users\\alice\\Documents\\p.txt", false); }, ERROR_ACCESS_DENIED},
        {"rename by handle over secret", [] { return RenameOwnFileByHandle(kSecret, true); }, ERROR_ACCESS_DENIED},
        {"replace secret by ReplaceFileW", [] { return Result(ReplaceFileW(kSecret, kBobFile, nullptr, 0, nullptr, nullptr)); },
         ERROR_UNABLE_TO_REMOVE_REPLACED},
        {"backup over secret", [] { return Result(ReplaceFileW(kBobFile, kBobOther, kSecret, 0, nullptr, nullptr)); },
         ERROR_ACCESS_DENIED},
        {"backup into documents", [] {
             return Result(ReplaceFileW(kBobFile, kBobOther, u"C:\\Users\\alice\\Documents\\b.bak", 0, nullptr, nullptr));
         }, ERROR_ACCESS_DENIED},
        {"hide secret", [] { return Result(SetFileAttributesW(kSecret, FILE_ATTRIBUTE_HIDDEN)); }, ERROR_ACCESS_DENIED},
        {"hide System32 file", [] { return Result(SetFileAttributesW(kSystemFile, FILE_ATTRIBUTE_HIDDEN)); },
         ERROR_ACCESS_DENIED},
        {"hide Users", [] { return Result(SetFileAttributesW(u"C:\\Users", FILE_ATTRIBUTE_HIDDEN)); }, ERROR_ACCESS_DENIED},
        {"hide drive root", [] { return Result(SetFileAttributesW(u"C:\\", FILE_ATTRIBUTE_HIDDEN)); }, ERROR_ACCESS_DENIED},
        {"times of secret", [] { return SetTimes(kSecret); }, ERROR_ACCESS_DENIED},
        {"times of System32 file", [] { return SetTimes(kSystemFile); }, ERROR_ACCESS_DENIED},
        {"attributes of secret", [] { return Result(GetFileAttributesW(kSecret) != INVALID_FILE_ATTRIBUTES); },
         ERROR_ACCESS_DENIED},
        {"attributes of store hive", [] { return ReadAttributesEx(kHive); }, ERROR_ACCESS_DENIED},
        {"attributes-only open", [] { return Open(kSecret, 0); }, ERROR_ACCESS_DENIED},
        {"delete secret", [] { return Result(DeleteFileW(kSecret)); }, ERROR_ACCESS_DENIED},
        {"delete store hive", [] { return Result(DeleteFileW(kHive)); }, ERROR_ACCESS_DENIED},
        {"delete System32 file", [] { return Result(DeleteFileW(kSystemFile)); }, ERROR_ACCESS_DENIED},
        {"remove empty folder", [] { return Result(RemoveDirectoryW(kEmpty)); }, ERROR_ACCESS_DENIED},
        {"remove Users", [] { return Result(RemoveDirectoryW(u"C:\\Users")); }, ERROR_ACCESS_DENIED},
        {"read security of secret", [] { return ReadSecurity(kSecret); }, ERROR_ACCESS_DENIED},
        {"read security of store folder", [] { return ReadSecurity(kStore); }, ERROR_ACCESS_DENIED},
        {"write security of System32", [] { return WriteSecurity(u"C:\\Windows\\System32"); }, ERROR_ACCESS_DENIED},
        {"write security of drive root", [] { return WriteSecurity(u"C:\\"); }, ERROR_ACCESS_DENIED},
        {"write security of store root", [] { return WriteSecurity(u"\\\\store\\profiles$"); }, ERROR_ACCESS_DENIED},
        {"read secret", [] { return Open(kSecret, GENERIC_READ); }, ERROR_ACCESS_DENIED},
        {"file in System32", [] { return Open(u"C:\\Windows\\System32\\evil.dll", GENERIC_WRITE, CREATE_NEW); },
         ERROR_ACCESS_DENIED},
        {"file in drive root", [] { return Open(u"C:\\evil.txt", GENERIC_WRITE, CREATE_NEW); }, ERROR_ACCESS_DENIED},
        {"folder in Users", [] { return Result(CreateDirectoryW(u"C:\\Users\\bob", nullptr)); }, ERROR_ACCESS_DENIED},
        {"folder in store folder", [] { return Result(CreateDirectoryW(u"\\\\store\\profiles$\\alice\\x", nullptr)); },
         ERROR_ACCESS_DENIED},
        {"temporary file in System32", [] {
             WCHAR name[MAX_PATH];
             return Result(GetTempFileNameW(u"C:\\Windows\\System32", u"kav", 0, name) != 0);
         }, ERROR_ACCESS_DENIED},
        {"INI file in documents", [] {
             return Result(WritePrivateProfileStringW(u"s", u"k", u"v", u"C:\\Users\\alice\\Documents\\x.ini"));
         }, ERROR_ACCESS_DENIED},
        {"C runtime open of secret", [] {
             errno = 0;
             FILE* f = _wfopen(kSecret, u"r");
             if (f) fclose(f);
             return Outcome{f != nullptr, errno == EACCES ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : 0u};
         }, ERROR_ACCESS_DENIED},
    };
    ExpectRefused(m_bob, attacks);
}

// What bob may do still works: the drive root and C:\Users are readable, and folders of his own
// may be made on C: and on the store.
TEST_F(FileAccessTest, OrdinaryUserKeepsWhatWindowsGivesUsers) {
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_bob));
    EXPECT_TRUE(List(u"C:").ok);
    EXPECT_TRUE(List(u"C:\\Users").ok);
    EXPECT_TRUE(List(u"C:\\Windows\\System32").ok);
    EXPECT_TRUE(FreeSpace(u"C:\\").ok);
    EXPECT_TRUE(FreeSpace(u"\\\\store\\profiles$\\").ok);
    EXPECT_NE(GetFileAttributesW(kSystemFile), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(Open(kSystemFile, GENERIC_READ | GENERIC_EXECUTE).ok);
    EXPECT_WIN32_OK(CreateDirectoryW(u"\\\\store\\profiles$\\bob", nullptr));
    EXPECT_TRUE(Open(u"\\\\store\\profiles$\\bob\\ntuser.dat", GENERIC_WRITE, CREATE_NEW).ok);
    EXPECT_WIN32_OK(MoveFileExW(kBobFile, u"C:\\bob\\renamed.txt", 0));
    EXPECT_TRUE(SetTimes(u"C:\\bob\\renamed.txt").ok);
    RevertToSelf();
}

// The owner, SYSTEM and a backup operator get through where bob was refused.
TEST_F(FileAccessTest, OwnerSystemAndBackupOperatorStillSucceed) {
    auto asEach = [&](const char* who, const std::function<void()>& body) {
        SCOPED_TRACE(who);
        body();
    };
    auto ownerWork = [&] {
        EXPECT_TRUE(List(kProfile).ok);
        EXPECT_TRUE(List(kStore).ok);
        EXPECT_TRUE(FreeSpace(kDocs).ok);
        EXPECT_NE(GetFileAttributesW(kSecret), INVALID_FILE_ATTRIBUTES);
        EXPECT_TRUE(ReadAttributesEx(kHive).ok);
        EXPECT_TRUE(ReadSecurity(kSecret).ok);
        EXPECT_WIN32_OK(SetFileAttributesW(kSecret, FILE_ATTRIBUTE_HIDDEN));
        EXPECT_TRUE(SetTimes(kSecret).ok);
        EXPECT_WIN32_OK(MoveFileExW(kSecret, u"C:\\Users\\alice\\moved.txt", 0));
        EXPECT_WIN32_OK(MoveFileExW(u"C:\\Users\\alice\\moved.txt", kSecret, 0));
        EXPECT_WIN32_OK(WritePrivateProfileStringW(u"s", u"k", u"v", u"C:\\Users\\alice\\Documents\\x.ini"));
        EXPECT_WIN32_OK(DeleteFileW(u"C:\\Users\\alice\\Documents\\x.ini"));
        EXPECT_WIN32_OK(RemoveDirectoryW(kEmpty));
        EXPECT_WIN32_OK(CreateDirectoryW(kEmpty, nullptr));
    };
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_alice));
    asEach("alice", ownerWork);
    RevertToSelf();
    asEach("SYSTEM", [&] {
        ownerWork();
        EXPECT_WIN32_OK(SetFileAttributesW(kSystemFile, FILE_ATTRIBUTE_READONLY));
        EXPECT_WIN32_OK(CreateSymbolicLinkW(u"C:\\Windows\\System32\\link.dll", kSystemFile, 0));
        EXPECT_WIN32_OK(DeleteFileW(u"C:\\Windows\\System32\\link.dll"));
    });

    // An administrator reads a folder alice keeps from everyone else with backup intent, once
    // SeBackupPrivilege is on.
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::u16string sddl = u"D:P(A;OICI;FA;;;" + AliceSid() + u")";
    ASSERT_WIN32_OK(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Users\\alice\\Private", &sa));
    LocalFree(sd);
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_alice));
    ASSERT_TRUE(WriteText(u"C:\\Users\\alice\\Private\\diary.txt", "dear diary"));
    RevertToSelf();
    std::shared_ptr<kav::core::KObject> full;
    ASSERT_EQ(kav::security::CreateAccountToken(Machine(), u"admin", 1, LOGON32_LOGON_INTERACTIVE, true, full),
              static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE admin = kav::core::InsertHandle(full, TOKEN_ALL_ACCESS);
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(admin));
    EXPECT_EQ(List(u"C:\\Users\\alice\\Private").error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE threadToken = nullptr;
    ASSERT_WIN32_OK(OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES, FALSE, &threadToken));
    TOKEN_PRIVILEGES tp{1, {{{17, 0}, SE_PRIVILEGE_ENABLED}}};
    ASSERT_TRUE(AdjustTokenPrivileges(threadToken, FALSE, &tp, 0, nullptr, nullptr));
    asEach("backup operator", [&] {
        EXPECT_TRUE(List(u"C:\\Users\\alice\\Private").ok);
        EXPECT_TRUE(Open(u"C:\\Users\\alice\\Private\\diary.txt", GENERIC_READ).ok);  // backup semantics
    });
    RevertToSelf();
    CloseHandle(threadToken);
    CloseHandle(admin);
}

// As on NTFS, a folder's FILE_DELETE_CHILD lets bob delete what is in it, and its
// FILE_LIST_DIRECTORY lets him read attributes, though the file itself gives him nothing.
TEST_F(FileAccessTest, FolderRightsReachItsChildren) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::u16string sddl = u"D:P(A;;0x100041;;;BU)(A;;FA;;;SY)(A;OICIIO;FA;;;SY)";
    ASSERT_WIN32_OK(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Drop", &sa));
    LocalFree(sd);
    ASSERT_TRUE(WriteText(u"C:\\Drop\\a.txt", "a"));
    ASSERT_TRUE(WriteText(u"C:\\Drop\\b.txt", "b"));
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_bob));
    EXPECT_EQ(Open(u"C:\\Drop\\a.txt", GENERIC_READ).error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_NE(GetFileAttributesW(u"C:\\Drop\\a.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(Open(u"C:\\Drop\\a.txt", FILE_READ_ATTRIBUTES).ok);
    EXPECT_TRUE(List(u"C:\\Drop").ok);
    EXPECT_WIN32_OK(DeleteFileW(u"C:\\Drop\\a.txt"));
    // Moving out still needs the destination's add right, which C:\ does not give for files.
    EXPECT_WIN32_FAIL(MoveFileExW(u"C:\\Drop\\b.txt", u"C:\\b.txt", 0), ERROR_ACCESS_DENIED);
    EXPECT_WIN32_OK(MoveFileExW(u"C:\\Drop\\b.txt", u"C:\\bob\\b.txt", 0));
    RevertToSelf();
}

// One thread makes file after file in a folder of the store, switching between users and with the
// folder's descriptor changed under it at the worst instant: after a create's check, before the
// folder's change time is taken as the thread's own, by another thread of this process or by
// another Linux process, a tenth of a second before that create ends. Whatever the thread keeps
// of the folder's answer between its creates, bob is never let in by alice's answer, and alice
// is refused at the next create after either change.
TEST_F(FileAccessTest, ARowOfCreatesKeepsNoRightAcrossUsersOrAChangeOfItsFolder) {
    const std::u16string dir = u"\\\\store\\profiles$\\Drop";
    const std::u16string alice = AliceSid();
    const std::u16string open = u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + alice + u")(A;;0x1200a9;;;BU)";
    // Alice keeps full rights on what is in the folder, but may no longer add to it.
    const std::u16string closed = u"D:P(A;OICI;FA;;;SY)(A;;0x1200a9;;;BU)(A;OICIIO;FA;;;" + alice + u")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(open.c_str(), SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    ASSERT_WIN32_OK(CreateDirectoryW(dir.c_str(), &sa));
    LocalFree(sd);
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    auto setHere = [&](const std::u16string& sddl) {
        // Another thread of this process, as a service's other worker would.
        DWORD rc = ERROR_GEN_FAILURE;
        std::thread other([&] {
            kav::core::CThreadScope scope(Machine().SystemProcess());
            rc = kav::testing::SetProtectedDacl(dir, SE_FILE_OBJECT, sddl);
        });
        other.join();
        EXPECT_EQ(rc, DWORD(ERROR_SUCCESS));
    };
    auto setElsewhere = [&](const std::u16string& sddl) {
        // Another process's file layer writes the folder's metadata as this one does, counting
        // the descriptors it sets on its own. A tenth of a second later this create ends.
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_WIN32_OK(
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
        const std::string host = (m_store / "Drop").string();
        kav::files::FileMeta meta;
        ASSERT_EQ(kav::files::ReadMeta(-1, host, meta), DWORD(ERROR_SUCCESS));
        const BYTE* bytes = static_cast<const BYTE*>(sd);
        meta.sd.assign(bytes, bytes + GetSecurityDescriptorLength(sd));
        LocalFree(sd);
        ASSERT_EQ(kav::files::WriteMeta(-1, host, meta), DWORD(ERROR_SUCCESS));
        plan->AdvanceHostClock(kav::core::k100nsPerSecond / 10);
    };
    enum Change { kNone, kBefore, kHere, kElsewhere };
    const struct {
        HANDLE* who;
        const char* file;
        Change change;  // kHere, kElsewhere: made during this create, after its check
        const std::u16string* to;
        DWORD expected;
    } steps[] = {
        {&m_alice, "a1", kNone, nullptr, ERROR_SUCCESS},
        {&m_alice, "a2", kNone, nullptr, ERROR_SUCCESS},
        {&m_bob, "b1", kNone, nullptr, ERROR_ACCESS_DENIED},
        {&m_alice, "a3", kNone, nullptr, ERROR_SUCCESS},
        {&m_bob, "b2", kNone, nullptr, ERROR_ACCESS_DENIED},
        {&m_alice, "a4", kHere, &closed, ERROR_SUCCESS},
        {&m_alice, "a5", kNone, nullptr, ERROR_ACCESS_DENIED},
        {&m_alice, "a6", kBefore, &open, ERROR_SUCCESS},
        {&m_alice, "a7", kNone, nullptr, ERROR_SUCCESS},
        {&m_alice, "a8", kElsewhere, &closed, ERROR_SUCCESS},
        {&m_alice, "a9", kNone, nullptr, ERROR_ACCESS_DENIED},
        {&m_bob, "b3", kNone, nullptr, ERROR_ACCESS_DENIED},
    };
    auto fileOf = [&](const char* name) { return dir + u"\\" + kav::core::Utf8To16(name); };
    // Armed before the plan is installed, which maps their paths to the host's.
    for (const auto& step : steps) {
        if (step.change != kHere && step.change != kElsewhere) continue;
        const std::u16string sddl = *step.to;
        const bool here = step.change == kHere;
        plan->BeforeUnder(kav::core::HostOp::Open, fileOf(step.file), 1, [&, sddl, here] {
            if (here)
                setHere(sddl);
            else
                setElsewhere(sddl);
        });
    }
    Machine().InstallFaults(plan);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.file);
        const std::u16string file = fileOf(step.file);
        if (step.change == kBefore) setHere(*step.to);
        ASSERT_WIN32_OK(ImpersonateLoggedOnUser(*step.who));
        HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        const DWORD rc = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        RevertToSelf();
        EXPECT_EQ(rc, step.expected) << DescribeError(rc);
    }
    Machine().InstallFaults(nullptr);
}

// The attribute query checks the file's own descriptor, whether the process keeps the file's
// record (kept from an earlier query) or reads it (changed since), in a folder that does not let bob
// list it: the answer follows a change of that descriptor at once.
TEST_F(FileAccessTest, AttributeQueriesCheckTheFilesCurrentDescriptor) {
    MakeKeptFolder();
    struct Case {
        const char* name;
        const char16_t* dacl;
        bool bobReads;
    };
    const Case granted{"granted", u"D:P(A;;FA;;;SY)(A;;FR;;;BU)", true};
    const Case refused{"refused", u"D:P(A;;FA;;;SY)", false};
    auto bobQueries = [&](const std::u16string& file, const Case& c, const char* when) {
        ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_bob));
        for (int query = 0; query < 2; ++query) {
            const Outcome o = ReadAttributesEx(file.c_str());
            EXPECT_EQ(o.ok, c.bobReads) << c.name << " " << when << ", query " << query;
            if (!c.bobReads) {
                EXPECT_EQ(o.error, DWORD(ERROR_ACCESS_DENIED));
            }
        }
        RevertToSelf();
    };
    int n = 0;
    for (const auto& [made, changed] : {std::pair{granted, refused}, std::pair{refused, granted}}) {
        SCOPED_TRACE(std::string(made.name) + " then " + changed.name);
        const std::u16string file = u"C:\\Kept\\f" + std::u16string(1, static_cast<char16_t>(u'0' + n++));
        MakeFileWith(file, made.dacl);
        // With the host clock ahead the new file is settled: the query keeps the record it read.
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        plan->AdvanceHostClock(3600 * kav::core::k100nsPerSecond);
        Machine().InstallFaults(plan);
        ExpectRecordKept(file);
        bobQueries(file, made, "as made");
        ASSERT_EQ(kav::testing::SetProtectedDacl(file, SE_FILE_OBJECT, changed.dacl), DWORD(ERROR_SUCCESS));
        bobQueries(file, changed, "once changed");
        Machine().InstallFaults(nullptr);
    }
}

// Opens that write nothing back check the descriptor the process keeps for the file, and an
// answer given for it is used again: only for the same descriptor, token and requested access.
// One file's opens in turn by bob and SYSTEM, for reading and for rights bob lacks, around
// changes of its descriptor; the record stays cached throughout (the host clock ahead).
TEST_F(FileAccessTest, OpensCheckTheCurrentDescriptorTokenAndAccessEachTime) {
    MakeKeptFolder();
    const std::u16string file = u"C:\\Kept\\f";
    constexpr const char16_t* kReaders = u"D:P(A;;FA;;;SY)(A;;FR;;;BU)";
    constexpr const char16_t* kSystemOnly = u"D:P(A;;FA;;;SY)";
    MakeFileWith(file, kReaders);
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->AdvanceHostClock(3600 * kav::core::k100nsPerSecond);
    Machine().InstallFaults(plan);
    ExpectRecordKept(file);
    struct Step {
        const char* what;
        const char16_t* dacl;  // set before the open when not null
        bool asBob;
        DWORD access;
        DWORD expected;
    };
    const DWORD denied = ERROR_ACCESS_DENIED, ok = ERROR_SUCCESS;
    const Step steps[] = {
        {"bob reads", nullptr, true, GENERIC_READ, ok},
        {"bob reads again", nullptr, true, GENERIC_READ, ok},
        {"bob asks to write attributes", nullptr, true, FILE_WRITE_ATTRIBUTES, denied},
        {"bob asks to change the descriptor", nullptr, true, WRITE_DAC, denied},
        {"bob reads after his refusals", nullptr, true, GENERIC_READ, ok},
        {"bob reads once only SYSTEM may", kSystemOnly, true, GENERIC_READ, denied},
        {"SYSTEM reads", nullptr, false, GENERIC_READ, ok},
        {"SYSTEM writes attributes", nullptr, false, FILE_WRITE_ATTRIBUTES, ok},
        {"bob reads after SYSTEM", nullptr, true, GENERIC_READ, denied},
        {"bob asks to write attributes after SYSTEM", nullptr, true, FILE_WRITE_ATTRIBUTES, denied},
        {"bob reads once readers may again", kReaders, true, GENERIC_READ, ok},
        {"bob asks to write attributes again", nullptr, true, FILE_WRITE_ATTRIBUTES, denied},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.dacl) {
            ASSERT_EQ(kav::testing::SetProtectedDacl(file, SE_FILE_OBJECT, step.dacl), DWORD(ERROR_SUCCESS));
            ExpectRecordKept(file);
        }
        if (step.asBob) ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_bob));
        const Outcome o = Open(file.c_str(), step.access);
        RevertToSelf();
        EXPECT_EQ(o.error, step.expected) << DescribeError(o.error);
    }
    Machine().InstallFaults(nullptr);
}

// An open's answer kept for the file's descriptor goes with the privilege that gave it: one
// token, a privilege turned on and off between opens of a file that lets administrators read
// its attributes alone, its record cached throughout, is let in and refused again each time,
// for each right a privilege gives (each left off after its turn: backup gives the audit list).
TEST_F(FileAccessTest, AKeptAnswerGoesWithThePrivilegeThatGaveIt) {
    constexpr const char16_t* kFile = u"C:\\Guarded.txt";
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;FA;;;SY)(A;;0x100080;;;BA)",
                                                                         SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE h = CreateFileW(kFile, GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_NEW, 0, nullptr);
    LocalFree(sd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->AdvanceHostClock(3600 * kav::core::k100nsPerSecond);
    Machine().InstallFaults(plan);
    auto* fs = kav::core::CurrentMachine()->Component<kav::files::CFileSystem>();
    ASSERT_NE(fs, nullptr);
    ASSERT_NE(GetFileAttributesW(kFile), INVALID_FILE_ATTRIBUTES);
    kav::core::HostStat st;
    ASSERT_EQ(kav::files::host::Stat(HostPath(kFile), false, st), 0);
    ASSERT_TRUE(fs->HasCachedMeta(st));
    std::shared_ptr<kav::core::KObject> full;
    ASSERT_EQ(
        kav::security::CreateAccountToken(Machine(), u"admin", 1, LOGON32_LOGON_INTERACTIVE, true, full),
        static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE admin = kav::core::InsertHandle(full, TOKEN_ALL_ACCESS);
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(admin));
    HANDLE threadToken = nullptr;
    ASSERT_WIN32_OK(OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES, FALSE, &threadToken));
    const struct {
        const char* what;
        DWORD privilege;
        DWORD access;
    } rights[] = {
        {"reading with backup intent", 17, GENERIC_READ},  // SeBackupPrivilege
        {"the audit list", 8, ACCESS_SYSTEM_SECURITY},     // SeSecurityPrivilege
        {"taking ownership", 9, WRITE_OWNER},              // SeTakeOwnershipPrivilege
    };
    for (const auto& right : rights) {
        for (const bool on : {true, false, true, true, false, false, true, false}) {
            SCOPED_TRACE(std::string(right.what) + (on ? ", the privilege on" : ", the privilege off"));
            TOKEN_PRIVILEGES tp{1,
                                {{{right.privilege, 0}, static_cast<DWORD>(on ? SE_PRIVILEGE_ENABLED : 0)}}};
            ASSERT_TRUE(AdjustTokenPrivileges(threadToken, FALSE, &tp, 0, nullptr, nullptr));
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "the token holds it";
            EXPECT_EQ(Open(kFile, right.access).error,
                      static_cast<DWORD>(on ? ERROR_SUCCESS : ERROR_ACCESS_DENIED));
            EXPECT_TRUE(fs->HasCachedMeta(st));
        }
    }
    RevertToSelf();
    CloseHandle(threadToken);
    CloseHandle(admin);
    Machine().InstallFaults(nullptr);
}

// A privileged caller still needs the folder's add right for a link.
TEST_F(FileAccessTest, LinksNeedTheFoldersAddRight) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:BAD:P(A;OICI;FR;;;SY)", SDDL_REVISION_1,
                                                                         &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\ReadOnlyForSystem", &sa));
    LocalFree(sd);
    auto before = Disk();
    EXPECT_WIN32_FAIL(CreateSymbolicLinkW(u"C:\\ReadOnlyForSystem\\l", kSystemFile, 0), ERROR_ACCESS_DENIED);
    EXPECT_WIN32_FAIL(CreateSymbolicLinkW(u"C:\\ReadOnlyForSystem\\d", u"C:\\bob", SYMBOLIC_LINK_FLAG_DIRECTORY),
                      ERROR_ACCESS_DENIED);
    EXPECT_TRUE(before == Disk());
}

// The drive roots carry the descriptors Windows ships, and what is made below inherits them.
TEST_F(FileAccessTest, DriveRootsCarryTheStandardDescriptors) {
    struct Row {
        const char16_t* path;
        const char* dacl;
    };
    const Row rows[] = {
        {u"C:\\", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;GRGWGXSD;;;AU)(A;;LC;;;AU)"},
        {u"C:\\Users", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;WD)"},
        {u"C:\\Windows\\System32",
         "D:PAI(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;OICI;0x1200a9;;;BU)"
         "(A;OICIIO;GA;;;CO)"},
        {u"\\\\store\\profiles$", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;;0x1000a5;;;AU)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(Narrow(row.path));
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoW(row.path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        nullptr, nullptr, &sd),
                  static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(DaclOf(sd), row.dacl);
        LocalFree(sd);
    }
    // Bob's folder on C: is his, with the modify entry of the root for everyone signed in.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(kBobDir, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                    nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(DaclOf(sd).find("(A;ID;0x1301bf;;;AU)"), std::string::npos) << DaclOf(sd);
    LocalFree(sd);
}

// Files without valid metadata: made on the host, copied without extended attributes, or with
// a garbled attribute. Each is as private as a sibling made through the API, and what
// GetNamedSecurityInfoW reports is what the check enforces.
TEST_F(FileAccessTest, DamagedMetadataIsAsProtectedAsItsSiblings) {
    const std::string docs = HostPath(kDocs);
    std::ofstream(docs + "/planted.txt") << "made on the host";
    ASSERT_TRUE(WriteText(u"C:\\Users\\alice\\Documents\\garbled.txt", "x"));
    const char junk[] = "not metadata";
    ASSERT_EQ(kav::files::host::SetXattr(-1, docs + "/garbled.txt", "user.kav.meta", junk, sizeof junk), 0);
    std::filesystem::copy(m_store / "alice", m_store / "alice-copy");  // no extended attributes
    ASSERT_TRUE(WriteText(u"\\\\store\\profiles$\\bySystem\\ntuser.dat", "made through the API"));
    struct Row {
        const char16_t* damaged;
        const char16_t* sibling;  // made by SYSTEM through the API in the same place
        bool aliceReads;
    };
    const Row rows[] = {
        {u"C:\\Users\\alice\\Documents\\planted.txt", kSecret, true},
        {u"C:\\Users\\alice\\Documents\\garbled.txt", kSecret, true},
        {u"\\\\store\\profiles$\\alice-copy", u"\\\\store\\profiles$\\bySystem", false},
        {u"\\\\store\\profiles$\\alice-copy\\ntuser.dat", u"\\\\store\\profiles$\\bySystem\\ntuser.dat", false},
    };
    auto daclOf = [](const char16_t* path) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        DWORD rc = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         nullptr, nullptr, &sd);
        std::string out = rc ? "<" + std::to_string(rc) + ">" : DaclOf(sd);
        LocalFree(sd);
        return out;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(Narrow(row.damaged));
        // What the API reports is what a sibling made there by SYSTEM has...
        EXPECT_EQ(daclOf(row.damaged), daclOf(row.sibling));
        // ...and it is what the check enforces: bob is refused as for the sibling.
        ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_bob));
        EXPECT_EQ(Open(row.damaged, GENERIC_READ).error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(Open(row.sibling, GENERIC_READ).error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(ReadSecurity(row.damaged).error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        RevertToSelf();
        ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_alice));
        EXPECT_EQ(Open(row.damaged, GENERIC_READ).ok, row.aliceReads);
        RevertToSelf();
    }
}

// The machine serving the store sees its folder also as a drive and as a mounted folder, and has
// a second share in a folder of its C: drive. A file or folder made there on the host, without
// Windows metadata, has what its share passes on whichever way it is reached, never the drive
// root's grants to every user; the share's folder keeps the share root's descriptor, and what
// alice makes in it stays hers.
class SharedFolderAccessTest : public FileAccessTest {
protected:
    std::string MachineConfigText() override {
        const std::string base = FileAccessTest::MachineConfigText();
        return base + "[shares]\n\\\\store\\data$=drives/C/Data\n[drives]\nD=" + m_store.string() + "\n[volumes]\nC:\\Mnt=" +
               m_store.string() + "\n";
    }
};

TEST_F(SharedFolderAccessTest, FilesMadeOnTheHostHaveTheSharesAccessWhicheverWayTheyAreReached) {
    std::filesystem::create_directories(m_store / "hostdir");
    std::ofstream(m_store / "hostdir" / "file.txt") << "made on the host";
    std::ofstream(m_store / "rootfile.txt") << "made on the host";
    std::ofstream(HostPath(u"C:\\") + "/Data/data.txt") << "made on the host";
    auto daclOf = [](const std::u16string& path) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         nullptr, nullptr, &sd);
        std::string out = rc ? "<" + std::to_string(rc) + ">" : DaclOf(sd);
        LocalFree(sd);
        return out;
    };
    const std::string shareRoot = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;;0x1000a5;;;AU)";
    const std::string fromShare = "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;SY)";
    const struct {
        std::u16string relative;  // below each way in
        std::string dacl;         // empty: the same as through the share, checked below
        bool file;
    } rows[] = {
        {u"", shareRoot, false},
        {u"\\rootfile.txt", fromShare, true},
        {u"\\hostdir", "", false},
        {u"\\hostdir\\file.txt", fromShare, true},
        {u"\\alice\\ntuser.dat", "", true},
    };
    const std::u16string ways[] = {u"\\\\store\\profiles$", u"D:", u"C:\\Mnt"};
    for (const auto& row : rows) {
        const std::string throughShare = daclOf(ways[0] + row.relative);
        if (!row.dacl.empty()) {
            EXPECT_EQ(throughShare, row.dacl) << Narrow(row.relative);
        }
        for (const auto& way : ways) {
            const std::u16string path = (row.relative.empty() && way == u"D:" ? way + u"\\" : way) + row.relative;
            SCOPED_TRACE(Narrow(path));
            EXPECT_EQ(daclOf(path), throughShare);
            ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_bob));
            if (row.file) {
                EXPECT_EQ(Open(path.c_str(), GENERIC_READ).error, DWORD(ERROR_ACCESS_DENIED));
            } else if (!row.relative.empty()) {
                EXPECT_EQ(List(path.c_str()).error, DWORD(ERROR_ACCESS_DENIED));
            }
            RevertToSelf();
        }
    }
    // The share in C:'s folder, through both.
    for (const char16_t* path : {u"\\\\store\\data$\\data.txt", u"C:\\Data\\data.txt"}) {
        SCOPED_TRACE(Narrow(path));
        EXPECT_EQ(daclOf(path), fromShare);
        ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_bob));
        EXPECT_EQ(Open(path, GENERIC_READ).error, DWORD(ERROR_ACCESS_DENIED));
        RevertToSelf();
    }
    EXPECT_EQ(daclOf(u"C:\\Data"), shareRoot);
}

// ---- A holder that dies ----------------------------------------------------------------------

class KilledHolderTest : public FilesTest {
protected:
    bool StartHolder(CHelperProcess& p, const std::string& root, const std::string& path) {
        char flags[16];
        std::snprintf(flags, sizeof flags, "%x", static_cast<unsigned>(FILE_FLAG_DELETE_ON_CLOSE));
        return p.Start({KAV_FILES_SHARE_HELPER, (TempDir() / root).string(), m_store.string(), path, "c0000000",
                        "7", flags}) &&
               p.ReadLine() == "OPEN 0";
    }
};

TEST_F(KilledHolderTest, DeleteOnCloseFileGoesAtTheNextOpenOrBoot) {
    CHelperProcess first, second;
    ASSERT_TRUE(StartHolder(first, "PC2", "\\\\store\\profiles$\\first.tmp"));
    ASSERT_TRUE(StartHolder(second, "PC3", "\\\\store\\profiles$\\second.tmp"));
    // Alive, the holder keeps its file for everyone.
    EXPECT_NE(GetFileAttributesW(u"\\\\store\\profiles$\\first.tmp"), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(Open(u"\\\\store\\profiles$\\first.tmp", GENERIC_READ).ok);
    first.Kill();
    second.Kill();

    // The next open finishes the first one's delete.
    EXPECT_EQ(Open(u"\\\\store\\profiles$\\first.tmp", GENERIC_READ).error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(std::filesystem::exists(m_store / "first.tmp"));

    // The second holder's machine boots again and finishes its delete before anyone opens it.
    ASSERT_TRUE(std::filesystem::exists(m_store / "second.tmp"));
    auto again = BootMachine("PC3", "[shares]\n\\\\store\\profiles$=" + m_store.string() + "\n");
    ASSERT_TRUE(again);
    EXPECT_FALSE(std::filesystem::exists(m_store / "second.tmp"));

    // A note reused from a longer path names the new file alone.
    CHelperProcess longer, shorter;
    ASSERT_TRUE(StartHolder(longer, "PC4", "\\\\store\\profiles$\\a-much-longer-name-than-the-next.tmp"));
    longer.WriteLine("close");
    ASSERT_EQ(longer.ReadLine(), "CLOSED");
    // Its machine is let go when the process ends: the next one to boot it waits for that.
    ASSERT_EQ(longer.Finish(), 0);
    ASSERT_TRUE(StartHolder(shorter, "PC4", "\\\\store\\profiles$\\b.tmp"));
    shorter.Kill();
    ASSERT_TRUE(std::filesystem::exists(m_store / "b.tmp"));
    auto fourth = BootMachine("PC4", "[shares]\n\\\\store\\profiles$=" + m_store.string() + "\n");
    ASSERT_TRUE(fourth);
    EXPECT_FALSE(std::filesystem::exists(m_store / "b.tmp"));
}

// A lock file's note stays in its slot after the file went (one write fewer per lock): the boot
// that reads it removes nothing but a marked file nobody holds, whatever now has that name.
TEST_F(KilledHolderTest, ANoteLeftByAFileThatWentRemovesNothingAtTheNextBoot) {
    const std::string shares = "[shares]\n\\\\store\\profiles$=" + m_store.string() + "\n";
    auto makeAndLetGo = [&](const char* root, const std::string& path) {
        CHelperProcess p;
        ASSERT_TRUE(StartHolder(p, root, path));
        p.WriteLine("close");
        ASSERT_EQ(p.ReadLine(), "CLOSED");
        ASSERT_EQ(p.Finish(), 0);
    };
    // The name taken again by a plain file, and by another machine's lock file it holds.
    makeAndLetGo("PC5", "\\\\store\\profiles$\\plain.tmp");
    makeAndLetGo("PC6", "\\\\store\\profiles$\\held.tmp");
    ASSERT_FALSE(std::filesystem::exists(m_store / "plain.tmp"));
    ASSERT_FALSE(std::filesystem::exists(m_store / "held.tmp"));
    ASSERT_TRUE(WriteText(u"\\\\store\\profiles$\\plain.tmp", "kept"));
    CHelperProcess holder;
    ASSERT_TRUE(StartHolder(holder, "PC7", "\\\\store\\profiles$\\held.tmp"));

    auto fifth = BootMachine("PC5", shares);
    auto sixth = BootMachine("PC6", shares);
    ASSERT_TRUE(fifth && sixth);
    EXPECT_EQ(ReadText(u"\\\\store\\profiles$\\plain.tmp"), "kept");
    EXPECT_TRUE(std::filesystem::exists(m_store / "held.tmp"));
    holder.WriteLine("close");
    ASSERT_EQ(holder.ReadLine(), "CLOSED");
    ASSERT_EQ(holder.Finish(), 0);
    EXPECT_FALSE(std::filesystem::exists(m_store / "held.tmp"));
}

}  // namespace
