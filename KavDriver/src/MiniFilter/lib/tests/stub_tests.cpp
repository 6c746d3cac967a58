// Stub files made by the library and filled through the driver's held opens: the stub's reparse
// data, size, attributes and times; the fill from the store; one fill for many openers; a store
// that cannot be read leaves the stub for a later open; and stubs trusted only under their key.
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "core/faultplan.h"
#include "files/faults.h"
#include "support/stub_fixture.h"

namespace kavlib::testing {
namespace {

constexpr ULONGLONG kFiveGb = 5ull << 30;

FILETIME Time(ULONGLONG value) {
    return FILETIME{DWORD(value), DWORD(value >> 32)};
}
ULONGLONG Quad(const FILETIME& t) {
    return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

using StubFileTest = StubServingTest;

TEST_F(StubFileTest, AStubHasTheRecordsSizeTimesAndAttributesNoDataAndSignedReparseData) {
    WIN32_FIND_DATAW record{};
    record.dwFileAttributes =
        FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    record.ftCreationTime = Time(132000000000000000ull);
    record.ftLastAccessTime = Time(132000000100000000ull);
    record.ftLastWriteTime = Time(132000000200000000ull);
    record.nFileSizeHigh = DWORD(kFiveGb >> 32);
    record.nFileSizeLow = DWORD(kFiveGb);
    DWORD result = ~0u;
    AsService([&] { result = KAVJIT_CreateReparseTaggedFile(kStub, &record, m_context); });
    ASSERT_EQ(result, ERROR_SUCCESS);

    WIN32_FILE_ATTRIBUTE_DATA info{};
    ASSERT_WIN32_OK(GetFileAttributesExW(kStub, GetFileExInfoStandard, &info));
    EXPECT_EQ((ULONGLONG(info.nFileSizeHigh) << 32) | info.nFileSizeLow, kFiveGb);
    EXPECT_EQ(info.dwFileAttributes,
              record.dwFileAttributes | FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(Quad(info.ftCreationTime), Quad(record.ftCreationTime));
    EXPECT_EQ(Quad(info.ftLastAccessTime), Quad(record.ftLastAccessTime));
    EXPECT_EQ(Quad(info.ftLastWriteTime), Quad(record.ftLastWriteTime));
    AsService([&] {
        HANDLE h = CreateFileW(kStub, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FILE_STANDARD_INFO standard{};
        ASSERT_WIN32_OK(GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard));
        EXPECT_LT(standard.AllocationSize.QuadPart, 1 << 20) << "a stub holds no data";
        CloseHandle(h);
    });

    // Tag, data length, GUID, owner, HMAC length, the HMAC of the stub's path, the path.
    const std::u16string path = kStub;
    const std::vector<BYTE> buffer = ReparseBuffer(kStub);
    ASSERT_EQ(buffer.size(), 27 + 64 + 2 * path.size());
    uint32_t tag = 0;
    uint16_t dataLength = 0, hmacLength = 0;
    std::memcpy(&tag, &buffer[0], 4);
    std::memcpy(&dataLength, &buffer[4], 2);
    std::memcpy(&hmacLength, &buffer[25], 2);
    EXPECT_EQ(tag, 0x36u);
    EXPECT_EQ(dataLength, 67 + 2 * path.size());
    EXPECT_EQ(std::memcmp(&buffer[8], &kStubGuid, sizeof(GUID)), 0);
    EXPECT_EQ(buffer[24], 'K');
    EXPECT_EQ(hmacLength, 64);
    const std::vector<BYTE> hmac = Hmac(m_context, kStub);
    EXPECT_EQ(std::memcmp(&buffer[27], hmac.data(), 64), 0);
    EXPECT_EQ(std::memcmp(&buffer[91], path.data(), 2 * path.size()), 0);
    EXPECT_TRUE(Verifies());

    // Made with the sparse flag off, a new stub keeps its size of 0 and is not sparse.
    const char16_t* plain = u"C:\\Users\\a\\plain.txt";
    AsService([&] { result = KAVJIT_CreateReparseTaggedFileEx(plain, &record, m_context, FALSE); });
    ASSERT_EQ(result, ERROR_SUCCESS);
    ASSERT_WIN32_OK(GetFileAttributesExW(plain, GetFileExInfoStandard, &info));
    EXPECT_EQ(info.nFileSizeLow, 0u);
    EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE, 0u);
    EXPECT_TRUE(Verifies(plain));
}

// A stub is made in one metadata write, with its tag, and one setting of its times; killed at
// any disk change on the way, it leaves no file, a file without metadata as a create killed
// before its own write leaves it (empty, not tagged: nothing that passes for its source), or a
// stub; making it again, as the next logon does, gives the whole stub.
TEST_F(StubFileTest, AStubIsWrittenOnceAndAKillOnTheWayLeavesNothingThatPassesForItsSource) {
    WIN32_FIND_DATAW record{};
    record.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN;
    record.ftCreationTime = Time(132000000000000000ull);
    record.ftLastAccessTime = Time(132000000100000000ull);
    record.ftLastWriteTime = Time(132000000200000000ull);
    record.nFileSizeLow = 300000;
    auto make = [&](const std::u16string& path) {
        DWORD result = ~0u;
        AsService([&] { result = KAVJIT_CreateReparseTaggedFile(path.c_str(), &record, m_context); });
        return result;
    };
    auto expectWhole = [&](const std::u16string& path) {
        WIN32_FILE_ATTRIBUTE_DATA info{};
        ASSERT_WIN32_OK(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info));
        EXPECT_EQ(info.nFileSizeLow, record.nFileSizeLow);
        EXPECT_EQ(info.dwFileAttributes,
                  record.dwFileAttributes | FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_REPARSE_POINT);
        EXPECT_EQ(Quad(info.ftCreationTime), Quad(record.ftCreationTime));
        EXPECT_EQ(Quad(info.ftLastAccessTime), Quad(record.ftLastAccessTime));
        EXPECT_EQ(Quad(info.ftLastWriteTime), Quad(record.ftLastWriteTime));
        EXPECT_TRUE(Verifies(path.c_str()));
    };

    {
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        Machine().InstallFaults(plan);
        ASSERT_EQ(make(kStub), ERROR_SUCCESS);
        Machine().InstallFaults(nullptr);
        EXPECT_EQ(plan->Count(kav::core::HostOp::SetTimes), 1u);
        // The header and the descriptor, each once.
        EXPECT_EQ(plan->Count(kav::core::HostOp::SetXattr), 2u);
        expectWhole(kStub);
    }
    {
        // The next stub of a logon, in a folder the first one's create listed: every host call of
        // it, by kind. What it writes is the floor's (the file, its metadata once, its size, its
        // times); the rest is its share lock and the looks the open and the folder cache take.
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        Machine().InstallFaults(plan);
        ASSERT_EQ(make(u"C:\\Users\\a\\next.txt"), ERROR_SUCCESS);
        Machine().InstallFaults(nullptr);
        using kav::core::HostOp;
        // The most of each kind; none of any other. Here the service's thread is new to the
        // folder, so the folder is opened (an open and its stat) for the create, where a logon's
        // walk keeps it open from one stub to the next.
        const std::map<HostOp, uint64_t> most = {
            {HostOp::Open, 2},     {HostOp::Stat, 4},     {HostOp::GetXattr, 1}, {HostOp::Lock, 1},
            {HostOp::SetXattr, 2}, {HostOp::Truncate, 1}, {HostOp::SetTimes, 1}, {HostOp::Close, 1}};
        for (int op = 0; op < static_cast<int>(HostOp::Count); ++op) {
            const auto kind = static_cast<HostOp>(op);
            const auto found = most.find(kind);
            EXPECT_LE(plan->Count(kind), found == most.end() ? 0 : found->second) << "host call kind " << op;
        }
        // What the file takes it takes once.
        for (HostOp kind : {HostOp::SetXattr, HostOp::Truncate, HostOp::SetTimes})
            EXPECT_EQ(plan->Count(kind), most.at(kind)) << "host call kind " << static_cast<int>(kind);
        expectWhole(u"C:\\Users\\a\\next.txt");
    }

    bool finished = false;
    for (uint64_t at = 1; !finished && at < 100; ++at) {
        SCOPED_TRACE(::testing::Message() << "killed at disk change " << at);
        const std::u16string path = u"C:\\Users\\a\\cut" + kav::testing::Wide(std::to_string(at)) + u".txt";
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        plan->CrashAt(kav::core::HostOp::AnyMutation, at);
        Machine().InstallFaults(plan);
        finished = make(path) == ERROR_SUCCESS && !plan->Crashed();
        Machine().InstallFaults(nullptr);
        WIN32_FILE_ATTRIBUTE_DATA info{};
        if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) {
            if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                EXPECT_TRUE(Verifies(path.c_str()));
            } else {
                EXPECT_EQ(info.dwFileAttributes, DWORD(FILE_ATTRIBUTE_NORMAL)) << "no metadata written";
                EXPECT_EQ(info.nFileSizeLow, 0u);
                EXPECT_NE(Quad(info.ftLastWriteTime), Quad(record.ftLastWriteTime));
            }
        }
        ASSERT_EQ(make(path), ERROR_SUCCESS);
        expectWhole(path);
    }
    EXPECT_TRUE(finished);
}

TEST_F(StubFileTest, OnlyTheStubsOwnPathUnderItsKeyVerifies) {
    WriteText(kSource, "store bytes");
    ASSERT_EQ(MakeStub(), ERROR_SUCCESS);
    // The same reparse data on another file, a stub signed for its source, another user's key,
    // and a file with no tag: none verifies.
    const char16_t* copy = u"C:\\Users\\a\\copy.txt";
    WriteText(copy, "");
    std::vector<BYTE> data = ReparseBuffer(kStub);
    AsService([&] {
        HANDLE h = CreateFileW(copy, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD done = 0;
        ASSERT_WIN32_OK(DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(), DWORD(data.size()), nullptr,
                                        0, &done, nullptr));
        CloseHandle(h);
    });
    EXPECT_FALSE(Verifies(copy));
    const char16_t* sourced = u"C:\\Users\\a\\sourced.txt";
    const WIN32_FIND_DATAW record = FindData(kSource);
    DWORD result = ~0u;
    AsService(
        [&] { result = KAVJIT_CreateReparseTaggedFileEx2(sourced, &record, m_context, TRUE, kSource); });
    ASSERT_EQ(result, ERROR_SUCCESS);
    EXPECT_FALSE(Verifies(sourced));
    KavJitContext* other = nullptr;
    AsService([&] { ASSERT_EQ(KAVJIT_CreateContext(&other, u"CONTOSO\\bob"), ERROR_SUCCESS); });
    EXPECT_FALSE(Verifies(kStub, other));
    AsService([&] { KAVJIT_FreeContext(other); });
    WriteText(u"C:\\Users\\a\\plain.txt", "plain");
    EXPECT_FALSE(Verifies(u"C:\\Users\\a\\plain.txt"));
    EXPECT_TRUE(Verifies());
}

TEST_F(StubFileTest, TheFirstOpenIsHeldFilledFromTheStoreAndReadsTheStoresBytes) {
    WriteText(kSource, std::string(300, 'x'));
    ASSERT_EQ(MakeStub(), ERROR_SUCCESS);
    // The store file shrank after the stub was made: the fill must not leave the stub's size.
    WriteText(kSource, "store bytes");
    AppOpen open{kStub};
    Start(open);
    const Served served = ServeOne();
    EXPECT_EQ(served.code, 1u);
    EXPECT_EQ(served.fileName, kStub);
    EXPECT_EQ(served.origName, kStub);
    EXPECT_EQ(served.fill, ERROR_SUCCESS);
    EXPECT_EQ(served.release, ERROR_SUCCESS);
    EXPECT_EQ(Join(open), "store bytes");
    EXPECT_EQ(open.error, 0u);
    EXPECT_FALSE(IsStub(kStub));
    WIN32_FILE_ATTRIBUTE_DATA info{};
    ASSERT_WIN32_OK(GetFileAttributesExW(kStub, GetFileExInfoStandard, &info));
    EXPECT_EQ(info.nFileSizeLow, 11u);
    EXPECT_EQ(Quad(info.ftLastWriteTime), Quad(FindData(kSource).ftLastWriteTime));
    // Later opens find an ordinary file.
    AppOpen again{kStub};
    Start(again);
    EXPECT_EQ(Join(again), "store bytes");
    EXPECT_FALSE(Signalled());
}

// A profile file deep in folders: a path of 2,500 characters gives reparse data of over 5 KB,
// more than the host keeps in a file's attributes; the stub is made all the same, its path
// whole, and verifies under its key.
TEST_F(StubFileTest, AStubOfALongPathIsMadeWholeAndVerifies) {
    std::u16string stub = kFolder, source = kStore;
    const std::u16string folder(200, u'f');
    for (int i = 0; i < 12; ++i) {
        stub += u"\\" + folder + kav::testing::Wide(std::to_string(i));
        source += u"\\" + folder + kav::testing::Wide(std::to_string(i));
        ASSERT_WIN32_OK(CreateDirectoryW(stub.c_str(), nullptr));
        ASSERT_WIN32_OK(CreateDirectoryW(source.c_str(), nullptr));
    }
    stub += u"\\deep.txt";
    source += u"\\deep.txt";
    ASSERT_GT(stub.size(), 2400u);
    WriteText(source.c_str(), "deep bytes");
    ASSERT_EQ(MakeStub(stub.c_str(), source.c_str()), ERROR_SUCCESS);
    EXPECT_TRUE(IsStub(stub.c_str()));
    const std::vector<BYTE> buffer = ReparseBuffer(stub.c_str());
    ASSERT_EQ(buffer.size(), 27 + 64 + 2 * stub.size());
    EXPECT_EQ(std::memcmp(buffer.data() + 27 + 64, stub.data(), 2 * stub.size()), 0);
    EXPECT_TRUE(Verifies(stub.c_str()));
}

TEST_F(StubFileTest, AStubMadeForASourcePathIsFetchedUnderThatName) {
    WriteText(kSource, "from the source");
    const WIN32_FIND_DATAW record = FindData(kSource);
    DWORD result = ~0u;
    AsService([&] { result = KAVJIT_CreateReparseTaggedFileEx2(kStub, &record, m_context, TRUE, kSource); });
    ASSERT_EQ(result, ERROR_SUCCESS);
    AppOpen open{kStub};
    Start(open);
    const Served served = ServeOne();
    EXPECT_EQ(served.origName, kSource);
    EXPECT_EQ(served.fill, ERROR_SUCCESS);
    EXPECT_EQ(Join(open), "from the source");
}

TEST_F(StubFileTest, TenConcurrentOpenersAreServedByOneFill) {
    WriteText(kSource, "shared");
    ASSERT_EQ(MakeStub(), ERROR_SUCCESS);
    std::vector<AppOpen> opens(10, AppOpen{kStub});
    for (auto& o : opens) Start(o);
    AsService([&] {
        ASSERT_EQ(WaitForSingleObject(m_requests, INFINITE), WAIT_OBJECT_0);
        KavJitRequestContext* request = KAVJIT_GetRequestContextWithHandle(m_context);
        ASSERT_NE(request, nullptr);
        ASSERT_EQ(KAVJIT_GetRequestCode(request), 1u);
        // Every opener waits on this one request.
        ASSERT_TRUE(Clock().WaitForTimedWaiters(10, 30000));
        EXPECT_EQ(WaitForSingleObject(m_requests, 0), DWORD(WAIT_TIMEOUT));
        const DWORD fill = KAVJIT_CopyFileByContext(request, kSource);
        EXPECT_EQ(fill, ERROR_SUCCESS);
        // The fill closed the stub's handle: giving up now touches nothing.
        EXPECT_EQ(KAVJIT_DeleteReparseTagByContext(request), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_EQ(KAVJIT_ReleaseRequestContext(request, fill), ERROR_SUCCESS);
    });
    for (auto& o : opens) {
        EXPECT_EQ(Join(o), "shared");
        EXPECT_EQ(o.error, 0u);
    }
    EXPECT_FALSE(Signalled());
}

// Readers that share only reading, as most applications open files, arriving at every step of
// a fill: while the client holds the stub open to fill it they wait for that fill; once the
// fill has taken the tag off they open the ordinary file at once, before the reply. None of
// them meets the fill's write open (32), and one fill serves them all.
TEST_F(StubFileTest, ReadersThatDoNotShareWritingAreServedAtEveryStepOfAFill) {
    WriteText(kSource, "shared");
    ASSERT_EQ(MakeStub(), ERROR_SUCCESS);
    AppOpen first{kStub};
    first.share = FILE_SHARE_READ;
    Start(first);
    KavJitRequestContext* request = nullptr;
    AsService([&] {
        ASSERT_EQ(WaitForSingleObject(m_requests, INFINITE), WAIT_OBJECT_0);
        request = KAVJIT_GetRequestContextWithHandle(m_context);
        ASSERT_NE(request, nullptr);
        ASSERT_EQ(KAVJIT_GetRequestCode(request), 1u);
    });
    ASSERT_NE(KAVJIT_GetRequestFileHandle(request), nullptr);
    ASSERT_TRUE(Clock().WaitForTimedWaiters(1, 30000));
    // The client holds the stub open for writing: a new reader waits on the same fetch.
    AppOpen during{kStub};
    during.share = FILE_SHARE_READ;
    Start(during);
    ASSERT_TRUE(Clock().WaitForTimedWaiters(2, 30000));
    EXPECT_FALSE(Signalled());
    DWORD fill = ~0u;
    AsService([&] { fill = KAVJIT_CopyFileByContext(request, kSource); });
    EXPECT_EQ(fill, ERROR_SUCCESS);
    EXPECT_FALSE(IsStub(kStub));
    // Filled and untagged, not yet answered: a reader opens the ordinary file itself.
    AppOpen beforeReply{kStub};
    beforeReply.share = FILE_SHARE_READ;
    Start(beforeReply);
    EXPECT_EQ(Join(beforeReply), "shared");
    EXPECT_EQ(beforeReply.error, 0u);
    DWORD release = ~0u;
    AsService([&] { release = KAVJIT_ReleaseRequestContext(request, fill); });
    EXPECT_EQ(release, ERROR_SUCCESS);
    for (AppOpen* o : {&first, &during}) {
        EXPECT_EQ(Join(*o), "shared");
        EXPECT_EQ(o->error, 0u);
    }
    EXPECT_FALSE(Signalled());
}

// Whatever the stub's size against the source's, the open reads the source's bytes whole: the
// same size (the file system clones it into the stub), a source that grew since the stub was
// made or a stub made without its size (the chunks copy it), and a source that shrank.
TEST_F(StubFileTest, TheFillIsWholeWhateverTheStubsSize) {
    auto pattern = [](size_t bytes, char first) {
        std::string text(bytes, '\0');
        for (size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>(first + i % 19);
        return text;
    };
    struct Case {
        const char* what;
        const char16_t* stub;
        size_t stubBytes;  // the source's size when the stub is made
        size_t fillBytes;  // the source's size at the fill
        BOOL sparse;
    } const cases[] = {
        {"same size", u"C:\\Users\\a\\same.bin", (3u << 20) + 5, (3u << 20) + 5, TRUE},
        {"source grew", u"C:\\Users\\a\\grew.bin", 4096, (2u << 20) + 3, TRUE},
        {"stub without its size", u"C:\\Users\\a\\nosize.bin", (1u << 20) + 1, (1u << 20) + 1, FALSE},
        {"source shrank", u"C:\\Users\\a\\shrank.bin", (2u << 20) + 9, 70000, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(kSource, pattern(c.stubBytes, 'A'));
        const WIN32_FIND_DATAW record = FindData(kSource);
        DWORD made = ~0u;
        AsService([&] { made = KAVJIT_CreateReparseTaggedFileEx(c.stub, &record, m_context, c.sparse); });
        ASSERT_EQ(made, ERROR_SUCCESS);
        const std::string bytes = pattern(c.fillBytes, 'a');
        WriteText(kSource, bytes);
        AppOpen open{c.stub};
        Start(open);
        EXPECT_EQ(ServeOne().fill, ERROR_SUCCESS);
        EXPECT_EQ(Join(open), bytes.substr(0, 256));
        EXPECT_FALSE(IsStub(c.stub));
        std::string whole;
        HANDLE h = CreateFileW(c.stub, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::vector<char> buffer(1 << 20);
        for (DWORD got = 0; ReadFile(h, buffer.data(), DWORD(buffer.size()), &got, nullptr) && got;)
            whole.append(buffer.data(), got);
        CloseHandle(h);
        EXPECT_EQ(whole.size(), bytes.size());
        EXPECT_TRUE(whole == bytes);
    }
}

// The store unreachable or the store file gone: the open fails, the file stays a stub that
// still verifies, and once the store is back the next open fills it.
TEST_F(StubFileTest, AFillThatCannotReadTheStoreFailsTheOpenAndLeavesTheStub) {
    struct Case {
        const char* what;
        const char16_t* stub;
        void (*fail)(kav::core::CMachine& machine);
        void (*recover)(kav::core::CMachine& machine);
        DWORD fillError;
        DWORD openError;
    } const cases[] = {
        {"store unreachable", u"C:\\Users\\a\\one.txt",
         [](kav::core::CMachine& m) { kav::files::FileFaults(m)->SetUnreachable(u"D:", true); },
         [](kav::core::CMachine& m) { kav::files::FileFaults(m)->SetUnreachable(u"D:", false); },
         ERROR_BAD_NETPATH, ERROR_FILE_OFFLINE},
        {"store file deleted", u"C:\\Users\\a\\two.txt",
         [](kav::core::CMachine&) { ASSERT_WIN32_OK(DeleteFileW(kSource)); },
         [](kav::core::CMachine&) { WriteText(kSource, "store bytes"); }, ERROR_FILE_NOT_FOUND,
         ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(kSource, "store bytes");
        ASSERT_EQ(MakeStub(c.stub), ERROR_SUCCESS);
        c.fail(Machine());
        AppOpen open{c.stub};
        Start(open);
        const Served served = ServeOne();
        EXPECT_EQ(served.fill, c.fillError);
        EXPECT_EQ(served.release, ERROR_SUCCESS);
        EXPECT_EQ(Join(open), "");
        EXPECT_EQ(open.error, c.openError);
        EXPECT_TRUE(IsStub(c.stub));
        EXPECT_TRUE(Verifies(c.stub));
        WIN32_FILE_ATTRIBUTE_DATA info{};
        ASSERT_WIN32_OK(GetFileAttributesExW(c.stub, GetFileExInfoStandard, &info));
        EXPECT_EQ(info.nFileSizeLow, 11u);

        c.recover(Machine());
        AppOpen again{c.stub};
        Start(again);
        EXPECT_EQ(ServeOne().fill, ERROR_SUCCESS);
        EXPECT_EQ(Join(again), "store bytes");
        EXPECT_FALSE(IsStub(c.stub));
    }
}

// The fill by path: a source that cannot be read leaves the stub as it was; a whole copy leaves
// an ordinary file of the source's size, even where the stub was larger.
TEST_F(StubFileTest, TheFillByPathRemovesTheTagOnlyAfterAWholeCopy) {
    WriteText(kSource, std::string(300, 'x'));
    ASSERT_EQ(MakeStub(), ERROR_SUCCESS);
    WriteText(kSource, "store bytes");
    DWORD result = ~0u;
    AsService([&] { result = KAVJIT_CopyFile(u"D:\\store\\a\\missing.txt", kStub); });
    EXPECT_EQ(result, DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(IsStub(kStub));
    EXPECT_TRUE(Verifies());
    WIN32_FILE_ATTRIBUTE_DATA info{};
    ASSERT_WIN32_OK(GetFileAttributesExW(kStub, GetFileExInfoStandard, &info));
    EXPECT_EQ(info.nFileSizeLow, 300u);

    AsService([&] { result = KAVJIT_CopyFileEx(kSource, kStub, 4); });
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_FALSE(IsStub(kStub));
    ASSERT_WIN32_OK(GetFileAttributesExW(kStub, GetFileExInfoStandard, &info));
    EXPECT_EQ(info.nFileSizeLow, 11u);
    AppOpen open{kStub};
    Start(open);
    EXPECT_EQ(Join(open), "store bytes");
    EXPECT_FALSE(Signalled());
}

// Another context of the same key name (another logon of the user) derives the same key; after
// the driver was reloaded the key material is new, and the old stubs are refused.
TEST_F(StubFileTest, StubsVerifyUnderAnotherContextOfTheKeyNameAndAreRefusedAfterADriverReload) {
    WriteText(kSource, "store bytes");
    ASSERT_EQ(MakeStub(), ERROR_SUCCESS);
    KavJitContext* second = nullptr;
    AsService([&] { ASSERT_EQ(KAVJIT_CreateContext(&second, kKeyName), ERROR_SUCCESS); });
    EXPECT_TRUE(Verifies(kStub, second));
    AsService([&] {
        KAVJIT_FreeContext(second);
        KAVJIT_FolderStop(m_context);
        KAVJIT_FreeContext(m_context);
        m_context = nullptr;
        KAVJIT_DeInitOnStop();
    });
    RestartDriver();
    Connect();
    AsService([&] {
        ASSERT_EQ(KAVJIT_CreateContext(&m_context, kKeyName), ERROR_SUCCESS);
        ASSERT_EQ(KAVJIT_FolderStart(u"C:\\Users\\a\\", m_requests, m_context), ERROR_SUCCESS);
    });
    EXPECT_FALSE(Verifies());
    AppOpen open{kStub};
    Start(open);
    AsService([&] {
        ASSERT_EQ(WaitForSingleObject(m_requests, INFINITE), WAIT_OBJECT_0);
        // Refused to the driver at once; the service is given nothing to fill.
        EXPECT_EQ(KAVJIT_GetRequestContextWithHandle(m_context), nullptr);
    });
    EXPECT_EQ(Join(open), "");
    EXPECT_EQ(open.error, DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(IsStub(kStub));
}

}  // namespace
}  // namespace kavlib::testing
