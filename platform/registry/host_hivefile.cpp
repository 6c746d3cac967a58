// The registry's host half: hive files on the Linux file system. Windows paths are mapped
// through the machine's path resolver; a flush writes a temporary file, syncs it and renames
// it over the hive so a crash leaves the old or the new hive, never a torn one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "registry/internal.h"

namespace kav::registry {

namespace {

// errno to Win32 for hive file operations.
DWORD MapErrno(int err, bool reading) {
    switch (err) {
        // A write opens with O_CREAT, so a missing file is no error there and ENOENT points at the
        // directory instead.
        case ENOENT: return reading ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENOSPC: return ERROR_DISK_FULL;
        case EISDIR: return ERROR_ACCESS_DENIED;
        default: return reading ? ERROR_CANTREAD : ERROR_CANTWRITE;
    }
}

}  // namespace

DWORD HostPathOf(core::CMachine& machine, const std::u16string& windowsPath, std::string& hostPath) {
    // Preset so that a resolver failure that sets no code still returns an error.
    DWORD error = ERROR_PATH_NOT_FOUND;
    if (!machine.Paths().ToHostPath(windowsPath, hostPath, &error)) return error;
    return ERROR_SUCCESS;
}

bool HiveFileExists(const std::string& hostPath) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts; a failed stat reads as
    // absent.
    return ::stat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

DWORD EnsureParentDirectory(const std::string& hostPath) {
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(hostPath).parent_path();
    // A bare file name has no parent and needs nothing made. An error from this check falls
    // through to the creation, which sets ec anew.
    if (parent.empty() || std::filesystem::is_directory(parent, ec)) return ERROR_SUCCESS;
    std::filesystem::create_directories(parent, ec);
    return ec ? ERROR_PATH_NOT_FOUND : ERROR_SUCCESS;
}

DWORD ReadHiveFile(const std::string& hostPath, std::vector<BYTE>& data) {
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return MapErrno(errno, true);
    struct stat st;
    // Opening a directory read-only succeeds on Linux, so the type is checked on the descriptor.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
        // pread may return less than asked: with 4096 of 8192 bytes read, the next round asks for
        // 4096 at offset 4096.
        ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // A file that shrank after fstat yields only the bytes really read, without a zero-filled
    // tail.
    data.resize(done);
    return ERROR_SUCCESS;
}

DWORD WriteHiveFile(const std::string& hostPath, const std::vector<BYTE>& data) {
    std::filesystem::path target(hostPath);
    std::error_code ec;
    if (target.has_parent_path() && !std::filesystem::is_directory(target.parent_path(), ec))
        return ERROR_PATH_NOT_FOUND;
    // Beside the target, so both names are normally on one file system, which rename requires.
    std::string temp = hostPath + ".kavtmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return MapErrno(errno, false);
    size_t done = 0;
    int err = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is given a code here; otherwise err
            // would stay 0 and the short file would be renamed into place.
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the hive's name on
    // incomplete contents. Errno is saved at once because close may overwrite it.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (err == 0 && ::rename(temp.c_str(), hostPath.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return MapErrno(err, false);
    }
    return ERROR_SUCCESS;
}

}  // namespace kav::registry
