// How a file's metadata is stored: a header small enough for the inode that names, by digest,
// a descriptor kept in an attribute of its own and shared byte for byte by files with the same
// descriptor; files in the earlier single-attribute form; damaged descriptor attributes; and a
// descriptor change cut off between its writes or raced by a reader.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "core/faultplan.h"
#include "files_test_util.h"
#include "security/security.h"

using namespace kav::files::testing;
using kav::core::CFaultPlan;
using kav::core::HostOp;

namespace {

constexpr const char* kMeta = "user.kav.meta";
constexpr const char* kSd = "user.kav.sd";
constexpr size_t kHeader = 48, kSharedHeader = 64;
constexpr long kExt4Magic = 0xEF53;

std::vector<BYTE> Attr(const std::string& host, const char* name) {
    std::vector<BYTE> value;
    if (kav::files::host::GetXattr(-1, host, name, value) != 0) value.clear();
    return value;
}

void SetAttr(const std::string& host, const char* name, const std::vector<BYTE>& value) {
    ASSERT_EQ(kav::files::host::SetXattr(-1, host, name, value.data(), value.size()), 0) << name;
}

uint16_t Version(const std::vector<BYTE>& header) {
    uint16_t v = 0;
    if (header.size() >= 6) std::memcpy(&v, header.data() + 4, 2);
    return v;
}

uint32_t SdLength(const std::vector<BYTE>& header) {
    uint32_t n = 0;
    if (header.size() >= kHeader) std::memcpy(&n, header.data() + 40, 4);
    return n;
}

// What a reader in a fresh process finds: the header names a descriptor the file holds.
::testing::AssertionResult HoldsWhatItNames(const std::string& host) {
    const std::vector<BYTE> header = Attr(host, kMeta), sd = Attr(host, kSd);
    if (header.size() != kSharedHeader || Version(header) != 2)
        return ::testing::AssertionFailure() << "header of " << header.size() << " bytes, version " << Version(header);
    // A header naming no descriptor leaves whatever descriptor attribute is there unread.
    if (SdLength(header) != 0 && SdLength(header) != sd.size())
        return ::testing::AssertionFailure() << "header names " << SdLength(header) << " bytes, file holds " << sd.size();
    const kav::files::SdDigest digest = kav::files::DescriptorDigest(sd);
    if (SdLength(header) != 0 && std::memcmp(digest.data(), header.data() + kHeader, digest.size()) != 0)
        return ::testing::AssertionFailure() << "digest named is not the held descriptor's";
    return ::testing::AssertionSuccess();
}

// The object's DACL replaced by the protected one of `sddl`.
DWORD SetProtectedDacl(const std::u16string& name, const char16_t* sddl) {
    return kav::testing::SetProtectedDacl(name, SE_FILE_OBJECT, sddl);
}

std::u16string DaclText(std::u16string name) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return u"<error>";
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
    std::u16string out = text ? text : u"<error>";
    LocalFree(text);
    LocalFree(sd);
    return out;
}

// The earlier form of a file's metadata, made from what the file holds now: one attribute,
// version 1, the descriptor after the 48-byte header.
void MakeEarlierForm(const std::string& host) {
    std::vector<BYTE> header = Attr(host, kMeta);
    const std::vector<BYTE> sd = Attr(host, kSd);
    ASSERT_EQ(header.size(), kSharedHeader);
    std::vector<BYTE> old(header.begin(), header.begin() + kHeader);
    old[4] = 1;
    old.insert(old.end(), sd.begin(), sd.end());
    SetAttr(host, kMeta, old);
    ASSERT_EQ(::removexattr(host.c_str(), kSd), 0);
}

class MetaStoreTest : public FilesTest {
protected:
    void TearDown() override {
        kav::files::ForgetKeptDescriptors();
        FilesTest::TearDown();
    }
    // A hidden file in C:\Meta with the given DACL, in the current form.
    std::string MakeFile(const std::u16string& name, const char16_t* dacl) {
        CreateDirectoryW(u"C:\\Meta", nullptr);
        const std::u16string path = u"C:\\Meta\\" + name;
        DeleteFileW(path.c_str());
        EXPECT_TRUE(WriteText(path, "content"));
        EXPECT_EQ(SetProtectedDacl(path, dacl), DWORD(ERROR_SUCCESS));
        EXPECT_WIN32_OK(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
        return HostPath(path);
    }
};

constexpr const char16_t* kOldDacl = u"D:P(A;;FA;;;WD)";
constexpr const char16_t* kNewDacl = u"D:P(A;;FR;;;WD)(A;;FA;;;SY)";

// Files made in one folder inherit one descriptor: each holds the same bytes in the descriptor
// attribute (one block the host shares among them) and a header small enough for the inode.
TEST_F(MetaStoreTest, NewFilesKeepASmallHeaderAndShareTheirDescriptor) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Same", nullptr));
    for (const char16_t* name : {u"C:\\Same\\a.txt", u"C:\\Same\\b.txt", u"C:\\Same\\c.txt"})
        ASSERT_TRUE(WriteText(name, "x"));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Same\\sub", nullptr));
    ASSERT_EQ(SetProtectedDacl(u"C:\\Same\\c.txt", kNewDacl), DWORD(ERROR_SUCCESS));
    const std::string a = HostPath(u"C:\\Same\\a.txt"), b = HostPath(u"C:\\Same\\b.txt"),
                      c = HostPath(u"C:\\Same\\c.txt");
    for (const std::string& host : {a, b, c, HostPath(u"C:\\Same"), HostPath(u"C:\\Same\\sub")})
        EXPECT_TRUE(HoldsWhatItNames(host)) << host;
    EXPECT_FALSE(Attr(a, kSd).empty());
    EXPECT_EQ(Attr(a, kSd), Attr(b, kSd));
    EXPECT_NE(Attr(a, kSd), Attr(c, kSd));
    EXPECT_EQ(DaclText(u"C:\\Same\\c.txt"), u"D:P(A;;FR;;;WD)(A;;FA;;;SY)");

    // A header alone stays in the inode: the file takes no block for its attributes.
    struct statfs fsInfo {};
    ASSERT_EQ(statfs(a.c_str(), &fsInfo), 0);
    if (fsInfo.f_type != kExt4Magic) return;  // only ext4's inode layout is known here
    const std::string bare = HostPath(u"C:\\Same") + "/bare";
    std::ofstream(bare).close();
    kav::files::FileMeta meta;
    meta.attributes = FILE_ATTRIBUTE_HIDDEN;
    meta.fileId = 77;
    ASSERT_EQ(kav::files::WriteMeta(-1, bare, meta), DWORD(ERROR_SUCCESS));
    struct stat st {};
    ASSERT_EQ(::stat(bare.c_str(), &st), 0);
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_EQ(Attr(bare, kMeta).size(), kSharedHeader);
}

// A file in the earlier form reads as it did, descriptor included, and takes the current form
// at its next metadata write, whichever part that write changes.
TEST_F(MetaStoreTest, EarlierFormReadsAndIsConvertedAtTheNextWrite) {
    struct Row {
        const char* what;
        bool changesDescriptor;
    };
    for (const Row& row : {Row{"attributes written", false}, Row{"descriptor written", true}}) {
        SCOPED_TRACE(row.what);
        const std::string host = MakeFile(u"old.txt", kOldDacl);
        const ULONGLONG id = FileId(u"C:\\Meta\\old.txt");
        const std::vector<BYTE> sd = Attr(host, kSd);
        MakeEarlierForm(host);
        kav::files::ForgetKeptDescriptors();
        EXPECT_EQ(GetFileAttributesW(u"C:\\Meta\\old.txt"), DWORD(FILE_ATTRIBUTE_HIDDEN));
        EXPECT_EQ(DaclText(u"C:\\Meta\\old.txt"), u"D:P(A;;FA;;;WD)");
        EXPECT_EQ(FileId(u"C:\\Meta\\old.txt"), id);
        EXPECT_EQ(Version(Attr(host, kMeta)), 1);
        if (row.changesDescriptor) {
            ASSERT_EQ(SetProtectedDacl(u"C:\\Meta\\old.txt", kNewDacl), DWORD(ERROR_SUCCESS));
        } else {
            ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\Meta\\old.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
        }
        EXPECT_TRUE(HoldsWhatItNames(host));
        if (!row.changesDescriptor) {
            EXPECT_EQ(Attr(host, kSd), sd);
        }
        kav::files::ForgetKeptDescriptors();
        EXPECT_EQ(DaclText(u"C:\\Meta\\old.txt"), row.changesDescriptor ? u"D:P(A;;FR;;;WD)(A;;FA;;;SY)" : u"D:P(A;;FA;;;WD)");
        EXPECT_EQ(FileId(u"C:\\Meta\\old.txt"), id);
        SetFileAttributesW(u"C:\\Meta\\old.txt", FILE_ATTRIBUTE_NORMAL);
    }
}

// A descriptor attribute that is missing or is not the one the header names is damaged metadata,
// read as defaults by a process that does not know the descriptor, and repaired by the next write.
TEST_F(MetaStoreTest, MissingOrMismatchedDescriptorReadsAsDamagedMetadata) {
    const std::string other = MakeFile(u"other.txt", kNewDacl);
    struct Row {
        const char* what;
        std::function<void(const std::string&)> damage;
    };
    const Row rows[] = {
        {"missing", [](const std::string& host) { ASSERT_EQ(::removexattr(host.c_str(), kSd), 0); }},
        {"another file's", [&](const std::string& host) { SetAttr(host, kSd, Attr(other, kSd)); }},
        {"cut short",
         [](const std::string& host) {
             std::vector<BYTE> sd = Attr(host, kSd);
             sd.pop_back();
             SetAttr(host, kSd, sd);
         }},
        {"one byte changed",
         [](const std::string& host) {
             std::vector<BYTE> sd = Attr(host, kSd);
             sd.back() ^= 1;
             SetAttr(host, kSd, sd);
         }},
        {"longer than the header says",
         [](const std::string& host) {
             std::vector<BYTE> header = Attr(host, kMeta);
             const uint32_t n = SdLength(header) + 4;
             std::memcpy(header.data() + 40, &n, 4);
             SetAttr(host, kMeta, header);
         }},
        {"header naming no descriptor",
         [](const std::string& host) {
             std::vector<BYTE> header = Attr(host, kMeta);
             header[kHeader] ^= 0xFF;
             SetAttr(host, kMeta, header);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string host = MakeFile(u"hurt.txt", kOldDacl);
        row.damage(host);
        kav::files::ForgetKeptDescriptors();
        EXPECT_EQ(GetFileAttributesW(u"C:\\Meta\\hurt.txt"), DWORD(FILE_ATTRIBUTE_NORMAL));
        EXPECT_EQ(ReadText(u"C:\\Meta\\hurt.txt"), "content");
        ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\Meta\\hurt.txt", FILE_ATTRIBUTE_READONLY));
        EXPECT_TRUE(HoldsWhatItNames(host));
        kav::files::ForgetKeptDescriptors();
        EXPECT_EQ(GetFileAttributesW(u"C:\\Meta\\hurt.txt"), DWORD(FILE_ATTRIBUTE_READONLY));
        SetFileAttributesW(u"C:\\Meta\\hurt.txt", FILE_ATTRIBUTE_NORMAL);
    }
}

// A descriptor change killed at each of its attribute writes leaves the file with the old
// descriptor or the new one and its other metadata, from the current form and the earlier one.
TEST_F(MetaStoreTest, DescriptorChangeCutOffBetweenItsWritesLeavesTheOldOrTheNew) {
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "from the earlier form" : "from the current form");
        const std::string host = HostPath(u"C:\\Meta\\cut.txt");
        std::vector<BYTE> oldSd;
        auto reset = [&] {
            MakeFile(u"cut.txt", kOldDacl);
            oldSd = Attr(host, kSd);
            if (earlier) MakeEarlierForm(host);
        };
        reset();
        auto counting = std::make_shared<CFaultPlan>();
        Machine().InstallFaults(counting);
        ASSERT_EQ(SetProtectedDacl(u"C:\\Meta\\cut.txt", kNewDacl), DWORD(ERROR_SUCCESS));
        Machine().InstallFaults(nullptr);
        const uint64_t steps = counting->Count(HostOp::SetXattr);
        EXPECT_EQ(steps, earlier ? 2u : 3u);
        const std::vector<BYTE> newSd = Attr(host, kSd);
        ASSERT_NE(oldSd, newSd);
        for (uint64_t at = 1; at <= steps + 1; ++at) {
            SCOPED_TRACE(::testing::Message() << "crash at write " << at << " of " << steps);
            reset();
            auto plan = std::make_shared<CFaultPlan>();
            plan->CrashAt(HostOp::SetXattr, at);
            Machine().InstallFaults(plan);
            const DWORD rc = SetProtectedDacl(u"C:\\Meta\\cut.txt", kNewDacl);
            Machine().InstallFaults(nullptr);
            kav::files::ForgetKeptDescriptors();
            kav::files::FileMeta meta;
            ASSERT_EQ(kav::files::ReadMeta(-1, host, meta), DWORD(ERROR_SUCCESS));
            EXPECT_TRUE(meta.present);
            EXPECT_EQ(meta.attributes, DWORD(FILE_ATTRIBUTE_HIDDEN));
            EXPECT_TRUE(meta.sd == oldSd || meta.sd == newSd);
            // Once the self-contained form is written the change has taken place.
            if (rc == ERROR_SUCCESS) {
                EXPECT_EQ(meta.sd, newSd);
            } else {
                EXPECT_EQ(meta.sd, oldSd);
            }
            if (at > steps) {
                EXPECT_TRUE(HoldsWhatItNames(host));
            }
        }
    }
}

// Another process changes the descriptor between a reader's header and descriptor reads: the
// reader finds the descriptor not the one named, reads the header again and takes the new one,
// rather than calling the metadata damaged.
TEST_F(MetaStoreTest, AReadRacingADescriptorChangeTakesTheNewDescriptor) {
    const std::string changed = MakeFile(u"changed.txt", kNewDacl);
    ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\Meta\\changed.txt", FILE_ATTRIBUTE_READONLY));
    const std::vector<BYTE> newHeader = Attr(changed, kMeta), newSd = Attr(changed, kSd);
    const std::string host = MakeFile(u"raced.txt", kOldDacl);
    kav::files::ForgetKeptDescriptors();
    auto plan = std::make_shared<CFaultPlan>();
    plan->Before(HostOp::GetXattr, 2, [&] {  // the descriptor's read, after the header's
        SetAttr(host, kSd, newSd);
        SetAttr(host, kMeta, newHeader);
    });
    Machine().InstallFaults(plan);
    kav::files::FileMeta meta;
    const DWORD rc = kav::files::ReadMeta(-1, host, meta);
    Machine().InstallFaults(nullptr);
    ASSERT_EQ(rc, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(plan->Count(HostOp::GetXattr), 4u);
    EXPECT_TRUE(meta.present);
    EXPECT_EQ(meta.attributes, DWORD(FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(meta.sd, newSd);
}

// A record read before another process changed the descriptor and written after it: the last
// writer's metadata wins whole, as with one attribute, and the header names what the file holds.
TEST_F(MetaStoreTest, ARecordWrittenAfterAnotherProcessChangedTheDescriptorWinsWhole) {
    const std::string host = MakeFile(u"stale.txt", kOldDacl);
    const std::vector<BYTE> oldSd = Attr(host, kSd);
    kav::files::FileMeta stale;
    ASSERT_EQ(kav::files::ReadMeta(-1, host, stale), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(SetProtectedDacl(u"C:\\Meta\\stale.txt", kNewDacl), DWORD(ERROR_SUCCESS));
    ASSERT_NE(Attr(host, kSd), oldSd);
    stale.attributes = FILE_ATTRIBUTE_READONLY;
    ASSERT_EQ(kav::files::WriteMeta(-1, host, stale), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(HoldsWhatItNames(host));
    kav::files::ForgetKeptDescriptors();
    kav::files::FileMeta now;
    ASSERT_EQ(kav::files::ReadMeta(-1, host, now), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(now.attributes, DWORD(FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(now.sd, oldSd);
    SetFileAttributesW(u"C:\\Meta\\stale.txt", FILE_ATTRIBUTE_NORMAL);
}

// Every way a file gets its metadata from another (copies, replaces, rewrites through a temporary
// file, host links, renames) leaves each file holding the descriptor its header names.
TEST_F(MetaStoreTest, FilesMadeFromOthersHoldTheDescriptorTheyName) {
    MakeFile(u"first.txt", kNewDacl);
    ASSERT_TRUE(WriteText(u"C:\\Meta\\settings.ini", "[s]\r\nk=v\r\n"));
    ASSERT_EQ(SetProtectedDacl(u"C:\\Meta\\settings.ini", kNewDacl), DWORD(ERROR_SUCCESS));
    ASSERT_WIN32_OK(WritePrivateProfileStringW(u"s", u"k", u"w", u"C:\\Meta\\settings.ini"));
    ASSERT_WIN32_OK(CopyFileW(u"C:\\Meta\\first.txt", u"C:\\Meta\\copy.txt", TRUE));
    ASSERT_TRUE(WriteText(u"C:\\Meta\\replacement.txt", "new"));
    ASSERT_WIN32_OK(ReplaceFileW(u"C:\\Meta\\first.txt", u"C:\\Meta\\replacement.txt", nullptr, 0, nullptr,
                                 nullptr));
    std::filesystem::create_hard_link(HostPath(u"C:\\Meta\\copy.txt"), HostPath(u"C:\\Meta") + "/link.txt");
    ASSERT_WIN32_OK(MoveFileW(u"C:\\Meta\\copy.txt", u"C:\\Meta\\moved.txt"));
    ASSERT_EQ(SetProtectedDacl(u"C:\\Meta\\link.txt", kOldDacl), DWORD(ERROR_SUCCESS));
    for (const auto& entry : std::filesystem::directory_iterator(HostPath(u"C:\\Meta")))
        EXPECT_TRUE(HoldsWhatItNames(entry.path().string())) << entry.path();
    kav::files::ForgetKeptDescriptors();
    EXPECT_EQ(DaclText(u"C:\\Meta\\settings.ini"), u"D:P(A;;FR;;;WD)(A;;FA;;;SY)");
    EXPECT_EQ(DaclText(u"C:\\Meta\\first.txt"), u"D:P(A;;FR;;;WD)(A;;FA;;;SY)");
    EXPECT_EQ(DaclText(u"C:\\Meta\\moved.txt"), u"D:P(A;;FA;;;WD)");
}

// A listing reads each name's record without copying its descriptor, and keeps it for the opens
// that follow as the descriptor the process holds for those bytes: every file is then opened
// with its own, in a folder large enough that the cache grows while it is listed, with files of
// two descriptors and files in the earlier form among them.
TEST_F(MetaStoreTest, AListedFolderHandsEachOpenItsOwnDescriptor) {
    constexpr int kFiles = 700;  // past half of the cache's least table, so it grows
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Many", nullptr));
    auto name = [](int i) {
        const std::string digits = std::to_string(i);
        return u"C:\\Many\\f" + std::u16string(digits.begin(), digits.end()) + u".txt";
    };
    auto own = [](int i) { return i % 3 == 0; };  // a protected DACL of its own; others inherit
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(WriteText(name(i), "x"));
        if (own(i)) {
            ASSERT_EQ(SetProtectedDacl(name(i), kNewDacl), DWORD(ERROR_SUCCESS));
        }
        if (i % 5 == 0) MakeEarlierForm(HostPath(name(i)));
    }
    const std::u16string inherited = DaclText(name(1));
    ASSERT_NE(inherited, u"D:P(A;;FR;;;WD)(A;;FA;;;SY)");
    kav::files::ForgetKeptDescriptors();
    // Records whose change is this recent are not cached (a change in the same clock tick could
    // follow unseen): wait it out, so that the listing fills the cache.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(u"C:\\Many\\*", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    int listed = 0;
    do {
        if (data.cFileName[0] != u'.') ++listed;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    ASSERT_EQ(listed, kFiles);

    auto* fs = kav::core::CurrentMachine()->Component<kav::files::CFileSystem>();
    ASSERT_NE(fs, nullptr);
    for (int i = 0; i < kFiles; ++i) {
        SCOPED_TRACE(i);
        kav::core::HostStat st;
        ASSERT_EQ(kav::files::host::Stat(HostPath(name(i)), false, st), 0);
        EXPECT_TRUE(fs->HasCachedMeta(st));
        EXPECT_EQ(DaclText(name(i)), own(i) ? u"D:P(A;;FR;;;WD)(A;;FA;;;SY)" : inherited);
    }
}

}  // namespace

namespace {

// The metadata cache keeps each file's own record however many it holds: records added in
// blocks of growing size, over every part, each answered by its own key and change time.
TEST_F(FilesTest, TheMetadataCacheAnswersEachOfManyFilesWithItsOwnRecord) {
    auto* fs = kav::core::CurrentMachine()->Component<kav::files::CFileSystem>();
    ASSERT_NE(fs, nullptr);
    constexpr uint64_t kFiles = 20000, kDev = 0xFEED;  // a device no test file is on
    kav::files::host::NoteDeviceClock(kDev, true);    // stamped by this host's clock, as a disk's
    auto stat = [](uint64_t i) {
        kav::core::HostStat st;
        st.dev = kDev;
        st.ino = 1000 + i;
        st.ctime = 131000000000000000LL + static_cast<LONGLONG>(i);
        return st;
    };
    for (uint64_t i = 0; i < kFiles; ++i) {
        kav::files::FileMeta meta;
        meta.present = true;
        meta.fileId = 7000000 + i;
        meta.attributes = (i % 3) ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_ARCHIVE;
        fs->StoreMeta(stat(i), meta, kav::files::host::RealFileTimeNow());
    }
    for (uint64_t i = 0; i < kFiles; ++i) {
        kav::files::FileMeta meta;
        ASSERT_TRUE(fs->CachedMeta(stat(i), meta, false)) << i;
        ASSERT_EQ(meta.fileId, 7000000 + i);
        ASSERT_EQ(meta.attributes, DWORD((i % 3) ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_ARCHIVE)) << i;
        kav::core::HostStat later = stat(i);
        ++later.ctime;
        ASSERT_FALSE(fs->CachedMeta(later, meta, false)) << "a changed file is not answered from the cache";
    }
}

}  // namespace
