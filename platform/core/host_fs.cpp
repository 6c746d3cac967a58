// The default host's file calls over Linux (open, stat, xattrs, folders, links, copies, syncs,
// OFD locks). Windows semantics stay in the areas; these only translate arguments and hand back
// errno values.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/host_linux.h"
#include "core/kernel.h"

namespace kav::core {

namespace {

constexpr LONGLONG kEpoch = 116444736000000000LL;

LONGLONG ToFileTime(const struct timespec& ts) {
    return kEpoch + static_cast<LONGLONG>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

struct timespec FromFileTime(LONGLONG ft) {
    struct timespec ts;
    if (ft == 0) {
        ts.tv_sec = 0;
        ts.tv_nsec = UTIME_OMIT;
        return ts;
    }
    LONGLONG u = ft - kEpoch;
    LONGLONG sec = u / 10000000LL;
    LONGLONG rem = u % 10000000LL;
    if (rem < 0) rem += 10000000LL, --sec;
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}

char TypeOf(mode_t mode) {
    if (S_ISREG(mode)) return 'f';
    if (S_ISDIR(mode)) return 'd';
    if (S_ISLNK(mode)) return 'l';
    return 'o';
}

void Fill(const struct stat& s, HostStat& st) {
    st.dev = s.st_dev;
    st.ino = s.st_ino;
    st.size = static_cast<uint64_t>(s.st_size);
    st.allocated = static_cast<uint64_t>(s.st_blocks) * 512;
    st.atime = ToFileTime(s.st_atim);
    st.mtime = ToFileTime(s.st_mtim);
    st.ctime = ToFileTime(s.st_ctim);
    st.links = static_cast<uint32_t>(s.st_nlink);
    st.type = TypeOf(s.st_mode);
    st.mode = static_cast<uint32_t>(s.st_mode & 07777);
}

// In a folder shared by a group (set-group-id) the group keeps the bits its owner has;
// everywhere else a new file or folder is its owner's alone.
mode_t CreateModeFrom(const struct stat* parent, mode_t ownerOnly) {
    if (!parent || !(parent->st_mode & S_ISGID)) return ownerOnly;
    return ownerOnly | ((ownerOnly >> 3) & (parent->st_mode & 0070));
}

mode_t CreateMode(const std::string& path, mode_t ownerOnly) {
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat s;
    return CreateModeFrom(::stat(parent.c_str(), &s) == 0 ? &s : nullptr, ownerOnly);
}

mode_t CreateModeAt(int dirFd, mode_t ownerOnly) {
    struct stat s;
    return CreateModeFrom(::fstat(dirFd, &s) == 0 ? &s : nullptr, ownerOnly);
}

int OpenFlags(unsigned flags) {
    int f = O_CLOEXEC;
    if (flags & kPathOnly) return f | O_PATH | O_NOFOLLOW;
    f |= (flags & kWrite) ? ((flags & kRead) ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (flags & kCreate) f |= O_CREAT;
    if (flags & kExclusive) f |= O_EXCL;
    if (flags & kTruncate) f |= O_TRUNC;
    if (flags & kDirectory) f |= O_DIRECTORY;
    if (flags & kNoFollow) f |= O_NOFOLLOW;
    if (flags & kAppend) f |= O_APPEND;
    return f;
}

// The last name of a host path, for the descriptor-relative calls: one name, never "." or
// "..", so the call cannot leave the folder it is given.
const char* LastName(const std::string& path) {
    size_t slash = path.rfind('/');
    const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (!*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return nullptr;
    return name;
}

}  // namespace

namespace {

// Closes for descriptors of files without names: the last close frees the file's blocks, and a
// host that discards freed blocks at once makes that close wait for the device (a profile's
// deletion waited more for its discards than for anything else). Windows' delete does not wait
// for that, so a few threads of their own close them. Past a bound of descriptors waiting (a
// share of the process's limit) the caller closes its own, so the device still sets the pace.
// Process-wide and never destroyed: a descriptor is the process's, and the threads may be busy
// while the process exits, which closes whatever is left.
class CLateCloser {
public:
    static CLateCloser& Instance() {
        static CLateCloser* closer = new CLateCloser;
        return *closer;
    }
    void Close(int fd) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_waiting.size() < m_bound) {
                m_waiting.push_back(fd);
                if (m_threads < kThreads && m_waiting.size() > m_idle) {
                    ++m_threads;
                    std::thread([this] { Run(); }).detach();
                }
                if (m_idle > 0) m_ready.notify_one();  // a busy closer takes it next without one
                return;
            }
        }
        ::close(fd);
    }

    // Whether any close was waiting.
    bool Settle() {
        std::unique_lock<std::mutex> g(m_lock);
        if (m_waiting.empty() && m_closing == 0) return false;
        m_settled.wait(g, [this] { return m_waiting.empty() && m_closing == 0; });
        return true;
    }

private:
    static constexpr size_t kThreads = 4;
    CLateCloser() {
        struct rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            m_bound = std::min<size_t>(m_bound, limit.rlim_cur / 8);
    }
    void Run() {
        std::unique_lock<std::mutex> g(m_lock);
        for (;;) {
            ++m_idle;
            m_ready.wait(g, [this] { return !m_waiting.empty(); });
            --m_idle;
            const int fd = m_waiting.front();
            m_waiting.pop_front();
            ++m_closing;
            g.unlock();
            ::close(fd);
            g.lock();
            if (--m_closing == 0 && m_waiting.empty()) m_settled.notify_all();
        }
    }
    std::mutex m_lock;
    std::condition_variable m_ready, m_settled;
    std::deque<int> m_waiting;
    size_t m_bound = 4096, m_threads = 0, m_idle = 0, m_closing = 0;
};

// A full disk may be one whose freed blocks wait on the closers: a delete made room the caller
// counts on, as it would on Windows, so the operation is tried once more after them.
template <class Op>
int WithPendingFrees(Op&& op) {
    const int e = op();
    if ((e == ENOSPC || e == EDQUOT) && CLateCloser::Instance().Settle()) return op();
    return e;
}

}  // namespace

int CLinuxHost::Open(const std::string& path, unsigned flags, int* fd) {
    const int f = OpenFlags(flags);
    mode_t mode = 0;
    if (f & O_CREAT) mode = (flags & kPrivate) ? 0600 : CreateMode(path, 0600);
    return WithPendingFrees([&] {
        int r = ::open(path.c_str(), f, mode);
        if (r < 0) return errno;
        *fd = r;
        return 0;
    });
}

int CLinuxHost::OpenAt(int dirFd, const std::string& path, unsigned flags, int* fd) {
    const char* name = LastName(path);
    if (!name) return EINVAL;
    const int f = OpenFlags(flags) | O_NOFOLLOW;
    mode_t mode = 0;
    if (f & O_CREAT) mode = (flags & kPrivate) ? 0600 : CreateModeAt(dirFd, 0600);
    return WithPendingFrees([&] {
        int r = ::openat(dirFd, name, f, mode);
        if (r < 0) return errno;
        *fd = r;
        return 0;
    });
}

void CLinuxHost::Close(int fd) {
    if (fd >= 0) ::close(fd);
}

void CLinuxHost::CloseUnlinked(int fd) {
    if (fd < 0) return;
    // The locks go now, as a close lets them go before it frees anything: an open of the file
    // that another process made just before the name went checks its share bytes against these,
    // and must not meet an open that has already closed. (O_PATH descriptors hold none.)
    struct flock all = {};
    all.l_type = F_UNLCK;
    all.l_whence = SEEK_SET;
    ::fcntl(fd, F_OFD_SETLK, &all);
    ::flock(fd, LOCK_UN);
    CLateCloser::Instance().Close(fd);
}

void SettleUnlinkedCloses() {
    CLateCloser::Instance().Settle();
}

int CLinuxHost::Stat(const std::string& path, bool follow, HostStat& st) {
    struct stat s;
    int r = follow ? ::stat(path.c_str(), &s) : ::lstat(path.c_str(), &s);
    if (r != 0) return errno;
    Fill(s, st);
    return 0;
}

int CLinuxHost::StatAt(int dirFd, const std::string& path, HostStat& st) {
    const char* name = LastName(path);
    if (!name) return EINVAL;
    struct stat s;
    if (::fstatat(dirFd, name, &s, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    Fill(s, st);
    return 0;
}

int CLinuxHost::FStat(int fd, HostStat& st) {
    struct stat s;
    if (::fstat(fd, &s) != 0) return errno;
    Fill(s, st);
    return 0;
}

int CLinuxHost::PRead(int fd, void* buf, size_t n, int64_t offset, size_t* done) {
    size_t total = 0;
    while (total < n) {
        ssize_t r = ::pread(fd, static_cast<char*>(buf) + total, n - total, offset + total);
        if (r < 0) {
            if (errno == EINTR) continue;
            *done = total;
            return errno;
        }
        if (r == 0) break;
        total += static_cast<size_t>(r);
    }
    *done = total;
    return 0;
}

int CLinuxHost::MapView(int fd, size_t length, void** view) {
    if (length == 0) return EINVAL;
    // Read-only: a private writable mapping would copy every page as it is read in. Not
    // populated: a first read maps the cached pages around it in one fault, which costs less than
    // populating the view page by page (a third less for a 1 MB hive or log read through).
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return errno;
    *view = p;
    return 0;
}

int CLinuxHost::WriteEnableView(void* view, size_t length) {
    // The mapping is private: a page written is copied then, and only then.
    return ::mprotect(view, length, PROT_READ | PROT_WRITE) == 0 ? 0 : errno;
}

int CLinuxHost::DetachView(void* view, size_t length) {
    // The copy is made beside and then moved over the view in one step, so the view never shows
    // anything but what it held. It is aligned to huge pages and offered to the host's
    // transparent huge pages, so a copy of tens of megabytes takes a few dozen page faults.
    constexpr size_t kHugePage = size_t{2} << 20;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t span = (length + page - 1) & ~(page - 1);  // what the view's mapping covers
    const size_t reserve = span + kHugePage;
    void* area = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return errno;
    auto* base = static_cast<char*>(area);
    auto* copy = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1));
    if (copy > base) ::munmap(base, static_cast<size_t>(copy - base));
    if (size_t tail = static_cast<size_t>(base + reserve - (copy + span))) ::munmap(copy + span, tail);
    ::madvise(copy, span, MADV_HUGEPAGE);  // a hint: refused, pages stay small
    std::memcpy(copy, view, length);
    // Left writable: a hive's writer edits its image in place once it is detached.
    if (::mremap(copy, span, span, MREMAP_MAYMOVE | MREMAP_FIXED, view) == MAP_FAILED) {
        int e = errno;
        ::munmap(copy, span);
        return e;
    }
    return 0;
}

void CLinuxHost::UnmapView(void* view, size_t length) {
    ::munmap(view, length);
}

int CLinuxHost::PWrite(int fd, const void* buf, size_t n, int64_t offset, size_t* done) {
    size_t total = 0;
    return WithPendingFrees([&] {
        while (total < n) {
            ssize_t r = ::pwrite(fd, static_cast<const char*>(buf) + total, n - total, offset + total);
            if (r < 0) {
                if (errno == EINTR) continue;
                *done = total;
                return errno;
            }
            total += static_cast<size_t>(r);
        }
        *done = total;
        return 0;
    });
}

int CLinuxHost::Truncate(int fd, int64_t size) {
    return WithPendingFrees([&] { return ::ftruncate(fd, size) == 0 ? 0 : errno; });
}
int CLinuxHost::Sync(int fd) {
    return ::fsync(fd) == 0 ? 0 : errno;
}

int CLinuxHost::SetTimes(int fd, LONGLONG atime, LONGLONG mtime) {
    struct timespec ts[2] = {FromFileTime(atime), FromFileTime(mtime)};
    return ::futimens(fd, ts) == 0 ? 0 : errno;
}

int CLinuxHost::SetTimesPath(const std::string& path, LONGLONG atime, LONGLONG mtime) {
    struct timespec ts[2] = {FromFileTime(atime), FromFileTime(mtime)};
    return ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

namespace {

// One attribute read, into `small` first (most metadata is small; a large first buffer would make
// the kernel allocate it every call), then sized exactly. `read(buf, size)` is the host call.
template <class Read>
int ReadXattr(Read read, std::vector<BYTE>& out) {
    BYTE small[1024];
    ssize_t r = read(small, sizeof(small));
    if (r >= 0) {
        out.assign(small, small + r);
        return 0;
    }
    int e = errno;
    if (e == ENOTSUP || e == EPERM) return ENODATA;  // links and xattr-less file systems
    if (e != ERANGE) return e;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ssize_t size = read(nullptr, 0);
        if (size < 0) return errno;
        out.resize(static_cast<size_t>(size));
        r = read(out.data(), out.size());
        if (r >= 0) {
            out.resize(static_cast<size_t>(r));
            return 0;
        }
        if (errno != ERANGE) return errno;
    }
    return ERANGE;
}

// getxattrat (Linux 6.13): the C library has no wrapper yet. Its number is the same on every
// architecture's table.
constexpr long kSysGetXattrAt = 464;
struct XattrArgs {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};
std::atomic<bool> g_noGetXattrAt{false};  // an older kernel: by path instead

}  // namespace

int CLinuxHost::GetXattr(int fd, const std::string& path, const char* name, std::vector<BYTE>& out) {
    return ReadXattr(
        [&](void* buf, size_t size) {
            return fd >= 0 ? ::fgetxattr(fd, name, buf, size) : ::lgetxattr(path.c_str(), name, buf, size);
        },
        out);
}

int CLinuxHost::GetXattrAt(int dirFd, const std::string& path, const char* attr, std::vector<BYTE>& out) {
    const char* entry = LastName(path);
    if (!entry) return EINVAL;
    if (!g_noGetXattrAt.load(std::memory_order_relaxed)) {
        int e = ReadXattr(
            [&](void* buf, size_t size) {
                XattrArgs args{reinterpret_cast<uintptr_t>(buf), static_cast<uint32_t>(size), 0};
                return static_cast<ssize_t>(
                    ::syscall(kSysGetXattrAt, dirFd, entry, AT_SYMLINK_NOFOLLOW, attr, &args, sizeof(args)));
            },
            out);
        if (e != ENOSYS) return e;
        g_noGetXattrAt.store(true, std::memory_order_relaxed);
    }
    return GetXattr(-1, path, attr, out);
}

int CLinuxHost::SetXattr(int fd, const std::string& path, const char* name, const void* data, size_t size) {
    return WithPendingFrees([&] {
        int r = fd >= 0 ? ::fsetxattr(fd, name, data, size, 0) : ::lsetxattr(path.c_str(), name, data, size, 0);
        return r == 0 ? 0 : errno;
    });
}

int CLinuxHost::MakeDir(const std::string& path) {
    return WithPendingFrees([&] { return ::mkdir(path.c_str(), CreateMode(path, 0700)) == 0 ? 0 : errno; });
}
int CLinuxHost::MakeDirAt(int dirFd, const std::string& path, unsigned flags) {
    const char* name = LastName(path);
    if (!name) return EINVAL;
    const mode_t mode = (flags & kPrivate) ? 0700 : CreateModeAt(dirFd, 0700);
    return WithPendingFrees([&] { return ::mkdirat(dirFd, name, mode) == 0 ? 0 : errno; });
}

int CLinuxHost::RemoveDir(const std::string& path) {
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}
int CLinuxHost::Unlink(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}
int CLinuxHost::UnlinkAt(int dirFd, const std::string& path) {
    const char* name = LastName(path);
    if (!name) return EINVAL;
    return ::unlinkat(dirFd, name, 0) == 0 ? 0 : errno;
}

int CLinuxHost::Rename(const std::string& from, const std::string& to, bool replace) {
    int r = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), replace ? 0 : RENAME_NOREPLACE);
    return r == 0 ? 0 : errno;
}

int CLinuxHost::ReadLink(const std::string& path, std::string& text) {
    char buf[8192];
    ssize_t r = ::readlink(path.c_str(), buf, sizeof(buf));
    if (r < 0) return errno;
    text.assign(buf, static_cast<size_t>(r));
    return 0;
}

int CLinuxHost::MakeSymlink(const std::string& text, const std::string& path) {
    return ::symlink(text.c_str(), path.c_str()) == 0 ? 0 : errno;
}

int CLinuxHost::SetMode(const std::string& path, uint32_t mode) {
    return ::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) == 0 ? 0 : errno;
}

namespace {

// The names of the folder open as `fd`, which is closed.
int ListAndClose(int fd, std::vector<HostDirEntry>& entries) {
    // One buffer per thread instead of a directory stream's own for each folder: a walk lists
    // every folder of a tree, most of them in one read.
    constexpr size_t kListBuffer = 32 << 10;
    thread_local std::unique_ptr<char[]> buffer(new char[kListBuffer]);
    int err = 0;
    for (;;) {
        ssize_t n = ::getdents64(fd, buffer.get(), kListBuffer);
        if (n <= 0) {
            if (n < 0) err = errno;
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
            at += e->d_reclen;
            if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
                continue;
            char type = 'o';
            switch (e->d_type) {
                case DT_REG:
                    type = 'f';
                    break;
                case DT_DIR:
                    type = 'd';
                    break;
                case DT_LNK:
                    type = 'l';
                    break;
                case DT_UNKNOWN: {
                    struct stat s;
                    type = ::fstatat(fd, e->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0 ? TypeOf(s.st_mode) : 'o';
                    break;
                }
                default:
                    break;
            }
            entries.push_back({e->d_name, type, static_cast<uint64_t>(e->d_ino)});
        }
    }
    ::close(fd);
    return err;
}

}  // namespace

int CLinuxHost::ListDir(const std::string& path, std::vector<HostDirEntry>& entries) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    return ListAndClose(fd, entries);
}

// A descriptor of its own: reading the names moves its offset, and the one held is shared.
int CLinuxHost::ListOpenDir(int dirFd, const std::string&, std::vector<HostDirEntry>& entries) {
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    return ListAndClose(fd, entries);
}

int CLinuxHost::DirStamp(const std::string& path, int64_t* stampNs) {
    struct stat s;
    if (::stat(path.c_str(), &s) != 0) return errno;
    *stampNs = static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000LL + s.st_mtim.tv_nsec;
    return 0;
}

int CLinuxHost::DiskSpace(const std::string& path, uint64_t* avail, uint64_t* total, uint64_t* free) {
    struct statvfs s;
    if (::statvfs(path.c_str(), &s) != 0) return errno;
    *avail = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
    *total = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
    *free = static_cast<uint64_t>(s.f_bfree) * s.f_frsize;
    return 0;
}

int CLinuxHost::DataBytes(int fd, uint64_t* bytes) {
    struct stat s;
    if (::fstat(fd, &s) != 0) return errno;
    const uint64_t block = s.st_blksize > 0 ? static_cast<uint64_t>(s.st_blksize) : 4096;
    // A file of many extents is counted by its blocks, attribute blocks and all: the walk below
    // takes two calls an extent.
    constexpr int kMaxExtents = 1024;
    *bytes = 0;
    off_t at = 0;
    for (int extents = 0; at < s.st_size; ++extents) {
        if (extents == kMaxExtents) {
            *bytes = static_cast<uint64_t>(s.st_blocks) * 512;
            return 0;
        }
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) return errno == ENXIO ? 0 : errno;  // only holes from here
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return errno;
        const uint64_t first = static_cast<uint64_t>(data) / block * block;
        const uint64_t end = (static_cast<uint64_t>(hole) + block - 1) / block * block;
        *bytes += end - first;
        at = static_cast<off_t>(end);
    }
    return 0;
}

int CLinuxHost::CopyData(int from, int to, int64_t offset, int64_t length, int64_t* copied) {
    // copy_file_range shares the blocks where the file system can clone (the kernel tries its
    // clone first there), so no clone call of our own: where it cannot, such a call would be
    // refused for every large file, a host call for nothing.
    loff_t in = offset, out = offset;
    int64_t done = 0;
    while (done < length) {
        ssize_t r = ::copy_file_range(from, &in, to, &out, static_cast<size_t>(length - done), 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
            if ((errno == ENOSPC || errno == EDQUOT) && CLateCloser::Instance().Settle()) continue;
            *copied = done;
            return errno;
        }
        if (r == 0) break;
        done += r;
    }
    // Fallback through a buffer where the kernel cannot copy between these files.
    std::vector<char> buf;
    while (done < length) {
        if (buf.empty()) buf.resize(1 << 20);
        size_t want = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(buf.size())));
        ssize_t r = ::pread(from, buf.data(), want, offset + done);
        if (r < 0) {
            if (errno == EINTR) continue;
            *copied = done;
            return errno;
        }
        if (r == 0) break;
        size_t w = 0;
        int e = PWrite(to, buf.data(), static_cast<size_t>(r), offset + done, &w);
        done += static_cast<int64_t>(w);
        if (e) {
            *copied = done;
            return e;
        }
    }
    *copied = done;
    return 0;
}

std::string CLinuxHost::FdPath(int fd) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char buf[8192];
    ssize_t r = ::readlink(link, buf, sizeof(buf) - 1);
    if (r <= 0) return {};
    std::string p(buf, static_cast<size_t>(r));
    static const std::string kDeleted = " (deleted)";
    if (p.size() > kDeleted.size() && p.compare(p.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        struct stat a, b;
        if (::fstat(fd, &a) != 0 || ::lstat(p.c_str(), &b) != 0 || a.st_ino != b.st_ino) return {};
    }
    return p;
}

LONGLONG CLinuxHost::RealFileTimeNow() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ToFileTime(ts);
}

void CLinuxHost::SleepMs(DWORD ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint64_t CLinuxHost::FileSystemId(const std::string& path) {
    struct statfs s;
    if (::statfs(path.c_str(), &s) != 0) return 0;
    uint64_t a = static_cast<uint32_t>(s.f_fsid.__val[0]), b = static_cast<uint32_t>(s.f_fsid.__val[1]);
    return (a << 32) | b;
}

bool CLinuxHost::StampsWithHostClock(const std::string& path) {
    struct statfs s;
    if (::statfs(path.c_str(), &s) != 0) return false;
    // Local disk and memory file systems (overlay's upper layer is one of them); anything else
    // (NFS, SMB, FUSE, ...) may be stamped by another host.
    static constexpr unsigned long kLocal[] = {
        0xEF53,      // ext2/3/4
        0x58465342,  // xfs
        0x9123683E,  // btrfs
        0x01021994,  // tmpfs
        0xF2F52010,  // f2fs
        0x794C7630,  // overlay
        0x2FC12FC1,  // zfs
        0xCA451A4E,  // bcachefs
    };
    const auto type = static_cast<unsigned long>(s.f_type) & 0xFFFFFFFFul;
    return std::find(std::begin(kLocal), std::end(kLocal), type) != std::end(kLocal);
}

int CLinuxHost::LockGuard(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void CLinuxHost::UnlockGuard(int fd) {
    ::flock(fd, LOCK_UN);
}

bool CLinuxHost::RangeHeldByOthers(int fd, int64_t start, int64_t length) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

int CLinuxHost::HoldRange(int fd, int64_t start, int64_t length, bool exclusive) {
    struct flock fl = {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

int CLinuxHost::WaitForRange(int fd, int64_t start, int64_t length) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

IHost& DefaultHost() {
    static CLinuxHost host;
    return host;
}

IHost& CurrentHost() {
    CMachine* m = CurrentMachine();
    return m ? m->Host() : DefaultHost();
}

}  // namespace kav::core
