// Windows path model of the machine: full-path rules (relative, drive-relative, \\?\, \\.\,
// \??\, \Device\HarddiskVolumeN, volume GUID names, UNC), volumes and shares from the machine
// configuration, and the case-insensitive resolver that follows junctions and symbolic links.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <span>

#include "files/internal.h"

namespace kav::files {

namespace {

constexpr int kMaxLinkHops = 32;  // as the object manager limits reparse hops

bool IsSep(char16_t c) {
    return c == u'\\' || c == u'/';
}
bool IsLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

std::vector<std::u16string> SplitComponents(std::u16string_view s) {
    std::vector<std::u16string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && IsSep(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && !IsSep(s[i])) ++i;
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

// "." and ".." apply; trailing dots and spaces of a name are dropped as Win32 does.
std::vector<std::u16string> Normalize(std::vector<std::u16string> parts, bool literal) {
    std::vector<std::u16string> out;
    out.reserve(parts.size());
    for (auto& p : parts) {
        if (!literal) {
            if (p == u".") continue;
            if (p == u"..") {
                if (!out.empty()) out.pop_back();
                continue;
            }
            while (!p.empty() && (p.back() == u'.' || p.back() == u' ')) p.pop_back();
            if (p.empty()) continue;
        }
        out.push_back(std::move(p));
    }
    return out;
}

std::u16string Join(std::u16string root, const std::vector<std::u16string>& parts) {
    for (const auto& p : parts) {
        if (root.empty() || root.back() != u'\\') root += u'\\';
        root += p;
    }
    return root;
}

// Splits a rooted path into its root ("C:" or "\\server\share") and the rest.
bool SplitRoot(std::u16string_view path, std::u16string& root, std::u16string_view& rest) {
    if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':') {
        root = std::u16string(1, path[0]) + u":";
        rest = path.substr(2);
        return true;
    }
    if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
        auto parts = SplitComponents(path.substr(2));
        if (parts.size() < 2) return false;
        root = u"\\\\" + parts[0] + u"\\" + parts[1];
        size_t pos = 2;
        for (int k = 0; k < 2; ++k) {
            while (pos < path.size() && IsSep(path[pos])) ++pos;
            while (pos < path.size() && !IsSep(path[pos])) ++pos;
        }
        rest = path.substr(pos);
        return true;
    }
    return false;
}

// Characters no name can hold: controls and <>:"|?* (a '/' is a separator, dealt with apart).
// Asked for every character of every path, so a switch rather than a search of the set.
bool NameCharInvalid(char16_t c) {
    switch (c) {
        case u'<':
        case u'>':
        case u':':
        case u'"':
        case u'|':
        case u'?':
        case u'*':
            return true;
        default:
            return c < 32;
    }
}

// The DOS device names Win32 finds in the last name of a path, with any extension.
bool IsDosDeviceName(std::u16string_view name) {
    // Asked of the last name of every path: most start with a letter no device name does.
    if (name.empty()) return false;
    switch (FoldChar(name[0])) {
        case u'A':
        case u'C':
        case u'L':
        case u'N':
        case u'P':
            break;
        default:
            return false;
    }
    std::u16string_view raw = name.substr(0, name.find_first_of(u".:"));
    while (!raw.empty() && raw.back() == u' ') raw.remove_suffix(1);
    if (raw.size() > 7) return false;  // longer than any device name
    std::u16string base = FoldName(raw);
    for (std::u16string_view d : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
        if (base == d) return true;
    return base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0) &&
           base[3] >= u'1' && base[3] <= u'9';
}

// An object of the device namespace the machine does not have: its last name is not found,
// or a folder on the way to it.
DWORD DeviceNotFound(std::u16string_view rest) {
    if (rest.size() == 2 && rest[1] == u':') return ERROR_ACCESS_DENIED;  // the raw volume
    return SplitComponents(rest).size() > 1 ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
}

}  // namespace

// ---- Full paths ------------------------------------------------------------------------------

DWORD CFileSystem::FullPath(std::u16string_view in, std::u16string& full) {
    std::vector<std::u16string> parts;
    return FullPath(in, full, parts);
}

// `parts`: the names below the root (drive or share), as the full path holds them.
DWORD CFileSystem::FullPath(std::u16string_view in, std::u16string& full, std::vector<std::u16string>& parts) {
    parts.clear();
    if (in.empty()) return ERROR_PATH_NOT_FOUND;
    std::u16string path(in);
    // Only "\\?\" and "\??\" spelled with backslashes skip normalisation: there "." and ".." are
    // names like any other (and none can exist) and "/" is no separator. "//?/" is a device path
    // like "\\.\", normalised as a plain one.
    bool literal = false;
    for (std::u16string_view prefix : {u"\\\\?\\", u"\\??\\"}) {
        if (path.compare(0, prefix.size(), prefix) == 0) {
            path.erase(0, prefix.size());
            literal = true;
            if (path.find(u'/') != std::u16string::npos) return ERROR_INVALID_NAME;
            break;
        }
    }
    if (!literal) {
        for (auto& c : path)
            if (c == u'/') c = u'\\';
        for (std::u16string_view prefix : {u"\\\\?\\", u"\\\\.\\"}) {
            if (path.compare(0, prefix.size(), prefix) == 0) {
                path.erase(0, prefix.size());
                break;
            }
        }
    }
    const bool prefixed = path.size() != in.size();
    if (prefixed) {
        if (StartsWithNoCase(path, u"UNC\\"))
            path = u"\\\\" + path.substr(4);
        else if (StartsWithNoCase(path, u"Volume{"))
            path = u"\\\\?\\" + path;
        else if (StartsWithNoCase(path, u"GLOBALROOT\\"))
            path = path.substr(10);
        else if (!(path.size() >= 3 && IsLetter(path[0]) && path[1] == u':' && path[2] == u'\\'))
            // Some other object of the device namespace: none exists in the machine.
            return DeviceNotFound(path);
    }
    if (StartsWithNoCase(path, u"\\Device\\HarddiskVolume")) {
        // An NT path: no normalisation either.
        literal = true;
        size_t i = 22;
        int n = 0;
        while (i < path.size() && path[i] >= u'0' && path[i] <= u'9' && n < 100000) n = n * 10 + (path[i++] - u'0');
        if (i < path.size() && path[i] != u'\\') return ERROR_PATH_NOT_FOUND;
        Volume* v = VolumeByIndex(n);
        if (!v) return ERROR_PATH_NOT_FOUND;
        path = (v->mountFolder.empty() ? v->dosName : v->mountFolder) + path.substr(i);
    }
    if (StartsWithNoCase(path, u"\\\\?\\Volume{")) {
        size_t close = path.find(u'}');
        if (close == std::u16string::npos) return ERROR_INVALID_NAME;
        Volume* v = VolumeByGuid(path.substr(0, close + 1));
        if (!v) return ERROR_PATH_NOT_FOUND;
        path = (v->mountFolder.empty() ? v->dosName : v->mountFolder) + path.substr(close + 1);
    }
    std::u16string root;
    std::u16string_view rest;
    // The current folder only for the forms relative to it.
    std::u16string cwd, cwdRoot;
    std::u16string_view cwdRest;
    auto current = [&] {
        if (auto* p = kav::core::CurrentProcess()) cwd = p->m_currentDirectory;
        if (cwd.empty()) cwd = u"C:\\";
        if (!SplitRoot(cwd, cwdRoot, cwdRest)) cwdRoot = u"C:", cwdRest = u"\\";
    };
    auto append = [&parts](std::vector<std::u16string> more) {
        parts.insert(parts.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };

    if (SplitRoot(path, root, rest)) {
        if (root.size() == 2 && (rest.empty() || !IsSep(rest[0]))) {
            // "C:name" is relative to the current folder of that drive.
            current();
            if (EqualNoCase(root, cwdRoot)) parts = SplitComponents(cwdRest);
        }
        append(SplitComponents(rest));
    } else if (!path.empty() && IsSep(path[0])) {
        current();
        root = cwdRoot;
        parts = SplitComponents(path);
    } else {
        current();
        root = cwdRoot;
        parts = SplitComponents(cwdRest);
        append(SplitComponents(path));
    }
    parts = Normalize(std::move(parts), literal);
    // C:\dir\NUL.txt names the device NUL, as Win32 paths always have; the machine has none.
    if (!literal && !parts.empty() && IsDosDeviceName(parts.back())) {
        full = u"\\\\.\\" + FoldName(parts.back());
        parts.clear();
        return ERROR_SUCCESS;
    }
    full = Join(root, parts);
    if (root.size() == 2 && parts.empty()) full += u'\\';
    return ERROR_SUCCESS;
}

DWORD CFileSystem::Parse(std::u16string_view path, ParsedPath& parsed) {
    DWORD rc = FullPath(path, parsed.full, parsed.components);
    if (rc) return rc;
    if (parsed.full.compare(0, 4, u"\\\\.\\") == 0) return DeviceNotFound(parsed.full.substr(4));
    std::u16string root;
    std::u16string_view rest;
    if (!SplitRoot(parsed.full, root, rest)) return ERROR_INVALID_NAME;
    Volume* v = VolumeByDos(root);
    if (!v) {
        if (root.size() == 2) return ERROR_PATH_NOT_FOUND;
        // A server we know with a share we do not is 67; an unknown server is 53.
        std::u16string server = FoldName(root.substr(0, root.find(u'\\', 2)));
        for (Volume* o : Volumes())
            if (o->isShare && FoldName(o->dosName).compare(0, server.size() + 1, server + u"\\") == 0)
                return ERROR_BAD_NET_NAME;
        return ERROR_BAD_NETPATH;
    }
    parsed.volume = v;
    // Left only by the literal forms, where they are names no folder can hold; never looked up,
    // so the host path cannot climb out of the volume.
    for (size_t i = 0; i < parsed.components.size(); ++i)
        if (parsed.components[i] == u"." || parsed.components[i] == u"..")
            return i + 1 == parsed.components.size() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    for (const auto& c : parsed.components)
        for (char16_t ch : c)
            if (NameCharInvalid(ch))
                return ERROR_INVALID_NAME;
    // Volumes mounted on folders take over the part of the path below their folder.
    if (!m_hasMountFolders) return ERROR_SUCCESS;
    std::u16string folded = FoldName(parsed.full);
    for (Volume* o : Volumes()) {
        if (o->mountFolder.empty()) continue;
        std::u16string mf = FoldName(o->mountFolder);
        if (folded == mf || folded.compare(0, mf.size() + 1, mf + u"\\") == 0) {
            parsed.volume = o;
            parsed.components = SplitComponents(std::u16string_view(parsed.full).substr(mf.size()));
            break;
        }
    }
    return ERROR_SUCCESS;
}

DWORD CFileSystem::Enter(Volume* v) {
    if (!v) return ERROR_PATH_NOT_FOUND;
    if (v->unreachable.load()) return ERROR_BAD_NETPATH;
    if (DWORD ms = v->slowMs.load()) host::SleepMs(ms);
    if (DWORD ms = v->delayPathMs.load()) Sleep(ms);
    return ERROR_SUCCESS;
}

// Resolve, checked: a cached name whose file another process removed is noticed here (one
// stat, kept in `out` for the caller), and the listings from the nearest folder still there
// down are read again. A name not
// found needs no check: the miss was decided on a fresh stamp of its folder.
DWORD CFileSystem::Resolve(std::u16string_view path, bool followFinal, Resolved& out, bool probeFinal) {
    for (int attempt = 0;; ++attempt) {
        DWORD rc = Walk(path, followFinal, out, probeFinal && attempt == 0);
        if (!rc && out.probe) {
            // The stat of the name as given is the check a found name needs anyway: a file or
            // folder there is the answer; anything else (a miss in this case, a link) is the
            // listing's to decide.
            if (host::Stat(out.host, false, out.st) == 0 && (out.st.type == 'f' || out.st.type == 'd')) {
                out.probe = false;
                out.exists = out.stated = true;
                out.type = out.st.type;
                return ERROR_SUCCESS;
            }
            rc = Walk(path, followFinal, out);
        }
        if (rc || !out.exists) return rc;
        if (host::Stat(out.host, false, out.st) == 0) {
            out.stated = true;
            return ERROR_SUCCESS;
        }
        if (attempt) return ERROR_SUCCESS;
        m_cache.InvalidateGone(out.host, out.volume->hostRoot);
    }
}

namespace {
// True when `host` is the volume's folder or a name below it with no "." or ".." on the way:
// whatever a path or a link says, no host call leaves the volume.
bool InsideVolume(const Volume& v, const std::string& host) {
    if (host == v.hostRoot) return true;
    if (host.size() <= v.hostRoot.size() + 1 || host.compare(0, v.hostRoot.size(), v.hostRoot) != 0 ||
        host[v.hostRoot.size()] != '/')
        return false;
    size_t i = v.hostRoot.size() + 1;
    while (i <= host.size()) {
        size_t end = host.find('/', i);
        if (end == std::string::npos) end = host.size();
        std::string_view name(host.data() + i, end - i);
        if (name.empty() || name == "." || name == "..") return false;
        i = end + 1;
    }
    return true;
}
}  // namespace

std::u16string PrefixedForm(const std::u16string& full) {
    if (full.compare(0, 4, u"\\\\?\\") == 0) return full;
    if (full.compare(0, 2, u"\\\\") == 0) return u"\\\\?\\UNC\\" + full.substr(2);
    return u"\\\\?\\" + full;
}

bool LiteralForm(std::u16string_view& p, std::u16string& buffer) {
    // Asked of every path a walk takes: compared a unit at a time, with no views to build.
    if (p.size() < 2 || p[0] != u'\\' || p[1] != u'\\') return false;
    if (p.size() < 4 || p[2] != u'?' || p[3] != u'\\') return true;
    p.remove_prefix(4);
    if (p.size() < 4 || FoldChar(p[0]) != u'U' || FoldChar(p[1]) != u'N' || FoldChar(p[2]) != u'C' || p[3] != u'\\')
        return false;
    buffer.assign(u"\\\\");
    buffer.append(p.substr(4));
    p = buffer;
    return true;
}

namespace {

// What NameCharInvalid refuses, and '/'. Below 64 a mask answers; above it only '|' is one.
constexpr bool NotInPlainName(char16_t c) {
    constexpr uint64_t kBadLow = 0xFFFFFFFFull | 1ull << u'"' | 1ull << u'*' | 1ull << u'/' | 1ull << u':' |
                                 1ull << u'<' | 1ull << u'>' | 1ull << u'?';
    return c < 64 ? (kBadLow >> c) & 1 : c == u'|';
}

// What an ASCII unit is to the last name of a plain path: the byte its key holds (folded), 0
// when no such name holds it (NotInPlainName), kNameEnd for the backslash before the name.
constexpr char kNameEnd = 1;  // a control character: never a key's byte
struct PlainNameTable {
    char byUnit[0x80];
    constexpr PlainNameTable() : byUnit() {
        for (char16_t c = 0; c < 0x80; ++c)
            byUnit[c] = NotInPlainName(c) ? 0
                        : c == u'\\'      ? kNameEnd
                                          : static_cast<char>(c >= u'a' && c <= u'z' ? c - 0x20 : c);
    }
};
constexpr PlainNameTable kPlainName;

// The backslash before the last name of `path` when that name is one a plain path (below) can
// end with, as PlainPathKey checks each name; npos otherwise. One pass from the end finds the name,
// checks it and, when it is ASCII and fits, folds it into the end of `buffer` for `key` to view
// (left empty otherwise): every walk through a known folder asks this, so an ASCII unit takes
// one look in a table for its check and its folded byte.
size_t PlainLastNameAt(std::u16string_view path, std::span<char> buffer, std::string_view& key) {
    // The loop stops only at a unit the table gives no folded byte (0 or kNameEnd) or beyond
    // ASCII, and never runs past the buffer: one load, two tests and a store a unit.
    if (path.empty()) return std::u16string_view::npos;
    const size_t room = std::min(path.size(), buffer.size());
    const char16_t* const last = path.data() + path.size() - 1;
    char* const end = buffer.data() + buffer.size();
    size_t n = 0;
    char f = 0;
    for (; n < room; ++n) {
        const char16_t c = last[-static_cast<ptrdiff_t>(n)];
        if (c >= 0x80) break;
        f = kPlainName.byUnit[c];
        if (f == 0 || f == kNameEnd) break;
        end[-1 - static_cast<ptrdiff_t>(n)] = f;
    }
    size_t i = path.size() - n;
    char* const out = end - n;
    // Stopped on an ASCII unit: the name's end or a unit no name holds. Else beyond ASCII or
    // past the buffer, where the rest of the name is checked without folding.
    const bool stopped = n < room && last[-static_cast<ptrdiff_t>(n)] < 0x80;
    if (stopped && f == 0) return std::u16string_view::npos;
    const bool folded = stopped || n == path.size();
    if (!folded) {
        // Past the buffer or beyond ASCII: the rest of the name is checked only.
        for (; i > 0 && path[i - 1] != u'\\'; --i)
            if (NotInPlainName(path[i - 1])) return std::u16string_view::npos;
    }
    if (i == 0 || i == path.size() || path.back() == u'.' || path.back() == u' ' || IsDosDeviceName(path.substr(i)))
        return std::u16string_view::npos;
    key = folded ? std::string_view(out, static_cast<size_t>(end - out)) : std::string_view();
    return i - 1;
}

// A path whose full form needs no normalising: X:\ or \\server\share\ and names, also behind
// \\?\ (\\?\UNC\ for a share), with no '/', no empty, "." or ".." name, none ending in a dot
// or space (Win32 drops those), no character a name cannot hold, and a last name that is no DOS
// device. `key` gets the full path (the input less a \\?\ prefix) folded, made in the same pass
// as the checks, and `lastSep` the backslash in it before the last name.
bool PlainPathKey(std::u16string_view p, std::u16string& key, size_t* lastSep) {
    const bool unc = LiteralForm(p, key);  // may leave `p` viewing `key`, folded below in place
    size_t start = 0;
    if (unc) {
        start = 2;
    } else {
        if (p.size() < 4 || !IsLetter(p[0]) || p[1] != u':' || p[2] != u'\\') return false;
        start = 3;
    }
    key.resize(p.size());  // the same size when `p` views it: no move of what it views
    char16_t* const out = key.data();
    for (size_t i = 0; i < start; ++i) out[i] = FoldChar(p[i]);
    size_t names = 0;
    *lastSep = start - 1;
    for (size_t i = start; i <= p.size(); ++i) {
        if (i < p.size()) {
            const char16_t c = p[i];
            if (c >= 0x80) {
                out[i] = FoldCharWide(c);
                continue;
            }
            const char f = kPlainName.byUnit[c];
            if (f == 0) return false;
            out[i] = static_cast<unsigned char>(f == kNameEnd ? '\\' : f);
            if (f != kNameEnd) continue;
        }
        if (i == start || p[i - 1] == u'.' || p[i - 1] == u' ') return false;
        ++names;
        if (i < p.size()) *lastSep = i, start = i + 1;
    }
    // A share path names its server and share before any name below them.
    if (unc && names < 3) return false;
    return !IsDosDeviceName(p.substr(*lastSep + 1));
}

// Known folders of a file system, shared evenly by the parts: each user's copy keeps its stored
// and its local tree's folders (some 1,500 for a profile of 2,000 files), so ten users at once
// filled 4,096 every few tenths of a second, and each emptying sent every walk in a folder kept
// before it back to a walk of every name. An entry takes about 500 bytes: 8 MB at most.
constexpr size_t kMaxKnownFolders = 16384;
constexpr size_t kNameKeyBuffer = 128;  // most last names fit; a longer one is folded by the lookup

}  // namespace

namespace {
// The thread's room: a result destroyed after the thread's end took it keeps nothing.
using KeptParentRoom = kav::core::ThreadKept<std::string, struct ParentRoomTag>;
}  // namespace

void KeepParentRoom(std::string& room) {
    std::string* const kept = KeptParentRoom::IfMade();
    if (kept && room.capacity() > kept->capacity()) *kept = std::move(room);
}

void TakeParentRoom(std::string& room) {
    std::string* const kept = KeptParentRoom::Get();  // made by the thread's first walk
    if (kept && room.capacity() < kept->capacity()) room = std::move(*kept);
}

CFileSystem::LastKnownFolders& CFileSystem::LastKnown() {
    return kav::core::ThreadKept<LastKnownFolders>::Mine();
}

bool CFileSystem::WalkKnownFolder(std::u16string_view input, bool followFinal, Resolved& out, DWORD* rc,
                                  bool probeFinal) {
    // The entry found keeps its name's room too: a name longer than a string holds in place
    // would take an allocation each walk.
    struct Buffers {
        std::u16string full, key;
        CDirCache::Entry entry;
    };
    Buffers& buffers = kav::core::ThreadKept<Buffers>::Mine();
    std::u16string &full = buffers.full, &key = buffers.key;
    if (m_hasMountFolders) return false;
    // Folders are kept by plain paths, and folding turns no character a plain path refuses into
    // one it takes (nor a name's last dot or space into anything else): a path whose folder folds
    // to a kept one is plain up to its last name, the one left to check. The drive form is
    // checked as given, as a letter is the one thing folding could make. Behind \\?\ the path
    // is taken as PlainPathKey takes it, the prefix dropped: no name there is normalised, and none
    // needs to be, as the same checks apply to the same names.
    std::u16string_view path = input;
    const bool unc = LiteralForm(path, full);
    const bool drive = path.size() > 3 && IsLetter(path[0]) && path[1] == u':' && path[2] == u'\\';
    if (!(drive || unc)) return false;
    char nameKeyBuffer[kNameKeyBuffer];
    std::string_view nameKey;
    const size_t sep = PlainLastNameAt(path, nameKeyBuffer, nameKey);
    if (sep == std::u16string_view::npos) return false;
    // The caller's path may be the string the result is about to replace: then it is copied.
    const std::less<const char16_t*> before;
    if (path.data() != full.data() && !before(path.data(), out.path.data()) &&
        !before(out.path.data() + out.path.size(), path.data())) {
        full.assign(path);
        path = full;
    }
    const std::u16string_view folderPath = path.substr(0, sep);
    // A folder spelled as one of the last walks spelled it: its entry holds while no name on its
    // path has changed, exactly as the table's would.
    LastKnownFolders& lasts = LastKnown();
    auto holds = [&](LastKnownFolder& s) {
        if (s.fs != m_id || !SameUnits(s.folder, folderPath)) return false;
        if (m_cache.FolderHolds(s.known.host, s.known.marks, s.known.generation)) return true;
        s.fs = 0;  // gone for good: its slot is the next one taken
        return false;
    };
    LastKnownFolder* last = nullptr;
    if (LastKnownFolder& s = lasts.slots[lasts.recent]; holds(s)) last = &s;
    for (size_t k = 0; !last && k < std::size(lasts.slots); ++k)
        if (k != lasts.recent && holds(lasts.slots[k])) last = &lasts.slots[k];
    bool keyed = false;
    auto foldKey = [&] {
        key.assign(folderPath);
        for (auto& c : key) c = FoldChar(c);
        keyed = true;
    };
    if (!last) {
        foldKey();
        // A slot that holds nothing of this file system goes first, then the one found longest ago.
        last = &lasts.slots[0];
        for (auto& s : lasts.slots) {
            if (s.fs != m_id) {
                last = &s;
                break;
            }
            if (s.used < last->used) last = &s;
        }
        {
            KnownPart& part = KnownPartOf(key);
            std::lock_guard<std::mutex> g(part.lock);
            auto it = part.folders.find(key);
            if (it == part.folders.end()) return false;
            last->known = it->second;
        }
        // Checked after the lock: the check reads the changes along the folder's whole path.
        if (!m_cache.FolderHolds(last->known.host, last->known.marks, last->known.generation)) {
            last->fs = 0;
            return false;
        }
        last->fs = m_id;
        last->folder.assign(folderPath);
        last->place = CDirCache::Place{};
    }
    last->used = ++lasts.walks;
    lasts.recent = static_cast<size_t>(last - lasts.slots);
    Volume* const volume = last->known.volume;
    const std::string& host = last->known.host;  // this thread's own: no other walk changes it
    const uint64_t generation = last->known.generation;
    if ((*rc = Enter(volume))) return true;
    const std::u16string_view name = path.substr(sep + 1);
    CDirCache::Entry& entry = buffers.entry;
    bool found = false, unlisted = false;
    std::optional<HostStat> dirStat;
    // Errors and links to follow are the full walk's to settle.
    bool* const unlistedOut = probeFinal ? &unlisted : nullptr;
    // The last name, checked plain (no '/', not "." or ".."), is folded already unless it is not ASCII.
    const int e = nameKey.empty()
                      ? m_cache.Lookup(host, name, &entry, &found, &dirStat, unlistedOut, &last->place)
                      : m_cache.LookupKey(host, name, nameKey, &entry, &found, &dirStat, unlistedOut, &last->place);
    if (e != 0) return false;
    if (found && entry.type == 'l' && followFinal) return false;
    out.Clear();
    out.volume = volume;
    out.parentExists = true;
    if (out.hostParent.capacity() < host.size()) TakeParentRoom(out.hostParent);
    out.hostParent.assign(host);
    if (unlisted || !found) {
        out.probe = unlisted;
        out.path.assign(path);
        if (!unlisted && dirStat) out.parentStated = true, out.parentSt = *dirStat;
        AssignHostChild(out.host, host, name);
        return true;
    }
    out.exists = true;
    out.type = entry.type;
    AssignWideChild(out.path, path.substr(0, sep + 1), entry.name);
    AssignHostChild(out.host, host, entry.name);
    // A folder found here (a listing about to be read, a copy's next source) is known in turn,
    // as of the generation its own folder was known at: the names in it skip the full walk.
    if (entry.type == 'd') {
        if (!keyed) foldKey();
        KeepFoundFolder(key, name, volume, out.host, generation);
    }
    return true;
}

void CFileSystem::KeepFoundFolder(std::u16string_view folderKey, std::u16string_view name, Volume* volume,
                                  const std::string& host, uint64_t generation) {
    std::u16string key;
    key.reserve(folderKey.size() + 1 + name.size());
    key.append(folderKey);
    key += u'\\';
    for (char16_t c : name) key += FoldChar(c);
    RememberKnownFolder(std::move(key), KnownFolder{volume, host, generation});
}

void CFileSystem::KeepKnownFolder(std::u16string_view input, Volume* volume, const std::string& host,
                                  uint64_t generation, bool whole) {
    std::u16string key;
    size_t sep = 0;
    if (m_hasMountFolders || !InsideVolume(*volume, host) || !PlainPathKey(input, key, &sep)) return;
    if (!whole) key.resize(sep);
    RememberKnownFolder(std::move(key), KnownFolder{volume, host, generation});
}

void CFileSystem::RememberKnownFolder(std::u16string key, KnownFolder folder) {
    KnownMap dropped;  // a full part's folders, freed after the lock
    KnownPart& part = KnownPartOf(key);
    std::lock_guard<std::mutex> g(part.lock);
    if (part.folders.size() >= kMaxKnownFolders / kKnownParts) dropped.swap(part.folders);
    part.folders.insert_or_assign(std::move(key), std::move(folder));
}

bool CFileSystem::KnowFolderOf(std::u16string_view input) {
    const size_t sep = input.rfind(u'\\');
    if (sep == std::u16string_view::npos || sep + 1 == input.size()) return false;
    Resolved folder;
    DWORD rc = ERROR_SUCCESS;
    // Followed as a folder query follows it: a link on the way is the full walk's.
    return WalkKnownFolder(input.substr(0, sep), true, folder, &rc, false) && !rc && folder.exists &&
           folder.type == 'd';
}

DWORD CFileSystem::Walk(std::u16string_view input, bool followFinal, Resolved& out, bool probeFinal) {
    DWORD rc = ERROR_SUCCESS;
    // A name in a folder not known yet whose parent is: the folder is looked up in its parent's
    // listing and kept, as a query of the folder itself would keep it, and the name then takes
    // the known-folder walk instead of a walk of every name from the root.
    const bool known = WalkKnownFolder(input, followFinal, out, &rc, probeFinal) ||
                       (KnowFolderOf(input) && WalkKnownFolder(input, followFinal, out, &rc, probeFinal));
    if (!known) rc = WalkNames(input, followFinal, out, probeFinal);
    if (rc) return rc;
    // A known folder was checked when it was kept, and the one name added to it can be neither
    // "." nor ".." nor hold a '/' (PlainPathKey and the listings refuse them).
    if (!known && (!InsideVolume(*out.volume, out.host) || !InsideVolume(*out.volume, out.hostParent))) {
        out.Clear();
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// Walks the path one name at a time through the listing cache: a name is found in any case
// and kept in the case it was created with. Links met on the way restart the walk at their target.
DWORD CFileSystem::WalkNames(std::u16string_view input, bool followFinal, Resolved& out, bool probeFinal) {
    std::u16string path(input);
    // Taken before the first lookup: a change during the walk leaves what it found unkept.
    const uint64_t generation = m_cache.Generation();
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        ParsedPath parsed;
        DWORD rc = Parse(path, parsed);
        if (rc) return rc;
        if ((rc = Enter(parsed.volume))) return rc;
        out.Clear();
        out.volume = parsed.volume;
        out.path = parsed.full;
        std::string cur = parsed.volume->hostRoot;
        const auto& comps = parsed.components;
        if (comps.empty()) {
            out.host = cur;
            out.hostParent = cur;
            out.exists = out.parentExists = true;
            out.type = 'd';
            return ERROR_SUCCESS;
        }
        bool restarted = false;
        for (size_t i = 0; i < comps.size(); ++i) {
            const bool last = i + 1 == comps.size();
            if (last && hop == 0) KeepKnownFolder(input, parsed.volume, cur, generation);
            // The folder's own folder too, when the path ends in a name: a name in a sibling folder
            // is then found from it (KnowFolderOf) without a walk from the root.
            if (i + 2 == comps.size() && hop == 0) {
                const size_t sep = input.rfind(u'\\');
                if (sep != std::u16string_view::npos && sep + 1 < input.size())
                    KeepKnownFolder(input.substr(0, sep), parsed.volume, cur, generation);
            }
            CDirCache::Entry entry;
            bool found = false, unlisted = false;
            std::optional<HostStat> dirStat;
            int e = m_cache.Lookup(cur, comps[i], &entry, &found, last ? &dirStat : nullptr,
                                   last && probeFinal ? &unlisted : nullptr);
            if (unlisted) {
                out.hostParent = cur;
                out.parentExists = out.probe = true;
                out.host = cur + "/" + ToUtf8(comps[i]);
                return ERROR_SUCCESS;
            }
            if (e && e != ENOENT && e != ENOTDIR) return MapErrno(HostOp::List, e);
            if (!found) {
                out.hostParent = cur;
                out.parentExists = last && e == 0;
                if (out.parentExists && dirStat) out.parentStated = true, out.parentSt = *dirStat;
                out.host = cur + "/" + ToUtf8(comps[i]);
                for (size_t k = i + 1; k < comps.size(); ++k) out.host += "/" + ToUtf8(comps[k]);
                return ERROR_SUCCESS;
            }
            // `cur` grows by one name at a time; the folder it held is its first `parentLen` bytes.
            const size_t parentLen = cur.size();
            cur += '/';
            cur += entry.name;
            const std::string& next = cur;
            if (entry.type == 'l' && (!last || followFinal)) {
                std::string text;
                LinkData link;
                // A host link the machine did not make names a host path, not a Windows one:
                // following it would leave the volume, so it is a reparse point nothing handles.
                if (host::ReadLink(next, text) != 0 || !DecodeLink(text, link))
                    return last ? ERROR_CANT_ACCESS_FILE : ERROR_PATH_NOT_FOUND;
                std::u16string target = link.substituteName;
                if (link.flags & SYMLINK_FLAG_RELATIVE) {
                    // Relative to the folder holding the link.
                    std::vector<std::u16string> head(comps.begin(), comps.begin() + i);
                    std::u16string base = parsed.volume->mountFolder.empty() ? parsed.volume->dosName
                                                                             : parsed.volume->mountFolder;
                    target = Join(base, head) + u"\\" + target;
                }
                std::vector<std::u16string> tail(comps.begin() + i + 1, comps.end());
                path = Join(target, tail);
                restarted = true;
                break;
            }
            if (!last && entry.type != 'd') {
                out.hostParent.assign(cur, 0, parentLen);
                out.host = next;
                return ERROR_SUCCESS;  // parentExists stays false: a file is not a folder
            }
            if (last) {
                // A folder named with a final backslash (a listing's "dir\") is the same folder
                // without it when the rest is plain, which KeepKnownFolder checks.
                if (hop == 0 && entry.type == 'd')
                    KeepKnownFolder(input.size() > 1 && input.back() == u'\\' ? input.substr(0, input.size() - 1) : input,
                                    parsed.volume, cur, generation, true);
                out.hostParent.assign(cur, 0, parentLen);
                out.host = next;
                out.exists = out.parentExists = true;
                out.type = entry.type;
                // Give the canonical path the stored case of the final name.
                size_t cut = out.path.rfind(u'\\');
                if (cut != std::u16string::npos)
                    out.path.replace(cut + 1, std::u16string::npos, FromUtf8(entry.name));
                return ERROR_SUCCESS;
            }
        }
        if (!restarted) break;
    }
    return ERROR_CANT_RESOLVE_FILENAME;
}

}  // namespace kav::files
