// Host half of the event log: log files under <root>/eventlog, appended atomically per record,
// through the machine's host (core/host.h).
#include <cerrno>
#include <filesystem>

#include "core/host.h"
#include "core/kernel.h"
#include "core/strings.h"
#include "eventlog/internal.h"

namespace kav::eventlog {

namespace {
// A log is cleared long before this; the cap keeps a damaged file from being read whole.
constexpr size_t kMaxLogBytes = 256u << 20;

DWORD MapErrno(int e) {
    switch (e) {
        case ENOENT:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOSPC:
            return ERROR_DISK_FULL;
        default:
            return ERROR_WRITE_FAULT;
    }
}
}  // namespace

std::string LogFilePath(core::CMachine& machine, const std::u16string& log) {
    return (machine.Root() / "eventlog" / (core::Utf16To8(log) + ".evt")).string();
}

DWORD HostAppendLine(const std::string& path, const std::string& line) {
    core::IHost& h = core::CurrentHost();
    core::MakeDirs(h, std::filesystem::path(path).parent_path().string());
    int fd = -1;
    if (int e = h.Open(path, core::kWrite | core::kCreate | core::kAppend, &fd)) return MapErrno(e);
    // One write per record with O_APPEND: concurrent writers never interleave within a line.
    std::string text = line + "\n";
    size_t done = 0;
    int e = h.PWrite(fd, text.data(), text.size(), 0, &done);
    h.Close(fd);
    return e ? MapErrno(e) : done == text.size() ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

DWORD HostReadFile(const std::string& path, std::string& text) {
    text.clear();
    int e = core::ReadWholeFile(core::CurrentHost(), path, text, kMaxLogBytes);
    if (e == ENOENT) return ERROR_SUCCESS;
    if (e == EFBIG) return ERROR_INVALID_DATA;
    return e ? MapErrno(e) : ERROR_SUCCESS;
}

}  // namespace kav::eventlog
