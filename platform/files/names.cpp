// Name handling of the files area: UTF-16/UTF-8 conversion for host names, the case folding
// that makes names case-insensitive, the FindFirstFileW wildcard rules and the ANSI code page.
#include <cstring>
#include <vector>

#include "files/internal.h"

namespace kav::files {

std::string ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // lone surrogate: no UTF-8 form
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string FromUtf8(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        uint32_t c;
        size_t len;
        if (b < 0x80) {
            c = b, len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F, len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F, len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07, len = 4;
        } else {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        if (i + len > s.size()) {
            out += u'\uFFFD';
            break;
        }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (t & 0x3F);
        }
        if (!ok) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        i += len;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Upper-casing as the file system's case table does it for the scripts names use in practice:
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic.
char16_t FoldChar(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c : static_cast<char16_t>(c - 1);
        if (c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F)
            return (c & 1) ? static_cast<char16_t>(c - 1) : c;
        return c;
    }
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
    return c;
}

std::u16string FoldName(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = FoldChar(c);
    return out;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldChar(a[i]) != FoldChar(b[i])) return false;
    return true;
}

bool HasWildcards(std::u16string_view s) {
    return s.find_first_of(u"*?<>\"") != std::u16string_view::npos;
}

namespace {

// The DOS forms FindFirstFileW turns a pattern into before matching.
constexpr char16_t kDosStar = u'<';  // any characters up to the last dot
constexpr char16_t kDosQm = u'>';    // one character, or none at a dot or the end
constexpr char16_t kDosDot = u'"';   // a dot, or nothing at the end

std::u16string ToDosExpression(std::u16string_view pattern) {
    if (pattern == u"*.*") return u"*";
    std::u16string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char16_t c = pattern[i];
        char16_t next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
        if (c == u'?') {
            out += kDosQm;
        } else if (c == u'.' && (next == u'?' || next == u'*' || next == 0)) {
            out += kDosDot;
        } else if (c == u'*' && next == u'.') {
            out += kDosStar;
        } else {
            out += FoldChar(c);
        }
    }
    return out;
}

// Memoised on (expression position, name position), so patterns full of stars stay linear
// in the size of that table instead of backtracking exponentially.
class CDosMatcher {
public:
    CDosMatcher(std::u16string_view e, std::u16string_view n)
        : m_e(e), m_n(n), m_memo((e.size() + 1) * (n.size() + 1), -1) {}

    bool At(size_t ei, size_t ni) {
        int8_t& memo = m_memo[ei * (m_n.size() + 1) + ni];
        if (memo < 0) memo = Step(ei, ni) ? 1 : 0;
        return memo == 1;
    }

private:
    bool Step(size_t ei, size_t ni) {
        if (ei == m_e.size()) return ni == m_n.size();
        const char16_t c = m_e[ei];
        if (c == u'*') {
            for (size_t k = ni; k <= m_n.size(); ++k)
                if (At(ei + 1, k)) return true;
            return false;
        }
        if (c == kDosStar) {
            size_t lastDot = m_n.rfind(u'.');
            size_t limit = lastDot == std::u16string_view::npos || lastDot < ni ? m_n.size() : lastDot;
            for (size_t k = ni; k <= limit; ++k)
                if (At(ei + 1, k)) return true;
            return false;
        }
        if (c == kDosQm) {
            // One character, or nothing at a dot or the end.
            if (ni >= m_n.size() || m_n[ni] == u'.') return At(ei + 1, ni);
            return At(ei + 1, ni + 1);
        }
        if (c == kDosDot) {
            if (ni >= m_n.size()) return At(ei + 1, ni);
            return m_n[ni] == u'.' && At(ei + 1, ni + 1);
        }
        return ni < m_n.size() && FoldChar(m_n[ni]) == c && At(ei + 1, ni + 1);
    }

    std::u16string_view m_e, m_n;
    std::vector<int8_t> m_memo;
};

}  // namespace

bool MatchFileName(std::u16string_view pattern, std::u16string_view name) {
    constexpr size_t kMaxLength = 1024;  // longer than any name or pattern Windows accepts
    if (pattern.empty() || pattern.size() > kMaxLength || name.size() > kMaxLength) return false;
    std::u16string e = ToDosExpression(pattern);
    return CDosMatcher(e, name).At(0, 0);
}

namespace {
// Code page 1252 bytes 0x80-0x9F; the rest of the page is Latin-1.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
}  // namespace

std::u16string AnsiToWide(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes)
        out += (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
    return out;
}

std::string WideToAnsi(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char16_t c : s) {
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            out += static_cast<char>(c);
            continue;
        }
        char mapped = '?';
        for (int k = 0; k < 32; ++k)
            if (kCp1252High[k] == c) mapped = static_cast<char>(0x80 + k);
        out += mapped;
    }
    return out;
}

DWORD CopyOut(const std::u16string& s, LPWSTR buf, DWORD size) {
    if (!buf || size < s.size() + 1) return static_cast<DWORD>(s.size() + 1);
    std::memcpy(buf, s.data(), s.size() * sizeof(WCHAR));
    buf[s.size()] = 0;
    return static_cast<DWORD>(s.size());
}

}  // namespace kav::files
