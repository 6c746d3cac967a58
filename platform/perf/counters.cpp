// The counter-text loader: reads a provider's INI file (and its symbol file when present), gives
// the provider a block of name and help indices after the machine's last ones, stores the texts
// under Perflib\009 and the indices under the service's Performance key; the unloader undoes it.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "core/core.h"
#include "files/files.h"
#include "perf/internal.h"
#include "registry/registry.h"

namespace kav::perf {
namespace {

// Provider files are small; anything larger is refused rather than read into memory.
constexpr DWORD kMaxIniBytes = 1 << 20;
// Distinct counter symbols one provider may define (each takes a name and a help index).
constexpr size_t kMaxSymbols = 4096;
// Indices of a fresh machine, as the base system's texts end.
constexpr DWORD kBaseLastCounter = 9000;

// Holds the machine-wide "Last Counter" and "Last Help" numbers, from which the next free block is
// computed.
const WCHAR kPerflib[] = TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib");
// Holds the "Counter" and "Help" text lists that all providers share, so a change to one provider
// rewrites the whole list.
const WCHAR kPerflibEnglish[] = TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib\\009");

// Splits at blanks and tabs outside quotes and drops the quote characters. The line lodctr "C:\my
// dir\a.ini" gives two words, the second being C:\my dir\a.ini. An unclosed quote runs to the end
// of the line.
std::vector<std::u16string> SplitCommandLine(const std::u16string& line) {
    std::vector<std::u16string> words;
    std::u16string word;
    // The any flag records that a word has begun even if it holds no characters, so "" yields an
    // empty word while a run of blanks yields none.
    bool quoted = false, any = false;
    for (char16_t c : line) {
        if (c == u'"') {
            quoted = !quoted;
            any = true;
        } else if ((c == u' ' || c == u'\t') && !quoted) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word.push_back(c);
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

// Reads a whole file into UTF-16 text. On failure it returns an error code and leaves out as it
// was, since out is cleared only after the read has succeeded.
DWORD ReadFileText(const std::u16string& path, std::u16string& out) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size) || size.QuadPart > kMaxIniBytes) {
        CloseHandle(h);
        return ERROR_INVALID_DATA;
    }
    std::vector<BYTE> bytes(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    // An empty file skips the read and counts as success with empty text.
    BOOL ok = bytes.empty() || ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    DWORD rc = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    if (rc != ERROR_SUCCESS) return rc;
    // The read may return fewer bytes than the size asked for, so only those that arrived are
    // decoded.
    bytes.resize(read);
    out.clear();
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {  // UTF-16 LE
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    } else {  // ANSI: the texts tools write are ASCII
        // A UTF-8 byte order mark is skipped, as it would otherwise become part of the first line
        // and hide a section header there. Each remaining byte becomes one character.
        size_t start = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
        for (size_t i = start; i < bytes.size(); ++i) out.push_back(bytes[i]);
    }
    return ERROR_SUCCESS;
}

// The trailing carriage return is removed too, because the parsers split lines at the newline
// alone and CRLF files leave it behind.
std::u16string Trim(std::u16string s) {
    while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.erase(s.begin());
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t' || s.back() == u'\r')) s.pop_back();
    return s;
}

// Changes ASCII letters only, so the comparison of sections, keys and symbols does not depend on
// the locale.
std::u16string Upper(std::u16string s) {
    for (auto& c : s)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return s;
}

// section (upper) -> ordered key/value pairs
using Ini = std::map<std::u16string, std::vector<std::pair<std::u16string, std::u16string>>>;

// Section names are upper-cased on storing, while keys keep their spelling and are folded by the
// readers. Repeated sections merge and repeated keys are all kept in file order, which LoadIni
// relies on when it numbers symbols.
Ini ParseIni(const std::u16string& text) {
    Ini ini;
    std::u16string section;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(u'\n', pos);
        std::u16string line =
            Trim(text.substr(pos, end == std::u16string::npos ? std::u16string::npos : end - pos));
        // After a last line without a newline, pos moves past text.size(), which ends the loop;
        // stopping at text.size() would run one more, empty round.
        pos = end == std::u16string::npos ? text.size() + 1 : end + 1;
        if (line.empty() || line[0] == u';') continue;
        if (line[0] == u'[') {
            size_t close = line.find(u']');
            // A header without its closing bracket clears the section, so the lines below it are
            // dropped rather than added to the previous section.
            section = close == std::u16string::npos ? u"" : Upper(line.substr(1, close - 1));
            continue;
        }
        size_t eq = line.find(u'=');
        if (eq == std::u16string::npos || section.empty()) continue;
        // The split is at the first equals sign, so a value may contain more of them: A=b=c gives
        // key A and value b=c.
        ini[section].emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
    }
    return ini;
}

// Matches section and key without regard to case and takes the first of repeated keys. A missing
// section, a missing key and an empty value all give the same empty string.
std::u16string IniValue(const Ini& ini, const std::u16string& section, const std::u16string& key) {
    auto it = ini.find(Upper(section));
    if (it == ini.end()) return u"";
    for (const auto& kv : it->second)
        if (Upper(kv.first) == Upper(key)) return kv.second;
    return u"";
}

// "#define NAME 4" lines of a symbol file: symbol -> offset.
std::map<std::u16string, DWORD> ParseSymbols(const std::u16string& text) {
    std::map<std::u16string, DWORD> out;
    size_t pos = 0;
    while ((pos = text.find(u"#define", pos)) != std::u16string::npos) {
        // Steps over the seven characters of "#define", so the next search also starts beyond this
        // match.
        pos += 7;
        size_t end = text.find(u'\n', pos);
        std::u16string rest =
            Trim(text.substr(pos, end == std::u16string::npos ? std::u16string::npos : end - pos));
        size_t space = rest.find_first_of(u" \t");
        if (space == std::u16string::npos) continue;
        std::u16string name = Upper(rest.substr(0, space));
        std::u16string value = Trim(rest.substr(space));
        DWORD v = 0;
        // At most eight digits are accepted, so the largest value, 99999999, fits a DWORD without
        // overflow.
        bool ok = !value.empty() && value.size() < 9;
        // The sum is updated even for a character that is not a digit; ok has then become false
        // and the result is discarded.
        for (char16_t c : value) ok = ok && c >= u'0' && c <= u'9', v = v * 10 + (c - u'0');
        // Odd offsets are dropped because a name and its help text take neighbouring numbers, so
        // symbols are two apart. A later definition of the same symbol replaces an earlier one.
        if (ok && (v % 2) == 0) out[name] = v;
    }
    return out;
}

// Keeps the trailing separator so that a file name can be appended directly. A path without a
// separator gives an empty string, and the appended name stays relative.
std::u16string DirectoryOf(const std::u16string& path) {
    size_t pos = path.find_last_of(u"\\/");
    return pos == std::u16string::npos ? u"" : path.substr(0, pos + 1);
}

// A drive-letter path or one starting with a backslash is taken as it stands; other names are
// joined to the current directory. With C:\tools as current directory, a.ini becomes
// C:\tools\a.ini. The result is ERROR_SUCCESS on both paths.
DWORD ResolveIniPath(const std::u16string& name, std::u16string& out) {
    bool absolute = (name.size() > 2 && name[1] == u':') || (name.size() > 1 && name[0] == u'\\');
    if (absolute) {
        out = name;
        return ERROR_SUCCESS;
    }
    WCHAR cwd[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
    // On success the count leaves out the terminator and is below MAX_PATH. Zero or a larger count
    // means the buffer holds no usable path, and the system directory is used.
    std::u16string base = n && n < MAX_PATH ? std::u16string(cwd, n) : u"C:\\Windows\\system32";
    if (!base.empty() && base.back() != u'\\') base += u'\\';
    out = base + name;
    return ERROR_SUCCESS;
}

// Reports a value of another type or size as ERROR_INVALID_DATA. The output may already have been
// written by then, so a caller that wants a default must set it again after a failure.
DWORD ReadDword(HKEY key, const WCHAR* name, DWORD* value) {
    DWORD size = sizeof(DWORD), type = 0;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    if (rc == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof(DWORD))) return ERROR_INVALID_DATA;
    return static_cast<DWORD>(rc);
}

DWORD WriteDword(HKEY key, const WCHAR* name, DWORD value) {
    return static_cast<DWORD>(
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
}

// Creates either key if it does not exist yet. The caller owns both handles on success and neither
// on failure.
DWORD OpenPerflib(HKEY* perflib, HKEY* english) {
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPerflib, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 perflib, nullptr);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPerflibEnglish, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, english,
                         nullptr);
    if (rc != ERROR_SUCCESS) RegCloseKey(*perflib);
    return static_cast<DWORD>(rc);
}

// Replaces the whole value with the table in the layout ReadTexts parses: index, terminator, text,
// terminator for each entry, then one more terminator. The single entry 2, "System" is stored as
// 2\0System\0\0.
DWORD WriteTexts(HKEY english, const WCHAR* value, const TextTable& table) {
    std::u16string multi;
    for (const auto& [index, text] : table) {
        std::string n = std::to_string(index);
        multi += std::u16string(n.begin(), n.end());
        multi.push_back(0);
        multi += text;
        multi.push_back(0);
    }
    multi.push_back(0);
    return static_cast<DWORD>(RegSetValueExW(english, value, 0, REG_MULTI_SZ,
                                             reinterpret_cast<const BYTE*>(multi.data()),
                                             static_cast<DWORD>(multi.size() * sizeof(WCHAR))));
}

// Opens but does not create the key, so loading and unloading fail for a service that has no
// Performance key.
DWORD OpenServicePerformance(const std::u16string& service, HKEY* key) {
    std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + service + u"\\Performance";
    return static_cast<DWORD>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, key));
}

// Removes a provider's indices from the texts and its Performance values.
DWORD UnloadService(const std::u16string& service) {
    HKEY perf = nullptr;
    DWORD rc = OpenServicePerformance(service, &perf);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD first = 0, last = 0, firstHelp = 0, lastHelp = 0;
    // All four numbers must be readable and form a range that does not start at zero; otherwise
    // the service counts as not loaded, and no shared text is removed.
    bool loaded = ReadDword(perf, TEXT("First Counter"), &first) == ERROR_SUCCESS &&
                  ReadDword(perf, TEXT("Last Counter"), &last) == ERROR_SUCCESS &&
                  ReadDword(perf, TEXT("First Help"), &firstHelp) == ERROR_SUCCESS &&
                  ReadDword(perf, TEXT("Last Help"), &lastHelp) == ERROR_SUCCESS && first && last >= first;
    if (!loaded) {
        RegCloseKey(perf);
        return ERROR_SUCCESS;  // nothing loaded for this service
    }
    HKEY perflib = nullptr, english = nullptr;
    rc = OpenPerflib(&perflib, &english);
    if (rc == ERROR_SUCCESS) {
        TextTable names = ReadTexts(english, TEXT("Counter")), helps = ReadTexts(english, TEXT("Help"));
        // Both ends of the range belong to the provider. With numbers 9002 to 9006 each name in
        // that span goes, including numbers its symbols skipped.
        std::erase_if(names, [&](const auto& e) { return e.first >= first && e.first <= last; });
        std::erase_if(helps, [&](const auto& e) { return e.first >= firstHelp && e.first <= lastHelp; });
        rc = WriteTexts(english, TEXT("Counter"), names);
        if (rc == ERROR_SUCCESS) rc = WriteTexts(english, TEXT("Help"), helps);
        DWORD globalLast = 0;
        // The last provider loaded gives its block back.
        if (rc == ERROR_SUCCESS && ReadDword(perflib, TEXT("Last Counter"), &globalLast) == ERROR_SUCCESS &&
            globalLast == last) {
            // The new end is the highest name index left, but not below the base. If the only
            // block was 9002 to 9006 and no name above 9000 remains, the numbers return to 9000
            // and 9001. When another provider was loaded later, globalLast differs from last, the
            // shared numbers stay and the freed block remains a gap.
            DWORD top = kBaseLastCounter;
            for (const auto& e : names) top = std::max(top, e.first);
            WriteDword(perflib, TEXT("Last Counter"), top);
            WriteDword(perflib, TEXT("Last Help"), top + 1);
        }
        RegCloseKey(english);
        RegCloseKey(perflib);
    }
    // The service's own numbers are deleted only after the texts were written. After a failed
    // write they are still there, so another unload can find the range.
    if (rc == ERROR_SUCCESS)
        for (const WCHAR* v :
             {TEXT("First Counter"), TEXT("Last Counter"), TEXT("First Help"), TEXT("Last Help")})
            RegDeleteValueW(perf, v);
    RegCloseKey(perf);
    return rc;
}

// Everything is read and checked before the registry is changed, so a bad INI file leaves an
// earlier load of the provider in place. After that the old block is removed, a new one is placed
// behind the last used numbers, and the texts and then the numbers are stored.
DWORD LoadIni(const std::u16string& iniPath) {
    std::u16string text;
    DWORD rc = ReadFileText(iniPath, text);
    if (rc != ERROR_SUCCESS) return rc;
    Ini ini = ParseIni(text);
    std::u16string service = IniValue(ini, u"info", u"drivername");
    if (service.empty()) return ERROR_INVALID_DATA;

    // Symbols in order of first use in [text]; offsets from the symbol file when it has them.
    std::map<std::u16string, DWORD> offsets;
    // The symbol file is looked up beside the INI file. If it is not named or cannot be read,
    // loading goes on and offsets come from the order of the symbols.
    std::u16string symbolFile = IniValue(ini, u"info", u"symbolfile");
    std::u16string symbolText;
    if (!symbolFile.empty() && ReadFileText(DirectoryOf(iniPath) + symbolFile, symbolText) == ERROR_SUCCESS)
        offsets = ParseSymbols(symbolText);
    // One text line of the INI file. The index is worked out later, because the offsets and the
    // first free number are not known yet.
    struct Entry {
        std::u16string symbol;
        bool help;
        std::u16string text;
    };
    std::vector<Entry> entries;
    std::vector<std::u16string> order;
    // A missing section is created empty by the lookup, and the check for an empty order then
    // rejects the file.
    for (const auto& [key, value] : ini[u"TEXT"]) {
        // SYMBOL_009_NAME / SYMBOL_009_HELP: only the English texts are kept.
        std::u16string k = Upper(key);
        // The suffix has nine characters, and the size test demands at least one more for the
        // symbol: READS_009_NAME yields READS.
        bool name = k.size() > 9 && k.compare(k.size() - 9, 9, u"_009_NAME") == 0;
        bool help = k.size() > 9 && k.compare(k.size() - 9, 9, u"_009_HELP") == 0;
        if (!name && !help) continue;
        std::u16string symbol = k.substr(0, k.size() - 9);
        // A symbol's name and help lines share one place in the order, set by whichever comes
        // first.
        if (std::find(order.begin(), order.end(), symbol) == order.end()) {
            if (order.size() >= kMaxSymbols) return ERROR_INVALID_DATA;
            order.push_back(symbol);
        }
        entries.push_back({symbol, help, value});
    }
    if (order.empty()) return ERROR_INVALID_DATA;
    DWORD maxOffset = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        // A symbol without a defined offset gets twice its position. Three symbols and no symbol
        // file give 0, 2 and 4, so maxOffset is 4. Symbols defined in the symbol file but not used
        // in the text section do not raise maxOffset.
        if (!offsets.count(order[i])) offsets[order[i]] = static_cast<DWORD>(2 * i);
        maxOffset = std::max(maxOffset, offsets[order[i]]);
    }

    // Loading again replaces what the provider had.
    rc = UnloadService(service);
    if (rc != ERROR_SUCCESS) return rc;
    HKEY perf = nullptr;
    rc = OpenServicePerformance(service, &perf);
    if (rc != ERROR_SUCCESS) return rc;
    HKEY perflib = nullptr, english = nullptr;
    rc = OpenPerflib(&perflib, &english);
    if (rc != ERROR_SUCCESS) {
        RegCloseKey(perf);
        return rc;
    }
    // Read only after the unload above, which may have lowered these numbers. The defaults are
    // assigned again on failure because ReadDword can fail after writing to its output.
    DWORD lastCounter = kBaseLastCounter, lastHelp = kBaseLastCounter + 1;
    if (ReadDword(perflib, TEXT("Last Counter"), &lastCounter) != ERROR_SUCCESS)
        lastCounter = kBaseLastCounter;
    if (ReadDword(perflib, TEXT("Last Help"), &lastHelp) != ERROR_SUCCESS) lastHelp = lastCounter + 1;
    // The last numbers denote the final pair in use, so the next pair is two higher. From the base
    // values 9000 and 9001 the block starts at 9002 for names and 9003 for help; a symbol at
    // offset 4 then gets 9006 and 9007.
    const DWORD firstCounter = lastCounter + 2, firstHelp = lastHelp + 2;
    TextTable names = ReadTexts(english, TEXT("Counter")), helps = ReadTexts(english, TEXT("Help"));
    // When a symbol has two texts of the same kind, the later line wins.
    for (const auto& e : entries) {
        DWORD off = offsets[e.symbol];
        (e.help ? helps : names)[(e.help ? firstHelp : firstCounter) + off] = e.text;
    }
    // The first failure skips the remaining writes and its code is returned. The last numbers are
    // those of the final pair, first plus maxOffset, which UnloadService later uses as an
    // inclusive end.
    rc = WriteTexts(english, TEXT("Counter"), names);
    if (rc == ERROR_SUCCESS) rc = WriteTexts(english, TEXT("Help"), helps);
    if (rc == ERROR_SUCCESS) rc = WriteDword(perflib, TEXT("Last Counter"), firstCounter + maxOffset);
    if (rc == ERROR_SUCCESS) rc = WriteDword(perflib, TEXT("Last Help"), firstHelp + maxOffset);
    if (rc == ERROR_SUCCESS) rc = WriteDword(perf, TEXT("First Counter"), firstCounter);
    if (rc == ERROR_SUCCESS) rc = WriteDword(perf, TEXT("Last Counter"), firstCounter + maxOffset);
    if (rc == ERROR_SUCCESS) rc = WriteDword(perf, TEXT("First Help"), firstHelp);
    if (rc == ERROR_SUCCESS) rc = WriteDword(perf, TEXT("Last Help"), firstHelp + maxOffset);
    RegCloseKey(english);
    RegCloseKey(perflib);
    RegCloseKey(perf);
    return rc;
}

}  // namespace

// Turns a list written by WriteTexts back into a table. A missing value, another registry type or
// a failed read gives an empty table.
TextTable ReadTexts(HKEY english, const WCHAR* value) {
    TextTable table;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(english, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ)
        return table;
    // The two extra zero characters guarantee a terminator, since registry data need not end with
    // one and the strings below are built by searching for it.
    std::vector<WCHAR> data(size / sizeof(WCHAR) + 2, 0);
    if (RegQueryValueExW(english, value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
        return table;
    // Pairs of "index", "text"; a malformed index ends the walk.
    size_t pos = 0, n = size / sizeof(WCHAR);
    // An empty index marks the end of the list. The limit n covers data that stops without that
    // mark.
    while (pos < n && data[pos]) {
        std::u16string index(&data[pos]);
        pos += index.size() + 1;
        // An index with no text after it is dropped.
        if (pos >= n) break;
        std::u16string text(&data[pos]);
        pos += text.size() + 1;
        DWORD v = 0;
        // Nine digits at most keep the number below 1,000,000,000, which fits a DWORD.
        bool ok = !index.empty() && index.size() < 10;
        for (char16_t c : index) ok = ok && c >= u'0' && c <= u'9', v = v * 10 + (c - u'0');
        if (!ok) break;
        // A repeated index keeps its last text.
        table[v] = text;
    }
    return table;
}

}  // namespace kav::perf

using namespace kav::perf;

// The first word stands for the command itself and is ignored, so the INI path is the second:
// lodctr a.ini loads a.ini. Further words and the BOOL argument have no effect.
DWORD WINAPI LoadPerfCounterTextStringsW(LPWSTR commandLine, BOOL) {
    if (!commandLine) return ERROR_INVALID_PARAMETER;
    auto words = SplitCommandLine(commandLine);
    if (words.size() < 2) return ERROR_INVALID_PARAMETER;
    std::u16string path;
    ResolveIniPath(words[1], path);
    return LoadIni(path);
}

// Takes the same form of command line, but the second word is the service name, not a file.
DWORD WINAPI UnloadPerfCounterTextStringsW(LPWSTR commandLine, BOOL) {
    if (!commandLine) return ERROR_INVALID_PARAMETER;
    auto words = SplitCommandLine(commandLine);
    if (words.size() < 2) return ERROR_INVALID_PARAMETER;
    return UnloadService(words[1]);
}
