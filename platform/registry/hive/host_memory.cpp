// Memory for hive images, the host half. A loaded hive's image is a view of its file (files
// area); images made in memory (a replayed hive, a copy) of tens of megabytes are aligned to
// huge pages and offered to the host's transparent huge pages, so they touch a few dozen pages
// instead of thousands; a host that declines leaves ordinary pages.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "files/mapping.h"
#include "registry/hive/regf.h"

namespace kav::registry::hive {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this many expected pages, copying each when written costs less than letting the whole
// view go and reading back in what is read again.
constexpr size_t kFewPages = 32;
// Faults pages in writable, each a private copy (Linux 5.14); older hosts refuse it harmlessly.
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif

// Gives `advice` for each range, in as few calls as the host allows: process_madvise on the
// process itself (Linux 6.13) takes up to IOV_MAX ranges a call, where madvise takes one. A host
// that refuses it gets one madvise per range; the advice is a hint either way.
void AdviseRanges(const std::vector<iovec>& ranges, int advice) {
    const long pidfd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
    size_t done = 0;
    if (pidfd >= 0) {
        while (done < ranges.size()) {
            const size_t count = std::min<size_t>(ranges.size() - done, IOV_MAX);
            size_t bytes = 0;
            for (size_t i = done; i < done + count; ++i) bytes += ranges[i].iov_len;
            if (::syscall(SYS_process_madvise, pidfd, &ranges[done], count, advice, 0) !=
                static_cast<long>(bytes))
                break;
            done += count;
        }
        ::close(static_cast<int>(pidfd));
    }
    for (size_t i = done; i < ranges.size(); ++i) ::madvise(ranges[i].iov_base, ranges[i].iov_len, advice);
}

}  // namespace

void HiveBytesFree::operator()(BYTE* p) const {
    if (mapped)
        files::UnmapFileView({p, mapped});
    else if (huge)
        ::operator delete[](p, std::align_val_t{kHugePage});
    else
        delete[] p;
}

HiveBytes HiveBytes::Allocate(size_t size) {
    HiveBytes out;
    out.size = size;
    if (size < kHugePage) {
        out.data = Buffer(new BYTE[size ? size : 1], HiveBytesFree{false});
        return out;
    }
    // Whole huge pages: a tail in small pages would cost a fault per 4 KB of it.
    const size_t whole = (size + kHugePage - 1) & ~(kHugePage - 1);
    auto* p = static_cast<BYTE*>(::operator new[](whole, std::align_val_t{kHugePage}));
    out.data = Buffer(p, HiveBytesFree{true});
    madvise(p, whole, MADV_HUGEPAGE);  // a hint: refused, pages stay small
    return out;
}

HiveBytes HiveBytes::View(void* address, size_t size) {
    HiveBytes out;
    out.size = size;
    out.data = Buffer(static_cast<BYTE*>(address), HiveBytesFree{false, size});
    return out;
}

void HiveBytes::OwnPages(const std::vector<DirtyRun>& runs) const {
    const size_t mapped = data.get_deleter().mapped;
    if (!mapped) return;
    std::vector<iovec> ranges{{data.get(), kHivePage}};
    ranges.reserve(runs.size() + 1);
    for (const DirtyRun& run : runs)
        if (kBaseBlockSize + size_t{run.offset} + run.size <= mapped)
            ranges.push_back({data.get() + kBaseBlockSize + run.offset, run.size});
    // Let go first, as AllowWritesTo does: a page copied while mapped costs a translation flush
    // across processors, one not mapped a fresh fault. Called before anything is written, so
    // no page of the view is the image's own yet and nothing is lost.
    AdviseRanges(ranges, MADV_DONTNEED);
    AdviseRanges(ranges, kPopulateWrite);
}

DWORD CHiveImage::AllowWrites() const {
    if (!m_viewOfFile || m_writable) return ERROR_SUCCESS;
    DWORD rc = files::WriteEnableFileView({m_bytes.data.get(), m_bytes.data.get_deleter().mapped});
    if (rc == ERROR_SUCCESS) m_writable = true;
    return rc;
}

DWORD CHiveImage::AllowWritesTo(const std::vector<DirtyRun>& expected) const {
    if (!m_viewOfFile) return ERROR_SUCCESS;
    size_t pages = 0;
    for (const DirtyRun& run : expected) pages += run.size / kHivePage;
    if (pages < kFewPages) return AllowWrites();
    BYTE* base = m_bytes.data.get();
    const size_t mapped = m_bytes.data.get_deleter().mapped;
    std::vector<iovec> ranges{{base, kHivePage}};
    ranges.reserve(expected.size() + 1);
    for (const DirtyRun& run : expected) {
        if (kBaseBlockSize + run.offset + run.size > mapped) break;
        ranges.push_back({base + kBaseBlockSize + run.offset, run.size});
    }
    // Private pages an earlier write made hold what the file holds, so letting them go loses
    // nothing; a host that refuses leaves them, and only the faults are paid. Before the first
    // write there are none: only the pages about to be written are let go then, and the rest
    // stay mapped, as the flush reads many of them again (indexes, lists) and each would fault
    // back in.
    if (m_writable)
        ::madvise(base, mapped, MADV_DONTNEED);
    else
        AdviseRanges(ranges, MADV_DONTNEED);
    DWORD rc = AllowWrites();
    if (rc != ERROR_SUCCESS) return rc;
    AdviseRanges(ranges, kPopulateWrite);
    return ERROR_SUCCESS;
}

DWORD CHiveImage::SettleOverlay() const {
    if (!m_pages) return ERROR_SUCCESS;
    // Where each page lies, not where its cells are read from: a page read from a copy is
    // written only when the replay changed it.
    const BYTE* const* pages = m_overlay->pages.data() + 1;
    BYTE* bins = m_bytes.data.get() + kBaseBlockSize;
    std::vector<DirtyRun> runs;
    for (size_t i = 0; i < m_size / kHivePage; ++i)
        if (pages[i] != bins + i * kHivePage) AddDirtyPage(runs, i);
    if (m_viewOfFile) {
        DWORD rc = files::WriteEnableFileView({m_bytes.data.get(), m_bytes.data.get_deleter().mapped});
        if (rc != ERROR_SUCCESS) return rc;
        m_bytes.OwnPages(runs);
    }
    memcpy(m_bytes.data.get(), m_overlay->pages[0], kBaseBlockSize);
    for (const DirtyRun& run : runs)
        for (size_t at = run.offset; at < size_t{run.offset} + run.size; at += kHivePage)
            memcpy(bins + at, pages[at / kHivePage], kHivePage);
    // Readers hold the registry lock, as the writer that settles does: none still reads there.
    m_pages = nullptr;
    m_overlay.reset();
    return ERROR_SUCCESS;
}

DWORD CHiveImage::DetachFromFile() const {
    if (!m_viewOfFile) return ERROR_SUCCESS;
    // The image alone: the view's pages past it may lie past the file's end by now.
    DWORD rc = files::DetachFileView({m_bytes.data.get(), m_bytes.size});
    if (rc != ERROR_SUCCESS) return rc;
    m_viewOfFile = false;
    // The logs may be written once the file is let go: the image takes the pages it reads there.
    return SettleOverlay();
}

}  // namespace kav::registry::hive
