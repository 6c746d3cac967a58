// On the host, the files that hold machine secrets or users' data are the machine owner's alone:
// no other host account may read the hives (SAM's hashes, SECURITY's sealed secrets), the
// secrets key, the accounts database or a user's profile. Boot takes the group's and others'
// bits off such files made before; a folder shared by a group keeps its group's access.
#include <sys/stat.h>

#include <filesystem>

#include "boot/boot.h"
#include "files/files.h"
#include "logon/logon.h"
#include "security/accounts.h"
#include "services/services.h"
#include "testing/machinetest.h"

namespace {

using kav::testing::KavMachineTest;

namespace fs = std::filesystem;

class HostModeTest : public KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"alice", u"Alice#pw1", false), ERROR_SUCCESS);
        // A service running as alice: its password is sealed with the machine's key.
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm, nullptr);
        SC_HANDLE svc = CreateServiceW(
            scm, u"KavModes", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
            SERVICE_ERROR_NORMAL, u"C:\\kav\\svc.exe", nullptr, nullptr, nullptr, u".\\alice", u"Alice#pw1");
        ASSERT_NE(svc, nullptr) << kav::testing::DescribeError(GetLastError());
        CloseServiceHandle(svc);
        CloseServiceHandle(scm);
        // Her profile: the folder copied from the default one, her hive, a document of hers.
        kav::logon::LogonRequest request;
        request.user = u"alice";
        request.password = u"Alice#pw1";
        DWORD session = 0;
        ASSERT_EQ(kav::logon::Logon(Machine(), request, &session), ERROR_SUCCESS);
        HANDLE doc = CreateFileW(u"C:\\Users\\alice\\Documents\\notes.txt", GENERIC_WRITE, 0, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(doc, INVALID_HANDLE_VALUE) << kav::testing::DescribeError(GetLastError());
        CloseHandle(doc);
        ASSERT_EQ(kav::logon::Logoff(Machine(), session), ERROR_SUCCESS);
    }

    // Every file and folder that must be the owner's, as host paths.
    std::vector<std::string> PrivatePaths() {
        std::vector<std::string> paths = {Root().string(), (Root() / "secrets.key").string(),
                                          (Root() / "security").string(),
                                          (Root() / "security" / "accounts.ini").string()};
        for (const char16_t* file :
             {u"C:\\Windows\\System32\\config\\SAM", u"C:\\Windows\\System32\\config\\SECURITY",
              u"C:\\Windows\\System32\\config\\SYSTEM", u"C:\\Windows\\System32\\config\\SOFTWARE",
              u"C:\\Windows\\System32\\config\\DEFAULT", u"C:\\Users\\Default\\NTUSER.DAT",
              u"C:\\Users\\alice", u"C:\\Users\\alice\\NTUSER.DAT",
              u"C:\\Users\\alice\\Documents\\notes.txt"})
            paths.push_back(HostPath(file));
        return paths;
    }

    static unsigned ModeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    void ExpectOwnerOnly() {
        for (const auto& path : PrivatePaths())
            EXPECT_EQ(ModeOf(path) & 077, 0u) << path << " is open to others";
    }
};

TEST_F(HostModeTest, SecretsAndUsersDataAreTheOwnersAlone) {
    ExpectOwnerOnly();
}

TEST_F(HostModeTest, BootTakesOthersBitsOffFilesMadeBefore) {
    auto paths = PrivatePaths();
    m_scope.reset();
    kav::ShutdownMachine(m_machine);
    for (const auto& path : paths)
        fs::permissions(path, fs::is_directory(path) ? fs::perms(0755) : fs::perms(0644),
                        fs::perm_options::replace);
    // Users' profiles are not walked: the root, whose mode the boot restores, closes them to others.
    m_machine = kav::BootMachine(Root(), nullptr);
    ASSERT_TRUE(m_machine);
    m_process = m_machine->CreateProcessObject({});
    m_scope = std::make_unique<kav::core::CThreadScope>(m_process);
    for (const char* name : {"secrets.key", "security", "security/accounts.ini"})
        EXPECT_EQ(ModeOf((Root() / name).string()) & 077, 0u) << name;
    EXPECT_EQ(ModeOf(Root().string()) & 077, 0u);
    for (const char16_t* hive :
         {u"C:\\Windows\\System32\\config\\SAM", u"C:\\Windows\\System32\\config\\SECURITY",
          u"C:\\Windows\\System32\\config\\SYSTEM", u"C:\\Windows\\System32\\config\\SOFTWARE",
          u"C:\\Windows\\System32\\config\\DEFAULT", u"C:\\Users\\Default\\NTUSER.DAT"})
        EXPECT_EQ(ModeOf(HostPath(hive)) & 077, 0u) << kav::testing::Narrow(hive);
}

// A user store shared by the hosts of several machines under different accounts is a folder of a
// group (set-group-id): what the machine creates there stays the group's, never others'.
class SharedStoreModeTest : public KavMachineTest {
protected:
    std::string MachineConfigText() override {
        m_store = TempDir() / "store";
        fs::create_directories(m_store);
        fs::permissions(m_store, fs::perms(02770), fs::perm_options::replace);
        return "[shares]\n\\\\store\\profiles$=" + m_store.string() + "\n";
    }
    fs::path m_store;
};

TEST_F(SharedStoreModeTest, GroupKeepsItsAccessOthersGetNone) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"\\\\store\\profiles$\\alice", nullptr));
    HANDLE f = CreateFileW(u"\\\\store\\profiles$\\alice\\state.dat", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << kav::testing::DescribeError(GetLastError());
    CloseHandle(f);
    struct stat folder {
    }, file{};
    ASSERT_EQ(::stat((m_store / "alice").c_str(), &folder), 0);
    ASSERT_EQ(::stat((m_store / "alice" / "state.dat").c_str(), &file), 0);
    EXPECT_TRUE(folder.st_mode & S_ISGID) << "the group mark passes to subfolders";
    EXPECT_EQ(folder.st_mode & 0007, 0u);
    EXPECT_EQ(file.st_mode & 0007, 0u);
    EXPECT_NE(folder.st_mode & 0050, 0u) << "the group lost its access";
    EXPECT_NE(file.st_mode & 0040, 0u) << "the group lost its access";
    // The rest of the machine stays its owner's.
    struct stat root {};
    ASSERT_EQ(::stat(Root().c_str(), &root), 0);
    EXPECT_EQ(root.st_mode & 077, 0u);
}

}  // namespace
