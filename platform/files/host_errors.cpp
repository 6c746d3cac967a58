// errno to Win32 for the files area, in one table keyed by operation: the same errno means
// different things depending on what failed (EEXIST on mkdir is 183, on create 80).
#include <cerrno>

#include "files/internal.h"

namespace kav::files {

namespace {

// Translates a host errno into a Win32 code by two linear scans of a constant table: first for a
// row of the failing operation itself, then for a Stat row with the same errno. An operation
// therefore needs a row of its own only where its answer differs from the default. The table is
// constexpr and never written, so calls from several threads share no changing state.
struct ErrnoRow {
    HostOp op;  // HostOp::Stat rows serve as the default for every operation
    int err;
    DWORD win32;
};

// The first match wins, so a second row for the same operation and errno would never be reached. A
// changed Stat row changes the answer of every operation without its own row for that errno.
constexpr ErrnoRow kErrnoTable[] = {
    {HostOp::Create, EEXIST, ERROR_FILE_EXISTS},
    {HostOp::MakeDir, EEXIST, ERROR_ALREADY_EXISTS},
    {HostOp::Rename, EEXIST, ERROR_ALREADY_EXISTS},
    {HostOp::Link, EEXIST, ERROR_ALREADY_EXISTS},
    {HostOp::RemoveDir, ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {HostOp::RemoveDir, EEXIST, ERROR_DIR_NOT_EMPTY},
    {HostOp::RemoveDir, ENOTDIR, ERROR_DIRECTORY},
    {HostOp::Rename, ENOTEMPTY, ERROR_ACCESS_DENIED},
    {HostOp::Rename, EXDEV, ERROR_NOT_SAME_DEVICE},
    {HostOp::Rename, EINVAL, ERROR_SHARING_VIOLATION},
    {HostOp::Lock, EAGAIN, ERROR_SHARING_VIOLATION},
    {HostOp::Lock, EACCES, ERROR_SHARING_VIOLATION},
    {HostOp::Read, EISDIR, ERROR_INVALID_FUNCTION},
    {HostOp::Write, EISDIR, ERROR_INVALID_FUNCTION},
    {HostOp::Write, EFBIG, ERROR_DISK_FULL},
    {HostOp::Open, EISDIR, ERROR_ACCESS_DENIED},
    {HostOp::Open, ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {HostOp::Xattr, E2BIG, ERROR_INVALID_PARAMETER},
    {HostOp::Xattr, ERANGE, ERROR_INVALID_PARAMETER},
    {HostOp::Stat, ENOENT, ERROR_FILE_NOT_FOUND},
    {HostOp::Stat, ENOTDIR, ERROR_PATH_NOT_FOUND},
    {HostOp::Stat, EACCES, ERROR_ACCESS_DENIED},
    {HostOp::Stat, EPERM, ERROR_ACCESS_DENIED},
    {HostOp::Stat, EROFS, ERROR_WRITE_PROTECT},
    {HostOp::Stat, ENOSPC, ERROR_DISK_FULL},
    {HostOp::Stat, EDQUOT, ERROR_DISK_FULL},
    {HostOp::Stat, EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {HostOp::Stat, ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {HostOp::Stat, ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {HostOp::Stat, EBUSY, ERROR_SHARING_VIOLATION},
    {HostOp::Stat, ETXTBSY, ERROR_SHARING_VIOLATION},
    {HostOp::Stat, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {HostOp::Stat, EIO, ERROR_GEN_FAILURE},
    {HostOp::Stat, EINVAL, ERROR_INVALID_PARAMETER},
    {HostOp::Stat, EBADF, ERROR_INVALID_HANDLE},
    {HostOp::Stat, ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {HostOp::Stat, EEXIST, ERROR_ALREADY_EXISTS},
    {HostOp::Stat, ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {HostOp::Stat, EISDIR, ERROR_ACCESS_DENIED},
    {HostOp::Stat, ENODATA, ERROR_NOT_FOUND},
    {HostOp::Stat, ENOTSUP, ERROR_NOT_SUPPORTED},
};

}  // namespace

// Takes errno values as positive numbers; a negated one matches no row and ends as
// ERROR_GEN_FAILURE.
DWORD MapErrno(HostOp op, int err) {
    if (err == 0) return ERROR_SUCCESS;
    // The specific rows must be tried before the defaults: EINVAL on Rename gives
    // ERROR_SHARING_VIOLATION here, while on Open it finds nothing and falls through to
    // ERROR_INVALID_PARAMETER below.
    for (const auto& row : kErrnoTable)
        if (row.op == op && row.err == err) return row.win32;
    for (const auto& row : kErrnoTable)
        if (row.op == HostOp::Stat && row.err == err) return row.win32;
    // An errno with no row still comes back as a failure, never as ERROR_SUCCESS: EXDEV on Link
    // ends here, since only Rename lists it.
    return ERROR_GEN_FAILURE;
}

}  // namespace kav::files
