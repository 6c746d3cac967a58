// Whole-file replacement: the durable rewrite every writer of a whole file uses (the INI API),
// and ReplaceFileW. Both leave the old or the new file under the name, never a part of one, and
// the file keeps its identity (attributes, creation time, descriptor, file id) as on Windows.
#include <cerrno>

#include "files/internal.h"

namespace kav::files {

namespace {

struct HandleGuard {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~HandleGuard() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

std::string LeafOf(const std::string& host) {
    return host.substr(host.rfind('/') + 1);
}

// The identity a new file gets when there is nothing to keep: CreateFileW's checks and defaults.
DWORD NewIdentity(CFileSystem& fs, const Resolved& r, FileMeta& meta) {
    if (DWORD rc = CheckParentRight(*r.volume, r.hostParent, FILE_ADD_FILE, false)) return rc;
    if (DWORD rc = DefaultDescriptor(*r.volume, r.host, r.hostParent, false, nullptr, meta.sd)) return rc;
    meta.attributes = FILE_ATTRIBUTE_ARCHIVE;
    meta.creationTime = kav::core::NowFileTime();
    meta.fileId = fs.AllocateFileId(r.volume);
    return ERROR_SUCCESS;
}

DWORD MapReplaceErrno(int e) {
    return MapErrno(HostOp::Write, e);
}

}  // namespace

DWORD ReplaceFileDurably(CFileSystem& fs, const std::u16string& path, std::string_view data) {
    Resolved r;
    DWORD rc = fs.Resolve(path, true, r);
    if (rc) return rc;
    if (!r.exists && !r.parentExists) return ERROR_PATH_NOT_FOUND;
    if (r.volume->full.load()) return ERROR_DISK_FULL;
    // The open for writing checks what an in-place rewrite would meet (descriptor, read-only
    // attribute, other opens' share modes, filters) and keeps other writers out meanwhile.
    HandleGuard target;
    FileMeta meta;
    if (r.exists) {
        target.h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (target.h == INVALID_HANDLE_VALUE) return GetLastError();
        auto f = FileFromHandle(target.h);
        if ((rc = ReadMeta(f->fd, f->hostPath, meta))) return rc;
        if (!meta.fileId) meta.fileId = fs.AllocateFileId(r.volume);
        r.host = f->hostPath;
    } else if ((rc = NewIdentity(fs, r, meta))) {
        return rc;
    }
    const LONGLONG now = kav::core::NowFileTime();
    meta.changeTime = now;
    meta.deletePending = false;
    const FileMetaFields replaced = meta;  // the file's streams stay with its id; its side record goes
    kav::core::IHost& h = fs.Machine().Host();
    int e = kav::core::ReplaceFileDurably(h, r.host, data, [&](int tempFd) {
        meta.ForgetStored();  // read from the file replaced: the new one holds nothing yet
        if (WriteMeta(tempFd, "", meta)) return EIO;
        return h.SetTimes(tempFd, now, now);
    });
    if (e) return MapReplaceErrno(e);
    if (r.exists) RemoveStoreEntries(*r.volume, replaced, &meta);
    if (!r.exists) fs.Cache().Added(r.hostParent, LeafOf(r.host), 'f');
    fs.Notify(r.exists ? FileChange::Written : FileChange::Created, r.path, false);
    return ERROR_SUCCESS;
}

}  // namespace kav::files

using namespace kav::files;

BOOL WINAPI ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName, LPCWSTR lpBackupFileName,
                         DWORD dwReplaceFlags, LPVOID lpExclude, LPVOID lpReserved) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    if (!lpReplacedFileName || !lpReplacementFileName || lpExclude || lpReserved)
        return Fail(ERROR_INVALID_PARAMETER);
    // Both files are opened as Windows opens them: the replaced one for delete, the replacement
    // for writing its name and descriptor; either may be refused by its descriptor or share mode.
    HandleGuard replaced, replacement;
    replaced.h = CreateFileW(lpReplacedFileName, GENERIC_READ | DELETE | READ_CONTROL,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    if (replaced.h == INVALID_HANDLE_VALUE) {
        DWORD rc = GetLastError();
        return Fail(rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND ? rc : ERROR_UNABLE_TO_REMOVE_REPLACED);
    }
    replacement.h = CreateFileW(lpReplacementFileName, GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (replacement.h == INVALID_HANDLE_VALUE) return FALSE;
    auto oldFile = FileFromHandle(replaced.h);
    auto newFile = FileFromHandle(replacement.h);
    if (oldFile->directory || newFile->directory) return Fail(ERROR_ACCESS_DENIED);
    Resolved backup;
    HandleGuard overwritten;
    if (lpBackupFileName) {
        if (DWORD rc = fs->Resolve(lpBackupFileName, false, backup)) return Fail(rc);
        if (!backup.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
        // The backup name goes into its folder, over a file there only when the caller may delete it.
        if (DWORD rc = CheckParentRight(*backup.volume, backup.hostParent, FILE_ADD_FILE, false)) return Fail(rc);
        if (backup.exists) {
            overwritten.h = CreateFileW(lpBackupFileName, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (overwritten.h == INVALID_HANDLE_VALUE) return FALSE;
        }
    }
    FileMeta kept, meta;
    if (DWORD rc = ReadMeta(oldFile->fd, oldFile->hostPath, kept)) return Fail(rc);
    ReadMeta(newFile->fd, newFile->hostPath, meta);
    meta.attributes = kept.attributes;
    meta.creationTime = kept.creationTime;
    meta.sd = kept.sd;
    meta.hasObjectId = kept.hasObjectId;
    const ULONGLONG replacementId = meta.fileId;
    const bool replacementStreams = meta.hasStreams;
    meta.fileId = kept.fileId ? kept.fileId : meta.fileId;
    // Streams are kept by file id: the replaced file's stay with the id, the replacement's join them.
    meta.hasStreams = kept.hasStreams || meta.hasStreams;
    meta.changeTime = kav::core::NowFileTime();
    if (DWORD rc = WriteMeta(newFile->fd, "", meta); rc && !(dwReplaceFlags & REPLACEFILE_IGNORE_ACL_ERRORS))
        return Fail(rc);
    kav::core::IHost& h = fs->Machine().Host();
    const bool writeThrough = (dwReplaceFlags & REPLACEFILE_WRITE_THROUGH) != 0;
    if (writeThrough)
        if (int e = h.Sync(newFile->fd)) return Fail(MapErrno(HostOp::Write, e));
    const std::string oldHost = oldFile->hostPath, newHost = newFile->hostPath;
    const std::string oldParent = oldHost.substr(0, oldHost.rfind('/'));
    const std::string newParent = newHost.substr(0, newHost.rfind('/'));
    // The replacement's name moves into the replaced file's folder.
    if (newParent != oldParent)
        if (DWORD rc = CheckParentRight(*oldFile->volume, oldParent, FILE_ADD_FILE, false)) return Fail(rc);
    if (lpBackupFileName) {
        if (h.Rename(oldHost, backup.host, true)) return Fail(ERROR_UNABLE_TO_REMOVE_REPLACED);
        fs->Cache().Added(backup.hostParent, LeafOf(backup.host), 'f');
        if (h.Rename(newHost, oldHost, false)) {
            // The replaced file now has the backup name; Windows reports just that.
            fs->Cache().Removed(oldParent, LeafOf(oldHost));
            return Fail(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
        }
    } else if (h.Rename(newHost, oldHost, true)) {
        return Fail(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    }
    fs->Cache().Removed(newParent, LeafOf(newHost));
    if (replacementStreams) MoveStreams(*oldFile->volume, replacementId, meta.fileId);
    if (writeThrough) {
        kav::core::SyncDir(h, oldParent);
        if (newParent != oldParent) kav::core::SyncDir(h, newParent);
    }
    fs->Notify(FileChange::Written, oldFile->path, false);
    return TRUE;
}
