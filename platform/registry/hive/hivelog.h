// Transaction logs of a hive file (<hive>.LOG1 and .LOG2): a flush first logs the pages it is
// about to change, so that a write of the primary file cut short anywhere can be finished from
// the log at the next load. Pure byte work; the files are read and written by the caller.
#pragma once

#include <functional>
#include <vector>

#include "core/wintypes.h"

namespace kav::registry::hive {

constexpr size_t kHivePage = 4096;
constexpr size_t kLogSector = 512;

// A run of changed bytes in the hive bins, both page-aligned.
struct DirtyRun {
    DWORD offset;  // from the start of the hive bins
    DWORD size;
};

// Adds the page at `index` of the hive bins, joining it to the last run when adjacent.
inline void AddDirtyPage(std::vector<DirtyRun>& runs, size_t index) {
    const auto page = static_cast<DWORD>(index * kHivePage);
    if (!runs.empty() && runs.back().offset + runs.back().size == page)
        runs.back().size += kHivePage;
    else
        runs.push_back({page, static_cast<DWORD>(kHivePage)});
}

// What a hive file held, page by page, kept instead of the bytes: a 128-bit keyed digest per
// page of the hive bins. The key is drawn per process, so content cannot be made to collide.
struct PageDigest {
    ULONGLONG a, b;
    bool operator==(const PageDigest&) const = default;
};
std::vector<PageDigest> DigestPages(const std::vector<BYTE>& image);
std::vector<PageDigest> DigestPages(const BYTE* image, size_t size);

// The pages whose digest in `next` differs from `previous` or that lie beyond it, as runs of
// adjacent pages. An empty `previous` makes every page dirty.
std::vector<DirtyRun> DiffPages(const std::vector<PageDigest>& previous, const std::vector<PageDigest>& next);

// A log file holding one entry: the pages `runs` of `next`, tagged `sequence`, on top of the
// primary file whose clean sequence number is `sequence` as well. The entry alone, to append to
// a log, is everything after the first kLogSector bytes.
std::vector<BYTE> BuildLog(const std::vector<BYTE>& next, const std::vector<DirtyRun>& runs, DWORD sequence);
std::vector<BYTE> BuildLog(const BYTE* next, size_t size, const std::vector<DirtyRun>& runs, DWORD sequence);
// The size of that log.
size_t LogSize(const std::vector<DirtyRun>& runs);
// The same log's first bytes, up to where the pages begin: its base block, the entry's header
// and its run list. The rest is each run of `next` in turn, then zeros up to LogSize(runs): a
// flush writes those from the image itself instead of copying every page it logs.
std::vector<BYTE> LogHead(const BYTE* next, size_t size, const std::vector<DirtyRun>& runs, DWORD sequence);

// The base block of `next` marked as a write in progress on top of `sequence`: the primary
// sequence is the new one, the secondary still the old.
std::vector<BYTE> MarkWriteInProgress(const std::vector<BYTE>& next, DWORD sequence);
std::vector<BYTE> MarkWriteInProgress(const BYTE* next, size_t size, DWORD sequence);

// True when the primary's base block shows a write that did not finish (or is unreadable).
bool NeedsRecovery(const std::vector<BYTE>& primary);
bool NeedsRecovery(const BYTE* primary, size_t size);

// Brings a dirty primary image up to date from its logs (either may be empty): entries newer
// than the primary's last complete write are applied in sequence order, stopping at the first
// damaged entry or gap. On success the image carries equal sequence numbers. ERROR_BADDB when
// the primary cannot be recovered; `applied` counts the entries used.
// `tail`, when given, tells where the entry that follows the last one applied belongs (the log,
// 0 or 1, and the offset in it; log -1 when none was applied): a write that finishes the
// recovery appends there, leaving every entry replayed intact until the primary is clean.
struct LogTail {
    int log = -1;
    size_t offset = 0;
};
DWORD ReplayLogs(std::vector<BYTE>& primary, const std::vector<BYTE>& log1, const std::vector<BYTE>& log2,
                 size_t* applied = nullptr, LogTail* tail = nullptr);

// Bytes as they lie in memory: a log read or mapped, a primary file's view.
struct ByteSpan {
    const BYTE* data = nullptr;
    size_t size = 0;
};
struct ReplayResult {
    size_t size = 0;  // of the image replayed, base block included
    size_t applied = 0;
    LogTail tail;
    // The pages of the bins whose bytes the replay changed, or that the primary did not hold:
    // what the file lacks of the image. Its base block always differs.
    std::vector<DirtyRun> changed;
    bool baseReplaced = false;  // the primary's base block was unreadable; a log's stands in
    // Whether the file needs writing to hold the image: a page changed, the bins' size moved or
    // the base block was replaced. When not, the primary differs from the image only in its
    // sequence numbers, and with its logs still recovers to it.
    bool NeedsWrite() const { return !changed.empty() || baseReplaced || sizeChanged; }
    bool sizeChanged = false;
};
// The same replay, reading `primary` (`size` bytes) and writing the image where `target(room,
// carried)` says: `room` bytes (at least `size`; enough for every entry applied) whose first
// `size` hold the primary's bytes, or null when no memory is to be had (ERROR_NOT_ENOUGH_MEMORY).
// `carried` lists the pages of the bins the entries applied carry, which are all it may write.
// Only the pages whose bytes change are written, so a private view of the file may be the
// target and copies no more than those. The target is asked once, unless the primary cannot be
// recovered.
using ReplayTarget = std::function<BYTE*(size_t room, const std::vector<DirtyRun>& carried)>;
// With `pages` given, an image that fits in `size` is not written at all: `pages` gets, for each
// page of it (the base block first), where its bytes lie: in `primary`, in a log, in `base` (the
// new base block, kHivePage bytes) or in a page of zeros. A page whose bytes the replay leaves
// as the primary holds them points into the primary, so that runs of such pages lie together.
// `target` is then not asked; it is when the image grows past `size` (`pages` left empty).
DWORD ReplayLogs(const BYTE* primary, size_t size, ByteSpan log1, ByteSpan log2, const ReplayTarget& target,
                 ReplayResult& result, std::vector<const BYTE*>* pages = nullptr, BYTE* base = nullptr);

// The base block's checksum: XOR of its first 127 words, 0 and -1 avoided.
DWORD BaseBlockChecksum(const BYTE* block);

// 64-bit Marvin hash, the one log entries carry, with this seed.
constexpr ULONGLONG kLogHashSeed = 0x82EF4D887A4E55C5ULL;
ULONGLONG Marvin64(const BYTE* data, size_t size, ULONGLONG seed);

}  // namespace kav::registry::hive
