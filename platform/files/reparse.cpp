// Reparse points and device control: junctions and symbolic links (kept as Linux symlinks
// carrying their data), other tags stored with their GUID and data, sparse files, object ids,
// block cloning between two open files, and CreateSymbolicLinkW.
#include <cerrno>
#include <cstring>

#include "files/internal.h"
#include "security/objsec.h"
#include "security/security.h"

using namespace kav::files;

namespace {

constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;

std::string Parent(const std::string& p) {
    return p.substr(0, p.rfind('/'));
}
std::string Leaf(const std::string& p) {
    return p.substr(p.rfind('/') + 1);
}

DWORD CheckReparseBuffer(const BYTE* in, DWORD size, bool header) {
    if (!in || size < REPARSE_DATA_BUFFER_HEADER_SIZE) return ERROR_INVALID_REPARSE_DATA;
    if (size > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) return ERROR_INVALID_REPARSE_DATA;
    DWORD tag;
    WORD len;
    std::memcpy(&tag, in, 4);
    std::memcpy(&len, in + 4, 2);
    if (tag == 0 || tag == 1) return ERROR_REPARSE_TAG_INVALID;
    // Tags of other vendors travel in the GUID form of the buffer.
    DWORD head =
        IsReparseTagMicrosoft(tag) ? REPARSE_DATA_BUFFER_HEADER_SIZE : REPARSE_GUID_DATA_BUFFER_HEADER_SIZE;
    if (header) return (size == head && len == 0) ? ERROR_SUCCESS : ERROR_INVALID_REPARSE_DATA;
    return size == head + len ? ERROR_SUCCESS : ERROR_INVALID_REPARSE_DATA;
}

// A mount point names its folder by a full NT path ("\??\C:\Data"): a relative name would be
// taken from whatever folder the opener stands in, another object of the device namespace is
// none of the machine's, and "." or ".." would climb out of the folder it names (out of the
// machine, past the drive's root). Such data is refused when it is set, not only when followed.
DWORD CheckMountPointTarget(CFileSystem& fs, const std::u16string& substitute) {
    constexpr std::u16string_view kNtPrefix = u"\\??\\";
    if (substitute.compare(0, kNtPrefix.size(), kNtPrefix) != 0) return ERROR_INVALID_REPARSE_DATA;
    std::u16string full;
    std::vector<std::u16string> names;
    if (fs.FullPath(substitute, full, names) != ERROR_SUCCESS) return ERROR_INVALID_REPARSE_DATA;
    for (const auto& name : names)
        if (name == u"." || name == u"..") return ERROR_INVALID_REPARSE_DATA;
    return ERROR_SUCCESS;
}

DWORD SetLink(CFileSystem& fs, CFileObject& f, const BYTE* in, DWORD size) {
    LinkData link;
    if (DWORD rc = ReparseBufferToLink(in, size, link)) return rc;
    link.directory = f.directory;
    if (link.tag == IO_REPARSE_TAG_MOUNT_POINT && !f.directory) return ERROR_DIRECTORY;
    if (link.tag == IO_REPARSE_TAG_MOUNT_POINT)
        if (DWORD rc = CheckMountPointTarget(fs, link.substituteName)) return rc;
    // The reparse data of a symbolic link needs what CreateSymbolicLinkW needs: ordinary users
    // may make junctions, not symbolic links.
    if (link.tag == IO_REPARSE_TAG_SYMLINK && !kav::security::PrivilegeHeld(SE_CREATE_SYMBOLIC_LINK_NAME))
        return ERROR_PRIVILEGE_NOT_HELD;
    std::string path = f.HostPath();
    // The folder's attributes and descriptor stay with it, as NTFS keeps them beside the new
    // reparse data; a link given new data keeps what it had.
    if (f.link) {
        std::string text;
        LinkData was;
        if (host::ReadLink(path, text) == 0 && DecodeLink(text, was)) {
            link.attributes = was.attributes;
            link.sd = was.sd;
        }
    } else if (f.directory) {
        FileMeta meta;
        ReadMeta(f.fd, "", meta);
        link.attributes = meta.attributes;
        if (kav::security::ValidDescriptor(meta.sd)) link.sd = meta.sd;
    }
    if (f.link) {
        if (int e = host::Unlink(path)) return MapErrno(HostOp::Remove, e);
    } else if (f.directory) {
        if (int e = host::RemoveDir(path)) return MapErrno(HostOp::RemoveDir, e);
    } else if (int e = host::Unlink(path)) {
        return MapErrno(HostOp::Remove, e);
    }
    if (int e = host::MakeSymlink(EncodeLink(link), path)) return MapErrno(HostOp::Link, e);
    fs.Cache().Added(Parent(path), Leaf(path), 'l');
    f.hostPath = path;
    f.link = true;
    fs.Notify(FileChange::AttributesChanged, f.path, f.directory);
    return ERROR_SUCCESS;
}

DWORD SetReparse(CFileSystem& fs, CFileObject& f, const BYTE* in, DWORD size) {
    if (!(f.access & kWriteRights)) return ERROR_ACCESS_DENIED;
    if (DWORD rc = CheckReparseBuffer(in, size, false)) return rc;
    DWORD tag;
    std::memcpy(&tag, in, 4);
    if (tag == IO_REPARSE_TAG_MOUNT_POINT || tag == IO_REPARSE_TAG_SYMLINK) return SetLink(fs, f, in, size);
    if (f.link) return ERROR_REPARSE_TAG_MISMATCH;
    // Written at once, with what the open held: filters and other opens go by the tag.
    DWORD rc = ChangeObjectMetaNow(f, [&](FileMetaFields& meta) -> DWORD {
        if (meta.reparseTag && meta.reparseTag != tag) return ERROR_REPARSE_TAG_MISMATCH;
        meta.reparseTag = tag;
        meta.reparse.assign(in, in + size);
        meta.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        meta.changeTime = kav::core::NowFileTime();
        return ERROR_SUCCESS;
    });
    if (rc) return rc;
    fs.Notify(FileChange::AttributesChanged, f.path, f.directory);
    return ERROR_SUCCESS;
}

DWORD GetReparse(CFileObject& f, BYTE* out, DWORD size, DWORD* returned) {
    std::vector<BYTE> data;
    if (f.link) {
        std::string text;
        LinkData link;
        if (host::ReadLink(f.HostPath(), text) || !DecodeLink(text, link)) return ERROR_NOT_A_REPARSE_POINT;
        data = LinkToReparseBuffer(link);
    } else {
        FileMeta meta;
        ReadObjectMeta(f, meta);
        if (!meta.reparseTag) return ERROR_NOT_A_REPARSE_POINT;
        data = meta.reparse;
    }
    if (!out || size < REPARSE_DATA_BUFFER_HEADER_SIZE) return ERROR_INSUFFICIENT_BUFFER;
    DWORD n = std::min<DWORD>(size, static_cast<DWORD>(data.size()));
    std::memcpy(out, data.data(), n);
    *returned = n;
    return n < data.size() ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

DWORD DeleteReparse(CFileSystem& fs, CFileObject& f, const BYTE* in, DWORD size) {
    if (!(f.access & kWriteRights)) return ERROR_ACCESS_DENIED;
    if (DWORD rc = CheckReparseBuffer(in, size, true)) return rc;
    DWORD tag;
    std::memcpy(&tag, in, 4);
    if (f.link) {
        std::string path = f.HostPath(), text;
        LinkData link;
        if (host::ReadLink(path, text) || !DecodeLink(text, link)) return ERROR_NOT_A_REPARSE_POINT;
        if (link.tag != tag) return ERROR_REPARSE_TAG_MISMATCH;
        // What is left is the plain object the link was set on: an empty folder or file.
        if (int e = host::Unlink(path)) return MapErrno(HostOp::Remove, e);
        int fd = -1;
        int e = link.directory
                    ? host::MakeDir(path)
                    : host::Open(path, host::kRead | host::kWrite | host::kCreate | host::kExclusive, &fd);
        host::Close(fd);
        if (e) return MapErrno(HostOp::Create, e);
        fs.Cache().Added(Parent(path), Leaf(path), link.directory ? 'd' : 'f');
        fs.Notify(FileChange::AttributesChanged, f.path, link.directory);
        return ERROR_SUCCESS;
    }
    FileMeta meta;
    ReadObjectMeta(f, meta);
    if (!meta.reparseTag) return ERROR_NOT_A_REPARSE_POINT;
    if (meta.reparseTag != tag) return ERROR_REPARSE_TAG_MISMATCH;
    meta.reparseTag = 0;
    meta.reparse.clear();
    meta.attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
    meta.changeTime = kav::core::NowFileTime();
    if (DWORD rc = WriteObjectMeta(f, meta, true)) return rc;
    fs.Notify(FileChange::AttributesChanged, f.path, f.directory);
    return ERROR_SUCCESS;
}

DWORD SetSparse(CFileSystem& fs, CFileObject& f, const BYTE* in, DWORD size) {
    if (!(f.access & kWriteRights) || f.link) return ERROR_ACCESS_DENIED;
    bool sparse = !in || size < 1 || in[0] != 0;
    DWORD rc = ChangeObjectMeta(f, [&](FileMetaFields& meta) {
        if (sparse)
            meta.attributes |= FILE_ATTRIBUTE_SPARSE_FILE;
        else
            meta.attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_SPARSE_FILE);
    });
    if (rc) return rc;
    fs.Notify(FileChange::AttributesChanged, f.path, f.directory);
    return ERROR_SUCCESS;
}

// The host's own copy between the two descriptors (a reflink where the file system shares
// blocks, else its in-kernel copy), so no byte passes through a buffer of ours. Both ranges
// must lie inside their files, as block cloning never extends the target. Unlike a volume that
// clones only within itself, any two files of the host's file system qualify; the host copies
// only between equal offsets, so other ranges are refused as unsupported.
DWORD DuplicateExtents(CFileObject& target, const BYTE* in, DWORD size) {
    if (!in || size < sizeof(DUPLICATE_EXTENTS_DATA)) return ERROR_INSUFFICIENT_BUFFER;
    DUPLICATE_EXTENTS_DATA d;
    std::memcpy(&d, in, sizeof d);
    auto source = FileFromHandle(d.FileHandle);
    if (!source) return ERROR_INVALID_HANDLE;
    if (source->volume && source->volume->unreachable.load()) return ERROR_NETNAME_DELETED;
    if (!(target.access & FILE_WRITE_DATA) || !(source->access & FILE_READ_DATA)) return ERROR_ACCESS_DENIED;
    if (target.directory || target.link || source->directory || source->link) return ERROR_INVALID_PARAMETER;
    const LONGLONG from = d.SourceFileOffset.QuadPart, to = d.TargetFileOffset.QuadPart, count = d.ByteCount.QuadPart;
    if (from < 0 || to < 0 || count < 0) return ERROR_INVALID_PARAMETER;
    if (from != to) return ERROR_NOT_SUPPORTED;
    if (count == 0) return ERROR_SUCCESS;
    // The clone reads the source's data: a slow share's read delay holds it up as a read.
    if (DWORD rc = DelayRead(*source)) return rc;
    HostStat sourceSt, targetSt;
    if (int e = host::FStat(source->fd, sourceSt)) return MapErrno(HostOp::Stat, e);
    if (int e = host::FStat(target.fd, targetSt)) return MapErrno(HostOp::Stat, e);
    if (static_cast<uint64_t>(from + count) > sourceSt.size || static_cast<uint64_t>(to + count) > targetSt.size)
        return ERROR_INVALID_PARAMETER;
    int64_t copied = 0;
    if (int e = host::CopyData(source->fd, target.fd, from, count, &copied)) return MapErrno(HostOp::Write, e);
    if (copied != count) return ERROR_HANDLE_EOF;
    target.written = true;
    SetObjectTimes(target, 0, target.fixedWriteTime ? target.fixedWriteTime : kav::core::NowFileTime());
    if (target.flags & FILE_FLAG_WRITE_THROUGH) host::Sync(target.fd);
    return ERROR_SUCCESS;
}

// Object ids are derived from the stable file id and the volume; a file has one only once
// FSCTL_CREATE_OR_GET_OBJECT_ID gave it one.
DWORD ObjectId(CFileSystem& fs, CFileObject& f, bool create, BYTE* out, DWORD size, DWORD* returned) {
    if (f.link) return ERROR_FILE_NOT_FOUND;
    if (!out || size < sizeof(FILE_OBJECTID_BUFFER)) return ERROR_INSUFFICIENT_BUFFER;
    FileMeta meta;
    ReadObjectMeta(f, meta);
    if (!meta.hasObjectId) {
        if (!create) return ERROR_FILE_NOT_FOUND;
        if (!meta.fileId) meta.fileId = fs.AllocateFileId(f.volume);
        meta.hasObjectId = true;
        if (DWORD rc = WriteObjectMeta(f, meta)) return rc;
    }
    FILE_OBJECTID_BUFFER b;
    std::memset(&b, 0, sizeof(b));
    std::memcpy(b.ObjectId, &meta.fileId, 8);
    std::memcpy(b.ObjectId + 8, &f.volume->serial, 4);
    std::memcpy(b.ObjectId + 12, "KAVO", 4);
    std::memcpy(b.BirthObjectId, b.ObjectId, 16);
    std::memcpy(b.BirthVolumeId, &f.volume->serial, 4);
    std::memcpy(out, &b, sizeof(b));
    *returned = sizeof(b);
    return ERROR_SUCCESS;
}

}  // namespace

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    auto f = FileFromHandle(hDevice);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    if (f->volume && f->volume->unreachable.load()) return Fail(ERROR_NETNAME_DELETED);
    DWORD returned = 0;
    auto* in = static_cast<const BYTE*>(lpInBuffer);
    auto* out = static_cast<BYTE*>(lpOutBuffer);
    DWORD rc;
    std::lock_guard<std::mutex> g(f->lock);
    switch (dwIoControlCode) {
        case FSCTL_SET_REPARSE_POINT:
            rc = SetReparse(*fs, *f, in, nInBufferSize);
            break;
        case FSCTL_GET_REPARSE_POINT:
            rc = GetReparse(*f, out, nOutBufferSize, &returned);
            break;
        case FSCTL_DELETE_REPARSE_POINT:
            rc = DeleteReparse(*fs, *f, in, nInBufferSize);
            break;
        case FSCTL_SET_SPARSE:
            rc = SetSparse(*fs, *f, in, nInBufferSize);
            break;
        case FSCTL_GET_OBJECT_ID:
            rc = ObjectId(*fs, *f, false, out, nOutBufferSize, &returned);
            break;
        case FSCTL_CREATE_OR_GET_OBJECT_ID:
            rc = ObjectId(*fs, *f, true, out, nOutBufferSize, &returned);
            break;
        case FSCTL_DUPLICATE_EXTENTS_TO_FILE:
            rc = DuplicateExtents(*f, in, nInBufferSize);
            if (!rc) fs->Notify(FileChange::Written, f->path, false);
            break;
        default:
            rc = ERROR_INVALID_FUNCTION;
            break;
    }
    if (lpBytesReturned) *lpBytesReturned = returned;
    if (rc) return Fail(rc);
    return TRUE;
}

BOOLEAN WINAPI CreateSymbolicLinkW(LPCWSTR lpSymlinkFileName, LPCWSTR lpTargetFileName, DWORD dwFlags) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    if (!lpSymlinkFileName || !lpTargetFileName || !*lpTargetFileName) return Fail(ERROR_INVALID_PARAMETER);
    // The call enables the privilege for itself; a token without it gets 1314, as ordinary users
    // do on Windows outside developer mode.
    if (!kav::security::PrivilegeHeld(SE_CREATE_SYMBOLIC_LINK_NAME)) return Fail(ERROR_PRIVILEGE_NOT_HELD);
    Resolved r;
    DWORD rc = fs->Resolve(lpSymlinkFileName, false, r);
    if (rc) return Fail(rc);
    if (r.exists) return Fail(ERROR_ALREADY_EXISTS);
    if (!r.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
    const bool directory = (dwFlags & SYMBOLIC_LINK_FLAG_DIRECTORY) != 0;
    if ((rc = CheckParentRight(*r.volume, r.hostParent, directory ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE, false)))
        return Fail(rc);
    std::u16string target(lpTargetFileName);
    for (auto& c : target)
        if (c == u'/') c = u'\\';
    LinkData link;
    link.tag = IO_REPARSE_TAG_SYMLINK;
    link.directory = dwFlags & SYMBOLIC_LINK_FLAG_DIRECTORY;
    link.printName = target;
    const bool absolute = (target.size() >= 2 && target[1] == u':') || target[0] == u'\\';
    if (absolute) {
        std::u16string full;
        if ((rc = fs->FullPath(target, full))) return Fail(rc);
        link.substituteName =
            full.compare(0, 2, u"\\\\") == 0 ? u"\\??\\UNC\\" + full.substr(2) : u"\\??\\" + full;
    } else {
        link.flags = SYMLINK_FLAG_RELATIVE;
        link.substituteName = target;
    }
    if (link.substituteName.find(u'|') != std::u16string::npos) return Fail(ERROR_INVALID_NAME);
    if (int e = host::MakeSymlink(EncodeLink(link), r.host)) return Fail(MapErrno(HostOp::Link, e));
    fs->Cache().Added(r.hostParent, Leaf(r.host), 'l');
    fs->Notify(FileChange::Created, r.path, link.directory);
    return TRUE;
}
