// Answers a machine keeps (metadata it wrote or read, its listings) against changes another
// machine sharing the store makes at the worst instant: between this machine's own change and
// the host call it takes its belief from. Each change comes through the other machine's own
// layer, run from a fault plan's hook at that instant; no test waits on the real clock.
#include <filesystem>
#include <functional>
#include <initializer_list>

#include "core/faultplan.h"
#include "files_test_util.h"

using namespace kav::files::testing;
using kav::core::CFaultPlan;
using kav::core::HostOp;

namespace {

constexpr const char16_t* kShared = u"\\\\store\\profiles$\\Stale";

class StaleAnswerTest : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        m_pc2 = BootMachine("PC2", "[shares]\n\\\\store\\profiles$=" + m_store.string() + "\n");
        ASSERT_TRUE(m_pc2);
        ASSERT_TRUE(CreateDirectoryW(kShared, nullptr));
    }
    void TearDown() override {
        Machine().InstallFaults(nullptr);
        m_pc2.reset();
        FilesTest::TearDown();
    }
    template <class F>
    auto OnPc2(F&& f) {
        kav::core::CThreadScope scope(m_pc2->SystemProcess());
        return f();
    }
    static std::u16string In(const char16_t* name) { return std::u16string(kShared) + u"\\" + name; }
    // Runs `theirs` once, just before the first of this machine's `then` calls on `thenPath` (or
    // below it) that follows its first `first` call on `firstPath`: another machine's change at
    // that very instant. The flag tells whether it ran.
    static std::shared_ptr<bool> Between(CFaultPlan& plan, HostOp first, const std::u16string& firstPath,
                                         std::initializer_list<HostOp> then, const std::u16string& thenPath,
                                         std::function<void()> theirs) {
        auto state = std::make_shared<std::pair<bool, bool>>(false, false);  // first seen, theirs ran
        plan.BeforeUnder(first, firstPath, 1, [state] { state->first = true; });
        constexpr uint64_t kCallsWatched = 64;
        for (const HostOp op : then)
            for (uint64_t n = 1; n <= kCallsWatched; ++n)
                plan.BeforeUnder(op, thenPath, n, [state, theirs] {
                    if (!state->first || state->second) return;
                    state->second = true;
                    theirs();
                });
        return std::shared_ptr<bool>(state, &state->second);
    }

    std::shared_ptr<kav::core::CMachine> m_pc2;
};

// This machine writes a file's metadata, then stats the file to key what it wrote in its cache;
// PC2 changes the attributes in between. The stat then shows PC2's change time, not this
// machine's: a record keyed by it would answer this machine's attributes for as long as the file
// stays as PC2 left it, long after any tick of the host clock. Both writes that key what they
// wrote by the stat after it: a new file's first record, and the mark of a file's first stream.
TEST_F(StaleAnswerTest, MetadataWrittenHereIsNotKeyedByAStatTakenAfterAnotherMachinesChange) {
    const std::u16string streamed = In(u"streamed.txt");
    ASSERT_TRUE(WriteText(streamed, "data"));
    struct Case {
        const char* what;
        std::u16string file;
        std::function<HANDLE()> write;  // this machine's write of the file's metadata
    } cases[] = {
        {"new file", In(u"new.txt"),
         [&] {
             return CreateFileW(In(u"new.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
         }},
        {"first stream", streamed,
         [&] {
             return CreateFileW((streamed + u":side").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, CREATE_NEW, 0, nullptr);
         }},
    };
    constexpr DWORD kTheirs = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto plan = std::make_shared<CFaultPlan>();
        // The first stat (or, with none, the close) of the file after its metadata went out.
        auto changed = Between(*plan, HostOp::SetXattr, c.file, {HostOp::Stat, HostOp::Close}, c.file, [&] {
            EXPECT_TRUE(OnPc2([&] { return SetFileAttributesW(c.file.c_str(), kTheirs); }));
        });
        Machine().InstallFaults(plan);
        HANDLE h = c.write();
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
        CloseHandle(h);
        ASSERT_TRUE(*changed);
        // Long after: no tick of the host clock hides PC2's change any more.
        plan->AdvanceHostClock(3600 * kav::core::k100nsPerSecond);
        EXPECT_EQ(GetFileAttributesW(c.file.c_str()), kTheirs);
        EXPECT_EQ(OnPc2([&] { return GetFileAttributesW(c.file.c_str()); }), kTheirs);
        Machine().InstallFaults(nullptr);
        EXPECT_EQ(GetFileAttributesW(c.file.c_str()), kTheirs);
    }
}


// A file's first stream is made through one open while another open of the file in this process
// (which read the file before it had streams) is the last one out and deletes it: the stream's
// data goes with the file, whether the file had an id before its first stream or got one then.
TEST_F(StaleAnswerTest, AnotherOpensLastCloseTakesTheStreamsMadeMeanwhile) {
    const std::string streams = m_store.string() + "/" + std::string(kav::files::kStoreFolder) + "/s";
    auto streamFolders = [&] {
        std::error_code ec;
        size_t n = 0;
        for (std::filesystem::directory_iterator it(streams, ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    };
    for (const bool hadId : {false, true}) {
        SCOPED_TRACE(hadId ? "id before the stream" : "id given with the stream");
        const std::u16string file = In(hadId ? u"withid.txt" : u"plain.txt");
        ASSERT_TRUE(WriteText(file, "data"));
        if (hadId) {
            ASSERT_NE(FileId(file), 0u);
        }
        const size_t before = streamFolders();
        HANDLE deleter = CreateFileW(file.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                     FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        ASSERT_NE(deleter, INVALID_HANDLE_VALUE);
        HANDLE stream = CreateFileW((file + u":side").c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW, 0,
                                    nullptr);
        ASSERT_NE(stream, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(stream, "s", 1, &n, nullptr));
        CloseHandle(stream);
        EXPECT_EQ(streamFolders(), before + 1);
        CloseHandle(deleter);
        EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(streamFolders(), before);
    }
}


// This machine read a folder's names long ago (its host clock ahead) and trusts a name missing
// there while the folder stays as it read it. PC2 then adds a name and gives the folder back the
// last-write time it had, as a copy that keeps times does, or puts another folder with those
// times and the name under the same path: the name is found all the same.
TEST_F(StaleAnswerTest, ANameAddedUnderAFoldersOldWriteTimeIsFound) {
    struct Case {
        const char* what;
        const char16_t* folder;
        bool swapped;  // another folder put in its place, else the folder itself changed
    } cases[] = {
        {"time set back", u"Back", false},
        {"folder swapped", u"Swapped", true},
    };
    auto plan = std::make_shared<CFaultPlan>();
    plan->AdvanceHostClock(3600 * kav::core::k100nsPerSecond);
    Machine().InstallFaults(plan);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string folder = In(c.folder), theirs = folder + u"\\theirs.txt";
        ASSERT_TRUE(WriteText(folder + u"\\mine.txt", "mine"));
        EXPECT_EQ(GetFileAttributesW(theirs.c_str()), INVALID_FILE_ATTRIBUTES);  // read and trusted
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        OnPc2([&] {
            auto writeTime = [](const std::u16string& dir, FILETIME* get, const FILETIME* set) {
                HANDLE h = CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
                ASSERT_NE(h, INVALID_HANDLE_VALUE);
                EXPECT_TRUE(get ? GetFileTime(h, nullptr, nullptr, get) : SetFileTime(h, nullptr, nullptr, set));
                CloseHandle(h);
            };
            FILETIME was{};
            writeTime(folder, &was, nullptr);
            if (c.swapped) {
                ASSERT_TRUE(MoveFileW(folder.c_str(), (folder + u".old").c_str()));
                ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
            }
            ASSERT_TRUE(WriteText(theirs, "theirs"));
            writeTime(folder, nullptr, &was);
        });
        EXPECT_NE(GetFileAttributesW(theirs.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(ReadText(theirs), "theirs");
        EXPECT_EQ(FindNames(folder + u"\\*.txt").size(), c.swapped ? 1u : 2u);
    }
}


// This machine knows a folder deep in the store from its last walks. PC2 moves a folder on its
// path away and puts in its place another folder, or a link to one elsewhere: the very next open
// through the known path reads the file there now, and a create goes there too.
TEST_F(StaleAnswerTest, AKnownFolderWhoseAncestorAnotherMachineReplacedIsWalkedAgain) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link in its place" : "a folder in its place");
        const std::u16string top = In(link ? u"TopL" : u"TopF"), mid = top + u"\\Mid", leaf = mid + u"\\Leaf";
        const std::u16string elsewhere = In(link ? u"ElseL" : u"ElseF");
        ASSERT_TRUE(WriteText(leaf + u"\\f.txt", "old"));
        ASSERT_TRUE(WriteText(elsewhere + u"\\Leaf\\f.txt", "new"));
        for (int i = 0; i < 2; ++i) EXPECT_EQ(ReadText(leaf + u"\\f.txt"), "old");
        OnPc2([&] {
            ASSERT_TRUE(MoveFileW(mid.c_str(), (top + u"\\Mid.old").c_str()));
            if (link) {
                ASSERT_WIN32_OK(CreateSymbolicLinkW(mid.c_str(), elsewhere.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
            } else {
                ASSERT_TRUE(MoveFileW(elsewhere.c_str(), mid.c_str()));
            }
        });
        EXPECT_EQ(ReadText(leaf + u"\\f.txt"), "new");
        ASSERT_TRUE(WriteText(leaf + u"\\g.txt", "made"));
        EXPECT_EQ(OnPc2([&] { return ReadText((link ? elsewhere : mid) + u"\\Leaf\\g.txt"); }), "made");
        EXPECT_EQ(ReadText(top + u"\\Mid.old\\Leaf\\g.txt"), "<error 2>");
    }
}


// This machine's create or delete in a folder updates its listing in place and takes the folder's
// change time after it; PC2 adds a name in between, so that change time is PC2's too. The
// listing may miss that name only for as long as this machine trusts its own changes after a
// full read (a second, as a network client forgets missing names): past that, it is found.
TEST_F(StaleAnswerTest, ANameAddedBetweenOurChangeAndTheFoldersStatIsFoundOnceOurTrustEnds) {
    struct Case {
        const char* what;
        HostOp last;  // this machine's last host call on the name before the folder's stat
        std::function<bool(const std::u16string&)> change;
    } cases[] = {
        {"create", HostOp::SetTimes, [&](const std::u16string& f) { return WriteText(f, "mine"); }},
        {"delete", HostOp::Unlink, [](const std::u16string& f) { return DeleteFileW(f.c_str()) != FALSE; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string folder = In(c.last == HostOp::Unlink ? u"Deletes" : u"Creates");
        const std::u16string mine = folder + u"\\mine.txt", theirs = folder + u"\\theirs.txt";
        ASSERT_TRUE(WriteText(folder + u"\\keep.txt", "k"));
        if (c.last == HostOp::Unlink) {
            ASSERT_TRUE(WriteText(mine, "mine"));
        }
        auto plan = std::make_shared<CFaultPlan>();
        auto added = Between(*plan, c.last, mine, {HostOp::Stat}, folder,
                             [&] { EXPECT_TRUE(OnPc2([&] { return WriteText(theirs, "theirs"); })); });
        Machine().InstallFaults(plan);
        EXPECT_EQ(GetFileAttributesW(theirs.c_str()), INVALID_FILE_ATTRIBUTES);  // the listing read
        ASSERT_TRUE(c.change(mine));
        ASSERT_TRUE(*added);
        plan->AdvanceHostClock(2 * kav::core::k100nsPerSecond);
        EXPECT_NE(GetFileAttributesW(theirs.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(ReadText(theirs), "theirs");
        Machine().InstallFaults(nullptr);
    }
}


// A file changed just now is read once its stat is taken, and the read takes long (a slow share):
// the host clock passes a tick meanwhile. The record is not kept, as the change time was fresh
// when the read began: on a host whose change times are coarse, another machine's change in that
// same tick, made during the read, would leave the change time as it was and the record stale.
// Read again once settled, it is kept.
TEST_F(StaleAnswerTest, MetadataReadWhileItsChangeTimeWasFreshIsNotKeptHoweverLongTheReadTook) {
    const std::u16string file = In(u"fresh.txt");
    ASSERT_TRUE(WriteText(file, "fresh"));
    auto* fs = kav::core::CurrentMachine()->Component<kav::files::CFileSystem>();
    ASSERT_NE(fs, nullptr);
    kav::core::HostStat st;
    ASSERT_EQ(kav::files::host::Stat(HostPath(file), false, st), 0);
    auto plan = std::make_shared<CFaultPlan>();
    plan->BeforeUnder(HostOp::GetXattr, file, 1, [&] { plan->AdvanceHostClock(kav::core::k100nsPerSecond); });
    Machine().InstallFaults(plan);
    EXPECT_EQ(GetFileAttributesW(file.c_str()), DWORD(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(plan->HostClockAhead(), kav::core::k100nsPerSecond) << "the read took its second";
    EXPECT_FALSE(fs->HasCachedMeta(st));
    EXPECT_EQ(GetFileAttributesW(file.c_str()), DWORD(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_TRUE(fs->HasCachedMeta(st));
}


// A handle's query answers from what its open found while the file is as the open found it. With
// the host clock ahead the file is settled, so the open's metadata is trusted as read; a change
// after the open, by another machine, by name here or through the handle itself, moves the file's
// change time and is what the next query on the handle reports.
TEST_F(StaleAnswerTest, AHandlesQueryReportsChangesMadeAfterItsOpen) {
    const std::u16string file = In(u"queried.txt");
    ASSERT_TRUE(WriteText(file, "x"));
    auto plan = std::make_shared<CFaultPlan>();
    plan->AdvanceHostClock(3600 * kav::core::k100nsPerSecond);
    Machine().InstallFaults(plan);
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
    auto attributes = [&] {
        BY_HANDLE_FILE_INFORMATION info = {};
        EXPECT_TRUE(GetFileInformationByHandle(h, &info)) << DescribeError(GetLastError());
        return info.dwFileAttributes;
    };
    EXPECT_EQ(attributes(), DWORD(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(attributes(), DWORD(FILE_ATTRIBUTE_ARCHIVE));
    const struct {
        const char* who;
        std::function<BOOL()> change;
        DWORD attributes;
    } cases[] = {
        {"another machine",
         [&] { return OnPc2([&] { return SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN); }); },
         FILE_ATTRIBUTE_HIDDEN},
        {"this machine, by name", [&] { return SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_SYSTEM); },
         FILE_ATTRIBUTE_SYSTEM},
        {"the handle",
         [&] {
             FILE_BASIC_INFO basic = {};
             basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
             return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
         },
         FILE_ATTRIBUTE_READONLY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        ASSERT_TRUE(c.change()) << DescribeError(GetLastError());
        EXPECT_EQ(attributes(), c.attributes);
    }
    CloseHandle(h);
}

// The store lies on a server whose clock runs an hour behind this host's (a network file system):
// each change time it stamps looks long settled here. An open reads the file's metadata at once
// (its thread's last opens missed the cache, as a first pass over a tree does) and takes the
// stat after the share locks; PC2 makes the file read-only in between. The open that asked to
// write is refused, and the file reads read-only from then on: on a device whose clock is not
// this host's, no read is kept for settled by this host's clock.
TEST_F(StaleAnswerTest, AnOpenRacedByAnotherMachinesChangeTakesTheChangeWhateverTheClocks) {
    std::vector<std::u16string> files;
    for (const char16_t* name : {u"a.txt", u"b.txt", u"c.txt", u"raced.txt"}) {
        files.push_back(In(name));
        ASSERT_TRUE(WriteText(files.back(), "x"));
    }
    const std::u16string raced = files.back();
    kav::core::HostStat storeSt;
    ASSERT_EQ(kav::files::host::Stat(m_store.string(), true, storeSt), 0);
    struct AsBefore {
        uint64_t dev;
        bool inStep;
        ~AsBefore() { kav::files::host::NoteDeviceClock(dev, inStep); }
    } asBefore{storeSt.dev, kav::files::host::ClockInStep(storeSt.dev)};
    kav::files::host::NoteDeviceClock(storeSt.dev, false);
    auto plan = std::make_shared<CFaultPlan>();
    plan->AdvanceHostClock(3600 * kav::core::k100nsPerSecond);
    auto changed = Between(*plan, HostOp::GetXattr, raced, {HostOp::Stat}, raced, [&] {
        EXPECT_TRUE(OnPc2([&] { return SetFileAttributesW(raced.c_str(), FILE_ATTRIBUTE_READONLY); }));
    });
    Machine().InstallFaults(plan);
    for (size_t i = 0; i + 1 < files.size(); ++i) EXPECT_EQ(ReadText(files[i]), "x");  // misses, one by one
    HANDLE h = CreateFileW(raced.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    const DWORD error = GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    ASSERT_TRUE(*changed);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(GetFileAttributesW(raced.c_str()), DWORD(FILE_ATTRIBUTE_READONLY));
}

}  // namespace
