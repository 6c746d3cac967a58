// The machine configuration file: a small INI reader/writer for "<root>/machine.ini".
#include "core/machineconfig.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <sstream>

#include "core/host.h"
#include "core/internal.h"
#include "core/strings.h"

namespace kav::core {

namespace {
// Folds section and key names for comparison. The lambda takes unsigned char because std::tolower
// is undefined for a negative char, which a UTF-8 byte can be where char is signed.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
// Strips blanks from both ends and keeps those inside. The set includes \r, so a line from a file
// with CRLF endings loses the \r that std::getline leaves. A NUL byte is not in the set and
// survives for Parse to report.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
// The numbers the machine reads from its configuration and the values Windows can have for them:
// a value outside is a damaged or mistyped file, refused at boot rather than taken or replaced.
struct NumberRule {
    const char* section;
    const char* key;
    // Both bounds are inclusive. A negative min also lets Problem accept a leading minus sign, so
    // "-0" is refused for a key whose min is 0.
    long long min, max;
};
// Problem walks this table in order and reports the first bad value. A key absent from the file is
// skipped, so an entry here makes nothing mandatory.
constexpr NumberRule kNumberRules[] = {
    {"machine", "OsMajor", 1, 255},
    {"machine", "OsMinor", 0, 255},
    {"machine", "OsBuild", 0, 0x7FFFFFFF},
    {"machine", "ServicePackMajor", 0, 0xFFFF},       // a WORD in OSVERSIONINFOEXW
    {"machine", "ProductType", 1, 3},                // workstation, domain controller, server
    {"machine", "SuiteMask", 0, 0xFFFF},             // a WORD in OSVERSIONINFOEXW
    {"machine", "ProcessorCount", 1, 1024},
    {"machine", "SystemLocale", 0, 0x7FFFFFFF},
    {"machine", "UserLocale", 0, 0x7FFFFFFF},
    {"machine", "UILanguage", 0, 0xFFFF},             // a LANGID
    {"machine", "TimeZoneBias", -840, 720},          // UTC+14 .. UTC-12, in minutes
    {"machine", "VirtualStart", 0, LLONG_MAX},       // a FILETIME
    {"machine", "ClockOffsetMinutes", -kMaxClockOffsetMinutes, kMaxClockOffsetMinutes},
    {"machine", "ShutdownWaitMs", 0, 24LL * 3600 * 1000},
    {"files", "ShortNames", 0, 1},
    {"registry", "LazyFlushMs", 1, 24LL * 3600 * 1000},
};

// A stray binary file is read no further than this for a line to quote.
constexpr size_t kQuotedLineChars = 60;

// Makes file text fit for a one-line message: control bytes become '?', and dots before the
// closing quote show that the text was cut at kQuotedLineChars bytes.
std::string Quoted(const std::string& line) {
    std::string q;
    for (unsigned char c : line.substr(0, kQuotedLineChars)) q += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    return "\"" + q + (line.size() > kQuotedLineChars ? "...\"" : "\"");
}

// The folders a machine may place elsewhere, with the places Windows installs them by default.
struct SystemFolderKey {
    const char* key;
    const char16_t* fallback;
};
constexpr SystemFolderKey kWindowsFolder = {"WindowsFolder", u"C:\\Windows"};
constexpr SystemFolderKey kProgramFilesFolder = {"ProgramFilesFolder", u"C:\\Program Files"};
constexpr SystemFolderKey kProgramFilesX86Folder = {"ProgramFilesX86Folder", u"C:\\Program Files (x86)"};

// Lets "D:\Win\" and "D:\Win" name the same folder. The limit of 3 keeps the separator of a bare
// root such as "C:\", which SystemFolderProblem then refuses for having no folder below the drive.
std::u16string WithoutTrailingSeparators(std::u16string path) {
    while (path.size() > 3 && path.back() == u'\\') path.pop_back();
    return path;
}

// Why `path` cannot be a system folder, or "". Names Windows would change or refuse (a trailing dot
// or space, a reserved character) are refused rather than stored under another spelling, so every
// call that reports the folder names the one the files area finds.
std::string SystemFolderProblem(const std::u16string& path) {
    // The size test comes first so that the indexing after it stays in range. It also guarantees
    // at least one character after "X:\", where the loop below starts.
    const bool drive = path.size() >= 4 && path[1] == u':' && path[2] == u'\\' &&
                       ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    if (!drive) return "is not a full path below a drive letter (X:\\folder)";
    if (path.size() > kMaxSystemFolderChars)
        return "is longer than " + std::to_string(kMaxSystemFolderChars) + " characters";
    // Walks the names between separators. For "C:\A\B" (6 characters) start is 3, then 5, then 7,
    // which ends the loop. The <= matters: a trailing separator leaves start equal to the size,
    // and that last empty name is refused.
    for (size_t start = 3; start <= path.size();) {
        // find gives npos for the last name, and min turns that into the end of the path.
        const size_t end = std::min(path.find(u'\\', start), path.size());
        const std::u16string name = path.substr(start, end - start);
        if (name.empty() || name == u"." || name == u"..") return "has an empty, \".\" or \"..\" name in it";
        if (name.back() == u'.' || name.back() == u' ') return "has a name ending in a dot or a space";
        for (char16_t c : name)
            if (c < 0x20 || std::u16string_view(u"<>:\"/|?*").find(c) != std::u16string_view::npos)
                return "holds a character Windows refuses in names";
        start = end + 1;
    }
    return "";
}

// Folds ASCII letters and leaves other characters as they are, so two folders whose names differ
// in the case of an accented letter compare as different.
std::u16string FoldAscii(std::u16string s) {
    for (auto& c : s)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return s;
}

// True when `a` is `b` or lies below it, without case.
bool SameOrBelow(const std::u16string& a, const std::u16string& b) {
    const std::u16string fa = FoldAscii(a), fb = FoldAscii(b);
    // The separator test keeps a shared prefix from counting as nesting. "C:\Program Files (x86)"
    // begins with "C:\Program Files", but its character at index 16 is a space, so it is not below
    // it.
    return fa == fb || (fa.size() > fb.size() && fa.compare(0, fb.size(), fb) == 0 && fa[fb.size()] == u'\\');
}

}  // namespace

// Reads decimal or 0x hexadecimal digits that must fill the whole text: no sign, blank or suffix
// is accepted. On failure out is left untouched.
bool ParseUnsignedNumber(const std::string& text, unsigned long long max, unsigned long long& out) {
    size_t i = 0;
    unsigned base = 10;
    // The prefix counts when at least one character follows it. A bare "0x" stays decimal and
    // fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16, i = 2;
    if (i >= text.size()) return false;
    unsigned long long value = 0;
    for (; i < text.size(); ++i) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        int digit = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        // Tests before multiplying, so value cannot wrap. With max 255, "255" reaches value 25 and
        // digit 5, where (255 - 5) / 10 is 25 and passes; "256" gives (255 - 6) / 10 = 24, and 25
        // is refused.
        if (value > (max - static_cast<unsigned>(digit)) / base) return false;
        value = value * base + static_cast<unsigned>(digit);
    }
    out = value;
    return true;
}

// Adds an optional minus sign to ParseUnsignedNumber, so "-0x10" gives -16 and a lone "-" fails as
// empty. The magnitude is capped at LLONG_MAX, which keeps both the cast and the negation from
// overflowing; LLONG_MIN itself is therefore refused.
bool ParseConfigNumber(const std::string& text, bool allowNegative, long long& out) {
    const bool negative = allowNegative && !text.empty() && text[0] == '-';
    unsigned long long value = 0;
    if (!ParseUnsignedNumber(negative ? text.substr(1) : text, static_cast<unsigned long long>(LLONG_MAX), value))
        return false;
    out = negative ? -static_cast<long long>(value) : static_cast<long long>(value);
    return true;
}

// A configuration file is a few kilobytes; the cap keeps a stray huge file from being read whole.
constexpr size_t kMaxConfigBytes = 16u << 20;

// A missing file counts as success and leaves the current entries alone, since Parse is not
// reached. Success does not mean the text was well formed: Parse records a syntax problem, and the
// caller learns of it from Problem.
DWORD CMachineConfig::Load(const std::filesystem::path& file) {
    std::string text;
    // The helper returns an errno value, 0 for success. A file above the cap is reported as bad
    // data, other failures as denied access.
    int e = ReadWholeFile(CurrentHost(), file.string(), text, kMaxConfigBytes);
    if (e == ENOENT) return ERROR_SUCCESS;
    if (e) return e == EFBIG ? ERROR_INVALID_DATA : ERROR_ACCESS_DENIED;
    Parse(text);
    return ERROR_SUCCESS;
}

// Text takes the lock and releases it before the write starts, so other threads can use the
// configuration while the disk is busy. What is written is the parsed content: comment lines and
// the original spacing of a loaded file are not kept.
DWORD CMachineConfig::Save(const std::filesystem::path& file) const {
    int e = ReplaceFileDurably(CurrentHost(), file.string(), Text());
    if (!e) return ERROR_SUCCESS;
    return e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED : e == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
}

// Replaces the whole content under one lock, so readers see the old entries or the new ones. Bad
// lines are skipped and the first problem is remembered, which lets the good lines still be used
// while Problem reports the fault.
void CMachineConfig::Parse(const std::string& text) {
    std::lock_guard<std::mutex> g(m_lock);
    m_entries.clear();
    m_sectionOrder.clear();
    m_syntaxProblem.clear();
    std::string section;
    std::istringstream in(text);
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        std::string t = Trim(line);
        // Stands before the comment test, so a NUL inside a comment line is reported too.
        if (m_syntaxProblem.empty() && t.find('\0') != std::string::npos)
            m_syntaxProblem = "line " + std::to_string(number) + " holds binary data";
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t.front() == '[' && t.back() == ']') {
            section = Lower(Trim(t.substr(1, t.size() - 2)));
            // A section that appears twice is listed once, at its first place. Its entries carry
            // the same name, so the two blocks read as one and Text writes them together.
            if (std::find(m_sectionOrder.begin(), m_sectionOrder.end(), section) == m_sectionOrder.end())
                m_sectionOrder.push_back(section);
            continue;
        }
        // Splits at the first '=', so a value may hold more of them: "a=b=c" gives key "a" and
        // value "b=c". A line starting with '=' has no key and is refused, while an empty value is
        // accepted.
        size_t eq = t.find('=');
        if (eq == std::string::npos || eq == 0) {
            if (m_syntaxProblem.empty())
                m_syntaxProblem = "line " + std::to_string(number) + " is neither a [section] nor key=value: " + Quoted(t);
            continue;
        }
        // Repeated keys are all stored, in file order. Get and Set use the first match, and Remove
        // takes out every one.
        m_entries.push_back({section, Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))});
    }
}

// Writes sections in order of first appearance, with lower-case names since that is how they are
// stored. Keys keep the spelling they were given.
std::string CMachineConfig::Text() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::string out;
    for (const auto& sec : m_sectionOrder) {
        out += "[" + sec + "]\n";
        for (const auto& e : m_entries)
            if (e.section == sec) out += e.key + "=" + e.value + "\n";
        out += "\n";
    }
    return out;
}

// Compares names without case. def stands in for an absent key; a key present with an empty value
// returns the empty string.
std::string CMachineConfig::Get(const std::string& section, const std::string& key, const std::string& def) const {
    std::lock_guard<std::mutex> g(m_lock);
    std::string s = Lower(section), k = Lower(key);
    for (const auto& e : m_entries)
        if (e.section == s && Lower(e.key) == k) return e.value;
    return def;
}

std::u16string CMachineConfig::GetW(const std::string& section, const std::string& key,
                                    const std::u16string& def) const {
    // Asks Has first because an empty result from Get cannot tell an absent key from an empty
    // value. Each call takes m_lock for itself; holding it here would deadlock, as std::mutex is
    // not recursive.
    if (!Has(section, key)) return def;
    return Utf8To16(Get(section, key));
}

DWORD CMachineConfig::GetDword(const std::string& section, const std::string& key, DWORD def) const {
    std::string v = Get(section, key);
    long long n = 0;
    // Values boot checks (Problem) never get here malformed; others keep their default.
    if (v.empty() || !ParseConfigNumber(v, true, n)) return def;
    // A negative number wraps modulo 2^32, so -60 becomes 0xFFFFFFC4, and a caller gets -60 back
    // by converting to a signed 32-bit type.
    return static_cast<DWORD>(n);
}

long long CMachineConfig::ClockOffsetMinutes() const {
    long long n = 0;
    // Boot refuses a value out of range (Problem); a config edited since keeps the clock true.
    if (!ParseConfigNumber(Get("machine", "ClockOffsetMinutes"), true, n) || n < -kMaxClockOffsetMinutes ||
        n > kMaxClockOffsetMinutes)
        return 0;
    return n;
}

// The comparison is exact, so "X86" reads as x64 here. FolderProblem refuses such a spelling.
MachineArchitecture CMachineConfig::Architecture() const {
    return Get("machine", "Architecture", "x64") == "x86" ? MachineArchitecture::X86
                                                          : MachineArchitecture::X64;
}

namespace {
// Applies the same trimming and the same check as FolderProblem, so a folder accepted there is the
// one returned here. A bad value falls back to the default. Overlap between folders is not
// examined here, as that needs all of them at once.
std::u16string ConfiguredFolder(const CMachineConfig& config, const SystemFolderKey& folder) {
    if (!config.Has("machine", folder.key)) return folder.fallback;
    std::u16string path = WithoutTrailingSeparators(config.GetW("machine", folder.key));
    return SystemFolderProblem(path).empty() ? path : folder.fallback;
}
}  // namespace

std::u16string CMachineConfig::WindowsFolder() const {
    return ConfiguredFolder(*this, kWindowsFolder);
}
std::u16string CMachineConfig::ProgramFilesFolder() const {
    return ConfiguredFolder(*this, kProgramFilesFolder);
}
std::u16string CMachineConfig::ProgramFilesX86Folder() const {
    return Architecture() == MachineArchitecture::X86 ? u"" : ConfiguredFolder(*this, kProgramFilesX86Folder);
}

// A configured value is returned as written. Otherwise the result depends on the computer name
// alone, so it stays the same between runs and changes when the machine is renamed. Altering the
// hash or the layout would give existing machines a new identifier.
std::u16string CMachineConfig::ProductUuid() const {
    if (Has("machine", "ProductUuid")) return GetW("machine", "ProductUuid");
    // Two 64-bit FNV-1a hashes of the upper-case name (the second salted) give the 128 bits.
    const std::string name = Utf16To8(UpperCase(ComputerName()));
    // The different starting value is what separates the halves; both loops hash the same bytes
    // and would otherwise end equal.
    unsigned long long halves[2] = {0xcbf29ce484222325ULL, 0xcbf29ce484222325ULL ^ 0x5555555555555555ULL};
    for (unsigned long long& h : halves)
        for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ULL;
    // Holds 32 hexadecimal digits, 4 dashes and the terminating NUL. The first hash fills the
    // groups of 8, 4 and 4 digits, the second those of 4 and 12.
    char text[37];
    std::snprintf(text, sizeof text, "%08llX-%04llX-%04llX-%04llX-%012llX", halves[0] >> 32,
                  (halves[0] >> 16) & 0xFFFF, halves[0] & 0xFFFF, halves[1] >> 48, halves[1] & 0xFFFFFFFFFFFFULL);
    return Utf8To16(text);
}

// Checks the architecture first, because it decides which folders exist, then each folder alone,
// then the folders against each other. Returns the first problem as text, or "" when there is
// none.
std::string CMachineConfig::FolderProblem() const {
    const std::string architecture = Get("machine", "Architecture", "x64");
    if (architecture != "x64" && architecture != "x86")
        return "[machine] Architecture=" + Quoted(architecture) + " is neither x64 nor x86";
    const bool x86 = architecture == "x86";
    if (x86 && Has("machine", kProgramFilesX86Folder.key))
        return std::string("[machine] ") + kProgramFilesX86Folder.key +
               " is set, but an x86 machine has no folder for 32-bit programs beside its own";
    std::vector<std::pair<const SystemFolderKey*, std::u16string>> folders;
    for (const SystemFolderKey* folder : {&kWindowsFolder, &kProgramFilesFolder, &kProgramFilesX86Folder}) {
        if (x86 && folder == &kProgramFilesX86Folder) continue;
        // Folders left unset take part with their defaults, so setting WindowsFolder to
        // "C:\Program Files" is caught even when ProgramFilesFolder is absent. A key set to
        // nothing yields "" rather than the default, and is refused.
        const std::string text = Get("machine", folder->key, Utf16To8(folder->fallback));
        const std::u16string path = WithoutTrailingSeparators(Utf8To16(text));
        std::string why = SystemFolderProblem(path);
        if (!why.empty()) return std::string("[machine] ") + folder->key + "=" + Quoted(text) + " " + why;
        folders.emplace_back(folder, path);
    }
    // One folder inside another would make a path below it belong to both, and which variable or
    // known folder stands for it would depend on the order of asking.
    for (size_t i = 0; i < folders.size(); ++i)
        for (size_t j = 0; j < folders.size(); ++j)
            if (i != j && SameOrBelow(folders[i].second, folders[j].second))
                return std::string("[machine] ") + folders[i].first->key + "=" +
                       Quoted(Utf16To8(folders[i].second)) + " is " +
                       (folders[i].second.size() == folders[j].second.size() ? "the same folder as "
                                                                             : "inside ") +
                       folders[j].first->key;
    return "";
}

// Returns the first reason to refuse the configuration, or "". Syntax comes first, as a value
// check means little when lines were skipped.
std::string CMachineConfig::Problem() const {
    {
        // The lock covers just this block. Has and Get below lock m_lock themselves and would
        // deadlock if it were still held.
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_syntaxProblem.empty()) return m_syntaxProblem;
        if (std::find(m_sectionOrder.begin(), m_sectionOrder.end(), "machine") == m_sectionOrder.end())
            return "it has no [machine] section";
    }
    for (const auto& rule : kNumberRules) {
        if (!Has(rule.section, rule.key)) continue;
        std::string v = Get(rule.section, rule.key);
        long long n = 0;
        // A key present without a value fails here too, because an empty text is not a number.
        if (!ParseConfigNumber(v, rule.min < 0, n) || n < rule.min || n > rule.max)
            return "[" + std::string(rule.section) + "] " + rule.key + "=" + Quoted(v) + " is not a number from " +
                   std::to_string(rule.min) + " to " + std::to_string(rule.max);
    }
    std::string clock = Get("machine", "Clock", "real");
    if (clock != "real" && clock != "virtual")
        return "[machine] Clock=" + Quoted(clock) + " is neither real nor virtual";
    // An absent name is accepted; a name set to nothing is refused.
    if (Has("machine", "ComputerName") && Get("machine", "ComputerName").empty())
        return "[machine] ComputerName is empty";
    return FolderProblem();
}

bool CMachineConfig::Has(const std::string& section, const std::string& key) const {
    std::lock_guard<std::mutex> g(m_lock);
    std::string s = Lower(section), k = Lower(key);
    for (const auto& e : m_entries)
        if (e.section == s && Lower(e.key) == k) return true;
    return false;
}

// Changes the first match in place, keeping its position and key spelling. A new key goes to the
// end, and its section is listed if needed because Text writes entries by walking m_sectionOrder.
void CMachineConfig::Set(const std::string& section, const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> g(m_lock);
    std::string s = Lower(section), k = Lower(key);
    for (auto& e : m_entries)
        if (e.section == s && Lower(e.key) == k) {
            e.value = value;
            return;
        }
    if (std::find(m_sectionOrder.begin(), m_sectionOrder.end(), s) == m_sectionOrder.end()) m_sectionOrder.push_back(s);
    m_entries.push_back({s, key, value});
}

// Erases every duplicate, since a remaining one would show through Get with an older value. The
// section stays listed even when emptied, so Text still writes its heading and Problem still finds
// [machine].
void CMachineConfig::Remove(const std::string& section, const std::string& key) {
    std::lock_guard<std::mutex> g(m_lock);
    std::string s = Lower(section), k = Lower(key);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [&](const Entry& e) { return e.section == s && Lower(e.key) == k; }),
                    m_entries.end());
}

// Returns copies in stored order, repeated keys included, so the caller can go through them
// without the lock.
std::vector<std::pair<std::string, std::string>> CMachineConfig::Section(const std::string& section) const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::pair<std::string, std::string>> out;
    std::string s = Lower(section);
    for (const auto& e : m_entries)
        if (e.section == s) out.emplace_back(e.key, e.value);
    return out;
}

std::vector<std::string> CMachineConfig::Sections() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_sectionOrder;
}

}  // namespace kav::core
