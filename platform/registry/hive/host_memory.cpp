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
    auto* p = static_cast<BYTE*>(::operator new[](size, std::align_val_t{kHugePage}));
    out.data = Buffer(p, HiveBytesFree{true});
    madvise(p, size & ~(kHugePage - 1), MADV_HUGEPAGE);  // a hint: refused, pages stay small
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

DWORD CHiveImage::DetachFromFile() const {
    if (!m_viewOfFile) return ERROR_SUCCESS;
    DWORD rc = files::DetachFileView({m_bytes.data.get(), m_bytes.data.get_deleter().mapped});
    if (rc == ERROR_SUCCESS) m_viewOfFile = false;
    return rc;
}

}  // namespace kav::registry::hive
