// FindFirstFileW/FindNextFileW/FindClose: a folder's names matched against the pattern with
// the Windows wildcard rules, in the order the file system keeps them (by upper-cased name),
// "." and ".." first below a volume root, the reparse tag in dwReserved0.
#include <algorithm>
#include <cstring>

#include "files/internal.h"

using namespace kav::files;

namespace {

// False when the entry is gone (deleted since the listing); "." and ".." are always there.
bool FillFindData(const CFindObject& find, size_t i, WIN32_FIND_DATAW* out) {
    std::memset(out, 0, sizeof(*out));
    const auto& [name, type] = find.entries[i];
    const bool dots = name == "." || name == "..";
    std::string p = dots ? find.hostDir : find.hostDir + "/" + name;
    HostStat st;
    FileMeta meta;
    FileInfo info;
    // Through the listed folder's descriptor: neither the stat nor the metadata read walks the path.
    const int dirFd = dots || !find.folder ? -1 : find.folder->fd;
    const bool exists = (dirFd < 0 ? host::Stat(p, false, st) : host::StatAt(dirFd, p, st)) == 0;
    if (!exists && !dots) return false;
    if (exists) {
        if (st.type == 'l') {
            std::string text;
            LinkData link;
            host::ReadLink(p, text);
            DecodeLink(text, link);
            info = MakeInfo(st, meta);
            info.attributes = LinkAttributes(link);
            info.reparseTag = link.tag;
            info.size = 0;
        } else {
            ReadMetaAt(p, st, meta, -1, dirFd);
            info = MakeInfo(st, meta);
        }
    }
    out->dwFileAttributes = info.attributes;
    FileTimeOut(info.creationTime, &out->ftCreationTime);
    FileTimeOut(info.lastAccessTime, &out->ftLastAccessTime);
    FileTimeOut(info.lastWriteTime, &out->ftLastWriteTime);
    out->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
    out->nFileSizeLow = static_cast<DWORD>(info.size);
    out->dwReserved0 = (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.reparseTag : 0;
    std::u16string wide = FromUtf8(name);
    size_t n = std::min<size_t>(wide.size(), MAX_PATH - 1);
    std::memcpy(out->cFileName, wide.data(), n * sizeof(WCHAR));
    if (i < find.shortNames.size()) {
        const auto& s = find.shortNames[i];
        std::memcpy(out->cAlternateFileName, s.data(), std::min<size_t>(s.size(), 13) * sizeof(WCHAR));
    }
    return true;
}

}  // namespace

HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return INVALID_HANDLE_VALUE;
    if (!lpFileName || !lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string spec(lpFileName);
    for (auto& c : spec)
        if (c == u'/') c = u'\\';
    // "C:\dir\" names nothing to find: Windows answers 2.
    if (!spec.empty() && spec.back() == u'\\') {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    size_t slash = spec.rfind(u'\\');
    std::u16string dir = slash == std::u16string::npos
                             ? (spec.size() > 1 && spec[1] == u':' ? spec.substr(0, 2) : u".")
                             : spec.substr(0, slash + 1);
    std::u16string pattern = slash == std::u16string::npos
                                 ? (spec.size() > 1 && spec[1] == u':' ? spec.substr(2) : spec)
                                 : spec.substr(slash + 1);
    if (dir.size() == 2 && dir[1] == u':') dir += u'.';
    Resolved r;
    DWORD rc = fs->Resolve(dir, true, r);
    if (!rc && (!r.exists || r.type != 'd')) rc = ERROR_PATH_NOT_FOUND;
    if (rc) {
        SetLastError(rc);
        return INVALID_HANDLE_VALUE;
    }
    // Listing needs FILE_LIST_DIRECTORY on the folder; the directory open behind FindFirstFileExW
    // asks for backup intent, so an enabled backup privilege lists any folder.
    if ((rc = CheckPathAccess(*r.volume, r.host, FILE_LIST_DIRECTORY, true))) {
        SetLastError(rc);
        return INVALID_HANDLE_VALUE;
    }
    // Filters see the folder's query; one may refuse it.
    if ((rc = Hooked(
             *fs,
             [&] {
                 FileOperationRequest q{FileOperation::QueryDirectory, r.path};
                 q.directory = true;
                 return q;
             },
             [] { return DWORD(ERROR_SUCCESS); }))) {
        SetLastError(rc);
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<CFindObject>();
    find->hostDir = r.host;
    if (r.stated) find->folder = fs->Folder(r.host, r.st);
    std::vector<std::pair<std::u16string, std::pair<std::string, char>>> matches;
    const bool root = r.host == r.volume->hostRoot;
    if (!root) {
        for (const char* dot : {".", ".."})
            if (MatchFileName(pattern, FromUtf8(dot))) matches.push_back({FromUtf8(dot), {dot, 'd'}});
    }
    std::vector<CDirCache::Entry> entries;
    if (int e = fs->Cache().List(r.host, entries)) {
        SetLastError(MapErrno(HostOp::List, e));
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::pair<std::u16string, std::pair<std::string, char>>> names;
    for (auto& e : entries) {
        std::u16string wide = FromUtf8(e.name);
        bool hit = MatchFileName(pattern, wide);
        if (!hit && fs->ShortNames() && HasWildcards(pattern) == false) {
            std::u16string s = ShortNameOf(*fs, r.host, e.name);
            hit = !s.empty() && EqualNoCase(s, pattern);
        }
        if (hit) names.push_back({FoldName(wide), {e.name, e.type}});
    }
    std::sort(names.begin(), names.end());
    matches.insert(matches.end(), names.begin(), names.end());
    if (matches.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    for (auto& m : matches) {
        find->entries.push_back(m.second);
        find->shortNames.push_back(fs->ShortNames() && m.second.first != "." && m.second.first != ".."
                                       ? ShortNameOf(*fs, r.host, m.second.first)
                                       : u"");
    }
    // The first entry that is still there; with none left, the folder has no match any more.
    while (find->next < find->entries.size() && !FillFindData(*find, find->next, lpFindFileData)) ++find->next;
    if (find->next == find->entries.size()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    ++find->next;
    HANDLE h = kav::core::InsertHandle(find, 0);
    if (!h) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    auto obj = kav::core::ReferenceHandle(hFindFile, kav::core::ObjectType::FindFile);
    auto find = std::dynamic_pointer_cast<CFindObject>(obj);
    if (!find || find->volumes) return Fail(ERROR_INVALID_HANDLE);
    if (!lpFindFileData) return Fail(ERROR_INVALID_PARAMETER);
    // Entries deleted since the listing are skipped, as a live directory scan would.
    while (find->next < find->entries.size())
        if (FillFindData(*find, find->next++, lpFindFileData)) return TRUE;
    return Fail(ERROR_NO_MORE_FILES);
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
    auto obj = kav::core::ReferenceHandle(hFindFile, kav::core::ObjectType::FindFile);
    if (!obj) return Fail(ERROR_INVALID_HANDLE);
    return CloseHandle(hFindFile);
}
