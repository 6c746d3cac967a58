// Share modes, delete-on-close and delete rules, within one process and across two Linux
// processes (machines sharing a user store), and the fault switches built on them.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "core/faultplan.h"
#include "files/faults.h"
#include "files_test_util.h"
#include "security/security.h"
#include "support/host_spawn.h"

using namespace kav::files::testing;
using kav::testing::CHelperProcess;

namespace {

struct ShareCase {
    const char* name;
    DWORD access1, share1, access2, share2;
    bool secondOpens;
};

constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, D = DELETE, A = FILE_READ_ATTRIBUTES;
constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;

const ShareCase kShareCases[] = {
    {"ReadersSharingRead", R, SR, R, SR, true},
    {"WriterAfterReadOnlyShare", R, SR, W, SR | SW, false},
    {"WriterAfterReadWriteShare", R, SR | SW, W, SR | SW, true},
    {"ReaderDenyingWriteAfterWriter", W, SR | SW, R, SR, false},
    {"ExclusiveBlocksReader", R, 0, R, SR | SW | SD, false},
    {"ReaderAfterExclusiveWriter", W, 0, R, SR | SW, false},
    {"DeleteNeedsShareDelete", R, SR | SW, D, SR | SW | SD, false},
    {"DeleteWithShareDelete", R, SR | SW | SD, D, SR | SW | SD, true},
    {"AttributesOnlyIgnoresExclusive", R | W, 0, A, 0, true},
    {"AttributesOnlyDoesNotBlock", A, 0, R | W, 0, true},
    {"WritersSharingWrite", W, SR | SW, W, SR | SW, true},
    {"SecondDeniesWhatFirstHas", R, SR | SW | SD, R, SW, false},
    // An exclusive writer takes and tests in one lock; it must still see every earlier open
    // that touches data, whatever that open shares.
    {"ExclusiveWriterAfterReader", R, SR | SW | SD, W, 0, false},
    {"ExclusiveWriterAfterDeleter", D, SR | SW | SD, W | D, 0, false},
    {"ExclusiveWriterAfterWriter", W, SR | SW | SD, W, 0, false},
    {"ExclusiveWritersExcludeEachOther", W | D, 0, W | D, 0, false},
    {"ExclusiveReaderAfterExclusiveWriter", W, 0, R, 0, false},
    {"ExclusiveWriterAfterExclusiveReader", R, 0, W, 0, false},
};

class ShareMatrixTest : public FilesTest, public ::testing::WithParamInterface<ShareCase> {};

// C:\Many\f0, f1, ... made and closed, enough to take the process's bookkeeping of open files
// past a round.
::testing::AssertionResult MakeManyFiles() {
    for (int i = 0; i < 5000; ++i) {
        const std::u16string name = u"C:\\Many\\f" + kav::files::FromUtf8(std::to_string(i));
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return ::testing::AssertionFailure() << i << ": " << DescribeError(GetLastError());
        CloseHandle(h);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST_P(ShareMatrixTest, SecondOpenFollowsShareRules) {
    const auto& c = GetParam();
    ASSERT_TRUE(WriteText(u"C:\\shared.dat", "data"));
    HANDLE h1 = CreateFileW(u"C:\\shared.dat", c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h1, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
    HANDLE h2 = CreateFileW(u"c:\\SHARED.dat", c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD err = GetLastError();
    EXPECT_EQ(h2 != INVALID_HANDLE_VALUE, c.secondOpens) << DescribeError(err);
    if (h2 == INVALID_HANDLE_VALUE) {
        EXPECT_EQ(err, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    } else {
        CloseHandle(h2);
    }
    CloseHandle(h1);
    // Closing the first handle lifts every restriction it set.
    HANDLE h3 = CreateFileW(u"C:\\shared.dat", c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h3, INVALID_HANDLE_VALUE);
    CloseHandle(h3);
}

INSTANTIATE_TEST_SUITE_P(Matrix, ShareMatrixTest, ::testing::ValuesIn(kShareCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FilesTest, DeleteOnCloseRemovesAtLastCloseAndRefusesReopen) {
    HANDLE h = CreateFileW(u"C:\\temp.lck", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE dup = nullptr;
    ASSERT_WIN32_OK(
        DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    HANDLE reader =
        CreateFileW(u"C:\\temp.lck", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    CloseHandle(dup);
    // Last handle of the delete-on-close open is gone, another open remains: delete pending.
    EXPECT_WIN32_FAIL(
        CreateFileW(u"C:\\temp.lck", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE,
        ERROR_ACCESS_DENIED);
    EXPECT_NE(GetFileAttributesW(u"C:\\temp.lck"), INVALID_FILE_ATTRIBUTES);
    CloseHandle(reader);
    EXPECT_WIN32_FAIL(GetFileAttributesW(u"C:\\temp.lck") != INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND);
}

// A delete-on-close file renamed while open goes under its new name at its last close; the file
// put under its old name meanwhile is another file and stays.
TEST_F(FilesTest, DeleteOnCloseFollowsARenameAndSparesTheOldName) {
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(u"C:\\first.lck", GENERIC_READ | GENERIC_WRITE, all, nullptr, CREATE_NEW,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
    ASSERT_WIN32_OK(MoveFileW(u"C:\\first.lck", u"C:\\moved.lck"));
    ASSERT_TRUE(WriteText(u"C:\\first.lck", "another"));
    CloseHandle(h);
    EXPECT_WIN32_FAIL(GetFileAttributesW(u"C:\\moved.lck") != INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadText(u"C:\\first.lck"), "another");
}

// A settings run makes and lets go a lock file for every group it handles. The note that lets
// the next boot finish a dead holder's delete is written into a file kept open, never removed:
// removing a file that held data waits for the disk on a host that discards freed blocks.
TEST_F(FilesTest, ALockFileLetGoRemovesNothingButItself) {
    auto makeAndLetGo = [](const char16_t* path) {
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    };
    makeAndLetGo(u"C:\\first.lock");  // the notes' folder and the first note are made
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    Machine().InstallFaults(plan);
    makeAndLetGo(u"C:\\second.lock");
    Machine().InstallFaults(nullptr);
    using kav::core::HostOp;
    EXPECT_EQ(plan->Count(HostOp::Unlink), 1u);  // the lock file
    EXPECT_EQ(plan->Count(HostOp::MakeDir), 0u);
    // The note is written where it lies: no name is renamed for it, and it stays there when the
    // file goes (the next note overwrites it).
    EXPECT_EQ(plan->Count(HostOp::Rename), 0u);
    EXPECT_EQ(plan->Count(HostOp::Write), 1u);
    // The new file's metadata and descriptor are written once each, the delete-on-close mark
    // with them: the share bytes are held before the mark is there to be seen.
    EXPECT_EQ(plan->Count(HostOp::SetXattr), 2u);
    EXPECT_EQ(GetFileAttributesW(u"C:\\second.lock"), INVALID_FILE_ATTRIBUTES);
}

namespace {

// The descriptor attribute of a host file as the host holds it; empty when it has none.
std::string DescriptorAttributeOf(const std::string& hostPath) {
    std::string value(4096, '\0');
    const ssize_t n = ::getxattr(hostPath.c_str(), "user.kav.sd", value.data(), value.size());
    value.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return value;
}

}  // namespace

// A lock file made and let go per group would alone hold its descriptor's attribute block: the
// host would take a block at each create and free it at each last close, and a host that
// discards freed blocks at once (no journal, mounted with discard) makes that close wait for the
// disk. A pin in the volume's store holds the same descriptor, so the host shares that block with
// the lock files and keeps it; a pin lost is made again, one the host refuses costs only that.
TEST_F(FilesTest, ALockFileSharesItsDescriptorWithAPinThatOutlivesIt) {
    const std::string lock = HostPath(u"C:\\group.lock");
    const std::filesystem::path pins = std::filesystem::path(lock).parent_path() / "kav:store" / "d";
    HANDLE h = CreateFileW(u"C:\\group.lock", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
    const std::string sd = DescriptorAttributeOf(lock);
    if (sd.empty()) {
        CloseHandle(h);
        GTEST_SKIP() << "the host keeps no user attributes here";
    }
    std::string pin;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(pins, ec))
        if (DescriptorAttributeOf(entry.path().string()) == sd) pin = entry.path().string();
    ASSERT_FALSE(pin.empty()) << "no pin holds the lock file's descriptor";
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesW(u"C:\\group.lock"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(DescriptorAttributeOf(pin), sd);  // the pin stays for the next lock file

    // A pin lost is made again by a lock file made minutes later: the pin is looked at again then.
    ASSERT_TRUE(std::filesystem::remove(pin));
    auto later = std::make_shared<kav::core::CFaultPlan>();
    later->AdvanceHostClock(2LL * 60 * 10000000);
    Machine().InstallFaults(later);
    h = CreateFileW(u"C:\\group.lock", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                    nullptr);
    Machine().InstallFaults(nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(DescriptorAttributeOf(pin), sd);

    // A lock file on a share leaves the share as its users see it: the pin is the system volume's.
    h = CreateFileW(u"\\\\store\\profiles$\\group.lock", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                    FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
    const std::string onShare = DescriptorAttributeOf(HostPath(u"\\\\store\\profiles$\\group.lock"));
    CloseHandle(h);
    EXPECT_FALSE(std::filesystem::exists(m_store / "kav:store")) << "a pin was left on the share";
    struct stat shareSt {}, homeSt {};
    if (::stat(m_store.c_str(), &shareSt) == 0 && ::stat(pins.c_str(), &homeSt) == 0 &&
        shareSt.st_dev == homeSt.st_dev) {
        bool pinned = false;
        for (const auto& entry : std::filesystem::directory_iterator(pins, ec))
            pinned = pinned || DescriptorAttributeOf(entry.path().string()) == onShare;
        EXPECT_TRUE(pinned) << "no pin in the system volume holds the share's lock file's descriptor";
    }

    // A store that refuses the pin of another descriptor leaves the lock as it was.
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->FailUnder(kav::core::HostOp::Open, pins.string(), EACCES);
    Machine().InstallFaults(plan);
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Other", nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    PSECURITY_DESCRIPTOR own = nullptr;
    ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;FA;;;WD)", SDDL_REVISION_1,
                                                                         &own, nullptr));
    sa.lpSecurityDescriptor = own;
    h = CreateFileW(u"C:\\Other\\group.lock", GENERIC_WRITE, 0, &sa, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                    nullptr);
    const DWORD rc = GetLastError();
    Machine().InstallFaults(nullptr);
    LocalFree(own);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << DescribeError(rc);
    const std::string other = DescriptorAttributeOf(HostPath(u"C:\\Other\\group.lock"));
    EXPECT_FALSE(other.empty());
    EXPECT_NE(other, sd);
    for (const auto& entry : std::filesystem::directory_iterator(pins))
        EXPECT_NE(DescriptorAttributeOf(entry.path().string()), other) << "the refused pin was made";
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesW(u"C:\\Other\\group.lock"), INVALID_FILE_ATTRIBUTES);
}

// Delete on close after the process opened and closed thousands of files (a tree copy), when
// the entries it keeps of closed files have been swept and reused: an old file opened again and
// new ones each go at their own last close, and a file opened and closed between stays.
TEST_F(FilesTest, DeleteOnCloseWaitsForTheSameFilesOpensAfterManyOthers) {
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Many", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\Many\\old.txt", "o"));
    ASSERT_TRUE(MakeManyFiles());
    for (const char16_t* file : {u"C:\\Many\\old.txt", u"C:\\Many\\f1", u"C:\\Many\\new.txt"}) {
        SCOPED_TRACE(Narrow(file));
        HANDLE doomed = CreateFileW(file, GENERIC_READ | GENERIC_WRITE, all, nullptr, OPEN_ALWAYS,
                                    FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        ASSERT_NE(doomed, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
        HANDLE reader = CreateFileW(file, GENERIC_READ, all, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
        // A file opened and closed meanwhile is another file: its close decides nothing here.
        HANDLE other = CreateFileW(u"C:\\Many\\f2", GENERIC_READ, all, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        CloseHandle(other);
        CloseHandle(doomed);
        EXPECT_NE(GetFileAttributesW(file), INVALID_FILE_ATTRIBUTES);  // the reader still has it
        CloseHandle(reader);
        EXPECT_WIN32_FAIL(GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND);
    }
    EXPECT_NE(GetFileAttributesW(u"C:\\Many\\f2"), INVALID_FILE_ATTRIBUTES);
}

// A delete mark set through a handle lives only in what the process keeps of the open file: it
// holds while thousands of other files are opened and closed around it (what is kept of closed
// files is swept meanwhile), and the file goes at its last close.
TEST_F(FilesTest, DeletePendingHoldsWhileManyOtherFilesComeAndGo) {
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const char16_t* doomed = u"C:\\Many\\doomed.txt";
    ASSERT_TRUE(WriteText(doomed, "x"));
    HANDLE marker = CreateFileW(doomed, DELETE, all, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE reader = CreateFileW(doomed, GENERIC_READ, all, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(marker, INVALID_HANDLE_VALUE);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    FILE_DISPOSITION_INFO info = {TRUE};
    ASSERT_WIN32_OK(SetFileInformationByHandle(marker, FileDispositionInfo, &info, sizeof(info)));
    CloseHandle(marker);
    ASSERT_TRUE(MakeManyFiles());
    EXPECT_WIN32_FAIL(CreateFileW(doomed, GENERIC_READ, all, nullptr, OPEN_EXISTING, 0, nullptr) !=
                          INVALID_HANDLE_VALUE,
                      ERROR_ACCESS_DENIED);
    EXPECT_NE(GetFileAttributesW(doomed), INVALID_FILE_ATTRIBUTES);
    CloseHandle(reader);
    EXPECT_WIN32_FAIL(GetFileAttributesW(doomed) != INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, DispositionInfoMarksDeletePending) {
    ASSERT_TRUE(WriteText(u"C:\\doomed.txt", "x"));
    HANDLE h = CreateFileW(u"C:\\doomed.txt", DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    FILE_DISPOSITION_INFO info = {TRUE};
    ASSERT_WIN32_OK(SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof(info)));
    EXPECT_WIN32_FAIL(CreateFileW(u"C:\\doomed.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE,
                      ERROR_ACCESS_DENIED);
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesW(u"C:\\doomed.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FilesTest, DeleteRefusesReadOnlyAndFilesInUse) {
    ASSERT_TRUE(WriteText(u"C:\\ro.txt", "x"));
    ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_WIN32_FAIL(DeleteFileW(u"C:\\ro.txt"), ERROR_ACCESS_DENIED);
    EXPECT_WIN32_FAIL(CreateFileW(u"C:\\ro.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr) !=
                          INVALID_HANDLE_VALUE,
                      ERROR_ACCESS_DENIED);
    ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_WIN32_OK(DeleteFileW(u"C:\\ro.txt"));

    ASSERT_TRUE(WriteText(u"C:\\busy.txt", "x"));
    HANDLE h =
        CreateFileW(u"C:\\busy.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_WIN32_FAIL(DeleteFileW(u"C:\\busy.txt"), ERROR_SHARING_VIOLATION);
    EXPECT_WIN32_FAIL(MoveFileW(u"C:\\busy.txt", u"C:\\moved.txt"), ERROR_SHARING_VIOLATION);
    EXPECT_WIN32_OK(
        CopyFileW(u"C:\\busy.txt", u"C:\\copy.txt", FALSE));  // a reader that shares read allows copies
    CloseHandle(h);
    h = CreateFileW(u"C:\\busy.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_WIN32_FAIL(CopyFileW(u"C:\\busy.txt", u"C:\\copy2.txt", FALSE), ERROR_SHARING_VIOLATION);
    CloseHandle(h);
    EXPECT_WIN32_OK(DeleteFileW(u"C:\\busy.txt"));
    EXPECT_WIN32_FAIL(DeleteFileW(u"C:\\busy.txt"), ERROR_FILE_NOT_FOUND);
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\dir", nullptr));
    EXPECT_WIN32_FAIL(DeleteFileW(u"C:\\dir"), ERROR_ACCESS_DENIED);
    EXPECT_WIN32_FAIL(RemoveDirectoryW(u"C:\\copy.txt"), ERROR_DIRECTORY);
}

// ---- Two Linux processes -------------------------------------------------------------------

class CrossProcessTest : public FilesTest {
protected:
    // Starts the helper machine holding `path` on the shared store with the given open.
    bool StartHolder(CHelperProcess& p, const std::string& path, DWORD access, DWORD share, DWORD flags = 0) {
        char a[16], s[16], f[16];
        std::snprintf(a, sizeof(a), "%x", access);
        std::snprintf(s, sizeof(s), "%x", share);
        std::snprintf(f, sizeof(f), "%x", flags);
        if (!p.Start({KAV_FILES_SHARE_HELPER, (TempDir() / ("PC2-" + std::to_string(m_helpers++))).string(),
                      m_store.string(), path, a, s, f}))
            return false;
        return p.ReadLine() == "OPEN 0";
    }
    DWORD TryOpen(const std::u16string& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
        HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        CloseHandle(h);
        return ERROR_SUCCESS;
    }
    int m_helpers = 0;
};

TEST_F(CrossProcessTest, ShareModesHoldAcrossProcessesAndDieWithTheHolder) {
    const std::u16string file = u"\\\\store\\profiles$\\alice\\NTUSER.DAT";
    ASSERT_TRUE(WriteText(file, "hive"));
    CHelperProcess holder;
    ASSERT_TRUE(
        StartHolder(holder, "\\\\store\\profiles$\\alice\\ntuser.dat", GENERIC_READ | GENERIC_WRITE, 0));
    EXPECT_EQ(TryOpen(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE),
              static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(TryOpen(file, FILE_READ_ATTRIBUTES, 0), static_cast<DWORD>(ERROR_SUCCESS));
    holder.Kill();  // a holder that dies releases its locks
    EXPECT_EQ(TryOpen(file, GENERIC_READ, 0), static_cast<DWORD>(ERROR_SUCCESS));

    CHelperProcess reader;
    ASSERT_TRUE(
        StartHolder(reader, "\\\\STORE\\PROFILES$\\ALICE\\NTUSER.DAT", GENERIC_READ, FILE_SHARE_READ));
    EXPECT_EQ(TryOpen(file, GENERIC_READ, FILE_SHARE_READ), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(TryOpen(file, GENERIC_WRITE, FILE_SHARE_READ), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(TryOpen(file, GENERIC_READ | GENERIC_WRITE, 0), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    reader.WriteLine("close");
    EXPECT_EQ(reader.ReadLine(), "CLOSED");
    EXPECT_EQ(reader.Finish(), 0);
    EXPECT_EQ(TryOpen(file, GENERIC_WRITE, 0), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(CrossProcessTest, LockFileWithDeleteOnCloseGuardsTheStore) {
    const std::u16string lock = u"\\\\store\\profiles$\\alice.lock";
    CHelperProcess other;
    ASSERT_TRUE(StartHolder(other, "\\\\store\\profiles$\\alice.lock", GENERIC_READ | GENERIC_WRITE, 0,
                            FILE_FLAG_DELETE_ON_CLOSE));
    EXPECT_EQ(TryOpen(lock, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS),
              static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    other.WriteLine("close");
    EXPECT_EQ(other.ReadLine(), "CLOSED");
    other.Finish();
    EXPECT_EQ(GetFileAttributesW(lock.c_str()), INVALID_FILE_ATTRIBUTES);
    HANDLE mine = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    CHelperProcess late;
    ASSERT_TRUE(late.Start({KAV_FILES_SHARE_HELPER, (TempDir() / "PC3").string(), m_store.string(),
                            "\\\\store\\profiles$\\alice.lock", "c0000000", "0", "4000000"}));
    EXPECT_EQ(late.ReadLine(), "OPEN 32");
    late.WriteLine("close");
    late.Finish();
    CloseHandle(mine);
    EXPECT_EQ(GetFileAttributesW(lock.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(CrossProcessTest, DeletePendingIsSeenByTheOtherProcess) {
    const std::u16string file = u"\\\\store\\profiles$\\pending.tmp";
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, all, nullptr, CREATE_NEW,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CHelperProcess other;
    ASSERT_TRUE(StartHolder(other, "\\\\store\\profiles$\\pending.tmp", GENERIC_READ, all));
    CloseHandle(h);  // the other process still has it open: the delete waits for it
    EXPECT_EQ(TryOpen(file, GENERIC_READ, all), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    other.WriteLine("close");
    EXPECT_EQ(other.ReadLine(), "CLOSED");
    other.Finish();
    EXPECT_EQ(TryOpen(file, GENERIC_READ, all), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// ---- Fault switches -------------------------------------------------------------------------

TEST_F(FilesTest, FaultSwitchesGiveWindowsErrors) {
    auto* faults = kav::files::FileFaults(Machine());
    ASSERT_NE(faults, nullptr);
    const std::u16string share = u"\\\\store\\profiles$";
    ASSERT_TRUE(WriteText(share + u"\\f.txt", "x"));
    HANDLE open = CreateFileW((share + u"\\f.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    faults->SetUnreachable(share, true);
    EXPECT_WIN32_FAIL(GetFileAttributesW((share + u"\\f.txt").c_str()) != INVALID_FILE_ATTRIBUTES,
                      ERROR_BAD_NETPATH);
    EXPECT_WIN32_FAIL(CreateFileW((share + u"\\g.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                                  nullptr) != INVALID_HANDLE_VALUE,
                      ERROR_BAD_NETPATH);
    char buf[4];
    DWORD n;
    EXPECT_WIN32_FAIL(ReadFile(open, buf, 1, &n, nullptr), ERROR_NETNAME_DELETED);
    faults->SetUnreachable(share, false);
    EXPECT_WIN32_OK(ReadFile(open, buf, 1, &n, nullptr));
    CloseHandle(open);

    faults->SetFull(share, true);
    EXPECT_WIN32_FAIL(CreateFileW((share + u"\\g.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                                  nullptr) != INVALID_HANDLE_VALUE,
                      ERROR_DISK_FULL);
    ASSERT_TRUE(WriteText(u"C:\\src.bin", "data"));
    EXPECT_WIN32_FAIL(CopyFileW(u"C:\\src.bin", (share + u"\\s.bin").c_str(), FALSE), ERROR_DISK_FULL);
    faults->SetFull(share, false);

    ASSERT_EQ(faults->HoldOpen(share + u"\\f.txt", GENERIC_READ, 0), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_WIN32_FAIL(CreateFileW((share + u"\\F.TXT").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE,
                      ERROR_SHARING_VIOLATION);
    faults->Release(share + u"\\f.txt");
    EXPECT_EQ(ReadText(share + u"\\f.txt"), "x");

    // Unknown servers and shares: 53 and 67.
    EXPECT_WIN32_FAIL(GetFileAttributesW(u"\\\\nohost\\x\\f") != INVALID_FILE_ATTRIBUTES, ERROR_BAD_NETPATH);
    EXPECT_WIN32_FAIL(GetFileAttributesW(u"\\\\store\\other$\\f") != INVALID_FILE_ATTRIBUTES,
                      ERROR_BAD_NET_NAME);
}

// A slow share's delays are machine time: on the virtual clock an open or a read there waits
// until the clock has moved the delay on, and no longer.
TEST_F(FilesTest, SlowShareDelaysOpensAndReadsByTheMachineClock) {
    auto* faults = kav::files::FileFaults(Machine());
    ASSERT_NE(faults, nullptr);
    const std::u16string share = u"\\\\store\\profiles$";
    const std::u16string file = share + u"\\f.txt";
    ASSERT_TRUE(WriteText(file, "x"));
    EXPECT_EQ(faults->SetDelays(u"\\\\store\\other$", 1, 1), static_cast<DWORD>(ERROR_BAD_NET_NAME));
    EXPECT_EQ(faults->SetUnreachable(u"Q:", true), static_cast<DWORD>(ERROR_BAD_NET_NAME));
    EXPECT_TRUE(faults->FaultsInForce().empty());

    // Runs `body` on a machine thread; the machine time it took once the clock, moved on by
    // `stepMs` whenever the thread waits, let it finish.
    auto timed = [&](const std::function<void()>& body, ULONGLONG stepMs) {
        std::atomic<bool> done{false};
        ULONGLONG took = 0;
        const size_t others = Clock().TimedWaiters();
        std::thread t([&] {
            kav::core::CThreadScope scope(m_process);
            const ULONGLONG start = GetTickCount64();
            body();
            took = GetTickCount64() - start;
            done = true;
        });
        for (int i = 0; i < 10 && !done.load(); ++i) {
            if (!Clock().WaitForTimedWaiters(others + 1, 1000)) continue;
            Clock().AdvanceMs(stepMs);
        }
        t.join();
        return took;
    };
    ASSERT_EQ(faults->SetDelays(share + u"\\", 60000, 0), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE h = INVALID_HANDLE_VALUE;
    ULONGLONG took = timed([&] { h = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr); },
                           60000);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_GE(took, 60000u);
    EXPECT_EQ(took % 60000, 0u);  // whole delays: nothing else on the way waited

    ASSERT_EQ(faults->SetDelays(share, 0, 90000), static_cast<DWORD>(ERROR_SUCCESS));
    const auto in = faults->FaultsInForce();
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].root, share);
    EXPECT_EQ(in[0].perPathCallMs, 0u);
    EXPECT_EQ(in[0].perReadMs, 90000u);
    char buf[4] = {};
    DWORD n = 0;
    took = timed([&] { EXPECT_WIN32_OK(ReadFile(h, buf, sizeof buf, &n, nullptr)); }, 90000);
    EXPECT_GE(took, 90000u);
    EXPECT_EQ(took % 90000, 0u);
    EXPECT_EQ(std::string(buf, n), "x");
    // Gone while the read waited: the read fails as I/O on a share that went away does.
    DWORD rc = 0;
    const size_t others = Clock().TimedWaiters();
    std::thread reader([&] {
        kav::core::CThreadScope scope(m_process);
        rc = ReadFile(h, buf, sizeof buf, &n, nullptr) ? ERROR_SUCCESS : GetLastError();
    });
    ASSERT_TRUE(Clock().WaitForTimedWaiters(others + 1, 5000));
    EXPECT_EQ(faults->SetUnreachable(share, true), static_cast<DWORD>(ERROR_SUCCESS));
    Clock().AdvanceMs(90000);
    reader.join();
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_NETNAME_DELETED));
    CloseHandle(h);
    faults->ClearAll();
    EXPECT_TRUE(faults->FaultsInForce().empty());
}

TEST_F(FilesTest, TwoMachinesInOneProcessShareTheStoreLocks) {
    auto pc2 = BootMachine("PC2", "[shares]\n\\\\store\\profiles$=" + m_store.string() + "\n");
    ASSERT_TRUE(pc2);
    const std::u16string lock = u"\\\\store\\profiles$\\bob.lock";
    HANDLE held = INVALID_HANDLE_VALUE;
    {
        kav::core::CThreadScope onPc2(pc2->SystemProcess());
        held = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    EXPECT_WIN32_FAIL(CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_FLAG_DELETE_ON_CLOSE, nullptr) != INVALID_HANDLE_VALUE,
                      ERROR_SHARING_VIOLATION);
    // A slow store still answers, only later.
    kav::files::FileFaults(Machine())->SetSlow(u"\\\\store\\profiles$", 1);
    EXPECT_NE(GetFileAttributesW(lock.c_str()), INVALID_FILE_ATTRIBUTES);
    kav::files::FileFaults(Machine())->SetSlow(u"\\\\store\\profiles$", 0);
    {
        kav::core::CThreadScope onPc2(pc2->SystemProcess());
        CloseHandle(held);
    }
    EXPECT_EQ(GetFileAttributesW(lock.c_str()), INVALID_FILE_ATTRIBUTES);
    HANDLE mine = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    EXPECT_NE(mine, INVALID_HANDLE_VALUE);
    CloseHandle(mine);
}

TEST_F(FilesTest, ExclusiveLockFileGivesMutualExclusionBetweenThreads) {
    const std::u16string lock = u"\\\\store\\profiles$\\race.lock";
    std::atomic<int> inside{0}, entries{0}, overlaps{0};
    constexpr int kThreads = 4, kRounds = 40;
    std::vector<std::shared_ptr<kav::core::KWaitable>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(kav::core::StartSystemThread(m_process, [&, t] {
            std::mt19937 rng(t);
            for (int i = 0; i < kRounds; ++i) {
                HANDLE h;
                // Retry until the lock is ours, as the store lock does (with a short random pause).
                while ((h = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                        FILE_FLAG_DELETE_ON_CLOSE, nullptr)) == INVALID_HANDLE_VALUE) {
                    if (GetLastError() != ERROR_SHARING_VIOLATION && GetLastError() != ERROR_ACCESS_DENIED)
                        return DWORD{1};
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
                }
                if (inside.fetch_add(1) != 0) ++overlaps;
                ++entries;
                inside.fetch_sub(1);
                CloseHandle(h);
            }
            return DWORD{0};
        }));
    }
    kav::core::WaitObjects(threads, true, INFINITE);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(entries.load(), kThreads * kRounds);
    EXPECT_EQ(GetFileAttributesW(lock.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Threads each holding a file exclusively while they open and close thousands of others at once:
// what the process keeps of open files is swept and reused under all of them meanwhile, and no
// thread's hold is lost to another's sweep (the others' opens of it stay refused throughout).
TEST_F(FilesTest, ExclusiveHoldsSurviveOtherThreadsOpeningThousandsOfFiles) {
    constexpr int kThreads = 4, kFiles = 1500, kCheckEvery = 100;
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Many", nullptr));
    auto held = [](int t) { return u"C:\\Many\\held" + kav::files::FromUtf8(std::to_string(t)); };
    std::atomic<int> ready{0}, finished{0}, leaks{0}, failures{0};
    std::vector<std::shared_ptr<kav::core::KWaitable>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(kav::core::StartSystemThread(m_process, [&, t] {
            HANDLE mine = CreateFileW(held(t).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      0, nullptr);
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            if (mine == INVALID_HANDLE_VALUE) {
                ++failures;
                return DWORD{1};
            }
            for (int i = 0; i < kFiles; ++i) {
                const std::u16string name =
                    u"C:\\Many\\t" + kav::files::FromUtf8(std::to_string(t) + "-" + std::to_string(i));
                HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
                if (h == INVALID_HANDLE_VALUE)
                    ++failures;
                else
                    CloseHandle(h);
                if (i % kCheckEvery) continue;
                for (int other = 0; other < kThreads; ++other) {
                    HANDLE o =
                        CreateFileW(held(other).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
                    if (o != INVALID_HANDLE_VALUE) {
                        ++leaks;
                        CloseHandle(o);
                    } else if (GetLastError() != ERROR_SHARING_VIOLATION) {
                        ++failures;
                    }
                }
            }
            // Held until every thread's checks are done.
            ++finished;
            while (finished.load() < kThreads) std::this_thread::yield();
            CloseHandle(mine);
            return DWORD{0};
        }));
    }
    kav::core::WaitObjects(threads, true, INFINITE);
    EXPECT_EQ(ready.load(), kThreads);
    EXPECT_EQ(leaks.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        HANDLE h = CreateFileW(held(t).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << t;
        CloseHandle(h);
    }
}
