// Host half of the ese area: libesedb reads the database over a libbfio handle whose reads go
// to the page source, so every byte comes through the files area (or memory, in the fuzz
// target). The header is checked by our own code first (signature, checksum, its shadow, page
// size, shutdown state).
#include <libesedb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "core/strings.h"
#include "ese/internal.h"

namespace kav::ese {

namespace {

// Kept per thread, so threads reading different databases do not overwrite each other's text. A
// success does not clear it: it means something only right after a failing call.
thread_local std::string t_lastFailure;

// Built byte by byte, so p needs no alignment, just four readable bytes: EF CD AB 89 gives
// 0x89ABCDEF.
ULONG Le32(const BYTE* p) {
    return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24;
}

bool KnownPageSize(ULONG size) {
    return std::find(std::begin(kPageSizes), std::end(kPageSizes), size) != std::end(kPageSizes);
}

// libesedb's message (its first line names the function that stopped), freed here.
std::string TakeMessage(libesedb_error_t*& error) {
    std::string text = "libesedb";
    if (error) {
        char buffer[512] = {};
        if (libesedb_error_sprint(error, buffer, sizeof buffer) > 0) text = buffer;
        // libesedb sets the pointer to null as it frees it. Because error is a reference, the
        // caller's variable is null again and can go into the next library call.
        libesedb_error_free(&error);
    }
    return text;
}

// A read the page checks refused surfaces here as libesedb's failure: its code and message win.
thread_local JET_ERR t_pageFailure = JET_errSuccess;

// Turns a failed library call into a JET code plus text that starts with the step. Callers pass
// their error pointer here instead of freeing it themselves.
JET_ERR LibraryFailure(libesedb_error_t*& error, const std::string& step) {
    // Taken before the branch even though a page failure discards the text, because this call is
    // also what frees error.
    std::string message = TakeMessage(error);
    if (t_pageFailure != JET_errSuccess) {
        const JET_ERR rc = t_pageFailure;
        // Cleared once reported, so that a later library failure on this thread is not blamed on
        // this page.
        t_pageFailure = JET_errSuccess;
        // The new text is built from the old t_lastFailure before RecordFailure overwrites it.
        return RecordFailure(rc, step + ": " + t_lastFailure);
    }
    return RecordFailure(JET_errDatabaseCorrupted, step + ": " + message);
}

class CMemorySource : public IPageSource {
public:
    explicit CMemorySource(std::vector<BYTE> bytes) : m_bytes(std::move(bytes)) {}
    ULONGLONG Size() const override { return m_bytes.size(); }
    JET_ERR Read(ULONGLONG offset, void* buffer, size_t size) override {
        // Two tests instead of offset + size, which could wrap. With 100 bytes, offset 90 and size
        // 20 fail because 20 > 10, while offset 100 with size 0 succeeds. A partial read is
        // refused, as IPageSource requires.
        if (offset > m_bytes.size() || size > m_bytes.size() - offset) return JET_errDiskIO;
        if (size) std::memcpy(buffer, m_bytes.data() + offset, size);
        return JET_errSuccess;
    }

private:
    std::vector<BYTE> m_bytes;
};

// libbfio's view of a page source: a position, reads that stop at the end, no writes.
struct BfioSource {
    // Borrowed, not owned: CDatabaseReader::m_source holds the page source and must outlive the
    // libbfio handle that uses this struct.
    IPageSource* source = nullptr;
    ULONGLONG position = 0;
    bool open = false;
};

BfioSource* AsSource(intptr_t* io) {
    return reinterpret_cast<BfioSource*>(io);
}

// Deletes the BfioSource made in CDatabaseReader::Open but leaves the page source it points to
// alone. The handle is created as managed, so libbfio calls this when the handle is freed.
int BfioFree(intptr_t** io, libbfio_error_t**) {
    delete reinterpret_cast<BfioSource*>(*io);
    *io = nullptr;
    return 1;
}
int BfioClone(intptr_t**, intptr_t*, libbfio_error_t**) {
    return -1;
}
// The page source is ready before libbfio sees it, so opening just sets the flag that BfioIsOpen
// reports. A request that includes write access is refused.
int BfioOpen(intptr_t* io, int flags, libbfio_error_t**) {
    if (flags & LIBBFIO_ACCESS_FLAG_WRITE) return -1;
    AsSource(io)->open = true;
    return 1;
}
// By libbfio's convention a close reports success as 0, unlike the other callbacks here, which
// return 1.
int BfioClose(intptr_t* io, libbfio_error_t**) {
    AsSource(io)->open = false;
    return 0;
}
// Reads at the current position and moves it on. The interface can hand libesedb nothing more than
// -1 or a short count, so the real reason is left in t_pageFailure for LibraryFailure to pick up.
ssize_t BfioRead(intptr_t* io, uint8_t* buffer, size_t size, libbfio_error_t**) {
    BfioSource* s = AsSource(io);
    const ULONGLONG total = s->source->Size();
    // The min keeps the subtraction from wrapping when a seek has gone past the end. With 10000
    // bytes, position 8192 and size 4096, 1808 bytes remain: the failure is noted and the read is
    // cut to 1808.
    if (size > total - std::min(total, s->position)) {
        // A page the file does not hold whole: the file was cut short.
        t_pageFailure = RecordFailure(JET_errDatabaseCorrupted, "read past the end of the file at offset " +
                                                                    std::to_string(s->position));
        if (s->position >= total) return 0;
    }
    // If position is beyond total here, size is already 0, since a larger size returned above; the
    // wrapped difference then does no harm and the result stays 0.
    size = static_cast<size_t>(std::min<ULONGLONG>(size, total - s->position));
    // Caps one read at 2 GiB less one byte, so the count fits a signed result; the caller sees a
    // short read.
    size = std::min<size_t>(size, 0x7FFFFFFF);
    if (JET_ERR rc = s->source->Read(s->position, buffer, size)) {
        t_pageFailure = rc;
        return -1;
    }
    // Moved only after a successful read, so a failed one leaves the position where it was.
    s->position += size;
    return static_cast<ssize_t>(size);
}
ssize_t BfioWrite(intptr_t*, const uint8_t*, size_t, libbfio_error_t**) {
    return -1;
}
// whence as the C library numbers it: 0 from the start, 1 from here, 2 from the end.
off64_t BfioSeek(intptr_t* io, off64_t offset, int whence, libbfio_error_t**) {
    BfioSource* s = AsSource(io);
    const off64_t total = static_cast<off64_t>(s->source->Size());
    // An unknown whence becomes -1, which the next line refuses together with a step back past the
    // start, such as offset -101 from base 100.
    off64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<off64_t>(s->position) : whence == 2 ? total : -1;
    if (base < 0 || (offset < 0 && -offset > base)) return -1;
    // Keeps base + offset within the signed 64-bit range. A target past the end of the file is
    // accepted; BfioRead then returns no bytes there.
    if (offset > 0 && offset > INT64_MAX - base) return -1;
    s->position = static_cast<ULONGLONG>(base + offset);
    return static_cast<off64_t>(s->position);
}
int BfioExists(intptr_t*, libbfio_error_t**) {
    return 1;
}
int BfioIsOpen(intptr_t* io, libbfio_error_t**) {
    return AsSource(io)->open ? 1 : 0;
}
int BfioSize(intptr_t* io, size64_t* size, libbfio_error_t**) {
    *size = AsSource(io)->source->Size();
    return 1;
}

// The file with its damaged header replaced by the shadow copy that checked out, so libesedb,
// which reads only the first copy, reads the good one.
class CShadowedHeader : public IPageSource {
public:
    // pageSize is the size the shadow header itself states, and also the offset at which that
    // shadow was found.
    CShadowedHeader(std::unique_ptr<IPageSource> inner, ULONG pageSize)
        : m_inner(std::move(inner)), m_pageSize(pageSize) {}
    ULONGLONG Size() const override { return m_inner->Size(); }
    JET_ERR Read(ULONGLONG offset, void* buffer, size_t size) override {
        auto* out = static_cast<BYTE*>(buffer);
        // Splits a read that crosses the first page's end. With 4096-byte pages, offset 4000 and
        // size 200, 96 bytes come from offset 8096 in the shadow, then the other 104 from offset
        // 4096 as usual.
        if (offset < m_pageSize && size > 0) {
            const size_t head = static_cast<size_t>(std::min<ULONGLONG>(size, m_pageSize - offset));
            if (JET_ERR rc = m_inner->Read(m_pageSize + offset, out, head)) return rc;
            out += head;
            offset += head;
            size -= head;
        }
        return size ? m_inner->Read(offset, out, size) : JET_errSuccess;
    }

private:
    std::unique_ptr<IPageSource> m_inner;
    ULONG m_pageSize;
};

// The fixed-column sizes of the table whose libesedb calls run on this thread, null outside
// them. libesedb keeps a table's pages in that table's own cache, so each page it parses as a
// table's record is read, and checked, inside one of that table's calls.
thread_local const FixedEnds* t_tableFixed = nullptr;

// Scope guard around libesedb calls on one table: CCheckedPages::Read sees the table's sizes
// through t_tableFixed while it lives. The destructor puts back the earlier pointer on every
// return path, so scopes may nest. The sizes must outlive the guard.
class CTableReads {
public:
    explicit CTableReads(const FixedEnds* fixed) : m_saved(t_tableFixed) { t_tableFixed = fixed; }
    ~CTableReads() { t_tableFixed = m_saved; }
    CTableReads(const CTableReads&) = delete;
    CTableReads& operator=(const CTableReads&) = delete;

private:
    const FixedEnds* m_saved;
};

// Every whole page read at its place is checked before libesedb parses it (CheckPage).
class CCheckedPages : public IPageSource {
public:
    CCheckedPages(std::unique_ptr<IPageSource> inner, const HeaderFacts& header)
        : m_inner(std::move(inner)), m_header(header) {}
    ULONGLONG Size() const override { return m_inner->Size(); }
    JET_ERR Read(ULONGLONG offset, void* buffer, size_t size) override {
        // The bytes must be in the buffer before they can be checked. When a check then fails, the
        // buffer is filled but the read as a whole fails, so BfioRead returns -1.
        if (JET_ERR rc = m_inner->Read(offset, buffer, size)) return rc;
        const ULONG pageSize = m_header.pageSize;
        // The first two pages are the header and its shadow, which ReadHeader has judged by their
        // own checksum; they are not in the page format CheckPage expects.
        if (offset < 2ull * pageSize || offset % pageSize || size % pageSize) return JET_errSuccess;
        for (size_t at = 0; at < size; at += pageSize) {
            // Page numbers start after the two header pages. With 4096-byte pages, offset 8192 is
            // page 1 and the catalog's page 4 lies at offset 20480.
            const auto number = static_cast<ULONG>((offset + at) / pageSize - 1);
            if (JET_ERR rc = CheckPage(static_cast<BYTE*>(buffer) + at, pageSize, number, m_header.formatRevision,
                                       t_tableFixed))
                return rc;
        }
        return JET_errSuccess;
    }

private:
    std::unique_ptr<IPageSource> m_inner;
    HeaderFacts m_header;
};

// One copy of the header: signature, then the checksum (a XOR of the 32-bit words from the
// signature on, seeded with the signature value, so the signature itself cancels out), then a
// page size the engine writes.
JET_ERR CheckHeaderCopy(IPageSource& source, ULONGLONG offset, HeaderFacts& facts) {
    // Zero-filled, so when the file ends before the full span the missing words count as zero and
    // do not change the XOR.
    std::vector<BYTE> page(kHeaderChecksumSpan);
    // Also guards the next line: past this test Size() - offset cannot wrap. Probing for a shadow
    // at 32768 in a small file ends here.
    if (source.Size() < offset + kHeaderBytes) return RecordFailure(JET_errInvalidDatabase, "header: file too short");
    const size_t span = static_cast<size_t>(std::min<ULONGLONG>(kHeaderChecksumSpan, source.Size() - offset));
    if (JET_ERR rc = source.Read(offset, page.data(), span)) return RecordFailure(rc, "header: read failed");
    // Tested before the checksum, so a file of another kind gets JET_errInvalidDatabase, on which
    // ReadHeader does not go looking for a shadow.
    if (Le32(&page[4]) != kHeaderSignature) return RecordFailure(JET_errInvalidDatabase, "header: no engine signature");
    ULONG sum = kHeaderSignature;
    // Starts at byte 4 because the first word is the stored checksum itself.
    for (size_t i = 4; i + 4 <= page.size(); i += 4) sum ^= Le32(&page[i]);
    if (sum != Le32(&page[0])) return RecordFailure(JET_errReadVerifyFailure, "header: checksum mismatch");
    // The facts are filled before the page size is judged, so after a failure they may hold values
    // from a damaged header and must not be used.
    facts.formatVersion = Le32(&page[8]);
    facts.state = Le32(&page[52]);
    facts.formatRevision = Le32(&page[232]);
    facts.pageSize = Le32(&page[236]);
    if (!KnownPageSize(facts.pageSize)) return RecordFailure(JET_errDatabaseCorrupted, "header: page size not one the engine writes");
    return JET_errSuccess;
}

}  // namespace

// Refers to this thread's own string, which the next RecordFailure changes; copy it to keep it.
const std::string& LastFailure() {
    return t_lastFailure;
}

// Returning the code lets a caller record and return in one statement. Taking the text by value
// lets that text be built from the previous failure.
JET_ERR RecordFailure(JET_ERR code, std::string where) {
    t_lastFailure = std::move(where);
    return code;
}

std::unique_ptr<IPageSource> MemoryPageSource(std::vector<BYTE> bytes) {
    return std::make_unique<CMemorySource>(std::move(bytes));
}

JET_ERR ReadHeader(IPageSource& source, HeaderFacts& facts) {
    JET_ERR rc = CheckHeaderCopy(source, 0, facts);
    // Only a bad checksum or an impossible page size leads to the shadow. Success, a missing
    // signature, a short file and a failed read are returned as they are.
    if (rc != JET_errReadVerifyFailure && rc != JET_errDatabaseCorrupted) return rc;
    // The shadow copy is the second page; the damaged header cannot say how large a page is.
    for (ULONG size : kPageSizes) {
        HeaderFacts shadow;
        // The copy must name the same size as the offset it was found at: a header at 4096 stating
        // 8192 is not the second page of its own file, so the search goes on.
        if (CheckHeaderCopy(source, size, shadow) == JET_errSuccess && shadow.pageSize == size) {
            facts = shadow;
            facts.fromShadow = true;
            return JET_errSuccess;
        }
    }
    // Keeps the first copy's code, and replaces the text left by the last failed probe in the
    // loop.
    return RecordFailure(rc, "header and its shadow: neither checks out");
}

// Tears down in reverse order of use: the libesedb file, then the libbfio handle it reads through,
// and m_source last, as a member destroyed after this body. It also runs for a reader that Open
// abandoned halfway, hence the null tests. Errors are freed and dropped, as there is no one to
// report them to.
CDatabaseReader::~CDatabaseReader() {
    libesedb_error_t* error = nullptr;
    auto* file = static_cast<libesedb_file_t*>(m_file);
    if (file) {
        libesedb_file_close(file, &error);
        if (error) libesedb_error_free(&error);
        libesedb_file_free(&file, &error);
        if (error) libesedb_error_free(&error);
    }
    auto* bfio = static_cast<libbfio_handle_t*>(m_bfio);
    if (bfio) {
        libbfio_error_t* bfioError = nullptr;
        libbfio_handle_free(&bfio, &bfioError);
        if (bfioError) libbfio_error_free(&bfioError);
    }
}

// Builds the reader step by step and hands it to out at the very end. An early return destroys db,
// whose destructor frees whatever was stored in it so far, and leaves out untouched.
JET_ERR CDatabaseReader::Open(std::unique_ptr<IPageSource> source, std::unique_ptr<CDatabaseReader>& out) {
    // Forgets a page failure left by earlier work on this thread; otherwise LibraryFailure could
    // report it for this file.
    t_pageFailure = JET_errSuccess;
    std::unique_ptr<CDatabaseReader> db(new CDatabaseReader());
    if (JET_ERR rc = ReadHeader(*source, db->m_header)) return rc;
    if (db->m_header.fromShadow) source = std::make_unique<CShadowedHeader>(std::move(source), db->m_header.pageSize);
    // The checks go outermost, over the shadow replacement, so both our catalog reader and
    // libesedb read through them.
    source = std::make_unique<CCheckedPages>(std::move(source), db->m_header);
    db->m_source = std::move(source);
    if (db->m_header.state != JET_dbstateCleanShutdown)
        return RecordFailure(JET_errDatabaseDirtyShutdown, "header: database not shut down cleanly");
    // The engine grows a file by whole pages, and its catalog's shadow sits on page 24.
    const ULONGLONG size = db->m_source->Size(), page = db->m_header.pageSize;
    if (size % page) return RecordFailure(JET_errDatabaseCorrupted, "the end of the file cuts a page");
    // Page n starts at (n + 1) pages into the file, so page 24 ends at 26 pages: with 4096-byte
    // pages the file needs at least 106496 bytes.
    if (size < (kShadowCatalogPage + 2) * page)
        return RecordFailure(JET_errDatabaseCorrupted, "the end of the file comes before the catalog's shadow");
    // Read by our own code, because OpenTable needs the sizes the catalog states for FixedEndsOf.
    db->m_catalog = ReadCatalogColumns(*db->m_source, db->m_header.pageSize, db->m_header.formatRevision);

    auto* io = new BfioSource{db->m_source.get()};
    libbfio_handle_t* bfio = nullptr;
    libbfio_error_t* bfioError = nullptr;
    if (libbfio_handle_initialize(&bfio, reinterpret_cast<intptr_t*>(io), BfioFree, BfioClone, BfioOpen, BfioClose,
                                  BfioRead, BfioWrite, BfioSeek, BfioExists, BfioIsOpen, BfioSize,
                                  LIBBFIO_FLAG_IO_HANDLE_MANAGED, &bfioError) != 1) {
        // The handle was not made, so io still belongs to this function. After a success the
        // handle owns it and BfioFree deletes it.
        delete io;
        if (bfioError) libbfio_error_free(&bfioError);
        return RecordFailure(JET_errOutOfMemory, "libbfio handle");
    }
    // Stored at once, as m_file is below, so that the destructor frees it if a later step fails.
    db->m_bfio = bfio;
    libesedb_file_t* file = nullptr;
    libesedb_error_t* error = nullptr;
    if (libesedb_file_initialize(&file, &error) != 1) return LibraryFailure(error, "open");
    db->m_file = file;
    if (libesedb_file_open_file_io_handle(file, bfio, LIBESEDB_OPEN_READ, &error) != 1)
        return LibraryFailure(error, "catalog");
    out = std::move(db);
    return JET_errSuccess;
}

// A library failure comes back as 0 tables and records nothing, so OpenTable then answers
// JET_errObjectNotFound.
int CDatabaseReader::TableCount() const {
    int count = 0;
    libesedb_error_t* error = nullptr;
    if (libesedb_file_get_number_of_tables(static_cast<libesedb_file_t*>(m_file), &count, &error) != 1) {
        libesedb_error_free(&error);
        return 0;
    }
    return count;
}

namespace {

// A UTF-16 name libesedb holds; sizes come from the file and are bounded before use.
template <class SizeFn, class NameFn>
JET_ERR ReadName(SizeFn sizeOf, NameFn read, std::u16string& name, const char* what) {
    constexpr size_t kMaxNameUnits = 256;  // catalog names are at most 64 characters
    size_t units = 0;
    libesedb_error_t* error = nullptr;
    if (sizeOf(&units, &error) != 1) return LibraryFailure(error, what);
    if (units == 0 || units > kMaxNameUnits) return RecordFailure(JET_errDatabaseCorrupted, std::string(what) + ": name size");
    std::vector<uint16_t> buffer(units);
    if (read(buffer.data(), units, &error) != 1) return LibraryFailure(error, what);
    name.assign(buffer.begin(), buffer.end());
    while (!name.empty() && name.back() == u'\0') name.pop_back();
    return JET_errSuccess;
}

// A catalog name's bytes against libesedb's reading of them. Only ASCII is compared: another
// code page could map a byte elsewhere, and a false match only makes the bound larger.
bool SameName(const std::string& stated, const std::u16string& read) {
    std::string_view bytes(stated);
    while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    // With a byte of 0x80 or above on either side the names count as equal, which leaves the id
    // and type to decide in FixedEndsOf.
    if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) ||
        std::any_of(read.begin(), read.end(), [](char16_t c) { return c >= 0x80; }))
        return true;
    return std::equal(bytes.begin(), bytes.end(), read.begin(), read.end(),
                      [](char a, char16_t b) { return static_cast<char16_t>(a) == b; });
}

// The fixed part libesedb will take from a record of a table with these columns: each fixed
// column's size is the largest any catalog entry of its id, type and name states.
JET_ERR FixedEndsOf(const std::vector<ColumnInfo>& columns, const std::vector<CatalogColumn>& catalog,
                    FixedEnds& ends) {
    std::array<ULONGLONG, kLastFixedColumn + 1> sizes{};
    for (const ColumnInfo& c : columns) {
        // Ids above 127 are variable or tagged columns, which take no room in the fixed part.
        if (c.id == 0 || c.id > kLastFixedColumn) continue;
        bool found = false;
        ULONGLONG size = 0;
        for (const CatalogColumn& entry : catalog) {
            if (entry.id != c.id || entry.type != c.type || !SameName(entry.name, c.name)) continue;
            found = true;
            // An entry that cannot state its size carries ~0u and wins this max. The totals are
            // 64-bit, so adding such sizes does not wrap.
            size = std::max<ULONGLONG>(size, entry.space);
        }
        // Taking an unknown size as 0 would make the bound smaller than what libesedb copies, so
        // the table is refused.
        if (!found)
            return RecordFailure(JET_errDatabaseCorrupted,
                                 "column " + std::to_string(c.id) + ": no catalog entry states its size");
        // Added, not assigned: two columns sharing an id both count towards the total.
        sizes[c.id] += size;
    }
    ends[0] = 0;
    // Running totals: with 4 bytes for column 1, none for 2 and 8 for 3, ends[1] and ends[2] are 4
    // and ends[3] is 12.
    for (ULONG id = 1; id <= kLastFixedColumn; ++id) ends[id] = ends[id - 1] + sizes[id];
    return JET_errSuccess;
}

}  // namespace

// Opens the table just to read its name. The handle is freed whether or not the name could be
// read, and rc is returned after that.
JET_ERR CDatabaseReader::TableName(int index, std::u16string& name) {
    libesedb_table_t* table = nullptr;
    libesedb_error_t* error = nullptr;
    if (libesedb_file_get_table(static_cast<libesedb_file_t*>(m_file), index, &table, &error) != 1)
        return LibraryFailure(error, "catalog table");
    JET_ERR rc = ReadName([&](size_t* n, libesedb_error_t** e) { return libesedb_table_get_utf16_name_size(table, n, e); },
                          [&](uint16_t* s, size_t n, libesedb_error_t** e) {
                              return libesedb_table_get_utf16_name(table, s, n, e);
                          },
                          name, "table name");
    libesedb_table_free(&table, &error);
    if (error) libesedb_error_free(&error);
    return rc;
}

// Walks the tables by index and takes the first whose name matches. A name that cannot be read
// ends the search with its error, even if a later table would have matched.
JET_ERR CDatabaseReader::OpenTable(const std::u16string& name, std::unique_ptr<CTableReader>& out) {
    t_pageFailure = JET_errSuccess;
    auto* file = static_cast<libesedb_file_t*>(m_file);
    const int count = TableCount();
    for (int i = 0; i < count; ++i) {
        std::u16string candidate;
        if (JET_ERR rc = TableName(i, candidate)) return rc;
        if (!core::EqualNoCase(candidate, name)) continue;
        std::unique_ptr<CTableReader> reader(new CTableReader());
        libesedb_table_t* table = nullptr;
        libesedb_error_t* error = nullptr;
        if (libesedb_file_get_table(file, i, &table, &error) != 1) return LibraryFailure(error, "table");
        // From here the reader's destructor frees the table, so the returns below need no cleanup
        // of their own.
        reader->m_table = table;
        int columns = 0;
        if (libesedb_table_get_number_of_columns(table, &columns, 0, &error) != 1)
            return LibraryFailure(error, "table columns");
        for (int c = 0; c < columns; ++c) {
            libesedb_column_t* column = nullptr;
            if (libesedb_table_get_column(table, c, &column, 0, &error) != 1) return LibraryFailure(error, "column");
            ColumnInfo info;
            info.entry = c;
            uint32_t id = 0, type = 0;
            // Errors are gathered in rc instead of returned, because column belongs to this loop
            // and must be freed below in either case.
            JET_ERR rc = JET_errSuccess;
            if (libesedb_column_get_identifier(column, &id, &error) != 1 ||
                libesedb_column_get_type(column, &type, &error) != 1)
                rc = LibraryFailure(error, "column");
            if (rc == JET_errSuccess)
                rc = ReadName(
                    [&](size_t* n, libesedb_error_t** e) { return libesedb_column_get_utf16_name_size(column, n, e); },
                    [&](uint16_t* s, size_t n, libesedb_error_t** e) {
                        return libesedb_column_get_utf16_name(column, s, n, e);
                    },
                    info.name, "column name");
            libesedb_column_free(&column, &error);
            if (error) libesedb_error_free(&error);
            if (rc) return rc;
            info.id = id;
            info.type = type;
            reader->m_columns.push_back(std::move(info));
        }
        // Needs the complete column list, and must come before the record count, whose page reads
        // are checked against m_fixed.
        if (JET_ERR rc = FixedEndsOf(reader->m_columns, m_catalog, reader->m_fixed)) return rc;
        // libesedb reads the table's pages when it counts the records.
        CTableReads reads(&reader->m_fixed);
        if (libesedb_table_get_number_of_records(table, &reader->m_records, &error) != 1)
            return LibraryFailure(error, "table records");
        out = std::move(reader);
        return JET_errSuccess;
    }
    return RecordFailure(JET_errObjectNotFound, "no table of that name");
}

// The record goes before the table it came from. The error is freed between the two calls so that
// the second starts with a null pointer.
CTableReader::~CTableReader() {
    libesedb_error_t* error = nullptr;
    auto* record = static_cast<libesedb_record_t*>(m_record);
    if (record) libesedb_record_free(&record, &error);
    if (error) libesedb_error_free(&error);
    auto* table = static_cast<libesedb_table_t*>(m_table);
    if (table) libesedb_table_free(&table, &error);
    if (error) libesedb_error_free(&error);
}

// The pointer leads into m_columns, which does not change once OpenTable is done, so it holds as
// long as the reader does.
const ColumnInfo* CTableReader::FindColumn(const std::u16string& name) const {
    for (const ColumnInfo& c : m_columns)
        if (core::EqualNoCase(c.name, name)) return &c;
    return nullptr;
}

// Makes record index the current one. Reading several columns of one row in turn fetches the
// record once; moving to another row frees the old one first.
JET_ERR CTableReader::Select(int index) {
    if (index == m_current && m_record) return JET_errSuccess;
    t_pageFailure = JET_errSuccess;
    libesedb_error_t* error = nullptr;
    auto* record = static_cast<libesedb_record_t*>(m_record);
    // Freeing also nulls record, which libesedb_table_get_record requires of its output pointer.
    if (record) libesedb_record_free(&record, &error);
    if (error) libesedb_error_free(&error);
    // Reset before the fetch, so that a failure leaves no pointer to the freed record and the next
    // Select tries again, even for the same index.
    m_record = nullptr;
    m_current = -1;
    CTableReads reads(&m_fixed);
    if (libesedb_table_get_record(static_cast<libesedb_table_t*>(m_table), index, &record, &error) != 1)
        return LibraryFailure(error, "record " + std::to_string(index));
    m_record = record;
    m_current = index;
    return JET_errSuccess;
}

namespace {

bool IsText(JET_COLTYP type) {
    return type == JET_coltypText || type == JET_coltypLongText;
}

// A separated long value, whole, after its size is checked.
JET_ERR ReadLongValue(libesedb_record_t* record, int entry, std::vector<BYTE>& value) {
    libesedb_long_value_t* lv = nullptr;
    libesedb_error_t* error = nullptr;
    if (libesedb_record_get_long_value(record, entry, &lv, &error) != 1) return LibraryFailure(error, "long value");
    size64_t size = 0;
    // Gathered rather than returned, so that lv is freed below on every outcome.
    JET_ERR rc = JET_errSuccess;
    if (libesedb_long_value_get_data_size(lv, &size, &error) != 1)
        rc = LibraryFailure(error, "long value size");
    else if (size > kMaxValueBytes)
        rc = RecordFailure(JET_errDatabaseCorrupted, "long value larger than the value limit");
    else {
        // Reached only after the size passed the limit, so a damaged size cannot cause a huge
        // allocation. A size of 0 leaves the value empty and skips the data call.
        value.resize(static_cast<size_t>(size));
        if (size && libesedb_long_value_get_data(lv, value.data(), value.size(), &error) != 1)
            rc = LibraryFailure(error, "long value data");
    }
    libesedb_long_value_free(&lv, &error);
    if (error) libesedb_error_free(&error);
    return rc;
}

// A compressed text value, as the engine hands it back: UTF-16LE without a terminator.
JET_ERR ReadCompressedText(libesedb_record_t* record, int entry, std::vector<BYTE>& value) {
    size_t units = 0;
    libesedb_error_t* error = nullptr;
    if (libesedb_record_get_value_utf16_string_size(record, entry, &units, &error) != 1)
        return LibraryFailure(error, "compressed text size");
    // Two bytes per unit: 8388608 units make exactly 16 MiB and still pass, one more is refused.
    // The count is taken before trailing zeros are trimmed.
    if (units * 2 > kMaxValueBytes) return RecordFailure(JET_errDatabaseCorrupted, "compressed text larger than the value limit");
    std::vector<uint16_t> text(units);
    if (units && libesedb_record_get_value_utf16_string(record, entry, text.data(), units, &error) != 1)
        return LibraryFailure(error, "compressed text");
    while (!text.empty() && text.back() == 0) text.pop_back();
    value.resize(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        // Low byte first whatever the host's byte order: 0x0041 becomes 41 00.
        value[2 * i] = static_cast<BYTE>(text[i]);
        value[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
    }
    return JET_errSuccess;
}

}  // namespace

// Finds the column, makes the record current, then picks one of three ways to read by the value's
// flags. The id is looked up before Select, so an unknown one leaves the current record as it was.
JET_ERR CTableReader::ReadValue(int index, JET_COLUMNID id, std::vector<BYTE>& value) {
    // Cleared first, so a success that finds no data returns an empty value rather than the
    // previous one.
    value.clear();
    auto column = std::find_if(m_columns.begin(), m_columns.end(), [id](const ColumnInfo& c) { return c.id == id; });
    if (column == m_columns.end()) return RecordFailure(JET_errColumnNotFound, "no column of that id");
    if (JET_ERR rc = Select(index)) return rc;
    auto* record = static_cast<libesedb_record_t*>(m_record);
    int values = 0;
    libesedb_error_t* error = nullptr;
    if (libesedb_record_get_number_of_values(record, &values, &error) != 1) return LibraryFailure(error, "record");
    if (column->entry >= values) return JET_errSuccess;  // a column added after the row was written
    uint8_t flags = 0;
    if (libesedb_record_get_value_data_flags(record, column->entry, &flags, &error) != 1)
        return LibraryFailure(error, "value flags");
    // Tested before compression, because the record then holds a reference to the data and not the
    // data itself; a value with both flags takes this path.
    if (flags & LIBESEDB_VALUE_FLAG_LONG_VALUE) return ReadLongValue(record, column->entry, value);
    if ((flags & LIBESEDB_VALUE_FLAG_COMPRESSED) && IsText(column->type))
        return ReadCompressedText(record, column->entry, value);
    size_t size = 0;
    if (libesedb_record_get_value_data_size(record, column->entry, &size, &error) != 1)
        return LibraryFailure(error, "value size");
    // The same limit as on the other two paths, tested before the buffer is sized.
    if (size > kMaxValueBytes) return RecordFailure(JET_errDatabaseCorrupted, "value larger than the value limit");
    value.resize(size);
    if (size && libesedb_record_get_value_data(record, column->entry, value.data(), size, &error) != 1)
        return LibraryFailure(error, "value data");
    return JET_errSuccess;
}

}  // namespace kav::ese
