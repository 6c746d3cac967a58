// Private declarations of the ese area: the page source a database is read from, the database
// reader over libesedb, and the engine's state (instances, sessions, attached databases,
// cursors). Included only inside the area, its tests and its fuzz target.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ese/ese.h"

namespace kav::ese {

// Page sizes the engine writes; a header naming another is damaged.
constexpr ULONG kPageSizes[] = {2048, 4096, 8192, 16384, 32768};
// The header's fields sit in its first 668 bytes; its checksum covers at most the first 4 KiB of
// its page, the rest being zero.
constexpr ULONG kHeaderBytes = 668;
constexpr ULONG kHeaderChecksumSpan = 4096;
constexpr ULONG kHeaderSignature = 0x89ABCDEF;
// The catalog's backup copy starts on this page: no database file ends before it.
constexpr ULONG kShadowCatalogPage = 24;
// A column value (long values included) is read whole before it is copied out: larger values
// are refused as damage rather than allocated. A cache row's texts are under 2 KiB.
constexpr ULONGLONG kMaxValueBytes = 16ull << 20;
// Open objects per machine: a caller that leaks them runs out instead of exhausting memory.
constexpr size_t kMaxInstances = 64;
constexpr size_t kMaxOpenTables = 1024;

// The bytes of one database file, read at any offset. Read fills the whole buffer or fails.
class IPageSource {
public:
    virtual ~IPageSource() = default;
    virtual ULONGLONG Size() const = 0;
    virtual JET_ERR Read(ULONGLONG offset, void* buffer, size_t size) = 0;
};

std::unique_ptr<IPageSource> MemoryPageSource(std::vector<BYTE> bytes);

// Where the last failing read of this thread stopped (header, page, libesedb's own message),
// for logs and tests; JET_ERR alone cannot say.
const std::string& LastFailure();
// Keeps `where` as this thread's last failure and returns code.
JET_ERR RecordFailure(JET_ERR code, std::string where);

struct HeaderFacts {
    ULONG pageSize = 0;
    ULONG state = 0;
    ULONG formatVersion = 0;
    ULONG formatRevision = 0;
    bool fromShadow = false;  // the header's checksum failed; its shadow copy answered
};

// The header, or its shadow when the header's checksum fails: JET_errInvalidDatabase without an
// engine signature, JET_errReadVerifyFailure when neither copy checks out.
JET_ERR ReadHeader(IPageSource& source, HeaderFacts& facts);

// The catalog's root pages: its own and its shadow's.
constexpr ULONG kCatalogPage = 4;

// Fixed columns are numbered 1 to 127. A table's FixedEnds[n]: the bytes its fixed columns
// 1..n take by the sizes its catalog entries state (what libesedb copies out of a record whose
// last fixed column is n).
constexpr ULONG kLastFixedColumn = 127;
using FixedEnds = std::array<ULONGLONG, kLastFixedColumn + 1>;

// One page as read, before libesedb sees it: checksum (original format), tags inside the page,
// keys and records inside their values. JET_errReadVerifyFailure or JET_errDatabaseCorrupted.
// `fixed`: the page is read for that table's records, so every leaf value is one and must hold
// the fixed part its table states.
JET_ERR CheckPage(const BYTE* page, ULONG pageSize, ULONG pageNumber, ULONG formatRevision,
                  const FixedEnds* fixed = nullptr);

// A column entry of the catalog as stated: id, type, size (~0u where the entry cannot state
// one) and the name's bytes.
struct CatalogColumn {
    ULONG id = 0;
    ULONG type = 0;
    ULONG space = 0;
    std::string name;
};

// The column entries of every page the catalog's two trees reach (child and sibling links).
std::vector<CatalogColumn> ReadCatalogColumns(IPageSource& source, ULONG pageSize, ULONG formatRevision);

struct ColumnInfo {
    std::u16string name;
    JET_COLUMNID id = 0;
    JET_COLTYP type = 0;
    int entry = 0;  // libesedb's column entry, which is also the record's value entry
};

class CTableReader;

// One database file opened by libesedb over a page source; read only.
class CDatabaseReader {
public:
    ~CDatabaseReader();
    // Checks the header first (ReadHeader; a state other than clean shutdown gives
    // JET_errDatabaseDirtyShutdown), then lets libesedb read the catalog.
    static JET_ERR Open(std::unique_ptr<IPageSource> source, std::unique_ptr<CDatabaseReader>& out);
    const HeaderFacts& Header() const { return m_header; }
    // Table names compare case-insensitively; none: JET_errObjectNotFound.
    JET_ERR OpenTable(const std::u16string& name, std::unique_ptr<CTableReader>& out);
    int TableCount() const;
    JET_ERR TableName(int index, std::u16string& name);

private:
    CDatabaseReader() = default;
    std::unique_ptr<IPageSource> m_source;
    HeaderFacts m_header;
    void* m_bfio = nullptr;  // libbfio_handle_t
    void* m_file = nullptr;  // libesedb_file_t
    std::vector<CatalogColumn> m_catalog;
};

// One table's columns and records; the current record is the cursor's.
class CTableReader {
public:
    ~CTableReader();
    const std::vector<ColumnInfo>& Columns() const { return m_columns; }
    const ColumnInfo* FindColumn(const std::u16string& name) const;
    int RecordCount() const { return m_records; }
    // The value of column `id` in record `index`, whole; empty for a null value.
    JET_ERR ReadValue(int index, JET_COLUMNID id, std::vector<BYTE>& value);

private:
    friend class CDatabaseReader;
    CTableReader() = default;
    JET_ERR Select(int index);
    void* m_table = nullptr;   // libesedb_table_t
    void* m_record = nullptr;  // libesedb_record_t of m_current
    int m_current = -1;
    int m_records = 0;
    std::vector<ColumnInfo> m_columns;
    FixedEnds m_fixed{};
};

// The engine's text for a code: "JET_errXxx, text".
std::u16string ErrorText(JET_ERR code);

// Opens the file through the files area (the machine's drives, access checks, share modes):
// read access, sharing reads only, so no writer changes it under the reader.
JET_ERR OpenFileSource(const std::u16string& path, std::unique_ptr<IPageSource>& out);

struct Instance {
    std::u16string name;
    bool initialized = false;
    std::map<ULONG, std::u16string> paths;  // the path and name parameters, as given
    JET_API_PTR recovery = 1;
};

struct Session {
    JET_INSTANCE instance = 0;
};

// A database attached to an instance, keyed by its full path folded to upper case.
struct Attached {
    std::u16string path;
    std::shared_ptr<CDatabaseReader> reader;
};

struct OpenDatabase {
    JET_SESID session = 0;
    JET_INSTANCE instance = 0;
    std::u16string key;
};

struct Cursor {
    JET_SESID session = 0;
    JET_DBID dbid = 0;
    std::shared_ptr<CDatabaseReader> reader;  // keeps the file while the table is open
    std::unique_ptr<CTableReader> table;
    int current = -1;  // before the first record
};

// The engine of one machine, made on first use. One lock guards every field: calls are short
// and a database's reads go through one libesedb handle.
class CEngine {
public:
    std::mutex lock;
    ULONG pageSize = 4096;  // JET_paramDatabasePageSize: process-wide on Windows, machine-wide here
    JET_API_PTR nextHandle = 0x1000;
    JET_DBID nextDbid = 1;
    std::map<JET_INSTANCE, Instance> instances;
    std::map<JET_SESID, Session> sessions;
    std::map<std::pair<JET_INSTANCE, std::u16string>, Attached> attached;
    std::map<JET_DBID, OpenDatabase> databases;
    std::map<JET_TABLEID, Cursor> cursors;

    bool AnyInitialized() const;
    // Drops the session's cursors and open databases (JetEndSession, JetTerm).
    void CloseSessionObjects(JET_SESID sesid);
};

// The calling machine's engine; null outside a machine thread.
CEngine* Engine();

}  // namespace kav::ese
