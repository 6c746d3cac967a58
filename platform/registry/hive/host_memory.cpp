// Memory for hive images, the host half: an image of tens of megabytes is read once and kept
// while its hive is loaded, and first touching it page by page cost more than reading it. Large
// images are aligned to huge pages and offered to the host's transparent huge pages, so a load
// touches a few dozen pages instead of thousands; a host that declines leaves ordinary pages.
#include <sys/mman.h>

#include <new>

#include "registry/hive/regf.h"

namespace kav::registry::hive {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void HiveBytesFree::operator()(BYTE* p) const {
    if (huge)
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

}  // namespace kav::registry::hive
