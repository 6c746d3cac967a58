// The one seam between the platform and the Linux host: every file, extended-attribute, lock,
// sync, rename, folder, time and module call of every area goes through a machine's IHost
// (CMachine::Host()). The default implementation calls Linux (core/host_*.cpp); tests wrap it
// with a CFaultPlan (core/faultplan.h) to fail or "crash" chosen calls.
// Every method returns 0 or an errno value unless noted; paths are host paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wintypes.h"

namespace kav::core {

struct HostStat {
    uint64_t dev = 0, ino = 0;
    uint64_t size = 0, allocated = 0;
    LONGLONG atime = 0, mtime = 0, ctime = 0;  // FILETIME values
    uint32_t links = 1;
    char type = 'f';    // 'f' file, 'd' directory, 'l' link, 'o' other
    uint32_t mode = 0;  // permission bits (07777)
};

struct HostDirEntry {
    std::string name;
    char type;  // as HostStat::type; 'u' when the directory entry does not say
    uint64_t ino = 0;  // as HostStat::ino
};

namespace host_flags {
enum HostOpenFlags : unsigned {
    kRead = 1,
    kWrite = 2,
    kCreate = 4,
    kExclusive = 8,
    kTruncate = 16,
    kDirectory = 32,
    kNoFollow = 64,
    kPathOnly = 128,
    kAppend = 256,
    kPrivate = 512,  // a created file or folder is its owner's only, even in a folder shared by a group
};
}  // namespace host_flags
using namespace host_flags;

// Kinds of host call, as a fault plan counts and matches them.
enum class HostOp : int {
    Open,
    Close,
    Stat,
    Read,
    Write,
    Truncate,
    Sync,
    SetTimes,
    GetXattr,
    SetXattr,
    MakeDir,
    RemoveDir,
    Unlink,
    Rename,
    ReadLink,
    MakeSymlink,
    List,
    DiskSpace,
    CopyData,
    Lock,
    LoadImage,
    SetMode,
    Map,
    Count,
    AnyMutation = Count,  // in a plan: any call that changes the disk
};

// Files and folders a host creates are its account's alone (0600, 0700): a machine root holds
// users' data and machine secrets and belongs to one host account. A folder with the set-group-id
// bit is the host's mark of a folder shared by a group of accounts (a user store several
// machines' hosts share): what is created in it is also its group's.
struct IHost {
    virtual ~IHost() = default;

    virtual int Open(const std::string& path, unsigned flags, int* fd) = 0;
    virtual void Close(int fd) = 0;
    // Close of the last descriptor of a file whose last name is gone, which then frees its
    // blocks: the caller does not wait for that.
    virtual void CloseUnlinked(int fd) { Close(fd); }
    virtual int Stat(const std::string& path, bool follow, HostStat& st) = 0;
    virtual int FStat(int fd, HostStat& st) = 0;
    virtual int PRead(int fd, void* buf, size_t n, int64_t offset, size_t* done) = 0;
    virtual int PWrite(int fd, const void* buf, size_t n, int64_t offset, size_t* done) = 0;
    virtual int Truncate(int fd, int64_t size) = 0;
    virtual int Sync(int fd) = 0;
    // Maps the first `length` bytes of an open file, read-only and private. Pages show the file
    // as it is, later writes to it included, until the view is detached (DetachView) or unmapped
    // (UnmapView).
    virtual int MapView(int fd, size_t length, void** view) = 0;
    // Lets the process write a view: each page written becomes its own copy, which the file no
    // longer changes, while the pages not written still show the file.
    virtual int WriteEnableView(void* view, size_t length) = 0;
    // Gives the view memory of its own holding what it shows now, at the same address, so that
    // the file may change under it; ENOMEM leaves it as it was.
    virtual int DetachView(void* view, size_t length) = 0;
    virtual void UnmapView(void* view, size_t length) = 0;
    // FILETIME values; 0 leaves that time unchanged.
    virtual int SetTimes(int fd, LONGLONG atime, LONGLONG mtime) = 0;
    virtual int SetTimesPath(const std::string& path, LONGLONG atime, LONGLONG mtime) = 0;
    // ENODATA when the attribute is absent. fd < 0: by path, not following a final link.
    virtual int GetXattr(int fd, const std::string& path, const char* name, std::vector<BYTE>& out) = 0;
    virtual int SetXattr(int fd, const std::string& path, const char* name, const void* data, size_t size) = 0;
    virtual int MakeDir(const std::string& path) = 0;
    // Descriptor-relative forms for a name in an open folder: `dirFd` is that folder and `path`
    // the name's full host path (what fault plans match and descriptors are known by). Only the
    // last name is looked up, relative to dirFd, so the folders on the way are not walked again;
    // a last name that is a link is not followed.
    virtual int OpenAt(int dirFd, const std::string& path, unsigned flags, int* fd) = 0;
    // `flags`: kPrivate, or 0 to take the group's bits from a folder shared by a group.
    virtual int MakeDirAt(int dirFd, const std::string& path, unsigned flags) = 0;
    virtual int StatAt(int dirFd, const std::string& path, HostStat& st) = 0;
    // GetXattr of a name in an open folder, as the other descriptor-relative calls (a last name
    // that is a link is not followed): a walk reads its entries' attributes without walking the
    // folder's path for each.
    virtual int GetXattrAt(int dirFd, const std::string& path, const char* name, std::vector<BYTE>& out) = 0;
    // Unlink of a name in an open folder: the folder the caller holds, even when another process
    // has meanwhile moved it away and put a new one under its path.
    virtual int UnlinkAt(int dirFd, const std::string& path) = 0;
    virtual int RemoveDir(const std::string& path) = 0;
    virtual int Unlink(const std::string& path) = 0;
    virtual int Rename(const std::string& from, const std::string& to, bool replace) = 0;
    virtual int ReadLink(const std::string& path, std::string& text) = 0;
    virtual int MakeSymlink(const std::string& text, const std::string& path) = 0;
    virtual int SetMode(const std::string& path, uint32_t mode) = 0;  // permission bits, following links
    virtual int ListDir(const std::string& path, std::vector<HostDirEntry>& entries) = 0;
    // ListDir of the folder open as `dirFd` (`path`, its host path, for fault plans): a walk that
    // holds each folder it lists open does not walk the folder's path again to read its names.
    virtual int ListOpenDir(int dirFd, const std::string& path, std::vector<HostDirEntry>& entries) = 0;
    virtual int DirStamp(const std::string& path, int64_t* stampNs) = 0;  // folder mtime, ns
    virtual int DiskSpace(const std::string& path, uint64_t* avail, uint64_t* total, uint64_t* free) = 0;
    virtual int CopyData(int from, int to, int64_t offset, int64_t length, int64_t* copied) = 0;
    // The bytes the host holds for an open file's data: its data extents, each rounded up to
    // the file system's block; the blocks of its attributes and holes are not counted.
    virtual int DataBytes(int fd, uint64_t* bytes) = 0;
    virtual std::string FdPath(int fd) = 0;  // current path of an open file ("" when gone)
    virtual LONGLONG RealFileTimeNow() = 0;  // the host's wall clock as a FILETIME value
    virtual void SleepMs(DWORD ms) = 0;
    virtual uint64_t FileSystemId(const std::string& path) = 0;
    // True when the file system holding `path` stamps change times from this host's clock (a
    // local one); false for a network or user-space one, whose server may keep another clock.
    virtual bool StampsWithHostClock(const std::string& path) = 0;

    // Share-mode locks: OFD byte-range locks above any file data, so they bind every open file
    // description, in this process or another, and vanish with the holder.
    virtual int LockGuard(int fd) = 0;  // exclusive, blocking: held while checking and taking
    virtual void UnlockGuard(int fd) = 0;
    virtual bool RangeHeldByOthers(int fd, int64_t start, int64_t length) = 0;
    // Shared, or `exclusive` (fd open for writing): refused while any other open file
    // description holds any byte of the range, so one call both tests and takes.
    virtual int HoldRange(int fd, int64_t start, int64_t length, bool exclusive) = 0;
    // An exclusive OFD lock on the range, waiting for other holders (fd open for writing); it
    // goes when the open file description is closed.
    virtual int WaitForRange(int fd, int64_t start, int64_t length) = 0;

    // Plug-in images (dlopen); null with a reason on failure.
    virtual void* LoadImage(const std::string& image, std::string* error) = 0;
    virtual void* Symbol(void* handle, const char* name) = 0;
    virtual void UnloadImage(void* handle) = 0;
};

// The process-wide Linux host, for code that runs before a machine exists (creating a root).
IHost& DefaultHost();
// The calling thread's machine's host, else the default.
IHost& CurrentHost();
// Returns once every close handed to the default host's CloseUnlinked so far is done: for a run
// that times later work without the discards of files deleted before it.
void SettleUnlinkedCloses();

// ---- Helpers over any host ----------------------------------------------------------------
// Whole file into `text`; EFBIG when larger than `cap`.
int ReadWholeFile(IHost& host, const std::string& path, std::string& text, size_t cap);
// mkdir -p.
int MakeDirs(IHost& host, const std::string& path);
// Takes the group's and others' bits off an existing file or folder (created before the host made
// everything private); 0 when there were none.
int RestrictToOwner(IHost& host, const std::string& path);
// Makes a folder's entries (creates, renames) durable.
int SyncDir(IHost& host, const std::string& dir);

// Rewrites a whole file so that a reader, a killed process or a power cut sees the old or the
// new content, never a mix or an empty file: a temporary file in the same folder, written,
// `identity(tempFd)` (the caller carries over what the replaced file keeps: attributes,
// creation time, descriptor), fsync, rename over the target, fsync of the folder.
// On failure the target is untouched and the temporary file removed.
int ReplaceFileDurably(IHost& host, const std::string& path, std::string_view data,
                       const std::function<int(int tempFd)>& identity = {}, unsigned createFlags = 0);

// The same for a file that only saves work (a cache): a reader or a killed process sees the old
// content or the new, but nothing is flushed, so a power cut may leave it empty or gone.
int ReplaceFileWhole(IHost& host, const std::string& path, std::string_view data);

// State files the machine cannot boot without keep "<path>.last-good", the last text known
// whole, for the operator to restore from when the file is found damaged. Written (durably,
// private) only when it differs from `text`.
int KeepLastGoodCopy(IHost& host, const std::string& path, std::string_view text);
std::string LastGoodCopyOf(const std::string& path);

}  // namespace kav::core
