// The storage-engine subset against databases in the engine's file format made by the test
// writer (and read back by libesedb): the cookie clean-up's reads of containers and file names,
// a database not shut down cleanly, damaged ones, and what the reads leave on disk (nothing).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "ese/internal.h"
#include "support/esewriter.h"
#include "kavplatform.h"
#include "testing/machinetest.h"

namespace {

using namespace kav::ese::testing;
namespace fs = std::filesystem;

// Both the database's folder and the folder handed to the engine for its own files, so one
// snapshot of it shows a changed database as well as any log, checkpoint or temporary file left
// behind.
constexpr char16_t kCacheFolder[] = u"C:\\Users\\alice\\AppData\\Local\\Microsoft\\Windows\\WebCache";
constexpr char16_t kDatabase[] = u"C:\\Users\\alice\\AppData\\Local\\Microsoft\\Windows\\WebCache\\WebCacheV01.dat";
constexpr char16_t kInstanceName[] = u"{135F19F0-B913-46C6-9CF2-09CD499EEBB6}";

// Keeps the low byte of each little-endian UTF-16 unit, so it is exact for ASCII names only. The
// bytes 61 00 62 00 give "ab"; an odd last byte is dropped.
std::string Text(const std::vector<BYTE>& utf16) {
    std::string s;
    for (size_t i = 0; i + 1 < utf16.size(); i += 2) s.push_back(static_cast<char>(utf16[i]));
    return s;
}

// What the cookie clean-up learns from a database: cookie file names per partition.
struct CookieNames {
    // Run indexes this with [], so a cookie container without files still leaves its partition
    // here with an empty list. The tests index it the same way, and so cannot tell an empty
    // partition from an absent one.
    std::map<std::string, std::vector<std::string>> byPartition;
    std::vector<std::string> containers;  // every container, "name/partition", in table order
};

// The engine calls of the cookie clean-up, in its order; the first failing code, after undoing
// what was done.
class CookieReader {
public:
    // Each step records its success at once, and an early return leaves the undoing to the
    // destructor. Any nonzero code ends the run, warnings included. Use an object for one run: a
    // second would overwrite the handles the destructor has to release.
    JET_ERR Run(const std::u16string& database, CookieNames& out) {
        ULONG pageSize = 0;
        if (JET_ERR rc = JetGetDatabaseFileInfoW(database.c_str(), &pageSize, sizeof pageSize, JET_DbInfoPageSize))
            return rc;
        // The null instance makes this a setting of the whole engine. It must come before JetInit,
        // after which a change gives JET_errAlreadyInitialized, and it must equal the file's own
        // page size, or the attach gives JET_errPageSizeMismatch. That is why the size is first
        // read from the file, without an instance.
        if (JET_ERR rc = JetSetSystemParameterW(nullptr, 0, JET_paramDatabasePageSize, pageSize, nullptr)) return rc;
        if (JET_ERR rc = JetCreateInstanceW(&m_instance, kInstanceName)) return rc;
        m_haveInstance = true;
        const std::u16string folder = std::u16string(kCacheFolder) + u"\\";
        // Instance parameters go between creating the instance and JetInit. Even with recovery on,
        // a database not shut down cleanly is expected to be refused, not replayed;
        // DirtyDatabaseIsReportedAndLeftAlone holds this.
        if (JET_ERR rc = JetSetSystemParameterW(&m_instance, 0, JET_paramRecovery, 0, u"On")) return rc;
        for (ULONG param : {JET_paramTempPath, JET_paramLogFilePath, JET_paramSystemPath})
            if (JET_ERR rc = JetSetSystemParameterW(&m_instance, 0, param, 0, folder.c_str())) return rc;
        if (JET_ERR rc = JetSetSystemParameterW(&m_instance, 0, JET_paramBaseName, 0, u"V01")) return rc;
        if (JET_ERR rc = JetSetSystemParameterW(&m_instance, 0, JET_paramAlternateDatabaseRecoveryPath, 0, kCacheFolder))
            return rc;
        if (JET_ERR rc = JetInit(&m_instance)) return rc;
        if (JET_ERR rc = JetBeginSessionW(m_instance, &m_session, nullptr, nullptr)) return rc;
        m_haveSession = true;
        if (JET_ERR rc = JetAttachDatabaseW(m_session, database.c_str(), JET_bitDbReadOnly)) return rc;
        // Detaching takes the path again, so the path is kept; while it is empty, the destructor
        // takes the database as not attached.
        m_attached = database;
        if (JET_ERR rc = JetOpenDatabaseW(m_session, database.c_str(), nullptr, &m_dbid, JET_bitDbReadOnly)) return rc;
        m_haveDb = true;
        // The container list is read to its end, and its table closed, before the first file name
        // table is opened. Two cookie containers of one partition add to the same list, in table
        // order.
        std::vector<std::pair<LONGLONG, std::string>> cookies;
        if (JET_ERR rc = ReadContainers(out, cookies)) return rc;
        for (auto& [id, partition] : cookies)
            if (JET_ERR rc = ReadFileNames(id, out.byPartition[partition])) return rc;
        return JET_errSuccess;
    }

    // Releases in the reverse order of Run, since each step needs the handles of the ones before
    // it. The checks also run after a failed Run, so an engine that cannot shut down cleanly after
    // an error fails the test too.
    ~CookieReader() {
        if (m_haveDb) {
            EXPECT_EQ(JetCloseDatabase(m_session, m_dbid, 0), JET_errSuccess);
        }
        if (!m_attached.empty()) {
            EXPECT_EQ(JetDetachDatabaseW(m_session, m_attached.c_str()), JET_errSuccess);
        }
        if (m_haveSession) {
            EXPECT_EQ(JetEndSession(m_session, 0), JET_errSuccess);
        }
        if (m_haveInstance) {
            EXPECT_EQ(JetTerm(m_instance), JET_errSuccess);
        }
    }

    // Usable for as long as the reader lives, even when Run failed, provided it got as far as
    // opening the database. RetrieveIsBoundedByTheCallersBuffer works this way.
    JET_SESID Session() const { return m_session; }
    JET_DBID Database() const { return m_dbid; }

private:
    // The id is written on failure too, so callers must look at the returned code before they use
    // it.
    JET_ERR Column(JET_TABLEID table, const char16_t* name, JET_COLUMNID& id) {
        JET_COLUMNDEF def{};
        JET_ERR rc = JetGetTableColumnInfoW(m_session, table, name, &def, sizeof def, JET_ColInfo);
        id = def.columnid;
        return rc;
    }

    // Folds warnings into success: a null column becomes an empty value and a long one is cut at
    // the limit. The engine reports the whole size of a cut value, hence the minimum: 16 bytes
    // read with a limit of 6 report 16 and must leave 6.
    JET_ERR Read(JET_TABLEID table, JET_COLUMNID column, std::vector<BYTE>& value, ULONG limit) {
        value.assign(limit, 0);
        ULONG actual = 0;
        JET_ERR rc = JetRetrieveColumn(m_session, table, column, value.data(), limit, &actual, 0, nullptr);
        if (rc < 0) return rc;
        value.resize(std::min(actual, limit));
        return JET_errSuccess;
    }

    JET_ERR ReadContainers(CookieNames& out, std::vector<std::pair<LONGLONG, std::string>>& cookies) {
        JET_TABLEID table = 0;
        if (JET_ERR rc = JetOpenTableW(m_session, m_dbid, u"Containers", nullptr, 0, 0, &table)) return rc;
        JET_COLUMNID idColumn = 0, nameColumn = 0, partitionColumn = 0;
        // From here on errors are kept in rc and not returned, so that the table is closed on
        // every path.
        JET_ERR rc = Column(table, u"ContainerId", idColumn);
        if (rc == JET_errSuccess) rc = Column(table, u"Name", nameColumn);
        if (rc == JET_errSuccess) rc = Column(table, u"PartitionId", partitionColumn);
        // A failed column lookup goes into move and keeps the loop from starting. The end of the
        // table shows in move alone and leaves rc at success, so an empty table is a good read
        // with no rows.
        for (JET_ERR move = rc ? rc : JetMove(m_session, table, JET_MoveFirst, 0); rc == JET_errSuccess && move == 0;
             move = JetMove(m_session, table, JET_MoveNext, 0)) {
            std::vector<BYTE> id, name, partition;
            rc = Read(table, idColumn, id, 8);
            if (rc == JET_errSuccess) rc = Read(table, nameColumn, name, 1024);
            if (rc == JET_errSuccess) rc = Read(table, partitionColumn, partition, 1024);
            if (rc) break;
            LONGLONG value = 0;
            // Puts the little-endian bytes together whatever their count: 02 01 gives 0x0102,
            // which is 258, and a null id, having no bytes, gives 0.
            for (size_t i = 0; i < id.size(); ++i) value |= LONGLONG(id[i]) << (8 * i);
            out.containers.push_back(Text(name) + "/" + Text(partition));
            // The match is exact, including case. Containers of other names are listed above but
            // their file tables are never opened.
            if (Text(name) == "Cookies") cookies.push_back({value, Text(partition)});
        }
        JetCloseTable(m_session, table);
        return rc;
    }

    JET_ERR ReadFileNames(LONGLONG id, std::vector<std::string>& names) {
        JET_TABLEID table = 0;
        // The id in decimal names the table: container 7 has its files in "Container_7".
        const std::u16string tableName = kav::testing::Wide("Container_" + std::to_string(id));
        if (JET_ERR rc = JetOpenTableW(m_session, m_dbid, tableName.c_str(), nullptr, 0, 0, &table)) return rc;
        JET_COLUMNID column = 0;
        JET_ERR rc = Column(table, u"Filename", column);
        // Same loop as in ReadContainers: a failed lookup skips it, and running out of rows is not
        // an error. Names read before a failure stay in the list.
        for (JET_ERR move = rc ? rc : JetMove(m_session, table, JET_MoveFirst, 0); rc == JET_errSuccess && move == 0;
             move = JetMove(m_session, table, JET_MoveNext, 0)) {
            std::vector<BYTE> name;
            rc = Read(table, column, name, 1024);
            if (rc == JET_errSuccess) names.push_back(Text(name));
        }
        JetCloseTable(m_session, table);
        return rc;
    }

    // Whether a handle is live is told by the flags below and by m_attached, not by its value.
    JET_INSTANCE m_instance = 0;
    JET_SESID m_session = 0;
    JET_DBID m_dbid = 0;
    bool m_haveInstance = false, m_haveSession = false, m_haveDb = false;
    std::u16string m_attached;
};

// Every file under a host folder with its bytes: what a read-only read must leave as it was.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    // Keyed by path relative to the folder, so comparing two snapshots finds added, removed and
    // renamed files as well as changed bytes. Times and attributes are not compared.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().lexically_relative(folder).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

// Base of all the engine tests here: it makes the cache folder before each test, and each test
// then writes its own database into it.
class EseTest : public kav::testing::KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        // Makes the missing parent folders too; without the folder, the CreateFileW in Put would
        // fail.
        ASSERT_EQ(SHCreateDirectoryExW(nullptr, kCacheFolder, nullptr), ERROR_SUCCESS);
    }

    // Replaces a file already there. The handle shares nothing, so it has to be closed before the
    // engine opens the file; that is why a failed write is only noted and does not return early. A
    // failed open leaves this helper but does not stop the calling test.
    void Put(const std::u16string& path, const std::vector<BYTE>& bytes) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        EXPECT_WIN32_OK(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        CloseHandle(h);
    }

    fs::path CacheHostFolder() { return HostPath(kCacheFolder); }

    // A full read of the database at kDatabase; the folder is as it was afterwards.
    JET_ERR ReadCookies(CookieNames& names) {
        const auto before = Snapshot(CacheHostFolder());
        // The reader is a temporary, destroyed at the end of this statement. The engine has
        // therefore detached and terminated before the second snapshot, which so covers the
        // shutdown as well as the reads.
        JET_ERR rc = CookieReader().Run(kDatabase, names);
        EXPECT_EQ(Snapshot(CacheHostFolder()), before) << "a read changed the cache folder";
        return rc;
    }
};

// The containers to write and the file names expected back, in the order written. Containers not
// named "Cookies" count towards the number of containers but add nothing to the two lists.
struct CacheCase {
    const char* name;
    std::vector<CacheContainer> containers;
    ULONG pageSize;
    std::vector<std::string> normal;  // partition "M"
    std::vector<std::string> low;     // partition "L"
};

// Found by googletest through the argument's namespace, so that a failing case is shown by its
// name and not as raw bytes.
void PrintTo(const CacheCase& c, std::ostream* os) {
    *os << c.name;
}

class EseCacheTest : public EseTest, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(EseCacheTest, ServesContainersAndFileNames) {
    const CacheCase& c = GetParam();
    Put(kDatabase, WriteCacheDatabase(c.containers, {c.pageSize}));
    CookieNames names;
    ASSERT_EQ(ReadCookies(names), JET_errSuccess) << kav::ese::LastFailure();
    EXPECT_EQ(names.containers.size(), c.containers.size());
    EXPECT_EQ(names.byPartition["M"], c.normal);
    EXPECT_EQ(names.byPartition["L"], c.low);
}

// "NoContainers" still has a Containers table, only without rows; with no such table the read
// would end in JET_errObjectNotFound. In "OtherPartitionRead" the names go to partition "X", so
// both lists compared stay empty.
INSTANTIATE_TEST_SUITE_P(
    Databases, EseCacheTest,
    ::testing::Values(
        CacheCase{"NormalAndLow",
                  {{1, u"Content", u"M", {u"page.htm"}},
                   {2, u"Cookies", u"M", {u"alice@example[1].txt", u"ALICE@ads[2].txt"}},
                   {7, u"Cookies", u"L", {u"low@example[1].txt"}}},
                  4096,
                  {"alice@example[1].txt", "ALICE@ads[2].txt"},
                  {"low@example[1].txt"}},
        CacheCase{"NoCookieContainer", {{1, u"Content", u"M", {u"page.htm"}}, {3, u"History", u"M", {}}}, 4096, {}, {}},
        CacheCase{"EmptyCookieContainer", {{4, u"Cookies", u"M", {}}}, 4096, {}, {}},
        CacheCase{"NoContainers", {}, 4096, {}, {}},
        CacheCase{"OtherPartitionRead", {{5, u"Cookies", u"X", {u"x.txt"}}}, 4096, {}, {}},
        CacheCase{"LargerPages", {{9, u"Cookies", u"M", {u"big@example[1].txt"}}}, 8192, {"big@example[1].txt"}, {}}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

TEST_F(EseTest, DirtyDatabaseIsReportedAndLeftAlone) {
    Put(kDatabase, WriteCacheDatabase({{2, u"Cookies", u"M", {u"a.txt"}}}, {4096, JET_dbstateDirtyShutdown}));
    ULONG pageSize = 0;
    // The page size can be read from a dirty file; it is the later read of the contents that is
    // refused, before any container is listed.
    EXPECT_EQ(JetGetDatabaseFileInfoW(kDatabase, &pageSize, sizeof pageSize, JET_DbInfoPageSize), JET_errSuccess);
    EXPECT_EQ(pageSize, 4096u);
    CookieNames names;
    EXPECT_EQ(ReadCookies(names), JET_errDatabaseDirtyShutdown);
    EXPECT_TRUE(names.containers.empty());

    WCHAR text[256] = {};
    // The code goes in through the same parameter that other queries use for a number. Casting
    // through the signed type first extends the sign of the negative code to the full width.
    JET_API_PTR code = static_cast<JET_API_PTR>(static_cast<LONG_PTR>(JET_errDatabaseDirtyShutdown));
    // The size is in bytes, not characters: 512 for these 256 characters.
    ASSERT_EQ(JetGetSystemParameterW(0, 0, JET_paramErrorToString, &code, text, sizeof text), JET_errSuccess);
    EXPECT_EQ(kav::testing::Narrow(text).rfind("JET_errDatabaseDirtyShutdown, ", 0), 0u) << kav::testing::Narrow(text);
}

// A damaged copy of a good database; each must end in an engine error, never a crash, and leave
// the file as it was.
struct Damage {
    const char* name;
    void (*apply)(std::vector<BYTE>& file);
    JET_ERR expected;  // 0: any engine error
    const char* where;  // in the failure's description
};

// Overwrites two bytes, low byte first, and drops higher bits. Nothing is checked against the
// file's size, so the caller's offset must lie inside it.
void Put16(std::vector<BYTE>& f, size_t at, ULONG v) {
    f[at] = BYTE(v);
    f[at + 1] = BYTE(v >> 8);
}

// The value area of tag `tag` of a page, as the writer lays pages out.
size_t TagAt(size_t pageOffset, ULONG tag) {
    // Tags run backwards from the page's end, 4 bytes each, with the size in the first word and
    // the offset in the second. Tag 1 sits at 4096 - 8 = 4088. The fixed 4096 ties the damage
    // cases to that page size.
    return pageOffset + 4096 - 4 * (tag + 1);
}

void Put32(std::vector<BYTE>& f, size_t at, ULONG v) {
    Put16(f, at, v & 0xFFFF);
    Put16(f, at + 2, v >> 16);
}

// The record of value `tag` of a page: after its value's key size and key.
size_t RecordAt(const std::vector<BYTE>& f, size_t pageOffset, ULONG tag) {
    // The mask takes the tag's flags off the offset, and 40 is the page header the offset counts
    // from. The value is taken to start with its key size, with no common key before it: a key of
    // 4 bytes puts the record at value + 6.
    const size_t t = TagAt(pageOffset, tag);
    const size_t value = pageOffset + 40 + (f[t + 2] | ((f[t + 3] & 0x1F) << 8));
    return value + 2 + (f[value] | (f[value + 1] << 8));
}

// After a change inside a page, its checksum is made good again; CheckPage verifies that sum
// first, and a mismatch would hide the field under test. Catalog damage goes into both the catalog
// and its shadow, so that no good copy is left to read.
const Damage kDamages[] = {
    {"HeaderOnly", [](std::vector<BYTE>& f) { f.resize(4096); }, JET_errDatabaseCorrupted, "end of the file"},
    {"Empty", [](std::vector<BYTE>& f) { f.clear(); }, JET_errInvalidDatabase, "header"},
    {"NotADatabase", [](std::vector<BYTE>& f) { std::fill(f.begin(), f.end(), BYTE('x')); }, JET_errInvalidDatabase, "signature"},
    {"BothHeaderChecksumsBad",
     [](std::vector<BYTE>& f) {
         // The same byte is flipped in both header copies. With just the first one bad the read
         // succeeds from the shadow, as DamagedHeaderFallsBackToItsShadow checks.
         f[100] ^= 1;
         f[4096 + 100] ^= 1;
     },
     JET_errReadVerifyFailure, "shadow"},
    {"HeaderPageSizeOdd",
     [](std::vector<BYTE>& f) {
         // Each copy gets the odd page size and then a matching checksum: the words from byte 4
         // on, XORed onto a start value and stored at byte 0. Without that, the case would end in
         // JET_errReadVerifyFailure like the one above.
         for (size_t base : {size_t(0), size_t(4096)}) {
             Put16(f, base + 236, 5000);
             ULONG sum = 0x89ABCDEF;
             for (size_t i = 4; i < 4096; i += 4)
                 sum ^= ULONG(f[base + i]) | ULONG(f[base + i + 1]) << 8 | ULONG(f[base + i + 2]) << 16 |
                        ULONG(f[base + i + 3]) << 24;
             for (int i = 0; i < 4; ++i) f[base + i] = BYTE(sum >> (8 * i));
         }
     },
     JET_errDatabaseCorrupted, "shadow"},
    {"TruncatedBeforeCatalog", [](std::vector<BYTE>& f) { f.resize(PageOffset(4096, kCatalogPage)); }, 0, "end of the file"},
    {"TruncatedBeforeTables", [](std::vector<BYTE>& f) { f.resize(PageOffset(4096, kFirstTablePage) + 100); }, 0, "end of the file"},
    {"CatalogTagPastPage",
     [](std::vector<BYTE>& f) {
         // Damages the offset word: 0x1FF0 is 8176, while with two tags a 4096-byte page has only
         // 4096 - 40 - 8 = 4048 bytes for values.
         Put16(f, TagAt(PageOffset(4096, kCatalogPage), 1) + 2, 0x1FF0);
         FixPageChecksum(f, 4096, kCatalogPage);
         Put16(f, TagAt(PageOffset(4096, kShadowCatalogPage), 1) + 2, 0x1FF0);
         FixPageChecksum(f, 4096, kShadowCatalogPage);
     },
     0, "page 4: tag outside"},
    {"TableTagPastPage",
     [](std::vector<BYTE>& f) {
         // Damages the size word this time, so the offset is good and the second half of
         // CheckPage's test has to catch it: 8191 bytes fit behind no offset.
         Put16(f, TagAt(PageOffset(4096, TablePage(0)), 1), 0x1FFF);
         FixPageChecksum(f, 4096, TablePage(0));
     },
     0, "page 5: tag outside"},
    {"RecordVariableOffsetPastRecord",
     [](std::vector<BYTE>& f) {
         // The first record of the first container table: its key (2 + 4 bytes) then the record.
         const size_t page = PageOffset(4096, TablePage(1));
         const size_t tag = TagAt(page, 1);
         const size_t value = page + 40 + (f[tag + 2] | (f[tag + 3] << 8));
         // Skips 2 bytes of key size and 4 of key, then 2 into the record, where CheckRecord reads
         // the variable offset. 4095 lies past the end of the record.
         Put16(f, value + 6 + 2, 0x0FFF);
         FixPageChecksum(f, 4096, TablePage(1));
     },
     0, "page 6: record's variable offset"},
    {"CatalogStatesAFixedColumnLargerThanItsRecords",
     [](std::vector<BYTE>& f) {
         // The catalog's second value: the first column of "Containers"; its SpaceUsage.
         for (ULONG page : {kCatalogPage, kShadowCatalogPage}) {
             // ReadCatalogEntry takes the size from byte 18 of the entry. The catalog pages
             // themselves stay well formed; the failure comes on page 5, where no record can be
             // long enough for a fixed column of 2359304 bytes.
             Put32(f, RecordAt(f, PageOffset(4096, page), 2) + 18, 2359304);
             FixPageChecksum(f, 4096, page);
         }
     },
     JET_errDatabaseCorrupted, "page 5: record shorter than the fixed columns its table states"},
    {"TablePageClaimingLongValuesStillHasItsRecordsChecked",
     [](std::vector<BYTE>& f) {
         const size_t page = PageOffset(4096, TablePage(1));
         // Sets the long value flag, for which CheckEntry passes over a leaf's records unless it
         // was given the table's fixed sizes. The bad offset below is thus reported only if reads
         // of a table do pass them.
         f[page + 36] |= 0x80;
         Put16(f, RecordAt(f, page, 1) + 2, 0x0FFF);
         FixPageChecksum(f, 4096, TablePage(1));
     },
     0, "page 6: record's variable offset"},
    {"TablePageCountsTooManyTags",
     [](std::vector<BYTE>& f) {
         // 4095 tags would take 16380 bytes, so the page is refused before a single tag is read.
         Put16(f, PageOffset(4096, TablePage(1)) + 34, 0x0FFF);
         FixPageChecksum(f, 4096, TablePage(1));
     },
     0, "page 6: more tags"},
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

class EseDamageTest : public EseTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(EseDamageTest, GivesAnEngineError) {
    // Table page 0 then holds Containers and table page 1 holds Container_2, which the cases count
    // on when they expect page 5 or page 6.
    std::vector<BYTE> file = WriteCacheDatabase({{2, u"Cookies", u"M", {u"a.txt", u"b.txt"}}});
    GetParam().apply(file);
    Put(kDatabase, file);
    CookieNames names;
    const JET_ERR rc = ReadCookies(names);
    if (GetParam().expected) {
        EXPECT_EQ(rc, GetParam().expected) << kav::ese::LastFailure();
    } else {
        // Strictly below zero, so a warning does not pass for an error.
        EXPECT_LT(rc, 0) << "read a damaged database";
    }
    // Asked after the reader is gone, so the engine's description of the failure must outlast the
    // detach and shutdown that follow it.
    EXPECT_NE(kav::ese::LastFailure().find(GetParam().where), std::string::npos) << kav::ese::LastFailure();
}

// The names become parts of test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Files, EseDamageTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST_F(EseTest, DamagedHeaderFallsBackToItsShadow) {
    std::vector<BYTE> file = WriteCacheDatabase({{2, u"Cookies", u"M", {u"a.txt"}}});
    file[100] ^= 1;
    Put(kDatabase, file);
    CookieNames names;
    ASSERT_EQ(ReadCookies(names), JET_errSuccess) << kav::ese::LastFailure();
    EXPECT_EQ(names.byPartition["M"], std::vector<std::string>{"a.txt"});
}

// The caller's buffer bounds every copy: a longer value is cut with a warning and its whole size,
// nothing written past the buffer; an absent value is null.
TEST_F(EseTest, RetrieveIsBoundedByTheCallersBuffer) {
    // One column of each storage kind: 1 is fixed, 128 variable and 256 tagged. The tagged one has
    // no value, which gives the null read below.
    Put(kDatabase, WriteDatabase({{"T",
                                   {{"Id", 1, JET_coltypLongLong},
                                    {"Name", 128, JET_coltypText, 1200},
                                    {"Url", 256, JET_coltypLongText, 1200}},
                                   {{Int64Bytes(1), Utf16Bytes(u"abcdefgh"), std::nullopt}}}}));
    CookieReader reader;
    CookieNames names;
    EXPECT_EQ(reader.Run(kDatabase, names), JET_errObjectNotFound);  // no Containers, the database stays open
    JET_TABLEID table = 0;
    // The table was written as "T" and the column below as "Name": lookups must ignore case.
    ASSERT_EQ(JetOpenTableW(reader.Session(), reader.Database(), u"t", nullptr, 0, 0, &table), JET_errSuccess);
    JET_COLUMNDEF name{}, url{};
    ASSERT_EQ(JetGetTableColumnInfoW(reader.Session(), table, u"NAME", &name, sizeof name, JET_ColInfo), 0);
    ASSERT_EQ(JetGetTableColumnInfoW(reader.Session(), table, u"Url", &url, sizeof url, JET_ColInfo), 0);
    EXPECT_EQ(name.coltyp, ULONG(JET_coltypText));
    JET_COLUMNDEF none{};
    EXPECT_EQ(JetGetTableColumnInfoW(reader.Session(), table, u"Missing", &none, sizeof none, JET_ColInfo),
              JET_errColumnNotFound);

    BYTE buffer[16];
    ULONG actual = 0;
    // Opening a table does not place it on a record; a read before the first move must fail.
    EXPECT_EQ(JetRetrieveColumn(reader.Session(), table, name.columnid, buffer, 4, &actual, 0, nullptr),
              JET_errNoCurrentRecord);
    ASSERT_EQ(JetMove(reader.Session(), table, JET_MoveFirst, 0), JET_errSuccess);
    // The fill shows up any write past the stated size. With a limit of 6 the first three
    // characters arrive, byte 6 keeps 0xEE, and actual gives the whole 8 characters * 2 = 16
    // bytes.
    std::fill(std::begin(buffer), std::end(buffer), BYTE(0xEE));
    EXPECT_EQ(JetRetrieveColumn(reader.Session(), table, name.columnid, buffer, 6, &actual, 0, nullptr),
              JET_wrnBufferTruncated);
    EXPECT_EQ(actual, 16u);
    EXPECT_EQ(Text({buffer, buffer + 6}), "abc");
    EXPECT_EQ(buffer[6], 0xEE);
    // A buffer of exactly the value's size is enough and gives no warning.
    EXPECT_EQ(JetRetrieveColumn(reader.Session(), table, name.columnid, buffer, 16, &actual, 0, nullptr),
              JET_errSuccess);
    EXPECT_EQ(JetRetrieveColumn(reader.Session(), table, url.columnid, buffer, 16, &actual, 0, nullptr),
              JET_wrnColumnNull);
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(JetMove(reader.Session(), table, JET_MoveNext, 0), JET_errNoCurrentRecord);
    EXPECT_EQ(JetMove(reader.Session(), table, JET_MovePrevious, 0), JET_errNoCurrentRecord);
    EXPECT_EQ(JetCloseTable(reader.Session(), table), JET_errSuccess);
    EXPECT_EQ(JetOpenTableW(reader.Session(), reader.Database(), u"Containers", nullptr, 0, 0, &table),
              JET_errObjectNotFound);
}

// The engine only ever reads: an attach that asks for writing is refused, and a page size the
// engine was not set to is refused as the engine refuses it.
TEST_F(EseTest, AttachIsReadOnlyAndChecksThePageSize) {
    Put(kDatabase, WriteCacheDatabase({}, {8192}));
    JET_INSTANCE instance = 0;
    // Set to 4096 on purpose against the file's 8192, and before JetInit, after which the attempt
    // below to change it must be refused.
    ASSERT_EQ(JetSetSystemParameterW(nullptr, 0, JET_paramDatabasePageSize, 4096, nullptr), JET_errSuccess);
    ASSERT_EQ(JetCreateInstanceW(&instance, kInstanceName), JET_errSuccess);
    ASSERT_EQ(JetInit(&instance), JET_errSuccess);
    EXPECT_EQ(JetSetSystemParameterW(nullptr, 0, JET_paramDatabasePageSize, 8192, nullptr), JET_errAlreadyInitialized);
    JET_SESID session = 0;
    ASSERT_EQ(JetBeginSessionW(instance, &session, nullptr, nullptr), JET_errSuccess);
    // No flags means an attach for writing. It is refused for that reason before the page size
    // counts, as the same file attached read-only gives the mismatch.
    EXPECT_EQ(JetAttachDatabaseW(session, kDatabase, 0), JET_errInvalidGrbit);
    EXPECT_EQ(JetAttachDatabaseW(session, kDatabase, JET_bitDbReadOnly), JET_errPageSizeMismatch);
    JET_DBID dbid = 0;
    // The refused attaches must leave nothing behind, so there is no database to open.
    EXPECT_EQ(JetOpenDatabaseW(session, kDatabase, nullptr, &dbid, JET_bitDbReadOnly), JET_errDatabaseNotFound);
    EXPECT_EQ(JetAttachDatabaseW(session, u"C:\\Users\\alice\\missing.dat", JET_bitDbReadOnly), JET_errFileNotFound);
    // Terminated with the session still open: that must succeed, and the instance handle is dead
    // afterwards.
    EXPECT_EQ(JetTerm(instance), JET_errSuccess);
    EXPECT_EQ(JetBeginSessionW(instance, &session, nullptr, nullptr), JET_errInvalidInstance);
}

// The file is opened through the files area: its access checks hold for the engine too.
TEST_F(EseTest, FileAccessIsChecked) {
    Put(kDatabase, WriteCacheDatabase({{2, u"Cookies", u"M", {u"a.txt"}}}));
    // A protected list with one entry that denies Everyone all access. It has to follow Put, which
    // needs to write the file.
    ASSERT_EQ(kav::testing::SetProtectedDacl(kDatabase, SE_FILE_OBJECT, u"D:P(D;;FA;;;WD)"), ERROR_SUCCESS);
    ULONG pageSize = 0;
    EXPECT_EQ(JetGetDatabaseFileInfoW(kDatabase, &pageSize, sizeof pageSize, JET_DbInfoPageSize),
              JET_errFileAccessDenied);
    CookieNames names;
    // Run's first call is the one refused above, so it stops before creating an instance and the
    // destructor has nothing to undo.
    EXPECT_EQ(CookieReader().Run(kDatabase, names), JET_errFileAccessDenied);
}

// The committed fixture, a cache database the writer made, reads the same here and through
// libesedb's own export tool.
TEST_F(EseTest, CommittedFixtureReadsAlikeHereAndInLibesedbsExport) {
    const fs::path fixture = fs::path(KAV_ESE_FIXTURES) / "WebCacheV01.dat";
    std::ifstream in(fixture, std::ios::binary);
    ASSERT_TRUE(in) << fixture;
    Put(kDatabase, std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    CookieNames names;
    ASSERT_EQ(ReadCookies(names), JET_errSuccess) << kav::ese::LastFailure();
    const std::vector<std::string> normal = {"alice@example[1].txt", "alice@ads.example[2].txt"};
    EXPECT_EQ(names.byPartition["M"], normal);
    EXPECT_EQ(names.byPartition["L"], std::vector<std::string>{"alice@low.example[1].txt"});

    const fs::path out = TempDir() / "export";
    const std::string command = "esedbexport -t '" + out.string() + "' '" + fixture.string() + "' >/dev/null 2>&1";
    // The tool is optional: without it the test is marked skipped, but the comparisons above have
    // already run and still count.
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "esedbexport (libesedb-utils) not available";
    std::ifstream table(out.string() + ".export/Container_3.2");
    std::string line;
    std::vector<std::string> exported;
    // Each later line is cut between its first and last tab, so the fields "1", "a.txt" and "5"
    // give "a.txt". This works while the file name is the one column between the outer two.
    std::getline(table, line);  // column names
    while (std::getline(table, line)) exported.push_back(line.substr(line.find('\t') + 1, line.rfind('\t') - line.find('\t') - 1));
    EXPECT_EQ(exported, normal);
}

TEST_F(EseTest, ErrorTextsAreTheEngines) {
    for (JET_ERR code : {JET_errNoCurrentRecord, JET_errColumnNotFound, JET_errObjectNotFound, JET_errSuccess}) {
        WCHAR text[128] = {};
        JET_API_PTR value = static_cast<JET_API_PTR>(static_cast<LONG_PTR>(code));
        ASSERT_EQ(JetGetSystemParameterW(0, 0, JET_paramErrorToString, &value, text, sizeof text), JET_errSuccess);
        const std::string s = kav::testing::Narrow(text);
        // Compares the part before the first comma, the error's name, with the start of the
        // engine's own text for that code.
        EXPECT_EQ(s.substr(0, s.find(',')), kav::testing::Narrow(kav::ese::ErrorText(code)).substr(0, s.find(',')));
        EXPECT_NE(s.find("JET_"), std::string::npos) << s;
    }
    WCHAR small[8] = {};
    JET_API_PTR value = static_cast<JET_API_PTR>(static_cast<LONG_PTR>(JET_errNoCurrentRecord));
    // The 16 bytes hold 8 characters, so the text is cut to 7 and a terminating null, which leaves
    // "JET_err".
    EXPECT_EQ(JetGetSystemParameterW(0, 0, JET_paramErrorToString, &value, small, sizeof small), JET_wrnBufferTruncated);
    EXPECT_EQ(kav::testing::Narrow(small), "JET_err");
}

}  // namespace
