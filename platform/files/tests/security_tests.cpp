// File security: descriptors stored with the file, inheritance from the parent folder on
// create, access checked on open, and the named and handle-based security API.
#include <chrono>

#include "core/faultplan.h"
#include "core/strings.h"
#include "files_test_util.h"
#include "support/host_spawn.h"
#include "security/security.h"

using namespace kav::files::testing;
using kav::testing::CHelperProcess;

namespace {

struct LocalSd {
    PSECURITY_DESCRIPTOR sd = nullptr;
    explicit LocalSd(const char16_t* sddl) {
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr);
    }
    ~LocalSd() { LocalFree(sd); }
};

std::u16string DaclText(PSECURITY_DESCRIPTOR sd) {
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
        return u"<error>";
    std::u16string out = text;
    LocalFree(text);
    return out;
}

// Replaces the DACL of the object named by `name` with the protected one of `sddl`.
DWORD SetProtectedDaclByName(const std::u16string& name, const char16_t* sddl) {
    return kav::testing::SetProtectedDacl(name, SE_FILE_OBJECT, sddl);
}

}  // namespace

TEST_F(FilesTest, DescriptorsAreInheritedStoredAndChecked) {
    // Everyone is denied reading data in this folder and everything created below it (not the
    // attributes every open asks for).
    LocalSd folderSd(u"D:P(D;OICI;CC;;;WD)(A;OICI;FA;;;WD)");
    ASSERT_NE(folderSd.sd, nullptr);
    SECURITY_ATTRIBUTES sa = {sizeof(sa), folderSd.sd, FALSE};
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Locked", &sa));
    HANDLE h = CreateFileW(u"C:\\Locked\\secret.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);  // creating checks the folder, not the new file's descriptor
    CloseHandle(h);
    EXPECT_WIN32_FAIL(CreateFileW(u"C:\\Locked\\secret.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE,
                      ERROR_ACCESS_DENIED);
    HANDLE attrs = CreateFileW(u"C:\\Locked\\secret.txt", READ_CONTROL | FILE_WRITE_DATA, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(attrs, INVALID_HANDLE_VALUE);
    PSECURITY_DESCRIPTOR byHandle = nullptr;
    ASSERT_EQ(GetSecurityInfo(attrs, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &byHandle),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Narrow(DaclText(byHandle)), "D:AI(D;ID;CC;;;WD)(A;ID;FA;;;WD)");
    LocalFree(byHandle);
    CloseHandle(attrs);

    // Replacing the DACL by name opens the file again.
    ASSERT_EQ(SetProtectedDaclByName(u"C:\\Locked\\secret.txt", u"D:P(A;;FA;;;WD)"),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(ReadText(u"C:\\LOCKED\\SECRET.TXT"), "");
    PSECURITY_DESCRIPTOR byName = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(u"c:\\locked\\secret.txt", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &byName),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Narrow(DaclText(byName)), "D:P(A;;FA;;;WD)");
    LocalFree(byName);
}

// Creates in a folder read its descriptor each time: one another machine set between two
// creates decides whether the next may add a name there and what the new file inherits.
TEST_F(FilesTest, FolderDescriptorSetByAnotherMachineGovernsTheNextCreate) {
    auto pc2 = BootMachine("PC2", "[shares]\n\\\\store\\profiles$=" + m_store.string() + "\n");
    ASSERT_TRUE(pc2);
    const std::u16string dir = u"\\\\store\\profiles$\\Inbox";
    ASSERT_WIN32_OK(CreateDirectoryW(dir.c_str(), nullptr));
    ASSERT_TRUE(WriteText(dir + u"\\first.txt", "1"));
    struct {
        const char16_t* folderSddl;
        DWORD error;
        const char* inherited;  // the new file's DACL when the create succeeds
    } steps[] = {
        {u"D:P(D;;0x2;;;WD)(A;OICI;FA;;;WD)", ERROR_ACCESS_DENIED, nullptr},
        {u"D:P(A;OICI;FA;;;WD)(A;OICI;FR;;;BU)", ERROR_SUCCESS, "D:AI(A;ID;FA;;;WD)(A;ID;FR;;;BU)"},
        {u"D:P(A;OICI;FA;;;SY)", ERROR_SUCCESS, "D:AI(A;ID;FA;;;SY)"},
    };
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(Narrow(step.folderSddl));
        {
            kav::core::CThreadScope scope(pc2->SystemProcess());
            LocalSd sd(step.folderSddl);
            BOOL present = FALSE, defaulted = FALSE;
            PACL dacl = nullptr;
            ASSERT_TRUE(GetSecurityDescriptorDacl(sd.sd, &present, &dacl, &defaulted));
            std::u16string name = dir;
            ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, dacl, nullptr),
                      static_cast<DWORD>(ERROR_SUCCESS));
        }
        const std::u16string file = dir + u"\\next" + std::u16string(1, static_cast<char16_t>(u'0' + n++)) + u".txt";
        HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE | READ_CONTROL, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (step.error) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), step.error);
            continue;
        }
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
        PSECURITY_DESCRIPTOR got = nullptr;
        ASSERT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                                  &got),
                  static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(Narrow(DaclText(got)), step.inherited);
        LocalFree(got);
        CloseHandle(h);
    }
}

// A thread making objects in one folder keeps what the folder's descriptor gave the last one
// while the descriptor's bytes and the creator's token stay. Every change shows at the next
// create: the folder's descriptor set by this process or by another Linux process, the token's
// default DACL, and an object of the other kind (files and folders inherit different entries).
TEST_F(FilesTest, CreatesInOneFolderFollowEachChangeOfItsDescriptor) {
    const std::u16string dir = u"\\\\store\\profiles$\\Inbox";
    ASSERT_WIN32_OK(CreateDirectoryW(dir.c_str(), nullptr));
    HANDLE token = nullptr;
    ASSERT_WIN32_OK(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_DEFAULT, &token));
    enum Change { kNone, kHere, kOtherProcess, kTokenDefault };
    struct {
        Change change;
        const char* sddl;
        bool folder;           // the object made after the change
        const char* expected;  // its DACL, or the error of its create
    } steps[] = {
        {kHere, "D:P(A;OICI;FA;;;WD)", false, "D:AI(A;ID;FA;;;WD)"},
        {kNone, nullptr, false, "D:AI(A;ID;FA;;;WD)"},
        {kOtherProcess, "D:P(A;OICI;FA;;;WD)(A;OICI;FR;;;BU)", false, "D:AI(A;ID;FA;;;WD)(A;ID;FR;;;BU)"},
        {kNone, nullptr, false, "D:AI(A;ID;FA;;;WD)(A;ID;FR;;;BU)"},
        {kOtherProcess, "D:P(D;;0x2;;;WD)(A;OICI;FA;;;WD)", false, "<error 5>"},
        {kNone, nullptr, true, "D:AI(A;OICIID;FA;;;WD)"},
        {kNone, nullptr, false, "<error 5>"},
        {kHere, "D:P(A;OI;FA;;;WD)(A;CI;FR;;;BU)", true, "D:AI(A;OIIOID;FA;;;WD)(A;CIID;FR;;;BU)"},
        {kNone, nullptr, false, "D:AI(A;ID;FA;;;WD)"},
        {kOtherProcess, "D:P(A;;FA;;;WD)", false, "<token>"},
        {kTokenDefault, "D:(A;;FA;;;BU)", false, "D:(A;;FA;;;BU)"},
        {kTokenDefault, "D:(A;;FA;;;WD)", false, "D:(A;;FA;;;WD)"},
        {kNone, nullptr, true, "D:(A;;FA;;;WD)"},
    };
    auto daclOf = [](const std::u16string& name, bool folder) -> std::string {
        if (folder && !CreateDirectoryW(name.c_str(), nullptr)) return "<error " + std::to_string(GetLastError()) + ">";
        if (!folder) {
            HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
            CloseHandle(h);
        }
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr, &sd) != ERROR_SUCCESS)
            return "<no descriptor>";
        std::string text = Narrow(DaclText(sd));
        LocalFree(sd);
        return text;
    };
    std::string tokenDefault;  // what the token gave before any change here
    int n = 0;
    for (const auto& step : steps) {
        const std::u16string sddl = step.sddl ? std::u16string(step.sddl, step.sddl + std::strlen(step.sddl)) : u"";
        SCOPED_TRACE(std::to_string(n) + ": " + (step.sddl ? step.sddl : "no change"));
        if (step.change == kHere) {
            ASSERT_EQ(SetProtectedDaclByName(dir, sddl.c_str()), DWORD(ERROR_SUCCESS));
        }
        if (step.change == kOtherProcess) {
            CHelperProcess other;
            ASSERT_TRUE(other.Start({KAV_FILES_SHARE_HELPER, (TempDir() / ("PC2-" + std::to_string(n))).string(),
                                     m_store.string(), Narrow(dir), "dacl", step.sddl}));
            EXPECT_EQ(other.ReadLine(), "SET 0");
            EXPECT_EQ(other.Finish(), 0);
        }
        if (step.change == kTokenDefault) {
            LocalSd dacl(sddl.c_str());
            BOOL present = FALSE, defaulted = FALSE;
            PACL acl = nullptr;
            ASSERT_TRUE(GetSecurityDescriptorDacl(dacl.sd, &present, &acl, &defaulted));
            TOKEN_DEFAULT_DACL newDefault = {acl};
            ASSERT_WIN32_OK(SetTokenInformation(token, TokenDefaultDacl, &newDefault, sizeof(newDefault)));
        }
        const std::u16string name = dir + u"\\o" + std::u16string(1, static_cast<char16_t>(u'a' + n++));
        const std::string got = daclOf(name, step.folder);
        if (std::string(step.expected) == "<token>") {
            // Nothing to inherit: the token's default, whatever it is, and not what came before.
            EXPECT_EQ(got.find("ID;"), std::string::npos) << got;
            tokenDefault = got;
            continue;
        }
        EXPECT_EQ(got, step.expected);
    }
    EXPECT_NE(tokenDefault, "D:(A;;FA;;;BU)");
    CloseHandle(token);
}

// A folder made at a standard place gets the descriptor Windows ships there, also right after
// the thread made another folder beside it, which inherits what their folder passes on.
TEST_F(FilesTest, StandardFolderMadeAfterASiblingTakesTheShippedDescriptor) {
    const std::string system32 = HostPath(u"C:\\Windows\\System32");
    const std::string aside = HostPath(u"C:\\Windows") + "/System32.aside";
    std::filesystem::rename(system32, aside);
    auto daclOf = [](const char16_t* name) -> std::string {
        if (!CreateDirectoryW(name, nullptr)) return "<error " + std::to_string(GetLastError()) + ">";
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (GetNamedSecurityInfoW(name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                                  &sd) != ERROR_SUCCESS)
            return "<no descriptor>";
        std::string text = Narrow(DaclText(sd));
        LocalFree(sd);
        return text;
    };
    const std::string sibling = daclOf(u"C:\\Windows\\Other");
    const std::string standard = daclOf(u"C:\\Windows\\System32");
    EXPECT_NE(sibling.find(";ID;"), std::string::npos) << sibling;
    EXPECT_EQ(standard,
              "D:PAI(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;OICI;0x1200a9;;;BU)"
              "(A;OICIIO;GA;;;CO)");
    // The machine's own folder back in its place for the rest of its life.
    EXPECT_WIN32_OK(RemoveDirectoryW(u"C:\\Windows\\System32"));
    std::filesystem::rename(aside, system32);
}

// Each create reads its own folder's descriptor, whichever folder the thread created in before:
// creates alternating between folders that give different DACLs (one set on create, one set
// later, one made outside the API with no metadata of its own) each get their folder's.
TEST_F(FilesTest, CreatesAlternatingBetweenFoldersEachInheritTheirOwn) {
    LocalSd lockedSd(u"D:P(A;OICI;FA;;;SY)(A;OICI;FR;;;WD)");
    SECURITY_ATTRIBUTES sa = {sizeof(sa), lockedSd.sd, FALSE};
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Locked", &sa));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Shared", nullptr));
    ASSERT_EQ(SetProtectedDaclByName(u"C:\\Shared", u"D:P(A;OICI;FA;;;WD)"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(std::filesystem::create_directory(HostPath(u"C:\\Locked") + "/Outside"));
    const std::u16string folders[] = {u"C:\\Locked", u"C:\\Shared", u"C:\\Locked\\Outside"};
    auto daclOf = [](const std::u16string& file) {
        HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE | READ_CONTROL, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
        PSECURITY_DESCRIPTOR got = nullptr;
        std::string text = "<no descriptor>";
        if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                            &got) == ERROR_SUCCESS) {
            text = Narrow(DaclText(got));
            LocalFree(got);
        }
        CloseHandle(h);
        return text;
    };
    const std::string expected[] = {"D:AI(A;ID;FA;;;SY)(A;ID;FR;;;WD)", "D:AI(A;ID;FA;;;WD)",
                                    "D:AI(A;ID;FA;;;SY)(A;ID;FR;;;WD)"};
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < std::size(folders); ++i) {
            // The second round goes the other way, so each folder follows a different one.
            const size_t k = round ? std::size(folders) - 1 - i : i;
            const std::u16string file = folders[k] + u"\\f" + std::u16string(1, static_cast<char16_t>(u'0' + round)) +
                                        u".txt";
            EXPECT_EQ(daclOf(file), expected[k]) << Narrow(file);
        }
    }
}

// A new file takes its owner, and its DACL when the folder passes none on, from the creator's
// token as it is at the create: a change of the token between two creates in one folder shows.
TEST_F(FilesTest, NewFilesFollowTheCreatorsTokenAsItChanges) {
    LocalSd folderSd(u"D:P(A;;FA;;;WD)");  // nothing inheritable
    SECURITY_ATTRIBUTES sa = {sizeof(sa), folderSd.sd, FALSE};
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Plain", &sa));
    HANDLE token = nullptr;
    ASSERT_WIN32_OK(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_DEFAULT, &token));
    auto created = [&](const char16_t* name) {
        std::u16string path = std::u16string(u"C:\\Plain\\") + name;
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
        CloseHandle(h);
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        nullptr, nullptr, &sd),
                  static_cast<DWORD>(ERROR_SUCCESS));
        LPWSTR text = nullptr;
        ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
        std::string out = text ? Narrow(text) : "<error>";
        LocalFree(text);
        LocalFree(sd);
        return out;
    };
    const std::string first = created(u"one.txt");
    EXPECT_EQ(first.rfind("O:SY", 0), 0u) << first;

    LocalSd dacl(u"D:(A;;FA;;;WD)");
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(dacl.sd, &present, &acl, &defaulted));
    TOKEN_DEFAULT_DACL newDefault = {acl};
    ASSERT_WIN32_OK(SetTokenInformation(token, TokenDefaultDacl, &newDefault, sizeof(newDefault)));
    EXPECT_EQ(created(u"two.txt"), "O:SYD:(A;;FA;;;WD)");

    PSID admins = nullptr;
    ASSERT_WIN32_OK(ConvertStringSidToSidW(u"S-1-5-32-544", &admins));
    TOKEN_OWNER owner = {admins};
    ASSERT_WIN32_OK(SetTokenInformation(token, TokenOwner, &owner, sizeof(owner)));
    EXPECT_EQ(created(u"three.txt"), "O:BAD:(A;;FA;;;WD)");
    LocalFree(admins);
    CloseHandle(token);
}

// Files made one after another in a folder, with nothing else changing it, take the folder's
// descriptor as first read: one read for the run, not one per file. It is read again once our
// own changes are no longer trusted (a second after the read), and at once after this process
// set the folder's descriptor, even within the host clock's tick of the last create (which would
// leave the folder's change time as that create made it).
TEST_F(FilesTest, FilesMadeInARowInOneFolderReadItsDescriptorOnce) {
    using kav::core::HostOp;
    const std::u16string dir = u"C:\\Users\\Public\\Row";
    const char16_t* const kFirst = u"D:P(A;OICI;FA;;;WD)(A;OICI;FR;;;BU)";
    const char16_t* const kSecond = u"D:P(A;OICI;FA;;;SY)";
    ASSERT_WIN32_OK(CreateDirectoryW(dir.c_str(), nullptr));
    ASSERT_EQ(SetProtectedDaclByName(dir, kFirst), DWORD(ERROR_SUCCESS));
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    Machine().InstallFaults(plan);
    int n = 0;
    // The new file's DACL, and the host's metadata reads its create made (the read back of the
    // new file's descriptor through its name is one more, not counted).
    auto make = [&](uint64_t& reads) {
        const std::u16string name = dir + u"\\f" + kav::core::Utf8To16(std::to_string(n++));
        const uint64_t before = plan->Count(HostOp::GetXattr);
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
        CloseHandle(h);
        reads += plan->Count(HostOp::GetXattr) - before;
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_EQ(GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        nullptr, nullptr, &sd),
                  DWORD(ERROR_SUCCESS));
        const std::string dacl = Narrow(DaclText(sd));
        LocalFree(sd);
        return dacl;
    };
    // A run of creates: the reads it made, at most one more for each second it took on a slow host
    // and two for each slow step (a create that ends long after the last one did takes nothing of
    // its stamp: either step around it may be the slow one).
    auto run = [&](int files, uint64_t& reads) {
        using namespace std::chrono;
        const auto start = steady_clock::now();
        uint64_t late = 0;
        for (int i = 0; i < files; ++i) {
            const auto before = steady_clock::now();
            EXPECT_EQ(make(reads), "D:AI(A;ID;FA;;;WD)(A;ID;FR;;;BU)") << i;
            if (steady_clock::now() - before >= milliseconds(20)) late += 2;
        }
        return late + static_cast<uint64_t>(duration_cast<seconds>(steady_clock::now() - start).count());
    };
    uint64_t reads = 0;
    uint64_t slow = run(20, reads);
    EXPECT_GE(reads, 1u);
    EXPECT_LE(reads, 1u + slow);
    // Past a second after the last read: read again, once.
    plan->AdvanceHostClock(2 * kav::core::k100nsPerSecond);
    reads = 0;
    slow = run(10, reads);
    EXPECT_GE(reads, 1u);
    EXPECT_LE(reads, 1u + slow);
    // The folder's descriptor set here right after a create: the next create reads it.
    const struct {
        const char16_t* sddl;
        const char* inherited;
    } sets[] = {
        {kSecond, "D:AI(A;ID;FA;;;SY)"},
        {kFirst, "D:AI(A;ID;FA;;;WD)(A;ID;FR;;;BU)"},
        {kSecond, "D:AI(A;ID;FA;;;SY)"},
    };
    for (const auto& set : sets) {
        SCOPED_TRACE(set.inherited);
        ASSERT_EQ(SetProtectedDaclByName(dir, set.sddl), DWORD(ERROR_SUCCESS));
        reads = 0;
        EXPECT_EQ(make(reads), set.inherited);
        EXPECT_EQ(reads, 1u);
    }
    Machine().InstallFaults(nullptr);
}
