// Host half of the memory area: POSIX shared-memory objects and their mappings.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "memory/internal.h"

namespace kav::memory {

namespace {

DWORD MapErrno(int e) {
    switch (e) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
        case ENOSPC:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        default:
            return ERROR_GEN_FAILURE;
    }
}

ULONGLONG Fnv1a(const void* data, size_t n, ULONGLONG h = 14695981039346656037ULL) {
    auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    return h;
}

}  // namespace

std::string HostShmName(const std::string& machineRoot, const std::u16string& namespaceName) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "/kav-%016llx-%016llx",
                  static_cast<unsigned long long>(Fnv1a(machineRoot.data(), machineRoot.size())),
                  static_cast<unsigned long long>(
                      Fnv1a(namespaceName.data(), namespaceName.size() * sizeof(char16_t))));
    return buf;
}

DWORD HostShmCreate(const std::string& name, ULONGLONG size, ShmObject& out, bool* existed) {
    *existed = false;
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by another Linux process attached to the same machine: join it.
        *existed = true;
        return HostShmOpen(name, true, out);
    }
    if (fd < 0) return MapErrno(errno);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        DWORD rc = MapErrno(errno);
        ::close(fd);
        ::shm_unlink(name.c_str());
        return rc;
    }
    out.name = name;
    out.fd = fd;
    out.size = size;
    out.owner = true;
    return ERROR_SUCCESS;
}

DWORD HostShmOpen(const std::string& name, bool write, ShmObject& out) {
    int fd = ::shm_open(name.c_str(), write ? O_RDWR : O_RDONLY, 0);
    if (fd < 0) return MapErrno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        DWORD rc = MapErrno(errno);
        ::close(fd);
        return rc;
    }
    out.name = name;
    out.fd = fd;
    out.size = static_cast<ULONGLONG>(st.st_size);
    out.owner = false;
    return ERROR_SUCCESS;
}

void HostShmClose(ShmObject& shm) {
    if (shm.fd >= 0) ::close(shm.fd);
    if (shm.owner && !shm.name.empty()) ::shm_unlink(shm.name.c_str());
    shm.fd = -1;
    shm.owner = false;
}

void HostShmDetachName(ShmObject& shm) {
    if (shm.owner && !shm.name.empty()) ::shm_unlink(shm.name.c_str());
    shm.owner = false;
}

DWORD HostShmMap(const ShmObject& shm, ULONGLONG offset, size_t length, bool write, void** address) {
    void* p = ::mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, shm.fd,
                     static_cast<off_t>(offset));
    if (p == MAP_FAILED) return MapErrno(errno);
    *address = p;
    return ERROR_SUCCESS;
}

void HostShmUnmap(void* address, size_t length) {
    ::munmap(address, length);
}

}  // namespace kav::memory
