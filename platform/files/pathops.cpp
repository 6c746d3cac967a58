// Path-based file API: attributes, folders, delete, copy, move, full and temporary names,
// 8.3 names. Each entry point validates, resolves, calls the area and maps the error.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/internal.h"
#include "security/objsec.h"

namespace kav::files {

DWORD QueryPathInfo(CFileSystem& fs, std::u16string_view path, bool followFinal, FileInfo& info,
                    Resolved* out, FileMeta* metaOut) {
    Resolved local;
    Resolved& r = out ? *out : local;
    // A name in a folder not listed yet is stated as given first: only another case needs the
    // folder read.
    DWORD rc = fs.Resolve(path, followFinal, r, true);
    if (rc) return rc;
    if (!r.exists) return r.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if (!r.stated) {
        if (int e = host::Stat(r.host, false, r.st)) return MapErrno(HostOp::Stat, e);
        r.stated = true;
    }
    const HostStat& st = r.st;
    FileMeta localMeta;
    FileMeta& meta = metaOut ? *metaOut : localMeta;
    if (st.type == 'l') {
        std::string text;
        LinkData link;
        host::ReadLink(r.host, text);
        DecodeLink(text, link);
        info = MakeInfo(st, meta);
        info.attributes = LinkAttributes(link);
        info.reparseTag = link.tag;
        info.directory = link.directory;
        info.size = 0;
    } else {
        ReadMetaCached(fs, r.host, st, meta, -1, false);
        info = MakeInfo(st, meta);
    }
    return ERROR_SUCCESS;
}

namespace {

// A handle of the calling process held for one operation; closed on every path out.
struct ScopedHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ScopedHandle() = default;
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle() { Close(); }
    void Close() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

std::string LeafOf(const std::string& host) {
    return host.substr(host.rfind('/') + 1);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kOpenObject = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

// Opens the object itself (a link, not its target) for deletion through CreateFileW, as Windows
// does, so filters see it: DELETE is checked against its descriptor and against the share modes
// of every other open (32 when one did not share delete).
// `path` is a resolved, canonical path: opened in its literal form, so that a name a walk found
// with a trailing dot or blank is not normalised into another name on the way.
DWORD OpenObject(const std::u16string& path, ScopedHandle& h, std::shared_ptr<CFileObject>& f) {
    h.h = CreateFileW(PrefixedForm(path).c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                      OPEN_EXISTING, kOpenObject, nullptr);
    if (h.h == INVALID_HANDLE_VALUE) return GetLastError();
    f = FileFromHandle(h.h);
    return ERROR_SUCCESS;
}

// The same, refusing read-only objects (5), as delete does.
DWORD OpenForDelete(const std::u16string& path, ScopedHandle& h, std::shared_ptr<CFileObject>& f) {
    if (DWORD rc = OpenObject(path, h, f)) return rc;
    if (f->link) return ERROR_SUCCESS;
    FileInfo info;
    if (DWORD rc = QueryInfo(*f, info)) return rc;
    return (info.attributes & FILE_ATTRIBUTE_READONLY) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

DWORD SetPathAttributes(CFileSystem& fs, const std::u16string& path, DWORD attributes) {
    Resolved r;
    DWORD rc = fs.Resolve(path, false, r);
    if (rc) return rc;
    if (!r.exists) return r.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if ((rc = CheckPathAccess(*r.volume, r.host, FILE_WRITE_ATTRIBUTES, false))) return rc;
    if (r.type == 'l') return ERROR_SUCCESS;  // links carry no attributes of their own here
    FileMeta meta;
    if ((rc = ReadMeta(-1, r.host, meta))) return rc;
    return Hooked(
        fs,
        [&] {
            FileOperationRequest q{FileOperation::SetBasic, r.path};
            q.fileId = meta.fileId;
            q.directory = r.type == 'd';
            // Windows sends FILE_ATTRIBUTE_NORMAL for "none of them".
            q.attributes = (attributes & kSettableAttributes) ? (attributes & kSettableAttributes)
                                                              : FILE_ATTRIBUTE_NORMAL;
            return q;
        },
        [&]() -> DWORD {
            meta.attributes = (meta.attributes & ~kSettableAttributes) | (attributes & kSettableAttributes);
            meta.changeTime = kav::core::NowFileTime();
            if (DWORD e = WriteMeta(-1, r.host, meta)) return e;
            fs.Notify(FileChange::AttributesChanged, r.path, r.type == 'd');
            return ERROR_SUCCESS;
        });
}

DWORD MakeDirectory(CFileSystem& fs, const std::u16string& path, LPSECURITY_ATTRIBUTES sa) {
    Resolved r;
    const uint64_t generation = fs.Cache().Generation();
    DWORD rc = fs.Resolve(path, true, r);
    if (rc) return rc;
    if (r.exists) return ERROR_ALREADY_EXISTS;
    if (!r.parentExists) return ERROR_PATH_NOT_FOUND;
    if (r.volume->full.load()) return ERROR_DISK_FULL;
    auto parent = r.parentStated ? fs.Folder(r.hostParent, r.parentSt) : nullptr;
    const int dirFd = parent ? parent->fd : -1;
    FileMeta meta;
    if ((rc = PrepareNewObject(*r.volume, r.host, r.hostParent, r.parentStated ? &r.parentSt : nullptr, true,
                               sa ? sa->lpSecurityDescriptor : nullptr, false, meta.sd, dirFd, &fs)))
        return rc;
    meta.fileId = fs.AllocateFileId(r.volume);
    return Hooked(
        fs,
        [&] {
            FileOperationRequest q{FileOperation::CreateFolder, r.path};
            q.fileId = meta.fileId;
            q.directory = true;
            return q;
        },
        [&]() -> DWORD {
            int e = dirFd >= 0 ? host::MakeDirAt(dirFd, r.host, PrivateUnlessGroupShared(r)) : host::MakeDir(r.host);
            if (e) return MapErrno(HostOp::MakeDir, e);
            const LONGLONG now = kav::core::NowFileTime();
            meta.creationTime = meta.changeTime = now;
            // The new folder is opened once: its metadata and times go through the descriptor, and
            // a copy that fills it next creates in it without walking its path again.
            auto made = std::make_shared<OpenFolder>();
            made->host = &host::H();
            if (dirFd < 0 || host::OpenAt(dirFd, r.host, host::kRead | host::kDirectory, &made->fd) != 0)
                made.reset();
            const int fd = made ? made->fd : -1;
            WriteMeta(fd, r.host, meta);
            if (fd >= 0)
                host::SetTimes(fd, now, now);
            else
                host::SetTimesPath(r.host, now, now);
            fs.Cache().Added(r.hostParent, LeafOf(r.host), 'd', dirFd);
            HostStat st;
            if (made && host::FStat(fd, st) == 0) {
                made->dev = st.dev;
                made->ino = st.ino;
                fs.Cache().MadeEmpty(r.host, st);
                fs.KeepFolder(r.host, std::move(made));
                fs.KeepMadeFolder(r.path, r.volume, r.host, generation);
            }
            fs.Notify(FileChange::Created, r.path, true);
            return ERROR_SUCCESS;
        });
}

DWORD RemoveDirectoryPath(CFileSystem& fs, const std::u16string& path) {
    Resolved r;
    DWORD rc = fs.Resolve(path, false, r);
    if (rc) return rc;
    if (!r.exists) return r.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    ScopedHandle h;
    std::shared_ptr<CFileObject> f;
    if ((rc = OpenForDelete(r.path, h, f))) return rc;
    if (!f->directory) return ERROR_DIRECTORY;
    if (!f->link && r.host == r.volume->hostRoot) return ERROR_ACCESS_DENIED;
    // Filters see the folder's removal as the disposition set on its open, as for a file.
    return Hooked(
        fs, [&] { return OpenRequestFor(FileOperation::Disposition, *f); },
        [&]() -> DWORD {
            // A junction or directory link goes as a link; its target stays.
            if (int e = f->link ? host::Unlink(r.host) : host::RemoveDir(r.host))
                return MapErrno(HostOp::RemoveDir, e);
            fs.Cache().Removed(r.hostParent, LeafOf(r.host));
            fs.Cache().InvalidateTree(r.host);
            if (!f->link) {
                fs.ForgetFolder(r.host);
                fs.ForgetFolderRecord(r.host);
                std::lock_guard<std::mutex> g(f->lock);
                f->unlinked = true;
            }
            fs.Notify(FileChange::Deleted, r.path, true);
            return ERROR_SUCCESS;
        });
}

// A named stream goes by itself; its file stays. The open checks DELETE and the stream's share
// modes, and the file's read-only attribute refuses it, as for the file.
DWORD DeleteStream(CFileSystem& fs, const std::u16string& path) {
    ScopedHandle h;
    std::shared_ptr<CFileObject> f;
    if (DWORD rc = OpenForDelete(path, h, f)) return rc;
    return Hooked(
        fs, [&] { return OpenRequestFor(FileOperation::Disposition, *f); },
        [&]() -> DWORD {
            if (int e = host::Unlink(f->HostPath())) return MapErrno(HostOp::Remove, e);
            fs.Notify(FileChange::Written, f->base->path, false);
            return ERROR_SUCCESS;
        });
}

// What the file keeps in the store goes once its last name has: `f` is its open.
void RemoveStoreEntriesOf(CFileObject& f, const FileMetaFields* keep = nullptr) {
    const FileMetaFields& meta = f.openMeta;
    if (f.link || f.directory || !f.volume || (!meta.hasStreams && meta.stored != SdStore::Side)) return;
    HostStat st;
    if (host::FStat(f.fd, st) == 0 && st.links == 0) RemoveStoreEntries(*f.volume, meta, keep);
}

DWORD DeletePath(CFileSystem& fs, const std::u16string& givenPath) {
    StreamSpec stream;
    if (DWORD rc = ParseStreamSpec(givenPath, stream)) return rc;
    if (stream.kind == StreamSpec::Named) return DeleteStream(fs, givenPath);
    const std::u16string& path = stream.kind == StreamSpec::Unnamed ? stream.base : givenPath;
    Resolved r;
    DWORD rc = fs.Resolve(path, false, r);
    if (rc) return rc;
    if (!r.exists) return r.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    ScopedHandle h;
    std::shared_ptr<CFileObject> f;
    if ((rc = OpenForDelete(r.path, h, f))) return rc;
    if (f->directory) return ERROR_ACCESS_DENIED;
    // The name goes at once, as with the POSIX delete Windows 10 uses; open handles stay valid.
    return Hooked(
        fs, [&] { return OpenRequestFor(FileOperation::Disposition, *f); },
        [&]() -> DWORD {
            if (int e = host::Unlink(r.host)) return MapErrno(HostOp::Remove, e);
            fs.Cache().Removed(r.hostParent, LeafOf(r.host));
            RemoveStoreEntriesOf(*f);
            // Only a file left without a name frees its blocks at the last close; one with another
            // name still holds its share bytes there, which the next opener by that name must see.
            if (HostStat st; host::FStat(f->fd, st) == 0 && st.links == 0) {
                std::lock_guard<std::mutex> g(f->lock);
                f->unlinked = true;
            }
            fs.Notify(FileChange::Deleted, r.path, false);
            return ERROR_SUCCESS;
        });
}

}  // namespace

// ---- Copy --------------------------------------------------------------------------------------

namespace {
// The buffer of a copy's paths, kept by the thread for its next copy: a copy nested in one (a
// filter's) finds it taken and makes its own.
using KeptCopyPath = kav::core::ThreadKept<std::u16string, struct CopyPathTag>;

struct CopyPathLease {
    std::u16string& path;
    explicit CopyPathLease(std::u16string& p) : path(p) { path = std::move(KeptCopyPath::Mine()); }
    ~CopyPathLease() { KeptCopyPath::Mine() = std::move(path); }
    CopyPathLease(const CopyPathLease&) = delete;
    CopyPathLease& operator=(const CopyPathLease&) = delete;
};
}  // namespace

// Both files are opened as CreateFileW opens, so filters see a copy's opens as any other.
DWORD CopyOneFile(CFileSystem& fs, std::u16string_view from, std::u16string_view to, DWORD copyFlags,
                  LPPROGRESS_ROUTINE progress, LPVOID data, LPBOOL cancel) {
    ScopedHandle srcHandle, dstHandle;
    FileCreateRequest request;
    CopyPathLease lease(request.path);
    request.path.reserve(std::max(from.size(), to.size()));  // both opens take the one buffer
    request.path = from;
    request.desiredAccess = GENERIC_READ;
    request.shareMode = FILE_SHARE_READ | FILE_SHARE_DELETE;
    request.disposition = OPEN_EXISTING;
    request.flagsAndAttributes = FILE_FLAG_SEQUENTIAL_SCAN;
    if (auto* p = kav::core::CurrentProcess()) request.processId = p->Id();
    std::shared_ptr<CFileObject> src, dst;
    srcHandle.h = CreateFileIn(fs, request, nullptr, &src);
    if (srcHandle.h == INVALID_HANDLE_VALUE) return GetLastError();
    // The source as its open found it: size, times and attributes need no second look (a handle
    // a filter made some other way is asked).
    FileInfo info = MakeInfo(src->openStat, src->openMeta);
    DWORD rc = ERROR_SUCCESS;
    if (!src->openStat.ino && (rc = QueryInfo(*src, info))) return rc;
    // The new file takes the source's attributes, so a hidden source may replace a hidden target.
    {
        CopyTargetScope times(to);
        request.path = to;
        request.desiredAccess = GENERIC_WRITE | DELETE;
        request.shareMode = 0;
        request.disposition = (copyFlags & COPY_FILE_FAIL_IF_EXISTS) ? CREATE_NEW : CREATE_ALWAYS;
        request.flagsAndAttributes = info.attributes & kSettableAttributes;
        dstHandle.h = CreateFileIn(fs, request, nullptr, &dst);
    }
    if (dstHandle.h == INVALID_HANDLE_VALUE) return GetLastError();
    // Removed while the copy still holds it, shared with nobody: after the close another
    // process could open the name, and what it wrote there would go instead.
    auto abandon = [&](DWORD error) {
        std::string p = dst->HostPath();
        host::Unlink(p);
        RemoveStreams(*dst->volume, dst->openMeta);
        CloseHandle(dstHandle.h);
        dstHandle.h = INVALID_HANDLE_VALUE;
        fs.Cache().Invalidate(p.substr(0, p.rfind('/')));
        return error;
    };
    constexpr int64_t kChunk = 64LL << 20;  // progress granularity
    const int64_t total = static_cast<int64_t>(info.size);
    int64_t done = 0;
    // Progress as Windows reports it: a stream switch first, then one call per chunk.
    auto report = [&](DWORD reason) -> DWORD {
        if (!progress) return ERROR_SUCCESS;
        LARGE_INTEGER t, d;
        t.QuadPart = total;
        d.QuadPart = done;
        DWORD answer = progress(t, d, t, d, 1, reason, srcHandle.h, dstHandle.h, data);
        if (answer == PROGRESS_CANCEL || answer == PROGRESS_STOP)
            return static_cast<DWORD>(ERROR_REQUEST_ABORTED);
        if (answer == PROGRESS_QUIET) progress = nullptr;
        return static_cast<DWORD>(ERROR_SUCCESS);
    };
    if ((rc = report(CALLBACK_STREAM_SWITCH))) return abandon(rc);
    while (done < total) {
        if (dst->volume->full.load()) return abandon(ERROR_DISK_FULL);
        if (cancel && *cancel) return abandon(ERROR_REQUEST_ABORTED);
        int64_t part = std::min(kChunk, total - done), copied = 0;
        if ((rc = DelayRead(*src))) return abandon(rc);
        int e = host::CopyData(src->fd, dst->fd, done, part, &copied);
        done += copied;
        if (e) return abandon(MapErrno(HostOp::Write, e));
        if (copied == 0) break;  // the source shrank meanwhile
        if ((rc = report(CALLBACK_CHUNK_FINISHED))) return abandon(rc);
    }
    // The named streams go with the file, as Windows copies every stream.
    if (src->openMeta.hasStreams && (rc = CopyStreams(fs, *src, *dst))) return abandon(rc);
    // Last-write time exactly as the source's; the copy is new, so creation time is now.
    FileMeta& dstMeta = dst->openMeta;
    if (!dst->openStat.ino) ReadMeta(dst->fd, "", dstMeta);
    // The source's attributes, and archive: the copy is newly written data.
    const DWORD wanted = (dstMeta.attributes & ~(kSettableAttributes | FILE_ATTRIBUTE_SPARSE_FILE)) |
                         (info.attributes & (kSettableAttributes | FILE_ATTRIBUTE_SPARSE_FILE)) |
                         FILE_ATTRIBUTE_ARCHIVE;
    if (wanted != dstMeta.attributes) {  // most copies were created with them already
        dstMeta.attributes = wanted;
        WriteMeta(dst->fd, "", dstMeta);
    }
    host::SetTimes(dst->fd, info.lastAccessTime, info.lastWriteTime);
    fs.Notify(FileChange::Written, dst->path, false);
    return ERROR_SUCCESS;
}

namespace {

DWORD CopyTree(CFileSystem& fs, const std::u16string& from, const std::u16string& to) {
    FileInfo info;
    Resolved r;
    DWORD rc = QueryPathInfo(fs, from, false, info, &r);
    if (rc) return rc;
    if (!info.directory)
        return CopyOneFile(fs, from, to, COPY_FILE_FAIL_IF_EXISTS, nullptr, nullptr, nullptr);
    if ((rc = MakeDirectory(fs, to, nullptr))) return rc;
    std::vector<CDirCache::Entry> entries;
    if (int e = fs.Cache().List(r.host, entries)) return MapErrno(HostOp::List, e);
    for (auto& e : entries) {
        std::u16string name = FromUtf8(e.name);
        if ((rc = CopyTree(fs, from + u"\\" + name, to + u"\\" + name))) return rc;
    }
    return ERROR_SUCCESS;
}

DWORD DeleteTree(CFileSystem& fs, const std::u16string& path) {
    FileInfo info;
    Resolved r;
    DWORD rc = QueryPathInfo(fs, path, false, info, &r);
    if (rc) return rc;
    if (!info.directory || r.type == 'l')
        return info.directory ? RemoveDirectoryPath(fs, path) : DeletePath(fs, path);
    std::vector<CDirCache::Entry> entries;
    if (int e = fs.Cache().List(r.host, entries)) return MapErrno(HostOp::List, e);
    for (auto& e : entries)
        if ((rc = DeleteTree(fs, path + u"\\" + FromUtf8(e.name)))) return rc;
    return RemoveDirectoryPath(fs, path);
}

// The object a rename moves, opened for it: by the rename's own open, or by the caller's handle.
struct RenameSource {
    std::shared_ptr<CFileObject> file;
    std::u16string path;  // its Windows path
    std::string host;     // its host path now
    std::string hostParent;
    Volume* volume = nullptr;
};

// The destination of a rename of `src` (type 'd', 'f' or 'l' as found): looked up, refused where it is
// taken and may not be replaced, and the file it replaces opened for deletion (`victim`), which
// checks DELETE on it and the share modes of its other opens.
struct RenameTarget {
    Resolved dst;
    bool sameObject = false;
    ScopedHandle victim;
    std::shared_ptr<CFileObject> victimFile;
};

DWORD ResolveTarget(CFileSystem& fs, const std::string& srcHost, char srcType, const std::u16string& to,
                    DWORD flags, RenameTarget& t) {
    Resolved& dst = t.dst;
    if (DWORD rc = fs.Resolve(to, false, dst)) return rc;
    if (!dst.parentExists) return ERROR_PATH_NOT_FOUND;
    t.sameObject = dst.exists && dst.host == srcHost;
    if (!dst.exists || t.sameObject) return ERROR_SUCCESS;
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return ERROR_ALREADY_EXISTS;
    if (dst.type == 'd' || srcType == 'd') return ERROR_ACCESS_DENIED;
    return OpenForDelete(dst.path, t.victim, t.victimFile);
}

// The rename itself, once both sides are open: the destination folder's add right, the host's
// rename, and what the caches and filters learn. `crossDevice` answers a host rename that cannot
// cross volumes (MOVEFILE_COPY_ALLOWED's copy).
template <class CrossDevice>
DWORD RenameOpened(CFileSystem& fs, RenameSource& src, RenameTarget& t, const std::u16string& to, DWORD flags,
                   const CrossDevice& crossDevice) {
    CFileObject& srcFile = *src.file;
    const Resolved& dst = t.dst;
    // As the open found it: a link moves as a link, a folder link counts as a folder.
    const bool isDir = srcFile.directory;
    const char srcType = srcFile.link ? 'l' : isDir ? 'd' : 'f';
    // The new name goes into the destination folder, which must let the caller add it. Its
    // stat from the look-up that missed the new name serves, as for a create.
    const HostStat* dstParentSt =
        dst.parentStated && dst.hostParent != dst.volume->hostRoot ? &dst.parentSt : nullptr;
    if (!t.sameObject)
        if (DWORD rc = CheckParentRight(*dst.volume, dst.hostParent, isDir ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE,
                                        false, dstParentSt))
            return rc;
    // Another volume is another device to Windows, wherever its folder lives on the host.
    const bool otherVolume = src.volume != dst.volume;
    if (otherVolume && !(flags & MOVEFILE_COPY_ALLOWED)) return ERROR_NOT_SAME_DEVICE;
    std::string target = dst.host;
    if (t.sameObject) {
        // A change of case only: rename to the name as the caller wrote it.
        std::u16string wanted;
        fs.FullPath(to, wanted);
        target = dst.hostParent + "/" + ToUtf8(wanted.substr(wanted.rfind(u'\\') + 1));
        if (target == src.host) return ERROR_SUCCESS;
    }
    // Write-through: the moved file's data is on disk before its new name, and the names after,
    // so the call does not return before the move would survive a power cut.
    const bool writeThrough = (flags & MOVEFILE_WRITE_THROUGH) != 0;
    if (writeThrough && !isDir && !srcFile.link)
        if (int se = host::Sync(srcFile.fd)) return MapErrno(HostOp::Write, se);
    return Hooked(
        fs,
        [&] {
            FileOperationRequest q = OpenRequestFor(FileOperation::Rename, srcFile);
            q.newPath = dst.path;
            q.replaceIfExists = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
            q.directory = isDir;
            return q;
        },
        [&]() -> DWORD {
            int e = host::Rename(src.host, target, (flags & MOVEFILE_REPLACE_EXISTING) || t.sameObject);
            if (e == EXDEV) return crossDevice();
            if (e) return MapErrno(HostOp::Rename, e);
            // The file replaced had its last name here; what the moved one keeps stays.
            if (t.victimFile) RemoveStoreEntriesOf(*t.victimFile, &srcFile.openMeta);
            if (writeThrough) {
                if (int se = kav::core::SyncDir(fs.Machine().Host(), dst.hostParent))
                    return MapErrno(HostOp::Write, se);
                if (src.hostParent != dst.hostParent)
                    if (int se = kav::core::SyncDir(fs.Machine().Host(), src.hostParent))
                        return MapErrno(HostOp::Write, se);
            }
            fs.Cache().Renamed(src.hostParent, LeafOf(src.host), dst.hostParent, LeafOf(target), srcType);
            if (isDir) fs.Cache().InvalidateTree(src.host);
            std::u16string newPath = dst.path;
            fs.Notify(FileChange::Renamed, src.path, isDir, newPath);
            return ERROR_SUCCESS;
        });
}

DWORD MovePath(CFileSystem& fs, const std::u16string& from, const std::u16string& to, DWORD flags) {
    Resolved found;
    // Found, not stated: the open for DELETE below looks at the object itself, and fails as a
    // look-up would when the name has gone meanwhile.
    DWORD rc = fs.Walk(from, false, found);
    if (rc) return rc;
    if (!found.exists) return found.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    RenameTarget t;
    if ((rc = ResolveTarget(fs, found.host, found.type, to, flags, t))) return rc;
    // The source must not be open without FILE_SHARE_DELETE; a read-only one may move. The open
    // checks DELETE on it (or FILE_DELETE_CHILD on its folder).
    ScopedHandle guard;
    RenameSource src{nullptr, found.path, found.host, found.hostParent, found.volume};
    if ((rc = OpenObject(found.path, guard, src.file))) return rc;
    return RenameOpened(fs, src, t, to, flags, [&]() -> DWORD {
        if (!(flags & MOVEFILE_COPY_ALLOWED)) return ERROR_NOT_SAME_DEVICE;
        guard.Close();
        t.victim.Close();
        if (t.dst.exists)
            if (DWORD rcDelete = DeletePath(fs, to)) return rcDelete;
        if (DWORD rcCopy = CopyTree(fs, src.path, t.dst.path)) return rcCopy;
        return DeleteTree(fs, src.path);
    });
}

}  // namespace

DWORD RenameByHandle(CFileSystem& fs, const std::shared_ptr<CFileObject>& f, const std::u16string& to,
                     bool replaceIfExists) {
    // The handle's own DELETE right is the check the rename's open makes on the source.
    if (!(f->access & DELETE)) return ERROR_ACCESS_DENIED;
    // A named stream's rename (":new") is not offered; its file's name stays.
    if (f->base || !f->volume) return ERROR_INVALID_PARAMETER;
    // Where the open was made, while that still names the open file (nearly always): one stat, not a
    // read of the descriptor's path.
    RenameSource src{f, f->path, f->hostPath, {}, f->volume};
    HostStat st;
    if (src.host.empty() || !f->openStat.ino || host::Stat(src.host, false, st) ||
        st.dev != f->openStat.dev || st.ino != f->openStat.ino) {
        // Moved or deleted meanwhile. The descriptor's path must still name the open file: a file
        // deleted has none (its delete is pending, as Windows answers), and whatever took the name
        // it was opened by is another file, whose DELETE and share modes nobody asked.
        src.host = f->HostPath();
        HostStat own;
        if (f->fd >= 0 && host::FStat(f->fd, own) == 0 &&
            (own.links == 0 || host::Stat(src.host, false, st) || st.dev != own.dev || st.ino != own.ino))
            return ERROR_ACCESS_DENIED;
    }
    src.hostParent = std::string(FolderOfHost(src.host));
    const DWORD flags = replaceIfExists ? MOVEFILE_REPLACE_EXISTING : 0;
    RenameTarget t;
    if (DWORD rc = ResolveTarget(fs, src.host, f->link ? 'l' : f->directory ? 'd' : 'f', to, flags, t))
        return rc;
    // A handle's rename never copies across volumes.
    DWORD rc = RenameOpened(fs, src, t, to, flags, [] { return DWORD(ERROR_NOT_SAME_DEVICE); });
    if (rc || t.sameObject) return rc;
    // The handle names the file where it now is (its final path, the changes filters see).
    f->path = t.dst.path;
    f->hostPath = t.dst.host;
    return ERROR_SUCCESS;
}

// ---- 8.3 names -----------------------------------------------------------------------------------

namespace {

bool IsShortValid(std::u16string_view name) {
    if (name.empty() || name == u"." || name == u"..") return true;
    size_t dot = name.find(u'.');
    std::u16string_view base = name.substr(0, dot),
                        ext = dot == std::u16string_view::npos ? u"" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find(u'.') != std::u16string_view::npos)
        return false;
    for (char16_t c : name) {
        if (c >= 0x80 || c == u' ' || c == u'+' || c == u',' || c == u';' || c == u'=' || c == u'[' ||
            c == u']')
            return false;
        if (c >= u'a' && c <= u'z') return false;
    }
    return true;
}

std::u16string ShortStem(std::u16string_view name, std::u16string& ext) {
    size_t dot = name.rfind(u'.');
    std::u16string base, e;
    auto keep = [](char16_t c) {
        return c < 0x80 && c != u' ' && c != u'.' &&
               std::u16string_view(u"+,;=[]").find(c) == std::u16string_view::npos;
    };
    for (size_t i = 0; i < (dot == std::u16string_view::npos ? name.size() : dot); ++i)
        if (keep(name[i])) base += FoldChar(name[i]);
    if (dot != std::u16string_view::npos)
        for (size_t i = dot + 1; i < name.size() && e.size() < 3; ++i)
            if (keep(name[i])) e += FoldChar(name[i]);
    ext = e;
    return base.substr(0, 6);
}

}  // namespace

// Short names are derived, not stored: the names of a folder that need one are ranked by file
// id (creation order), so a name keeps its short form while older siblings stay.
std::u16string ShortNameOf(CFileSystem& fs, const std::string& hostDir, const std::string& name) {
    std::u16string wide = FromUtf8(name);
    if (!fs.ShortNames() || IsShortValid(wide)) return u"";
    std::u16string ext;
    std::u16string stem = ShortStem(wide, ext);
    std::vector<std::pair<ULONGLONG, std::string>> rivals;
    std::vector<CDirCache::Entry> entries;
    fs.Cache().List(hostDir, entries);
    for (auto& e : entries) {
        std::u16string w = FromUtf8(e.name);
        if (IsShortValid(w)) continue;
        std::u16string x;
        if (ShortStem(w, x) != stem || x != ext) continue;
        FileMeta meta;
        HostStat st;
        std::string p = hostDir + "/" + e.name;
        ReadMeta(-1, p, meta);
        host::Stat(p, false, st);
        rivals.emplace_back(meta.fileId ? meta.fileId : (st.ino | (1ULL << 63)), e.name);
    }
    std::sort(rivals.begin(), rivals.end());
    size_t rank = 1;
    for (auto& [id, n] : rivals) {
        if (n == name) break;
        ++rank;
    }
    std::u16string num = u"~" + FromUtf8(std::to_string(rank));
    std::u16string out = stem.substr(0, 8 - std::min<size_t>(num.size(), 7)) + num;
    if (!ext.empty()) out += u"." + ext;
    return out;
}

}  // namespace kav::files

using namespace kav::files;

namespace {

// The attribute queries need FILE_READ_ATTRIBUTES on the object or FILE_LIST_DIRECTORY on its folder.
// `serial`, when given, takes the serial of the volume the answer came from.
DWORD QueryCheckedPathInfo(CFileSystem& fs, LPCWSTR path, FileInfo& info, DWORD* serial = nullptr) {
    const std::u16string_view whole(path, WideLength(path));
    StreamSpec stream;
    if (DWORD rc = ParseStreamSpec(whole, stream)) return rc;
    auto query = [&]() -> DWORD {
        // A named stream answers with its file's attributes and times and its own size.
        if (stream.kind == StreamSpec::Named) {
            ScopedHandle h;
            h.h = CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (h.h == INVALID_HANDLE_VALUE) return GetLastError();
            CFileObject& f = *FileFromHandle(h.h);
            if (serial) *serial = f.volume ? f.volume->serial : 0;
            return QueryInfo(f, info);
        }
        // The thread's own result: its paths keep their room from one query to the next (nothing
        // the query calls queries again).
        Resolved& r = kav::core::ThreadKept<Resolved, struct QueryWalkTag>::Mine();
        FileMeta meta;
        const std::u16string_view target =
            stream.kind == StreamSpec::Unnamed ? std::u16string_view(stream.base) : whole;
        if (DWORD rc = QueryPathInfo(fs, target, false, info, &r, &meta)) return rc;
        if (serial) *serial = r.volume ? r.volume->serial : 0;
        // Checked on the stat and metadata the answer came from: no second look at the file.
        return CheckObjectAccess(*r.volume, r.host, r.st.type == 'd', meta, FILE_READ_ATTRIBUTES, false, nullptr);
    };
    if (!fs.OperationHook()) return query();
    std::u16string full;
    if (DWORD rc = fs.FullPath(whole, full)) return rc;
    return Hooked(
        fs,
        [&] {
            return FileOperationRequest{FileOperation::QueryAttributes, full};
        },
        query);
}

}  // namespace

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return INVALID_FILE_ATTRIBUTES;
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    FileInfo info;
    if (DWORD rc = QueryCheckedPathInfo(*fs, lpFileName, info)) {
        SetLastError(rc);
        return INVALID_FILE_ATTRIBUTES;
    }
    return info.attributes;
}

BOOL WINAPI GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS level, LPVOID out) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    if (!lpFileName || !out || level != GetFileExInfoStandard) return Fail(ERROR_INVALID_PARAMETER);
    FileInfo info;
    if (DWORD rc = QueryCheckedPathInfo(*fs, lpFileName, info)) return Fail(rc);
    auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(out);
    d->dwFileAttributes = info.attributes;
    FileTimeOut(info.creationTime, &d->ftCreationTime);
    FileTimeOut(info.lastAccessTime, &d->ftLastAccessTime);
    FileTimeOut(info.lastWriteTime, &d->ftLastWriteTime);
    d->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
    d->nFileSizeLow = static_cast<DWORD>(info.size);
    return TRUE;
}

BOOL WINAPI GetFileInformationByName(PCWSTR FileName, FILE_INFO_BY_NAME_CLASS FileInformationClass,
                                     PVOID FileInfoBuffer, ULONG FileInfoBufferSize) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    if (!FileName || !FileInfoBuffer || FileInformationClass != FileStatBasicByNameInfo)
        return Fail(ERROR_INVALID_PARAMETER);
    if (FileInfoBufferSize < sizeof(FILE_STAT_BASIC_INFORMATION)) return Fail(ERROR_BAD_LENGTH);
    FileInfo info;
    DWORD serial = 0;
    if (DWORD rc = QueryCheckedPathInfo(*fs, FileName, info, &serial)) return Fail(rc);
    auto* b = static_cast<FILE_STAT_BASIC_INFORMATION*>(FileInfoBuffer);
    *b = FILE_STAT_BASIC_INFORMATION{};
    // The id as a listing gives it: a query by name allocates none.
    b->FileId.QuadPart = static_cast<LONGLONG>(info.fileId);
    b->CreationTime.QuadPart = info.creationTime;
    b->LastAccessTime.QuadPart = info.lastAccessTime;
    b->LastWriteTime.QuadPart = info.lastWriteTime;
    b->ChangeTime.QuadPart = info.changeTime;
    b->AllocationSize.QuadPart = static_cast<LONGLONG>(info.allocated);
    b->EndOfFile.QuadPart = static_cast<LONGLONG>(info.size);
    b->FileAttributes = info.attributes;
    b->ReparseTag = info.reparseTag;
    b->NumberOfLinks = info.links;
    b->DeviceType = FILE_DEVICE_DISK;
    b->VolumeSerialNumber.QuadPart = serial;
    std::memcpy(b->FileId128.Identifier, &info.fileId, sizeof info.fileId);
    return TRUE;
}

BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER);
    DWORD rc = SetPathAttributes(*fs, lpFileName, dwFileAttributes);
    return rc ? Fail(rc) : TRUE;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    if (!lpPathName) return Fail(ERROR_INVALID_PARAMETER);
    DWORD rc = MakeDirectory(*fs, lpPathName, lpSecurityAttributes);
    return rc ? Fail(rc) : TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    if (!lpPathName) return Fail(ERROR_INVALID_PARAMETER);
    DWORD rc = RemoveDirectoryPath(*fs, lpPathName);
    return rc ? Fail(rc) : TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER);
    DWORD rc = DeletePath(*fs, lpFileName);
    return rc ? Fail(rc) : TRUE;
}

BOOL WINAPI CopyFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                        LPPROGRESS_ROUTINE lpProgressRoutine, LPVOID lpData, LPBOOL pbCancel,
                        DWORD dwCopyFlags) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    if (!lpExistingFileName || !lpNewFileName) return Fail(ERROR_INVALID_PARAMETER);
    // The source's open answers for a folder (5, no backup semantics) or a missing file.
    DWORD rc = CopyOneFile(*fs, {lpExistingFileName, WideLength(lpExistingFileName)},
                           {lpNewFileName, WideLength(lpNewFileName)}, dwCopyFlags, lpProgressRoutine, lpData,
                           pbCancel);
    return rc ? Fail(rc) : TRUE;
}

BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    return CopyFileExW(lpExistingFileName, lpNewFileName, nullptr, nullptr, nullptr,
                       bFailIfExists ? COPY_FILE_FAIL_IF_EXISTS : 0);
}

BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    if (!lpExistingFileName) return Fail(ERROR_INVALID_PARAMETER);
    if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) return Fail(ERROR_NOT_SUPPORTED);
    if (!lpNewFileName) return Fail(ERROR_INVALID_PARAMETER);
    DWORD rc = MovePath(*fs, lpExistingFileName, lpNewFileName, dwFlags);
    return rc ? Fail(rc) : TRUE;
}

BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return 0;
    if (!lpFileName || !*lpFileName) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::u16string in(lpFileName), full;
    if (in.compare(0, 4, u"\\\\?\\") == 0) {
        full = in;  // already a literal path: returned as given
    } else if (DWORD rc = fs->FullPath(in, full)) {
        SetLastError(rc);
        return 0;
    }
    // A trailing separator in the input stays in the output.
    if ((in.back() == u'\\' || in.back() == u'/') && full.back() != u'\\') full += u'\\';
    DWORD n = CopyOut(full, lpBuffer, nBufferLength);
    if (lpFilePart && n < nBufferLength) {
        size_t slash = full.rfind(u'\\');
        *lpFilePart =
            (slash == std::u16string::npos || slash + 1 == full.size()) ? nullptr : lpBuffer + slash + 1;
    }
    return n;
}

UINT WINAPI GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique,
                             LPWSTR lpTempFileName) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return 0;
    if (!lpPathName || !lpTempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    FileInfo info;
    if (QueryPathInfo(*fs, lpPathName, true, info) || !info.directory) {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    std::u16string dir(lpPathName);
    if (dir.back() != u'\\') dir += u'\\';
    std::u16string prefix = lpPrefixString ? std::u16string(lpPrefixString).substr(0, 3) : u"";
    auto nameFor = [&](UINT n) {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%X", n & 0xFFFF);
        return dir + prefix + FromUtf8(hex) + u".TMP";
    };
    if (uUnique) {
        std::u16string name = nameFor(uUnique);
        if (name.size() >= MAX_PATH) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        CopyOut(name, lpTempFileName, MAX_PATH);
        return uUnique & 0xFFFF;
    }
    UINT start = static_cast<UINT>(kav::core::NowTickCount64()) & 0xFFFF;
    for (UINT i = 0; i < 0x10000; ++i) {
        UINT n = (start + i) & 0xFFFF;
        if (!n) continue;
        std::u16string name = nameFor(n);
        HANDLE h =
            CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            CopyOut(name, lpTempFileName, MAX_PATH);
            SetLastError(ERROR_SUCCESS);
            return n;
        }
        DWORD err = GetLastError();
        // Access denied goes on to the next name only when this name is taken (a folder, a file
        // being deleted); a folder the caller may not create in answers 5 at once, as on Windows.
        if (err == ERROR_ACCESS_DENIED && GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) return 0;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

DWORD WINAPI GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return 0;
    if (!lpszLongPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Resolved r;
    DWORD rc = fs->Resolve(lpszLongPath, true, r);
    if (!rc && !r.exists) rc = r.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if (rc) {
        SetLastError(rc);
        return 0;
    }
    // Rebuild the path as given, swapping each stored name that has a short form.
    std::u16string in(lpszLongPath), out = in;
    ParsedPath parsed;
    fs->Parse(in, parsed);
    std::string cur = parsed.volume->hostRoot;
    std::vector<std::u16string> comps = parsed.components;
    if (!comps.empty() && fs->ShortNames()) {
        size_t start = out.size();
        for (size_t k = comps.size(); k-- > 0;) start = out.rfind(u'\\', start - 1);
        std::u16string head = out.substr(0, start);
        std::u16string built = head;
        for (auto& c : comps) {
            // Each name is looked up by listing its folder, as a find would.
            if (DWORD rc = CheckPathAccess(*parsed.volume, cur, FILE_LIST_DIRECTORY, true)) {
                SetLastError(rc);
                return 0;
            }
            CDirCache::Entry e;
            bool found = false;
            fs->Cache().Lookup(cur, c, &e, &found);
            std::u16string shortName = found ? ShortNameOf(*fs, cur, e.name) : u"";
            built += u"\\" + (shortName.empty() ? c : shortName);
            if (found) cur += "/" + e.name;
        }
        out = built;
    }
    return CopyOut(out, lpszShortPath, cchBuffer);
}

DWORD WINAPI GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return 0;
    if (!lpszShortPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string in(lpszShortPath);
    ParsedPath parsed;
    if (DWORD rc = fs->Parse(in, parsed)) {
        SetLastError(rc);
        return 0;
    }
    std::string cur = parsed.volume->hostRoot;
    std::u16string out = in;
    size_t start = out.size();
    for (size_t k = parsed.components.size(); k-- > 0;) start = out.rfind(u'\\', start - 1);
    std::u16string built = parsed.components.empty() ? out : out.substr(0, start);
    for (size_t i = 0; i < parsed.components.size(); ++i) {
        const auto& c = parsed.components[i];
        // Each name is looked up by listing its folder, as a find would.
        if (DWORD rc = CheckPathAccess(*parsed.volume, cur, FILE_LIST_DIRECTORY, true)) {
            SetLastError(rc);
            return 0;
        }
        CDirCache::Entry e;
        bool found = false;
        fs->Cache().Lookup(cur, c, &e, &found);
        if (!found && c.find(u'~') != std::u16string::npos && fs->ShortNames()) {
            std::vector<CDirCache::Entry> entries;
            fs->Cache().List(cur, entries);
            for (auto& cand : entries)
                if (EqualNoCase(ShortNameOf(*fs, cur, cand.name), c)) {
                    e = cand;
                    found = true;
                    break;
                }
            if (found) {
                built += u"\\" + FromUtf8(e.name);
                cur += "/" + e.name;
                continue;
            }
        }
        if (!found) {
            SetLastError(i + 1 == parsed.components.size() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
            return 0;
        }
        built += u"\\" + c;
        cur += "/" + e.name;
    }
    return CopyOut(built, lpszLongPath, cchBuffer);
}
