// The line form of an event record: "time type category id source computer sid n s1..sn data",
// tab-separated, each text field escaped. Lines come from a file others may have damaged, so the
// parser checks every field and refuses what it cannot read.
#include <cstdio>
#include <cstdlib>

#include "core/kernel.h"
#include "core/strings.h"
#include "eventlog/internal.h"

namespace kav::eventlog {

namespace {

// Windows caps an event at 256 insertion strings; the same cap bounds what a line may claim.
constexpr size_t kMaxStrings = 256;
// Larger binary data than this is refused when read back: no real report comes near it.
constexpr size_t kMaxDataBytes = 1 << 20;

std::string Escape(const std::u16string& s) {
    std::string out;
    for (char c : core::Utf16To8(s)) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

bool Unescape(const std::string& s, std::u16string& out) {
    std::string raw;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            raw.push_back(s[i]);
            continue;
        }
        if (++i >= s.size()) return false;
        switch (s[i]) {
            case '\\':
                raw.push_back('\\');
                break;
            case 't':
                raw.push_back('\t');
                break;
            case 'n':
                raw.push_back('\n');
                break;
            case 'r':
                raw.push_back('\r');
                break;
            default:
                return false;
        }
    }
    out = core::Utf8To16(raw);
    return true;
}

bool ParseUnsigned(const std::string& s, unsigned long long max, unsigned long long& out) {
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    char* end = nullptr;
    out = std::strtoull(s.c_str(), &end, 10);
    return *end == 0 && out <= max;
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string FormatRecord(const EventRecord& r) {
    std::string line = std::to_string(r.timeWritten) + "\t" + std::to_string(r.type) + "\t" +
                       std::to_string(r.category) + "\t" + std::to_string(r.eventId) + "\t" +
                       Escape(r.source) + "\t" + Escape(r.computer) + "\t" + Escape(r.userSid) + "\t" +
                       std::to_string(r.strings.size());
    for (const auto& s : r.strings) line += "\t" + Escape(s);
    line += "\t";
    static const char kHex[] = "0123456789abcdef";
    for (BYTE b : r.data) {
        line.push_back(kHex[b >> 4]);
        line.push_back(kHex[b & 15]);
    }
    return line;
}

bool ParseRecord(const std::string& line, EventRecord& r) {
    auto f = SplitTabs(line);
    if (f.size() < 9) return false;
    unsigned long long time, type, category, id, count;
    if (!ParseUnsigned(f[0], 0x7FFFFFFFFFFFFFFFULL, time) || !ParseUnsigned(f[1], 0xFFFF, type) ||
        !ParseUnsigned(f[2], 0xFFFF, category) || !ParseUnsigned(f[3], 0xFFFFFFFFULL, id) ||
        !ParseUnsigned(f[7], kMaxStrings, count))
        return false;
    if (f.size() != 9 + count) return false;
    r.timeWritten = static_cast<LONGLONG>(time);
    r.type = static_cast<WORD>(type);
    r.category = static_cast<WORD>(category);
    r.eventId = static_cast<DWORD>(id);
    if (!Unescape(f[4], r.source) || !Unescape(f[5], r.computer) || !Unescape(f[6], r.userSid)) return false;
    r.strings.assign(count, u"");
    for (size_t i = 0; i < count; ++i)
        if (!Unescape(f[8 + i], r.strings[i])) return false;
    const std::string& hex = f.back();
    if (hex.size() % 2 || hex.size() / 2 > kMaxDataBytes) return false;
    r.data.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        r.data.push_back(static_cast<BYTE>(hi * 16 + lo));
    }
    return true;
}

}  // namespace kav::eventlog
