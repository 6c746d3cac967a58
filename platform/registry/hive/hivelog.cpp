// Log entries ("HvLE" records after a 512-byte copy of the base block) as written since the
// in-place hive writes with two alternating logs: each entry lists its dirty page runs and
// carries two Marvin hashes, one over the runs and pages, one over its own header.
#include "registry/hive/hivelog.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

namespace kav::registry::hive {
namespace {

constexpr size_t kBaseBlock = 4096;
constexpr size_t kEntryHeader = 40;
constexpr DWORD kFileTypePrimary = 0;
constexpr DWORD kFileTypeLog = 6;

DWORD Get32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}
ULONGLONG Get64(const BYTE* p) {
    return static_cast<ULONGLONG>(Get32(p)) | (static_cast<ULONGLONG>(Get32(p + 4)) << 32);
}
void Put32(BYTE* p, DWORD v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
void Put64(BYTE* p, ULONGLONG v) {
    Put32(p, static_cast<DWORD>(v));
    Put32(p + 4, static_cast<DWORD>(v >> 32));
}
DWORD Rotl(DWORD v, int n) {
    return (v << n) | (v >> (32 - n));
}

bool BaseBlockValid(const BYTE* b, size_t size) {
    if (b == nullptr) return false;
    return size >= kLogSector && memcmp(b, "regf", 4) == 0 && Get32(b + 0x1FC) == BaseBlockChecksum(b);
}

struct Entry {
    int log;
    size_t end;  // offset in its log just past it
    DWORD sequence;
    DWORD binsSize;
    const BYTE* refs;
    DWORD count;
    const BYTE* pages;
};

void MarvinMany(const ByteSpan* in, size_t n, ULONGLONG seed, ULONGLONG* out);

// The entries of one log in file order, up to the first damaged one. Those past the last entry
// of sequence `from` or later are left out unhashed: none of them is replayed, and a damaged one
// could only end the log behind itself.
std::vector<Entry> ReadEntries(ByteSpan log, int index = 0, DWORD from = 0) {
    std::vector<Entry> out;
    if (!BaseBlockValid(log.data, log.size) || Get32(log.data + 0x1C) != kFileTypeLog ||
        Get32(log.data + 0x04) != Get32(log.data + 0x08))
        return out;
    for (size_t pos = kLogSector; log.size - pos >= kEntryHeader;) {
        const BYTE* e = log.data + pos;
        DWORD size = Get32(e + 4), count = Get32(e + 20), binsSize = Get32(e + 16);
        if (memcmp(e, "HvLE", 4) != 0 || size < kEntryHeader || size % kLogSector != 0 || size > log.size - pos ||
            count > (size - kEntryHeader) / 8 || binsSize % kHivePage != 0)
            break;
        if (Marvin64(e, 32, kLogHashSeed) != Get64(e + 32)) break;  // the pages' hash: below
        // Every page must lie inside the entry and inside the hive it describes.
        const BYTE* refs = e + kEntryHeader;
        size_t pageBytes = 0;
        bool ok = true;
        for (DWORD i = 0; i < count && ok; ++i) {
            DWORD off = Get32(refs + 8 * i), len = Get32(refs + 8 * i + 4);
            ok = off % kHivePage == 0 && len % kHivePage == 0 && len <= binsSize && off <= binsSize - len &&
                 len <= size - kEntryHeader - 8 * count - pageBytes;
            pageBytes += len;
        }
        if (!ok) break;
        out.push_back({index, pos + size, Get32(e + 12), binsSize, refs, count, refs + 8 * count});
        pos += size;
    }
    while (!out.empty() && out.back().sequence < from) out.pop_back();
    // Each entry's run list and pages against its hash, all entries hashed side by side; the
    // entries end at the first that fails.
    std::vector<ByteSpan> bodies;
    bodies.reserve(out.size());
    for (const Entry& e : out) bodies.push_back({e.refs, Get32(e.refs - kEntryHeader + 4) - kEntryHeader});
    std::vector<ULONGLONG> hashes(out.size());
    MarvinMany(bodies.data(), bodies.size(), kLogHashSeed, hashes.data());
    for (size_t i = 0; i < out.size(); ++i)
        if (hashes[i] != Get64(out[i].refs - kEntryHeader + 24)) {
            out.resize(i);
            break;
        }
    return out;
}

}  // namespace

DWORD BaseBlockChecksum(const BYTE* block) {
    DWORD sum = 0;
    for (size_t i = 0; i < 0x1FC; i += 4) sum ^= Get32(block + i);
    if (sum == 0xFFFFFFFF) return 0xFFFFFFFE;
    if (sum == 0) return 1;
    return sum;
}

namespace {

// Marvin's state, fed whole 32-bit words; a log entry is hashed in pieces (its run list, the
// image's pages, its padding) without being put together first.
struct MarvinState {
    DWORD lo, hi;
    explicit MarvinState(ULONGLONG seed) : lo(static_cast<DWORD>(seed)), hi(static_cast<DWORD>(seed >> 32)) {}
    void Mix() {
        hi ^= lo;
        lo = Rotl(lo, 20);
        lo += hi;
        hi = Rotl(hi, 9);
        hi ^= lo;
        lo = Rotl(lo, 27);
        lo += hi;
        hi = Rotl(hi, 19);
    }
    // `size` a multiple of 4 except for the last piece.
    size_t AddWords(const BYTE* data, size_t size) {
        size_t i = 0;
        for (; size - i >= 4; i += 4) {
            lo += Get32(data + i);
            Mix();
        }
        return i;
    }
    void AddZeroWords(size_t words) {
        for (size_t i = 0; i < words; ++i) Mix();
    }
    ULONGLONG Finish(const BYTE* tail, size_t n) {
        DWORD last = 0x80;
        for (size_t k = n; k-- > 0;) last = (last << 8) | tail[k];
        lo += last;
        Mix();
        Mix();
        return (static_cast<ULONGLONG>(hi) << 32) | lo;
    }
};

}  // namespace

ULONGLONG Marvin64(const BYTE* data, size_t size, ULONGLONG seed) {
    MarvinState m(seed);
    const size_t whole = m.AddWords(data, size);
    return m.Finish(data + whole, size - whole);
}

namespace {

// Marvin64 of each of `n` buffers into `out`. Each step of the hash waits on the one before, so
// one buffer at a time leaves the processor mostly idle: three are hashed side by side, a lane
// taking the next buffer as soon as its own is done (a log holds entries of very unequal sizes).
// Three, not more: a fourth chain makes the steps wait for the arithmetic units rather than on
// each other, and slows the longest entry, which bounds the whole (the fixture's logs: 222 us
// with two or three lanes, 258 us with four, 434 us with one).
void MarvinMany(const ByteSpan* in, size_t n, ULONGLONG seed, ULONGLONG* out) {
    constexpr size_t kLanes = 3;
    struct Lane {
        MarvinState m{0};
        const BYTE* p = nullptr;
        size_t words = 0;
        size_t index = SIZE_MAX;  // the buffer it hashes; SIZE_MAX: idle
    };
    Lane lanes[kLanes];
    size_t next = 0, busy = 0;
    auto take = [&](Lane& lane) {
        if (next == n) {
            lane.index = SIZE_MAX;
            return;
        }
        lane.m = MarvinState(seed);
        lane.p = in[next].data;
        lane.words = in[next].size / 4;
        lane.index = next++;
        ++busy;
    };
    for (Lane& lane : lanes) take(lane);
    while (busy > 0) {
        size_t step = SIZE_MAX;
        for (const Lane& lane : lanes)
            if (lane.index != SIZE_MAX) step = std::min(step, lane.words);
        if (busy == kLanes) {
            MarvinState m0 = lanes[0].m, m1 = lanes[1].m, m2 = lanes[2].m;
            const BYTE *p0 = lanes[0].p, *p1 = lanes[1].p, *p2 = lanes[2].p;
            for (size_t i = 0; i < 4 * step; i += 4) {
                m0.lo += Get32(p0 + i);
                m1.lo += Get32(p1 + i);
                m2.lo += Get32(p2 + i);
                m0.Mix();
                m1.Mix();
                m2.Mix();
            }
            lanes[0].m = m0, lanes[1].m = m1, lanes[2].m = m2;
        } else {
            for (Lane& lane : lanes)
                if (lane.index != SIZE_MAX) lane.m.AddWords(lane.p, 4 * step);
        }
        for (Lane& lane : lanes) {
            if (lane.index == SIZE_MAX) continue;
            lane.p += 4 * step;
            lane.words -= step;
            if (lane.words > 0) continue;
            out[lane.index] = lane.m.Finish(lane.p, in[lane.index].size % 4);
            --busy;
            take(lane);
        }
    }
}

}  // namespace

namespace {

// Two independent Marvin keys, random per process.
const std::pair<ULONGLONG, ULONGLONG>& DigestKeys() {
    static const std::pair<ULONGLONG, ULONGLONG> keys = [] {
        std::random_device rd;
        auto draw = [&] { return (static_cast<ULONGLONG>(rd()) << 32) | rd(); };
        ULONGLONG a = draw();
        return std::make_pair(a, draw());
    }();
    return keys;
}

PageDigest DigestOf(const BYTE* page, size_t size) {
    const auto& [ka, kb] = DigestKeys();
    return {Marvin64(page, size, ka), Marvin64(page, size, kb)};
}

}  // namespace

std::vector<PageDigest> DigestPages(const std::vector<BYTE>& image) {
    return DigestPages(image.data(), image.size());
}

std::vector<PageDigest> DigestPages(const BYTE* image, size_t size) {
    std::vector<PageDigest> out;
    size_t bins = size > kBaseBlock ? size - kBaseBlock : 0;
    out.reserve((bins + kHivePage - 1) / kHivePage);
    for (size_t page = 0; page + kHivePage <= bins; page += kHivePage)
        out.push_back(DigestOf(image + kBaseBlock + page, kHivePage));
    return out;
}

std::vector<DirtyRun> DiffPages(const std::vector<PageDigest>& previous, const std::vector<PageDigest>& next) {
    std::vector<DirtyRun> runs;
    for (size_t index = 0; index < next.size(); ++index) {
        if (index >= previous.size() || previous[index] != next[index]) AddDirtyPage(runs, index);
    }
    return runs;
}

std::vector<BYTE> BuildLog(const std::vector<BYTE>& next, const std::vector<DirtyRun>& runs, DWORD sequence) {
    return BuildLog(next.data(), next.size(), runs, sequence);
}

namespace {

size_t EntrySize(const std::vector<DirtyRun>& runs) {
    size_t pageBytes = 0;
    for (const auto& r : runs) pageBytes += r.size;
    return (kEntryHeader + 8 * runs.size() + pageBytes + kLogSector - 1) / kLogSector * kLogSector;
}

}  // namespace

size_t LogSize(const std::vector<DirtyRun>& runs) {
    return kLogSector + EntrySize(runs);
}

std::vector<BYTE> LogHead(const BYTE* next, size_t size, const std::vector<DirtyRun>& runs, DWORD sequence) {
    const size_t entrySize = EntrySize(runs);
    std::vector<BYTE> head(kLogSector + kEntryHeader + 8 * runs.size());

    // The log's base block is the new one's first sector, marked as a log of `sequence`.
    BYTE* b = head.data();
    memcpy(b, next, kLogSector);
    Put32(b + 0x04, sequence);
    Put32(b + 0x08, sequence);
    Put32(b + 0x1C, kFileTypeLog);
    Put32(b + 0x1FC, BaseBlockChecksum(b));

    BYTE* e = b + kLogSector;
    memcpy(e, "HvLE", 4);
    Put32(e + 4, static_cast<DWORD>(entrySize));
    Put32(e + 12, sequence);
    Put32(e + 16, static_cast<DWORD>(size - kBaseBlock));
    Put32(e + 20, static_cast<DWORD>(runs.size()));
    BYTE* refs = e + kEntryHeader;
    size_t pageBytes = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        Put32(refs + 8 * i, runs[i].offset);
        Put32(refs + 8 * i + 4, runs[i].size);
        pageBytes += runs[i].size;
    }
    // The run list, the pages and the padding are whole words: one state hashes them in turn.
    MarvinState m(kLogHashSeed);
    m.AddWords(refs, 8 * runs.size());
    for (const auto& r : runs) m.AddWords(next + kBaseBlock + r.offset, r.size);
    m.AddZeroWords((entrySize - kEntryHeader - 8 * runs.size() - pageBytes) / 4);
    Put64(e + 24, m.Finish(nullptr, 0));
    Put64(e + 32, Marvin64(e, 32, kLogHashSeed));
    return head;
}

// The head, then the pages; the vector's zeros are the entry's padding to a sector.
std::vector<BYTE> BuildLog(const BYTE* next, size_t size, const std::vector<DirtyRun>& runs, DWORD sequence) {
    std::vector<BYTE> log = LogHead(next, size, runs, sequence);
    for (const auto& r : runs) {
        const BYTE* page = next + kBaseBlock + r.offset;
        log.insert(log.end(), page, page + r.size);
    }
    log.resize(LogSize(runs), 0);
    return log;
}

std::vector<BYTE> MarkWriteInProgress(const std::vector<BYTE>& next, DWORD sequence) {
    return MarkWriteInProgress(next.data(), next.size(), sequence);
}

std::vector<BYTE> MarkWriteInProgress(const BYTE* next, size_t size, DWORD sequence) {
    std::vector<BYTE> base(next, next + std::min(size, kBaseBlock));
    base.resize(kBaseBlock, 0);
    Put32(base.data() + 0x04, sequence + 1);
    Put32(base.data() + 0x08, sequence);
    Put32(base.data() + 0x1FC, BaseBlockChecksum(base.data()));
    return base;
}

bool NeedsRecovery(const std::vector<BYTE>& primary) {
    return NeedsRecovery(primary.data(), primary.size());
}

bool NeedsRecovery(const BYTE* primary, size_t size) {
    if (size < kBaseBlock || memcmp(primary, "regf", 4) != 0) return false;  // not a hive
    return !BaseBlockValid(primary, size) || Get32(primary + 0x04) != Get32(primary + 0x08);
}

namespace {

// What bins an entry adds hold before its pages are written.
constexpr BYTE kZeros[kHivePage] = {};

// Writes `len` bytes of `from` (zeros when null) at `at` of the image, page by page, each page
// only when its bytes differ, so that a private view of the file copies only those. A page
// written, or beyond what the primary held (`held` bytes of bins), is marked in `changed`.
void PutBins(BYTE* bins, size_t at, const BYTE* from, size_t len, size_t held, std::vector<bool>& changed) {
    while (len > 0) {
        const size_t page = at / kHivePage, n = std::min(len, (page + 1) * kHivePage - at);
        const BYTE* src = from ? from : kZeros;
        if (memcmp(bins + at, src, n) != 0) {
            memcpy(bins + at, src, n);
            changed[page] = true;
        } else if (at + n > held) {
            changed[page] = true;
        }
        at += n;
        len -= n;
        if (from) from += n;
    }
}

// Where each page of an image replayed without being written lies: the same entries applied
// in turn as PutBins applies them, each page's last source kept instead of its bytes.
void PointPages(const BYTE* primary, size_t size, const std::vector<const Entry*>& apply, const BYTE* base,
                std::vector<const BYTE*>& pages, std::vector<bool>& changed) {
    pages.resize(size / kHivePage);
    for (size_t i = 0; i < pages.size(); ++i) pages[i] = primary + i * kHivePage;
    pages[0] = base;
    size_t current = size;
    for (const Entry* e : apply) {
        const size_t next = kBaseBlock + e->binsSize;
        for (size_t at = current; at < next; at += kHivePage) pages[at / kHivePage] = kZeros;
        current = next;
        const BYTE* page = e->pages;
        for (DWORD i = 0; i < e->count; ++i) {
            const DWORD off = Get32(e->refs + 8 * i), len = Get32(e->refs + 8 * i + 4);
            for (DWORD k = 0; k < len; k += kHivePage, page += kHivePage)
                pages[(kBaseBlock + off + k) / kHivePage] = page;
        }
    }
    // A page left as the primary holds it shows the primary again.
    for (size_t i = 1; i < pages.size(); ++i) {
        const BYTE* own = primary + i * kHivePage;
        if (pages[i] == own) continue;
        if (memcmp(pages[i], own, kHivePage) == 0)
            pages[i] = own;
        else
            changed[i - 1] = true;
    }
}

}  // namespace

DWORD ReplayLogs(const BYTE* primary, size_t size, ByteSpan log1, ByteSpan log2, const ReplayTarget& target,
                 ReplayResult& result, std::vector<const BYTE*>* pages, BYTE* pageBase) {
    result = ReplayResult{};
    if (pages) pages->clear();
    if (primary == nullptr || size < kBaseBlock) return ERROR_BADDB;
    BYTE local[kBaseBlock];
    BYTE* base = pageBase ? pageBase : local;
    memcpy(base, primary, kBaseBlock);
    // A base block that fails its checksum is taken from a log; its sequence then dates the entries.
    if (!BaseBlockValid(primary, size)) {
        const ByteSpan* source = nullptr;
        for (const ByteSpan* log : {&log1, &log2})
            if (!ReadEntries(*log).empty() && (!source || Get32(log->data + 8) > Get32(source->data + 8)))
                source = log;
        if (!source) return ERROR_BADDB;
        memset(base, 0, kBaseBlock);
        memcpy(base, source->data, kLogSector);
        Put32(base + 0x04, Get32(source->data + 0x04) + 1);
        Put32(base + 0x1C, kFileTypePrimary);
        result.baseReplaced = true;
    }
    DWORD lastComplete = Get32(base + 0x08);
    const DWORD storedBins = Get32(base + 0x28);

    // Entries from both logs newer than the last complete write, by sequence; those that apply
    // are the run of consecutive ones from the first.
    std::map<DWORD, Entry> entries;
    for (int i = 0; i < 2; ++i)
        for (const Entry& e : ReadEntries(i == 0 ? log1 : log2, i, lastComplete))
            if (e.sequence >= lastComplete) entries.emplace(e.sequence, e);
    std::vector<const Entry*> apply;
    size_t room = size, held = size;
    for (const auto& [sequence, e] : entries) {
        if (!apply.empty() && sequence != apply.back()->sequence + 1) break;
        // A hive grows only by new bins, every page of which its entry carries: this bounds what
        // replay allocates by the sizes of the files read.
        size_t carried = 0;
        for (DWORD i = 0; i < e.count; ++i) carried += Get32(e.refs + 8 * i + 4);
        if (e.binsSize > held - kBaseBlock + carried) break;
        held = kBaseBlock + e.binsSize;
        room = std::max(room, held);
        apply.push_back(&e);
    }
    // Each page once, in runs of adjacent pages: entries rewrite the same pages again and again,
    // and the target prepares the runs one by one.
    std::vector<DirtyRun> carried;
    for (const Entry* e : apply)
        for (DWORD i = 0; i < e->count; ++i) carried.push_back({Get32(e->refs + 8 * i), Get32(e->refs + 8 * i + 4)});
    std::sort(carried.begin(), carried.end(),
              [](const DirtyRun& a, const DirtyRun& b) { return a.offset < b.offset; });
    size_t runs = 0;
    for (const DirtyRun& r : carried) {
        // Each run was checked to lie inside the bins, so their ends do not overflow.
        if (runs > 0 && r.offset <= carried[runs - 1].offset + carried[runs - 1].size) {
            DirtyRun& last = carried[runs - 1];
            last.size = std::max(last.offset + last.size, r.offset + r.size) - last.offset;
        } else {
            carried[runs++] = r;
        }
    }
    carried.resize(runs);
    // Pointing at the pages needs whole pages of the primary, and no more than it holds.
    const bool point = pages && room <= size && size % kHivePage == 0;
    BYTE* image = point ? nullptr : target(room, carried);
    if (!point && image == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    std::vector<bool> changed((room - kBaseBlock + kHivePage - 1) / kHivePage, false);
    if (point) PointPages(primary, size, apply, base, *pages, changed);
    size_t current = size;  // the image's size as each entry leaves it
    for (const Entry* e : apply) {
        const size_t next = kBaseBlock + e->binsSize;
        if (!point) {
            BYTE* bins = image + kBaseBlock;
            // Bins an entry adds start out as zeros, whatever an earlier entry left past its end.
            if (next > current)
                PutBins(bins, current - kBaseBlock, nullptr, next - current, size - kBaseBlock, changed);
            const BYTE* page = e->pages;
            for (DWORD i = 0; i < e->count; ++i) {
                DWORD off = Get32(e->refs + 8 * i), len = Get32(e->refs + 8 * i + 4);
                PutBins(bins, off, page, len, size - kBaseBlock, changed);
                page += len;
            }
        }
        current = next;
        Put32(base + 0x28, e->binsSize);
        result.tail = LogTail{e->log, e->end};
    }
    // Nothing to apply: the interrupted write never reached its log, or the primary's header
    // alone was damaged. The data pages are those of the last complete write.
    DWORD last = apply.empty() ? lastComplete : apply.back()->sequence;
    Put32(base + 0x04, last + 1);
    Put32(base + 0x08, last + 1);
    Put32(base + 0x1FC, BaseBlockChecksum(base));
    if (image && memcmp(image, base, kBaseBlock) != 0) memcpy(image, base, kBaseBlock);
    if (point) pages->resize(current / kHivePage);
    result.size = current;
    result.applied = apply.size();
    result.sizeChanged = Get32(base + 0x28) != storedBins;
    for (size_t page = 0; page < changed.size() && (page + 1) * kHivePage <= current - kBaseBlock; ++page)
        if (changed[page]) AddDirtyPage(result.changed, page);
    return ERROR_SUCCESS;
}

DWORD ReplayLogs(std::vector<BYTE>& primary, const std::vector<BYTE>& log1, const std::vector<BYTE>& log2,
                 size_t* applied, LogTail* tail) {
    if (applied) *applied = 0;
    if (tail) *tail = LogTail{};
    ReplayResult result;
    DWORD rc = ReplayLogs(primary.data(), primary.size(), {log1.data(), log1.size()}, {log2.data(), log2.size()},
                          [&](size_t room, const std::vector<DirtyRun>&) {
                              primary.resize(room, 0);
                              return primary.data();
                          },
                          result);
    if (rc != ERROR_SUCCESS) return rc;
    primary.resize(result.size);
    if (applied) *applied = result.applied;
    if (tail) *tail = result.tail;
    return ERROR_SUCCESS;
}

}  // namespace kav::registry::hive
