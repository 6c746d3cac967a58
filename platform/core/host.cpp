// Helpers every area shares over a machine's host: whole-file reads, folder creation and the
// durable whole-file rewrite. They call the host only through IHost, so fault plans see them.
#include <atomic>
#include <cerrno>

#include "core/host.h"

namespace kav::core {

namespace {

std::string ParentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

struct HostFd {
    IHost& host;
    int fd = -1;
    ~HostFd() {
        if (fd >= 0) host.Close(fd);
    }
};

// Exclusive create of a fresh temporary name beside the target; another writer (this process
// or another) racing on the same file takes another name.
int CreateTemp(IHost& host, const std::string& path, unsigned flags, std::string& temp, int* fd) {
    static std::atomic<unsigned> serial{0};
    int e = EEXIST;
    for (int attempt = 0; attempt < 64 && e == EEXIST; ++attempt) {
        temp = path + ".kavnew" + std::to_string(serial.fetch_add(1) % 100000);
        e = host.Open(temp, kWrite | kCreate | kExclusive | kNoFollow | flags, fd);
    }
    return e;
}

int WriteAll(IHost& host, int fd, std::string_view data) {
    size_t done = 0;
    int e = host.PWrite(fd, data.data(), data.size(), 0, &done);
    if (!e && done != data.size()) e = EIO;
    return e;
}

}  // namespace

int ReadWholeFile(IHost& host, const std::string& path, std::string& text, size_t cap) {
    HostFd f{host};
    if (int e = host.Open(path, kRead, &f.fd)) return e;
    HostStat st;
    if (int e = host.FStat(f.fd, st)) return e;
    if (st.type == 'd') return EISDIR;
    if (st.size > cap) return EFBIG;
    text.assign(static_cast<size_t>(st.size), '\0');
    size_t done = 0;
    if (int e = host.PRead(f.fd, text.data(), text.size(), 0, &done)) return e;
    text.resize(done);
    return 0;
}

int MakeDirs(IHost& host, const std::string& path) {
    HostStat st;
    if (host.Stat(path, true, st) == 0) return st.type == 'd' ? 0 : ENOTDIR;
    std::string parent = ParentOf(path);
    if (parent != path && parent != "/" && parent != ".")
        if (int e = MakeDirs(host, parent)) return e;
    int e = host.MakeDir(path);
    return e == EEXIST ? 0 : e;
}

int RestrictToOwner(IHost& host, const std::string& path) {
    HostStat st;
    if (int e = host.Stat(path, true, st)) return e;
    if ((st.mode & 077) == 0) return 0;
    return host.SetMode(path, st.mode & ~077u);
}

int SyncDir(IHost& host, const std::string& dir) {
    HostFd f{host};
    if (int e = host.Open(dir, kRead | kDirectory, &f.fd)) return e;
    return host.Sync(f.fd);
}

namespace {

// A temporary file beside `path`, written, then renamed over it; `durable`: flushed before the
// rename and the folder after it.
int ReplaceFile(IHost& host, const std::string& path, std::string_view data,
                const std::function<int(int tempFd)>& identity, unsigned createFlags, bool durable) {
    std::string temp;
    int e = 0;
    {
        HostFd f{host};
        if ((e = CreateTemp(host, path, createFlags & kPrivate, temp, &f.fd))) return e;
        e = WriteAll(host, f.fd, data);
        if (!e && identity) e = identity(f.fd);
        // The data must be on disk before the name points at it, or a power cut after the
        // rename leaves an empty file under the old name.
        if (!e && durable) e = host.Sync(f.fd);
    }
    if (!e) e = host.Rename(temp, path, true);
    if (e) {
        host.Unlink(temp);
        return e;
    }
    return durable ? SyncDir(host, ParentOf(path)) : 0;
}

}  // namespace

int ReplaceFileDurably(IHost& host, const std::string& path, std::string_view data,
                       const std::function<int(int tempFd)>& identity, unsigned createFlags) {
    return ReplaceFile(host, path, data, identity, createFlags, true);
}

int ReplaceFileWhole(IHost& host, const std::string& path, std::string_view data) {
    return ReplaceFile(host, path, data, {}, 0, false);
}

std::string LastGoodCopyOf(const std::string& path) { return path + ".last-good"; }

int KeepLastGoodCopy(IHost& host, const std::string& path, std::string_view text) {
    std::string copy = LastGoodCopyOf(path), kept;
    if (ReadWholeFile(host, copy, kept, text.size() + 1) == 0 && kept == text) return 0;
    return ReplaceFileDurably(host, copy, text, {}, kPrivate);
}

}  // namespace kav::core
