// Private declarations of the files area: the host seam (host_*.cpp, the only POSIX code),
// volumes and the path resolver with its directory-listing cache, Windows metadata kept in
// extended attributes, share-mode locks, file objects and the per-machine file system.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core.h"
#include "core/host.h"
#include "core/kernel.h"
#include "core/lasterror.h"
#include "core/slottable.h"
#include "core/threadkept.h"
#include "files/faults.h"
#include "files/files.h"
#include "files/filterhook.h"

namespace kav::files {

// ---- Text (names.cpp) ---------------------------------------------------------------------
std::string ToUtf8(std::u16string_view s);
std::u16string FromUtf8(std::string_view s);
// The same, appended to what `to` holds.
void AppendUtf8(std::string& to, std::u16string_view s);
void AppendUtf16(std::u16string& to, std::string_view s);
// The length of a terminated string, eight units a step: every open and query takes the
// caller's path by its length.
size_t WideLength(const char16_t* s);
// `to` becomes a folder's host path, a '/' and a name in it, built in place: a result walked
// into again keeps its room, a new one allocates once. Neither view may be into `to`.
void AssignHostChild(std::string& to, std::string_view folder, std::u16string_view name);
void AssignHostChild(std::string& to, std::string_view folder, std::string_view name);
// `to` becomes `folder` (a Windows path up to its last backslash) and a host name widened.
void AssignWideChild(std::u16string& to, std::u16string_view folder, std::string_view name);
// The leading ASCII bytes of `s` as UTF-16 units at `out` (room for s.size()); how many, short of
// s.size() at the first byte that is not ASCII.
size_t WidenAscii(std::string_view s, char16_t* out);
char16_t FoldCharWide(char16_t c);  // FoldChar beyond ASCII
// Inline for ASCII: every name of every path looked up is folded a character at a time.
inline char16_t FoldChar(char16_t c) {
    if (c >= 0x80) return FoldCharWide(c);
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
}
std::u16string FoldName(std::u16string_view s);  // upper-cased key for name comparisons
std::u16string FoldName(std::u16string&& s);      // the same, folded in place
// The key a folder's listing holds a name by: its folded form as bytes. A name that folds to
// ASCII is keyed by those characters, which a string holds without allocating up to 15 of them;
// any other by a 0xFF byte, which no ASCII key holds, then its folded UTF-16 units. Two names
// have one key exactly when their folded forms are equal.
std::string FoldHostName(std::string_view utf8);  // a host name's key, decoded and folded in one pass
// A looked-up name's key in `key`; false when the name holds a '/', which no listing holds.
bool FoldNameKey(std::u16string_view name, std::string& key);
// A hash of a listing key or a host path taken a word at a time: every lookup of a walk hashes
// one, and the library's byte hash costs a few times as much for the same spread in a table.
// Not a defence against names made to collide, which the library's unkeyed hash is not either.
inline size_t HashBytes(std::string_view s) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    auto mix = [](uint64_t h, uint64_t w) { return (std::rotl(h, 5) ^ w) * kMul; };
    const char* p = s.data();
    const size_t size = s.size();
    uint64_t h = mix(0, size);
    size_t n = size;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        h = mix(h, w);
    }
    // The last 1 to 7 bytes: overlapping loads, never a byte outside the key.
    if (n && size >= 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + size - 8, sizeof w);
        h = mix(h, w);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, sizeof a);
        std::memcpy(&b, p + n - 4, sizeof b);
        h = mix(h, uint64_t{a} << 32 | b);
    } else if (n) {
        const auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
        h = mix(h, byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16);
    }
    return static_cast<size_t>(h ^ (h >> 32));
}
// Listing keys are found by a view of the folded name, which a caller may have folded already;
// listings by a view of their host path.
// Not noexcept, as std::hash<std::string> is not: the table then keeps each node's hash, so a
// rehash and a search compare hashes instead of hashing and comparing names again.
struct NameKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return HashBytes(key); }
};
// Equal code units, compared as memory rather than a character at a time.
inline bool SameUnits(std::u16string_view a, std::u16string_view b) noexcept {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}
// A number no other call in this process returns: what a thread keeps of an object is told
// apart by it, where a later object could take the same address.
inline uint64_t NewUniqueId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}
// Folded keys hold no case left to compare: equal code units are equal keys.
struct SameFoldedKey {
    bool operator()(const std::u16string& a, const std::u16string& b) const noexcept { return SameUnits(a, b); }
};
// Folded keys hashed as their bytes, a word at a time.
struct FoldedKeyHash {
    size_t operator()(const std::u16string& key) const {
        return HashBytes({reinterpret_cast<const char*>(key.data()), key.size() * sizeof(char16_t)});
    }
};
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
// Puts a \\?\ prefix aside: `p` then views the path as a plain one names it, a share's
// "UNC\" turned into "\\" in `buffer`. Whether it is a share path (paths.cpp).
bool LiteralForm(std::u16string_view& p, std::u16string& buffer);
// The \\?\ (share: \\?\UNC\) form of a full, canonical path, which names the same object again
// with no name normalised on the way (paths.cpp).
std::u16string PrefixedForm(const std::u16string& full);
bool HasWildcards(std::u16string_view s);
// FindFirstFileW pattern rules: *, ?, "*.*", "name.*" matching "name", DOS dot and star forms.
bool MatchFileName(std::u16string_view pattern, std::u16string_view name);
// The ANSI code page of the machine (1252 for the default locale).
std::u16string AnsiToWide(std::string_view bytes);
std::string WideToAnsi(std::u16string_view s);  // unmappable characters become '?'

// ---- Host seam (core/host.h through the machine; errors in host_errors.cpp) ------------------
using kav::core::HostDirEntry;
using kav::core::HostStat;

enum class HostOp {
    Open,
    Create,
    Read,
    Write,
    Stat,
    Remove,
    RemoveDir,
    MakeDir,
    Rename,
    List,
    Lock,
    Xattr,
    Link
};
// One table, keyed by operation: EACCES on open is 5, ENOTEMPTY on rmdir is 145, ...
DWORD MapErrno(HostOp op, int err);

// Thin helpers over the calling thread's machine's host (core/host.h has the contracts), so
// call sites stay short and every call passes the machine's fault plan.
namespace host {
using namespace kav::core::host_flags;
inline kav::core::IHost& H() { return kav::core::CurrentHost(); }
inline int Open(const std::string& path, unsigned flags, int* fd) { return H().Open(path, flags, fd); }
inline void Close(int fd) {
    if (fd >= 0) H().Close(fd);
}
inline int Stat(const std::string& path, bool follow, HostStat& st) { return H().Stat(path, follow, st); }
inline int FStat(int fd, HostStat& st) { return H().FStat(fd, st); }
inline int PRead(int fd, void* buf, size_t n, int64_t offset, size_t* done) {
    return H().PRead(fd, buf, n, offset, done);
}
inline int PWrite(int fd, const void* buf, size_t n, int64_t offset, size_t* done) {
    return H().PWrite(fd, buf, n, offset, done);
}
inline int Truncate(int fd, int64_t size) { return H().Truncate(fd, size); }
inline int Sync(int fd) { return H().Sync(fd); }
inline int SetTimes(int fd, LONGLONG atime, LONGLONG mtime) { return H().SetTimes(fd, atime, mtime); }
inline int SetTimesPath(const std::string& path, LONGLONG atime, LONGLONG mtime) {
    return H().SetTimesPath(path, atime, mtime);
}
inline int GetXattr(int fd, const std::string& path, const char* name, std::vector<BYTE>& out) {
    return H().GetXattr(fd, path, name, out);
}
inline int SetXattr(int fd, const std::string& path, const char* name, const void* data, size_t size) {
    return H().SetXattr(fd, path, name, data, size);
}
inline int MakeDir(const std::string& path) { return H().MakeDir(path); }
inline int OpenAt(int dirFd, const std::string& path, unsigned flags, int* fd) {
    return H().OpenAt(dirFd, path, flags, fd);
}
inline int MakeDirAt(int dirFd, const std::string& path, unsigned flags) {
    return H().MakeDirAt(dirFd, path, flags);
}
inline int StatAt(int dirFd, const std::string& path, HostStat& st) { return H().StatAt(dirFd, path, st); }
inline int GetXattrAt(int dirFd, const std::string& path, const char* name, std::vector<BYTE>& out) {
    return H().GetXattrAt(dirFd, path, name, out);
}
inline int RemoveDir(const std::string& path) { return H().RemoveDir(path); }
inline int Unlink(const std::string& path) { return H().Unlink(path); }
inline int UnlinkAt(int dirFd, const std::string& path) { return H().UnlinkAt(dirFd, path); }
inline int Rename(const std::string& from, const std::string& to, bool replace) {
    return H().Rename(from, to, replace);
}
inline int ReadLink(const std::string& path, std::string& text) { return H().ReadLink(path, text); }
inline int MakeSymlink(const std::string& text, const std::string& path) { return H().MakeSymlink(text, path); }
inline int ListDir(const std::string& path, std::vector<HostDirEntry>& entries) {
    return H().ListDir(path, entries);
}
inline int ListOpenDir(int dirFd, const std::string& path, std::vector<HostDirEntry>& entries) {
    return H().ListOpenDir(dirFd, path, entries);
}
inline int DirStamp(const std::string& path, int64_t* stampNs) { return H().DirStamp(path, stampNs); }
inline int DiskSpace(const std::string& path, uint64_t* avail, uint64_t* total, uint64_t* free) {
    return H().DiskSpace(path, avail, total, free);
}
inline int CopyData(int from, int to, int64_t offset, int64_t length, int64_t* copied) {
    return H().CopyData(from, to, offset, length, copied);
}
inline std::string FdPath(int fd) { return H().FdPath(fd); }
inline LONGLONG RealFileTimeNow() { return H().RealFileTimeNow(); }
inline void SleepMs(DWORD ms) { H().SleepMs(ms); }
inline uint64_t FileSystemId(const std::string& path) { return H().FileSystemId(path); }
// Whether device `dev` stamps change times from this host's clock, as found for each volume's
// root at boot (false for a device no volume lies on). Every rule that takes a change time as
// settled because this host's clock has moved past it holds only then: a server on another
// clock makes a change it stamped now look long settled here.
bool ClockInStep(uint64_t dev);
void NoteDeviceClock(uint64_t dev, bool inStep);  // at boot; a test marks a device foreign
inline int LockGuard(int fd) { return H().LockGuard(fd); }
inline void UnlockGuard(int fd) { H().UnlockGuard(fd); }
inline bool RangeHeldByOthers(int fd, int64_t start, int64_t length) {
    return H().RangeHeldByOthers(fd, start, length);
}
inline int HoldRange(int fd, int64_t start, int64_t length, bool exclusive = false) {
    return H().HoldRange(fd, start, length, exclusive);
}
inline int WaitForRange(int fd, int64_t start, int64_t length) {
    return H().WaitForRange(fd, start, length);
}
}  // namespace host

// A host descriptor closed when it goes out of scope unless released.
struct FdGuard {
    int fd = -1;
    ~FdGuard() { host::Close(fd); }
    int Release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

class CFileSystem;
class CFileObject;

// Which of `kParts` (a power of two) parts a hash falls in: the top bits of its product with the
// golden ratio, which every bit of the hash moves.
template <size_t kParts>
constexpr size_t PartOfHash(uint64_t hash) {
    static_assert(kParts > 1 && std::has_single_bit(kParts), "parts are a power of two");
    return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(kParts)));
}

// ---- Metadata (meta.cpp) ---------------------------------------------------------------------
constexpr DWORD kSettableAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
    FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// How a file held its descriptor when its record was read from it or last written to it: a
// write must know it to change the descriptor without ever leaving the header naming one the
// file does not hold (see WriteMeta).
enum class SdStore : uint8_t {
    None,     // no metadata, or damaged: nothing a reader could take
    Inline,   // the earlier form: the descriptor inside the header attribute
    Shared,   // the header names the descriptor attribute by digest (storedDigest)
    Unknown,  // the read failed: the file may hold any form
    Side,     // the header names a side record holding the whole metadata, by digest (storedSide)
};
constexpr size_t kSdDigestSize = 16;
using SdDigest = std::array<BYTE, kSdDigestSize>;

// A file's record but its descriptor: what the metadata cache keeps beside the descriptor it
// shares with the process's kept ones.
struct FileMetaFields {
    bool present = false;
    DWORD attributes = 0;  // stored bits (settable ones, SPARSE_FILE, REPARSE_POINT)
    LONGLONG creationTime = 0;
    LONGLONG changeTime = 0;
    ULONGLONG fileId = 0;
    bool deletePending = false;
    bool deleteOnClose = false;  // an open asked for it; the file goes when the last open does
    bool hasObjectId = false;
    bool hasStreams = false;  // the file has (or had) named streams in its volume's store
    DWORD reparseTag = 0;
    std::vector<BYTE> reparse;  // whole reparse buffer
    // What the file holds (mutable: a write records what it stored, through a const record). A
    // record written to a new file other than the one it was read from forgets it first, so that
    // the write takes the order of a file without metadata (header first, which keeps it in the
    // inode) instead of the order of a change.
    mutable SdStore stored = SdStore::None;
    mutable SdDigest storedDigest{};
    mutable SdDigest storedSide{};
    void ForgetStored() const { stored = SdStore::None; }
};

using KeptDescriptor = std::shared_ptr<const std::vector<BYTE>>;

struct FileMeta : FileMetaFields {
    std::vector<BYTE> sd;  // self-relative security descriptor
    // Set only by a read asked for no descriptor copy (sd left empty): the descriptor the file
    // holds, shared, for the metadata cache. Null otherwise; nothing writes it to a file.
    KeptDescriptor keptSd;
};

// The descriptor `digest` names, as the process keeps it: the kept one when it knows it, else
// `sd` once its digest proves it the one named; null when it is not.
KeptDescriptor NamedDescriptor(const SdDigest& digest, const BYTE* sd, size_t size);

// The descriptor a record holds, copied or shared.
inline const std::vector<BYTE>& DescriptorOf(const FileMeta& meta) {
    return meta.sd.empty() && meta.keptSd ? *meta.keptSd : meta.sd;
}

// The host folder of `hostPath` (empty for a name at the host's root).
inline std::string_view FolderOfHost(std::string_view hostPath) {
    const size_t slash = hostPath.rfind('/');
    return slash == std::string_view::npos || slash == 0 ? std::string_view() : hostPath.substr(0, slash);
}

// absent -> defaults, present=false; `withDescriptor` false: as ReadMetaIn's
DWORD ReadMeta(int fd, const std::string& hostPath, FileMeta& meta, bool withDescriptor = true);
// The same for the object at hostPath, a name in the open folder `dirFd` (by path when dirFd < 0).
// `withDescriptor` false: meta.sd stays empty and meta.keptSd holds the descriptor instead.
DWORD ReadMetaIn(int dirFd, const std::string& hostPath, FileMeta& meta, bool withDescriptor = true);
// The same through the file system's cache, valid while the file's change time stays what it was
// (every metadata write moves it); `st` is a fresh stat of the open file (fd >= 0) or of the
// object at hostPath (fd < 0, not following a final link).
// `withDescriptor` false: meta.sd stays empty (a hit hands the descriptor on in meta.keptSd).
// `keyed` (optional): set when what `meta` got is what the cache holds for `st` (found there, or
// read and kept), so that a later stat showing the same file and change time may trust it.
DWORD ReadMetaCached(CFileSystem& fs, int fd, const HostStat& st, FileMeta& meta, bool withDescriptor = true,
                     bool* keyed = nullptr);
// `dirFd` (optional): the object's folder, open, so that the read walks no path.
// `withDescriptor` false: meta.sd stays empty and meta.keptSd holds the descriptor, hit or miss.
DWORD ReadMetaCached(CFileSystem& fs, const std::string& hostPath, const HostStat& st, FileMeta& meta,
                     int dirFd = -1, bool withDescriptor = true);
// ReadMetaCached through the calling thread's machine, or ReadMeta without one; by `fd` (an open
// descriptor of the object) when one is given, else through its open folder `dirFd`, else by path.
// `fs` (optional): that machine's file system, when the caller has it at hand.
DWORD ReadMetaAt(const std::string& hostPath, const HostStat& st, FileMeta& meta, int fd = -1, int dirFd = -1,
                 CFileSystem* fs = nullptr);
// `stored` (optional) is false when the host file system keeps no user attributes. The header
// goes to "user.kav.meta" (small enough for the inode), the descriptor to "user.kav.sd"; a
// change of the descriptor the file holds (meta.stored) passes through the self-contained
// earlier form, so that a crash between the writes leaves either descriptor, never a header
// naming one the file does not hold.
DWORD WriteMeta(int fd, const std::string& hostPath, const FileMeta& meta, bool* stored = nullptr);
// The metadata of an open file and its changes: from the open's own copy when it holds its
// file's metadata (CFileObject::holdsMeta), else read and written at once. `now` writes through
// what the open holds as well; FlushObjectMeta writes what it holds, if anything changed (the
// write moves the file's change time, which retires what the cache kept of the file).
DWORD ReadObjectMeta(CFileObject& f, FileMeta& meta);
DWORD WriteObjectMeta(CFileObject& f, const FileMeta& meta, bool now = false);
DWORD FlushObjectMeta(CFileObject& f);
// Writes what an open holding its metadata holds, under its metaLock; clears metaDirty.
// ChangeObjectMeta and ChangeObjectMetaNow (below CFileObject) change the fields in place.
DWORD WriteHeldMeta(CFileObject& f);
// The host times of an open file (0 leaves one as it is): set at once, or kept on an open that
// holds its times (CFileObject::holdsTimes) until FlushObjectMeta. Returns the host's errno.
int SetObjectTimes(CFileObject& f, LONGLONG access, LONGLONG write);
// What an open that holds its times reports in place of the host's (which may lag behind).
struct FileInfo;
void HeldTimes(CFileObject& f, FileInfo& info);
// The digest a header names a descriptor by: the first bytes of its SHA-256.
SdDigest DescriptorDigest(const std::vector<BYTE>& sd);
// Forgets the descriptors this process keeps by digest (tests: a reader in a fresh process).
void ForgetKeptDescriptors();
// `sd` as a shared descriptor: the one the thread met lately with these bytes, else a copy;
// null when empty.
KeptDescriptor ShareDescriptor(const std::vector<BYTE>& sd);

// What the Win32 queries report, from the host's stat and our metadata.
struct FileInfo {
    DWORD attributes = 0;
    LONGLONG creationTime = 0, lastAccessTime = 0, lastWriteTime = 0, changeTime = 0;
    ULONGLONG size = 0, allocated = 0;
    ULONGLONG fileId = 0;
    DWORD links = 1;
    DWORD reparseTag = 0;
    bool directory = false;
};
FileInfo MakeInfo(const HostStat& st, const FileMeta& meta);
constexpr uint64_t kClusterSize = 4096;  // the unit a file's allocation is reported in

// ---- Links (Linux symlinks that carry a junction or symbolic link) -------------------------
struct LinkData {
    DWORD tag = 0;
    DWORD flags = 0;  // SYMLINK_FLAG_RELATIVE
    bool directory = false;
    std::u16string substituteName, printName;
    // What the folder had when it became a junction: NTFS keeps a folder's attributes and
    // descriptor when reparse data is added, and a Linux symlink has no room for them but its text.
    DWORD attributes = 0;   // besides FILE_ATTRIBUTE_REPARSE_POINT and FILE_ATTRIBUTE_DIRECTORY
    std::vector<BYTE> sd;  // self-relative; empty: the link has what its folder gives it
};
// The attributes a query reports for a link.
DWORD LinkAttributes(const LinkData& link);
std::string EncodeLink(const LinkData& link);
bool DecodeLink(const std::string& text, LinkData& link);
std::vector<BYTE> LinkToReparseBuffer(const LinkData& link);
DWORD ReparseBufferToLink(const BYTE* data, size_t size, LinkData& link);

// ---- Volumes and paths (paths.cpp, volumes.cpp) --------------------------------------------
struct Volume {
    std::u16string dosName;      // "C:" or "\\server\share" (as configured)
    std::u16string mountFolder;  // "C:\Mount\Data" for a volume mounted on a folder
    std::string hostRoot;
    bool isShare = false;
    // Shares whose folder holds this volume's folder or lies in it (CFileSystem::Boot): what
    // lies in a share's folder is the share's, whichever volume reaches it.
    std::vector<const Volume*> overlappingShares;
    int index = 0;  // \Device\HarddiskVolumeN
    DWORD serial = 0;
    std::u16string guidName;  // \\?\Volume{...}\ (shares have none)
    std::atomic<bool> unreachable{false};
    std::atomic<DWORD> slowMs{0};
    std::atomic<DWORD> delayPathMs{0};  // machine time, per call by path
    std::atomic<DWORD> delayReadMs{0};  // machine time, per read
    std::atomic<bool> full{false};
    std::mutex idLock;
    ULONGLONG nextId = 0, idLimit = 0;
    // hostRoot with every link followed, as an open file's own path names it; found once.
    std::once_flag realRootOnce;
    std::string realRoot;
};

struct ParsedPath {
    Volume* volume = nullptr;
    std::u16string full;  // canonical Windows path
    std::vector<std::u16string> components;
};

// The room of a destroyed result's folder path, kept by the thread for the next walk's result
// (paths.cpp): a result mostly lives for one open, and the next open walks at once, so the
// folder path of each walk is written into room already made.
void KeepParentRoom(std::string& room);
void TakeParentRoom(std::string& room);

// A field added here is reset by Clear() too.
struct Resolved {
    Resolved() = default;
    Resolved(const Resolved&) = default;
    Resolved(Resolved&&) = default;
    Resolved& operator=(const Resolved&) = default;
    Resolved& operator=(Resolved&&) = default;
    ~Resolved() {
        if (hostParent.capacity() > std::string().capacity()) KeepParentRoom(hostParent);
    }

    Volume* volume = nullptr;
    std::u16string path;  // canonical Windows path after links
    std::string host;
    std::string hostParent;
    bool exists = false;
    bool parentExists = false;
    char type = 0;  // HostStat::type of the final component when it exists
    bool stated = false;  // Resolve's check left the final object's lstat in `st`
    HostStat st;
    bool parentStated = false;  // a name not found: its folder's stat, taken for the miss
    HostStat parentSt;
    // Walk with probeFinal: the last name was not looked up, as its folder's listing is not
    // loaded; `host` holds it as given, for the caller to open. exists stays false.
    bool probe = false;

    // As a new result, its strings keeping their room: a caller walking again into the same
    // result allocates nothing for paths no longer than the ones it held. Sets every field.
    void Clear() {
        volume = nullptr;
        path.clear(), host.clear(), hostParent.clear();
        exists = parentExists = stated = parentStated = probe = false;
        type = 0;
        st = HostStat{}, parentSt = HostStat{};
    }
};

// The host folder of what a walk found, as FolderOfHost(r.host) gives it: the walk's own record
// of the folder where it has one, with no scan of the name for its separator.
inline std::string_view FolderOfResult(const Resolved& r) {
    const size_t n = r.hostParent.size();
    if (r.exists && n > 1 && n < r.host.size() && r.host[n] == '/') return r.hostParent;
    return FolderOfHost(r.host);
}

// The host's create flag for a new object in `r`'s folder: outside a folder shared by a group
// (set-group-id bit) it is its owner's alone. The folder's stat is at hand, so the host need
// not take it again to decide; 0 leaves the choice to the host.
inline unsigned PrivateUnlessGroupShared(const Resolved& r) {
    constexpr uint32_t kSetGroupId = 02000;
    return r.parentStated && !(r.parentSt.mode & kSetGroupId) ? host::kPrivate : 0u;
}

class CFileSystem;

// An open folder for the descriptor-relative calls a create makes in it (the folder's metadata,
// the create, the stamp after it), so the host walks the folder's path once instead of each
// time. Closed through the host that opened it when the last user lets go.
struct OpenFolder {
    kav::core::IHost* host = nullptr;
    int fd = -1;
    uint64_t dev = 0, ino = 0;
    // The file system's count of folder keeps when a thread last took it: those let go first
    // are the ones untaken longest.
    mutable std::atomic<uint64_t> taken{0};
    OpenFolder() = default;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder() {
        if (fd >= 0) host->Close(fd);
    }
};

// Directory listings by host path; names are looked up by their folded form.
class CDirCache {
    struct Listing;
    struct Shard;

public:
    struct Entry {
        std::string name;
        char type;
    };
    // Where a lookup found a folder's listing, or that none is held: the next lookup in the same
    // folder skips finding it again while no listing has been added, replaced or dropped since.
    struct Place {
        uint64_t version = 0;  // 0: not known
        std::shared_ptr<Listing> listing;
        Shard* shard = nullptr;  // the folder's, once a lookup found it: its path is not hashed again
    };
    // 0, or an errno when the directory cannot be listed. On a miss `dirStat` (optional) gets the
    // folder's stat the miss was decided on.
    // With `unlisted`, a folder whose listing is not held is not read: *unlisted says so.
    // `place` (optional): where the last lookup in `dir` by the same caller found its listing.
    int Lookup(const std::string& dir, std::u16string_view name, Entry* entry, bool* found,
               std::optional<HostStat>* dirStat = nullptr, bool* unlisted = nullptr, Place* place = nullptr);
    // The same for a name already folded to `key` (FoldNameKey's): not empty, ".", ".." nor
    // holding a '/'.
    int LookupKey(const std::string& dir, std::u16string_view name, std::string_view key, Entry* entry,
                  bool* found, std::optional<HostStat>* dirStat, bool* unlisted, Place* place);
    // `dirStat` (optional): the folder's stat, taken by the caller before this call; it becomes
    // the listing's stamp, which a change after it can only leave older than the folder's.
    // `dirFd` (optional): that folder, open, whose names are read without walking its path.
    int List(const std::string& dir, std::vector<Entry>& entries, const HostStat* dirStat = nullptr,
             int dirFd = -1);
    // `dirFd` (optional): the folder, open, to take its new stamp from without walking its path.
    // `stamped` (optional): the folder's stat the listing took as its new stamp; left alone when
    // it took none (no listing held, or the stat failed).
    void Added(const std::string& dir, const std::string& name, char type, int dirFd = -1,
               HostStat* stamped = nullptr);
    // A folder this process just made: known empty, so the first names looked up in it need no
    // read of it. `st` is the folder's stat after it was made.
    void MadeEmpty(const std::string& dir, const HostStat& st);
    void Removed(const std::string& dir, const std::string& name);
    // Removed from one folder, then Added to the other; within one folder its new stamp is
    // taken once.
    void Renamed(const std::string& fromDir, const std::string& fromName, const std::string& toDir,
                 const std::string& toName, char type);
    void Invalidate(const std::string& dir);
    // Drops `dir`'s listing and those of the folders below it.
    void InvalidateTree(const std::string& dir);
    // A name the listings held under `root` is gone or no longer a folder on the way to `host`
    // (another process removed or replaced it): the nearest folder above `host` that still
    // exists is the one whose listing was wrong, so its subtree is dropped, not the volume's.
    void InvalidateGone(const std::string& host, const std::string& root);
    // Moves whenever a name other than a plain file's could have left a listing (a remove, a
    // reload, an invalidation): a walk takes it before its first look-up.
    uint64_t Generation() const { return m_generation.load(std::memory_order_acquire); }
    // A folder a walk begun at `generation` found at host path `host` is still there: no name on
    // its path (its own included) has left a listing or changed since. Changes elsewhere, as in
    // another user's tree being deleted, leave it found.
    bool FolderHolds(std::string_view host, uint64_t generation) const;
    // Where FolderHolds looks for `host`'s changes, taken at the first check that needs them and
    // kept by the caller for the next ones (a thread's known folder is checked at every walk
    // through it). A path deeper than kMax is hashed at each check.
    struct PathMarks {
        static constexpr size_t kMax = 32;
        std::array<uint16_t, kMax> at{};
        size_t count = 0;
        bool taken = false;
    };
    bool FolderHolds(std::string_view host, PathMarks& marks, uint64_t generation) const;

private:
    // Blocks of one size for a listing's table nodes, taken from chunks that double up to a
    // limit: a folder read or filled allocates a chunk per many names instead of a block per
    // name, and a freed block is reused. The chunks go with the arena. Used by one thread at a
    // time: its listing's holder under its shard's lock, or its reader before it is kept.
    class NodeArena {
    public:
        static constexpr size_t kBlock = 96;  // a node of the table; a larger one is allocated alone
        NodeArena() = default;
        NodeArena(const NodeArena&) = delete;
        NodeArena& operator=(const NodeArena&) = delete;
        ~NodeArena() {
            for (void* chunk : m_chunks) ::operator delete(chunk);
        }
        void* Take() {
            if (!m_free) Grow();
            Free* block = m_free;
            m_free = block->next;
            return block;
        }
        void Give(void* p) noexcept { m_free = new (p) Free{m_free}; }

    private:
        struct Free {
            Free* next;
        };
        void Grow() {
            char* chunk = static_cast<char*>(::operator new(kBlock * m_nextChunk));
            m_chunks.push_back(chunk);
            for (size_t i = m_nextChunk; i-- > 0;) Give(chunk + i * kBlock);
            m_nextChunk = std::min<size_t>(m_nextChunk * 2, 64);
        }
        Free* m_free = nullptr;
        size_t m_nextChunk = 4;
        std::vector<void*> m_chunks;
    };
    template <typename T>
    struct ArenaAllocator {
        using value_type = T;
        static constexpr bool kFits = sizeof(T) <= NodeArena::kBlock && alignof(T) <= alignof(std::max_align_t);
        NodeArena* arena;
        explicit ArenaAllocator(NodeArena* a) noexcept : arena(a) {}
        template <typename U>
        ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}
        T* allocate(size_t n) {
            if (kFits && n == 1) return static_cast<T*>(arena->Take());
            return std::allocator<T>().allocate(n);
        }
        void deallocate(T* p, size_t n) noexcept {
            if (kFits && n == 1) return arena->Give(p);
            std::allocator<T>().deallocate(p, n);
        }
        template <typename U>
        bool operator==(const ArenaAllocator<U>& other) const noexcept {
            return arena == other.arena;
        }
    };
    using NameTable = std::unordered_map<std::string, Entry, NameKeyHash, std::equal_to<>,
                                         ArenaAllocator<std::pair<const std::string, Entry>>>;
    struct Listing {
        NodeArena arena;  // before the table, which gives its nodes back to it as it goes
        NameTable byName{NameTable::allocator_type(&arena)};  // by FoldHostName's key
        LONGLONG stamp = 0;   // folder change time the listing matches (FILETIME)
        LONGLONG readAt = 0;  // host real time of the last full read (FILETIME)
        bool ours = false;   // changed in place by our own creates, deletes and renames since
        bool assumed = false;  // never read: made empty by us (its stamp may be the machine clock's)
        uint64_t seen = 0;     // the folder's change count (Changes) as its read began
    };
    // What a miss in a listing is judged on, taken under its shard's lock.
    struct MissFacts {
        LONGLONG stamp = 0, readAt = 0;
        bool ours = false, assumed = false;
        size_t names = 0;
    };
    static MissFacts FactsOf(const Listing& listing) {
        return {listing.stamp, listing.readAt, listing.ours, listing.assumed, listing.byName.size()};
    }
    static bool MissTrusted(const MissFacts& listing, const HostStat& folder, LONGLONG now);
    std::shared_ptr<Listing> Load(const std::string& dir, int* err, HostStat* dirStat, const HostStat* known = nullptr,
                                  int dirFd = -1);
    void Touch(const std::string& dir, Listing& listing, int dirFd, HostStat* stamped = nullptr);
    // The folder at `path` and everything below it may no longer be where walks found it. Called
    // before the listings show the change (under the lock of the shard whose listing changes).
    void Changed(std::string_view path);
    // As Changed for every path (a shard emptied: its folders' names are no longer compared).
    void ChangedAll();
    // Known folders are reached through folders (and the links a walk follows), never through a
    // plain file: a file's name going or changing leaves every one of them right, so the many
    // files users copy into place (a rename over the old one) and delete at once do not send
    // every other user's walks back to the root.
    static bool MayHoldKnownFolders(char type) { return type != 'f'; }
    // Erases `key` from `dir`'s listing, a change to its path unless the name was a plain file's.
    void LeavesListing(const std::string& dir, Listing& listing, const std::string& key);
    // A name listed in `dir` takes `now` in place of what it was, a change to its path unless
    // that was a plain file's.
    void Relist(const std::string& dir, Entry& held, Entry now);
    // The listings are kept in shards by folder path, each under its own lock: users working in
    // their own trees at once seldom meet on one lock, and dropping one user's subtree leaves the
    // others' listings where they are. Each shard also orders its folders by path, so a subtree
    // is found without visiting the rest.
    struct Shard {
        std::mutex lock;
        std::unordered_map<std::string, std::shared_ptr<Listing>, NameKeyHash, std::equal_to<>> dirs;
        std::set<std::string_view> ordered;  // the keys of `dirs` (its nodes never move)
        uint64_t version = 0;  // moves whenever a listing is added, replaced or dropped
        // Our own changes to the folders of the shard, counted by folder hash (folders sharing
        // a count only cost each other a read kept for its caller alone): a read that a change
        // overtook may lack it, and a later change's stamp would make the listing look current.
        static constexpr size_t kCounts = 64;
        std::array<std::atomic<uint64_t>, kCounts> changes{};
        // Every folder on the paths of the shard's folders (their own included), as a bit by
        // path hash, set as a folder comes and cleared only as the shard is emptied: a subtree
        // whose bit is clear has no folder here, and its drop passes the shard by unlocked.
        // Bits enough that a removed folder's drop seldom takes a lock of a shard holding none
        // of it: a profile's deletion drops each of its folders in turn.
        static constexpr size_t kPathBits = 32768;
        std::array<std::atomic<uint64_t>, kPathBits / 64> paths{};
    };
    // Sets the bits of `dir`'s path in the shard, before the listing comes.
    static void MarkPaths(Shard& shard, std::string_view dir);
    static bool HoldsPath(const Shard& shard, uint64_t pathHash);
    static constexpr int kShardBits = 7;
    static constexpr size_t kShards = size_t{1} << kShardBits;
    // Shards enough that fifty users' walks seldom meet on one lock: a wait on a loaded host
    // is a sleep of milliseconds, however short the hold. The shard is the hash's top bits: a
    // product's bit moves only with its factors' bits at or below it, so only the top ones move
    // with every byte of the path's last word (bits 40 to 46 missed its last characters, and a
    // cache's folders "f00" to "fzz" all met in one shard, which overflowed and was emptied).
    Shard& ShardOf(std::string_view dir) {
        return m_shards[NameKeyHash{}(dir) >> (std::numeric_limits<size_t>::digits - kShardBits)];
    }
    std::atomic<uint64_t>& ChangeCount(Shard& shard, std::string_view dir) {
        return shard.changes[(NameKeyHash{}(dir) >> 20) % Shard::kCounts];
    }
    // Moves with every change of ours to `dir` and every drop of a subtree holding it.
    uint64_t Changes(Shard& shard, std::string_view dir) {
        return ChangeCount(shard, dir).load(std::memory_order_acquire) + TreeDrops(dir);
    }
    // Under the shard's lock, before the listing held (if any) takes the change.
    void Changing(Shard& shard, std::string_view dir) {
        ChangeCount(shard, dir).fetch_add(1, std::memory_order_acq_rel);
    }
    // Subtrees dropped, whose folders are not known one by one, counted by the hash of the
    // subtree's path (subtrees sharing a count only cost each other a read kept for its caller
    // alone): a read sums the counts of every folder on its path, itself included.
    static constexpr size_t kTreeCounts = 1024;
    std::array<std::atomic<uint64_t>, kTreeCounts> m_trees{};
    uint64_t TreeDrops(std::string_view dir) const;
    // A version no other shard of this cache holds: a place found in one shard never passes
    // for one of another.
    void Moved(Shard& shard) { shard.version = m_versions.fetch_add(1, std::memory_order_relaxed); }
    // `dir`'s slot in its shard, made (and ordered) when new; a full shard is emptied first.
    // Called under the shard's lock.
    std::shared_ptr<Listing>& Slot(Shard& shard, const std::string& dir);
    // Drops a folder's listing, moved into `gone` to be freed after the shard's lock.
    void Erase(Shard& shard, decltype(Shard::dirs)::iterator it, std::vector<std::shared_ptr<Listing>>& gone);
    // Puts a fresh read of `dir` in place of the listing held, if any, unless a change of ours in
    // `dir` came while it was read. Called under the shard's lock; gives back the listing it let
    // go (the one held, or the read kept out), for the caller to free after the lock.
    std::shared_ptr<Listing> Replace(Shard& shard, const std::string& dir, std::shared_ptr<Listing> fresh);
    std::atomic<uint64_t> m_versions{1};
    std::array<Shard, kShards> m_shards;
    // `dir`'s listing: through `place` while it holds, else found in the table and kept in
    // `place` (optional). Called under the shard's lock.
    const std::shared_ptr<Listing>* Held(Shard& shard, const std::string& dir, Place* place);
    // Where this thread last added a name: a folder being filled gets its names one after
    // another, each skipping the search of the table by its path. `cache` tells caches apart
    // (no address is reused for it).
    struct LastAdded {
        uint64_t cache = 0;
        std::string dir;
        Place place;
    };
    static LastAdded& LastAddedListing();
    const uint64_t m_id = NewUniqueId();
    std::atomic<uint64_t> m_generation{0};
    // The generation of the last change to the paths of each hash (paths sharing one only cost
    // each other a walk from the root), and of the last change to all of them.
    static constexpr size_t kPathChanges = 16384;
    std::array<std::atomic<uint64_t>, kPathChanges> m_pathChanged{};
    std::atomic<uint64_t> m_allChanged{0};
};

// ---- File objects (fileobj.cpp) -------------------------------------------------------------
// What the opens of one file in this process share: how many there are, whether the file is
// delete pending, whether one of them shared delete. One word, so that an open or a close
// changes it without a lock.
struct FileNode {
    static constexpr uint32_t kDeletePending = 1u << 30, kShareDeleteSeen = 1u << 31;
    static constexpr uint32_t kOpens = kDeletePending - 1;
    std::atomic<uint32_t> state{0};
    std::mutex lock;  // orders dispositions set through handles, with the metadata they change

    bool DeletePending() const { return state.load(std::memory_order_acquire) & kDeletePending; }
    void SetDeletePending(bool pending) {
        if (pending)
            state.fetch_or(kDeletePending, std::memory_order_acq_rel);
        else
            state.fetch_and(~kDeletePending, std::memory_order_acq_rel);
    }
    void Opened(bool sharesDelete) {
        const uint32_t seen = sharesDelete ? kShareDeleteSeen : 0;
        uint32_t s = state.load(std::memory_order_relaxed);
        while (!state.compare_exchange_weak(s, (s + 1) | seen, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        }
    }
    // One open gone (`deleteOnClose`: it asked for the delete). The state before; the last open
    // out takes the delete-pending mark with it.
    uint32_t Closed(bool deleteOnClose) {
        uint32_t s = state.load(std::memory_order_relaxed), next;
        do {
            next = (s - 1) | (deleteOnClose ? kDeletePending : 0);
            if (!(next & kOpens)) next &= ~kDeletePending;
        } while (!state.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_relaxed));
        return s | (deleteOnClose ? kDeletePending : 0);
    }
};

class CFileObject : public kav::core::KObject {
public:
    CFileObject() : KObject(kav::core::ObjectType::File) {}
    ~CFileObject() override;
    void OnLastHandleClosed() override;
    DWORD QuerySecurity(std::vector<BYTE>& descriptor) override;
    DWORD ReplaceSecurity(const std::vector<BYTE>& descriptor) override;

    // Current host path (follows renames of the open file).
    std::string HostPath() const;
    // Closes the descriptor once, deleting the file when it was the last open of a
    // delete-pending file anywhere.
    void Closed();

    std::weak_ptr<CFileSystem> fs;
    Volume* volume = nullptr;
    std::shared_ptr<FileNode> node;
    int fd = -1;
    std::u16string path;
    std::string hostPath;
    DWORD access = 0, share = 0, flags = 0;
    bool directory = false;
    bool link = false;  // opened with FILE_FLAG_OPEN_REPARSE_POINT on a junction or symbolic link
    bool deleteOnClose = false;
    // A named stream's open: `fd` is the stream's data, `base` the open of its file (attributes,
    // times and id come from there), `stream` its name as stored.
    std::shared_ptr<CFileObject> base;
    std::u16string stream;
    // The file as the open found or made it (fstat after the share locks, metadata as then), so
    // a copy reads neither again. An open that writes nothing keeps no descriptor there.
    HostStat openStat;
    FileMeta openMeta;
    // openMeta is what the metadata cache holds for openStat's file and change time: while a stat
    // of the open file shows both unchanged, it answers a query as the cache would, without the
    // cache's look-up (its table misses the processor's caches on a pass over a tree).
    bool openMetaKeyed = false;
    // An open that made its file and shares it with nobody holds the file's metadata: openMeta
    // stays current and the changes wait there (dirty) until the open sets or removes a reparse
    // point, flushes or closes, so a file made in several steps is written once. Other opens can
    // only read attributes meanwhile, and see the file as it was made.
    bool holdsMeta = false;
    std::mutex metaLock;  // guards openMeta, metaDirty and the held times below
    bool metaDirty = false;
    // An open that made its file to set a reparse point on it (a stub: made shared with nobody,
    // with FILE_FLAG_OPEN_REPARSE_POINT) also holds what the create would write: its metadata
    // (dirty from the start, written whole with the tag) and the host times, which each step
    // (size, times) only moves here and the close sets once. A kill before the first write
    // leaves a file without metadata, as a create killed before its own write always did.
    bool holdsTimes = false;
    bool timesDirty = false;
    LONGLONG heldAccessTime = 0, heldWriteTime = 0;
    std::mutex lock;  // guards the fields below
    LONGLONG position = 0;
    bool written = false;
    LONGLONG fixedWriteTime = 0;  // set by SetFileTime: writes stop moving the time
    bool closed = false;
    // Its last name (a folder's only one) went through this open, so its close frees its blocks.
    bool unlinked = false;
};

// A change of the fields an open file's metadata holds, written as WriteObjectMeta writes without
// `now`: made in place where the open holds the metadata (no copy of its descriptor and reparse
// data per change: a stub takes several), else read, changed and written at once.
template <class Change>
DWORD ChangeObjectMeta(CFileObject& f, Change change) {
    if (f.holdsMeta) {
        std::lock_guard<std::mutex> g(f.metaLock);
        change(static_cast<FileMetaFields&>(f.openMeta));
        f.metaDirty = true;
        return ERROR_SUCCESS;
    }
    FileMeta meta;
    ReadObjectMeta(f, meta);
    change(static_cast<FileMetaFields&>(meta));
    return WriteObjectMeta(f, meta);
}

// The same written through at once, as WriteObjectMeta with `now`. `change` may refuse with an
// error before it changes anything; a write that fails leaves what the open held as it was.
template <class Change>
DWORD ChangeObjectMetaNow(CFileObject& f, Change change) {
    if (f.holdsMeta) {
        std::lock_guard<std::mutex> g(f.metaLock);
        FileMetaFields before = f.openMeta;
        if (DWORD rc = change(static_cast<FileMetaFields&>(f.openMeta))) return rc;
        DWORD rc = WriteHeldMeta(f);
        if (rc) static_cast<FileMetaFields&>(f.openMeta) = std::move(before);
        return rc;
    }
    FileMeta meta;
    ReadObjectMeta(f, meta);
    if (DWORD rc = change(static_cast<FileMetaFields&>(meta))) return rc;
    return WriteObjectMeta(f, meta, true);
}

// The memory the create path uses again (objectmemory.cpp), kept by the calling thread: a new
// file object in a block a closed one left; the room of a closed object's strings, kept by
// KeepObjectRooms and taken for a new walk's result and a new file's descriptor.
std::shared_ptr<CFileObject> NewFileObject();
void KeepObjectRooms(std::u16string& path, std::string& host, std::vector<BYTE>& sd);
void TakePathRooms(Resolved& r);
void TakeDescriptorRoom(std::vector<BYTE>& sd);

class CFindObject : public kav::core::KObject {
public:
    CFindObject() : KObject(kav::core::ObjectType::FindFile) {}
    std::weak_ptr<CFileSystem> fs;  // the listing's, for the metadata cache of its entries
    std::string hostDir;
    std::shared_ptr<const OpenFolder> folder;  // hostDir, open, to stat its entries through
    // hostDir as FindFirstFileW found it: "." and ".." report it, as a listing's first buffer
    // holds them as of the query.
    std::optional<HostStat> dirStat;
    std::vector<std::pair<std::string, char>> entries;  // host names ("." and ".." included)
    std::vector<std::u16string> shortNames;
    size_t next = 0;
    bool volumes = false;  // FindFirstVolumeW enumeration
    std::vector<std::u16string> volumeNames;
    bool streams = false;  // FindFirstStreamW enumeration: names (":name:$DATA") and sizes
    std::vector<std::pair<std::u16string, ULONGLONG>> streamList;
};

// ---- The machine's file system ----------------------------------------------------------------
class CFileSystem : public IFileFaults, public std::enable_shared_from_this<CFileSystem> {
public:
    explicit CFileSystem(kav::core::CMachine& machine);
    ~CFileSystem() override;
    DWORD Boot();

    kav::core::CMachine& Machine() { return m_machine; }
    CDirCache& Cache() { return m_cache; }

    // Paths.
    DWORD FullPath(std::u16string_view path, std::u16string& full);
    DWORD FullPath(std::u16string_view path, std::u16string& full, std::vector<std::u16string>& parts);
    DWORD Parse(std::u16string_view path, ParsedPath& parsed);
    // `probeFinal`: as Walk's, the name tried with the stat Resolve takes anyway.
    DWORD Resolve(std::u16string_view path, bool followFinal, Resolved& out, bool probeFinal = false);
    // Resolve without the staleness check, for callers whose next host call verifies the result.
    // `probeFinal`: a last name whose folder has no listing loaded is left to the caller to try
    // on the host as given (Resolved::probe); only a miss there needs the listing.
    DWORD Walk(std::u16string_view path, bool followFinal, Resolved& out, bool probeFinal = false);
    DWORD Enter(Volume* volume);  // fault switches: unreachable share, slow share
    Volume* VolumeByDos(std::u16string_view dos);
    Volume* VolumeByIndex(int index);
    Volume* VolumeByGuid(std::u16string_view guid);
    std::vector<Volume*> Volumes();
    // The volume whose folder holds `host` (a path the resolver made, or an open file's own path,
    // every link followed); null when none does.
    Volume* VolumeOfHost(std::string_view host);
    ULONGLONG AllocateFileId(Volume* volume);
    // The folder at `host`, open, when it is still the folder `st` (a fresh stat by path)
    // describes: a folder another process renamed away is never used in place of the one now
    // at its path. Null when it cannot be opened; the caller then uses paths.
    std::shared_ptr<const OpenFolder> Folder(const std::string& host, const HostStat& st);
    // Keeps a folder this process just made and opened, for the creates that follow in it.
    void KeepFolder(const std::string& host, std::shared_ptr<const OpenFolder> folder);
    // Lets go of the folder kept for `host`, just removed: closed by the thread that removed it.
    void ForgetFolder(const std::string& host);
    // Removes the volume store's record of the folder at `host`, just removed: a record there is
    // found by the folder's path alone, so nothing else would ever remove it.
    void ForgetFolderRecord(const std::string& host);
    // A folder this process just made at `path` (its host folder `host`), found by a walk begun
    // at listing generation `generation`: paths in it then take the known-folder walk at once.
    void KeepMadeFolder(std::u16string_view path, Volume* volume, const std::string& host, uint64_t generation) {
        KeepKnownFolder(path, volume, host, generation, true);
    }
    bool ShortNames() const { return m_shortNames; }

    // Metadata cache keyed by file, checked against the change time. A record is kept only when
    // `st` was taken before the read and its change time was older than a tick of the host clock
    // as the read began: a stat taken after a write of ours may show another process's change made
    // in between, and a change in the tick of `st` after a read began would not move it.
    // `withDescriptor` false leaves meta.sd empty; `sharedDescriptor` then hands the descriptor on
    // in meta.keptSd, as a read asked for no copy does.
    // A record taken from a folder's record of its entries answers only a caller that reached
    // the file by a name in that folder (`folder`, its host path): whoever can write a folder's
    // record could name any file in it. Once so reached, the record answers every caller.
    bool CachedMeta(const HostStat& st, FileMeta& meta, bool withDescriptor = true, bool sharedDescriptor = false,
                    std::string_view folder = {});
    // The delete-pending mark of the cached metadata, when the cache has it for `st` (not from a
    // folder's record).
    bool CachedDeletePending(const HostStat& st, bool& pending);
    // A record read without its descriptor (meta.keptSd) keeps the one the read found. `readAt`:
    // the host's real time taken after `st` and before the read.
    void StoreMeta(const HostStat& st, const FileMeta& meta, LONGLONG readAt);
    // True when metadata read at `before` still holds at `now` (both fresh stats of one open
    // file): the change time has not moved and is older than a tick of the host clock (`h`'s,
    // the host the caller opened through).
    bool MetaUnchanged(const HostStat& before, const HostStat& now, kav::core::IHost& h) const;
    // True when metadata read at host real time `readAt` still holds at `now` (a fresh stat of
    // the open file read through, taken after the read): its last change is older than the
    // read by more than a tick of the host clock, so no change came between them.
    bool MetaReadSince(LONGLONG readAt, const HostStat& now) const;
    bool HasCachedMeta(const HostStat& st);
    // A miss of the cache for the file at host path `hostPath`, stated as `st`, about to be read
    // from the file (metaindex.cpp). Once a walk is under way (many settled names missed), the
    // first miss in a folder puts the folder's record of its entries' metadata, when it has one,
    // in the cache, and it may answer (true, `meta` then as CachedMeta's with the same switches);
    // a miss in another folder writes the record of the one the walk left, when it read names
    // there by name (where a record was read, an eighth of its entries). Without `mayLoad` the
    // miss is counted and a record already read may answer, but none is read for it.
    bool IndexedMeta(const std::string& hostPath, const HostStat& st, FileMeta& meta, bool withDescriptor,
                     bool sharedDescriptor, bool mayLoad = true);

    // Files opened with FILE_FLAG_DELETE_ON_CLOSE, noted under the machine root while open so that
    // a holder killed before its close still has its file deleted by the next boot.
    void NoteDeleteOnClose(const HostStat& st, const std::string& host);
    void ForgetDeleteOnClose(const HostStat& st);
    void FinishDeletesOnClose();  // boot step

    // File nodes shared by every open of one file in this process.
    std::shared_ptr<FileNode> Node(uint64_t dev, uint64_t ino);

    // Hooks.
    // By altitude, highest first; a snapshot, which filters added or removed later leave as it is.
    std::shared_ptr<const std::vector<IFileSystemFilter*>> Filters();
    DWORD AddFilter(IFileSystemFilter* filter, ULONG altitude);
    void RemoveFilter(IFileSystemFilter* filter);
    ULONG AddSink(FileChangeSink sink);
    void RemoveSink(ULONG cookie);
    void Notify(FileChange change, const std::u16string& path, bool directory,
                const std::u16string& newPath = {});
    bool HasSinks() const { return m_sinkCount.load() > 0; }
    IFileOperationHook* OperationHook() const { return m_operationHook.load(std::memory_order_acquire); }
    void SetOperationHook(IFileOperationHook* hook) {
        m_operationHook.store(hook, std::memory_order_release);
    }
    SynchronousIoCanceller Canceller();
    void SetCanceller(SynchronousIoCanceller canceller);

    // IFileFaults
    DWORD SetUnreachable(const std::u16string& root, bool unreachable) override;
    void SetSlow(const std::u16string& root, DWORD delayMs) override;
    DWORD SetDelays(const std::u16string& root, DWORD perPathCallMs, DWORD perReadMs) override;
    std::vector<VolumeFaults> FaultsInForce() override;
    void SetFull(const std::u16string& root, bool full) override;
    DWORD HoldOpen(const std::u16string& path, DWORD desiredAccess, DWORD shareMode) override;
    void Release(const std::u16string& path) override;
    void ClearAll() override;

private:
    DWORD WalkNames(std::u16string_view path, bool followFinal, Resolved& out, bool probeFinal);
    // The folders of plain drive paths (C:\a\b\name: nothing to normalise, no link on the
    // way) as the last walk found them, by folded Windows path, while the listings that found
    // them are unchanged: a walk then looks up only the last name.
    struct KnownFolder {
        Volume* volume = nullptr;
        std::string host;
        uint64_t generation = 0;
        CDirCache::PathMarks marks;  // host's, taken by a thread's first check that needs them
    };
    // False when the path is not one of them (or its folder is not known): the full walk then runs.
    bool WalkKnownFolder(std::u16string_view path, bool followFinal, Resolved& out, DWORD* rc, bool probeFinal);
    // Makes the folder of `path`'s last name known through its own known folder; false when it
    // is not a folder found there.
    bool KnowFolderOf(std::u16string_view path);
    // `whole`: the path names the folder itself, not a name in it.
    void KeepKnownFolder(std::u16string_view path, Volume* volume, const std::string& host, uint64_t generation,
                         bool whole = false);
    void KeepFoundFolder(std::u16string_view folderKey, std::u16string_view name, Volume* volume,
                         const std::string& host, uint64_t generation);
    // Adds `key` (folded), emptying its part first when the part is full.
    void RememberKnownFolder(std::u16string key, KnownFolder folder);
    // The known folders of the paths the last walks of this thread began with (`folder`, a
    // path up to its last backslash as given): a tree is copied folder by folder, each copy
    // alternating between a source and a target folder, and each new folder is listed and made
    // from its parent, so the next path most often names a file in one of a few folders. `fs`
    // tells file systems apart (no address is reused for it).
    struct LastKnownFolder {
        uint64_t fs = 0;
        uint64_t used = 0;  // the thread's walk count when last found: the oldest is replaced
        std::u16string folder;
        KnownFolder known;
        CDirCache::Place place;
    };
    struct LastKnownFolders {
        LastKnownFolder slots[4];
        uint64_t walks = 0;
        size_t recent = 0;  // the slot the last walk took, asked first: a pass goes folder by folder
    };
    static LastKnownFolders& LastKnown();
    // In parts by the key's hash, each lock on a cache line of its own: every user's walk into a
    // folder it has not walked lately looks one up, and every folder found is kept; with one lock,
    // ten users copying at once queued on it behind a holder run off its core.
    using KnownMap = std::unordered_map<std::u16string, KnownFolder, FoldedKeyHash, SameFoldedKey>;
    struct alignas(64) KnownPart {
        std::mutex lock;
        KnownMap folders;  // under lock
    };
    static constexpr size_t kKnownParts = 16;
    std::array<KnownPart, kKnownParts> m_knownParts;
    KnownPart& KnownPartOf(const std::u16string& key) {
        return m_knownParts[PartOfHash<kKnownParts>(FoldedKeyHash{}(key))];
    }
    const uint64_t m_id = NewUniqueId();
    Volume* FaultVolume(const std::u16string& root);
    // Delete-on-close notes: slot files under the machine root, each held open (and one byte of it
    // locked) by the process that keeps it, written in place for every note; a slot let go keeps
    // its last note until the next. A file that held data is never removed at a lock's release (a
    // host that discards freed blocks waits for the disk at each removal).
    struct NoteSlot {
        int fd = -1;
        std::string path;
    };
    static std::string DeleteOnCloseKey(const HostStat& st);
    std::string NotesFolder() const;
    bool NewNoteSlot(NoteSlot& slot);  // under m_noteLock
    bool FinishNotedDelete(const std::string& key, const std::string& path);
    void CloseNoteSlots();
    std::mutex m_noteLock;
    std::vector<NoteSlot> m_freeSlots;
    std::unordered_map<std::string, NoteSlot> m_usedSlots;  // by DeleteOnCloseKey
    unsigned m_slotsMade = 0;
    DWORD AddVolume(std::u16string dos, std::u16string mountFolder, const std::string& host, bool share);

    kav::core::CMachine& m_machine;
    CDirCache m_cache;
    std::mutex m_lock;
    std::vector<std::unique_ptr<Volume>> m_volumes;
    bool m_shortNames = false;
    bool m_hasMountFolders = false;
    // Metadata by (device, inode), open addressed: a slot is empty while its inode is 0 (no
    // file has it). A slot holds the key, the change time it was read at and where its record
    // is: a listed tree adds a slot per name, and the table, grown and probed for each, stays a
    // few megabytes where records in the slots made it twenty, most of it zeroed room. The
    // descriptor is the one the process keeps, shared, not a copy per file.
    struct MetaSlot {
        uint64_t dev = 0, ino = 0;
        LONGLONG ctime = 0;
        size_t record = 0;  // in its part's records
    };
    struct MetaRecord {
        FileMetaFields meta;
        KeptDescriptor sd;
        // The host folder whose record of its entries gave this one, until a caller reached the
        // file by a name there; null for a record read from the file itself.
        std::shared_ptr<const std::string> folder;
    };
    // The metadata cache's and the file nodes' tables are keyed alike. Inode numbers come in
    // runs: mixed, so that a run does not fill one stretch of a table.
    struct FileKey {
        uint64_t dev = 0, ino = 0;
        size_t Hash() const {
            const uint64_t h = (ino ^ (dev << 32 | dev >> 32)) * 0x9E3779B97F4A7C15ull;
            return static_cast<size_t>(h ^ (h >> 29));
        }
        // A table kept in parts: the part from the hash's high bits, the slot in it from the low.
        size_t Part(size_t parts) const { return static_cast<size_t>((static_cast<uint64_t>(Hash()) >> 32) % parts); }
    };
    struct MetaSlotKeys {
        using Key = FileKey;
        static size_t Hash(const FileKey& k) { return k.Hash(); }
        static bool Free(const MetaSlot& s) { return s.ino == 0; }
        static bool Holds(const MetaSlot& s, const FileKey& k) { return s.ino == k.ino && s.dev == k.dev; }
        static void Claim(MetaSlot& s, const FileKey& k) { s.dev = k.dev, s.ino = k.ino; }
        static FileKey KeyOf(const MetaSlot& s) { return {s.dev, s.ino}; }
    };
    // A part of the cache: its slots, and its records in blocks that never move (a slot's record
    // is added with it and lives until the part starts again). Each part has its own lock, on its
    // own cache line: a look-up is a few instructions, the descriptor is copied outside it, a
    // growth comes once in thousands of stores; many users' logons would otherwise queue on one.
    struct alignas(64) MetaPart {
        // Blocks of 4, 8 and 16 records, then of 32: a process that meets a few hundred files
        // spread over 256 parts makes small blocks, not 256 large zeroed ones.
        static constexpr size_t kBlock = 32;
        static constexpr size_t kSmall = 28;  // records in the three small blocks
        kav::core::CSpinLock lock;
        kav::core::CSlotTable<MetaSlot, MetaSlotKeys> slots;  // and the records: under lock
        std::vector<std::unique_ptr<MetaRecord[]>> blocks;
        static size_t BlockSize(size_t b) { return b < 3 ? size_t{4} << b : kBlock; }
        static size_t BlockOf(size_t i, size_t* pAt) {
            if (i >= kSmall) {
                *pAt = (i - kSmall) % kBlock;
                return 3 + (i - kSmall) / kBlock;
            }
            const size_t j = i + 4, b = static_cast<size_t>(std::bit_width(j)) - 3;
            *pAt = j - (size_t{4} << b);
            return b;
        }
        MetaRecord& Record(size_t i) {
            size_t at = 0;
            const size_t b = BlockOf(i, &at);
            return blocks[b][at];
        }
        MetaRecord& AddRecord(size_t i);  // record i, the one after the last added
        void Reset(size_t size);          // every slot free, every record let go
    };
    MetaPart& MetaPartOf(const HostStat& st);
    // How a record taken from a folder's record is used by a caller naming that folder: the file
    // reached by a name there (the record then answers every caller), or the folder's own record
    // written again from it (the record stays the folder's).
    enum class FolderRecordUse { kReachedByName, kRecordedAgain };
    // Under part.lock; null when not cached for st, or when the record is a folder record's and
    // `folder` is not that folder.
    static MetaRecord* FindMeta(MetaPart& part, const HostStat& st, std::string_view folder = {},
                                FolderRecordUse use = FolderRecordUse::kReachedByName);
    bool CachedMetaAs(const HostStat& st, FileMeta& meta, bool withDescriptor, bool sharedDescriptor,
                      std::string_view folder, FolderRecordUse use);
    void StoreMetaSlot(const HostStat& st, const FileMetaFields& meta, KeptDescriptor sd,
                       std::shared_ptr<const std::string> folder = nullptr);
    // File nodes by (device, inode), open addressed: a slot is empty while its node is null. The
    // nodes of closed files stay until the table is half full; a sweep then keeps the held ones
    // and puts the others aside, node and all, for the next files opened (a copy opens two new
    // files for each one it copies), so that an open takes neither an allocation nor a free.
    struct NodeSlot {
        uint64_t dev = 0, ino = 0;
        std::shared_ptr<FileNode> node;
    };
    struct NodeSlotKeys {
        using Key = FileKey;
        static size_t Hash(const FileKey& k) { return k.Hash(); }
        static bool Free(const NodeSlot& s) { return !s.node; }
        static bool Holds(const NodeSlot& s, const FileKey& k) { return s.dev == k.dev && s.ino == k.ino; }
        static void Claim(NodeSlot& s, const FileKey& k) { s.dev = k.dev, s.ino = k.ino; }
        static FileKey KeyOf(const NodeSlot& s) { return {s.dev, s.ino}; }
    };
    // In parts by the key's hash, each lock on a cache line of its own: every open of every
    // user's thread takes one, and a part's sweep holds up only the opens that fall in that part.
    struct alignas(64) NodePart {
        kav::core::CSpinLock lock;  // a look-up is a few instructions; a sweep comes once in thousands
        kav::core::CSlotTable<NodeSlot, NodeSlotKeys> slots;  // and spares: under lock
        std::vector<std::shared_ptr<FileNode>> spares;
        void Sweep();
    };
    static constexpr size_t kNodeParts = 16;
    std::array<NodePart, kNodeParts> m_nodeParts;
    NodePart& NodePartOf(uint64_t dev, uint64_t ino) {
        return m_nodeParts[FileKey{dev, ino}.Part(kNodeParts)];
    }
    // In parts by the folder's path, each lock on a cache line of its own: each user's copy looks
    // up or keeps a folder at every folder it fills, and with one lock for all, ten users copying
    // at once queued on it.
    struct alignas(64) FolderPart {
        std::mutex lock;
        std::unordered_map<std::string, std::shared_ptr<const OpenFolder>> folders;  // under lock
    };
    static constexpr size_t kFolderParts = 4;
    std::array<FolderPart, kFolderParts> m_folderParts;
    FolderPart& FolderPartOf(std::string_view hostPath) {
        return m_folderParts[PartOfHash<kFolderParts>(NameKeyHash{}(hostPath))];
    }
    std::atomic<uint64_t> m_folderKeeps{0};  // moved under a part's lock
    // In parts chosen by the key's hash, each growing (and starting again) on its own: a tree of
    // thousands of files grows the cache by a part at a time, never clearing and moving the
    // whole table at once.
    static constexpr size_t kMetaParts = 256;
    std::array<MetaPart, kMetaParts> m_metaParts;  // each at most half used
    // Settled misses by host folder (metaindex.cpp): the files of each met so far, by name or in
    // its record, and how many were read by name since its record was last written.
    struct MetKey {
        uint64_t dev = 0, ino = 0;
        LONGLONG ctime = 0;
    };
    struct FolderMisses {
        uint64_t lastIno = 0;  // a name asked again is not another miss
        bool loaded = false;   // its record read (once a process)
        bool inStore = false;  // ... from the store
        size_t reads = 0;
        size_t recorded = 0;  // entries of the record read or last written
        std::vector<MetKey> files;
    };
    // In parts by the folder's hash, each lock on a cache line of its own: every user's walk takes
    // one at each name it meets, and with one lock for all, ten users copying at once waited on it
    // for a third of their lock waits (a holder run off its core held up every other walk).
    struct alignas(64) IndexPart {
        std::mutex lock;
        using Misses = std::unordered_map<std::string, FolderMisses, NameKeyHash, std::equal_to<>>;
        Misses misses;  // under lock
        size_t metKeys = 0;  // files kept in misses; under lock
    };
    static constexpr size_t kIndexParts = 16;
    std::array<IndexPart, kIndexParts> m_indexParts;
    IndexPart& IndexPartOf(std::string_view folder) {
        return m_indexParts[PartOfHash<kIndexParts>(NameKeyHash{}(folder))];
    }
    std::atomic<uint64_t> m_settledMisses{0};  // only ever compared with kWalkMisses
    // Where a thread's last miss was, in the file system `fs` (its m_id): a walk leaves a folder
    // when its own thread goes on to another, so users walking their trees at once do not make
    // each other leave (and write a small folder's record again) at every name.
    struct WalkPlace {
        uint64_t fs = 0;
        std::string folder;
    };
    static WalkPlace& Walking();
    // The record of `folder` from what the cache holds of `files` (met there, as they were then);
    // `inStore`: the one read before was the store's.
    void WriteFolderRecord(const std::string& folder, std::vector<MetKey> files, bool inStore);
    bool OpenHere(const HostStat& st);  // an open of this process holds the file
    std::vector<std::pair<ULONG, IFileSystemFilter*>> m_filters;
    // What Filters() hands out, made again at each change (under m_lock), so a create copies none.
    std::shared_ptr<const std::vector<IFileSystemFilter*>> m_filterList =
        std::make_shared<const std::vector<IFileSystemFilter*>>();
    // Which list m_filterList is, unique in the process: a thread keeps the list it took last
    // and takes it again without the lock while the stamp stays.
    std::atomic<uint64_t> m_filterStamp{NewUniqueId()};
    void FiltersChanged();
    std::map<ULONG, FileChangeSink> m_sinks;
    std::atomic<int> m_sinkCount{0};
    std::atomic<IFileOperationHook*> m_operationHook{nullptr};
    SynchronousIoCanceller m_canceller;
    ULONG m_nextCookie = 1;
    std::map<std::u16string, std::vector<std::shared_ptr<CFileObject>>> m_holds;
};

// The current machine's file system, booted on first use; null (with SetLastError) when the
// calling thread is not attached to a machine.
CFileSystem* CurrentFs();
CFileSystem* FsOf(kav::core::CMachine& machine);

// ---- Internal operations shared by the API files ----------------------------------------
struct OpenRequest {
    DWORD access = 0;  // generic bits mapped
    DWORD share = 0;
    DWORD disposition = OPEN_EXISTING;
    DWORD flagsAndAttributes = 0;
    const void* securityDescriptor = nullptr;
    bool timesFollow = false;  // the caller sets the file's times next (a copy): the create leaves them
    // The open of a named stream's file: checked for the stream's access, it takes the share
    // bytes of an attributes-only open, and denies delete when the stream (`share`) shares none.
    bool forStream = false;
};
DWORD MapGenericAccess(DWORD access);
// Set by a copy around the create of its destination `path` on this thread: that create leaves
// the new file's times to the copy, which gives it the source's after the data.
struct CopyTargetScope {
    explicit CopyTargetScope(std::u16string_view path);  // the caller keeps `path` alive
    ~CopyTargetScope();
    CopyTargetScope(const CopyTargetScope&) = delete;
    CopyTargetScope& operator=(const CopyTargetScope&) = delete;
};
// The file system's create (after filters): opens or creates, checks access, share modes.
// On STATUS_REPARSE result.status says so and no object is returned.
DWORD OpenFileObject(CFileSystem& fs, std::u16string_view path, const OpenRequest& request,
                     std::shared_ptr<CFileObject>& object, FileCreateResult& result, bool* existed);
// CreateFileW after its argument checks, on `fs` (the calling thread's machine's): filters, the
// create, the handle. `opened` (optional) gets the open behind the handle. `callerPath`, when
// given, is the path and request.path is left empty: it is copied there only when a filter takes
// the create (a pre-create may rewrite it), the caller keeping it alive through the call.
HANDLE CreateFileIn(CFileSystem& fs, FileCreateRequest& request, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                    std::shared_ptr<CFileObject>* opened = nullptr, std::u16string_view callerPath = {});
// Share-mode check and record on an open descriptor; `writable`: fd is open for writing.
DWORD AcquireShare(int fd, DWORD access, DWORD share, bool writable);
// The same through the host the caller has at hand.
DWORD AcquireShare(kav::core::IHost& h, int fd, DWORD access, DWORD share, bool writable);
// True when some other open of the file exists anywhere (any process).
bool OpenedElsewhere(int fd);
std::shared_ptr<CFileObject> FileFromHandle(HANDLE handle);
DWORD QueryInfo(CFileObject& file, FileInfo& info, FileMeta* meta = nullptr);
// A slow volume's read delay (machine time) before a read of the file's data (a read, a copy or
// a clone from it); ERROR_NETNAME_DELETED when its volume went away meanwhile. Called with no
// lock of the file held.
DWORD DelayRead(const CFileObject& file);
// SetFileInformationByHandle's FileRenameInfo: the open file `f` (opened with DELETE) takes the name
// `to` as MoveFileExW would give it, checks and share rules alike, never across volumes.
DWORD RenameByHandle(CFileSystem& fs, const std::shared_ptr<CFileObject>& f, const std::u16string& to,
                     bool replaceIfExists);
// `resolved` (optional) gets the walk's result with the stat the answer came from (`stated`),
// `meta` (optional) the metadata it read (its descriptor shared in meta.keptSd, not copied; empty
// for a link).
DWORD QueryPathInfo(CFileSystem& fs, std::u16string_view path, bool followFinal, FileInfo& info,
                    Resolved* resolved = nullptr, FileMeta* meta = nullptr);
DWORD CopyOneFile(CFileSystem& fs, std::u16string_view from, std::u16string_view to, DWORD copyFlags,
                  LPPROGRESS_ROUTINE progress, LPVOID data, LPBOOL cancel);
// The descriptor a new object under hostParent gets (the creator's, the folder's inheritable
// entries, the token's defaults); a standard folder of the drive gets the one Windows ships.
DWORD DefaultDescriptor(const Volume& volume, const std::string& host, const std::string& hostParent,
                        bool directory, const void* creatorSd, std::vector<BYTE>& sd);
// The effective token's right on a folder (FILE_ADD_FILE, FILE_ADD_SUBDIRECTORY) before a new name goes in.
// `parentSt`: the folder's fresh stat when the caller has it (not of the volume's root, which may
// be a host link); the folder is then not stated again.
DWORD CheckParentRight(const Volume& volume, const std::string& hostParent, ACCESS_MASK right, bool backupIntent,
                       const HostStat* parentSt = nullptr);
// A new object in one step: the right on the folder and the descriptor the object gets, from one
// read of the folder's effective descriptor.
// `parentSt`: the folder's stat when the caller has it.
// `parentFd` (optional): the folder, open (CFileSystem::Folder), to read its metadata through.
// `fs` (optional): the calling thread's machine's file system.
DWORD PrepareNewObject(const Volume& volume, const std::string& host, const std::string& hostParent,
                       const HostStat* parentSt, bool directory, const void* creatorSd, bool backupIntent,
                       std::vector<BYTE>& sd, int parentFd = -1, CFileSystem* fs = nullptr);
// After a file PrepareNewObject prepared was made: `stamped` is the folder's stat right after the
// create (the listing's new stamp), null when there is none.
void NewFileMade(const HostStat* stamped);
// A folder's descriptor was set by this process (any thread): every thread's next create reads
// its folder's descriptor again, whatever the folder's change time says.
void FolderDescriptorSet();

// ---- The volume's store (store.cpp) and named streams (streams.cpp) -------------------------
// A folder at each volume's root that no Windows name reaches (a ':' separates a stream) and no
// listing shows. It holds the side records of metadata larger than the host's attributes hold,
// by digest, so the header that names one travels with its file, and the named streams of files,
// by file id, so they travel with every rename and move of their file.
constexpr std::string_view kStoreFolder = "kav:store";
// The side record of digest `d` in the store of the volume holding `where` (a host path); false
// when no volume holds it.
bool SideRecordPath(const std::string& where, const SdDigest& d, std::string& path);
// The pin of descriptor digest `d` in the volume's store (PinDescriptor).
std::string DescriptorPinPath(const Volume& volume, const SdDigest& d);
// For a file made and let go per use (a delete-on-close lock file), which alone would hold its
// descriptor's attribute block: a pin in the volume's store (a share's: in the system volume's)
// holds the same bytes, so the host keeps that block between such files instead of allocating it
// at each create and freeing it at each last close. Once per process and descriptor, looked at
// again now and then; a pin lost or refused costs only speed.
void PinDescriptor(CFileSystem& fs, const Volume& volume, const std::vector<BYTE>& sd);
// The host folder of the named streams of file id `fileId`.
std::string StreamFolder(const Volume& volume, ULONGLONG fileId);
// Where the record of the metadata of a folder's entries lives (metaindex.cpp), by the folder's
// path under the volume's root: a tree made again in the same place takes the same names.
std::string FolderIndexPath(const Volume& volume, std::string_view folder);
// The named streams of a file with stored names (listed, unordered) and their host paths; empty
// when it has none.
struct StoredStream {
    std::string name;  // as stored (UTF-8)
    std::string host;
};
std::vector<StoredStream> ListStreams(const Volume& volume, const FileMetaFields& meta);
// What a file keeps in its volume's store (named streams, a side record) goes with its last name.
// `keep` (optional): the metadata of a file that takes its place and may share what it keeps.
void RemoveStoreEntries(const Volume& volume, const FileMetaFields& meta,
                        const FileMetaFields* keep = nullptr);
// The named streams alone (a file overwritten keeps none).
void RemoveStreams(const Volume& volume, const FileMetaFields& meta);
// The named streams of file id `from` become those of `to`, replacing any of the same name
// (ReplaceFileW: the replacement keeps its streams and takes the replaced file's others).
void MoveStreams(const Volume& volume, ULONGLONG from, ULONGLONG to);

// What a path's last name says of streams: none, the unnamed one ("name::$DATA"), or a named one
// ("name:stream", "name:stream:$DATA"). ERROR_INVALID_NAME for any other use of a colon there.
struct StreamSpec {
    enum Kind { None, Unnamed, Named } kind = None;
    std::u16string base;  // the file's path (Unnamed and Named)
    std::u16string name;  // the stream's name (Named)
};
DWORD ParseStreamSpec(std::u16string_view path, StreamSpec& spec);
// Opens a named stream as OpenFileObject opens a file.
DWORD OpenStreamObject(CFileSystem& fs, const StreamSpec& spec, const OpenRequest& request,
                       std::shared_ptr<CFileObject>& object, FileCreateResult& result, bool* existed);
// The named streams of an open file, copied to the open file `to` (made by the copy).
DWORD CopyStreams(CFileSystem& fs, CFileObject& from, CFileObject& to);

// ---- Security (security.cpp) -------------------------------------------------------------------
// Access checks, descriptor validity and the descriptor a new object inherits, remembered per
// thread by the exact descriptor bytes and the effective token's version: the files of a tree
// share a few descriptors, so a copy answers most of these without parsing one. A changed
// descriptor (ours or another process's) has other bytes, a changed token another version.
DWORD CheckAccessCached(const std::vector<BYTE>& sd, ACCESS_MASK desired, bool directory, bool backupIntent,
                        ACCESS_MASK* granted);
bool ValidDescriptorCached(const std::vector<BYTE>& sd);
// What a new object with no explicit descriptor gets under `parent` (the token's owner and group,
// the parent's inheritable entries or the token's default DACL; SYSTEM's when no token applies).
DWORD InheritedDescriptor(const std::vector<BYTE>& parent, bool directory, std::vector<BYTE>& sd);
// True when `host` is `folder` or lies below it.
bool HostPathWithin(const std::string& host, const std::string& folder);
// The descriptor Windows ships for a drive or share root and the system folders of C:. A place
// in a share's folder reached through another volume has the share's (its root's, or none).
bool StandardDescriptor(const Volume& volume, const std::string& host, std::vector<BYTE>& sd);
// False when no object made in `folder` can be a place StandardDescriptor gives one to.
bool StandardMayApplyBelow(const Volume& volume, const std::string& folder);
// The descriptor an object is checked against and reported with: its own when valid, else the
// standard one for its place, else what its folder's effective descriptor passes on to an object
// SYSTEM would create there. Missing or damaged metadata never opens a file wider than its siblings.
// In a share's folder that is the share's, through whichever volume the object is reached.
DWORD EffectiveDescriptor(const Volume& volume, const std::string& host, bool directory, const FileMeta& meta,
                          std::vector<BYTE>& sd);
// The same from the descriptor the object stores, in `sd` (replaced by the effective one).
DWORD EffectiveDescriptorFromStored(const Volume& volume, const std::string& host, bool directory,
                                    std::vector<BYTE>& sd);
// The descriptor stored with the object at `host` into `sd` (its buffer reused; empty when it has
// none, or is a link), unchecked. True when the object is a folder or is not there.
// `known`: the object's stat when the caller has it; `fd`: the object, open, to read through;
// `fs`: the calling thread's machine's file system, when the caller has it.
bool StoredDescriptorAt(const std::string& host, std::vector<BYTE>& sd, const HostStat* known = nullptr,
                        int fd = -1, CFileSystem* fs = nullptr);
// StoredDescriptorAt, then EffectiveDescriptor of what it read.
DWORD EffectiveDescriptorAt(const Volume& volume, const std::string& host, std::vector<BYTE>& sd,
                            const HostStat* known = nullptr, int fd = -1, CFileSystem* fs = nullptr);
// CheckAccess against the effective descriptor, with what the parent folder grants on top as
// NTFS does (FILE_DELETE_CHILD gives DELETE, FILE_LIST_DIRECTORY gives FILE_READ_ATTRIBUTES).
DWORD CheckObjectAccess(const Volume& volume, const std::string& host, bool directory, const FileMeta& meta,
                        ACCESS_MASK desired, bool backupIntent, ACCESS_MASK* granted);
// The same for an object by host path (its metadata read here; links have none).
// `known`: a fresh stat of the object (not following a final link) when the caller has one; `fs`:
// the calling thread's machine's file system.
DWORD CheckPathAccess(const Volume& volume, const std::string& host, ACCESS_MASK desired, bool backupIntent,
                      const HostStat* known = nullptr, CFileSystem* fs = nullptr);
std::u16string ShortNameOf(CFileSystem& fs, const std::string& hostDir, const std::string& name);
void RegisterFileSecurityProvider();
// Boot step: drive and share roots and the system folders of C: without a valid descriptor get
// the one Windows ships.
void ApplyStandardDescriptors(CFileSystem& fs);
// Rewrites a whole file so that readers and a crash see the old or the new content, never a
// part (core::ReplaceFileDurably underneath). The caller needs write access to the file as
// CreateFileW would check it (or add-file access to the folder for a new one); the file keeps
// its attributes, creation time, descriptor and file id, as an in-place rewrite would.
DWORD ReplaceFileDurably(CFileSystem& fs, const std::u16string& path, std::string_view data);

void KeepOperationPath(std::u16string& path);
// Runs `act` between the operation hook's pre- and post-operation when a hook is set; `build`
// makes the request only then, so an unhooked call costs one atomic load.
template <class Build, class Act>
DWORD Hooked(CFileSystem& fs, Build build, Act act) {
    IFileOperationHook* hook = fs.OperationHook();
    if (!hook) return act();
    FileOperationRequest request = build();
    if (auto* p = kav::core::CurrentProcess()) request.processId = p->Id();
    void* context = nullptr;
    if (DWORD rc = hook->PreOperation(request, &context)) return rc;
    DWORD rc = act();
    hook->PostOperation(request, rc, context);
    KeepOperationPath(request.path);
    return rc;
}
// The request for an operation on an open. Its path takes the thread's room for one, which
// KeepOperationPath gives back: an open's every operation copies its path into its request.
FileOperationRequest OpenRequestFor(FileOperation operation, const CFileObject& file);

// Win32 result helpers.
using kav::core::Fail;
inline void FileTimeOut(LONGLONG t, FILETIME* ft) {
    if (!ft) return;
    ft->dwLowDateTime = static_cast<DWORD>(t);
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(t) >> 32);
}
inline LONGLONG FileTimeIn(const FILETIME* ft) {
    return ft ? static_cast<LONGLONG>((static_cast<ULONGLONG>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime)
              : 0;
}
// Copies s with its terminator into buf of `size` characters; returns the Win32 length
// convention: the length without terminator when it fits, else the size needed with it.
DWORD CopyOut(const std::u16string& s, LPWSTR buf, DWORD size);

}  // namespace kav::files
