// The shlwapi path helpers: pure string work on MAX_PATH buffers (backslash separators, drive
// roots and UNC roots), plus the two that ask the file system whether a path exists.
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "files/files.h"
#include "shell/shell.h"

namespace {

size_t Len(LPCWSTR s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

bool IsSlash(WCHAR c) {
    return c == u'\\' || c == u'/';
}

bool HasDrive(LPCWSTR p) {
    return ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z')) && p[1] == u':';
}

// Length of the root part: "C:\", "\\server\share\", "\".
size_t RootLength(const std::u16string& p) {
    if (p.size() >= 2 && IsSlash(p[0]) && IsSlash(p[1])) {
        size_t server = p.find_first_of(u"\\/", 2);
        if (server == std::u16string::npos) return p.size();
        size_t share = p.find_first_of(u"\\/", server + 1);
        return share == std::u16string::npos ? p.size() : share + 1;
    }
    if (p.size() >= 2 && HasDrive(p.c_str())) return p.size() >= 3 && IsSlash(p[2]) ? 3 : 2;
    if (!p.empty() && IsSlash(p[0])) return 1;
    return 0;
}

bool CopyOut(LPWSTR dest, const std::u16string& s) {
    if (s.size() >= MAX_PATH) {
        dest[0] = 0;
        return false;
    }
    std::memcpy(dest, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return true;
}

}  // namespace

BOOL WINAPI PathIsUNCW(LPCWSTR p) {
    return p && p[0] == u'\\' && p[1] == u'\\' && p[2] != u'?';
}

BOOL WINAPI PathIsNetworkPathW(LPCWSTR p) {
    return PathIsUNCW(p);
}

BOOL WINAPI PathIsRelativeW(LPCWSTR p) {
    if (!p || !*p) return TRUE;
    return !(IsSlash(p[0]) || HasDrive(p));
}

BOOL WINAPI PathIsRootW(LPCWSTR p) {
    if (!p || !*p) return FALSE;
    std::u16string s(p);
    size_t root = RootLength(s);
    if (!root) return FALSE;
    if (PathIsUNCW(p)) {
        // "\\server" and "\\server\share" are roots, with or without the last backslash.
        size_t slashes = 0;
        for (size_t i = 2; i < s.size(); ++i) slashes += IsSlash(s[i]);
        return slashes == 0 || (slashes == 1 && !IsSlash(s.back())) || (slashes == 2 && IsSlash(s.back()));
    }
    return root == s.size();
}

BOOL WINAPI PathFileExistsW(LPCWSTR p) {
    if (!p) return FALSE;
    return GetFileAttributesW(p) != INVALID_FILE_ATTRIBUTES;
}

BOOL WINAPI PathIsDirectoryW(LPCWSTR p) {
    if (!p) return FALSE;
    DWORD attrs = GetFileAttributesW(p);
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) ? FILE_ATTRIBUTE_DIRECTORY
                                                                                  : FALSE;
}

BOOL WINAPI PathIsPrefixW(LPCWSTR prefix, LPCWSTR path) {
    if (!prefix || !path) return FALSE;
    std::u16string a(prefix), b(path);
    while (a.size() > RootLength(a) && IsSlash(a.back())) a.pop_back();
    if (a.empty() || b.size() < a.size()) return FALSE;
    for (size_t i = 0; i < a.size(); ++i) {
        WCHAR x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x -= 32;
        if (y >= u'a' && y <= u'z') y -= 32;
        if (IsSlash(x) && IsSlash(y)) continue;
        if (x != y) return FALSE;
    }
    return b.size() == a.size() || IsSlash(b[a.size()]) || IsSlash(a.back());
}

LPWSTR WINAPI PathAddBackslashW(LPWSTR p) {
    if (!p) return nullptr;
    size_t n = Len(p);
    if (n && IsSlash(p[n - 1])) return p + n;
    if (n + 1 >= MAX_PATH) return nullptr;
    p[n] = u'\\';
    p[n + 1] = 0;
    return p + n + 1;
}

LPWSTR WINAPI PathRemoveBackslashW(LPWSTR p) {
    if (!p) return nullptr;
    size_t n = Len(p);
    std::u16string s(p, n);
    if (n && IsSlash(p[n - 1]) && n > RootLength(s)) {
        p[n - 1] = 0;
        return p + n - 1;
    }
    return p + (n ? n - 1 : 0);
}

BOOL WINAPI PathCanonicalizeW(LPWSTR dest, LPCWSTR src) {
    if (!dest || !src) return FALSE;
    std::u16string s(src);
    size_t root = RootLength(s);
    std::u16string head = s.substr(0, root);
    std::vector<std::u16string> parts;
    size_t pos = root;
    while (pos <= s.size()) {
        size_t next = s.find_first_of(u"\\/", pos);
        std::u16string part = s.substr(pos, next == std::u16string::npos ? std::u16string::npos : next - pos);
        if (part == u"..") {
            if (!parts.empty()) parts.pop_back();
        } else if (part != u"." && !part.empty()) {
            parts.push_back(part);
        }
        if (next == std::u16string::npos) break;
        pos = next + 1;
    }
    std::u16string out = head;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? u"\\" : u"") + parts[i];
    if (out.empty()) out = u"\\";
    return CopyOut(dest, out);
}

LPWSTR WINAPI PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file) {
    if (!dest || (!dir && !file)) return nullptr;
    std::u16string combined;
    if (!file || !*file) {
        combined = dir ? dir : u"";
    } else if (!dir || !*dir || !PathIsRelativeW(file)) {
        // An absolute file part replaces the directory, keeping its drive for "\x".
        combined = file;
        if (dir && IsSlash(file[0]) && !PathIsUNCW(file) && HasDrive(dir))
            combined = std::u16string(dir, 2) + file;
    } else {
        combined = dir;
        if (!IsSlash(combined.back())) combined += u'\\';
        combined += file;
    }
    WCHAR buffer[MAX_PATH];
    if (combined.size() >= MAX_PATH || !PathCanonicalizeW(buffer, combined.c_str())) {
        dest[0] = 0;
        return nullptr;
    }
    std::memcpy(dest, buffer, (Len(buffer) + 1) * sizeof(WCHAR));
    return dest;
}

BOOL WINAPI PathAppendW(LPWSTR path, LPCWSTR more) {
    if (!path || !more) return FALSE;
    while (IsSlash(*more)) ++more;  // appended parts are always relative to path
    WCHAR buffer[MAX_PATH];
    if (!PathCombineW(buffer, path, more)) return FALSE;
    std::memcpy(path, buffer, (Len(buffer) + 1) * sizeof(WCHAR));
    return TRUE;
}

LPWSTR WINAPI PathFindFileNameW(LPCWSTR p) {
    if (!p) return nullptr;
    LPCWSTR last = p;
    for (LPCWSTR at = p; *at; ++at)
        if ((IsSlash(*at) || *at == u':') && at[1] && !IsSlash(at[1])) last = at + 1;
    return const_cast<LPWSTR>(last);
}

LPWSTR WINAPI PathFindExtensionW(LPCWSTR p) {
    if (!p) return nullptr;
    LPCWSTR dot = nullptr, at = p;
    for (; *at; ++at) {
        if (IsSlash(*at) || *at == u' ')
            dot = nullptr;
        else if (*at == u'.')
            dot = at;
    }
    return const_cast<LPWSTR>(dot ? dot : at);
}

void WINAPI PathRemoveExtensionW(LPWSTR p) {
    if (!p) return;
    *PathFindExtensionW(p) = 0;
}

BOOL WINAPI PathRenameExtensionW(LPWSTR p, LPCWSTR ext) {
    if (!p || !ext) return FALSE;
    LPWSTR at = PathFindExtensionW(p);
    if ((at - p) + Len(ext) >= MAX_PATH) return FALSE;
    std::memcpy(at, ext, (Len(ext) + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL WINAPI PathRemoveFileSpecW(LPWSTR p) {
    if (!p || !*p) return FALSE;
    std::u16string s(p);
    size_t root = RootLength(s);
    size_t slash = s.find_last_of(u"\\/");
    std::u16string out;
    if (slash == std::u16string::npos || slash < root)
        out = s.substr(0, root);
    else
        out = s.substr(0, std::max(slash, root));
    if (PathIsUNCW(p) && out.size() == root && !out.empty() && IsSlash(out.back()))
        out.pop_back();  // "\\server\share"
    bool changed = out != s;
    CopyOut(p, out);
    return changed;
}

void WINAPI PathStripPathW(LPWSTR p) {
    if (!p) return;
    LPWSTR name = PathFindFileNameW(p);
    if (name != p) std::memmove(p, name, (Len(name) + 1) * sizeof(WCHAR));
}

BOOL WINAPI PathStripToRootW(LPWSTR p) {
    if (!p) return FALSE;
    std::u16string s(p);
    size_t root = RootLength(s);
    if (!root) {
        p[0] = 0;
        return FALSE;
    }
    if (PathIsUNCW(p) && IsSlash(s[root - 1])) --root;  // "\\server\share"
    p[root] = 0;
    return TRUE;
}

void WINAPI PathUnquoteSpacesW(LPWSTR p) {
    if (!p) return;
    size_t n = Len(p);
    if (n >= 2 && p[0] == u'"' && p[n - 1] == u'"') {
        std::memmove(p, p + 1, (n - 2) * sizeof(WCHAR));
        p[n - 2] = 0;
    }
}

void WINAPI PathQuoteSpacesW(LPWSTR p) {
    if (!p) return;
    size_t n = Len(p);
    bool space = false;
    for (size_t i = 0; i < n; ++i) space = space || p[i] == u' ';
    if (!space || n + 3 > MAX_PATH) return;
    std::memmove(p + 1, p, n * sizeof(WCHAR));
    p[0] = u'"';
    p[n + 1] = u'"';
    p[n + 2] = 0;
}
