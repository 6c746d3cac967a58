// FindFirstFileW/FindNextFileW/FindClose: a folder's names matched against the pattern with
// the Windows wildcard rules, in the order the file system keeps them (by upper-cased name),
// "." and ".." first below a volume root, the reparse tag in dwReserved0.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "files/internal.h"

using namespace kav::files;

namespace {

// The entry's name into the record's fixed buffer; ASCII names, nearly all, without the decoder.
void NameOut(const std::string& name, WCHAR* out) {
    const size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
    if (WidenAscii(std::string_view(name).substr(0, n), out) == name.size()) return;
    std::u16string wide = FromUtf8(name);
    std::memcpy(out, wide.data(), std::min<size_t>(wide.size(), MAX_PATH - 1) * sizeof(WCHAR));
}

// False when the entry is gone (deleted since the listing); "." and ".." are always there.
bool FillFindData(const CFindObject& find, size_t i, WIN32_FIND_DATAW* out) {
    std::memset(out, 0, sizeof(*out));
    const auto& [name, type] = find.entries[i];
    const bool dots = name == "." || name == "..";
    // One buffer per thread for the entry's host path: a walk fills a record per name.
    std::string& p = kav::core::ThreadKept<std::string, struct FindDataPath>::Mine();
    p.assign(find.hostDir);
    if (!dots) p.append(1, '/').append(name);
    HostStat st;
    FileMeta meta;
    FileInfo info;
    // Through the listed folder's descriptor: neither the stat nor the metadata read walks the path.
    const int dirFd = dots || !find.folder ? -1 : find.folder->fd;
    bool exists = false;
    if (dots && find.dirStat)
        st = *find.dirStat, exists = true;
    else
        exists = (dirFd < 0 ? host::Stat(p, false, st) : host::StatAt(dirFd, p, st)) == 0;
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
            // The listing's own file system, not looked up again for every name. The record needs
            // no descriptor: what is read goes whole to the cache, for the opens that follow.
            // A name the cache lacks is asked of its folder's record of its entries (one read a
            // folder, checked against this stat) before its own header is read: a fresh process
            // listing a large folder where a few files changed reads the header of those few.
            auto fs = find.fs.lock();
            const bool cached = fs && (fs->CachedMeta(st, meta, false, false, FolderOfHost(p)) ||
                                       (!dots && fs->IndexedMeta(p, st, meta, false, false)));
            const LONGLONG readAt = cached ? 0 : host::RealFileTimeNow();
            const bool read = !cached && ReadMetaIn(dirFd, p, meta, false) == ERROR_SUCCESS;
            info = MakeInfo(st, meta);
            if (read && fs) fs->StoreMeta(st, std::move(meta), readAt);
        }
    }
    out->dwFileAttributes = info.attributes;
    FileTimeOut(info.creationTime, &out->ftCreationTime);
    FileTimeOut(info.lastAccessTime, &out->ftLastAccessTime);
    FileTimeOut(info.lastWriteTime, &out->ftLastWriteTime);
    out->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
    out->nFileSizeLow = static_cast<DWORD>(info.size);
    out->dwReserved0 = (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.reparseTag : 0;
    NameOut(name, out->cFileName);
    if (i < find.shortNames.size()) {
        const auto& s = find.shortNames[i];
        std::memcpy(out->cAlternateFileName, s.data(), std::min<size_t>(s.size(), 13) * sizeof(WCHAR));
    }
    return true;
}

bool IsAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A listed name that matched, left where the listing holds it. The file system orders names by
// their upper-cased UTF-16 form: an ASCII name, nearly every one, is upper-cased a byte at a time
// as it is compared, and only other names keep that form.
struct Listed {
    std::string* entry;
    char type;
    bool ascii;
    std::u16string key;  // upper-cased, for a name beyond ASCII
    const std::string& Name() const { return *entry; }
    size_t KeySize() const { return ascii ? Name().size() : key.size(); }
    char16_t KeyAt(size_t i) const {
        return ascii ? FoldChar(static_cast<char16_t>(static_cast<unsigned char>(Name()[i]))) : key[i];
    }
    // <0, 0, >0 as the upper-cased forms compare.
    int CompareKey(const Listed& o) const {
        const size_t n = std::min(KeySize(), o.KeySize());
        if (ascii && o.ascii) {
            // Equal bytes are equal upper-cased: only the bytes that differ are folded.
            for (size_t i = 0; i < n; ++i)
                if (Name()[i] != o.Name()[i])
                    if (char16_t a = KeyAt(i), b = o.KeyAt(i); a != b) return a < b ? -1 : 1;
        } else {
            for (size_t i = 0; i < n; ++i)
                if (char16_t a = KeyAt(i), b = o.KeyAt(i); a != b) return a < b ? -1 : 1;
        }
        return KeySize() == o.KeySize() ? 0 : KeySize() < o.KeySize() ? -1 : 1;
    }
    bool operator<(const Listed& o) const {
        if (int c = CompareKey(o)) return c < 0;
        if (int c = Name().compare(o.Name())) return c < 0;
        return type < o.type;
    }
};

// A name's place in `names`, with its first eight upper-cased code units, most significant first
// and zero-padded (no name holds a 0): names whose first eight differ order as these numbers do,
// so most comparisons end on two integers and only the rest compare the names themselves.
struct Position {
    uint64_t high, low;  // code units 0-3 and 4-7
    uint32_t index;
};

// Positions of `names` in order: the records stay where they are, only numbers move.
std::vector<Position> SortedOrder(const std::vector<Listed>& names) {
    std::vector<Position> positions(names.size());
    for (uint32_t i = 0; i < positions.size(); ++i) {
        const Listed& name = names[i];
        const size_t n = std::min<size_t>(name.KeySize(), 8);
        uint64_t units[2] = {0, 0};
        for (size_t k = 0; k < 8; ++k) units[k / 4] = (units[k / 4] << 16) | (k < n ? name.KeyAt(k) : 0);
        positions[i] = {units[0], units[1], i};
    }
    std::sort(positions.begin(), positions.end(), [&](const Position& a, const Position& b) {
        if (a.high != b.high) return a.high < b.high;
        if (a.low != b.low) return a.low < b.low;
        return names[a.index] < names[b.index];
    });
    return positions;
}

// A folder named below a drive or share root ("C:\a", "\\server\share\a"), also with the literal
// prefix ("\\?\C:\a", "\\?\UNC\server\share\a"), where empty names are dropped all the same:
// its path is the same with or without a last separator.
bool BelowRoot(std::u16string_view dir) {
    const bool literal = dir.substr(0, 4) == u"\\\\?\\";
    std::u16string share;
    const bool unc = LiteralForm(dir, share);
    // Behind the prefix a name other than a drive's or a share's is a device's, left to the lookup.
    if (literal && !unc && (dir.size() < 3 || dir[1] != u':')) return false;
    const bool letter = !dir.empty() && ((dir[0] >= u'A' && dir[0] <= u'Z') || (dir[0] >= u'a' && dir[0] <= u'z'));
    if (dir.size() > 3 && letter && dir[1] == u':' && dir[2] == u'\\') return true;
    if (dir.size() < 3 || dir.substr(0, 2) != u"\\\\" || dir[2] == u'?' || dir[2] == u'.') return false;
    return std::count(dir.begin() + 2, dir.end(), u'\\') >= 2;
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
    // "C:\a\b\" looked up as "C:\a\b", the form a create's path has for its folder: the walk then
    // finds it through the folders it knows instead of name by name.
    if (dir.size() > 1 && dir.back() == u'\\' && dir[dir.size() - 2] != u'\\' &&
        BelowRoot(std::u16string_view(dir).substr(0, dir.size() - 1)))
        dir.pop_back();
    Resolved r;
    DWORD rc = fs->Resolve(dir, true, r);
    if (!rc && (!r.exists || r.type != 'd')) rc = ERROR_PATH_NOT_FOUND;
    if (rc) {
        SetLastError(rc);
        return INVALID_HANDLE_VALUE;
    }
    // Listing needs FILE_LIST_DIRECTORY on the folder; the directory open behind FindFirstFileExW
    // asks for backup intent, so an enabled backup privilege lists any folder.
    // The folder as the lookup just found it: no second stat of it.
    const HostStat* found = r.stated && r.st.type == 'd' ? &r.st : nullptr;
    if ((rc = CheckPathAccess(*r.volume, r.host, FILE_LIST_DIRECTORY, true, found, fs))) {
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
    find->fs = fs->weak_from_this();
    find->hostDir = r.host;
    if (r.stated) find->folder = fs->Folder(r.host, r.st);
    const bool root = r.host == r.volume->hostRoot;
    std::vector<CDirCache::Entry> entries;
    if (found) find->dirStat = *found;
    if (int e = fs->Cache().List(r.host, entries, found, find->folder ? find->folder->fd : -1)) {
        SetLastError(MapErrno(HostOp::List, e));
        return INVALID_HANDLE_VALUE;
    }
    // "*" and "*.*", a walk's patterns, match every name: no matcher per name.
    constexpr size_t kMaxMatchedName = 1024;  // as MatchFileName bounds a name
    const bool everyName = pattern == u"*" || pattern == u"*.*";
    std::vector<Listed> names;
    names.reserve(entries.size());
    for (auto& e : entries) {
        const bool ascii = IsAscii(e.name);
        std::u16string wide;
        if (!ascii || !everyName) wide = FromUtf8(e.name);
        bool hit = everyName ? (ascii ? e.name.size() : wide.size()) <= kMaxMatchedName : MatchFileName(pattern, wide);
        if (!hit && fs->ShortNames() && HasWildcards(pattern) == false) {
            std::u16string s = ShortNameOf(*fs, r.host, e.name);
            hit = !s.empty() && EqualNoCase(s, pattern);
        }
        if (hit)
            names.push_back({&e.name, e.type, ascii, ascii ? std::u16string() : FoldName(std::move(wide))});
    }
    find->entries.reserve(names.size() + 2);
    if (!root) {
        for (const char* dot : {".", ".."})
            if (everyName || MatchFileName(pattern, FromUtf8(dot))) find->entries.push_back({dot, 'd'});
    }
    for (const Position& at : SortedOrder(names))
        find->entries.emplace_back(std::move(*names[at.index].entry), names[at.index].type);
    if (find->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Short names only where the machine makes them; a record past the list has none.
    if (fs->ShortNames()) {
        for (auto& [name, type] : find->entries)
            find->shortNames.push_back(name != "." && name != ".." ? ShortNameOf(*fs, r.host, name) : u"");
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
    // Only find objects are of this type.
    auto find = kav::core::ReferenceHandleAs<CFindObject>(hFindFile, kav::core::ObjectType::FindFile);
    if (!find || find->volumes || find->streams) return Fail(ERROR_INVALID_HANDLE);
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
