// The one create path of the file system: CreateFileW runs filters before and after it,
// OpenFileObject opens or creates (dispositions, access checks, read-only and hidden rules,
// share modes across processes, delete-pending), and file objects close here.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <optional>

#include "files/internal.h"
#include "security/objsec.h"

namespace kav::files {

namespace {

// Share-mode lock bytes, far above any file data. Every open of a file holds "open"; an open
// with data access also holds one byte per access it has and per access it denies.
constexpr int64_t kLockBase = 0x7FFFFFFF00000000LL;
// The order makes the common opens one run to take and one or two to test: a reader sharing
// read and delete (a copy's source) takes bytes 0-2 and tests 5-6, one sharing read only takes
// 0-3 and tests 4-6. An open that shares nothing conflicts with every other open that touches
// data, each of which holds a byte of 1-6: when its descriptor can write (a copy's destination)
// it takes 1-6 as one exclusive lock, which tests and takes at once and blocks every later
// open with data access; an attributes-only open (byte 0 alone) is not blocked.
enum LockByte : int {
    kOpenByte,
    kAccessRead,
    kDenyWrite,
    kDenyDelete,
    kAccessDelete,
    kAccessWrite,
    kDenyRead,
    kLockBytes
};
// Held by the open of a named stream's file while the stream shares no delete, and tested by the
// file's opens that want to delete it (NTFS checks such an open against every stream's opens).
// Past the bytes an open that shares nothing takes, unless that open wants to delete.
constexpr int kStreamDenyDelete = kLockBytes;
constexpr int kAccessByte[3] = {kAccessRead, kAccessWrite, kAccessDelete};
constexpr int kDenyByte[3] = {kDenyRead, kDenyWrite, kDenyDelete};

constexpr DWORD kReadBits = FILE_READ_DATA | FILE_EXECUTE;
// Bounds the looks again after opens that met a file replaced meanwhile: a writer replacing
// without pause could otherwise keep a reader in the loop.
constexpr int kMaxReplacedTries = 64;
constexpr DWORD kWriteBits = FILE_WRITE_DATA | FILE_APPEND_DATA;

DWORD NewFileAttributes(DWORD requested) {
    DWORD a = requested & kSettableAttributes;
    return a | FILE_ATTRIBUTE_ARCHIVE;
}

}  // namespace

DWORD MapGenericAccess(DWORD a) {
    if (a & GENERIC_READ) a |= FILE_GENERIC_READ;
    if (a & GENERIC_WRITE) a |= FILE_GENERIC_WRITE;
    if (a & GENERIC_EXECUTE) a |= FILE_GENERIC_EXECUTE;
    if (a & GENERIC_ALL) a |= FILE_ALL_ACCESS;
    return a & ~static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

namespace {

// Calls fn(start, length) for each run of consecutive set bits of mask (bit i = lock byte i).
// A run at a time, not a bit at a time: every open takes this loop for its share bytes.
template <class Fn>
bool ForRuns(unsigned mask, Fn fn) {
    mask &= 0xFFu;
    while (mask) {
        const int i = std::countr_zero(mask);
        const int len = std::countr_one(mask >> i);
        if (!fn(kLockBase + i, static_cast<int64_t>(len))) return false;
        mask &= ~(((1u << len) - 1) << i);
    }
    return true;
}

}  // namespace

// Windows checks share access only for opens that touch data (read, write, delete); an open
// for attributes alone neither conflicts nor blocks anyone. Our bytes are taken first and the
// others' checked after: two racing opens that conflict may both fail (and retry), never both win.
namespace {

struct ShareBytes {
    unsigned char hold, test;
};

// The bytes an open holds and tests, by what it wants (read, write, delete: bits 0-2) and what
// it shares (FILE_SHARE_READ/WRITE/DELETE: bits 3-5).
constexpr std::array<ShareBytes, 64> MakeShareTable() {
    std::array<ShareBytes, 64> table{};
    for (unsigned k = 0; k < 64; ++k) {
        const unsigned wants = k & 7, share = k >> 3;
        unsigned hold = 1u << kOpenByte, test = 0;
        for (int i = 0; i < 3 && wants; ++i) {
            if (wants & (1u << i)) hold |= 1u << kAccessByte[i], test |= 1u << kDenyByte[i];
            // second open gets 32 when an earlier one denied what it wants, or wants what it denies
            if (!(share & (1u << i))) hold |= 1u << kDenyByte[i], test |= 1u << kAccessByte[i];
        }
        if (wants & 4) test |= 1u << kStreamDenyDelete;
        table[k] = {static_cast<unsigned char>(hold), static_cast<unsigned char>(test)};
    }
    return table;
}
constexpr std::array<ShareBytes, 64> kShareTable = MakeShareTable();

}  // namespace

DWORD AcquireShare(int fd, DWORD access, DWORD share, bool writable) {
    return AcquireShare(host::H(), fd, access, share, writable);
}

DWORD AcquireShare(kav::core::IHost& h, int fd, DWORD access, DWORD share, bool writable) {
    const unsigned wants = ((access & kReadBits) != 0) | ((access & kWriteBits) != 0) << 1 | ((access & DELETE) != 0) << 2;
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    if (wants && writable && !(share & kShareAll)) {
        const int end = (wants & 4) ? kStreamDenyDelete + 1 : kLockBytes;
        int e = h.HoldRange(fd, kLockBase + kAccessRead, end - kAccessRead, true);
        return e == 0 ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
    }
    const ShareBytes bytes = kShareTable[wants | (share & kShareAll) << 3];
    const unsigned hold = bytes.hold, test = bytes.test;
    bool pathOnly = false;
    bool held = ForRuns(hold, [&](int64_t start, int64_t len) {
        int e = h.HoldRange(fd, start, len, false);
        if (e == EBADF) pathOnly = true;  // O_PATH descriptors of links take no part
        return e == 0;
    });
    if (pathOnly) return ERROR_SUCCESS;
    if (!held) return ERROR_SHARING_VIOLATION;
    if (!test) return ERROR_SUCCESS;
    // Most files have no other open at all: one test over the span of the bytes to test answers
    // for all of them; only when something is held there are they tested run by run.
    const int first = std::countr_zero(test), last = std::bit_width(test) - 1;
    if (!h.RangeHeldByOthers(fd, kLockBase + first, last - first + 1)) return ERROR_SUCCESS;
    if (test == ((2u << last) - (1u << first))) return ERROR_SHARING_VIOLATION;  // the span was one run
    bool clear =
        ForRuns(test, [&](int64_t start, int64_t len) { return !h.RangeHeldByOthers(fd, start, len); });
    return clear ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
}

// Every open holds "open" but one that shares nothing, which holds the bytes after it.
bool OpenedElsewhere(int fd) {
    return host::RangeHeldByOthers(fd, kLockBase + kOpenByte, kLockBytes);
}

namespace {

// The open of a named stream's file takes part in no share check of the file's own: the stream's
// open checks its own. A stream that shares no delete denies it to the file as well, as an open
// of a file for deleting meets the share modes of every stream's opens.
DWORD StreamFileShare(int fd, DWORD streamShare) {
    kav::core::IHost& h = host::H();
    if (h.HoldRange(fd, kLockBase + kOpenByte, 1, false)) return ERROR_SHARING_VIOLATION;
    if (!(streamShare & FILE_SHARE_DELETE) && h.HoldRange(fd, kLockBase + kStreamDenyDelete, 1, false))
        return ERROR_SHARING_VIOLATION;
    return ERROR_SUCCESS;
}

DWORD TakeShare(kav::core::IHost& h, int fd, DWORD access, const OpenRequest& req, bool writable) {
    return req.forStream ? StreamFileShare(fd, req.share) : AcquireShare(h, fd, access, req.share, writable);
}

}  // namespace

namespace {

DWORD DescriptorFrom(const Volume& volume, const std::string& host, const std::vector<BYTE>& parent,
                     bool directory, const void* creatorSd, std::vector<BYTE>& sd) {
    if (!creatorSd && StandardDescriptor(volume, host, sd)) return ERROR_SUCCESS;
    if (!creatorSd) return InheritedDescriptor(parent, directory, sd);
    auto kind = directory ? kav::security::ObjectKind::Directory : kav::security::ObjectKind::File;
    DWORD rc = kav::security::AssignDescriptor(parent, creatorSd, kind, sd);
    if (rc == ERROR_INVALID_SECURITY_DESCR || rc == ERROR_INVALID_ACL || rc == ERROR_INVALID_SID) return rc;
    // No token to take defaults from: the object gets what its folder would give SYSTEM's.
    if (rc) return kav::security::InheritAsSystem(parent, kind, sd);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD DefaultDescriptor(const Volume& volume, const std::string& host, const std::string& hostParent,
                        bool directory, const void* creatorSd, std::vector<BYTE>& sd) {
    if (!creatorSd && StandardDescriptor(volume, host, sd)) return ERROR_SUCCESS;
    std::vector<BYTE> parent;
    if (DWORD rc = EffectiveDescriptorAt(volume, hostParent, parent)) return rc;
    return DescriptorFrom(volume, host, parent, directory, creatorSd, sd);
}

namespace {

// FILETIME units (100 ns): how long after a read of a folder's descriptor the files this thread
// makes in it take the descriptor without a read, while the folder changed by their creates
// alone. As the listing cache trusts its own changes: another process's change within the
// host clock's tick of one of ours leaves the folder's change time as ours made it, and is seen
// at the next read, within this time.
constexpr LONGLONG kOwnFolderTrust = 10'000'000;  // 1 s
// The stat after a create counts as the create's own only when it came less than this after the
// look the create was let in on (the descriptor's read, or the end of the thread's last create
// there, after which the walk took the folder's stat). Another process's change in between moved
// the same change time: it goes unseen only when within a tick of the host's clock. A create
// held up longer (a slow share, a filter, a thread not run for a while, a large file written
// between two creates) is followed by a read.
constexpr LONGLONG kOwnCreateTick = 500'000;  // 50 ms, as the listing cache's stamps
// Counts the folder descriptors this process set: a change in the host clock's tick of a create
// leaves the change time as the create made it, and this count shows it all the same.
std::atomic<uint64_t> g_folderDescriptorsSet{0};

// What a folder's own descriptor gives the objects of one kind made in it without a descriptor
// of their creator's: the add right's answer and the descriptor they inherit. A copy makes its
// files one folder after another, most with the descriptor the last one had.
struct FolderGrant {
    bool held = false;
    std::vector<BYTE> folder;  // the folder's stored descriptor, valid
    kav::security::TokenVersion token;
    bool backupIntent = false;
    DWORD rc = ERROR_SUCCESS;
    std::vector<BYTE> sd;  // when rc is ERROR_SUCCESS
    // The folder read, when known: a file made in it moves its change time, which the file's
    // create then takes as `stamp` (NewFileMade). A create that finds the folder at that stamp
    // finds the descriptor as read, and reads it again only kOwnFolderTrust after `readAt`.
    uint64_t dev = 0, ino = 0;
    LONGLONG stamp = -1;  // -1: none taken; the next create reads
    LONGLONG readAt = 0;
    LONGLONG lookedAt = 0;    // the read, or the end of the thread's last create in the folder
    uint64_t setsAtRead = 0;  // g_folderDescriptorsSet before the read
    bool pending = false;     // prepared for a file whose create has not ended yet

    bool Holds(const HostStat& folderSt, const kav::security::TokenVersion& now, bool intent) const {
        const LONGLONG sinceRead = host::RealFileTimeNow() - readAt;
        return held && stamp != -1 && folderSt.ctime == stamp && folderSt.dev == dev && folderSt.ino == ino &&
               token == now && backupIntent == intent &&
               g_folderDescriptorsSet.load(std::memory_order_acquire) == setsAtRead && sinceRead >= 0 &&
               sinceRead < kOwnFolderTrust;
    }
    void Read(const HostStat* folderSt, LONGLONG at, uint64_t sets) {
        dev = folderSt ? folderSt->dev : 0;
        ino = folderSt ? folderSt->ino : 0;
        stamp = -1;
        readAt = lookedAt = at;
        setsAtRead = sets;
    }
};

using FolderGrants = kav::core::ThreadKept<std::array<FolderGrant, 2>>;  // files, folders

}  // namespace

DWORD PrepareNewObject(const Volume& volume, const std::string& host, const std::string& hostParent,
                       const HostStat* parentSt, bool directory, const void* creatorSd, bool backupIntent,
                       std::vector<BYTE>& sd, int parentFd, CFileSystem* fs) {
    // The folder's descriptor is read into one buffer per thread (nothing below creates).
    std::vector<BYTE>& parent = kav::core::ThreadKept<std::vector<BYTE>, struct NewObjectFolderSd>::Mine();
    std::array<FolderGrant, 2>& grants = FolderGrants::Mine();
    FolderGrant& grant = grants[directory ? 1 : 0];
    grant.pending = false;
    // The root may be a host link to the volume's folder, which the descriptor rules look at
    // without following; every folder below was reached as a folder.
    if (hostParent == volume.hostRoot) parentSt = nullptr;
    const bool mayKeep = !creatorSd && !StandardMayApplyBelow(volume, hostParent);
    kav::security::TokenVersion token;
    if (mayKeep) {
        token = kav::security::EffectiveTokenVersion();
        // A folder this thread fills, found as its last create left it: its descriptor is the one read.
        if (!directory && parentSt && grant.Holds(*parentSt, token, backupIntent)) {
            grant.pending = true;
            if (!grant.rc) sd = grant.sd;
            return grant.rc;
        }
    }
    // Through the open folder when the caller has it: the metadata read walks no path. The
    // folder's change time, moved by each name added, cannot tell another process's change of
    // its descriptor from ours: but for our own creates in a row (above), the bytes read decide
    // whether a kept grant holds.
    const LONGLONG readAt = host::RealFileTimeNow();
    const uint64_t sets = g_folderDescriptorsSet.load(std::memory_order_acquire);
    const bool folderKind = StoredDescriptorAt(hostParent, parent, parentSt, parentSt ? parentFd : -1, fs);
    const bool keeps = mayKeep && !parent.empty();
    if (keeps && grant.held && grant.token == token && grant.backupIntent == backupIntent && grant.folder == parent) {
        grant.Read(parentSt, readAt, sets);
        grant.pending = !directory;
        if (!grant.rc) sd = grant.sd;
        return grant.rc;
    }
    const bool own = ValidDescriptorCached(parent);
    if (DWORD rc = EffectiveDescriptorFromStored(volume, hostParent, folderKind, parent)) return rc;
    ACCESS_MASK granted = 0;
    DWORD rc = CheckAccessCached(parent, directory ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE, true, backupIntent,
                                 &granted);
    if (!rc) rc = DescriptorFrom(volume, host, parent, directory, creatorSd, sd);
    // Only a folder's own descriptor is kept by: one it lacks is made from its folder's, which
    // this read does not see.
    if (keeps && own) {
        grant.held = true;
        grant.folder = parent;
        grant.token = token;
        grant.backupIntent = backupIntent;
        grant.rc = rc;
        if (!rc) grant.sd = sd;
        grant.Read(parentSt, readAt, sets);
        grant.pending = !directory;
    }
    return rc;
}

void FolderDescriptorSet() {
    g_folderDescriptorsSet.fetch_add(1, std::memory_order_acq_rel);
}

void NewFileMade(const HostStat* stamped) {
    FolderGrant& grant = FolderGrants::Mine()[0];
    if (!grant.pending) return;
    grant.pending = false;
    // Another folder's stamp (the grant is of the folder read), or none, or one taken too long
    // after the create's look at the folder: the next create reads.
    const LONGLONG now = host::RealFileTimeNow(), took = now - grant.lookedAt;
    const bool same = stamped && stamped->dev == grant.dev && stamped->ino == grant.ino && took >= 0 &&
                      took < kOwnCreateTick;
    grant.stamp = same ? stamped->ctime : -1;
    grant.lookedAt = now;
}

DWORD CheckParentRight(const Volume& volume, const std::string& hostParent, ACCESS_MASK right, bool backupIntent,
                       const HostStat* parentSt) {
    std::vector<BYTE> parent;
    if (DWORD rc = EffectiveDescriptorAt(volume, hostParent, parent, parentSt)) return rc;
    ACCESS_MASK granted = 0;
    return CheckAccessCached(parent, right, true, backupIntent, &granted);
}

namespace {

// A new file shared with nobody and opened to set a reparse point on (a stub) is made in steps
// that all end in its tag: the open holds its metadata and times from the start, and the file
// takes them in one write with the tag (CFileObject::holdsTimes).
bool MadeForTag(const OpenRequest& req) {
    return req.share == 0 && (req.flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) &&
           !(req.flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) && !req.forStream && !req.timesFollow;
}

// `held`: the metadata and times are left to the open (MadeForTag); meta.present says the record
// is whole all the same.
DWORD CreateNewFile(CFileSystem& fs, const Resolved& r, const OpenRequest& req, FdGuard& fd, DWORD access,
                    FileMeta& meta, bool held) {
    if (r.volume->full.load()) return ERROR_DISK_FULL;
    TakeDescriptorRoom(meta.sd);
    auto folder = r.parentStated ? fs.Folder(r.hostParent, r.parentSt) : nullptr;
    const int dirFd = folder ? folder->fd : -1;
    // A new name in a folder takes the folder's add-file right, as on NTFS.
    DWORD rc = PrepareNewObject(*r.volume, r.host, r.hostParent, r.parentStated ? &r.parentSt : nullptr, false,
                                req.securityDescriptor, (req.flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0,
                                meta.sd, dirFd, &fs);
    if (rc) return rc;
    const unsigned how =
        host::kRead | host::kWrite | host::kCreate | host::kExclusive | PrivateUnlessGroupShared(r);
    int e = dirFd >= 0 ? host::OpenAt(dirFd, r.host, how, &fd.fd) : host::Open(r.host, how, &fd.fd);
    if (e) return MapErrno(HostOp::Create, e);
    // A delete-on-close file (a lock file, made and let go per use) holds its share bytes before
    // its metadata carries the mark, so an open that finds the mark always sees the holder and
    // never deletes the file under it; the mark then goes in the metadata's one write.
    const bool deleteOnClose = (req.flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    if (deleteOnClose) {
        if ((rc = TakeShare(host::H(), fd.fd, access, req, true))) return rc;
        meta.deleteOnClose = true;
        PinDescriptor(fs, *r.volume, meta.sd);
    }
    const LONGLONG now = kav::core::NowFileTime();
    meta.attributes = NewFileAttributes(req.flagsAndAttributes);
    meta.creationTime = meta.changeTime = now;
    meta.fileId = fs.AllocateFileId(r.volume);
    if (held) {
        meta.present = true;
    } else if ((rc = WriteMeta(fd.fd, r.host, meta, &meta.present))) {
        // Through the folder we created in: by path, a folder put in its place meanwhile would
        // lose a file of the same name.
        if (dirFd >= 0)
            host::UnlinkAt(dirFd, r.host);
        else
            host::Unlink(r.host);
        return rc;
    }
    if (!req.timesFollow && !held) host::SetTimes(fd.fd, now, now);
    size_t slash = r.host.rfind('/');
    HostStat stamped;  // ino 0 until the listing takes its stamp
    fs.Cache().Added(r.hostParent, r.host.substr(slash + 1), 'f', dirFd, &stamped);
    NewFileMade(stamped.ino ? &stamped : nullptr);
    fs.Notify(FileChange::Created, r.path, false);
    return deleteOnClose ? ERROR_SUCCESS : TakeShare(host::H(), fd.fd, access, req, true);
}

// A tag the file system does not handle goes back to the filters with its data.
DWORD ReparseAnswer(const FileMeta& meta, FileCreateResult& result) {
    result.status = STATUS_REPARSE;
    result.reparseTag = meta.reparseTag;
    result.reparseData = meta.reparse;
    return ERROR_CANT_ACCESS_FILE;
}

// Checks an existing file against the request. Runs after the share locks are taken so that
// a file deleted meanwhile (no links left) is noticed.
DWORD CheckExisting(CFileSystem& fs, const Resolved& r, const OpenRequest& req, const FileMeta& meta,
                    const FileNode& node, bool isDir, DWORD& access, FileCreateResult& result) {
    const DWORD flags = req.flagsAndAttributes;
    if (meta.reparseTag && !(flags & FILE_FLAG_OPEN_REPARSE_POINT)) return ReparseAnswer(meta, result);
    if (node.DeletePending() || meta.deletePending) return ERROR_ACCESS_DENIED;
    const bool truncates = req.disposition == CREATE_ALWAYS || req.disposition == TRUNCATE_EXISTING;
    if (isDir && truncates) return ERROR_ACCESS_DENIED;
    if (!isDir && (meta.attributes & FILE_ATTRIBUTE_READONLY) &&
        ((access & kWriteBits) || truncates || (flags & FILE_FLAG_DELETE_ON_CLOSE)))
        return ERROR_ACCESS_DENIED;
    // Overwriting a hidden or system file requires asking for those attributes again.
    if (req.disposition == CREATE_ALWAYS) {
        DWORD keep = meta.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        if ((keep & req.flagsAndAttributes) != keep) return ERROR_ACCESS_DENIED;
    }
    ACCESS_MASK granted = 0;
    DWORD rc = CheckObjectAccess(*r.volume, r.host, isDir, meta, access, (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0,
                                 &granted);
    if (rc) return rc;
    if (access & MAXIMUM_ALLOWED) access = granted;
    return ERROR_SUCCESS;
}

DWORD Overwrite(CFileSystem& fs, const Resolved& r, int fd, const OpenRequest& req, FileMeta& meta) {
    int e = host::Truncate(fd, 0);
    if (e) return MapErrno(HostOp::Write, e);
    const LONGLONG now = kav::core::NowFileTime();
    if (req.disposition == CREATE_ALWAYS) meta.attributes |= NewFileAttributes(req.flagsAndAttributes);
    meta.changeTime = now;
    if (!meta.fileId) meta.fileId = fs.AllocateFileId(r.volume);
    // An overwritten file keeps no named stream, as NTFS drops them with the data it replaces.
    if (meta.hasStreams) {
        RemoveStreams(*r.volume, meta);
        meta.hasStreams = false;
    }
    WriteMeta(fd, r.host, meta);
    if (!req.timesFollow) host::SetTimes(fd, 0, now);
    fs.Notify(FileChange::Written, r.path, false);
    return ERROR_SUCCESS;
}

// Takes the paths out of `r`, which its caller no longer needs: one copy of each fewer per open.
std::shared_ptr<CFileObject> MakeObject(CFileSystem& fs, Resolved& r, const OpenRequest& req, int fd,
                                        DWORD access, bool isDir, std::shared_ptr<FileNode> node) {
    std::shared_ptr<CFileObject> obj = NewFileObject();
    obj->fs = fs.weak_from_this();
    obj->volume = r.volume;
    obj->fd = fd;
    obj->path = std::move(r.path);
    obj->hostPath = std::move(r.host);
    obj->access = access;
    obj->share = req.share;
    obj->flags = req.flagsAndAttributes;
    obj->directory = isDir;
    obj->deleteOnClose = (req.flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    if (node) node->Opened((req.share & FILE_SHARE_DELETE) != 0);
    obj->node = std::move(node);
    return obj;
}

// A file left delete pending by a process that saw another open at its last close: when no
// open remains anywhere the delete is finished here (the other open may have been an attempt
// that failed, or a holder that died). True when the file is gone and the lookup starts again.
bool FinishPendingDelete(CFileSystem& fs, const Resolved& r, int fd) {
    host::LockGuard(fd);
    bool gone = false;
    // Decided on the metadata as it is now, not as cached: a new file may reuse the inode of a
    // deleted one within one tick of the host clock, and deleting it would free another's lock.
    FileMeta fresh;
    ReadMeta(fd, "", fresh);
    if ((fresh.deletePending || fresh.deleteOnClose) && !OpenedElsewhere(fd)) {
        std::string current = host::FdPath(fd);
        gone = !current.empty() && host::Unlink(current) == 0;
        if (gone) {
            HostStat st;
            const bool keeps = fresh.hasStreams || fresh.stored == SdStore::Side;
            if (keeps && host::FStat(fd, st) == 0 && st.links == 0) RemoveStoreEntries(*r.volume, fresh);
            fs.Notify(FileChange::Deleted, r.path, false);
        }
    }
    host::UnlockGuard(fd);
    if (gone) fs.Cache().Invalidate(r.hostParent);
    return gone;
}

// The request outlives this process: in the metadata for the next open, and in a note for the
// next boot. Written after the open holds its lock byte, so a live holder is always seen.
// `made`: the metadata of a file this open has just made, which needs no read.
void MarkDeleteOnClose(CFileSystem& fs, const Resolved& r, int fd, const HostStat& st,
                       FileMeta* made = nullptr) {
    FileMeta read;
    FileMeta& meta = made ? *made : read;
    if (!made) ReadMeta(fd, "", meta);
    if (!meta.deleteOnClose) {
        meta.deleteOnClose = true;
        WriteMeta(fd, "", meta);
    }
    // Each machine with a holder notes it, so whichever boots first finishes a dead holder's delete.
    fs.NoteDeleteOnClose(st, r.host);
}

DWORD OpenLink(CFileSystem& fs, Resolved& r, const OpenRequest& req, DWORD access,
               std::shared_ptr<CFileObject>& object) {
    std::string text;
    LinkData link;
    bool dir = host::ReadLink(r.host, text) == 0 && DecodeLink(text, link) && link.directory;
    // A link has no metadata of its own: it is checked against what its folder gives it.
    ACCESS_MASK granted = 0;
    if (DWORD rc = CheckObjectAccess(*r.volume, r.host, dir, FileMeta{}, access,
                                     (req.flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0, &granted))
        return rc;
    if (access & MAXIMUM_ALLOWED) access = granted;
    int fd = -1;
    int e = host::Open(r.host, host::kPathOnly, &fd);
    if (e) return MapErrno(HostOp::Open, e);
    object = MakeObject(fs, r, req, fd, access, dir, nullptr);
    object->link = true;
    return ERROR_SUCCESS;
}

// How many of this thread's last opens of existing files in a row found their metadata not
// cached. Opens come in runs (a first pass over a tree, then passes over it again): after two
// misses the next open most likely misses too and reads the metadata before any stat, while
// opens of new and known files taking turns keep to the stat first.
using MetaMisses = kav::core::ThreadKept<int, struct MetaMissesTag>;
// Room for the descriptor of an existing file opened for reading where a copy is read (the record
// changed between the tag check and the stat after the share locks); an open nested in this one
// finds it empty and reads into a buffer of its own.
using OpenSdBuffer = kav::core::ThreadKept<std::vector<BYTE>, struct OpenSdBufferTag>;
constexpr int kMissesToReadFirst = 2;

// The walk's result of the thread's open, kept from one open to the next: its folder's host path
// keeps its room, where a new result took the thread's kept room and gave it back each open. Each
// walk that succeeds sets every field. An open nested in this one (a hook's) walks into its own.
struct KeptResult {
    Resolved r;
    bool busy = false;
};

class KeptResultScope {
public:
    KeptResultScope() : m_kept(kav::core::ThreadKept<KeptResult>::Get()) {
        if (m_kept && !m_kept->busy)
            m_kept->busy = true;
        else
            m_kept = nullptr;
    }
    ~KeptResultScope() {
        if (m_kept) m_kept->busy = false;
    }
    KeptResultScope(const KeptResultScope&) = delete;
    KeptResultScope& operator=(const KeptResultScope&) = delete;
    // A new attempt's result; the nested open's is made again each attempt, as before.
    Resolved& Result() {
        if (m_kept) return m_kept->r;
        m_own.emplace();
        return *m_own;
    }

private:
    KeptResult* m_kept;
    std::optional<Resolved> m_own;
};

// Opens the name a walk left as given (Resolved::probe). 0 with the file open and stated and
// `r` completed as a lookup would; -1 when the name is the folder listing's to find (not
// there in this case, a link, a folder asked for writing, neither file nor folder); else the
// open's error. Without `stat` the type is left to the caller's next stat (ProbedType): `r`
// says a file until then.
int OpenProbed(kav::core::IHost& h, Resolved& r, unsigned of, FdGuard& fd, HostStat& st, bool stat) {
    int e = h.Open(r.host, of | host::kNoFollow, &fd.fd);
    if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == EISDIR) return -1;
    if (e) return e;
    if (!stat) {
        r.probe = false;
        r.exists = true;
        r.type = 'f';
        return 0;
    }
    if (h.FStat(fd.fd, st) != 0 || (st.type != 'f' && st.type != 'd')) {
        h.Close(fd.Release());
        return -1;
    }
    r.probe = false;
    r.exists = true;
    r.type = st.type;
    return 0;
}

// What the first stat of a name opened without one (OpenProbed, `stat` false) says of the open,
// as the walk's type would have: ERROR_SUCCESS with `isDir` set, the error a folder gets, or
// ERROR_NOT_FOUND when the name is not a file or folder and is the listing's to find.
DWORD ProbedType(const HostStat& st, const OpenRequest& req, bool& isDir) {
    if (st.type != 'f' && st.type != 'd') return ERROR_NOT_FOUND;
    isDir = st.type == 'd';
    if (isDir && req.forStream) return ERROR_INVALID_NAME;
    if (isDir && !(req.flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD OpenFileObject(CFileSystem& fs, std::u16string_view givenPath, const OpenRequest& req,
                     std::shared_ptr<CFileObject>& object, FileCreateResult& result, bool* existed) {
    // A name with a stream opens the stream ("name::$DATA" the file itself).
    StreamSpec stream;
    if (DWORD rc = ParseStreamSpec(givenPath, stream)) return rc;
    if (stream.kind == StreamSpec::Named) return OpenStreamObject(fs, stream, req, object, result, existed);
    const std::u16string_view path =
        stream.kind == StreamSpec::Unnamed ? std::u16string_view(stream.base) : givenPath;
    const DWORD flags = req.flagsAndAttributes;
    kav::core::IHost& h = host::H();
    DWORD access = req.access;
    if (flags & FILE_FLAG_DELETE_ON_CLOSE) access |= DELETE;
    if (req.disposition < CREATE_NEW || req.disposition > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
    const bool truncates = req.disposition == CREATE_ALWAYS || req.disposition == TRUNCATE_EXISTING;
    const bool writes = (access & (kWriteBits | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED)) || truncates;
    // A name that vanished or appeared between lookup and open is looked up again, three times
    // at most; a file replaced by rename while we opened it adds a try of its own (below).
    int tries = 3;
    bool probes = req.disposition != CREATE_NEW;
    KeptResultScope kept;
    for (int attempt = 0; attempt < tries; ++attempt) {
        Resolved& r = kept.Result();
        TakePathRooms(r);
        const bool follow = !(flags & FILE_FLAG_OPEN_REPARSE_POINT);
        // A name in a folder this process has not listed is tried as given first: an exact
        // match is the file, and only a miss needs the folder read to look for it in any case.
        DWORD rc = fs.Walk(path, follow, r, probes);
        if (rc) return rc;
        FdGuard fd;
        HostStat probedSt;
        // An open that begins with the metadata (below) learns a probed name's type from the
        // stat after the share locks: the probe takes no stat of its own.
        bool typeLater = false;
        if (r.probe) {
            typeLater = follow && MetaMisses::Mine() >= kMissesToReadFirst;
            int e = OpenProbed(h, r, writes ? host::kRead | host::kWrite : unsigned{host::kRead}, fd, probedSt,
                               !typeLater);
            if (e > 0) return MapErrno(HostOp::Open, e);
            if (e < 0) {
                typeLater = false;
                if ((rc = fs.Walk(path, follow, r))) return rc;
            }
        }
        const bool probed = fd.fd >= 0;
        // The branches marked unlikely (a new file, a link, a file deleted meanwhile) are laid out
        // of the way: an open of an existing file runs through more code than the processor's
        // instruction cache holds, and these cut its misses there by a fifth.
        if (!r.exists) [[unlikely]] {
            if (!r.parentExists) return ERROR_PATH_NOT_FOUND;
            if (req.disposition == OPEN_EXISTING || req.disposition == TRUNCATE_EXISTING)
                return ERROR_FILE_NOT_FOUND;
            FileMeta meta;
            const bool held = MadeForTag(req);
            rc = CreateNewFile(fs, r, req, fd, access, meta, held);
            if (rc == ERROR_FILE_EXISTS) {
                fs.Cache().Invalidate(r.hostParent);
                continue;
            }
            if ((rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) && attempt == 0) {
                fs.Cache().InvalidateGone(r.host, r.volume->hostRoot);  // a cached folder was removed meanwhile
                continue;
            }
            if (rc) return rc;
            HostStat st;
            const bool stated = h.FStat(fd.fd, st) == 0;
            // Another open may have finished a delete of the new name before our share locks
            // were taken: holding an unlinked file would not exclude the next creator.
            if (stated && st.links == 0) {
                fs.Cache().Invalidate(r.hostParent);
                continue;
            }
            if (held && !stated) {
                // Nothing to hold it on: written now, as any new file's.
                const LONGLONG now = meta.creationTime;
                if ((rc = WriteMeta(fd.fd, r.host, meta, &meta.present))) return rc;
                host::SetTimes(fd.fd, now, now);
            }
            if (flags & FILE_FLAG_DELETE_ON_CLOSE)
                MarkDeleteOnClose(fs, r, fd.fd, st, meta.present ? &meta : nullptr);
            object = MakeObject(fs, r, req, fd.Release(), access, false, fs.Node(st.dev, st.ino));
            object->openStat = st;
            // Made here and shared with nobody: the file's metadata is this open's until it closes.
            object->holdsMeta = stated && meta.present && req.share == 0 &&
                                !(flags & FILE_FLAG_DELETE_ON_CLOSE) && !req.forStream;
            if (held && object->holdsMeta) {
                object->metaDirty = object->holdsTimes = object->timesDirty = true;
                object->heldAccessTime = object->heldWriteTime = meta.creationTime;
            }
            object->openMeta = std::move(meta);
            if (existed) *existed = false;
            return ERROR_SUCCESS;
        }
        if (req.disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
        if (r.type == 'l') [[unlikely]] {
            if (existed) *existed = true;
            return OpenLink(fs, r, req, access, object);
        }
        bool isDir = r.type == 'd';
        if (isDir && req.forStream) return ERROR_INVALID_NAME;  // folders keep no streams here
        if (isDir && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) return ERROR_ACCESS_DENIED;
        unsigned of = host::kRead;
        if (isDir)
            of |= host::kDirectory;
        else if (writes)
            of |= host::kWrite;
        if (!probed) {
            int e = h.Open(r.host, of, &fd.fd);
            if (e == ENOENT || e == ENOTDIR) {
                fs.Cache().InvalidateGone(r.host, r.volume->hostRoot);
                continue;
            }
            if (e) return MapErrno(HostOp::Open, e);
        }
        // A reparse answer opens nothing, so it is given before share access is checked: it
        // neither fails on the file's opens nor, for an instant, blocks them (the tag's filter
        // may hold the file open for writing while it recalls it for this very opener).
        HostStat tagSt;
        FileMeta tagged;
        // An open that writes nothing back takes the descriptor as the process keeps it
        // (FileMeta::keptSd), read or cached: no copy, and its access answer found by address.
        if (!writes) tagged.sd = std::move(OpenSdBuffer::Mine());
        bool tagRead = false, tagKeyed = false;
        LONGLONG readAt = 0;  // set when `tagged` was read before any stat of the open file
        if (!(flags & FILE_FLAG_OPEN_REPARSE_POINT)) {
            if (probed && !typeLater) {
                tagSt = probedSt;  // taken right after the open, as here
            } else if (typeLater || MetaMisses::Mine() >= kMissesToReadFirst) {
                // Most likely not cached either: read at once, the stat after the share locks
                // then tells whether it still holds. Only a tag needs the file's link count first.
                readAt = h.RealFileTimeNow();
                tagRead = !ReadMeta(fd.fd, "", tagged, writes);
                if (tagRead && tagged.reparseTag && !tagged.deletePending && !tagged.deleteOnClose &&
                    h.FStat(fd.fd, tagSt) == 0 && tagSt.links != 0) {
                    if (typeLater) {
                        rc = ProbedType(tagSt, req, isDir);
                        if (rc == ERROR_NOT_FOUND) {
                            probes = false;
                            continue;
                        }
                        if (rc) return rc;
                    }
                    return ReparseAnswer(tagged, result);
                }
            }
            if (!readAt && (probed || h.FStat(fd.fd, tagSt) == 0) && tagSt.links != 0) {
                const bool cached = fs.CachedMeta(tagSt, tagged, writes, !writes, FolderOfResult(r));
                int& misses = MetaMisses::Mine();
                misses = cached ? 0 : std::min(misses + 1, kMissesToReadFirst);
                const LONGLONG tagReadAt = cached ? 0 : h.RealFileTimeNow();
                tagRead = cached || !ReadMeta(fd.fd, "", tagged, writes);
                if (tagRead && !cached) fs.StoreMeta(tagSt, tagged, tagReadAt);
                tagKeyed = cached || (tagRead && fs.MetaReadSince(tagReadAt, tagSt));
                if (tagRead && tagged.reparseTag && !tagged.deletePending && !tagged.deleteOnClose)
                    return ReparseAnswer(tagged, result);
            }
        }
        if ((rc = TakeShare(h, fd.fd, access, req, (of & host::kWrite) != 0))) return rc;
        // Without this stat nothing tells whether the file was deleted meanwhile, nor which
        // file's node and cached metadata are its own.
        HostStat st;
        if (int e = h.FStat(fd.fd, st)) return MapErrno(HostOp::Stat, e);
        if (typeLater) {
            // Decided before anything else is: the share bytes go with the descriptor on the
            // way out, as a file's would had the open been refused on its access.
            rc = ProbedType(st, req, isDir);
            if (rc == ERROR_NOT_FOUND) {
                probes = false;
                continue;
            }
            if (rc) return rc;
        }
        if (st.links == 0) [[unlikely]] {
            // Deleted or replaced while we opened it. A replace (an INI rewrite, a durable save)
            // has already put the new file under the name, so looking again is progress: a
            // reader of a file that is rewritten often must not fail after three unlucky opens.
            fs.Cache().Invalidate(r.hostParent);
            if (tries < kMaxReplacedTries) ++tries;
            continue;
        }
        // The tag check's record is the open's when it still holds; else it is read into again
        // (every read sets each field), its buffers kept.
        FileMeta& meta = tagged;
        bool keyed = false;
        if (readAt) {
            if (fs.HasCachedMeta(st)) MetaMisses::Mine() = 0;
            if (tagRead && fs.MetaReadSince(readAt, st)) {
                fs.StoreMeta(st, meta, readAt);
                keyed = true;
            } else {
                ReadMetaCached(fs, fd.fd, st, meta, true, &keyed);
            }
        } else if (tagRead && fs.MetaUnchanged(tagSt, st, h)) {
            keyed = tagKeyed;
        } else {
            ReadMetaCached(fs, fd.fd, st, meta, true, &keyed);
        }
        // A delete-on-close open nobody holds any more belonged to a holder that died.
        if ((meta.deletePending || meta.deleteOnClose) && FinishPendingDelete(fs, r, fd.fd)) continue;
        auto node = fs.Node(st.dev, st.ino);
        if ((rc = CheckExisting(fs, r, req, meta, *node, isDir, access, result))) return rc;
        if (truncates && (rc = Overwrite(fs, r, fd.fd, req, meta))) return rc;
        if (flags & FILE_FLAG_DELETE_ON_CLOSE) MarkDeleteOnClose(fs, r, fd.fd, st);
        if (!writes) {
            // Nothing reads the descriptor of an open that writes nothing back once it is
            // checked: the buffer serves the thread's next open.
            std::vector<BYTE>& buffer = OpenSdBuffer::Mine();
            buffer = std::move(meta.sd);
            buffer.clear();
            meta.keptSd.reset();
        }
        object = MakeObject(fs, r, req, fd.Release(), access, isDir, std::move(node));
        object->openStat = st;
        object->openMeta = std::move(meta);
        object->openMetaKeyed = keyed && !truncates;
        if (existed) *existed = true;
        return ERROR_SUCCESS;
    }
    return ERROR_SHARING_VIOLATION;
}

// ---- File objects ------------------------------------------------------------------------------

namespace {

// The host name of an open file about to be deleted, and the file's state now (`stated` says
// whether `st` holds it): the name it was opened by while a look-up of it finds the file this open
// found, one call where the open file's state and the host's name for it take two (the name three
// times a look-up); else that name and state of the host's.
std::string CurrentName(kav::core::IHost& h, int fd, const std::string& opened, const HostStat& found,
                        HostStat& st, bool& stated) {
    if (found.ino && !opened.empty() && h.Stat(opened, false, st) == 0 && st.dev == found.dev &&
        st.ino == found.ino) {
        stated = true;
        return opened;
    }
    stated = h.FStat(fd, st) == 0;
    return h.FdPath(fd);
}

}  // namespace

// Nothing else holds the object now: one closed already needs no lock to tell.
CFileObject::~CFileObject() {
    if (!closed) Closed();
    KeepObjectRooms(path, hostPath, openMeta.sd);
}

void CFileObject::OnLastHandleClosed() {
    auto system = fs.lock();
    if (!system || !system->OperationHook()) return Closed();
    // Cleanup when the last handle goes, then the close of the open itself.
    Hooked(
        *system, [&] { return OpenRequestFor(FileOperation::Cleanup, *this); },
        [] { return DWORD(ERROR_SUCCESS); });
    Closed();
    Hooked(
        *system, [&] { return OpenRequestFor(FileOperation::Close, *this); },
        [] { return DWORD(ERROR_SUCCESS); });
}

std::string CFileObject::HostPath() const {
    if (fd >= 0 && !link) {
        std::string p = host::FdPath(fd);
        if (!p.empty()) return p;
    }
    return hostPath;
}

void CFileObject::Closed() {
    std::unique_lock<std::mutex> g(lock);
    if (closed) return;
    closed = true;
    if (fd < 0) return;
    kav::core::IHost& h = host::H();
    FlushObjectMeta(*this);
    bool last = false, pending = false, shareDelete = false;
    if (node) {
        const uint32_t before = node->Closed(deleteOnClose);
        last = (before & FileNode::kOpens) == 1;
        pending = (before & FileNode::kDeletePending) != 0;
        shareDelete = (before & FileNode::kShareDeleteSeen) != 0;
    }
    if (last && !link) {
        if (!pending && shareDelete) {
            // Another process may have left the delete to the last one out. Its mark moved the
            // file's change time, so an unchanged one answers from the cache without a read.
            HostStat st;
            auto fsRef = fs.lock();
            const bool stated = fsRef && h.FStat(fd, st) == 0;
            if (!stated || !fsRef->CachedDeletePending(st, pending)) {
                FileMeta meta;
                const LONGLONG readAt = host::RealFileTimeNow();
                const bool read = ReadMeta(fd, "", meta) == ERROR_SUCCESS;
                if (read && stated) fsRef->StoreMeta(st, meta, readAt);
                pending = meta.deletePending;
            }
        }
        if (pending) {
            h.LockGuard(fd);
            if (OpenedElsewhere(fd)) {
                FileMeta meta;
                ReadMeta(fd, "", meta);
                meta.deletePending = true;
                WriteMeta(fd, "", meta);
            } else {
                HostStat st;
                bool stated = false;
                const std::string current = CurrentName(h, fd, hostPath, openStat, st, stated);
                auto fsRef = fs.lock();
                // The file's last name goes: what it keeps in the store goes with it, as the cache
                // or this open knows it (no host call for a file that keeps nothing there). What
                // the open read holds only while the file is as it was opened: another open's
                // first stream, or another process's change, is read.
                FileMeta cached;
                const bool lastName = !base && !directory && volume && stated && st.links <= 1;
                bool known = lastName && fsRef && fsRef->CachedMeta(st, cached, false);
                if (lastName && !known && st.ctime != openStat.ctime)
                    known = ReadMeta(fd, "", cached) == ERROR_SUCCESS;
                const FileMetaFields& kept = known ? cached : openMeta;
                int e = current.empty() ? ENOENT : directory ? h.RemoveDir(current) : h.Unlink(current);
                if (!e && fsRef && stated) fsRef->ForgetDeleteOnClose(st);
                if (!e && fsRef && directory) fsRef->ForgetFolderRecord(current);
                if (!e && lastName) {
                    RemoveStoreEntries(*volume, kept);
                    unlinked = true;
                }
                if (!e && fsRef) {
                    size_t slash = current.rfind('/');
                    fsRef->Cache().Removed(current.substr(0, slash), current.substr(slash + 1));
                    fsRef->Notify(FileChange::Deleted, path, directory);
                }
            }
            // The close just below lets the guard go: no call of its own (nothing shares the
            // open's host descriptor).
        }
    }
    if (last && unlinked)
        h.CloseUnlinked(fd);
    else
        h.Close(fd);
    fd = -1;
    g.unlock();
    if (base) base->Closed();
}

DWORD CFileObject::QuerySecurity(std::vector<BYTE>& descriptor) {
    std::lock_guard<std::mutex> g(lock);
    FileMeta meta;
    if (!link)
        if (DWORD rc = ReadObjectMeta(*this, meta)) return rc;
    if (!volume) {
        descriptor = meta.sd;
        return ERROR_SUCCESS;
    }
    return EffectiveDescriptor(*volume, HostPath(), directory, meta, descriptor);
}

DWORD CFileObject::ReplaceSecurity(const std::vector<BYTE>& descriptor) {
    std::lock_guard<std::mutex> g(lock);
    if (link) return ERROR_ACCESS_DENIED;
    FileMeta meta;
    DWORD rc = ReadObjectMeta(*this, meta);
    if (rc) return rc;
    meta.sd = descriptor;
    meta.changeTime = kav::core::NowFileTime();
    // Access checks of other opens read the descriptor from the file.
    if ((rc = WriteObjectMeta(*this, meta, true))) return rc;
    if (directory) FolderDescriptorSet();
    if (auto f = fs.lock()) f->Notify(FileChange::SecurityChanged, path, directory);
    return ERROR_SUCCESS;
}

namespace {
// The target of the copy the thread runs, while it runs.
struct CopyTarget {
    bool copying = false;
    std::u16string_view path;
};
using KeptCopyTarget = kav::core::ThreadKept<CopyTarget>;
}  // namespace

CopyTargetScope::CopyTargetScope(std::u16string_view path) {
    KeptCopyTarget::Mine() = {true, path};
}
CopyTargetScope::~CopyTargetScope() {
    KeptCopyTarget::Mine() = {};
}

// One create by the file system itself: the open (no handle yet) or the error or reparse answer.
// `path`: the request's, or the caller's where no filter could have rewritten it.
DWORD CreateBelowFilters(CFileSystem& fs, const FileCreateRequest& request, std::u16string_view path,
                         const void* sd, FileCreateResult& result) {
    OpenRequest req;
    // Only the copy's own create, not one a filter made on the way or redirected elsewhere.
    const CopyTarget& copy = KeptCopyTarget::Mine();
    req.timesFollow = copy.copying && SameUnits(path, copy.path);
    // Every handle can read attributes, as CreateFileW asks for FILE_READ_ATTRIBUTES always.
    req.access = MapGenericAccess(request.desiredAccess) | FILE_READ_ATTRIBUTES;
    req.share = request.shareMode;
    req.disposition = request.disposition;
    req.flagsAndAttributes = request.flagsAndAttributes;
    req.securityDescriptor = sd;
    std::shared_ptr<CFileObject> obj;
    DWORD rc = OpenFileObject(fs, path, req, obj, result, &result.existed);
    if (obj) {
        result.fileId = obj->openMeta.fileId;
        result.directory = obj->directory;
        result.object = std::move(obj);
    }
    return rc;
}

DWORD FileSystemCreate(kav::core::CMachine& machine, const FileCreateRequest& request,
                       FileCreateResult& result) {
    CFileSystem* fs = FsOf(machine);
    if (!fs) return ERROR_NOT_READY;
    result = FileCreateResult{};
    result.error = CreateBelowFilters(*fs, request, request.path, nullptr, result);
    return result.error;
}

// Straight to the calling process's table (a pseudo handle names no file), and the reference
// found handed on as it is, not copied: every call through a file handle comes here.
std::shared_ptr<CFileObject> FileFromHandle(HANDLE handle) {
    kav::core::KProcess* const process = kav::core::CurrentProcess();
    std::shared_ptr<kav::core::KObject> obj = process ? process->m_handles.Lookup(handle) : nullptr;
    if (!obj || obj->Type() != kav::core::ObjectType::File) [[unlikely]] {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<CFileObject>(std::move(obj));
}

}  // namespace kav::files

using namespace kav::files;

namespace kav::files {

// The room of a filtered create's path is the thread's, from one open to the next: a pass over a
// tree allocates nothing for it. An open nested in this one (a filter's) finds the room taken
// and makes its own.
using PathRoom = kav::core::ThreadKept<std::u16string, struct CreatePathRoomTag>;

struct PathRoomScope {
    explicit PathRoomScope(FileCreateRequest& request) : request(request) {}
    ~PathRoomScope() {
        if (!taken) return;
        std::u16string* const room = PathRoom::IfMade();
        if (room && request.path.capacity() > room->capacity()) *room = std::move(request.path);
    }
    void Take(std::u16string_view path) {
        if (std::u16string* room = PathRoom::Get()) request.path = std::move(*room);
        request.path.assign(path);
        taken = true;
    }
    FileCreateRequest& request;
    bool taken = false;
};

HANDLE CreateFileIn(CFileSystem& fs, FileCreateRequest& request, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                    std::shared_ptr<CFileObject>* opened, std::u16string_view callerPath) {
    FileCreateResult result;
    const auto filterList = fs.Filters();
    const auto& filters = *filterList;
    // Without a filter that takes the create nothing rewrites the path: the caller's is opened as
    // it stands, and no filter is called.
    const bool filtered =
        std::any_of(filters.begin(), filters.end(), [](auto* f) { return f->TakesCreates(); });
    PathRoomScope room(request);
    const bool viewed = !callerPath.empty() && !filtered;
    if (!callerPath.empty() && !viewed) room.Take(callerPath);
    bool completed = false;
    for (auto* f : filters) {
        if (!filtered) break;
        if (f->PreCreate(request, result) == FilterAction::Complete) {
            completed = true;
            break;
        }
    }
    constexpr int kMaxReissues = 8;  // a filter that keeps redirecting must not loop forever
    const void* sd = lpSecurityAttributes ? lpSecurityAttributes->lpSecurityDescriptor : nullptr;
    const bool inherit = lpSecurityAttributes && lpSecurityAttributes->bInheritHandle;
    // The handle made here and its open, so that a caller asking for the open needs no lookup.
    HANDLE madeHandle = nullptr;
    const kav::core::KObject* madeObject = nullptr;
    // The handle goes into the caller's table, whichever thread a filter reopened on.
    auto makeHandle = [&] {
        if (result.handle || !result.object || result.error) return;
        auto* obj = static_cast<CFileObject*>(result.object.get());
        result.handle = kav::core::InsertHandle(result.object, obj->access, inherit);
        if (!result.handle) {
            result.error = GetLastError();
            obj->Closed();
            return;
        }
        madeHandle = result.handle;
        madeObject = obj;
    };
    for (int pass = 0; !completed && pass < kMaxReissues; ++pass) {
        result = FileCreateResult{};
        result.error = CreateBelowFilters(fs, request, viewed ? callerPath : request.path, sd, result);
        makeHandle();
        bool reissue = false;
        for (auto it = filters.rbegin(); filtered && it != filters.rend(); ++it) {
            FilterAction a = (*it)->PostCreate(request, result);
            if (a == FilterAction::Reissue) reissue = true;
            if (a != FilterAction::Continue) break;
        }
        if (reissue) continue;
        makeHandle();
        if (result.status == STATUS_REPARSE && !result.handle) result.error = ERROR_CANT_ACCESS_FILE;
        break;
    }
    if (!result.handle || result.error) {
        if (result.handle) CloseHandle(result.handle);
        else if (result.object)
            std::static_pointer_cast<CFileObject>(result.object)->Closed();
        SetLastError(result.error ? result.error : ERROR_CANT_ACCESS_FILE);
        return INVALID_HANDLE_VALUE;
    }
    if (opened) {
        // A handle a filter made, or one it swapped for ours, is asked for its open.
        const bool ours = result.handle == madeHandle && result.object.get() == madeObject;
        *opened =
            ours ? std::static_pointer_cast<CFileObject>(std::move(result.object)) : FileFromHandle(result.handle);
    }
    const bool reportExisted =
        result.existed && (request.disposition == OPEN_ALWAYS || request.disposition == CREATE_ALWAYS);
    SetLastError(reportExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return result.handle;
}

}  // namespace kav::files

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    // The thread's process once, for its machine's file system and its id.
    kav::core::KProcess* const process = kav::core::CurrentProcess();
    CFileSystem* const fs = process ? FsOf(process->Machine()) : nullptr;
    if (!fs) {
        SetLastError(ERROR_NOT_READY);
        return INVALID_HANDLE_VALUE;
    }
    if (!lpFileName || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    FileCreateRequest request;
    request.desiredAccess = dwDesiredAccess;
    request.shareMode = dwShareMode;
    request.disposition = dwCreationDisposition;
    request.flagsAndAttributes = dwFlagsAndAttributes;
    request.processId = process->Id();
    return CreateFileIn(*fs, request, lpSecurityAttributes, nullptr, {lpFileName, WideLength(lpFileName)});
}
