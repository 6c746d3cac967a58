// The cookie clean-up on alice's local profile and her store folder: the legacy index road with
// a table of damaged indexes (nothing deleted, the code logged), and the cache-database road over
// small generated databases (per-folder matching, partitions, "container.dat", and the cases
// that must delete nothing).
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "Common/DirectoryOps.h"
#include "Features/CookieCleanup.h"
#include "Features/tests/cookie_index_writer.h"
#include "Common/FileWrappers.h"
#include "Common/tests/shared_store_fixture.h"
#include "UserStore/KavUserStore.h"
#include "support/esewriter.h"

namespace {

using namespace cookie_index_testing;
using kav::ese::testing::CacheContainer;
using kav::ese::testing::WriteCacheDatabase;
using kav::ese::testing::WriterOptions;

// The folder constants below are relative to the profile. Local() puts kProfile before them and
// Stored() the store's "KAV_Profile" folder, so one constant names the same folder on both sides.
const CString kProfile = TEXT("C:\\Users\\alice");
const CString kCookies = TEXT("AppData\\Roaming\\Microsoft\\Windows\\Cookies");
const CString kLowCookies = TEXT("AppData\\Roaming\\Microsoft\\Windows\\Cookies\\Low");
const CString kINetCookies = TEXT("AppData\\Local\\Microsoft\\Windows\\INetCookies");
const CString kINetLowCookies = TEXT("AppData\\Local\\Microsoft\\Windows\\INetCookies\\Low");
const CString kWebCache = TEXT("AppData\\Local\\Microsoft\\Windows\\WebCache");
const CString kAliceStore = TEXT("\\\\store\\profiles$\\alice");

// Holds the user's store object and the list of files a test has placed. A test writes an index or
// a database, places cookie files on both sides, runs the clean-up and compares Gone() with the
// text it expects. Gone() walks the files in the order they were placed, so that order is part of
// the expected text.
class CookieTest : public SharedStoreTest {
public:
    void SetUp() override {
        SharedStoreTest::SetUp();
        // The clean-up's information lines (what it deletes, what it keeps) are part of its work.
        KavConfig::GetInstance().Update([](KavSettings& s) {
            s.m_nLoggingEnabled = 1;
            s.m_nLogLevelInformation = 1;
        });
        m_pStore = new KavUserStore(kAliceStore, TEXT("alice"), kProfile);
    }
    void TearDown() override {
        // The store object goes before the base fixture is torn down, the reverse of SetUp, so
        // that it does not outlive the share it was made for.
        m_pStore.Reset();
        SharedStoreTest::TearDown();
    }
    // The pending area's change list, narrowed (UTF-16LE without byte-order mark).
    std::string ChangeListText() const {
        // Read with a plain file stream below m_store. A list that does not exist yet gives an
        // empty string, because the stream then yields no bytes.
        std::ifstream in(m_store / "alice" / "Pending" / "ItemChanges.txt", std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        std::string text;
        const std::string raw = bytes.str();
        // Takes two bytes a step, low byte first: 44 00 46 00 becomes "DF". A character with a
        // high byte other than zero becomes '?', and an odd byte at the end is dropped by the i +
        // 1 test.
        for (size_t i = 0; i + 1 < raw.size(); i += 2) text += raw[i + 1] ? '?' : raw[i];
        return text;
    }
    static CString Local(const CString& sRel) { return kProfile + TEXT("\\") + sRel; }
    static CString Stored(const CString& sRel) { return kAliceStore + TEXT("\\KAV_Profile\\") + sRel; }
    // Builds the missing folders, then creates or replaces the file. The path must contain a
    // backslash, since everything left of the last one is taken as the folder. A failed ASSERT
    // leaves only this helper, and the calling test runs on.
    static void WriteFileBytes(const CString& sPath, const std::vector<uint8_t>& bytes) {
        const int nSlash = sPath.ReverseFind(TEXT('\\'));
        ASSERT_EQ(CreateDirectoryTreeWithAttributes(sPath.Left(nSlash), CString(), TRUE, FALSE, nullptr), 0u);
        HANDLE h =
            CreateFileW(sPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        // EXPECT, not ASSERT: after a failed write the function must still reach CloseHandle, or
        // the open handle would block later access to the file.
        EXPECT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
        CloseHandle(h);
    }
    // A cookie file in the local profile and its copy in the store.
    void Place(const CString& sFolder, const CString& sName) {
        const std::vector<uint8_t> text{'c'};
        WriteFileBytes(Local(sFolder + TEXT("\\") + sName), text);
        WriteFileBytes(Stored(sFolder + TEXT("\\") + sName), text);
        // Kept as a relative path so that Gone() can look for both copies. A file written with
        // WriteFileBytes alone, such as the index, is not in this list.
        m_placed.push_back(sFolder + TEXT("\\") + sName);
    }
    // Which of the placed files are gone, locally and in the store.
    std::string Gone() const {
        // Builds one piece of text per lost file: the relative path and a blank when both copies
        // are gone, or the path with "(local only) " or "(store only) " directly after it when
        // just that side's copy is gone. An empty result means that both copies of each placed
        // file are still there.
        std::string out;
        for (const CString& sRel : m_placed) {
            const BOOL bLocal = IsFileExistent(Local(sRel), nullptr);
            const BOOL bStored = IsFileExistent(Stored(sRel), nullptr);
            if (bLocal && bStored) continue;
            out += kav::testing::Narrow(std::u16string(sRel.GetString()));
            out += !bLocal && !bStored ? " " : !bLocal ? "(local only) " : "(store only) ";
        }
        return out;
    }

    // The service's log, for failure messages.
    static std::string Log() {
        // Log lines go through a queue, so it is flushed before the file is read; otherwise the
        // latest lines could be absent from the failure message.
        FlushLogQueue();
        std::string out;
        for (const auto& line : ReadLogLines(KavConfig::GetInstance().GetLogFilePath()))
            out += kav::testing::Narrow(line) + "\n";
        return out;
    }

    CPtr<KavUserStore> m_pStore;
    std::vector<CString> m_placed;
};

// ---- the legacy index ----

class LegacyIndexTest : public CookieTest {
protected:
    void WriteIndex(const std::vector<uint8_t>& bytes) {
        WriteFileBytes(Local(kCookies + TEXT("\\Index.dat")), bytes);
    }
};

// Listed cookies stay (whatever the case of their names); a file listed only by a free entry,
// by a record that is not a cookie, or not at all goes locally and in the store; "index.dat" and
// the "Low" folder below are left to their own.
TEST_F(LegacyIndexTest, DeletesExactlyTheUnlistedCookieFiles) {
    // Both free values, 3 and 1, are tried. Their records are otherwise complete "URL " cookie
    // records, so only the hash entry can make the clean-up treat the file as unlisted.
    IndexEntry freed = Cookie("freed[1].txt");
    freed.hashByte = 3;
    IndexEntry freed1 = Cookie("freed1[1].txt");
    freed1.hashByte = 1;
    IndexEntry leak = Cookie("leak[1].txt");
    leak.signature = "LEAK";
    // Six entries fit one table, which has room for (256 - 16) / 8 = 30. The second name is
    // written in capitals here and placed in small letters below, which tests the comparison
    // without regard to case.
    WriteIndex(WriteCookieIndex({Cookie("alice@a[1].txt"), Cookie("ALICE@B[1].TXT"), freed, freed1, leak,
                                 IndexEntry{"http://example.test/page", "page[1].htm"}}));
    for (LPCWSTR pszName :
         {TEXT("alice@a[1].txt"), TEXT("alice@b[1].txt"), TEXT("freed[1].txt"), TEXT("freed1[1].txt"),
          TEXT("leak[1].txt"), TEXT("page[1].htm"), TEXT("stale[1].txt")})
        Place(kCookies, pszName);
    // Listed nowhere, so it would be deleted if the clean-up went down into subfolders. It is
    // missing from the expected text below because it has to stay.
    Place(kLowCookies, TEXT("low[1].txt"));

    EXPECT_CODE(SyncCookieFiles(kCookies, kProfile, m_pStore.Get()), ERROR_SUCCESS);
    const std::string cookies = kav::testing::Narrow(std::u16string(kCookies.GetString()));
    EXPECT_EQ(Gone(), cookies + "\\freed[1].txt " + cookies + "\\freed1[1].txt " + cookies +
                          "\\leak[1].txt " + cookies + "\\page[1].htm " + cookies + "\\stale[1].txt ");
    // The index is not among the placed files, so Gone() cannot show its loss and it needs a check
    // of its own.
    EXPECT_TRUE(IsFileExistent(Local(kCookies + TEXT("\\Index.dat")), nullptr));
    // The text searched for begins with the local path, so it counts the local deletions: freed,
    // freed1, leak, page and stale make 5.
    EXPECT_EQ(LogLinesWith(u"Deleting unmatched cookie file: C:\\Users\\alice\\AppData"), 5) << Log();
}

// While the store's writes go to the pending area, the store's copy stays and the deletion is
// recorded there for the last session to replay; so too under the store's exclusive lock, where
// the rule is asked once for the folder.
TEST_F(LegacyIndexTest, RedirectedStoreGetsAPendingRecord) {
    // Marked once, before the loop, and in force for both rounds. The change list is not emptied
    // between them, so it holds one record after the first round and two after the second.
    ASSERT_EQ(m_pStore->MarkStreamedSession(), ERROR_SUCCESS);
    WriteIndex(WriteCookieIndex({Cookie("kept[1].txt")}));
    const std::string cookies = kav::testing::Narrow(std::u16string(kCookies.GetString()));
    for (const BOOL bLocked : {FALSE, TRUE}) {
        SCOPED_TRACE(bLocked ? "locked" : "not locked");
        // Each round places the same two names again. Without the clear, Gone() would list the
        // stale file twice in the second round.
        m_placed.clear();
        Place(kCookies, TEXT("kept[1].txt"));
        Place(kCookies, TEXT("stale[1].txt"));
        if (bLocked) {
            ASSERT_EQ(m_pStore->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
        }

        EXPECT_CODE(SyncCookieFiles(kCookies, kProfile, m_pStore.Get()), ERROR_SUCCESS);
        if (bLocked) m_pStore->Unlock(TEXT("ProcessLogoff"));
        EXPECT_EQ(Gone(), cookies + "\\stale[1].txt(local only) ");
        const std::string list = ChangeListText();
        const std::string line = "DF>" + cookies + "\\stale[1].txt>>";
        // Each record ends in a line feed, so counting them counts records. An exact count also
        // shows that the run under the lock added a single record and did not write over the
        // first.
        EXPECT_EQ(std::count_if(list.begin(), list.end(), [](char c) { return c == '\n'; }), bLocked ? 2 : 1)
            << list;
        EXPECT_NE(list.rfind(line), std::string::npos) << list;
    }
}

TEST_F(LegacyIndexTest, WithoutAnIndexNothingIsDone) {
    // No index names this file, yet it stays: a missing index is not read as an empty list, which
    // would make every cookie file unlisted.
    Place(kCookies, TEXT("stale[1].txt"));
    EXPECT_CODE(SyncCookieFiles(kCookies, kProfile, m_pStore.Get()), ERROR_SUCCESS);
    EXPECT_EQ(Gone(), "");
}

// One kind of damage: a function that changes the index bytes in place, using the offsets the
// writer reported, then the code the clean-up must return and a piece of text that must stand in
// exactly one log line.
struct DamagedIndex {
    const char* name;
    std::function<void(std::vector<uint8_t>&, const IndexPlaces&)> damage;
    DWORD code;
    const char16_t* logged;
};

// googletest finds this by its name and prints the case's label in messages instead of the raw
// bytes of the struct.
void PrintTo(const DamagedIndex& c, std::ostream* os) {
    *os << c.name;
}

class DamagedIndexTest : public LegacyIndexTest, public ::testing::WithParamInterface<DamagedIndex> {};

// Whatever is wrong with the index, nothing of the folder is deleted and the code is logged.
TEST_P(DamagedIndexTest, DeletesNothingAndLogsTheCode) {
    IndexPlaces places;
    // With two entries the table lies at 256 and the records at 512 and 640. Each record needs one
    // block: the URL has 26 characters, so the name starts at 68 + 26 + 1 = 95, and
    // "listed[1].txt" with its zero ends at 109. The whole index is 768 bytes.
    std::vector<uint8_t> bytes =
        WriteCookieIndex({Cookie("listed[1].txt"), Cookie("other[1].txt")}, IndexLayout{}, &places);
    GetParam().damage(bytes, places);
    WriteIndex(bytes);
    // One listed and one unlisted file: the second is what a clean-up working from a half-read
    // list would delete.
    Place(kCookies, TEXT("listed[1].txt"));
    Place(kCookies, TEXT("stale[1].txt"));

    EXPECT_CODE(SyncCookieFiles(kCookies, kProfile, m_pStore.Get()), GetParam().code);
    EXPECT_EQ(Gone(), "");
    EXPECT_EQ(LogLinesWith(GetParam().logged), 1) << kav::testing::Narrow(GetParam().logged);
}

// 1 MiB, far beyond the 768 bytes of the index these cases damage.
constexpr uint32_t kFarAway = 0x00100000;

// The offsets are those WriteCookieIndex fills. In a table, +4 is the block count, +8 the next
// table and +20 the first entry's record offset (16 + 4). In a record, +4 is the block count, +52
// the URL's offset and +60 the name's. A count of 33 is refused as too big, while 32 is accepted
// but asks for 4096 bytes, more than the file has. Cutting the file at 34 leaves half of the
// four-byte table offset at 32.
INSTANTIATE_TEST_SUITE_P(
    Indexes, DamagedIndexTest,
    ::testing::Values(
        DamagedIndex{"BadHeader", [](auto& b, auto&) { b[20] = 'X'; }, ERROR_INVALID_BLOCK,
                     u"SyncCookieFiles: Didn't find expected index.dat file header."},
        DamagedIndex{"ShortHeader", [](auto& b, auto&) { b.resize(20); }, ERROR_HANDLE_EOF,
                     u"SyncCookieFiles: Failed to read header from index.dat. Error: 38. "},
        DamagedIndex{"NoTableOffset", [](auto& b, auto&) { b.resize(34); }, ERROR_HANDLE_EOF,
                     u"SyncCookieFiles: Failed to read HASH table offset. Error: 38, "},
        DamagedIndex{"TableOutsideTheFile", [](auto& b, auto&) { Put32(b, 32, kFarAway); }, ERROR_HANDLE_EOF,
                     u"SyncCookieFiles: Failed to read HASH header block. Error: 38, "},
        DamagedIndex{"TableOf33Blocks", [](auto& b, auto& p) { Put32(b, p.tables[0] + 4, 33); },
                     ERROR_INSUFFICIENT_BUFFER, u"SyncCookieFiles: Block size too big (33). Aborting."},
        DamagedIndex{"TableBlocksPastTheEnd", [](auto& b, auto& p) { Put32(b, p.tables[0] + 4, 32); },
                     ERROR_HANDLE_EOF,
                     u"SyncCookieFiles: Failed to read remaining HASH record blocks. Error: 38, "},
        DamagedIndex{"TableChainedToItself", [](auto& b, auto& p) { Put32(b, p.tables[0] + 8, p.tables[0]); },
                     ERROR_INVALID_DATA, u"is chained twice. Aborting."},
        DamagedIndex{"RecordOutsideTheFile", [](auto& b, auto& p) { Put32(b, p.tables[0] + 20, kFarAway); },
                     ERROR_HANDLE_EOF, u"SyncCookieFiles: Failed to read record header block. Error: 38, "},
        DamagedIndex{"RecordOf33Blocks", [](auto& b, auto& p) { Put32(b, p.records[1] + 4, 33); },
                     ERROR_INSUFFICIENT_BUFFER, u"SyncCookieFiles: Block size too big (33). Aborting."},
        DamagedIndex{"RecordBlocksPastTheEnd", [](auto& b, auto& p) { Put32(b, p.records[1] + 4, 32); },
                     ERROR_HANDLE_EOF,
                     u"SyncCookieFiles: Failed to read remaining record blocks. Error: 38, "},
        DamagedIndex{"UrlOutsideTheRecord", [](auto& b, auto& p) { Put32(b, p.records[1] + 52, 0xFFFFFFF0); },
                     ERROR_INVALID_DATA, u"The URL of the record at offset"},
        DamagedIndex{"NameOutsideTheRecord",
                     [](auto& b, auto& p) { Put32(b, p.records[1] + 60, kIndexBlock); }, ERROR_INVALID_DATA,
                     u"The file name of the record at offset"},
        DamagedIndex{"NameWithoutItsEnd",
                     [](auto& b, auto& p) {
                         // Only the low byte of the offset field is read, which is enough because
                         // the name starts at 95, below 256.
                         const size_t nameAt = p.records[1] + b[p.records[1] + 60];
                         // Fills from the name to the end of the one-block record, 128 - 95 = 33
                         // bytes. This overwrites the name's own zero and the padding zeros after
                         // it, so no terminator is left inside the record.
                         std::fill(b.begin() + static_cast<long>(nameAt),
                                   b.begin() + static_cast<long>(p.records[1] + kIndexBlock), uint8_t{'x'});
                     },
                     ERROR_INVALID_DATA, u"The file name of the record at offset"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the cache database ----

std::vector<CacheContainer> Containers() {
    // Partition M lists a.txt and B.TXT, and L lists low.txt. The name stale.txt stands only in a
    // container of partition X and in one named "Content", and other.txt only in X, so neither
    // listing may protect a file in the M or L folders.
    return {{1, u"Cookies", u"M", {u"a.txt", u"B.TXT"}},
            {2, u"Cookies", u"L", {u"low.txt"}},
            {3, u"Cookies", u"X", {u"stale.txt", u"other.txt"}},
            {4, u"Content", u"M", {u"stale.txt"}}};
}

// The helpers are public because the arrange functions of UntouchedCase are lambdas outside the
// class and call them through a reference to the fixture.
class CacheDatabaseTest : public CookieTest {
public:
    void WriteDatabase(const std::vector<CacheContainer>& containers, const WriterOptions& options = {},
                       LPCWSTR pszFile = TEXT("WebCacheV01.dat")) {
        WriteFileBytes(Local(kWebCache + TEXT("\\") + pszFile), WriteCacheDatabase(containers, options));
    }
    void WriteDatabaseBytes(const std::vector<uint8_t>& bytes) {
        WriteFileBytes(Local(kWebCache + TEXT("\\WebCacheV01.dat")), bytes);
    }
    // Cookies and INetCookies belong to partition M, their "Low" folders to L. The file b.txt is
    // listed as B.TXT, and container.dat is listed by no container at all.
    void PlaceAll() {
        for (LPCWSTR pszName : {TEXT("a.txt"), TEXT("b.txt"), TEXT("stale.txt"), TEXT("container.dat")})
            Place(kCookies, pszName);
        for (LPCWSTR pszName : {TEXT("a.txt"), TEXT("other.txt")}) Place(kINetCookies, pszName);
        for (LPCWSTR pszName : {TEXT("low.txt"), TEXT("stalelow.txt"), TEXT("container.dat")})
            Place(kLowCookies, pszName);
        Place(kINetLowCookies, TEXT("low.txt"));
    }
    // Gives the text Gone() produces for a file lost on both sides, with its closing blank, so
    // that expectations can be joined with +.
    static std::string Rel(const CString& sFolder, const char* name) {
        return kav::testing::Narrow(std::u16string(sFolder.GetString())) + "\\" + name + " ";
    }
};

class CacheDatabaseFileTest : public CacheDatabaseTest,
                              public ::testing::WithParamInterface<const char16_t*> {};

// A name listed once keeps its file in every cookie folder of its partition; partition "X" and
// containers not named "Cookies" list nothing; "container.dat" stays. The second database
// name is read when the first is missing.
TEST_P(CacheDatabaseFileTest, DeletesOnlyWhatNoContainerOfItsPartitionLists) {
    WriteDatabase(Containers(), {}, GetParam());
    PlaceAll();
    EXPECT_CODE(SyncCookieFilesWebcache(kWebCache, kProfile, m_pStore.Get()), ERROR_SUCCESS);
    EXPECT_EQ(Gone(),
              Rel(kCookies, "stale.txt") + Rel(kINetCookies, "other.txt") + Rel(kLowCookies, "stalelow.txt"))
        << Log();
}

// Test names may not contain the dot of a file name, so the label comes from the character at
// index 9: '0' in "WebCacheV01.dat", '2' in "WebCacheV24.dat".
INSTANTIATE_TEST_SUITE_P(Names, CacheDatabaseFileTest,
                         ::testing::Values(u"WebCacheV01.dat", u"WebCacheV24.dat"),
                         [](const auto& info) { return info.param[9] == u'0' ? "V01" : "V24"; });

struct UntouchedCase {
    const char* name;
    std::function<void(CacheDatabaseTest&)> arrange;
    DWORD code;
    const char16_t* logged;
};

void PrintTo(const UntouchedCase& c, std::ostream* os) {
    *os << c.name;
}

class CacheDatabaseUntouchedTest : public CacheDatabaseTest,
                                   public ::testing::WithParamInterface<UntouchedCase> {};

TEST_P(CacheDatabaseUntouchedTest, DeletesNothing) {
    // The database is arranged before the cookie files are placed, so arrange can write whatever
    // it needs, or nothing, without touching m_placed.
    GetParam().arrange(*this);
    PlaceAll();
    EXPECT_CODE(SyncCookieFilesWebcache(kWebCache, kProfile, m_pStore.Get()), GetParam().code);
    EXPECT_EQ(Gone(), "");
    EXPECT_EQ(LogLinesWith(GetParam().logged), 1) << kav::testing::Narrow(GetParam().logged);
}

// The JET error codes are negative numbers, so they are cast to DWORD to compare equal with the
// clean-up's return value. A database without a cookie container is no error: it returns
// ERROR_SUCCESS and still deletes nothing.
INSTANTIATE_TEST_SUITE_P(
    Databases, CacheDatabaseUntouchedTest,
    ::testing::Values(
        UntouchedCase{"NoDatabase", [](CacheDatabaseTest&) {}, ERROR_FILE_NOT_FOUND,
                      u"SyncCookieFilesWebcache: WebCache database didn't exist return"},
        UntouchedCase{"NoCookiesContainer",
                      [](CacheDatabaseTest& t) {
                          t.WriteDatabase({{1, u"Content", u"M", {u"a.txt"}}, {2, u"History", u"L", {}}});
                      },
                      ERROR_SUCCESS, u"SyncCookieFilesWebcache: No cookie container for partition L"},
        UntouchedCase{"DirtyDatabase",
                      [](CacheDatabaseTest& t) {
                          WriterOptions dirty;
                          // The containers are the same that lead to three deletions in a clean
                          // database, so only the state in the header can hold the clean-up back.
                          dirty.state = JET_dbstateDirtyShutdown;
                          t.WriteDatabase(Containers(), dirty);
                      },
                      static_cast<DWORD>(JET_errDatabaseDirtyShutdown), u"was not shut down cleanly"},
        UntouchedCase{"NotADatabase",
                      [](CacheDatabaseTest& t) { t.WriteDatabaseBytes(std::vector<uint8_t>(8192, 0x5A)); },
                      static_cast<DWORD>(JET_errInvalidDatabase),
                      u"SyncCookieFilesWebcache: JetGetDatabaseFileInfo"}),
    [](const auto& info) { return std::string(info.param.name); });

// A container whose names cannot be read whole spares its partition's folders; the other
// partition is cleaned on its own list.
TEST_F(CacheDatabaseTest, UnreadableContainerSparesOnlyItsPartition) {
    const std::u16string longName(600, u'n');
    WriteDatabase({{1, u"Cookies", u"M", {u"a.txt", longName}}, {2, u"Cookies", u"L", {u"low.txt"}}});
    PlaceAll();
    EXPECT_CODE(SyncCookieFilesWebcache(kWebCache, kProfile, m_pStore.Get()), ERROR_SUCCESS);
    // Without the failure, b.txt, stale.txt and other.txt of partition M would be unlisted and go.
    // They stay, and only L's unlisted file is deleted, while the call as a whole still succeeds.
    EXPECT_EQ(Gone(), Rel(kLowCookies, "stalelow.txt")) << Log();
    EXPECT_EQ(LogLinesWith(u"Reading the file names of <Container_1> failed with:"), 1);
}

}  // namespace
