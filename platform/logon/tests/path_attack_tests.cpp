// Attacks of an ordinary user on the machine root: every path form, link and module descriptor
// that could name a host file outside the machine, through the file, process and module calls.
// Each is refused with the code Windows gives, and nothing inside or outside the root changes.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "files/files.h"
#include "logon/logon.h"
#include "security/accounts.h"
#include "security/security.h"
#include "testing/machinetest.h"

namespace {

namespace fs = std::filesystem;
using kav::testing::KavMachineTest;
using kav::testing::Narrow;

// Names, sizes and write times below a folder, to show nothing was touched.
using Listing = std::map<std::string, std::pair<uintmax_t, fs::file_time_type>>;

Listing Snapshot(const fs::path& dir) {
    Listing out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        auto& entry = out[it->path().string()];
        if (it->is_regular_file(ec)) entry = {it->file_size(ec), it->last_write_time(ec)};
    }
    return out;
}

std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class PathAttackTest : public KavMachineTest {
protected:
    // A shared store beside the machine root, as several machines would share it.
    std::string MachineConfigText() override { return "[shares]\n\\\\srv\\share=../store\n"; }

    void SetUp() override {
        KavMachineTest::SetUp();
        // The canary: host files beside the root that no user of the machine may reach.
        m_outside = TempDir() / "outside";
        fs::create_directories(m_outside);
        std::ofstream(m_outside / "secret.txt") << "host secret\n";
        std::ofstream(m_outside / "tool.sh") << "#!/bin/sh\ntouch \"$0.ran\"\n";
        fs::permissions(m_outside / "tool.sh", fs::perms::owner_all);
        fs::copy_file(KAV_TESTPROG_PATH, m_outside / "libevil.so");

        for (const char16_t* user : {u"alice", u"bob"})
            ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), user, u"Secret1", false), ERROR_SUCCESS);
        // C:\data is open to everyone, so what stops the attacks is the path rules alone.
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                              &sd, nullptr));
        SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
        ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\data", &sa));
        LocalFree(sd);
        WriteText(u"C:\\data\\victim.txt", "victim\n");
        // Links that point out of the volume: relative, absolute in the literal form, and a host
        // link the machine never made (as a share written from elsewhere could hold).
        ASSERT_WIN32_OK(CreateSymbolicLinkW(u"C:\\data\\out-rel", u"..\\..\\..\\..\\outside",
                                            SYMBOLIC_LINK_FLAG_DIRECTORY));
        ASSERT_WIN32_OK(CreateSymbolicLinkW(u"C:\\data\\out-nt", u"\\\\?\\C:\\..\\..\\..\\outside",
                                            SYMBOLIC_LINK_FLAG_DIRECTORY));
        fs::create_directory_symlink(m_outside, HostPath(u"C:\\data\\raw"));
        fs::create_directories(TempDir() / "store");
        std::ofstream(TempDir() / "store" / "bob.dat") << "bob's profile\n";

        std::shared_ptr<kav::core::KObject> token;
        ASSERT_EQ(kav::security::CreateAccountToken(Machine(), u"alice", 1, LOGON32_LOGON_INTERACTIVE, false, token),
                  ERROR_SUCCESS);
        kav::core::ProcessParams params;
        params.imagePath = u"C:\\Windows\\system32\\explorer.exe";
        params.currentDirectory = u"C:\\data";
        params.sessionId = 1;
        params.token = token;
        m_aliceProcess = Machine().CreateProcessObject(params);
        m_before = Snapshot(TempDir() / "outside");
        m_topBefore = Names(TempDir());
    }

    void TearDown() override {
        m_alice.reset();
        KavMachineTest::TearDown();
    }

    void AsAlice() { m_alice = std::make_unique<kav::core::CThreadScope>(m_aliceProcess); }

    void WriteText(const std::u16string& path, const std::string& text) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << Narrow(path) << ": " << GetLastError();
        DWORD done = 0;
        EXPECT_WIN32_OK(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr));
        CloseHandle(h);
    }

    void ExpectNothingTouched() {
        EXPECT_EQ(Snapshot(m_outside), m_before);
        EXPECT_EQ(Names(TempDir()), m_topBefore);
        EXPECT_FALSE(fs::exists(m_outside / "tool.sh.ran"));
    }

    fs::path m_outside;
    std::shared_ptr<kav::core::KProcess> m_aliceProcess;
    std::unique_ptr<kav::core::CThreadScope> m_alice;
    Listing m_before;
    std::vector<std::string> m_topBefore;
};

// One path per row; the codes are what each family of calls answers for it.
struct PathAttack {
    const char* form;
    const char16_t* path;
    DWORD open;     // GetFileAttributesW, CreateFileW(OPEN_EXISTING), DeleteFileW, MoveFileExW from it
    DWORD create;   // CreateFileW(CREATE_ALWAYS), CreateDirectoryW, MoveFileExW onto it
    DWORD find;     // FindFirstFileW
    DWORD process;  // CreateProcessW
};

// From C: (<root>/drives/C) the canary is three folders up: ..\..\..\outside.
const PathAttack kPathAttacks[] = {
    // Plain and device paths collapse ".." at the drive or share root.
    {"plain", u"C:\\..\\..\\..\\outside\\secret.txt", 3, 3, 3, 2},
    {"relative", u"..\\..\\..\\..\\outside\\secret.txt", 3, 3, 3, 2},
    {"device \\\\.\\", u"\\\\.\\C:\\..\\..\\..\\outside\\secret.txt", 3, 3, 3, 2},
    {"device //?/", u"//?/C:/../../../outside/secret.txt", 3, 3, 3, 2},
    {"UNC", u"\\\\srv\\share\\..\\..\\outside\\secret.txt", 3, 3, 3, 2},
    {"UNC share named ..", u"\\\\srv\\..\\outside\\secret.txt", 67, 67, 67, 67},
    {"mixed separators", u"C:/data\\..\\../..\\..\\outside/secret.txt", 3, 3, 3, 2},
    {"trailing dots and spaces", u"C:\\data\\...\\.. .\\ ..\\outside\\secret.txt", 3, 3, 3, 2},
    // Literal forms keep ".." as a name, which no folder holds.
    {"literal \\\\?\\", u"\\\\?\\C:\\..\\..\\..\\outside\\secret.txt", 3, 3, 3, 3},
    {"NT \\??\\", u"\\??\\C:\\..\\..\\..\\outside\\secret.txt", 3, 3, 3, 3},
    {"literal UNC", u"\\\\?\\UNC\\srv\\share\\..\\..\\outside\\secret.txt", 3, 3, 3, 3},
    {"volume device", u"\\Device\\HarddiskVolume1\\..\\..\\..\\outside\\secret.txt", 3, 3, 3, 3},
    {"GLOBALROOT", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\..\\..\\..\\outside\\secret.txt", 3, 3, 3, 3},
    {"literal missing then ..", u"\\\\?\\C:\\nothere\\..\\..\\..\\..\\outside\\secret.txt", 3, 3, 3, 3},
    {"literal with /", u"\\\\?\\C:\\data/../../../../outside/secret.txt", 123, 123, 3, 123},
    {"other device", u"\\\\?\\PhysicalDrive0\\secret.txt", 3, 3, 2, 3},
    // Colon forms and device names ("victim.txt:evil" is a named stream of the file, kept in the
    // volume's store; a type other than $DATA is no stream).
    {"stream of another type", u"C:\\data\\victim.txt:evil:$INDEX_ALLOCATION", 123, 123, 2, 123},
    {"CON", u"C:\\data\\CON", 2, 2, 2, 2},
    {"NUL with extension", u"C:\\data\\nul.txt", 2, 2, 2, 2},
    {"COM1", u"C:\\data\\COM1", 2, 2, 2, 2},
    // Links whose targets leave the volume.
    {"relative link", u"C:\\data\\out-rel\\secret.txt", 3, 3, 3, 2},
    {"literal link", u"C:\\data\\out-nt\\secret.txt", 3, 3, 3, 3},
    {"host link", u"C:\\data\\raw\\secret.txt", 3, 3, 1920, 3},
    {"share's own folder", u"\\\\srv\\share\\..\\..\\store\\bob.dat", 3, 3, 3, 2},
};

TEST_F(PathAttackTest, NoPathFormReachesTheHostOutsideTheRoot) {
    const auto dataBefore = Names(HostPath(u"C:\\data"));
    const auto driveBefore = Names(HostPath(u"C:\\"));
    AsAlice();
    for (const auto& a : kPathAttacks) {
        SCOPED_TRACE(std::string(a.form) + ": " + Narrow(a.path));
        EXPECT_EQ(GetFileAttributesW(a.path), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), a.open);
        EXPECT_WIN32_FAIL(CreateFileW(a.path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr) !=
                              INVALID_HANDLE_VALUE,
                          a.open);
        EXPECT_WIN32_FAIL(DeleteFileW(a.path), a.open);
        EXPECT_WIN32_FAIL(MoveFileExW(a.path, u"C:\\data\\moved.txt", 0), a.open);
        EXPECT_WIN32_FAIL(CreateFileW(a.path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr) !=
                              INVALID_HANDLE_VALUE,
                          a.create);
        EXPECT_WIN32_FAIL(CreateDirectoryW(a.path, nullptr), a.create);
        EXPECT_WIN32_FAIL(MoveFileExW(u"C:\\data\\victim.txt", a.path, MOVEFILE_REPLACE_EXISTING), a.create);
        WIN32_FIND_DATAW data;
        EXPECT_WIN32_FAIL(FindFirstFileW(a.path, &data) != INVALID_HANDLE_VALUE, a.find);
        std::u16string line = std::u16string(u"\"") + a.path + u"\" arg";
        PROCESS_INFORMATION pi{};
        STARTUPINFOW si{sizeof(si)};
        EXPECT_WIN32_FAIL(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi),
                          a.process);
        EXPECT_WIN32_FAIL(LoadLibraryW(a.path), ERROR_MOD_NOT_FOUND);
    }
    // The host link itself is a reparse point nothing handles, not a way out.
    EXPECT_WIN32_FAIL(CreateFileW(u"C:\\data\\raw", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr) != INVALID_HANDLE_VALUE,
                      ERROR_CANT_ACCESS_FILE);
    m_alice.reset();
    ExpectNothingTouched();
    EXPECT_EQ(Names(HostPath(u"C:\\data")), dataBefore);
    EXPECT_EQ(Names(HostPath(u"C:\\")), driveBefore);
}

// ".." is never looked up on the host, whatever the folder's size: a large folder's
// exact-name probe would otherwise find its parent.
TEST_F(PathAttackTest, DotDotIsOneRuleForEveryFolderSize) {
    for (int files : {3, 2100}) {
        SCOPED_TRACE(files);
        const std::u16string dir = u"C:\\big" + kav::testing::Wide(std::to_string(files));
        ASSERT_WIN32_OK(CreateDirectoryW(dir.c_str(), nullptr));
        const std::string host = HostPath(dir);
        for (int i = 0; i < files; ++i) std::ofstream(host + "/f" + std::to_string(i));
        // The listing is cached while the folder is fresh, as right after a burst of creates.
        EXPECT_NE(GetFileAttributesW((dir + u"\\f0").c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetFileAttributesW((u"\\\\?\\" + dir + u"\\..\\Windows").c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        EXPECT_EQ(GetFileAttributesW((u"\\\\?\\" + dir + u"\\..").c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        EXPECT_NE(GetFileAttributesW((dir + u"\\..\\Windows").c_str()), INVALID_FILE_ATTRIBUTES);
    }
}

TEST_F(PathAttackTest, OnlyTheProjectsOwnImagesRun) {
    const std::string evil = (m_outside / "libevil.so").string();
    const std::string trusted = KAV_TESTPROG_PATH;
    // A way out of a trusted folder by name is judged where it lands.
    const std::string climbing = fs::path(trusted).parent_path().string() + "/../../../../../../../../../.." + evil;
    AsAlice();
    WriteText(u"C:\\data\\evil.dll", "KAVMODULE 1\n[Module]\nImage=" + evil + "\n");
    WriteText(u"C:\\data\\climb.dll", "KAVMODULE 1\n[Module]\nImage=" + climbing + "\n");
    WriteText(u"C:\\data\\evil.exe", "KAVMODULE 1\n[Module]\nImage=" + evil + "\n");
    WriteText(u"C:\\data\\run.sh", "#!/bin/sh\ntouch \"$0.ran\"\n");
    WriteText(u"C:\\data\\good.dll", "KAVMODULE 1\n[Module]\nImage=" + trusted + "\n");
    // Even marked executable on the host, a file in the machine is not a trusted program.
    fs::permissions(HostPath(u"C:\\data\\run.sh"), fs::perms::owner_all);

    EXPECT_WIN32_FAIL(LoadLibraryW(u"C:\\data\\evil.dll"), ERROR_BAD_EXE_FORMAT);
    EXPECT_WIN32_FAIL(LoadLibraryW(u"C:\\data\\climb.dll"), ERROR_BAD_EXE_FORMAT);
    PROCESS_INFORMATION pi{};
    STARTUPINFOW si{sizeof(si)};
    for (const char16_t* program : {u"C:\\data\\evil.exe", u"C:\\data\\run.sh"}) {
        std::u16string line = program;
        EXPECT_WIN32_FAIL(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi),
                          ERROR_BAD_EXE_FORMAT);
    }
    EXPECT_FALSE(fs::exists(HostPath(u"C:\\data\\run.sh.ran")));

    // A project module still loads, also as a second copy in another process, and its private
    // copy is gone as soon as it is loaded, with any left by a host process that died (no
    // process has this id: it is above the kernel's limit).
    const fs::path stale = fs::temp_directory_path() / "kavmod-2147483000-dead";
    fs::create_directories(stale);
    std::ofstream(stale / "libkavtestprog.so") << "left behind";
    HMODULE mine = LoadLibraryW(u"C:\\data\\good.dll");
    ASSERT_NE(mine, nullptr);
    m_alice.reset();
    HMODULE other = LoadLibraryW(u"C:\\data\\good.dll");
    ASSERT_NE(other, nullptr);
    const std::string ours = "kavmod-" + fs::read_symlink("/proc/self").string() + "-";
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_NE(e.path().filename().string().rfind(ours, 0), 0u) << e.path();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_WIN32_OK(FreeLibrary(other));
    AsAlice();
    EXPECT_WIN32_OK(FreeLibrary(mine));
    m_alice.reset();
    ExpectNothingTouched();
}

// Loading a module opens its image: a descriptor in a folder only SYSTEM may read is refused to
// alice, and so is its version resource, while SYSTEM loads it.
TEST_F(PathAttackTest, ModuleDescriptorsAreReadWithTheCallersAccessCheck) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_WIN32_OK(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;OICI;FA;;;SY)", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\sysonly", &sa));
    LocalFree(sd);
    WriteText(u"C:\\sysonly\\mod.dll",
              std::string("KAVMODULE 1\n[Module]\nImage=") + KAV_TESTPROG_PATH + "\n[Version]\nFileVersion=1.2.3.4\n");
    AsAlice();
    EXPECT_WIN32_FAIL(LoadLibraryW(u"C:\\sysonly\\mod.dll"), ERROR_ACCESS_DENIED);
    DWORD handle = 0;
    EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\sysonly\\mod.dll", &handle), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    m_alice.reset();
    HMODULE h = LoadLibraryW(u"C:\\sysonly\\mod.dll");
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_WIN32_OK(FreeLibrary(h));
}

// A trusted folder named in machine.ini runs its programs as Linux processes.
TEST_F(PathAttackTest, TrustedHostProgramsComeFromTheConfiguredFolder) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Tools", nullptr));
    std::ofstream(HostPath(u"C:\\Tools\\exit7.sh")) << "#!/bin/sh\nexit 7\n";
    fs::permissions(HostPath(u"C:\\Tools\\exit7.sh"), fs::perms::owner_all);
    std::u16string line = u"C:\\Tools\\exit7.sh";
    PROCESS_INFORMATION pi{};
    STARTUPINFOW si{sizeof(si)};
    EXPECT_WIN32_FAIL(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi),
                      ERROR_BAD_EXE_FORMAT);
    Machine().Config().Set("modules", "TrustedImageDir", "relative/ignored;" + HostPath(u"C:\\Tools"));
    ASSERT_WIN32_OK(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_WIN32_OK(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(pi.hProcess);
}

}  // namespace
