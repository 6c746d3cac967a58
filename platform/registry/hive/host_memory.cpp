// Memory for hive images, the host half. A loaded hive's image is a view of its file (files
// area); images made in memory (a replayed hive, a copy) of tens of megabytes are aligned to
// huge pages and offered to the host's transparent huge pages, so they touch a few dozen pages
// instead of thousands; a host that declines leaves ordinary pages.
#include <sys/mman.h>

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
    // Private pages an earlier write made hold what the file holds, so letting them go loses
    // nothing; a host that refuses leaves them, and only the faults are paid.
    ::madvise(base, mapped, MADV_DONTNEED);
    DWORD rc = AllowWrites();
    if (rc != ERROR_SUCCESS) return rc;
    ::madvise(base, kHivePage, kPopulateWrite);
    for (const DirtyRun& run : expected) {
        if (kBaseBlockSize + run.offset + run.size > mapped) break;
        ::madvise(base + kBaseBlockSize + run.offset, run.size, kPopulateWrite);  // a hint, like the rest
    }
    return ERROR_SUCCESS;
}

DWORD CHiveImage::DetachFromFile() const {
    if (!m_viewOfFile) return ERROR_SUCCESS;
    DWORD rc = files::DetachFileView({m_bytes.data.get(), m_bytes.data.get_deleter().mapped});
    if (rc == ERROR_SUCCESS) m_viewOfFile = false;
    return rc;
}

}  // namespace kav::registry::hive
