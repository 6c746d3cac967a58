// The default host: the IHost calls over Linux, in core/host_fs.cpp (files, folders, xattrs,
// locks, syncs, times) and core/host_module.cpp (plug-in images).
#pragma once

#include "core/host.h"

namespace kav::core {

// Declares the Linux implementation of the host interface, call by call, with no data members of
// its own. Files and folders are named by descriptor or path, results come back through out
// parameters, and plug-in images travel as opaque handles from LoadImage through Symbol to
// UnloadImage. What must be remembered about those handles sits in maps shared by the whole
// process in host_module.cpp, so two instances see the same loads.
class CLinuxHost final : public IHost {
public:
    int Open(const std::string& path, unsigned flags, int* fd) override;
    void Close(int fd) override;
    void CloseUnlinked(int fd) override;
    // The core reads 0 as success: CheckRootPath looks at st.type only after a 0 return, so a root
    // that does not exist yet passes.
    int Stat(const std::string& path, bool follow, HostStat& st) override;
    int FStat(int fd, HostStat& st) override;
    int PRead(int fd, void* buf, size_t n, int64_t offset, size_t* done) override;
    int PWrite(int fd, const void* buf, size_t n, int64_t offset, size_t* done) override;
    int Truncate(int fd, int64_t size) override;
    int Sync(int fd) override;
    int MapView(int fd, size_t length, void** view) override;
    int WriteEnableView(void* view, size_t length) override;
    int DetachView(void* view, size_t length) override;
    void UnmapView(void* view, size_t length) override;
    int SetTimes(int fd, LONGLONG atime, LONGLONG mtime) override;
    int SetTimesPath(const std::string& path, LONGLONG atime, LONGLONG mtime) override;
    int GetXattr(int fd, const std::string& path, const char* name, std::vector<BYTE>& out) override;
    int SetXattr(int fd, const std::string& path, const char* name, const void* data, size_t size) override;
    int MakeDir(const std::string& path) override;
    int OpenAt(int dirFd, const std::string& path, unsigned flags, int* fd) override;
    int MakeDirAt(int dirFd, const std::string& path, unsigned flags) override;
    int StatAt(int dirFd, const std::string& path, HostStat& st) override;
    int GetXattrAt(int dirFd, const std::string& path, const char* name, std::vector<BYTE>& out) override;
    int RemoveDir(const std::string& path) override;
    int Unlink(const std::string& path) override;
    int UnlinkAt(int dirFd, const std::string& path) override;
    int Rename(const std::string& from, const std::string& to, bool replace) override;
    int ReadLink(const std::string& path, std::string& text) override;
    int MakeSymlink(const std::string& text, const std::string& path) override;
    int SetMode(const std::string& path, uint32_t mode) override;
    int ListDir(const std::string& path, std::vector<HostDirEntry>& entries) override;
    int ListOpenDir(int dirFd, const std::string& path, std::vector<HostDirEntry>& entries) override;
    int DirStamp(const std::string& path, int64_t* stampNs) override;
    int DiskSpace(const std::string& path, uint64_t* avail, uint64_t* total, uint64_t* free) override;
    int CopyData(int from, int to, int64_t offset, int64_t length, int64_t* copied) override;
    int DataBytes(int fd, uint64_t* bytes) override;
    std::string FdPath(int fd) override;
    LONGLONG RealFileTimeNow() override;
    void SleepMs(DWORD ms) override;
    uint64_t FileSystemId(const std::string& path) override;
    bool StampsWithHostClock(const std::string& path) override;
    int LockGuard(int fd) override;
    void UnlockGuard(int fd) override;
    bool RangeHeldByOthers(int fd, int64_t start, int64_t length) override;
    int HoldRange(int fd, int64_t start, int64_t length, bool exclusive) override;
    int WaitForRange(int fd, int64_t start, int64_t length) override;
    // The count of live loads per image picks the way: at zero dlopen maps the file itself, above
    // zero a private copy. Count and dlopen share one mutex, so two first loads cannot both take
    // the original.
    void* LoadImage(const std::string& image, std::string* error) override;
    // A plain dlsym that takes no lock, so the caller must keep the handle loaded during the call.
    void* Symbol(void* handle, const char* name) override;
    // Lowers the image's live count after dlclose. Once it is back to zero, the next load maps the
    // original file again.
    void UnloadImage(void* handle) override;
};

}  // namespace kav::core
