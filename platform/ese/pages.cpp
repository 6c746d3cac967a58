// Checks of a database page before libesedb reads it: every offset and length the page states
// is checked against its container (tags against the page, keys and records against their
// value, a record's variable and tagged parts against the record), and pages of the original
// format have their checksum verified. libesedb then never meets a length that leaves its
// buffer, and the damage is reported with the page and the field that failed.
//
// A record's fixed columns are the one part a page cannot bound alone: libesedb copies each
// with the size the catalog states, unchecked against the record. So a table's pages are also
// checked against the sizes its catalog entries state (FixedEnds), read by a walk of our own.
#include <algorithm>
#include <set>
#include <string>

#include "ese/internal.h"

namespace kav::ese {

namespace {

constexpr ULONG kPageLeaf = 0x02, kPageEmpty = 0x08, kPageSpaceTree = 0x20, kPageIndex = 0x40,
                kPageLongValue = 0x80, kPageNewFormat = 0x2000;
constexpr ULONG kTagDefunct = 0x2, kTagCommonKey = 0x4;
// Revision 0x11 gave 16 and 32 KiB pages an 80-byte header, 15-bit tags and the tag flags in
// the first word of each value.
constexpr ULONG kLargePageRevision = 0x11;
constexpr ULONG kLargePage = 16384;

ULONG Le16(const BYTE* p) {
    return ULONG(p[0]) | ULONG(p[1]) << 8;
}
ULONG Le32(const BYTE* p) {
    return Le16(p) | Le16(p + 2) << 16;
}

struct PageShape {
    bool large = false;
    ULONG headerBytes = 40;
    ULONG mask = 0x1FFF;
};

JET_ERR Damaged(ULONG page, const std::string& what) {
    return RecordFailure(JET_errDatabaseCorrupted, "page " + std::to_string(page) + ": " + what);
}

// A record: last fixed and last variable column, the offset of the variable sizes; the sizes
// (the high bit marks an empty value) and their data; then the tagged offsets and data.
JET_ERR CheckRecord(const BYTE* r, ULONG size, const PageShape& shape, ULONG page, const FixedEnds* fixed) {
    if (size < 4) return Damaged(page, "record shorter than its header");
    if (fixed && 4 + (*fixed)[std::min<ULONG>(r[0], kLastFixedColumn)] > size)
        return Damaged(page, "record shorter than the fixed columns its table states");
    const ULONG lastVar = r[1];
    const ULONG varOffset = Le16(r + 2);
    if (varOffset < 4 || varOffset > size) return Damaged(page, "record's variable offset outside the record");
    ULONG cursor = varOffset;
    if (lastVar >= 128) {
        const ULONG count = lastVar - 127;
        if (cursor + 2 * count > size) return Damaged(page, "record's variable sizes outside the record");
        ULONG end = 0;
        for (ULONG i = 0; i < count; ++i) {
            const ULONG entry = Le16(r + cursor + 2 * i);
            if (!(entry & 0x8000)) end = std::max(end, entry & 0x7FFF);
        }
        cursor += 2 * count;
        if (end > size - cursor) return Damaged(page, "record's variable data outside the record");
        cursor += end;
    }
    if (cursor >= size) return JET_errSuccess;
    // Tagged values: the first offset says how many (id, offset) pairs precede the data; an
    // offset at or past the end is an empty value, as libesedb reads it.
    const ULONG area = size - cursor;
    const BYTE* tagged = r + cursor;
    if (area < 4) return Damaged(page, "record's tagged part shorter than one entry");
    const ULONG offsetMask = shape.large ? 0x7FFF : 0x3FFF;
    const ULONG entries = std::min(Le16(tagged + 2) & offsetMask, area) / 4;
    if (entries == 0) return Damaged(page, "record's tagged entries outside the record");
    return JET_errSuccess;
}

// One value of a leaf or branch page: key sizes and key, then the record or child page number.
// A value's tag flags (on large pages, in its first word) and where its data starts, after its
// key sizes and key; `damage` names what does not fit the value.
struct ValueKey {
    ULONG tagFlags = 0;
    ULONG dataAt = 0;
    const char* damage = nullptr;
};

ValueKey SkipKey(const BYTE* v, ULONG size, ULONG tagFlags, const PageShape& shape) {
    ValueKey k;
    k.tagFlags = shape.large && size >= 2 ? Le16(v) >> 13 : tagFlags;
    ULONG cursor = (k.tagFlags & kTagCommonKey) ? 2 : 0;
    if (cursor + 2 > size) {
        k.damage = "value shorter than its key size";
        return k;
    }
    // Key sizes are 13 bits; on large pages the word's top bits carry the tag flags.
    const ULONG keySize = Le16(v + cursor) & 0x1FFF;
    cursor += 2;
    if (keySize > size - cursor) {
        k.damage = "key outside its value";
        return k;
    }
    k.dataAt = cursor + keySize;
    return k;
}

JET_ERR CheckEntry(const BYTE* v, ULONG size, ULONG tagFlags, ULONG pageFlags, const PageShape& shape, ULONG page,
                   const FixedEnds* fixed) {
    const ValueKey key = SkipKey(v, size, tagFlags, shape);
    if (key.tagFlags & kTagDefunct) return JET_errSuccess;
    if (key.damage) return Damaged(page, key.damage);
    const ULONG cursor = key.dataAt;
    if (!(pageFlags & kPageLeaf)) {
        if (size - cursor < 4) return Damaged(page, "branch value without its child page");
        return JET_errSuccess;
    }
    // A table's own reads take every leaf value for a record, whatever the page's flags claim.
    if (!fixed && (pageFlags & (kPageSpaceTree | kPageIndex | kPageLongValue))) return JET_errSuccess;
    return CheckRecord(v + cursor, size - cursor, shape, page, fixed);
}

PageShape ShapeOf(ULONG pageSize, ULONG formatRevision) {
    PageShape shape;
    shape.large = pageSize >= kLargePage && formatRevision >= kLargePageRevision;
    if (shape.large) {
        shape.headerBytes = 80;
        shape.mask = 0x7FFF;
    }
    return shape;
}

}  // namespace

JET_ERR CheckPage(const BYTE* p, ULONG pageSize, ULONG page, ULONG formatRevision, const FixedEnds* fixed) {
    const PageShape shape = ShapeOf(pageSize, formatRevision);
    const ULONG flags = Le32(p + 36);
    if (!(flags & kPageNewFormat) && pageSize <= 8192) {
        ULONG sum = kHeaderSignature;
        for (ULONG i = 4; i < pageSize; i += 4) sum ^= Le32(p + i);
        if (sum != Le32(p)) return RecordFailure(JET_errReadVerifyFailure, "page " + std::to_string(page) + ": checksum mismatch");
    }
    if (flags & kPageEmpty) return JET_errSuccess;
    const ULONG tags = Le16(p + 34);
    if (shape.headerBytes + 4 * ULONGLONG(tags) > pageSize) return Damaged(page, "more tags than the page holds");
    const ULONG valueSpace = pageSize - shape.headerBytes - 4 * tags;
    for (ULONG i = 0; i < tags; ++i) {
        const BYTE* tag = p + pageSize - 4 * (i + 1);
        const ULONG size = Le16(tag) & shape.mask;
        const ULONG offset = Le16(tag + 2) & shape.mask;
        if (offset > valueSpace || size > valueSpace - offset) return Damaged(page, "tag outside the page");
        // The first value is the page's own header (the root's extent, a common key).
        if (i == 0 || size == 0) continue;
        if (JET_ERR rc = CheckEntry(p + shape.headerBytes + offset, size, Le16(tag + 2) >> 13, flags, shape, page,
                                    (flags & kPageLeaf) ? fixed : nullptr))
            return rc;
    }
    return JET_errSuccess;
}

namespace {

// A catalog entry's fixed part: ObjidTable, Type, Id, ColtypOrPgnoFDP, SpaceUsage; its first
// variable column is the name.
constexpr ULONG kCatalogColumn = 2;
constexpr ULONG kCatalogSpaceUsageEnd = 22;

void ReadCatalogEntry(const BYTE* r, ULONG size, std::vector<CatalogColumn>& out) {
    if (size < 14 || Le16(r + 8) != kCatalogColumn) return;
    CatalogColumn column;
    column.id = Le32(r + 10);
    column.type = size >= 18 ? Le32(r + 14) : 0;
    // An entry too short to state its size could be read by libesedb with any size: none fits.
    const bool stated = r[0] >= 5 && size >= kCatalogSpaceUsageEnd && Le16(r + 2) >= kCatalogSpaceUsageEnd;
    column.space = stated ? Le32(r + 18) : ~0u;
    const ULONG varOffset = Le16(r + 2);
    if (r[1] >= 128 && varOffset + 2 <= size) {
        const ULONG end = Le16(r + varOffset) & 0x7FFF;
        const ULONG start = varOffset + 2 * (r[1] - 127);
        if (!(Le16(r + varOffset) & 0x8000) && start <= size && end <= size - start)
            column.name.assign(reinterpret_cast<const char*>(r + start), end);
    }
    out.push_back(std::move(column));
}

}  // namespace

std::vector<CatalogColumn> ReadCatalogColumns(IPageSource& source, ULONG pageSize, ULONG formatRevision) {
    const PageShape shape = ShapeOf(pageSize, formatRevision);
    const ULONGLONG pages = source.Size() / pageSize;
    std::vector<CatalogColumn> out;
    std::vector<BYTE> p(pageSize);
    std::set<ULONG> seen;
    std::vector<ULONG> todo = {kCatalogPage, kShadowCatalogPage};
    // Every page the catalog's trees reach, by children and by sibling links, so the entries
    // are a superset of whichever libesedb reads; a page that fails its checks is passed over,
    // as libesedb fails on it too.
    while (!todo.empty()) {
        const ULONG page = todo.back();
        todo.pop_back();
        if (page == 0 || page + 1ull >= pages || !seen.insert(page).second) continue;
        if (source.Read((page + 1ull) * pageSize, p.data(), pageSize) != JET_errSuccess) continue;
        const ULONG flags = Le32(&p[36]);
        if (flags & kPageEmpty) continue;
        todo.push_back(Le32(&p[16]));
        todo.push_back(Le32(&p[20]));
        // The source checked each tag against the page (CheckPage) before this read returned.
        const ULONG tags = Le16(&p[34]);
        for (ULONG i = 1; i < tags; ++i) {
            const BYTE* tag = &p[pageSize - 4 * (i + 1)];
            const ULONG size = Le16(tag) & shape.mask;
            const BYTE* v = &p[shape.headerBytes + (Le16(tag + 2) & shape.mask)];
            // Defunct values too: a superset of the entries is what the bound needs.
            const ValueKey key = SkipKey(v, size, Le16(tag + 2) >> 13, shape);
            if (key.damage) continue;
            const ULONG cursor = key.dataAt;
            if (!(flags & kPageLeaf)) {
                if (size - cursor >= 4) todo.push_back(Le32(v + cursor));
                continue;
            }
            ReadCatalogEntry(v + cursor, size - cursor, out);
        }
    }
    return out;
}

}  // namespace kav::ese
