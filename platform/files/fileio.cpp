// Handle-based file API: read, write, file pointer, size, times, information classes and
// the native query subset. Access rights granted at open are enforced here as Windows does.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "files/inplace.h"
#include "files/internal.h"

using namespace kav::files;

namespace kav::files {

namespace {

constexpr DWORD kSectorSize = 512;  // unbuffered I/O must be aligned to this

// Resolves the handle and applies the share's fault switches. Null with the error set.
std::shared_ptr<CFileObject> IoFile(HANDLE h, DWORD* error) {
    auto f = FileFromHandle(h);
    if (!f) {
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (f->volume && f->volume->unreachable.load()) {
        *error = ERROR_NETNAME_DELETED;
        return nullptr;
    }
    if (f->volume)
        if (DWORD ms = f->volume->slowMs.load()) host::SleepMs(ms);
    *error = ERROR_SUCCESS;
    return f;
}

// A sparse file holds clusters for its data alone, as NTFS reports it: an empty stub, whatever
// its size, has none. One host call, for sparse files only.
void SparseAllocation(CFileObject& f, FileInfo& info) {
    uint64_t data = 0;
    if ((info.attributes & FILE_ATTRIBUTE_SPARSE_FILE) && !info.directory &&
        host::H().DataBytes(f.fd, &data) == 0)
        info.allocated = data;
}

void StampWrite(CFileObject& f) {
    // Linux moved the time to real time; the machine's clock decides, and SetFileTime pins it.
    const LONGLONG now = f.fixedWriteTime ? f.fixedWriteTime : kav::core::NowFileTime();
    SetObjectTimes(f, 0, now);
    // A named stream written is its file written.
    if (f.base) SetObjectTimes(*f.base, 0, now);
}

}  // namespace

DWORD DelayRead(const CFileObject& f) {
    const DWORD ms = f.volume ? f.volume->delayReadMs.load() : 0;
    if (!ms) return ERROR_SUCCESS;
    Sleep(ms);
    return f.volume->unreachable.load() ? ERROR_NETNAME_DELETED : ERROR_SUCCESS;
}

DWORD QueryInfo(CFileObject& f, FileInfo& info, FileMeta* metaOut) {
    HostStat st;
    if (f.base) {
        // A named stream answers with its file's attributes, times and id, and its own size.
        if (DWORD rc = QueryInfo(*f.base, info, metaOut)) return rc;
        if (int e = host::FStat(f.fd, st)) return MapErrno(HostOp::Stat, e);
        const uint64_t clusters = (st.size + kClusterSize - 1) / kClusterSize;
        info.size = st.size;
        info.allocated = std::min(st.allocated, clusters * kClusterSize);
        return ERROR_SUCCESS;
    }
    if (f.link) {
        int e = host::Stat(f.hostPath, false, st);
        if (e) return MapErrno(HostOp::Stat, e);
        std::string text;
        LinkData link;
        host::ReadLink(f.hostPath, text);
        DecodeLink(text, link);
        info = MakeInfo(st, FileMeta{});
        info.attributes = LinkAttributes(link);
        info.reparseTag = link.tag;
        info.directory = link.directory;
        info.size = 0;
        return ERROR_SUCCESS;
    }
    int e = host::FStat(f.fd, st);
    if (e) return MapErrno(HostOp::Stat, e);
    // What the open found answers while the file is as it found it: every metadata write moves
    // the change time. Metadata held on the open is newer than anything cached or on disk.
    if (!f.holdsMeta && !metaOut && f.openMetaKeyed && st.ino && st.ino == f.openStat.ino &&
        st.dev == f.openStat.dev && st.ctime == f.openStat.ctime) {
        info = MakeInfo(st, f.openMeta);
        SparseAllocation(f, info);
        return ERROR_SUCCESS;
    }
    // Made only past the open's own answer: most queries need no record of their own.
    FileMeta meta;
    auto fs = f.fs.lock();
    if (!f.holdsMeta && !metaOut && fs && fs->CachedMeta(st, meta, false)) {
        info = MakeInfo(st, meta);
        SparseAllocation(f, info);
        return ERROR_SUCCESS;
    }
    DWORD rc = f.holdsMeta ? ReadObjectMeta(f, meta)
               : fs        ? ReadMetaCached(*fs, f.fd, st, meta)
                           : ReadMeta(f.fd, "", meta);
    if (rc) return rc;
    info = MakeInfo(st, meta);
    HeldTimes(f, info);
    SparseAllocation(f, info);
    if (metaOut) *metaOut = std::move(meta);
    return ERROR_SUCCESS;
}

}  // namespace kav::files

namespace {

// The stable id is given out the first time a file made outside the API is asked for it.
ULONGLONG StableId(CFileObject& f, FileInfo& info) {
    if (!(info.fileId >> 63) || f.link) return info.fileId;
    if (f.base) return StableId(*f.base, info);
    auto fs = f.fs.lock();
    if (!fs || !f.volume) return info.fileId;
    FileMeta meta;
    ReadObjectMeta(f, meta);
    if (!meta.fileId) {
        meta.fileId = fs->AllocateFileId(f.volume);
        if (!meta.fileId || WriteObjectMeta(f, meta)) return info.fileId;
    }
    return info.fileId = meta.fileId;
}

bool DataAccess(const CFileObject& f, DWORD bits) {
    return (f.access & bits) != 0;
}

// The host's write between the operation hook's pre- and post-operation. Returns the hook's
// refusal; the host's error is in `e`.
DWORD HookedWrite(CFileObject& f, LPCVOID buffer, DWORD size, LONGLONG offset, size_t& done, int& e) {
    done = 0;
    e = 0;
    auto fs = f.fs.lock();
    if (!fs) return ERROR_SUCCESS;
    return Hooked(
        *fs,
        [&] {
            FileOperationRequest r = OpenRequestFor(FileOperation::Write, f);
            r.offset = offset;
            r.length = size;
            r.buffer = buffer;
            return r;
        },
        [&]() -> DWORD {
            e = host::PWrite(f.fd, buffer, size, offset, &done);
            return e ? MapErrno(HostOp::Write, e) : ERROR_SUCCESS;
        });
}

// What refuses a write before the host sees it: a full volume, an unbuffered write off the
// sector grid.
DWORD WriteRefused(const CFileObject& f, LONGLONG offset, DWORD size) {
    if (f.volume && f.volume->full.load() && size) return ERROR_DISK_FULL;
    if ((f.flags & FILE_FLAG_NO_BUFFERING) && (offset % kSectorSize || size % kSectorSize))
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// What follows each write that reached the file: the sync a write-through handle asks for, and
// the change notice.
void AfterWrite(CFileObject& f) {
    if (f.flags & FILE_FLAG_WRITE_THROUGH) host::Sync(f.fd);
    if (auto fs = f.fs.lock()) fs->Notify(FileChange::Written, f.base ? f.base->path : f.path, false);
}

}  // namespace

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    DWORD err;
    auto f = IoFile(hFile, &err);
    if (!f) return Fail(err);
    if (f->directory || f->link) return Fail(ERROR_INVALID_FUNCTION);
    if (!DataAccess(*f, FILE_READ_DATA)) return Fail(ERROR_ACCESS_DENIED);
    if (!lpBuffer && nNumberOfBytesToRead) return Fail(ERROR_INVALID_USER_BUFFER);
    if (DWORD rc = DelayRead(*f)) return Fail(rc);
    std::lock_guard<std::mutex> g(f->lock);
    LONGLONG offset = lpOverlapped
                          ? static_cast<LONGLONG>((static_cast<ULONGLONG>(lpOverlapped->OffsetHigh) << 32) |
                                                  lpOverlapped->Offset)
                          : f->position;
    if ((f->flags & FILE_FLAG_NO_BUFFERING) && (offset % kSectorSize || nNumberOfBytesToRead % kSectorSize))
        return Fail(ERROR_INVALID_PARAMETER);
    size_t done = 0;
    int e = host::PRead(f->fd, lpBuffer, nNumberOfBytesToRead, offset, &done);
    if (e) return Fail(MapErrno(HostOp::Read, e));
    if (!lpOverlapped)
        f->position = offset + static_cast<LONGLONG>(done);
    else
        lpOverlapped->InternalHigh = done;
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = static_cast<DWORD>(done);
    // A read at end of file succeeds with 0 bytes, except through an OVERLAPPED offset.
    if (lpOverlapped && done == 0 && nNumberOfBytesToRead) return Fail(ERROR_HANDLE_EOF);
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    DWORD err;
    auto f = IoFile(hFile, &err);
    if (!f) return Fail(err);
    if (f->directory || f->link) return Fail(ERROR_INVALID_FUNCTION);
    if (!DataAccess(*f, FILE_WRITE_DATA | FILE_APPEND_DATA)) return Fail(ERROR_ACCESS_DENIED);
    if (!lpBuffer && nNumberOfBytesToWrite) return Fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<std::mutex> g(f->lock);
    LONGLONG offset = f->position;
    if (lpOverlapped) {
        offset = static_cast<LONGLONG>((static_cast<ULONGLONG>(lpOverlapped->OffsetHigh) << 32) |
                                       lpOverlapped->Offset);
        if (lpOverlapped->Offset == 0xFFFFFFFF && lpOverlapped->OffsetHigh == 0xFFFFFFFF) offset = -1;
    }
    // Append-only handles (FILE_APPEND_DATA without FILE_WRITE_DATA) always write at the end.
    if (offset < 0 || !DataAccess(*f, FILE_WRITE_DATA)) {
        HostStat st;
        host::FStat(f->fd, st);
        offset = static_cast<LONGLONG>(st.size);
    }
    if (DWORD refused = WriteRefused(*f, offset, nNumberOfBytesToWrite)) return Fail(refused);
    size_t done = 0;
    int e = 0;
    DWORD hooked = HookedWrite(*f, lpBuffer, nNumberOfBytesToWrite, offset, done, e);
    if (hooked && !e) return Fail(hooked);
    if (!lpOverlapped) f->position = offset + static_cast<LONGLONG>(done);
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = static_cast<DWORD>(done);
    if (done) {
        f->written = true;
        StampWrite(*f);
        AfterWrite(*f);
    }
    if (e) return Fail(MapErrno(HostOp::Write, e));
    return TRUE;
}

DWORD kav::files::WriteFileRuns(HANDLE h, const WriteRun* runs, size_t count) {
    DWORD rc;
    auto f = IoFile(h, &rc);
    if (!f) return rc;
    if (f->directory || f->link) return ERROR_INVALID_FUNCTION;
    if (!DataAccess(*f, FILE_WRITE_DATA)) return ERROR_ACCESS_DENIED;  // runs are placed, not appended
    std::lock_guard<std::mutex> g(f->lock);
    bool wrote = false;
    for (size_t i = 0; i < count && rc == ERROR_SUCCESS; ++i) {
        const WriteRun& run = runs[i];
        const auto offset = static_cast<LONGLONG>(run.offset);
        rc = !run.data && run.size ? ERROR_INVALID_USER_BUFFER : WriteRefused(*f, offset, run.size);
        if (rc != ERROR_SUCCESS) break;
        size_t done = 0;
        int e = 0;
        DWORD hooked = HookedWrite(*f, run.data, run.size, offset, done, e);
        f->position = offset + static_cast<LONGLONG>(done);
        if (done) {
            wrote = true;
            AfterWrite(*f);
        }
        rc = e ? MapErrno(HostOp::Write, e) : hooked;
        // A run left short would read as written: the caller keeps no count to check.
        if (rc == ERROR_SUCCESS && done < run.size) rc = ERROR_WRITE_FAULT;
    }
    if (wrote) {
        f->written = true;
        StampWrite(*f);
    }
    return rc;
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod) {
    auto f = FileFromHandle(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    if (dwMoveMethod > FILE_END) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> g(f->lock);
    LONGLONG base = 0;
    if (dwMoveMethod == FILE_CURRENT) base = f->position;
    if (dwMoveMethod == FILE_END) {
        HostStat st;
        if (int e = host::FStat(f->fd, st)) return Fail(MapErrno(HostOp::Stat, e));
        base = static_cast<LONGLONG>(st.size);
    }
    LONGLONG pos = base + liDistanceToMove.QuadPart;
    if (pos < 0) return Fail(ERROR_NEGATIVE_SEEK);
    f->position = pos;
    if (lpNewFilePointer) lpNewFilePointer->QuadPart = pos;
    return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod) {
    LARGE_INTEGER d, out;
    d.QuadPart = lpDistanceToMoveHigh
                     ? static_cast<LONGLONG>(
                           (static_cast<ULONGLONG>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                           static_cast<DWORD>(lDistanceToMove))
                     : lDistanceToMove;
    if (!SetFilePointerEx(hFile, d, &out, dwMoveMethod)) return INVALID_SET_FILE_POINTER;
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = out.HighPart;
    SetLastError(ERROR_SUCCESS);
    return out.LowPart;
}

BOOL WINAPI SetEndOfFile(HANDLE hFile) {
    DWORD err;
    auto f = IoFile(hFile, &err);
    if (!f) return Fail(err);
    if (f->directory || f->link) return Fail(ERROR_INVALID_FUNCTION);
    if (!DataAccess(*f, FILE_WRITE_DATA)) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> g(f->lock);
    HostStat st;
    host::FStat(f->fd, st);
    if (f->volume && f->volume->full.load() && static_cast<ULONGLONG>(f->position) > st.size)
        return Fail(ERROR_DISK_FULL);
    auto fs = f->fs.lock();
    if (!fs) return Fail(ERROR_INVALID_HANDLE);
    DWORD rc = Hooked(
        *fs,
        [&] {
            FileOperationRequest r = OpenRequestFor(FileOperation::EndOfFile, *f);
            r.endOfFile = f->position;
            return r;
        },
        [&]() -> DWORD {
            int e = host::Truncate(f->fd, f->position);
            return e ? MapErrno(HostOp::Write, e) : ERROR_SUCCESS;
        });
    if (rc) return Fail(rc);
    f->written = true;
    StampWrite(*f);
    fs->Notify(FileChange::Written, f->path, false);
    return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    DWORD err;
    auto f = IoFile(hFile, &err);
    if (!f) return Fail(err);
    if (!DataAccess(*f, FILE_WRITE_DATA | FILE_APPEND_DATA)) return Fail(ERROR_ACCESS_DENIED);
    if (DWORD rc = FlushObjectMeta(*f)) return Fail(rc);
    if (int e = host::Sync(f->fd)) return Fail(MapErrno(HostOp::Write, e));
    return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    auto f = FileFromHandle(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    if (!lpFileSize) return Fail(ERROR_INVALID_PARAMETER);
    FileInfo info;
    if (DWORD rc = QueryInfo(*f, info)) return Fail(rc);
    lpFileSize->QuadPart = static_cast<LONGLONG>(info.size);
    return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size.HighPart);
    SetLastError(ERROR_SUCCESS);
    return size.LowPart;
}

DWORD WINAPI GetFileType(HANDLE hFile) {
    if (!FileFromHandle(hFile)) return FILE_TYPE_UNKNOWN;
    SetLastError(ERROR_SUCCESS);
    return FILE_TYPE_DISK;
}

BOOL WINAPI GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                        LPFILETIME lpLastWriteTime) {
    auto f = FileFromHandle(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    FileInfo info;
    if (DWORD rc = QueryInfo(*f, info)) return Fail(rc);
    FileTimeOut(info.creationTime, lpCreationTime);
    FileTimeOut(info.lastAccessTime, lpLastAccessTime);
    FileTimeOut(info.lastWriteTime, lpLastWriteTime);
    return TRUE;
}

namespace {

// Zero leaves a time unchanged; -1 stops the file system from moving it for this handle.
// Under f.lock.
DWORD SetHostTimesLocked(CFileObject& f, LONGLONG access, LONGLONG write) {
    constexpr LONGLONG kStop = -1;
    if (write == kStop) {
        HostStat st;
        host::FStat(f.fd, st);
        FileInfo held;
        held.lastWriteTime = st.mtime;
        HeldTimes(f, held);
        f.fixedWriteTime = held.lastWriteTime;
        write = 0;
    } else if (write) {
        f.fixedWriteTime = write;
    }
    if (access == kStop) access = 0;
    if (int e = SetObjectTimes(f, access, write)) return MapErrno(HostOp::Write, e);
    return ERROR_SUCCESS;
}

DWORD ApplyTimes(CFileObject& f, LONGLONG creation, LONGLONG access, LONGLONG write, LONGLONG change) {
    if (!(f.access & FILE_WRITE_ATTRIBUTES)) return ERROR_ACCESS_DENIED;
    if (f.link) return ERROR_ACCESS_DENIED;
    // A named stream's times are its file's.
    if (f.base) return ApplyTimes(*f.base, creation, access, write, change);
    std::lock_guard<std::mutex> g(f.lock);
    if (DWORD rc = SetHostTimesLocked(f, access, write)) return rc;
    if (creation > 0 || change > 0) {
        DWORD rc = ChangeObjectMeta(f, [&](FileMetaFields& meta) {
            if (creation > 0) meta.creationTime = creation;
            if (change > 0) meta.changeTime = change;
        });
        if (rc) return rc;
    }
    if (auto fs = f.fs.lock()) fs->Notify(FileChange::TimesChanged, f.path, f.directory);
    return ERROR_SUCCESS;
}

// Times and attributes together, as FILE_BASIC_INFO sets them: the same outcome as the times
// and then the attributes (the attribute change stamps the change time), with the metadata read
// and written once.
DWORD ApplyBasic(CFileObject& f, const FILE_BASIC_INFO& b) {
    if (!b.FileAttributes)
        return ApplyTimes(f, b.CreationTime.QuadPart, b.LastAccessTime.QuadPart, b.LastWriteTime.QuadPart,
                          b.ChangeTime.QuadPart);
    if (!(f.access & FILE_WRITE_ATTRIBUTES)) return ERROR_ACCESS_DENIED;
    if (f.link) return ERROR_ACCESS_DENIED;
    if (f.base) return ApplyBasic(*f.base, b);
    {
        std::lock_guard<std::mutex> g(f.lock);
        if (DWORD rc = SetHostTimesLocked(f, b.LastAccessTime.QuadPart, b.LastWriteTime.QuadPart)) return rc;
        DWORD rc = ChangeObjectMeta(f, [&](FileMetaFields& meta) {
            if (b.CreationTime.QuadPart > 0) meta.creationTime = b.CreationTime.QuadPart;
            meta.attributes = (meta.attributes & ~kSettableAttributes) | (b.FileAttributes & kSettableAttributes);
            meta.changeTime = kav::core::NowFileTime();
        });
        if (rc) return rc;
    }
    if (auto fs = f.fs.lock()) {
        fs->Notify(FileChange::TimesChanged, f.path, f.directory);
        fs->Notify(FileChange::AttributesChanged, f.path, f.directory);
    }
    return ERROR_SUCCESS;
}

}  // namespace

BOOL WINAPI SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                        const FILETIME* lpLastWriteTime) {
    auto f = FileFromHandle(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    auto fs = f->fs.lock();
    if (!fs) return Fail(ERROR_INVALID_HANDLE);
    const LONGLONG c = FileTimeIn(lpCreationTime), a = FileTimeIn(lpLastAccessTime),
                   w = FileTimeIn(lpLastWriteTime);
    DWORD rc = Hooked(
        *fs,
        [&] {
            FileOperationRequest r = OpenRequestFor(FileOperation::SetBasic, *f);
            r.times[0] = c;
            r.times[1] = a;
            r.times[2] = w;
            return r;
        },
        [&] { return ApplyTimes(*f, c, a, w, 0); });
    return rc ? Fail(rc) : TRUE;
}

BOOL WINAPI GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION info) {
    auto f = FileFromHandle(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    if (!info) return Fail(ERROR_INVALID_PARAMETER);
    FileInfo fi;
    if (DWORD rc = QueryInfo(*f, fi)) return Fail(rc);
    ULONGLONG id = StableId(*f, fi);
    info->dwFileAttributes = fi.attributes;
    FileTimeOut(fi.creationTime, &info->ftCreationTime);
    FileTimeOut(fi.lastAccessTime, &info->ftLastAccessTime);
    FileTimeOut(fi.lastWriteTime, &info->ftLastWriteTime);
    info->dwVolumeSerialNumber = f->volume ? f->volume->serial : 0;
    info->nFileSizeHigh = static_cast<DWORD>(fi.size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(fi.size);
    info->nNumberOfLinks = fi.links;
    info->nFileIndexHigh = static_cast<DWORD>(id >> 32);
    info->nFileIndexLow = static_cast<DWORD>(id);
    return TRUE;
}

BOOL WINAPI GetFileInformationByHandleEx(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID out,
                                         DWORD size) {
    auto f = FileFromHandle(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    if (!out) return Fail(ERROR_INVALID_PARAMETER);
    FileInfo fi;
    if (DWORD rc = QueryInfo(*f, fi)) return Fail(rc);
    switch (cls) {
        case FileBasicInfo: {
            if (size < sizeof(FILE_BASIC_INFO)) return Fail(ERROR_BAD_LENGTH);
            auto* b = static_cast<FILE_BASIC_INFO*>(out);
            b->CreationTime.QuadPart = fi.creationTime;
            b->LastAccessTime.QuadPart = fi.lastAccessTime;
            b->LastWriteTime.QuadPart = fi.lastWriteTime;
            b->ChangeTime.QuadPart = fi.changeTime;
            b->FileAttributes = fi.attributes;
            return TRUE;
        }
        case FileStandardInfo: {
            if (size < sizeof(FILE_STANDARD_INFO)) return Fail(ERROR_BAD_LENGTH);
            auto* s = static_cast<FILE_STANDARD_INFO*>(out);
            s->AllocationSize.QuadPart = static_cast<LONGLONG>(fi.allocated);
            s->EndOfFile.QuadPart = static_cast<LONGLONG>(fi.size);
            s->NumberOfLinks = fi.links;
            s->DeletePending = f->node && (f->node->DeletePending() || f->deleteOnClose);
            s->Directory = fi.directory;
            return TRUE;
        }
        case FileAttributeTagInfo: {
            if (size < sizeof(FILE_ATTRIBUTE_TAG_INFO)) return Fail(ERROR_BAD_LENGTH);
            auto* t = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(out);
            t->FileAttributes = fi.attributes;
            t->ReparseTag = fi.reparseTag;
            return TRUE;
        }
        case FileNameInfo: {
            // The path below the volume root, as the file system reports it.
            if (size < sizeof(DWORD)) return Fail(ERROR_BAD_LENGTH);
            auto* n = static_cast<FILE_NAME_INFO*>(out);
            std::u16string name = f->path;
            if (name.size() >= 2 && name[1] == u':') name = name.substr(2);
            n->FileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
            size_t room = (size - offsetof(FILE_NAME_INFO, FileName)) / sizeof(WCHAR);
            std::memcpy(n->FileName, name.data(), std::min(room, name.size()) * sizeof(WCHAR));
            if (room < name.size()) return Fail(ERROR_MORE_DATA);
            return TRUE;
        }
        case FileIdInfo: {
            if (size < sizeof(FILE_ID_INFO)) return Fail(ERROR_BAD_LENGTH);
            auto* i = static_cast<FILE_ID_INFO*>(out);
            ULONGLONG id = StableId(*f, fi);
            i->VolumeSerialNumber = f->volume ? f->volume->serial : 0;
            std::memset(i->FileId.Identifier, 0, sizeof(i->FileId.Identifier));
            std::memcpy(i->FileId.Identifier, &id, sizeof(id));
            return TRUE;
        }
        default:
            return Fail(ERROR_INVALID_PARAMETER);
    }
}

BOOL WINAPI SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID in, DWORD size) {
    auto f = FileFromHandle(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    if (!in) return Fail(ERROR_INVALID_PARAMETER);
    auto fs = f->fs.lock();
    if (!fs) return Fail(ERROR_INVALID_HANDLE);
    switch (cls) {
        case FileBasicInfo: {
            if (size < sizeof(FILE_BASIC_INFO)) return Fail(ERROR_BAD_LENGTH);
            auto* b = static_cast<FILE_BASIC_INFO*>(in);
            DWORD rc = Hooked(
                *fs,
                [&] {
                    FileOperationRequest r = OpenRequestFor(FileOperation::SetBasic, *f);
                    r.times[0] = b->CreationTime.QuadPart;
                    r.times[1] = b->LastAccessTime.QuadPart;
                    r.times[2] = b->LastWriteTime.QuadPart;
                    r.times[3] = b->ChangeTime.QuadPart;
                    r.attributes = b->FileAttributes;
                    return r;
                },
                [&] { return ApplyBasic(*f, *b); });
            return rc ? Fail(rc) : TRUE;
        }
        case FileDispositionInfo: {
            if (size < sizeof(FILE_DISPOSITION_INFO)) return Fail(ERROR_BAD_LENGTH);
            if (!(f->access & DELETE)) return Fail(ERROR_ACCESS_DENIED);
            FileInfo fi;
            if (DWORD rc = QueryInfo(*f, fi)) return Fail(rc);
            bool del = static_cast<FILE_DISPOSITION_INFO*>(in)->DeleteFile;
            DWORD rc = Hooked(
                *fs,
                [&] {
                    FileOperationRequest r = OpenRequestFor(FileOperation::Disposition, *f);
                    r.deleteFile = del;
                    return r;
                },
                [&]() -> DWORD {
                    if (del && (fi.attributes & FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
                    if (!f->node) return ERROR_ACCESS_DENIED;
                    std::lock_guard<std::mutex> g(f->node->lock);
                    f->node->SetDeletePending(del);
                    if (!del && f->deleteOnClose) {
                        // The request kept for a holder that dies is withdrawn with it.
                        f->deleteOnClose = false;
                        FileMeta meta;
                        ReadObjectMeta(*f, meta);
                        meta.deleteOnClose = false;
                        WriteObjectMeta(*f, meta);
                    }
                    return ERROR_SUCCESS;
                });
            return rc ? Fail(rc) : TRUE;
        }
        case FileRenameInfo: {
            auto* rename = static_cast<FILE_RENAME_INFO*>(in);
            constexpr size_t kNameAt = offsetof(FILE_RENAME_INFO, FileName);
            if (size < kNameAt || rename->FileNameLength % sizeof(WCHAR) || size - kNameAt < rename->FileNameLength)
                return Fail(ERROR_INVALID_PARAMETER);
            const std::u16string to(rename->FileName, rename->FileNameLength / sizeof(WCHAR));
            if (rename->RootDirectory || to.empty() || to[0] == u':') return Fail(ERROR_INVALID_PARAMETER);
            DWORD rc = RenameByHandle(*fs, f, to, rename->ReplaceIfExists != 0);
            return rc ? Fail(rc) : TRUE;
        }
        case FileEndOfFileInfo: {
            if (size < sizeof(FILE_END_OF_FILE_INFO)) return Fail(ERROR_BAD_LENGTH);
            auto* e = static_cast<FILE_END_OF_FILE_INFO*>(in);
            if (!(f->access & FILE_WRITE_DATA)) return Fail(ERROR_ACCESS_DENIED);
            if (e->EndOfFile.QuadPart < 0) return Fail(ERROR_INVALID_PARAMETER);
            DWORD rc = Hooked(
                *fs,
                [&] {
                    FileOperationRequest r = OpenRequestFor(FileOperation::EndOfFile, *f);
                    r.endOfFile = e->EndOfFile.QuadPart;
                    return r;
                },
                [&]() -> DWORD {
                    int err = host::Truncate(f->fd, e->EndOfFile.QuadPart);
                    return err ? MapErrno(HostOp::Write, err) : ERROR_SUCCESS;
                });
            if (rc) return Fail(rc);
            StampWrite(*f);
            return TRUE;
        }
        default:
            return Fail(ERROR_INVALID_PARAMETER);
    }
}

DWORD WINAPI GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath, DWORD dwFlags) {
    auto f = FileFromHandle(hFile);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return CopyOut(PrefixedForm(f->path), lpszFilePath, cchFilePath);
}

NTSTATUS WINAPI NtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK io, PVOID out, ULONG length,
                                       FILE_INFORMATION_CLASS cls) {
    auto f = FileFromHandle(FileHandle);
    if (!f) return STATUS_INVALID_HANDLE;
    if (!io || !out) return STATUS_INVALID_PARAMETER;
    FileInfo fi;
    if (QueryInfo(*f, fi)) return STATUS_UNSUCCESSFUL;
    auto need = [&](size_t n) { return length >= n; };
    auto done = [&](size_t n) {
        io->Status = STATUS_SUCCESS;
        io->Information = n;
        return STATUS_SUCCESS;
    };
    auto basic = [&](FILE_BASIC_INFORMATION* b) {
        b->CreationTime.QuadPart = fi.creationTime;
        b->LastAccessTime.QuadPart = fi.lastAccessTime;
        b->LastWriteTime.QuadPart = fi.lastWriteTime;
        b->ChangeTime.QuadPart = fi.changeTime;
        b->FileAttributes = fi.attributes;
    };
    switch (cls) {
        case FileBasicInformation:
            if (!need(sizeof(FILE_BASIC_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
            basic(static_cast<FILE_BASIC_INFORMATION*>(out));
            return done(sizeof(FILE_BASIC_INFORMATION));
        case FileStandardInformation: {
            if (!need(sizeof(FILE_STANDARD_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
            auto* s = static_cast<FILE_STANDARD_INFORMATION*>(out);
            s->AllocationSize.QuadPart = static_cast<LONGLONG>(fi.allocated);
            s->EndOfFile.QuadPart = static_cast<LONGLONG>(fi.size);
            s->NumberOfLinks = fi.links;
            s->DeletePending = f->node && f->node->DeletePending();
            s->Directory = fi.directory;
            return done(sizeof(FILE_STANDARD_INFORMATION));
        }
        case FileInternalInformation:
            if (!need(sizeof(FILE_INTERNAL_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
            static_cast<FILE_INTERNAL_INFORMATION*>(out)->IndexNumber.QuadPart =
                static_cast<LONGLONG>(StableId(*f, fi));
            return done(sizeof(FILE_INTERNAL_INFORMATION));
        case FileAccessInformation:
            if (!need(sizeof(FILE_ACCESS_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
            static_cast<FILE_ACCESS_INFORMATION*>(out)->AccessFlags = f->access;
            return done(sizeof(FILE_ACCESS_INFORMATION));
        case FilePositionInformation: {
            if (!need(sizeof(FILE_POSITION_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
            std::lock_guard<std::mutex> g(f->lock);
            static_cast<FILE_POSITION_INFORMATION*>(out)->CurrentByteOffset.QuadPart = f->position;
            return done(sizeof(FILE_POSITION_INFORMATION));
        }
        case FileNetworkOpenInformation: {
            if (!need(sizeof(FILE_NETWORK_OPEN_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
            auto* n = static_cast<FILE_NETWORK_OPEN_INFORMATION*>(out);
            n->CreationTime.QuadPart = fi.creationTime;
            n->LastAccessTime.QuadPart = fi.lastAccessTime;
            n->LastWriteTime.QuadPart = fi.lastWriteTime;
            n->ChangeTime.QuadPart = fi.changeTime;
            n->AllocationSize.QuadPart = static_cast<LONGLONG>(fi.allocated);
            n->EndOfFile.QuadPart = static_cast<LONGLONG>(fi.size);
            n->FileAttributes = fi.attributes;
            return done(sizeof(FILE_NETWORK_OPEN_INFORMATION));
        }
        case FileAttributeTagInformation: {
            if (!need(sizeof(FILE_ATTRIBUTE_TAG_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
            auto* t = static_cast<FILE_ATTRIBUTE_TAG_INFORMATION*>(out);
            t->FileAttributes = fi.attributes;
            t->ReparseTag = fi.reparseTag;
            return done(sizeof(FILE_ATTRIBUTE_TAG_INFORMATION));
        }
        case FileNameInformation: {
            if (!need(sizeof(ULONG))) return STATUS_INFO_LENGTH_MISMATCH;
            auto* n = static_cast<FILE_NAME_INFORMATION*>(out);
            std::u16string name = f->path;
            if (name.size() >= 2 && name[1] == u':') name = name.substr(2);
            n->FileNameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
            size_t room = (length - offsetof(FILE_NAME_INFORMATION, FileName)) / sizeof(WCHAR);
            std::memcpy(n->FileName, name.data(), std::min(room, name.size()) * sizeof(WCHAR));
            io->Information =
                offsetof(FILE_NAME_INFORMATION, FileName) + std::min(room, name.size()) * sizeof(WCHAR);
            io->Status = room < name.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
            return io->Status;
        }
        default:
            return STATUS_INVALID_INFO_CLASS;
    }
}
