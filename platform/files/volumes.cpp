// Volume API: free space, volume information, volume GUID names and their mount points
// (drive letters and folders), QueryDosDeviceW's \Device\HarddiskVolumeN names.
#include <cstring>

#include "files/internal.h"

using namespace kav::files;

namespace {

// Both names are stored without a trailing backslash, so one is added: "D:" becomes "D:\" and
// "C:\Mount\Data" becomes "C:\Mount\Data\". The mount folder takes precedence when it is set.
std::u16string RootOf(const Volume& v) {
    return (v.mountFolder.empty() ? v.dosName : v.mountFolder) + u"\\";
}

// The volume a root path names ("C:\", "\\server\share\", a mount folder, a GUID name).
DWORD VolumeOfRoot(CFileSystem& fs, std::u16string_view root, Volume** out) {
    // The backslash is checked before parsing, so "C:" is refused as a name while "C:\" goes on.
    if (root.empty() || root.back() != u'\\') return ERROR_INVALID_NAME;
    ParsedPath parsed;
    if (DWORD rc = fs.Parse(root, parsed)) return rc;
    // Components left after the volume mean the path lies below the root, as in "C:\Program
    // Files\".
    if (!parsed.components.empty()) return ERROR_DIR_NOT_ROOT;
    // The volume is handed out only once Enter succeeds; on any error *out stays untouched.
    if (DWORD rc = fs.Enter(parsed.volume)) return rc;
    *out = parsed.volume;
    return ERROR_SUCCESS;
}

// Copies a multi-string (each name then a terminator, then one more) into buf.
BOOL MultiOut(const std::vector<std::u16string>& names, LPWCH buf, DWORD size, PDWORD returned) {
    // Terminators are part of the string and count in its size: the single name "D:\" takes 3 + 1
    // + 1 = 5 characters, and an empty list takes 1.
    std::u16string all;
    for (auto& n : names) all += n + u'\0';
    all += u'\0';
    // The size is reported before the buffer is checked, so a caller with a short or null buffer
    // learns how many characters to allocate.
    if (returned) *returned = static_cast<DWORD>(all.size());
    if (!buf || size < all.size()) return Fail(ERROR_MORE_DATA);
    std::memcpy(buf, all.data(), all.size() * sizeof(WCHAR));
    return TRUE;
}

}  // namespace

BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                PULARGE_INTEGER lpTotalNumberOfBytes,
                                PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    Resolved r;
    // A null name stands for the current folder.
    DWORD rc = fs->Resolve(lpDirectoryName ? lpDirectoryName : u".", true, r);
    // Something that exists but is not a folder gives ERROR_DIRECTORY; a missing path gives
    // ERROR_PATH_NOT_FOUND.
    if (!rc && (!r.exists || r.type != 'd')) rc = r.exists ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND;
    // The folder is opened for listing, as the caller: one closed to the caller tells nothing,
    // also where a junction leads to it.
    if (!rc) {
        // The status found while resolving is passed on only if it was really taken and describes
        // a folder; otherwise the access check gets null.
        const HostStat* found = r.stated && r.st.type == 'd' ? &r.st : nullptr;
        rc = CheckPathAccess(*r.volume, r.host, FILE_LIST_DIRECTORY, false, found, fs);
    }
    if (rc) return Fail(rc);
    uint64_t avail = 0, total = 0, free = 0;
    if (int e = host::DiskSpace(r.host, &avail, &total, &free)) return Fail(MapErrno(HostOp::Stat, e));
    // A volume marked full reports no free space but keeps its real total. This has to come after
    // the host query, which fills both values.
    if (r.volume->full.load()) avail = free = 0;
    if (lpFreeBytesAvailableToCaller) lpFreeBytesAvailableToCaller->QuadPart = avail;
    if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = total;
    if (lpTotalNumberOfFreeBytes) lpTotalNumberOfFreeBytes->QuadPart = free;
    return TRUE;
}

BOOL WINAPI GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                  LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                  LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                                  DWORD nFileSystemNameSize) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    std::u16string root = lpRootPathName ? lpRootPathName : u"C:\\";
    Volume* v = nullptr;
    if (DWORD rc = VolumeOfRoot(*fs, root, &v)) return Fail(rc);
    // The label's key is the drive with its colon ("D:") or the whole mount folder, whereas the
    // [filesystems] lookup further down uses the bare letter ("D"). A volume without an entry has
    // an empty label.
    std::u16string label = FromUtf8(fs->Machine().Config().Get(
        "labels", ToUtf8(v->mountFolder.empty() ? v->dosName : v->mountFolder), ""));
    // CopyOut returning more than the text's length means that the text and its terminator did not
    // fit. The same test is used for every name copied out in these functions.
    if (lpVolumeNameBuffer && CopyOut(label, lpVolumeNameBuffer, nVolumeNameSize) > label.size())
        return Fail(ERROR_BAD_LENGTH);
    if (lpVolumeSerialNumber) *lpVolumeSerialNumber = v->serial;
    if (lpMaximumComponentLength) *lpMaximumComponentLength = 255;
    if (lpFileSystemFlags)
        *lpFileSystemFlags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
                             FILE_PERSISTENT_ACLS | FILE_SUPPORTS_SPARSE_FILES |
                             FILE_SUPPORTS_REPARSE_POINTS | FILE_SUPPORTS_OBJECT_IDS;
    // NTFS unless machine.ini declares the drive's file system ("[filesystems] D=FAT").
    std::u16string fsName = FromUtf8(fs->Machine().Config().Get(
        "filesystems", ToUtf8(v->mountFolder.empty() ? v->dosName.substr(0, 1) : v->mountFolder), "NTFS"));
    // By this point the label, serial number, length and flags have been written, so a short file
    // system buffer fails the call with those outputs already filled.
    if (lpFileSystemNameBuffer &&
        CopyOut(fsName, lpFileSystemNameBuffer, nFileSystemNameSize) > fsName.size())
        return Fail(ERROR_BAD_LENGTH);
    return TRUE;
}

// Takes a snapshot of the GUID names into a find object, from which FindNextVolumeW then reads.
// Volumes with an empty GUID name are left out. The first name is copied before the handle is
// made, so a buffer that is too short leaves no handle to close.
HANDLE WINAPI FindFirstVolumeW(LPWSTR lpszVolumeName, DWORD cchBufferLength) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return INVALID_HANDLE_VALUE;
    auto find = std::make_shared<CFindObject>();
    find->volumes = true;
    for (Volume* v : fs->Volumes())
        if (!v->guidName.empty()) find->volumeNames.push_back(v->guidName);
    if (find->volumeNames.empty()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return INVALID_HANDLE_VALUE;
    }
    if (CopyOut(find->volumeNames[0], lpszVolumeName, cchBufferLength) > find->volumeNames[0].size()) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    // Name 0 has just been delivered, so the next call starts at 1.
    find->next = 1;
    HANDLE h = kav::core::InsertHandle(find, 0);
    // InsertHandle's null result is turned into INVALID_HANDLE_VALUE, the failure value callers of
    // this function test for.
    return h ? h : INVALID_HANDLE_VALUE;
}

BOOL WINAPI FindNextVolumeW(HANDLE hFindVolume, LPWSTR lpszVolumeName, DWORD cchBufferLength) {
    auto find = std::dynamic_pointer_cast<CFindObject>(
        kav::core::ReferenceHandle(hFindVolume, kav::core::ObjectType::FindFile));
    // File searches share this handle type, so the volumes flag is what keeps their handles out of
    // the volume functions.
    if (!find || !find->volumes) return Fail(ERROR_INVALID_HANDLE);
    if (find->next >= find->volumeNames.size()) return Fail(ERROR_NO_MORE_FILES);
    const auto& name = find->volumeNames[find->next];
    if (CopyOut(name, lpszVolumeName, cchBufferLength) > name.size()) return Fail(ERROR_FILENAME_EXCED_RANGE);
    // The position moves only after a successful copy, so a caller whose buffer was too short can
    // repeat the call and get the same name.
    ++find->next;
    return TRUE;
}

BOOL WINAPI FindVolumeClose(HANDLE hFindVolume) {
    auto find = std::dynamic_pointer_cast<CFindObject>(
        kav::core::ReferenceHandle(hFindVolume, kav::core::ObjectType::FindFile));
    if (!find || !find->volumes) return Fail(ERROR_INVALID_HANDLE);
    return CloseHandle(hFindVolume);
}

BOOL WINAPI GetVolumePathNamesForVolumeNameW(LPCWSTR lpszVolumeName, LPWCH lpszVolumePathNames,
                                             DWORD cchBufferLength, PDWORD lpcchReturnLength) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    if (!lpszVolumeName) return Fail(ERROR_INVALID_PARAMETER);
    std::u16string name(lpszVolumeName);
    // The GUID name must keep its trailing backslash, as FindFirstVolumeW returns it.
    if (name.empty() || name.back() != u'\\') return Fail(ERROR_INVALID_NAME);
    Volume* v = fs->VolumeByGuid(name);
    if (!v) return Fail(ERROR_FILE_NOT_FOUND);
    // Each volume has exactly one root, either its drive or its mount folder, so the list holds a
    // single name.
    return MultiOut({RootOf(*v)}, lpszVolumePathNames, cchBufferLength, lpcchReturnLength);
}

BOOL WINAPI GetVolumeNameForVolumeMountPointW(LPCWSTR lpszVolumeMountPoint, LPWSTR lpszVolumeName,
                                              DWORD cchBufferLength) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    if (!lpszVolumeMountPoint || !lpszVolumeName) return Fail(ERROR_INVALID_PARAMETER);
    std::u16string mp(lpszVolumeMountPoint);
    if (mp.empty() || mp.back() != u'\\') return Fail(ERROR_INVALID_PARAMETER);
    ParsedPath parsed;
    if (DWORD rc = fs->Parse(mp, parsed)) return Fail(rc);
    // An ordinary folder leaves components after parsing, and a share has no volume GUID name to
    // give; both are reported as not being a mount point.
    if (!parsed.components.empty() || parsed.volume->isShare) return Fail(ERROR_NOT_A_REPARSE_POINT);
    const auto& g = parsed.volume->guidName;
    if (CopyOut(g, lpszVolumeName, cchBufferLength) > g.size()) return Fail(ERROR_FILENAME_EXCED_RANGE);
    return TRUE;
}

// Works from the parsed path alone, without checking that the file exists. "C:\Mount\Data\m.txt"
// gives "C:\Mount\Data\", not "C:\", because the mounted folder is a volume of its own.
BOOL WINAPI GetVolumePathNameW(LPCWSTR lpszFileName, LPWSTR lpszVolumePathName, DWORD cchBufferLength) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    if (!lpszFileName) return Fail(ERROR_INVALID_PARAMETER);
    ParsedPath parsed;
    if (DWORD rc = fs->Parse(lpszFileName, parsed)) return Fail(rc);
    std::u16string root = RootOf(*parsed.volume);
    if (CopyOut(root, lpszVolumePathName, cchBufferLength) > root.size())
        return Fail(ERROR_FILENAME_EXCED_RANGE);
    return TRUE;
}

DWORD WINAPI QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return 0;
    std::vector<std::u16string> names;
    // Without a device name the call lists the drives themselves, such as "C:" and "D:". Shares
    // and volumes mounted on folders are skipped, as they have no drive letter.
    if (!lpDeviceName) {
        for (Volume* v : fs->Volumes())
            if (!v->isShare && v->mountFolder.empty()) names.push_back(v->dosName);
    } else {
        Volume* v = fs->VolumeByDos(lpDeviceName);
        if (!v || v->isShare) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        // The fixed text takes 22 characters and an int at most 11, so 48 bytes leave room for the
        // terminator.
        char buf[48];
        std::snprintf(buf, sizeof(buf), "\\Device\\HarddiskVolume%d", v->index);
        names.push_back(FromUtf8(buf));
    }
    DWORD returned = 0;
    if (!MultiOut(names, lpTargetPath, ucchMax, &returned)) {
        // Replaces the ERROR_MORE_DATA that MultiOut has just set, since this function reports a
        // short buffer with a different code.
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The count includes both terminators: "\Device\HarddiskVolume2" is 23 characters long and
    // returns 25.
    return returned;
}
