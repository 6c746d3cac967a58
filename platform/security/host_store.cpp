// Host half of the security area: reading the shared directory file and reading/writing the
// machine's accounts database, written to a temporary file, flushed, then renamed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "security/host.h"

namespace kav::security::host {

// Text files of this area stay small; a cap keeps a hostile file from exhausting memory.
constexpr size_t kMaxStoreFile = 16u << 20;

DWORD ReadTextFile(const std::filesystem::path& path, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    struct stat st;
    if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) > kMaxStoreFile) {
        ::close(fd);
        return ERROR_INVALID_DATA;
    }
    text.assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return ERROR_SUCCESS;
}

DWORD WriteTextFileAtomic(const std::filesystem::path& path, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::string tmp = path.string() + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return ERROR_ACCESS_DENIED;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
}

DWORD MoveAside(const std::filesystem::path& path) {
    std::string target = path.string() + ".damaged";
    return ::rename(path.c_str(), target.c_str()) == 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

bool FileTime(const std::filesystem::path& path, long long& mtimeNs, long long& size) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    size = st.st_size;
    return true;
}

}  // namespace kav::security::host
