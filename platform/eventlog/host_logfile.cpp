// Host half of the event log: log files under <root>/eventlog, appended atomically per record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/kernel.h"
#include "core/strings.h"
#include "eventlog/internal.h"

namespace kav::eventlog {

namespace {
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
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return MapErrno(errno);
    std::string text = line + "\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    DWORD rc = n == static_cast<ssize_t>(text.size()) ? ERROR_SUCCESS : MapErrno(errno);
    ::close(fd);
    return rc;
}

DWORD HostReadFile(const std::string& path, std::string& text) {
    text.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : MapErrno(errno);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return n < 0 ? ERROR_READ_FAULT : ERROR_SUCCESS;
}

}  // namespace kav::eventlog
