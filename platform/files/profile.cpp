// The private-profile (INI) API over the file API: a file starting with a UTF-16LE byte-order
// mark is read and written as UTF-16LE, any other as the ANSI code page. Lines the API does not
// own (comments, blank lines) are kept as they are when the file is rewritten, always whole
// through ReplaceFileDurably.
#include <cerrno>
#include <cstring>

#include "files/internal.h"

using namespace kav::files;

namespace {

constexpr DWORD kMaxIniBytes = 64 * 1024 * 1024;  // an INI file larger than this is not one we handle

enum class IniEncoding { Ansi, Utf16, Utf8 };

struct IniFile {
    IniEncoding encoding = IniEncoding::Ansi;
    std::vector<std::u16string> lines;
};

std::u16string Trim(std::u16string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == u' ' || s[a] == u'\t')) ++a;
    while (b > a && (s[b - 1] == u' ' || s[b - 1] == u'\t')) --b;
    return std::u16string(s.substr(a, b - a));
}

// Section header name, or false when the line is not one.
bool SectionOf(const std::u16string& line, std::u16string& name) {
    std::u16string t = Trim(line);
    if (t.empty() || t[0] != u'[') return false;
    size_t close = t.find(u']');
    name = Trim(
        std::u16string_view(t).substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1));
    return true;
}

bool KeyOf(const std::u16string& line, std::u16string& key, std::u16string& value) {
    std::u16string t = Trim(line);
    if (t.empty() || t[0] == u';' || t[0] == u'[') return false;
    size_t eq = t.find(u'=');
    if (eq == std::u16string::npos) {
        key = t;
        value.clear();
        return true;
    }
    key = Trim(std::u16string_view(t).substr(0, eq));
    value = Trim(std::u16string_view(t).substr(eq + 1));
    // Matching quotes around a value are dropped.
    if (value.size() >= 2 && (value[0] == u'"' || value[0] == u'\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    return true;
}

std::u16string IniPath(LPCWSTR name) {
    std::u16string p(name);
    // A bare file name lives in the Windows folder.
    if (p.find(u'\\') == std::u16string::npos && p.find(u'/') == std::u16string::npos &&
        !(p.size() > 1 && p[1] == u':'))
        return u"C:\\Windows\\" + p;
    return p;
}

DWORD LoadIni(const std::u16string& path, IniFile& ini) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    std::string bytes;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof(buf), &n, nullptr) && n) {
        bytes.append(buf, n);
        if (bytes.size() > kMaxIniBytes) {
            CloseHandle(h);
            return ERROR_INVALID_DATA;
        }
    }
    CloseHandle(h);
    std::u16string text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        ini.encoding = IniEncoding::Utf16;
        text.resize((bytes.size() - 2) / 2);
        std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
    } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        ini.encoding = IniEncoding::Utf8;
        text = FromUtf8(std::string_view(bytes).substr(3));
    } else {
        text = AnsiToWide(bytes);
    }
    // A file the API could not write back byte for byte is refused rather than rewritten: a
    // character cut in half, a NUL inside the text, bytes the code page cannot hold.
    bool faithful = true;
    if (ini.encoding == IniEncoding::Utf16)
        faithful = bytes.size() % 2 == 0;
    else if (ini.encoding == IniEncoding::Utf8)
        faithful = ToUtf8(text) == std::string_view(bytes).substr(3);
    else
        faithful = WideToAnsi(text) == bytes;
    if (!faithful || text.find(u'\0') != std::u16string::npos) return ERROR_INVALID_DATA;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of(u"\r\n", start);
        if (end == std::u16string::npos) end = text.size();
        ini.lines.push_back(text.substr(start, end - start));
        start = end;
        if (start < text.size() && text[start] == u'\r') ++start;
        if (start < text.size() && text[start] == u'\n') ++start;
    }
    return ERROR_SUCCESS;
}

DWORD SaveIni(const std::u16string& path, const IniFile& ini) {
    std::u16string text;
    for (auto& l : ini.lines) text += l + u"\r\n";
    std::string bytes;
    if (ini.encoding == IniEncoding::Utf16) {
        bytes = "\xFF\xFE";
        bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    } else if (ini.encoding == IniEncoding::Utf8) {
        bytes = "\xEF\xBB\xBF" + ToUtf8(text);
    } else {
        bytes = WideToAnsi(text);
    }
    // Never truncate in place: a reader or a crash would meet an empty or half-written file.
    CFileSystem* fs = CurrentFs();
    if (!fs) return GetLastError();
    return ReplaceFileDurably(*fs, path, bytes);
}

// One writer at a time per INI file, across processes and machines sharing the folder: without
// it two read-modify-writes that overlap lose the first one's key. The lock is an OFD lock on a
// byte far above any data and apart from the share-mode bytes, so reads and opens go on. A
// rewrite replaces the file by rename, so a writer that waited on the replaced file looks again.
class CIniWriteLock {
public:
    ~CIniWriteLock() {
        if (m_fd >= 0) host::Close(m_fd);
    }
    // bCreate: a missing file is made (empty) to be locked; otherwise a missing file needs none.
    DWORD Take(CFileSystem& fs, const std::u16string& path, bool bCreate) {
        for (;;) {
            Resolved r;
            if (DWORD rc = fs.Resolve(path, true, r)) return rc;
            if (!r.exists) {
                if (!bCreate) return ERROR_SUCCESS;
                if (!r.parentExists) return ERROR_PATH_NOT_FOUND;
                // Two writers of a new file would each create their own: the file is made empty
                // first, so both meet at its lock. Made with no data access: the writer that gets
                // the lock first may open it for writing while this handle is still open.
                HANDLE h = CreateFileW(path.c_str(), 0,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
                if (h != INVALID_HANDLE_VALUE) {
                    CloseHandle(h);
                } else if (DWORD rc = GetLastError(); rc != ERROR_FILE_EXISTS && rc != ERROR_ALREADY_EXISTS) {
                    return rc;
                }
                continue;
            }
            int fd = -1;
            if (int e = host::Open(r.host, host::kRead | host::kWrite, &fd)) {
                if (e == ENOENT) continue;
                // A file the host lets this account read only is left to the API's own checks.
                if (e == EACCES || e == EPERM || e == EROFS) return ERROR_SUCCESS;
                return MapErrno(HostOp::Open, e);
            }
            if (int e = host::WaitForRange(fd, kIniLockByte, 1)) {
                host::Close(fd);
                return MapErrno(HostOp::Lock, e);
            }
            HostStat held, named;
            if (host::FStat(fd, held) == 0 && held.links > 0 && host::Stat(r.host, false, named) == 0 &&
                named.dev == held.dev && named.ino == held.ino) {
                m_fd = fd;
                return ERROR_SUCCESS;
            }
            host::Close(fd);
        }
    }

private:
    static constexpr int64_t kIniLockByte = 0x7FFFFFFEFFFFFFFFLL;
    int m_fd = -1;
};

// A file that is there but cannot be used, as opposed to one that is missing.
bool IsUnreadable(DWORD rc) {
    return rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND;
}

// Index of the section's header line, or -1.
long FindSection(const IniFile& ini, const std::u16string& section) {
    std::u16string name;
    for (size_t i = 0; i < ini.lines.size(); ++i)
        if (SectionOf(ini.lines[i], name) && EqualNoCase(name, section)) return static_cast<long>(i);
    return -1;
}

size_t SectionEnd(const IniFile& ini, long header) {
    std::u16string name;
    size_t i = static_cast<size_t>(header) + 1;
    while (i < ini.lines.size() && !SectionOf(ini.lines[i], name)) ++i;
    return i;
}

// Copies a list of names, each terminated, plus the final terminator. When it does not fit,
// the list is cut, still ends with two terminators, and the result is nSize - 2.
DWORD CopyList(const std::vector<std::u16string>& items, LPWSTR buf, DWORD size) {
    if (!buf || size == 0) return 0;
    if (size == 1) {
        buf[0] = 0;
        return 0;
    }
    std::u16string all;
    for (auto& s : items) all += s + u'\0';
    if (all.size() + 1 <= size) {
        std::memcpy(buf, all.data(), all.size() * sizeof(WCHAR));
        buf[all.size()] = 0;
        if (all.empty()) buf[1 % size] = 0;
        return static_cast<DWORD>(all.size());
    }
    std::memcpy(buf, all.data(), (size - 2) * sizeof(WCHAR));
    buf[size - 2] = 0;
    buf[size - 1] = 0;
    return size - 2;
}

// A single string: cut to nSize - 1 characters with a terminator; the result is the count copied.
DWORD CopyValue(const std::u16string& value, LPWSTR buf, DWORD size) {
    if (!buf || size == 0) return 0;
    DWORD n = static_cast<DWORD>(std::min<size_t>(value.size(), size - 1));
    std::memcpy(buf, value.data(), n * sizeof(WCHAR));
    buf[n] = 0;
    return n;
}

}  // namespace

DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    IniFile ini;
    DWORD rc = LoadIni(IniPath(lpFileName), ini);
    std::u16string name, key, value;
    if (!lpAppName) {
        std::vector<std::u16string> sections;
        for (auto& l : ini.lines)
            if (SectionOf(l, name)) sections.push_back(name);
        SetLastError(rc);
        return CopyList(sections, lpReturnedString, nSize);
    }
    long header = rc ? -1 : FindSection(ini, lpAppName);
    const DWORD missing = IsUnreadable(rc) ? rc : ERROR_FILE_NOT_FOUND;
    if (!lpKeyName) {
        std::vector<std::u16string> keys;
        if (header >= 0)
            for (size_t i = header + 1; i < SectionEnd(ini, header); ++i)
                if (KeyOf(ini.lines[i], key, value)) keys.push_back(key);
        SetLastError(header >= 0 ? ERROR_SUCCESS : missing);
        return CopyList(keys, lpReturnedString, nSize);
    }
    if (header >= 0) {
        for (size_t i = header + 1; i < SectionEnd(ini, header); ++i) {
            if (KeyOf(ini.lines[i], key, value) && EqualNoCase(key, lpKeyName)) {
                SetLastError(ERROR_SUCCESS);
                return CopyValue(value, lpReturnedString, nSize);
            }
        }
    }
    // Not found: the default, without its trailing blanks.
    std::u16string def = lpDefault ? lpDefault : u"";
    while (!def.empty() && def.back() == u' ') def.pop_back();
    SetLastError(missing);
    return CopyValue(def, lpReturnedString, nSize);
}

UINT WINAPI GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName) {
    WCHAR buf[64];
    DWORD n = GetPrivateProfileStringW(lpAppName, lpKeyName, u"", buf, 64, lpFileName);
    if (n == 0) return static_cast<UINT>(nDefault);
    std::string digits = ToUtf8(std::u16string(buf, n));
    return static_cast<UINT>(std::strtol(digits.c_str(), nullptr, 0));
}

DWORD WINAPI GetPrivateProfileSectionNamesW(LPWSTR lpszReturnBuffer, DWORD nSize, LPCWSTR lpFileName) {
    return GetPrivateProfileStringW(nullptr, nullptr, nullptr, lpszReturnBuffer, nSize, lpFileName);
}

DWORD WINAPI GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize,
                                       LPCWSTR lpFileName) {
    if (!lpFileName || !lpAppName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    IniFile ini;
    DWORD rc = LoadIni(IniPath(lpFileName), ini);
    std::vector<std::u16string> lines;
    long header = rc ? -1 : FindSection(ini, lpAppName);
    if (header >= 0) {
        std::u16string key, value;
        for (size_t i = header + 1; i < SectionEnd(ini, header); ++i) {
            std::u16string t = Trim(ini.lines[i]);
            if (!t.empty()) lines.push_back(t);
        }
    }
    SetLastError(header >= 0 ? ERROR_SUCCESS : IsUnreadable(rc) ? rc : ERROR_FILE_NOT_FOUND);
    return CopyList(lines, lpReturnedString, nSize);
}

namespace {
// One write applied to the file's lines; false when it changes nothing (a section or key to
// delete that is not there).
bool ApplyWrite(IniFile& ini, LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString) {
    long header = FindSection(ini, lpAppName);
    if (!lpKeyName) {
        // NULL key: the whole section goes.
        if (header < 0) return false;
        ini.lines.erase(ini.lines.begin() + header,
                        ini.lines.begin() + static_cast<long>(SectionEnd(ini, header)));
        return true;
    }
    std::u16string key, value;
    long found = -1;
    size_t end = header >= 0 ? SectionEnd(ini, header) : 0;
    if (header >= 0)
        for (size_t i = header + 1; i < end; ++i)
            if (KeyOf(ini.lines[i], key, value) && EqualNoCase(key, lpKeyName)) {
                found = static_cast<long>(i);  // the one readers find
                break;
            }
    if (!lpString) {
        // NULL value: the key goes.
        if (found < 0) return false;
        ini.lines.erase(ini.lines.begin() + found);
        return true;
    }
    std::u16string line = std::u16string(lpKeyName) + u"=" + lpString;
    if (found >= 0) {
        ini.lines[found] = line;
    } else if (header >= 0) {
        // After the section's last non-blank line.
        size_t at = end;
        while (at > static_cast<size_t>(header) + 1 && Trim(ini.lines[at - 1]).empty()) --at;
        ini.lines.insert(ini.lines.begin() + static_cast<long>(at), line);
    } else {
        ini.lines.push_back(u"[" + std::u16string(lpAppName) + u"]");
        ini.lines.push_back(line);
    }
    return true;
}
}  // namespace

BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                       LPCWSTR lpFileName) {
    const PROFILE_VALUE_W value{lpAppName, lpKeyName, lpString};
    return WritePrivateProfileValuesW(&value, 1, lpFileName);
}

BOOL WINAPI WritePrivateProfileValuesW(const PROFILE_VALUE_W* pValues, DWORD nValues, LPCWSTR lpFileName) {
    if (!lpFileName || (nValues && !pValues)) return Fail(ERROR_INVALID_PARAMETER);
    bool bCreate = false;
    for (DWORD i = 0; i < nValues; ++i) {
        if (!pValues[i].lpAppName) return Fail(ERROR_INVALID_PARAMETER);
        bCreate = bCreate || (pValues[i].lpKeyName && pValues[i].lpString);
    }
    const std::u16string path = IniPath(lpFileName);
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    CIniWriteLock writeLock;
    if (DWORD rc = writeLock.Take(*fs, path, bCreate)) return Fail(rc);
    IniFile ini;
    DWORD rc = LoadIni(path, ini);
    if (IsUnreadable(rc)) return Fail(rc);
    bool changed = false;
    for (DWORD i = 0; i < nValues; ++i)
        changed = ApplyWrite(ini, pValues[i].lpAppName, pValues[i].lpKeyName, pValues[i].lpString) || changed;
    if (!changed) return TRUE;
    if ((rc = SaveIni(path, ini))) return Fail(rc);
    return TRUE;
}
