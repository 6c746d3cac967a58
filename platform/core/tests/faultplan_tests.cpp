// The fault plan on a running machine: counted failures, failures under a path, a crash that
// stops every later disk change while reads go on, and the durability check on renames.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/faultplan.h"
#include "files/files.h"
#include "testing/machinetest.h"

namespace {

using kav::core::CFaultPlan;
using kav::core::HostOp;

class FaultPlanTest : public kav::testing::KavMachineTest {
protected:
    std::shared_ptr<CFaultPlan> Install() {
        auto plan = std::make_shared<CFaultPlan>();
        Machine().InstallFaults(plan);
        return plan;
    }
    void TearDown() override {
        Machine().InstallFaults(nullptr);
        KavMachineTest::TearDown();
    }
    HANDLE Open(const char16_t* path, DWORD disposition = OPEN_ALWAYS) {
        return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
    }
    BOOL Write(HANDLE h, const std::string& text) {
        DWORD n = 0;
        return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    }
    std::string Read(const char16_t* path) {
        HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) return "<missing>";
        char buf[256];
        DWORD n = 0;
        ReadFile(h, buf, sizeof buf, &n, nullptr);
        CloseHandle(h);
        return std::string(buf, n);
    }
};

// An action armed on a folder runs once, just before the n-th call of its kind below that folder,
// however many such calls other folders see meanwhile; the plan keeps counting them.
TEST_F(FaultPlanTest, ActionAtTheNthCallUnderAFolder) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\watched", nullptr));
    auto plan = std::make_shared<CFaultPlan>();
    std::vector<std::string> seen;
    auto exists = [](const char16_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; };
    plan->BeforeUnder(HostOp::MakeDir, u"C:\\watched", 2, [&] {
        seen.push_back(std::string(exists(u"C:\\watched\\a") ? "a" : "") +
                       (exists(u"C:\\watched\\b") ? "b" : ""));
    });
    Machine().InstallFaults(plan);
    for (const char16_t* path : {u"C:\\other", u"C:\\other\\1", u"C:\\watched\\a", u"C:\\other\\2",
                                 u"C:\\watched\\b", u"C:\\watched\\c"})
        EXPECT_WIN32_OK(CreateDirectoryW(path, nullptr));
    EXPECT_EQ(seen, std::vector<std::string>{"a"});
    EXPECT_EQ(plan->CountUnder(u"C:\\watched"), 3u);
    EXPECT_EQ(plan->Count(HostOp::MakeDir), 6u);
}

// An action after a folder's read runs once its names are read: the name it adds is missing
// from that read and found by the next.
TEST_F(FaultPlanTest, ActionAfterAListingRunsOnceTheNamesAreRead) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\listed", nullptr));
    auto plan = std::make_shared<CFaultPlan>();
    BOOL made = FALSE;
    plan->AfterListUnder(u"C:\\listed", 1, [&] {
        std::thread([&] {
            kav::core::CThreadScope scope(m_process);
            made = CreateDirectoryW(u"C:\\listed\\late", nullptr);
        }).join();
    });
    Machine().InstallFaults(plan);
    auto names = [] {
        std::vector<std::string> found;
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(u"C:\\listed\\*", &fd);
        if (h == INVALID_HANDLE_VALUE) return found;
        do {
            found.emplace_back(fd.cFileName, fd.cFileName + std::char_traits<char16_t>::length(fd.cFileName));
        } while (FindNextFileW(h, &fd));
        FindClose(h);
        return found;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{".", ".."}));
    EXPECT_TRUE(made);
    EXPECT_EQ(names(), (std::vector<std::string>{".", "..", "late"}));
    Machine().InstallFaults(nullptr);
}

TEST_F(FaultPlanTest, NthCallFailsOnceWithItsErrno) {
    HANDLE h = Open(u"C:\\nth.txt");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto plan = Install();
    plan->Fail(HostOp::Write, 2, ENOSPC);
    EXPECT_WIN32_OK(Write(h, "one"));
    EXPECT_WIN32_FAIL(Write(h, "two"), ERROR_DISK_FULL);
    EXPECT_WIN32_OK(Write(h, "three"));
    EXPECT_EQ(plan->Count(HostOp::Write), 3u);
    EXPECT_FALSE(plan->Crashed());
    CloseHandle(h);
    EXPECT_EQ(Read(u"C:\\nth.txt"), "onethree");
}

TEST_F(FaultPlanTest, CallsUnderAPathFailAndOthersPass) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Locked", nullptr));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Open", nullptr));
    struct {
        bool windowsPath;
    } cases[] = {{true}, {false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windowsPath ? "Windows path" : "host path");
        auto plan = std::make_shared<CFaultPlan>();
        if (c.windowsPath)
            plan->FailUnder(HostOp::AnyMutation, std::u16string(u"C:\\Locked"), EROFS);
        else
            plan->FailUnder(HostOp::AnyMutation, HostPath(u"C:\\Locked"), EROFS);
        Machine().InstallFaults(plan);
        EXPECT_EQ(Open(u"C:\\Locked\\a.txt"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
        EXPECT_WIN32_FAIL(CreateDirectoryW(u"C:\\Locked\\sub", nullptr), ERROR_WRITE_PROTECT);
        // A sibling whose name starts the same is not under the path.
        EXPECT_WIN32_OK(CreateDirectoryW(u"C:\\LockedNot", nullptr));
        HANDLE h = Open(u"C:\\Open\\b.txt");
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
        Machine().InstallFaults(nullptr);
        EXPECT_WIN32_OK(RemoveDirectoryW(u"C:\\LockedNot"));
    }
}

// A fault on one object leaves what lies under it alone unless asked, and a counted one lets the
// calls after its last failure through.
TEST_F(FaultPlanTest, FaultsAtAnObjectAndCountedFaults) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Src", nullptr));
    struct {
        const char* name;
        bool below;
        uint64_t times;
        std::vector<bool> moveFails;  // C:\Src\f.txt to C:\Dst, one entry a try
        bool innerFails;              // a move to C:\Dst\inner.txt
    } cases[] = {
        {"the object alone, always", false, 0, {true, true}, false},
        {"the object and below, always", true, 0, {true, true}, true},
        {"the object alone, once", false, 1, {true, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Dst", nullptr));
        HANDLE h = Open(u"C:\\Src\\f.txt");
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
        auto plan = std::make_shared<CFaultPlan>();
        plan->FailAt(HostOp::Rename, u"C:\\Dst\\f.txt", EACCES, c.below, c.times);
        plan->FailAt(HostOp::Rename, u"C:\\Dst", EACCES, c.below, c.times);
        Machine().InstallFaults(plan);
        for (bool fails : c.moveFails) {
            EXPECT_EQ(!MoveFileW(u"C:\\Src\\f.txt", u"C:\\Dst\\f.txt"), fails);
            if (!fails) EXPECT_WIN32_OK(MoveFileW(u"C:\\Dst\\f.txt", u"C:\\Src\\f.txt"));
        }
        h = Open(u"C:\\Src\\inner.txt");
        CloseHandle(h);
        EXPECT_EQ(!MoveFileW(u"C:\\Src\\inner.txt", u"C:\\Dst\\inner.txt"), c.innerFails);
        Machine().InstallFaults(nullptr);
        DeleteFileW(u"C:\\Src\\inner.txt");
        DeleteFileW(u"C:\\Dst\\inner.txt");
        DeleteFileW(u"C:\\Src\\f.txt");
        DeleteFileW(u"C:\\Dst\\f.txt");
        ASSERT_WIN32_OK(RemoveDirectoryW(u"C:\\Dst"));
    }
}

// A plan already installed takes a further fault and is installed again, as a tool arming faults
// one at a time on a running machine does: mapping the new path goes through the faulting host,
// which must not wait for the plan that is mapping it. Earlier counts and faults stay.
TEST_F(FaultPlanTest, APlanInstalledAgainTakesItsNewFaults) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\First", nullptr));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Second", nullptr));
    auto plan = Install();
    plan->FailAt(HostOp::MakeDir, u"C:\\First", EROFS, true, 0);
    Machine().InstallFaults(plan);
    EXPECT_WIN32_FAIL(CreateDirectoryW(u"C:\\First\\a", nullptr), ERROR_WRITE_PROTECT);
    // Spelt in another case, so that mapping it looks the folder up on the host.
    plan->FailAt(HostOp::MakeDir, u"C:\\SECOND\\b", EROFS, false, 0);
    Machine().InstallFaults(plan);
    EXPECT_WIN32_FAIL(CreateDirectoryW(u"C:\\Second\\b", nullptr), ERROR_WRITE_PROTECT);
    EXPECT_WIN32_FAIL(CreateDirectoryW(u"C:\\First\\a", nullptr), ERROR_WRITE_PROTECT);
    EXPECT_WIN32_OK(CreateDirectoryW(u"C:\\Second\\c", nullptr));
    EXPECT_GE(plan->Count(HostOp::MakeDir), 4u);
}

TEST_F(FaultPlanTest, CrashStopsEveryLaterChangeAndReadsGoOn) {
    HANDLE h = Open(u"C:\\crash.txt");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_WIN32_OK(Write(h, "before"));
    auto plan = Install();
    plan->CrashAt(HostOp::Write, 2);
    EXPECT_WIN32_OK(Write(h, "+1"));  // the first write still lands
    EXPECT_FALSE(plan->Crashed());
    EXPECT_FALSE(Write(h, "+2"));
    EXPECT_TRUE(plan->Crashed());
    EXPECT_FALSE(Write(h, "+3"));
    EXPECT_FALSE(FlushFileBuffers(h));
    CloseHandle(h);
    EXPECT_FALSE(CreateDirectoryW(u"C:\\after", nullptr));
    EXPECT_FALSE(MoveFileW(u"C:\\crash.txt", u"C:\\moved.txt"));
    EXPECT_FALSE(DeleteFileW(u"C:\\crash.txt"));
    EXPECT_FALSE(WritePrivateProfileStringW(u"s", u"k", u"v", u"C:\\crash.ini"));
    // Nothing changed on disk after the crash point, and reads still work.
    EXPECT_EQ(Read(u"C:\\crash.txt"), "before+1");
    EXPECT_EQ(GetFileAttributesW(u"C:\\after"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(u"C:\\crash.ini"), INVALID_FILE_ATTRIBUTES);
    EXPECT_GE(plan->Count(HostOp::AnyMutation), 6u);
}

TEST_F(FaultPlanTest, CrashAtTheNthCallOfOneKind) {
    auto plan = Install();
    plan->CrashAt(HostOp::Rename, 1);
    HANDLE h = Open(u"C:\\r.txt");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_WIN32_OK(Write(h, "data"));
    CloseHandle(h);
    EXPECT_FALSE(MoveFileW(u"C:\\r.txt", u"C:\\r2.txt"));
    EXPECT_TRUE(plan->Crashed());
    EXPECT_EQ(plan->Count(HostOp::Rename), 1u);
    EXPECT_EQ(Read(u"C:\\r.txt"), "data");
}

// Descriptor-relative calls name their folder by descriptor and the object by its full path: the
// plan counts and matches them by that path, and the host uses only the last name, never one
// that leaves the folder, and follows no link there.
TEST_F(FaultPlanTest, DescriptorRelativeCallsPassThePlanAndStayInTheirFolder) {
    using namespace kav::core::host_flags;
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Rel", nullptr));
    const std::string dir = HostPath(u"C:\\Rel");
    auto plan = Install();
    plan->FailUnder(HostOp::Open, dir + "/Sub", EACCES);
    kav::core::IHost& host = Machine().Host();
    int dirFd = -1, fd = -1;
    ASSERT_EQ(host.Open(dir, kRead | kDirectory, &dirFd), 0);
    ASSERT_EQ(host.OpenAt(dirFd, dir + "/new.txt", kWrite | kCreate | kExclusive, &fd), 0);
    const char value[] = "meta";
    ASSERT_EQ(host.SetXattr(fd, "", "user.kav.test", value, sizeof(value)), 0);
    host.Close(fd);
    std::vector<BYTE> read;
    ASSERT_EQ(host.GetXattrAt(dirFd, dir + "/new.txt", "user.kav.test", read), 0);
    EXPECT_EQ(std::string(read.begin(), read.end()), std::string(value, sizeof(value)));
    EXPECT_EQ(host.GetXattrAt(dirFd, dir + "/new.txt", "user.kav.none", read), ENODATA);
    EXPECT_EQ(host.GetXattrAt(dirFd, dir + "/gone.txt", "user.kav.test", read), ENOENT);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/new.txt"));
    ASSERT_EQ(host.MakeDirAt(dirFd, dir + "/Sub", 0), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/Sub"));
    EXPECT_EQ(host.OpenAt(dirFd, dir + "/Sub", kRead | kDirectory, &fd), EACCES);
    kav::core::HostStat st;
    for (const char* bad : {"/..", "/.", "/"}) {
        EXPECT_EQ(host.OpenAt(dirFd, dir + bad, kRead, &fd), EINVAL) << bad;
        EXPECT_EQ(host.MakeDirAt(dirFd, dir + bad, 0), EINVAL) << bad;
        EXPECT_EQ(host.StatAt(dirFd, dir + bad, st), EINVAL) << bad;
        EXPECT_EQ(host.GetXattrAt(dirFd, dir + bad, "user.kav.test", read), EINVAL) << bad;
    }
    std::filesystem::create_symlink(dir + "/new.txt", dir + "/link");
    EXPECT_EQ(host.OpenAt(dirFd, dir + "/link", kRead, &fd), ELOOP);
    ASSERT_EQ(host.StatAt(dirFd, dir + "/link", st), 0);
    EXPECT_EQ(st.type, 'l');
    // The link's own attributes (none), not its target's.
    EXPECT_EQ(host.GetXattrAt(dirFd, dir + "/link", "user.kav.test", read), ENODATA);
    plan->FailUnder(HostOp::GetXattr, dir + "/new.txt", EIO);
    EXPECT_EQ(host.GetXattrAt(dirFd, dir + "/new.txt", "user.kav.test", read), EIO);
    for (const char* bad : {"/..", "/.", "/"}) EXPECT_EQ(host.UnlinkAt(dirFd, dir + bad), EINVAL) << bad;
    // The link goes, not what it names.
    ASSERT_EQ(host.UnlinkAt(dirFd, dir + "/link"), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(dir + "/link"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/new.txt"));
    // Another process moves the folder away and puts a new one with the same name in its place:
    // the unlink removes the name in the folder held, and the newcomer's file stays.
    std::filesystem::rename(dir, dir + ".moved");
    std::filesystem::create_directory(dir);
    std::ofstream(dir + "/new.txt") << "theirs";
    ASSERT_EQ(host.UnlinkAt(dirFd, dir + "/new.txt"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir + ".moved/new.txt"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/new.txt"));
    EXPECT_EQ(host.UnlinkAt(dirFd, dir + "/new.txt"), ENOENT);
    plan->FailUnder(HostOp::Unlink, dir + "/new.txt", EIO);
    EXPECT_EQ(host.UnlinkAt(dirFd, dir + "/new.txt"), EIO);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/new.txt"));
    host.Close(dirFd);
    EXPECT_EQ(plan->Count(HostOp::Open), 7u);
    EXPECT_EQ(plan->Count(HostOp::MakeDir), 4u);
    EXPECT_EQ(plan->Count(HostOp::Stat), 4u);
    EXPECT_EQ(plan->Count(HostOp::GetXattr), 8u);
    EXPECT_EQ(plan->Count(HostOp::Unlink), 7u);
    EXPECT_EQ(plan->Count(HostOp::Close), 2u);
}

// A file renamed over another before its data is synced could come back empty after a power cut.
TEST_F(FaultPlanTest, RenameOfUnsyncedDataIsADurabilityViolation) {
    struct {
        DWORD moveFlags;
        bool flushFirst;
        bool violation;
    } cases[] = {
        {MOVEFILE_REPLACE_EXISTING, false, true},
        {MOVEFILE_REPLACE_EXISTING, true, false},
        {MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.moveFlags << " flush " << c.flushFirst);
        HANDLE target = Open(u"C:\\target.txt", CREATE_ALWAYS);
        CloseHandle(target);
        auto plan = Install();
        HANDLE h = Open(u"C:\\temp.txt", CREATE_ALWAYS);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_WIN32_OK(Write(h, "new"));
        if (c.flushFirst) EXPECT_WIN32_OK(FlushFileBuffers(h));
        CloseHandle(h);
        EXPECT_WIN32_OK(MoveFileExW(u"C:\\temp.txt", u"C:\\target.txt", c.moveFlags));
        EXPECT_EQ(plan->DurabilityViolations().size(), c.violation ? 1u : 0u);
        Machine().InstallFaults(nullptr);
    }
}

}  // namespace
