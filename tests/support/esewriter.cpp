// The writer of test databases. Layout: the header at offset 0 and its shadow one page later;
// then database pages numbered from 1 at offset (number + 1) * page size: 1 the database root,
// 2 and 3 its space trees (empty), 4 the catalog, 24 its shadow copy, and one page per table from
// 5 on (24 skipped), each a root that is also its only leaf; pages no object uses are empty.
// Pages carry the XOR checksum of the original page format.
#include "support/esewriter.h"

#include <algorithm>
#include <stdexcept>

namespace kav::ese::testing {

namespace {

constexpr ULONG kSignature = 0x89ABCDEF;
constexpr ULONG kFormatVersion = 0x620;
constexpr ULONG kFormatRevision = 0x0C;
constexpr ULONG kPageHeaderBytes = 40;
constexpr ULONG kFlagRoot = 0x01, kFlagLeaf = 0x02, kFlagEmpty = 0x08, kFlagSpaceTree = 0x20;
constexpr ULONG kCatalogObjid = 2;
constexpr ULONG kShadowCatalogObjid = 3;
constexpr ULONG kFirstTableObjid = 16;

void Put16(std::vector<BYTE>& b, size_t at, ULONG v) {
    b[at] = BYTE(v);
    b[at + 1] = BYTE(v >> 8);
}
void Put32(std::vector<BYTE>& b, size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) b[at + i] = BYTE(v >> (8 * i));
}
void Append16(std::vector<BYTE>& b, ULONG v) {
    b.push_back(BYTE(v));
    b.push_back(BYTE(v >> 8));
}
void Append32(std::vector<BYTE>& b, ULONG v) {
    for (int i = 0; i < 4; ++i) b.push_back(BYTE(v >> (8 * i)));
}
void AppendBe32(std::vector<BYTE>& b, ULONG v) {
    for (int i = 3; i >= 0; --i) b.push_back(BYTE(v >> (8 * i)));
}
ULONG Get32(const std::vector<BYTE>& b, size_t at) {
    return ULONG(b[at]) | ULONG(b[at + 1]) << 8 | ULONG(b[at + 2]) << 16 | ULONG(b[at + 3]) << 24;
}

ULONG FixedSize(JET_COLTYP type) {
    switch (type) {
    case JET_coltypBit:
    case JET_coltypUnsignedByte:
        return 1;
    case JET_coltypShort:
    case JET_coltypUnsignedShort:
        return 2;
    case JET_coltypLong:
    case JET_coltypUnsignedLong:
    case JET_coltypIEEESingle:
        return 4;
    case JET_coltypGUID:
        return 16;
    default:
        return 8;
    }
}

// A record in the engine's layout: last fixed id, last variable id, offset of the variable
// sizes; the fixed values and their null bitmap; the variable sizes (cumulative end offsets,
// the high bit for null) and values; the tagged ids with their offsets, then their values.
std::vector<BYTE> EncodeRecord(const std::vector<WriterColumn>& columns, const std::vector<WriterValue>& values) {
    ULONG lastFixed = 0, lastVar = 127;
    for (size_t i = 0; i < columns.size(); ++i) {
        const ULONG id = columns[i].id;
        if (id < 128) lastFixed = std::max(lastFixed, id);
        else if (id < 256 && values[i]) lastVar = std::max(lastVar, id);
    }
    std::vector<BYTE> fixed;
    std::vector<BYTE> nulls((lastFixed + 7) / 8, 0);
    for (ULONG id = 1; id <= lastFixed; ++id) {
        auto it = std::find_if(columns.begin(), columns.end(), [id](const WriterColumn& c) { return c.id == id; });
        if (it == columns.end()) throw std::logic_error("fixed columns must be numbered without gaps");
        const WriterValue& v = values[it - columns.begin()];
        std::vector<BYTE> bytes(FixedSize(it->type), 0);
        if (v) std::copy_n(v->begin(), std::min(v->size(), bytes.size()), bytes.begin());
        else nulls[(id - 1) / 8] |= BYTE(1u << ((id - 1) % 8));
        fixed.insert(fixed.end(), bytes.begin(), bytes.end());
    }
    std::vector<BYTE> record;
    record.push_back(BYTE(lastFixed));
    record.push_back(BYTE(lastVar));
    Append16(record, ULONG(4 + fixed.size() + nulls.size()));
    record.insert(record.end(), fixed.begin(), fixed.end());
    record.insert(record.end(), nulls.begin(), nulls.end());
    std::vector<BYTE> varData;
    for (ULONG id = 128; id <= lastVar; ++id) {
        auto it = std::find_if(columns.begin(), columns.end(), [id](const WriterColumn& c) { return c.id == id; });
        const WriterValue* v = it == columns.end() ? nullptr : &values[it - columns.begin()];
        if (v && *v) varData.insert(varData.end(), (*v)->begin(), (*v)->end());
        Append16(record, ULONG(varData.size()) | ((v && *v) ? 0 : 0x8000));
    }
    record.insert(record.end(), varData.begin(), varData.end());
    std::vector<std::pair<ULONG, const std::vector<BYTE>*>> tagged;
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].id >= 256 && values[i]) tagged.push_back({columns[i].id, &*values[i]});
    ULONG offset = ULONG(tagged.size() * 4);
    for (auto& [id, bytes] : tagged) {
        Append16(record, id);
        Append16(record, offset);
        offset += ULONG(bytes->size());
    }
    for (auto& [id, bytes] : tagged) record.insert(record.end(), bytes->begin(), bytes->end());
    return record;
}

struct Entry {
    std::vector<BYTE> key;
    std::vector<BYTE> data;
};

// One page: header, values in tag order, tags from the end of the page backwards.
std::vector<BYTE> BuildPage(ULONG pageSize, ULONG pageNumber, ULONG objid, ULONG flags,
                            const std::vector<std::vector<BYTE>>& values) {
    std::vector<BYTE> page(pageSize, 0);
    size_t at = kPageHeaderBytes;
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t tagAt = pageSize - 4 * (i + 1);
        if (at + values[i].size() > tagAt) throw std::length_error("table does not fit one page");
        std::copy(values[i].begin(), values[i].end(), page.begin() + at);
        Put16(page, tagAt, ULONG(values[i].size()));
        Put16(page, tagAt + 2, ULONG(at - kPageHeaderBytes));
        at += values[i].size();
    }
    const size_t used = at - kPageHeaderBytes;
    Put32(page, 8, 1);  // database time of the last change
    Put32(page, 24, objid);
    Put16(page, 28, ULONG(pageSize - kPageHeaderBytes - used - 4 * values.size()));
    Put16(page, 32, ULONG(used));
    Put16(page, 34, ULONG(values.size()));
    Put32(page, 36, flags);
    Put32(page, 4, pageNumber);
    return page;
}

std::vector<BYTE> RootHeader(ULONG parentPage) {
    std::vector<BYTE> v;
    Append32(v, 1);  // pages when created
    Append32(v, parentPage);
    Append32(v, 0);  // a single extent
    Append32(v, 0);  // no space tree
    return v;
}

std::vector<BYTE> LeafValue(const Entry& e) {
    std::vector<BYTE> v;
    Append16(v, ULONG(e.key.size()));
    v.insert(v.end(), e.key.begin(), e.key.end());
    v.insert(v.end(), e.data.begin(), e.data.end());
    return v;
}

std::vector<BYTE> TreePage(ULONG pageSize, ULONG pageNumber, ULONG objid, std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::vector<std::vector<BYTE>> values{RootHeader(1)};
    for (const Entry& e : entries) values.push_back(LeafValue(e));
    return BuildPage(pageSize, pageNumber, objid, kFlagRoot | kFlagLeaf, values);
}

// The catalog's own columns (ObjidTable .. LCMapFlags), then Name.
std::vector<WriterColumn> CatalogColumns() {
    return {{"ObjidTable", 1, JET_coltypLong},      {"Type", 2, JET_coltypShort},
            {"Id", 3, JET_coltypLong},              {"ColtypOrPgnoFDP", 4, JET_coltypLong},
            {"SpaceUsage", 5, JET_coltypLong},      {"Flags", 6, JET_coltypLong},
            {"PagesOrLocale", 7, JET_coltypLong},   {"RootFlag", 8, JET_coltypBit},
            {"RecordOffset", 9, JET_coltypShort},   {"LCMapFlags", 10, JET_coltypLong},
            {"Name", 128, JET_coltypText}};
}

std::vector<BYTE> Le(ULONGLONG v, size_t n) {
    std::vector<BYTE> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = BYTE(v >> (8 * i));
    return b;
}

Entry CatalogEntry(ULONG objidTable, ULONG type, ULONG id, ULONG coltypOrPage, ULONG space, ULONG flags,
                   ULONG pagesOrCodepage, ULONG recordOffset, const std::string& name) {
    std::vector<WriterValue> values = {Le(objidTable, 4), Le(type, 2),           Le(id, 4),
                                       Le(coltypOrPage, 4), Le(space, 4),        Le(flags, 4),
                                       Le(pagesOrCodepage, 4), Le(type == 1, 1), Le(recordOffset, 2),
                                       Le(0, 4), std::vector<BYTE>(name.begin(), name.end())};
    Entry e;
    // The catalog's key: object, type, id, each a marker byte and the value with its sign bit
    // flipped, big-endian, as the engine normalises signed integers.
    e.key.push_back(0x7F);
    AppendBe32(e.key, objidTable ^ 0x80000000u);
    e.key.push_back(0x7F);
    e.key.push_back(BYTE((type >> 8) ^ 0x80));
    e.key.push_back(BYTE(type));
    e.key.push_back(0x7F);
    AppendBe32(e.key, id ^ 0x80000000u);
    e.data = EncodeRecord(CatalogColumns(), values);
    return e;
}

ULONG ColumnSpace(const WriterColumn& c) {
    if (c.id < 128) return FixedSize(c.type);
    return c.type == JET_coltypText || c.type == JET_coltypBinary ? 255 : 0;
}

ULONG ColumnFlags(const WriterColumn& c) {
    return c.id < 128 ? JET_bitColumnFixed : c.id >= 256 ? JET_bitColumnTagged : 0;
}

std::vector<BYTE> HeaderPage(ULONG pageSize, ULONG state, ULONG lastObjid) {
    std::vector<BYTE> h(pageSize, 0);
    Put32(h, 4, kSignature);
    Put32(h, 8, kFormatVersion);
    Put32(h, 12, 0);   // a database, not a streaming file
    Put32(h, 16, 1);   // database time
    Put32(h, 24, 0x5EED);  // database signature: random number, then creation time and computer name
    Put32(h, 52, state);
    Put32(h, 212, lastObjid);
    Put32(h, 216, 6);  // written by Windows 6.1
    Put32(h, 220, 1);
    Put32(h, 224, 7601);
    Put32(h, 232, kFormatRevision);
    Put32(h, 236, pageSize);
    Put32(h, 340, kFormatVersion);
    Put32(h, 344, kFormatRevision);
    ULONG sum = kSignature;
    for (size_t i = 4; i + 4 <= std::min<size_t>(pageSize, 4096); i += 4) sum ^= Get32(h, i);
    Put32(h, 0, sum);
    return h;
}

}  // namespace

ULONG TablePage(size_t index) {
    const ULONG page = kFirstTablePage + ULONG(index);
    return page >= kShadowCatalogPage ? page + 1 : page;
}

size_t PageOffset(ULONG pageSize, ULONG page) {
    return size_t(page + 1) * pageSize;
}

void FixPageChecksum(std::vector<BYTE>& file, ULONG pageSize, ULONG page) {
    const size_t base = PageOffset(pageSize, page);
    ULONG sum = kSignature;
    for (size_t i = 4; i < pageSize; i += 4) sum ^= Get32(file, base + i);
    Put32(file, base, sum);
}

std::vector<BYTE> WriteDatabase(const std::vector<WriterTable>& tables, const WriterOptions& options) {
    const ULONG P = options.pageSize;
    std::vector<Entry> catalog;
    std::vector<std::vector<BYTE>> tablePages;
    for (size_t t = 0; t < tables.size(); ++t) {
        const WriterTable& table = tables[t];
        const ULONG objid = kFirstTableObjid + ULONG(t);
        const ULONG page = TablePage(t);
        catalog.push_back(CatalogEntry(objid, 1, objid, page, 1, 0, 1, 0, table.name));
        ULONG fixedOffset = 4;
        for (const WriterColumn& c : table.columns) {
            const ULONG recordOffset = c.id < 128 ? fixedOffset : 0;
            if (c.id < 128) fixedOffset += FixedSize(c.type);
            catalog.push_back(CatalogEntry(objid, 2, c.id, c.type, ColumnSpace(c), ColumnFlags(c), c.codepage,
                                           recordOffset, c.name));
        }
        std::vector<Entry> rows;
        for (size_t r = 0; r < table.rows.size(); ++r) {
            Entry e;
            AppendBe32(e.key, ULONG(r + 1));
            e.data = EncodeRecord(table.columns, table.rows[r]);
            rows.push_back(std::move(e));
        }
        tablePages.push_back(TreePage(P, page, objid, std::move(rows)));
    }
    const ULONG lastObjid = kFirstTableObjid + ULONG(tables.size());
    const ULONG lastPage = std::max(kShadowCatalogPage, tables.empty() ? 0 : TablePage(tables.size() - 1));
    std::vector<BYTE> file = HeaderPage(P, options.state, lastObjid);
    std::vector<BYTE> shadow = file;
    file.insert(file.end(), shadow.begin(), shadow.end());
    file.resize(PageOffset(P, lastPage + 1), 0);
    auto place = [&](ULONG number, const std::vector<BYTE>& page) {
        std::copy(page.begin(), page.end(), file.begin() + PageOffset(P, number));
    };
    for (ULONG page = 1; page <= lastPage; ++page)
        place(page, BuildPage(P, page, 1, kFlagEmpty, {}));
    place(1, BuildPage(P, 1, 1, kFlagRoot | kFlagLeaf, {RootHeader(1)}));
    place(2, BuildPage(P, 2, 1, kFlagRoot | kFlagLeaf | kFlagSpaceTree | kFlagEmpty, {RootHeader(1)}));
    place(3, BuildPage(P, 3, 1, kFlagRoot | kFlagLeaf | kFlagSpaceTree | kFlagEmpty, {RootHeader(1)}));
    place(kCatalogPage, TreePage(P, kCatalogPage, kCatalogObjid, catalog));
    place(kShadowCatalogPage, TreePage(P, kShadowCatalogPage, kShadowCatalogObjid, catalog));
    for (size_t t = 0; t < tablePages.size(); ++t) place(TablePage(t), tablePages[t]);
    for (ULONG page = 1; page <= lastPage; ++page) FixPageChecksum(file, P, page);
    return file;
}

std::vector<BYTE> Utf16Bytes(const std::u16string& text) {
    std::vector<BYTE> b;
    for (char16_t c : text) Append16(b, c);
    return b;
}

std::vector<BYTE> Int64Bytes(LONGLONG value) {
    return Le(static_cast<ULONGLONG>(value), 8);
}

std::vector<BYTE> WriteCacheDatabase(const std::vector<CacheContainer>& containers, const WriterOptions& options) {
    WriterTable list{"Containers",
                     {{"ContainerId", 1, JET_coltypLongLong},
                      {"Name", 128, JET_coltypText, 1200},
                      {"PartitionId", 129, JET_coltypText, 1200}},
                     {}};
    std::vector<WriterTable> tables{list};
    for (const CacheContainer& c : containers) {
        tables[0].rows.push_back({Int64Bytes(c.id), Utf16Bytes(c.name), Utf16Bytes(c.partition)});
        WriterTable entries{"Container_" + std::to_string(c.id),
                            {{"EntryId", 1, JET_coltypLongLong},
                             {"Filename", 128, JET_coltypText, 1200},
                             {"Url", 256, JET_coltypLongText, 1200}},
                            {}};
        LONGLONG entry = 1;
        for (const std::u16string& name : c.files)
            entries.rows.push_back({Int64Bytes(entry++), Utf16Bytes(name), Utf16Bytes(u"Cookie:user@example.test/")});
        tables.push_back(std::move(entries));
    }
    return WriteDatabase(tables, options);
}

}  // namespace kav::ese::testing
