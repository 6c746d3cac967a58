// The filter manager with a real minifilter: the test filter is a driver service of the test
// machine; it monitors an emulated user process's file changes and holds opens of tagged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/strings.h"
#include "kavplatform.h"
#include "kernel/fltobjects.h"
#include "testing/machinetest.h"
#include "held_opens.h"

using kav::testing::KavMachineTest;
using kav::testing::Opener;
using kav::testing::Narrow;

namespace {

constexpr DWORD kHeldTag = 0x00004B48;  // the test filter's tag
const GUID kHeldGuid = {0x5a5a1234, 0x4321, 0x1111, {9, 8, 7, 6, 5, 4, 3, 2}};

class FilterTest : public KavMachineTest {
protected:
    std::string MachineConfigText() override { return "[drives]\nD=data\n[filesystems]\nD=FAT\n"; }

    void SetUp() override {
        KavMachineTest::SetUp();
        Machine().MapModule(u"kavtestflt.sys", KAV_TESTFLT_PATH);
        m_scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_scm, nullptr);
        m_service = Install(u"KavTestFlt");
        ASSERT_NE(m_service, nullptr);
        ASSERT_WIN32_OK(StartServiceW(m_service, 0, nullptr));
        m_attach = Symbol<NTSTATUS (*)(PCWSTR)>("TestFilter_Attach");
        m_detach = Symbol<NTSTATUS (*)(PCWSTR)>("TestFilter_Detach");
        m_ignore = Symbol<void (*)(ULONG)>("TestFilter_Ignore");
        m_take = Symbol<void (*)(std::vector<std::string>*)>("TestFilter_TakeEvents");
        m_release = Symbol<void (*)()>("TestFilter_Release");
        ASSERT_TRUE(m_attach && m_detach && m_ignore && m_take && m_release);
    }

    void TearDown() override {
        if (m_service) {
            SERVICE_STATUS s{};
            ControlService(m_service, SERVICE_CONTROL_STOP, &s);
            CloseServiceHandle(m_service);
        }
        if (m_scm) CloseServiceHandle(m_scm);
        KavMachineTest::TearDown();
    }

    SC_HANDLE Install(const char16_t* name) {
        return CreateServiceW(m_scm, name, name, SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              u"System32\\drivers\\kavtestflt.sys", u"FSFilter Activity Monitor", nullptr,
                              nullptr, nullptr, nullptr);
    }

    template <class T>
    T Symbol(const char* name) {
        auto* kernel = kav::kernel::KernelOf(Machine());
        return reinterpret_cast<T>(kernel ? kernel->DriverSymbol(u"KavTestFlt", name) : nullptr);
    }

    std::u16string Device(const char16_t* drive) {
        WCHAR device[64] = {};
        EXPECT_TRUE(QueryDosDeviceW(drive, device, 64));
        return device;
    }

    // A stub: a file carrying the test filter's tag.
    void MakeStub(const std::u16string& path, const std::string& content) {
        kav::testing::MakeTaggedFile(path, content, kHeldTag, kHeldGuid);
    }

    SC_HANDLE m_scm = nullptr;
    SC_HANDLE m_service = nullptr;
    NTSTATUS (*m_attach)(PCWSTR) = nullptr;
    NTSTATUS (*m_detach)(PCWSTR) = nullptr;
    void (*m_ignore)(ULONG) = nullptr;
    void (*m_take)(std::vector<std::string>*) = nullptr;
    void (*m_release)() = nullptr;
};

}  // namespace

TEST_F(FilterTest, DriverServiceLoadsStopsAndReportsAFailedEntry) {
    SERVICE_STATUS s{};
    ASSERT_WIN32_OK(QueryServiceStatus(m_service, &s));
    EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    // An entry that fails leaves its service stopped with the status, mapped, as exit code.
    SC_HANDLE failing = Install(u"KavTestFltFail");
    ASSERT_NE(failing, nullptr);
    EXPECT_WIN32_FAIL(StartServiceW(failing, 0, nullptr), ERROR_NO_SYSTEM_RESOURCES);
    ASSERT_WIN32_OK(QueryServiceStatus(failing, &s));
    EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
    CloseServiceHandle(failing);
    // Stop runs the filter's unload; the driver is gone and creates pass unfiltered.
    ASSERT_EQ(m_attach(u"C:"), STATUS_SUCCESS);
    ASSERT_WIN32_OK(ControlService(m_service, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(Symbol<void (*)()>("TestFilter_Release"), nullptr);
    EXPECT_FALSE(kav::kernel::KernelOf(Machine())->HasInstances());
    ASSERT_WIN32_OK(StartServiceW(m_service, 0, nullptr));
}

TEST_F(FilterTest, InstanceSetupRefusesAVolumeThatIsNotNtfs) {
    WCHAR fsName[16] = {};
    ASSERT_WIN32_OK(GetVolumeInformationW(u"D:\\", nullptr, 0, nullptr, nullptr, nullptr, fsName, 16));
    EXPECT_EQ(Narrow(fsName), "FAT");
    EXPECT_EQ(m_attach(u"D:"), STATUS_FLT_DO_NOT_ATTACH);
    EXPECT_EQ(m_attach(u"Q:"), STATUS_FLT_VOLUME_NOT_FOUND);
    EXPECT_EQ(m_attach(Device(u"C:").c_str()), STATUS_SUCCESS);
    EXPECT_EQ(m_attach(u"C:"), STATUS_FLT_INSTANCE_NAME_COLLISION);
    EXPECT_EQ(m_detach(u"C:"), STATUS_SUCCESS);
    EXPECT_EQ(m_detach(u"C:"), STATUS_FLT_INSTANCE_NOT_FOUND);
}

TEST_F(FilterTest, MonitorSeesAUserProcessesChangesWithNormalizedNamesAndStableIds) {
    ASSERT_EQ(m_attach(u"C:"), STATUS_SUCCESS);
    m_ignore(GetCurrentProcessId());
    HANDLE own =
        CreateFileW(u"C:\\Users\\Public\\own.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(own, INVALID_HANDLE_VALUE);  // the test's own process is ignored
    CloseHandle(own);

    kav::core::ProcessParams params;
    params.imagePath = u"C:\\Windows\\notepad.exe";
    auto user = Machine().CreateProcessObject(params);
    ULONGLONG fileId = 0, folderId = 0;
    auto thread = kav::core::StartSystemThread(user, [&]() -> DWORD {
        HANDLE h =
            CreateFileW(u"C:\\Users\\Public\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        DWORD done = 0;
        WriteFile(h, "hello", 5, &done, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        GetFileInformationByHandle(h, &info);
        fileId = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        CloseHandle(h);
        SetFileAttributesW(u"C:\\Users\\Public\\a.txt", FILE_ATTRIBUTE_HIDDEN);
        MoveFileExW(u"C:\\Users\\Public\\a.txt", u"C:\\Users\\Public\\b.txt", 0);
        DeleteFileW(u"c:\\users\\public\\B.TXT");
        CreateDirectoryW(u"C:\\Users\\Public\\dir", nullptr);
        HANDLE d = CreateFileW(u"C:\\Users\\Public\\dir", 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        GetFileInformationByHandle(d, &info);
        folderId = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        CloseHandle(d);
        RemoveDirectoryW(u"C:\\Users\\Public\\dir");
        return 0;
    });
    ASSERT_EQ(kav::core::WaitObjects({thread}, false, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_NE(fileId, 0u);
    std::vector<std::string> events;
    m_take(&events);
    const std::string dir = Narrow(Device(u"C:")) + "\\Users\\Public\\";
    const std::string id = " id=" + std::to_string(fileId);
    const std::string pid = " pid=" + std::to_string(user->Id());
    std::vector<std::string> expected = {
        "create " + dir + "a.txt" + id + pid,
        "write " + dir + "a.txt" + id + " bytes=5" + pid,
        "attributes " + dir + "a.txt" + id + " attr=2" + pid,
        "rename " + dir + "a.txt -> " + dir + "b.txt" + id + pid,
        "delete " + dir + "b.txt" + id + pid,
        "mkdir " + dir + "dir id=" + std::to_string(folderId) + pid,
        "delete " + dir + "dir id=" + std::to_string(folderId) + pid,
    };
    EXPECT_EQ(events, expected);
}

// Whether any filter takes an operation is known without the chain's lock: an attach must be
// seen by the very next operation, a detach too, also on an open made before the filter came and
// also once the filter comes back.
TEST_F(FilterTest, AnAttachOrADetachIsSeenByTheNextOperation) {
    HANDLE h =
        CreateFileW(u"C:\\Users\\Public\\steps.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto writesSeen = [&] {
        DWORD done = 0;
        EXPECT_WIN32_OK(WriteFile(h, "abc", 3, &done, nullptr));
        std::vector<std::string> events;
        m_take(&events);
        return std::count_if(events.begin(), events.end(),
                             [](const std::string& e) { return e.rfind("write ", 0) == 0; });
    };
    EXPECT_EQ(writesSeen(), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(m_attach(u"C:"), STATUS_SUCCESS);
        EXPECT_EQ(writesSeen(), 1);
        ASSERT_EQ(m_detach(u"C:"), STATUS_SUCCESS);
        EXPECT_EQ(writesSeen(), 0);
    }
    ASSERT_WIN32_OK(CloseHandle(h));
}

// The test filter takes no callback for a close: the close passes no filter, yet the file
// object the open's earlier operations made goes with it (one kept would keep the closed open's
// object alive), also when the same file is opened and closed again.
TEST_F(FilterTest, AnOpenNoFilterSeesCloseLeavesNoFileObject) {
    ASSERT_EQ(m_attach(u"C:"), STATUS_SUCCESS);
    auto* kernel = kav::kernel::KernelOf(Machine());
    ASSERT_NE(kernel, nullptr);
    struct {
        const char* what;
        std::function<void(HANDLE)> use;
    } cases[] = {
        {"nothing but the create", [](HANDLE) {}},
        {"a write",
         [](HANDLE h) {
             DWORD done = 0;
             EXPECT_WIN32_OK(WriteFile(h, "hello", 5, &done, nullptr));
         }},
        {"its times set",
         [](HANDLE h) {
             FILETIME t{0x1000, 0x01d00000};
             EXPECT_WIN32_OK(SetFileTime(h, &t, &t, &t));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = kernel->FileObjectCount();
        for (int round = 0; round < 2; ++round) {
            HANDLE h = CreateFileW(u"C:\\Users\\Public\\closed.txt", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0,
                                   nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            c.use(h);
            EXPECT_WIN32_OK(CloseHandle(h));
            EXPECT_EQ(kernel->FileObjectCount(), before) << "round " << round;
        }
    }
}

// Each file opened under a filter has a stream, shared by its opens, that goes with its last
// file object. A logon that makes thousands of files must not leave an entry per file behind,
// while a stream still open keeps its entry and its identity through the sweeps.
TEST_F(FilterTest, StreamsOfClosedFilesLeaveNoEntryBehind) {
    ASSERT_EQ(m_attach(u"C:"), STATUS_SUCCESS);
    auto* kernel = kav::kernel::KernelOf(Machine());
    ASSERT_NE(kernel, nullptr);
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Users\\Public\\many", nullptr));
    HANDLE kept =
        CreateFileW(u"C:\\Users\\Public\\kept.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(kept, INVALID_HANDLE_VALUE);
    const size_t before = kernel->StreamEntryCount();
    constexpr int kFiles = 1200;  // past the sweep's least size
    for (int i = 0; i < kFiles; ++i) {
        const std::u16string path = u"C:\\Users\\Public\\many\\f" + kav::core::Utf8To16(std::to_string(i));
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << i;
        ASSERT_WIN32_OK(CloseHandle(h));
    }
    // Swept as the table doubles: a few streams open here, so no more than the sweep's least size.
    EXPECT_LE(kernel->StreamEntryCount(), std::max<size_t>(before, 1024));
    // The kept open's stream is the one its operations find: its write reaches the filter
    // under the file id its create had.
    std::vector<std::string> events;
    m_take(&events);
    DWORD done = 0;
    ASSERT_WIN32_OK(WriteFile(kept, "abc", 3, &done, nullptr));
    std::vector<std::string> after;
    m_take(&after);
    ASSERT_WIN32_OK(CloseHandle(kept));
    auto idOf = [](const std::string& event) {
        const size_t at = event.find(" id=") + 4;
        return event.substr(at, event.find(' ', at) - at);
    };
    std::string createId;
    for (const std::string& e : events)
        if (e.rfind("create ", 0) == 0 && e.find("kept.txt") != std::string::npos) createId = idOf(e);
    ASSERT_FALSE(createId.empty());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].rfind("write ", 0), 0u) << after[0];
    EXPECT_EQ(idOf(after[0]), createId);
}

// Paths with the literal prefix ("\\?\", as long-path callers spell every path) reach the
// filter under the same names as plain ones: the prefix hides neither the volume nor the file.
TEST_F(FilterTest, LiteralPrefixedPathsReachTheFilterUnderTheirPlainNames) {
    ASSERT_EQ(m_attach(u"C:"), STATUS_SUCCESS);
    kav::core::ProcessParams params;
    params.imagePath = u"C:\\Windows\\notepad.exe";
    auto user = Machine().CreateProcessObject(params);
    auto thread = kav::core::StartSystemThread(user, [&]() -> DWORD {
        HANDLE h = CreateFileW(u"\\\\?\\C:\\Users\\Public\\long.txt", GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        DWORD done = 0;
        WriteFile(h, "abc", 3, &done, nullptr);
        CloseHandle(h);
        if (!MoveFileExW(u"\\\\?\\C:\\Users\\Public\\long.txt", u"\\\\?\\C:\\Users\\Public\\moved.txt", 0))
            return GetLastError();
        return DeleteFileW(u"\\\\?\\C:\\Users\\Public\\moved.txt") ? 0 : GetLastError();
    });
    ASSERT_EQ(kav::core::WaitObjects({thread}, false, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    std::vector<std::string> events;
    m_take(&events);
    const std::string dir = Narrow(Device(u"C:")) + "\\Users\\Public\\";
    const std::string pid = " pid=" + std::to_string(user->Id());
    std::vector<std::string> names;
    for (const std::string& e : events)
        names.push_back(e.substr(0, e.find(" id=")) + e.substr(e.find(" pid=")));
    const std::vector<std::string> expected = {
        "create " + dir + "long.txt" + pid,
        "write " + dir + "long.txt" + pid,
        "rename " + dir + "long.txt -> " + dir + "moved.txt" + pid,
        "delete " + dir + "moved.txt" + pid,
    };
    EXPECT_EQ(names, expected);
}

// A name ending in a dot or a blank (made through the literal prefix, the only way to make one)
// is a name of its own in the kernel: what the filter asks of the file object (here its id)
// is asked of that file, not of the name without its dot, which does not exist.
TEST_F(FilterTest, NamesEndingInADotOrABlankKeepItForTheFilter) {
    ASSERT_EQ(m_attach(u"C:"), STATUS_SUCCESS);
    kav::core::ProcessParams params;
    params.imagePath = u"C:\\Windows\\notepad.exe";
    auto user = Machine().CreateProcessObject(params);
    ULONGLONG ids[2] = {};
    const char16_t* const kFolders[] = {u"\\\\?\\C:\\Users\\Public\\dir.", u"\\\\?\\C:\\Users\\Public\\dir "};
    auto thread = kav::core::StartSystemThread(user, [&]() -> DWORD {
        for (int i = 0; i < 2; ++i) {
            if (!CreateDirectoryW(kFolders[i], nullptr)) return GetLastError();
            HANDLE d = CreateFileW(kFolders[i], 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            BY_HANDLE_FILE_INFORMATION info{};
            GetFileInformationByHandle(d, &info);
            ids[i] = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
            CloseHandle(d);
        }
        return 0;
    });
    ASSERT_EQ(kav::core::WaitObjects({thread}, false, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_NE(ids[0], 0u);
    std::vector<std::string> events;
    m_take(&events);
    const std::string dir = Narrow(Device(u"C:")) + "\\Users\\Public\\";
    const std::string pid = " pid=" + std::to_string(user->Id());
    const std::vector<std::string> expected = {
        "mkdir " + dir + "dir. id=" + std::to_string(ids[0]) + pid,
        "mkdir " + dir + "dir  id=" + std::to_string(ids[1]) + pid,
    };
    EXPECT_EQ(events, expected);
}

// A stub opened through the literal prefix is held like any other open of it.
TEST_F(FilterTest, LiteralPrefixedOpenOfAStubIsHeld) {
    ASSERT_EQ(m_attach(u"C:"), STATUS_SUCCESS);
    MakeStub(u"C:\\stub.dat", "content");
    Opener open;
    open.path = u"\\\\?\\C:\\stub.dat";
    open.Start();
    ASSERT_TRUE(Clock().WaitForTimedWaiters(1, 30000));
    EXPECT_FALSE(open.Finished());
    m_release();
    open.Join();
    EXPECT_EQ(open.error, 0u);
}

TEST_F(FilterTest, TenHeldOpensAreReleasedTogether) {
    MakeStub(u"C:\\stub.dat", "content");
    ASSERT_EQ(m_attach(u"C:"), STATUS_SUCCESS);
    std::vector<Opener> openers(10);
    for (auto& o : openers) {
        o.path = u"C:\\stub.dat";
        o.Start();
    }
    // Each held open's work item waits on the machine clock for the release.
    ASSERT_TRUE(Clock().WaitForTimedWaiters(10, 30000));
    for (auto& o : openers) EXPECT_FALSE(o.Finished());
    m_release();
    for (auto& o : openers) {
        o.Join();
        EXPECT_EQ(o.error, 0u);
    }
}

TEST_F(FilterTest, CancellingOneHeldOpenLeavesTheOthersHeld) {
    MakeStub(u"C:\\stub.dat", "content");
    ASSERT_EQ(m_attach(u"C:"), STATUS_SUCCESS);
    std::vector<Opener> openers(3);
    for (auto& o : openers) {
        o.path = u"C:\\stub.dat";
        o.Start();
    }
    ASSERT_TRUE(Clock().WaitForTimedWaiters(3, 30000));
    ASSERT_WIN32_OK(CancelSynchronousIo(openers[1].thread));
    openers[1].Join();
    EXPECT_EQ(openers[1].error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(openers[0].Finished());
    EXPECT_FALSE(openers[2].Finished());
    // Nothing is waiting in this thread.
    EXPECT_WIN32_FAIL(CancelSynchronousIo(GetCurrentThread()), ERROR_NOT_FOUND);
    m_release();
    for (size_t i : {0u, 2u}) {
        openers[i].Join();
        EXPECT_EQ(openers[i].error, 0u);
    }
}

// A thread keeps its place among the parked operations after its held open ends: a cancel
// then finds nothing to cancel, as before the thread parked at all.
TEST_F(FilterTest, CancelAfterTheHeldOpenEndedFindsNothing) {
    MakeStub(u"C:\\stub.dat", "content");
    ASSERT_EQ(m_attach(u"C:"), STATUS_SUCCESS);
    Opener open;
    open.path = u"C:\\stub.dat";
    open.Start();
    ASSERT_TRUE(Clock().WaitForTimedWaiters(1, 30000));
    m_release();
    ASSERT_EQ(WaitForSingleObject(open.thread, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(open.error, 0u);
    EXPECT_WIN32_FAIL(CancelSynchronousIo(open.thread), ERROR_NOT_FOUND);
    CloseHandle(open.thread);
    if (open.file != INVALID_HANDLE_VALUE) CloseHandle(open.file);
}

TEST_F(FilterTest, HeldOpensFailAfterThirtySecondsWithoutRelease) {
    MakeStub(u"C:\\stub.dat", "content");
    ASSERT_EQ(m_attach(u"C:"), STATUS_SUCCESS);
    std::vector<Opener> openers(2);
    for (auto& o : openers) {
        o.path = u"C:\\stub.dat";
        o.Start();
    }
    ASSERT_TRUE(Clock().WaitForTimedWaiters(2, 30000));
    Clock().AdvanceMs(29000);
    for (auto& o : openers) EXPECT_FALSE(o.Finished());
    Clock().AdvanceMs(1000);
    for (auto& o : openers) {
        o.Join();
        EXPECT_EQ(o.error, RtlNtStatusToDosError(STATUS_IO_TIMEOUT));
    }
    // With the filter gone, the tag is unhandled: 1920.
    ASSERT_EQ(m_detach(u"C:"), STATUS_SUCCESS);
    EXPECT_EQ(CreateFileW(u"C:\\stub.dat", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
}

// The name filters get for an open file is its current one: a rename of the file or of a folder
// above it, here by another process, counts from the next operation on the open on.
class OpenFileRenameTest : public FilterTest {
protected:
    void SetUp() override {
        FilterTest::SetUp();
        ASSERT_EQ(m_attach(u"C:"), STATUS_SUCCESS);
        m_ignore(GetCurrentProcessId());  // the test's own renames are not recorded
        ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Users\\Public\\A", nullptr));
        ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Users\\Public\\A\\C", nullptr));
        kav::core::ProcessParams params;
        params.imagePath = u"C:\\Windows\\notepad.exe";
        m_user = Machine().CreateProcessObject(params);
        InUser([&] {
            m_file = CreateFileW(u"C:\\Users\\Public\\A\\C\\f.txt", GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 0, nullptr);
            return m_file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        });
        std::vector<std::string> made;
        m_take(&made);
    }

    // Runs `body` on a thread of the user process; its handles are the process's.
    void InUser(const std::function<DWORD()>& body) {
        DWORD error = ERROR_GEN_FAILURE;
        auto thread = kav::core::StartSystemThread(m_user, [&]() -> DWORD { return error = body(); });
        ASSERT_EQ(kav::core::WaitObjects({thread}, false, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(error, 0u);
    }

    // The name of the open's write in the events, without id and requestor.
    std::vector<std::string> WrittenNames() {
        std::vector<std::string> events, names;
        m_take(&events);
        for (const std::string& e : events) {
            if (e.rfind("write ", 0) != 0) continue;
            names.push_back(e.substr(6, e.find(" id=") - 6));
        }
        return names;
    }

    std::string In(const char* below) { return Narrow(Device(u"C:")) + "\\Users\\Public\\" + below; }

    std::shared_ptr<kav::core::KProcess> m_user;
    HANDLE m_file = INVALID_HANDLE_VALUE;
};

TEST_F(OpenFileRenameTest, AWriteAfterARenameIsSeenUnderTheNewName) {
    const struct {
        const char* what;
        const char16_t *from, *to;
        const char* name;  // the open's name after the rename
        bool make;         // `from` is made first
    } steps[] = {
        {"its folder's parent", u"C:\\Users\\Public\\A", u"C:\\Users\\Public\\B", "B\\C\\f.txt", false},
        {"its folder", u"C:\\Users\\Public\\B\\C", u"C:\\Users\\Public\\B\\Cee", "B\\Cee\\f.txt", false},
        {"itself", u"C:\\Users\\Public\\B\\Cee\\f.txt", u"C:\\Users\\Public\\B\\Cee\\g.txt", "B\\Cee\\g.txt",
         false},
        {"a folder spelt in another case", u"C:\\Users\\Public\\b\\CEE", u"C:\\Users\\Public\\Bee",
         "Bee\\g.txt", false},
        {"a sibling whose name starts its folder's", u"C:\\Users\\Public\\Be", u"C:\\Users\\Public\\Dee",
         "Bee\\g.txt", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.make) ASSERT_WIN32_OK(CreateDirectoryW(step.from, nullptr));
        ASSERT_WIN32_OK(MoveFileExW(step.from, step.to, 0));
        InUser([&] {
            DWORD done = 0;
            return WriteFile(m_file, "x", 1, &done, nullptr) ? 0 : GetLastError();
        });
        EXPECT_EQ(WrittenNames(), std::vector<std::string>{In(step.name)});
    }
    InUser([&] { return CloseHandle(m_file) ? 0 : GetLastError(); });
}

// Names are rewritten while filters read them: each name a write is seen under is one of the
// two the folder has, whole.
TEST_F(OpenFileRenameTest, NamesQueriedDuringRenamesAreWhole) {
    constexpr int kRounds = 200;
    const char16_t* const names[] = {u"C:\\Users\\Public\\A",
                                     u"C:\\Users\\Public\\A folder with a longer name"};
    DWORD error = ERROR_GEN_FAILURE;
    auto writer = kav::core::StartSystemThread(m_user, [&]() -> DWORD {
        for (int i = 0; i < kRounds; ++i) {
            DWORD done = 0;
            if (!WriteFile(m_file, "x", 1, &done, nullptr)) return error = GetLastError();
        }
        return error = 0;
    });
    for (int i = 0; i < kRounds; ++i) ASSERT_WIN32_OK(MoveFileExW(names[i % 2], names[(i + 1) % 2], 0));
    ASSERT_EQ(kav::core::WaitObjects({writer}, false, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(error, 0u);
    const std::vector<std::string> seen = WrittenNames();
    EXPECT_EQ(seen.size(), static_cast<size_t>(kRounds));
    for (const std::string& name : seen)
        EXPECT_TRUE(name == In("A\\C\\f.txt") || name == In("A folder with a longer name\\C\\f.txt")) << name;
    InUser([&] { return CloseHandle(m_file) ? 0 : GetLastError(); });
}
