// A folder's record of its entries' metadata, made by one machine's walk and read by another's:
// the answers of a walk that reads the records are the answers of reads by name (attributes,
// times, sizes, descriptors); a change made after a record was read, by another machine or
// straight on the host, is seen at the next query; a damaged or foreign record answers nothing
// wrong. The machines share the store, as processes sharing a user store do, and run with the
// host clock ahead, so that the files just made are as settled as a stored profile's.
#include <sys/xattr.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/faultplan.h"
#include "files_test_util.h"
#include "security/security.h"

using namespace kav::files::testing;
using kav::core::CFaultPlan;
using kav::core::HostOp;

namespace {

constexpr const char* kRecordAttr = "user.kav.index";
constexpr const char16_t* kWalk = u"\\\\store\\profiles$\\Walk";
// More names than a walk reads by name before records are used, in a folder whose record goes to
// the store; then a small folder whose record sits in its attribute.
constexpr int kManyFiles = 100, kFewFiles = 6;

struct Answer {
    DWORD attributes = 0;
    LONGLONG creation = 0, access = 0, write = 0;
    ULONGLONG size = 0;
    std::u16string sd;  // owner, group and DACL
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << "attributes " << std::hex << a.attributes << std::dec << ", created " << a.creation << ", written "
               << a.write << ", size " << a.size << ", " << Narrow(a.sd);
}

std::u16string DescriptorOf(const std::u16string& name) {
    constexpr SECURITY_INFORMATION kWhat =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, kWhat, nullptr, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return u"<error>";
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, kWhat, &text, nullptr);
    std::u16string out = text ? text : u"<error>";
    LocalFree(text);
    LocalFree(sd);
    return out;
}

// How a machine meets the tree's files: each asked by name, or its folders listed.
enum class Reader { ByName, ByListing };

class FolderRecordTest : public FilesTest {
protected:
    void TearDown() override {
        kav::files::ForgetKeptDescriptors();
        FilesTest::TearDown();
    }

    // A machine sharing the store, with the host clock ahead: another process meeting the tree.
    struct Other {
        std::shared_ptr<kav::core::CMachine> machine;
        std::shared_ptr<CFaultPlan> plan;
    };
    Other Fresh(const std::string& name) {
        Other o;
        o.machine =
            BootMachine(name, "[shares]\n\\\\store\\profiles$=" + m_store.string() + "\n" + kNoLazyFlush);
        EXPECT_TRUE(o.machine);
        o.plan = std::make_shared<CFaultPlan>();
        o.plan->AdvanceHostClock(3600 * kav::core::k100nsPerSecond);
        if (o.machine) o.machine->InstallFaults(o.plan);
        return o;
    }
    template <class F>
    auto On(const Other& o, F&& f) {
        kav::core::CThreadScope scope(o.machine->SystemProcess());
        return f();
    }

    static std::u16string Name(const char16_t* folder, int i) {
        return std::u16string(kWalk) + u"\\" + folder + u"\\f" + kav::testing::Wide(std::to_string(i)) + u".dat";
    }
    // Every name of the tree, in walk order.
    static std::vector<std::u16string> Names() {
        std::vector<std::u16string> names;
        for (int i = 0; i < kManyFiles; ++i) names.push_back(Name(u"Many", i));
        for (int i = 0; i < kFewFiles; ++i) names.push_back(Name(u"Few", i));
        names.push_back(std::u16string(kWalk) + u"\\Few\\Sub");
        names.push_back(std::u16string(kWalk) + u"\\Few\\host-made.txt");
        // A name in another folder: the walk leaves the last one, whose record it then writes.
        names.push_back(std::u16string(kWalk) + u"\\Last.txt");
        return names;
    }
    // Files of several kinds: plain, hidden, system, read-only, offline, set times, a DACL of
    // their own (a second descriptor in the record), a folder, a file made on the host (no
    // metadata at all).
    void MakeTree() {
        for (const char16_t* folder : {u"Many", u"Few"}) {
            const int count = std::u16string(folder) == u"Many" ? kManyFiles : kFewFiles;
            for (int i = 0; i < count; ++i) {
                const std::u16string name = Name(folder, i);
                ASSERT_TRUE(WriteText(name, std::string(static_cast<size_t>(i) * 37, 'x')));
                static const DWORD kinds[] = {0,
                                              FILE_ATTRIBUTE_HIDDEN,
                                              FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN,
                                              FILE_ATTRIBUTE_READONLY,
                                              FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_ARCHIVE};
                if (DWORD kind = kinds[i % 5]) ASSERT_WIN32_OK(SetFileAttributesW(name.c_str(), kind));
                if (i % 7 == 1) {
                    HANDLE h = CreateFileW(name.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, 0, nullptr);
                    ASSERT_NE(h, INVALID_HANDLE_VALUE);
                    const FILETIME created = ToFileTime(130000000000000000LL + i), written =
                                                                                      ToFileTime(131000000000000000LL);
                    ASSERT_WIN32_OK(SetFileTime(h, &created, nullptr, &written));
                    CloseHandle(h);
                }
                // The small folder's is its own: no walk of the large one has met it.
                const char16_t* dacl = count == kFewFiles ? u"D:P(A;;FA;;;WD)(A;;FR;;;BU)" : u"D:P(A;;FA;;;WD)";
                if (i % 9 == 2) {
                    ASSERT_EQ(kav::testing::SetProtectedDacl(name, SE_FILE_OBJECT, dacl), DWORD(ERROR_SUCCESS));
                }
            }
        }
        ASSERT_WIN32_OK(CreateDirectoryW((std::u16string(kWalk) + u"\\Few\\Sub").c_str(), nullptr));
        std::ofstream(HostPath(std::u16string(kWalk) + u"\\Few\\host-made.txt")) << "made outside";
        ASSERT_TRUE(WriteText(std::u16string(kWalk) + u"\\Last.txt", "last"));
    }

    static Answer Ask(const std::u16string& name) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        Answer a;
        if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
            a.attributes = INVALID_FILE_ATTRIBUTES;
            return a;
        }
        a.attributes = data.dwFileAttributes;
        a.creation = FileTimeValue(data.ftCreationTime);
        a.access = FileTimeValue(data.ftLastAccessTime);
        a.write = FileTimeValue(data.ftLastWriteTime);
        a.size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        a.sd = DescriptorOf(name);
        return a;
    }
    // The answers of a walk of the whole tree on `o`.
    std::map<std::u16string, Answer> Walk(const Other& o) {
        std::map<std::u16string, Answer> out;
        On(o, [&] {
            for (const auto& name : Names()) out[name] = Ask(name);
            return 0;
        });
        return out;
    }
    // The answers of listings of the tree's folders on `o`, each name's descriptor asked after
    // them: what the listings left in the cache.
    std::map<std::u16string, Answer> List(const Other& o, uint64_t* pReadsFromEntry64 = nullptr) {
        std::map<std::u16string, Answer> out;
        const std::set<std::u16string> names = [] {
            const auto all = Names();
            return std::set<std::u16string>(all.begin(), all.end());
        }();
        On(o, [&] {
            uint64_t listed = 0, before = o.plan->Count(HostOp::GetXattr);
            for (const char16_t* folder : {u"\\Many", u"\\Few", u""}) {
                const std::u16string path = std::u16string(kWalk) + folder;
                WIN32_FIND_DATAW data{};
                HANDLE h = FindFirstFileW((path + u"\\*").c_str(), &data);
                EXPECT_NE(h, INVALID_HANDLE_VALUE) << Narrow(path);
                if (h == INVALID_HANDLE_VALUE) continue;
                do {
                    const std::u16string name = path + u"\\" + data.cFileName;
                    if (!names.count(name)) continue;
                    if (++listed == 64) before = o.plan->Count(HostOp::GetXattr);
                    Answer& a = out[name];
                    a.attributes = data.dwFileAttributes;
                    a.creation = FileTimeValue(data.ftCreationTime);
                    a.access = FileTimeValue(data.ftLastAccessTime);
                    a.write = FileTimeValue(data.ftLastWriteTime);
                    a.size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
                } while (FindNextFileW(h, &data));
                FindClose(h);
            }
            if (pReadsFromEntry64) *pReadsFromEntry64 = o.plan->Count(HostOp::GetXattr) - before;
            for (auto& [name, answer] : out) answer.sd = DescriptorOf(name);
            return 0;
        });
        return out;
    }
    std::map<std::u16string, Answer> Read(const Other& o, Reader how) {
        return how == Reader::ByName ? Walk(o) : List(o);
    }
    // The attribute reads of `o` while it asks the attributes of the names from `from` to `to`,
    // after asking the ones before.
    uint64_t ReadsAsking(const Other& o, size_t from, size_t to) {
        const auto names = Names();
        uint64_t before = 0;
        On(o, [&] {
            for (size_t i = 0; i < to; ++i) {
                if (i == from) before = o.plan->Count(HostOp::GetXattr);
                WIN32_FILE_ATTRIBUTE_DATA data;
                EXPECT_WIN32_OK(GetFileAttributesExW(names[i].c_str(), GetFileExInfoStandard, &data));
            }
            return 0;
        });
        return o.plan->Count(HostOp::GetXattr) - before;
    }
    std::string ManyRecord() {
        for (const auto& e : std::filesystem::directory_iterator(m_store / "kav:store" / "i")) return e.path().string();
        return "";
    }
};

// A fresh machine's walk reads a record a folder instead of a header a name, and answers as
// reads by name do: attributes of every kind, set times, sizes, the descriptor of each file.
TEST_F(FolderRecordTest, AWalkReadsEachFolderOnceAndAnswersAsReadsByName) {
    MakeTree();
    const Other first = Fresh("PC2");
    const auto byName = Walk(first);
    ASSERT_EQ(byName.size(), Names().size());
    EXPECT_EQ(byName.at(std::u16string(kWalk) + u"\\Few\\host-made.txt").attributes, DWORD(FILE_ATTRIBUTE_NORMAL)) << "made on the host: no metadata";
    // What the first walk left: the large folder's record in the store, the small one's in its
    // folder's attribute.
    ASSERT_FALSE(ManyRecord().empty());
    std::vector<char> value(4096);
    EXPECT_GT(getxattr(HostPath(std::u16string(kWalk) + u"\\Few").c_str(), kRecordAttr, value.data(), value.size()),
              0);

    const Other second = Fresh("PC3");
    kav::files::ForgetKeptDescriptors();  // descriptors taken from the records, checked by digest
    // Once records are used (after 64 names), a record read a folder: the rest of the large
    // folder's names and the small folder's take two reads, where reads by name take 40 or more.
    EXPECT_LE(ReadsAsking(second, 64, kManyFiles + kFewFiles + 1), 2u);
    const Other third = Fresh("PC4");
    const auto fromRecords = Walk(third);
    for (const auto& [name, answer] : byName) EXPECT_EQ(fromRecords.at(name), answer) << Narrow(name);
    // And as the machine that made the files answers from what it wrote.
    for (const auto& [name, answer] : byName) EXPECT_EQ(Ask(name), answer) << Narrow(name);
}

// A record in the volume's store is found by its folder's path alone: the folder's removal takes
// it along, where it stayed for good (a removed profile's large folders left theirs behind).
TEST_F(FolderRecordTest, AFoldersStoreRecordGoesWithTheFolder) {
    MakeTree();
    Walk(Fresh("PC2"));
    ASSERT_FALSE(ManyRecord().empty());
    const std::string many = HostPath(std::u16string(kWalk) + u"\\Many");
    for (const auto& e : std::filesystem::directory_iterator(many)) std::filesystem::remove(e.path());
    const Other remover = Fresh("PC3");
    On(remover, [&] {
        EXPECT_WIN32_OK(RemoveDirectoryW((std::u16string(kWalk) + u"\\Many").c_str()));
        return 0;
    });
    EXPECT_EQ(ManyRecord(), "");
}

// A folder asked by name, once records are in use, is answered from its own header and puts no
// record in the cache: a look at each folder of a tree (a refresh's check of which folders
// changed) took every file of each parent into the cache with it. The first file asked there
// still reads the record, which then answers for the folder's other files.
TEST_F(FolderRecordTest, AFolderAskedByNameLoadsNoRecordOfTheFilesBesideIt) {
    MakeTree();
    Walk(Fresh("PC2"));
    const Other second = Fresh("PC3");
    ReadsAsking(second, 0, kManyFiles);  // past the names a fresh machine reads by name
    const std::u16string sub = std::u16string(kWalk) + u"\\Few\\Sub";
    On(second, [&] {
        auto* fs = kav::core::CurrentMachine()->Component<kav::files::CFileSystem>();
        EXPECT_NE(fs, nullptr);
        if (!fs) return 0;
        // Whether the cache holds the file's metadata for a query by its path.
        auto cached = [this, fs](const std::u16string& name) {
            const std::string host = HostPath(name);
            kav::core::HostStat st;
            EXPECT_EQ(kav::files::host::Stat(host, false, st), 0) << Narrow(name);
            kav::files::FileMeta meta;
            return fs->CachedMeta(st, meta, false, false, kav::files::FolderOfHost(host));
        };
        const uint64_t before = second.plan->Count(HostOp::GetXattr);
        EXPECT_EQ(GetFileAttributesW(sub.c_str()), DWORD(FILE_ATTRIBUTE_DIRECTORY));
        EXPECT_EQ(second.plan->Count(HostOp::GetXattr) - before, 1u) << "the folder's own header";
        EXPECT_FALSE(cached(Name(u"Few", 1))) << "the folder's look took its parent's record";
        EXPECT_NE(Ask(Name(u"Few", 0)).attributes, INVALID_FILE_ATTRIBUTES);
        for (int i = 1; i < kFewFiles; ++i) EXPECT_TRUE(cached(Name(u"Few", i))) << i;
        return 0;
    });
}

// A listing reads the records as a walk by name does, and leaves them where there were none: a
// fresh machine's listing reads a record a folder instead of a header a name, and answers as
// the machine that made the files does (attributes, times, sizes; the descriptors it left in
// the cache).
TEST_F(FolderRecordTest, AListingReadsEachFolderOnceAndAnswersAsReadsByName) {
    MakeTree();
    std::map<std::u16string, Answer> byName;
    for (const auto& name : Names()) byName[name] = Ask(name);
    const auto first = List(Fresh("PC2"));
    ASSERT_FALSE(ManyRecord().empty()) << "the listing left the large folder's record";
    std::vector<char> value(4096);
    EXPECT_GT(
        getxattr(HostPath(std::u16string(kWalk) + u"\\Few").c_str(), kRecordAttr, value.data(), value.size()),
        0);
    const Other second = Fresh("PC3");
    kav::files::ForgetKeptDescriptors();
    uint64_t reads = 0;
    const auto fromRecords = List(second, &reads);
    // From the 64th name on, a few reads for each of the three folders (a look for its record,
    // the folder's own header and descriptor) and none for its files: the 36 files left in the
    // large folder and the small folder's 8 entries would take a header read each.
    EXPECT_LE(reads, 9u);
    for (const auto& [name, answer] : byName) {
        EXPECT_EQ(first.at(name), answer) << Narrow(name);
        EXPECT_EQ(fromRecords.at(name), answer) << Narrow(name);
    }
}

// A record that answers all but a few names of its folder is not written again for them: a walk
// that went back and forth between two trees wrote it at each leave. Once an eighth of it is
// stale, the walk that meets them writes it again, and the next fresh machine reads it alone.
TEST_F(FolderRecordTest, ARecordIsWrittenAgainOnceAnEighthOfItIsStale) {
    MakeTree();
    Walk(Fresh("PC2"));
    auto recordBytes = [this] {
        std::ifstream in(ManyRecord(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string first = recordBytes();
    ASSERT_FALSE(first.empty());
    const struct {
        // Files of the large folder whose attributes were changed by then, from its last: past
        // the 64 names a fresh machine reads by name before it looks for records.
        int changedTo;
        bool written;
    } steps[] = {{1, false}, {12, false}, {13, true}};
    int machine = 3, changed = 0;
    std::string before = first;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.changedTo) + " files changed");
        for (; changed < step.changedTo; ++changed)
            ASSERT_WIN32_OK(SetFileAttributesW(Name(u"Many", kManyFiles - 1 - changed).c_str(),
                                               FILE_ATTRIBUTE_TEMPORARY));
        const Other walker = Fresh("PC" + std::to_string(machine++));
        const auto answers = Walk(walker);
        for (int i = 0; i < changed; ++i)
            EXPECT_EQ(answers.at(Name(u"Many", kManyFiles - 1 - i)).attributes,
                      DWORD(FILE_ATTRIBUTE_TEMPORARY));
        const std::string after = recordBytes();
        EXPECT_EQ(after != before, step.written);
        before = after;
    }
    // The record written last answers every name of the folder again.
    EXPECT_LE(ReadsAsking(Fresh("PC" + std::to_string(machine)), 64, kManyFiles + kFewFiles + 1), 2u);
}

// Users' walks meet in one file system: two threads asking the names of a small folder each, turn
// by turn, leave their folders only when they go on to another, so each writes its folder's record
// once, as a walk alone does. A walk that took another thread's name for its own leave wrote a
// small folder's record again at nearly every turn.
TEST_F(FolderRecordTest, WalksTakingTurnsWriteEachFolderRecordOnce) {
    MakeTree();
    constexpr int kTurnFiles = 6;
    const std::u16string folders[2] = {std::u16string(kWalk) + u"\\TurnA",
                                       std::u16string(kWalk) + u"\\TurnB"};
    for (const auto& folder : folders) {
        ASSERT_WIN32_OK(CreateDirectoryW(folder.c_str(), nullptr));
        for (int i = 0; i < kTurnFiles; ++i)
            ASSERT_TRUE(WriteText(folder + u"\\t" + kav::testing::Wide(std::to_string(i)) + u".dat", "turn"));
        ASSERT_TRUE(WriteText(folder + u".end", "the walk goes on here"));
    }
    const Other walker = Fresh("PC2");
    Walk(walker);  // past the names a machine reads by name before it uses records
    const uint64_t before = walker.plan->Count(HostOp::SetXattr);
    std::mutex lock;
    std::condition_variable turned;
    int turn = 0;  // names asked so far, both threads
    auto walk = [&](int me) {
        On(walker, [&] {
            for (int i = 0; i < kTurnFiles; ++i) {
                std::unique_lock<std::mutex> g(lock);
                turned.wait(g, [&] { return turn % 2 == me; });
                WIN32_FILE_ATTRIBUTE_DATA data;
                EXPECT_WIN32_OK(GetFileAttributesExW(
                    (folders[me] + u"\\t" + kav::testing::Wide(std::to_string(i)) + u".dat").c_str(),
                    GetFileExInfoStandard, &data));
                ++turn;
                turned.notify_all();
            }
            // On to another folder: the walk leaves its own.
            WIN32_FILE_ATTRIBUTE_DATA data;
            EXPECT_WIN32_OK(
                GetFileAttributesExW((folders[me] + u".end").c_str(), GetFileExInfoStandard, &data));
            return 0;
        });
    };
    std::thread a(walk, 0), b(walk, 1);
    a.join();
    b.join();
    EXPECT_EQ(walker.plan->Count(HostOp::SetXattr) - before, 2u) << "one record for each folder";
    std::vector<char> value(4096);
    for (const auto& folder : folders)
        EXPECT_GT(getxattr(HostPath(folder).c_str(), kRecordAttr, value.data(), value.size()), 0)
            << Narrow(folder);
}

// A record written again keeps only the files still in its folder. Every copy and refresh
// replaces a file whole (a new file, then a rename), which gives it another inode: the entry of
// the one replaced never answers again, and a record that kept it grew with each walk, moving
// from its folder's attribute to the store and filling the cache with dead entries at each read.
// Over walks of fresh machines, each after files were replaced (and, in one folder, deleted),
// each record holds one entry for each file its folder still holds, in the folder's attribute
// where they fit; one that had outgrown the attribute goes back to it once files are deleted.
TEST_F(FolderRecordTest, ARecordWrittenAgainKeepsOnlyTheFilesStillInItsFolder) {
    const struct Folder {
        const char16_t* name;
        int files;
        int deleted;   // before the second walk, from the first file
        int replaced;  // before each walk after the first, from the last file
    } folders[] = {
        {u"Warm", 70, 0, 0},  // past the names a fresh machine reads by name before it uses records
        {u"Part", 40, 0, 10},
        {u"All", 20, 0, 20},
        {u"Shrinking", 64, 24, 10},
    };
    auto name = [](const Folder& f, int i) {
        return std::u16string(kWalk) + u"\\" + f.name + u"\\f" + kav::testing::Wide(std::to_string(i)) + u".dat";
    };
    const std::u16string last = std::u16string(kWalk) + u"\\Last.txt";
    ASSERT_WIN32_OK(CreateDirectoryW(kWalk, nullptr));
    for (const Folder& f : folders) {
        ASSERT_WIN32_OK(CreateDirectoryW((std::u16string(kWalk) + u"\\" + f.name).c_str(), nullptr));
        for (int i = 0; i < f.files; ++i) ASSERT_TRUE(WriteText(name(f, i), "first"));
    }
    ASSERT_TRUE(WriteText(last, "last"));
    // The record of a folder: whether it sits in the folder's attribute, and its entries.
    struct Record {
        bool inFolder = false;
        uint32_t entries = 0;
    };
    auto recordOf = [this](const Folder& f) {
        auto count = [](const std::string& bytes) {
            uint32_t n = 0;
            if (bytes.size() >= 24) std::memcpy(&n, bytes.data() + 16, sizeof n);
            return n;
        };
        Record r;
        std::vector<char> value(4096);
        const ssize_t n = getxattr(HostPath(std::u16string(kWalk) + u"\\" + f.name).c_str(), kRecordAttr,
                                   value.data(), value.size());
        if (n > 0) {
            r.inFolder = true;
            r.entries = count(std::string(value.data(), static_cast<size_t>(n)));
        }
        // A store record names its folder's path under the volume after its head.
        const std::string tail = "/" + Narrow(f.name);
        for (const auto& e : std::filesystem::directory_iterator(m_store / "kav:store" / "i")) {
            std::ifstream in(e.path(), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in), {}};
            uint32_t length = 0;
            if (bytes.size() >= 24) std::memcpy(&length, bytes.data() + 20, sizeof length);
            const std::string path = bytes.substr(24, length);
            if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
                EXPECT_FALSE(r.inFolder) << Narrow(f.name) << ": a record in the store and the attribute";
                r.entries = count(bytes);
            }
        }
        return r;
    };
    for (int walk = 0; walk < 4; ++walk) {
        SCOPED_TRACE("walk " + std::to_string(walk));
        if (walk) {
            for (const Folder& f : folders) {
                for (int i = f.files - f.replaced; i < f.files; ++i) {
                    const std::u16string made = name(f, i) + u".new";
                    ASSERT_TRUE(WriteText(made, "walk " + std::to_string(walk)));
                    ASSERT_WIN32_OK(MoveFileExW(made.c_str(), name(f, i).c_str(), MOVEFILE_REPLACE_EXISTING));
                }
                if (walk == 1)
                    for (int i = 0; i < f.deleted; ++i) ASSERT_WIN32_OK(DeleteFileW(name(f, i).c_str()));
            }
        }
        const Other walker = Fresh("PC" + std::to_string(walk + 2));
        On(walker, [&] {
            for (const Folder& f : folders)
                for (int i = walk ? f.deleted : 0; i < f.files; ++i) {
                    const Answer a = Ask(name(f, i));
                    EXPECT_EQ(a.size, i >= f.files - f.replaced && walk ? 6u : 5u) << Narrow(name(f, i));
                }
            return Ask(last).size;
        });
        for (const Folder& f : folders) {
            const Record r = recordOf(f);
            const int here = f.files - (walk ? f.deleted : 0);
            EXPECT_EQ(r.entries, uint32_t(here)) << Narrow(f.name);
            // About 55 entries fit the attribute.
            EXPECT_EQ(r.inFolder, here <= 50) << Narrow(f.name);
        }
    }
}

class FolderRecordReadTest : public FolderRecordTest, public ::testing::WithParamInterface<Reader> {};

INSTANTIATE_TEST_SUITE_P(Readers, FolderRecordReadTest, ::testing::Values(Reader::ByName, Reader::ByListing),
                         [](const auto& info) {
                             return std::string(info.param == Reader::ByName ? "ByName" : "ByListing");
                         });

// Records hold no one to writing them: a change of a file's metadata moves its change time, so a
// change made after a machine read the records, by another machine or on the host itself, and a
// file put in another's place, are all seen at the next query or listing, there and on a fresh
// machine.
TEST_P(FolderRecordReadTest, ChangesAfterARecordWasReadAreSeenAtTheNextQuery) {
    MakeTree();
    Read(Fresh("PC2"), GetParam());  // makes the records
    const Other reader = Fresh("PC3");
    Read(reader, GetParam());  // reads them
    const std::u16string byMachine = Name(u"Many", 90), byHost = Name(u"Few", 0), replaced = Name(u"Few", 5);
    const Other writer = Fresh("PC4");
    On(writer, [&] {
        EXPECT_WIN32_OK(SetFileAttributesW(byMachine.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
        EXPECT_WIN32_OK(DeleteFileW(replaced.c_str()));
        EXPECT_TRUE(WriteText(replaced, "new"));
        EXPECT_WIN32_OK(SetFileAttributesW(replaced.c_str(), FILE_ATTRIBUTE_TEMPORARY));
        return 0;
    });
    // Another file's read-only metadata copied onto the file, as a host tool would.
    const std::string from = HostPath(Name(u"Few", 3)), to = HostPath(byHost);
    for (const char* name : {"user.kav.sd", "user.kav.meta"}) {
        std::vector<char> value(4096);
        const ssize_t size = getxattr(from.c_str(), name, value.data(), value.size());
        ASSERT_GT(size, 0) << name;
        ASSERT_EQ(setxattr(to.c_str(), name, value.data(), static_cast<size_t>(size), 0), 0);
    }
    const Other fresh = Fresh("PC5");
    for (const Other* o : {&reader, &fresh}) {
        SCOPED_TRACE(o == &reader ? "the machine that read the records" : "a fresh machine");
        const auto answers = Read(*o, GetParam());
        EXPECT_EQ(answers.at(byMachine).attributes, DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
        EXPECT_EQ(answers.at(byHost).attributes, DWORD(FILE_ATTRIBUTE_READONLY));
        EXPECT_EQ(answers.at(replaced).attributes, DWORD(FILE_ATTRIBUTE_TEMPORARY));
        EXPECT_EQ(answers.at(replaced).size, 3u);
    }
}

// A writer killed at any step of replacing a file whole and changing another's attributes leaves
// what it left: the machine that read the records and a fresh one answer as reads by name do
// once every record is gone.
TEST_P(FolderRecordReadTest, AWriterKilledAtAnyStepLeavesWhatTheNextQueryAnswers) {
    MakeTree();
    const Other reader = Fresh("PC2");
    Read(reader, GetParam());
    auto wipeRecords = [this] {
        for (const char16_t* folder : {u"", u"\\Many", u"\\Few", u"\\Few\\Sub"})
            removexattr(HostPath(std::u16string(kWalk) + folder).c_str(), kRecordAttr);
        std::filesystem::remove_all(m_store / "kav:store" / "i");
    };
    int machine = 3;
    for (const uint64_t at : {1u, 2u, 3u, 5u, 8u, 13u}) {
        SCOPED_TRACE("killed at disk change " + std::to_string(at));
        Read(Fresh("PC" + std::to_string(machine++)), GetParam());  // the records made again
        const Other writer = Fresh("PC" + std::to_string(machine++));
        writer.plan->CrashAt(HostOp::AnyMutation, at);
        On(writer, [&] {
            const std::u16string replaced = Name(u"Many", 90), sibling = replaced + u".new";
            if (WriteText(sibling, "replaced at " + std::to_string(at)))
                MoveFileExW(sibling.c_str(), replaced.c_str(), MOVEFILE_REPLACE_EXISTING);
            SetFileAttributesW(Name(u"Few", 1).c_str(),
                               at % 2 ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_SYSTEM);
            return 0;
        });
        const auto byReader = Read(reader, GetParam());
        const auto byFresh = Read(Fresh("PC" + std::to_string(machine++)), GetParam());
        wipeRecords();
        const auto byName = Walk(Fresh("PC" + std::to_string(machine++)));
        for (const auto& [name, answer] : byName) {
            EXPECT_EQ(byReader.at(name), answer) << Narrow(name);
            EXPECT_EQ(byFresh.at(name), answer) << Narrow(name);
        }
    }
}

// A record damaged or cut short answers nothing: the fresh machine's answers, by name or by
// listing, are the reads by name. A descriptor whose bytes are not the ones its digest names
// answers for no file.
TEST_P(FolderRecordReadTest, DamagedRecordsAnswerNothingWrong) {
    MakeTree();
    const auto byName = Walk(Fresh("PC2"));
    const std::string few = HostPath(std::u16string(kWalk) + u"\\Few");
    auto attr = [&](const std::string& folder) {
        std::vector<char> value(4096);
        const ssize_t size = getxattr(folder.c_str(), kRecordAttr, value.data(), value.size());
        value.resize(size > 0 ? static_cast<size_t>(size) : 0);
        return value;
    };
    auto setAttr = [&](const std::string& folder, const std::vector<char>& value) {
        ASSERT_EQ(setxattr(folder.c_str(), kRecordAttr, value.data(), value.size(), 0), 0);
    };
    auto file = [&] {
        std::ifstream in(ManyRecord(), std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    };
    auto setFile = [&](const std::vector<char>& bytes) {
        std::ofstream(ManyRecord(), std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    };
    const std::vector<char> fewRecord = attr(few), manyRecord = file();
    ASSERT_GT(fewRecord.size(), 24u);
    ASSERT_GT(manyRecord.size(), 24u);
    const struct {
        const char* name;
        std::function<void()> damage;
    } cases[] = {
        {"cut short by a byte", [&] { setAttr(few, {fewRecord.begin(), fewRecord.end() - 1}); }},
        {"an entry more than it holds",
         [&] {
             auto v = manyRecord;
             v[16] = static_cast<char>(v[16] + 1);
             setFile(v);
         }},
        {"a descriptor's bytes changed",
         [&] {
             auto v = fewRecord;
             auto u32 = [&](size_t at) {
                 uint32_t n;
                 std::memcpy(&n, v.data() + at, sizeof n);
                 return size_t{n};
             };
             const size_t descriptors = static_cast<unsigned char>(v[6]) | static_cast<unsigned char>(v[7]) << 8;
             size_t at = 24 + u32(20);
             for (size_t i = 0; i < descriptors; at += 20 + u32(at + 16), ++i)
                 v[at + 20 + 8] ^= 0x5A;  // its group's offset
             setAttr(few, v);
         }},
        {"not a record", [&] { setFile(std::vector<char>(manyRecord.size(), '\x7F')); }},
    };
    int machine = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setAttr(few, fewRecord);
        setFile(manyRecord);
        c.damage();
        kav::files::ForgetKeptDescriptors();
        const auto answers = Read(Fresh("PC" + std::to_string(machine++)), GetParam());
        for (const auto& [name, answer] : byName) EXPECT_EQ(answers.at(name), answer) << Narrow(name);
    }
}

// Whoever can write a folder's record can forge its entries: an entry naming a file outside the
// folder (by its key and change time, which a stat shows) answers for nothing there. A fresh
// machine that read the forged record answers for that file as one that never read a record.
TEST_P(FolderRecordReadTest, ARecordAnswersForNoFileOutsideItsFolder) {
    MakeTree();
    const std::u16string outside = u"\\\\store\\profiles$\\Outside\\secret.txt";
    ASSERT_TRUE(WriteText(outside, "secret"));
    Read(Fresh("PC2"), GetParam());  // makes the records
    const std::string few = HostPath(std::u16string(kWalk) + u"\\Few");
    std::vector<char> record(4096);
    const ssize_t size = getxattr(few.c_str(), kRecordAttr, record.data(), record.size());
    ASSERT_GT(size, 48);
    record.resize(static_cast<size_t>(size));
    kav::core::HostStat st;
    ASSERT_EQ(kav::files::host::Stat(HostPath(outside), false, st), 0);
    // The record's last entry made the outside file's, hidden, system and read-only.
    char* entry = record.data() + record.size() - 48;
    const uint64_t ino = st.ino;
    const int64_t ctime = st.ctime;
    const uint32_t forged = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;
    std::memcpy(entry, &ino, sizeof ino);
    std::memcpy(entry + 8, &ctime, sizeof ctime);
    std::memcpy(entry + 40, &forged, sizeof forged);
    ASSERT_EQ(setxattr(few.c_str(), kRecordAttr, record.data(), record.size(), 0), 0);
    const Other never = Fresh("PC3");
    const Answer truth = On(never, [&] { return Ask(outside); });
    ASSERT_NE(truth.attributes, forged);
    const Other reader = Fresh("PC4");
    Read(reader, GetParam());
    EXPECT_EQ(On(reader, [&] { return Ask(outside); }), truth);
}

}  // namespace
