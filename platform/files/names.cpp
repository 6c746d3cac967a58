// Name handling of the files area: UTF-16/UTF-8 conversion for host names, the case folding
// that makes names case-insensitive, the FindFirstFileW wildcard rules and the ANSI code page.
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.h"
#include "files/internal.h"

namespace kav::files {

// Host names are UTF-8; lone surrogates and ill-formed bytes become U+FFFD both ways.
// Nearly every name is ASCII, converted and folded a word at a time without the general decoder:
// every name of every path a walk takes passes through here, most of them more than once.
namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;
constexpr uint64_t kBytes = 0x0101010101010101ull;  // one in each byte of a word
constexpr uint64_t kUnits = 0x0001000100010001ull;  // one in each UTF-16 unit of a word

// 0x80 in each byte of `w` holding 'a'..'z', for bytes no higher than 0x7F: adding never
// carries into the next byte, so bit 7 of a byte tells how it compares.
inline uint64_t LowerLetters(uint64_t w, uint64_t lanes) {
    return (w + (0x80 - 'a') * lanes) & ~(w + (0x80 - 'z' - 1) * lanes) & 0x80 * lanes;
}

// Four UTF-16 units at `in` as four bytes at `out`, folded when `fold`. False, and nothing
// written, when one is not ASCII or (with `refuseSlash`) is a '/'.
template <bool fold, bool refuseSlash>
inline bool NarrowFour(const char16_t* in, char* out) {
    uint64_t w;
    std::memcpy(&w, in, sizeof w);
    uint64_t bad = w & 0xFF80 * kUnits;
    if constexpr (refuseSlash) {
        const uint64_t x = w ^ u'/' * kUnits;  // a zero unit where a '/' was
        bad |= (x - kUnits) & ~x & 0x8000 * kUnits;
    }
    if (bad) return false;
    if constexpr (fold) w -= LowerLetters(w, kUnits) >> 2;  // 0x80 >> 2: the case bit
    const uint32_t narrow = static_cast<uint32_t>((w & 0xFF) | (w >> 8 & 0xFF00) | (w >> 16 & 0xFF0000) |
                                                  (w >> 24 & 0xFF000000));
    std::memcpy(out, &narrow, sizeof narrow);
    return true;
}

// Four bytes at `in` as four UTF-16 units at `out`; false, and nothing written, when one is
// not ASCII.
inline bool WidenFour(const char* in, char16_t* out) {
    uint32_t b;
    std::memcpy(&b, in, sizeof b);
    if (b & 0x80808080u) return false;
    const uint64_t w = uint64_t{b & 0xFF} | uint64_t{b & 0xFF00} << 8 | uint64_t{b & 0xFF0000} << 16 |
                       uint64_t{b & 0xFF000000} << 24;
    std::memcpy(out, &w, sizeof w);
    return true;
}

// ASCII units of `s` as bytes into `out`, folded when `fold`; the number converted, short of
// s.size() at the first unit that is not ASCII (or, with `refuseSlash`, is a '/').
template <bool fold, bool refuseSlash>
size_t NarrowAscii(std::u16string_view s, char* out) {
    size_t i = 0;
    if constexpr (kLittleEndian)
        for (; i + 4 <= s.size(); i += 4)
            if (!NarrowFour<fold, refuseSlash>(s.data() + i, out + i)) break;
    for (; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c >= 0x80 || (refuseSlash && c == u'/')) break;
        out[i] = static_cast<char>(fold ? FoldChar(c) : c);
    }
    return i;
}

}  // namespace

void AppendUtf8(std::string& to, std::u16string_view s) {
    const size_t at = to.size();
    to.resize(at + s.size());
    // Written through a pointer of its own: a store through the string could move its buffer.
    if (NarrowAscii<false, false>(s, to.data() + at) != s.size()) {
        to.resize(at);
        to += kav::Utf16ToUtf8(s);
    }
}

size_t WidenAscii(std::string_view s, char16_t* out) {
    size_t i = 0;
    if constexpr (kLittleEndian)
        for (; i + 4 <= s.size(); i += 4)
            if (!WidenFour(s.data() + i, out + i)) break;
    for (; i < s.size() && static_cast<unsigned char>(s[i]) < 0x80; ++i) out[i] = static_cast<char16_t>(s[i]);
    return i;
}

void AppendUtf16(std::u16string& to, std::string_view s) {
    const size_t at = to.size();
    to.resize(at + s.size());
    if (WidenAscii(s, to.data() + at) != s.size()) {
        to.resize(at);
        to += kav::Utf8ToUtf16(s);
    }
}

// Eight units a step, each load aligned: an aligned block never reaches into a page the string
// does not, so the units read before its start and past its terminator are memory that is there,
// though not the string's (hence no address checks here). An odd address takes a unit a step.
__attribute__((no_sanitize_address)) size_t WideLength(const char16_t* s) {
#if defined(__SSE2__)
    if (const auto at = reinterpret_cast<uintptr_t>(s); !(at & 1)) {
        const __m128i zero = _mm_setzero_si128();
        const char* block = reinterpret_cast<const char*>(at & ~uintptr_t{15});
        __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
        // The units before the start are not the string's.
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero))) & (~0u << (at & 15));
        while (!mask) {
            block += 16;
            v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
            mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)));
        }
        return static_cast<size_t>(block + std::countr_zero(mask) - reinterpret_cast<const char*>(s)) / 2;
    }
#endif
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

void AssignHostChild(std::string& to, std::string_view folder, std::u16string_view name) {
    to.resize(folder.size() + 1 + name.size());
    char* const p = to.data();
    std::memcpy(p, folder.data(), folder.size());
    p[folder.size()] = '/';
    if (NarrowAscii<false, false>(name, p + folder.size() + 1) != name.size()) {
        to.resize(folder.size() + 1);
        to += kav::Utf16ToUtf8(name);
    }
}

void AssignHostChild(std::string& to, std::string_view folder, std::string_view name) {
    to.resize(folder.size() + 1 + name.size());
    char* const p = to.data();
    std::memcpy(p, folder.data(), folder.size());
    p[folder.size()] = '/';
    std::memcpy(p + folder.size() + 1, name.data(), name.size());
}

void AssignWideChild(std::u16string& to, std::u16string_view folder, std::string_view name) {
    to.resize(folder.size() + name.size());
    char16_t* const p = to.data();
    std::memcpy(p, folder.data(), folder.size() * sizeof(char16_t));
    if (WidenAscii(name, p + folder.size()) != name.size()) {
        to.resize(folder.size());
        to += kav::Utf8ToUtf16(name);
    }
}

std::string ToUtf8(std::u16string_view s) {
    std::string out;
    AppendUtf8(out, s);
    return out;
}

std::u16string FromUtf8(std::string_view s) {
    std::u16string out;
    AppendUtf16(out, s);
    return out;
}

namespace {
constexpr char kWideKey = '\xFF';  // first byte of a key whose folded form is not all ASCII

void WideKey(std::u16string_view name, std::string& key) {
    std::u16string folded = FoldName(name);
    key.resize(folded.size());
    for (size_t i = 0; i < folded.size(); ++i) {
        if (folded[i] >= 0x80) {
            key.assign(1, kWideKey);
            key.append(reinterpret_cast<const char*>(folded.data()), folded.size() * sizeof(char16_t));
            return;
        }
        key[i] = static_cast<char>(folded[i]);
    }
}
}  // namespace

std::string FoldHostName(std::string_view s) {
    std::string key(s);
    char* const out = key.data();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, out + i, sizeof w);
        if (w & 0x80 * kBytes) break;
        w -= LowerLetters(w, kBytes) >> 2;
        std::memcpy(out + i, &w, sizeof w);
    }
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c >= 0x80) {
            WideKey(FromUtf8(s), key);
            return key;
        }
        out[i] = static_cast<char>(FoldChar(c));
    }
    return key;
}

bool FoldNameKey(std::u16string_view name, std::string& key) {
    key.resize(name.size());
    const size_t ascii = NarrowAscii<true, true>(name, key.data());
    if (ascii == name.size()) return true;
    if (name.find(u'/', ascii) != std::u16string_view::npos) return false;
    WideKey(name, key);
    return true;
}

// Names compare through the same upcase table as every other case-insensitive name.
char16_t FoldCharWide(char16_t c) {
    return kav::ToUpperW(c);
}

std::u16string FoldName(std::u16string_view s) {
    return FoldName(std::u16string(s));
}

std::u16string FoldName(std::u16string&& s) {
    for (auto& c : s) c = FoldChar(c);
    return std::move(s);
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
    if (e == u"*") return true;  // a folder walk's pattern: every name, with no table to build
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
