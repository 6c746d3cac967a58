// Views of open files through the host seam; each map is counted by a machine's fault plan as
// the other host calls are.
#include "files/mapping.h"

#include <cerrno>

#include "files/internal.h"

namespace kav::files {

DWORD MapFileView(HANDLE h, FileView& view) {
    auto f = FileFromHandle(h);
    if (!f || f->fd < 0) return ERROR_INVALID_HANDLE;
    if (f->directory || f->link) return ERROR_INVALID_FUNCTION;
    if (!(f->access & FILE_READ_DATA)) return ERROR_ACCESS_DENIED;
    HostStat st;
    if (int e = host::FStat(f->fd, st)) return MapErrno(HostOp::Read, e);
    // Checked before mapping because the host's mmap refuses a length of zero with a less telling
    // error.
    if (st.size == 0) return ERROR_FILE_INVALID;
    void* address = nullptr;
    if (int e = host::H().MapView(f->fd, static_cast<size_t>(st.size), &address))
        return e == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : MapErrno(HostOp::Read, e);
    // Filled in only on success, so after a failure a fresh view still has a null address, which
    // the functions below accept as nothing to do. The size is the file's at this moment; a file
    // that grows later is not covered further.
    view.address = address;
    view.size = static_cast<size_t>(st.size);
    return ERROR_SUCCESS;
}

DWORD WriteEnableFileView(const FileView& view) {
    if (!view.address) return ERROR_SUCCESS;
    int e = kav::core::CurrentHost().WriteEnableView(view.address, view.size);
    return e == 0 ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

DWORD DetachFileView(const FileView& view) {
    if (!view.address) return ERROR_SUCCESS;
    return kav::core::CurrentHost().DetachView(view.address, view.size) == 0 ? ERROR_SUCCESS
                                                                                : ERROR_NOT_ENOUGH_MEMORY;
}

// The view is const and keeps its address afterwards, so the caller must drop it: neither use it
// nor unmap it a second time.
void UnmapFileView(const FileView& view) {
    if (view.address) kav::core::CurrentHost().UnmapView(view.address, view.size);
}

}  // namespace kav::files
