// The Windows printf formatter over va_list, for wide (char16_t) and narrow formats: CString::Format,
// swprintf_s and friends. It follows the MSVC rules, not the C library's: in a wide format %s is a
// wide string and %S a narrow one, l is 32-bit, I64/I32/I size prefixes, %p prints all pointer digits.
#include <bit>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "core/text.h"

namespace kav {
namespace {

// Same layout as the kernel's counted strings, for %Z and %wZ.
struct CountedNarrow {
    // Length counts bytes, not characters, and excludes any terminator. The %Z case reads exactly
    // that many chars from Buffer, which therefore needs no terminating zero.
    USHORT Length;
    USHORT MaximumLength;
    char* Buffer;
};

// Caps width and precision: a runaway field would only exhaust memory.
constexpr int kMaxField = 1 << 20;

// Works on its own copy of the caller's va_list, so the caller's list does not advance and can be
// formatted again. Copying is deleted because each va_copy must be paired with exactly one va_end.
class VaReader {
public:
    explicit VaReader(va_list args) { va_copy(m_ap, args); }
    ~VaReader() { va_end(m_ap); }
    VaReader(const VaReader&) = delete;
    VaReader& operator=(const VaReader&) = delete;
    template <class T>
    T Next() {
        // T must be a type that survives default argument promotion, such as int, double,
        // ULONGLONG or a pointer. Callers needing a char or short ask for int and narrow it
        // themselves.
        return va_arg(m_ap, T);
    }

private:
    va_list m_ap;
};

// Arguments from an array of pointer-sized values (message inserts); past the end reads 0.
class ArrayReader {
public:
    // Only the pointer is kept, so the array must outlive the reader.
    ArrayReader(const ULONG_PTR* args, size_t count) : m_args(args), m_count(count) {}
    template <class T>
    T Next() {
        // A missing argument reads as 0, so %d prints 0 and %s prints "(null)". Integers keep the
        // low bits of their slot, while a double is taken from the slot's raw bits, not converted
        // from its integer value.
        ULONG_PTR v = m_next < m_count ? m_args[m_next] : 0;
        ++m_next;
        if constexpr (std::is_pointer_v<T>)
            return reinterpret_cast<T>(v);
        else if constexpr (std::is_floating_point_v<T>)
            return std::bit_cast<double>(static_cast<ULONGLONG>(v));
        else
            return static_cast<T>(v);
    }

private:
    const ULONG_PTR* m_args;
    size_t m_count;
    size_t m_next = 0;
};

// ReadInteger treats Default and Long32 alike as 32 bits, and Long64 and Ptr alike as 64 bits.
enum class Size { Default, Char, Short, Long32, Long64, Ptr };

struct Spec {
    bool left = false, plus = false, space = false, zero = false, alt = false;
    int width = 0;
    // -1 means no precision was given, which differs from 0: "%d" prints the value 0 as "0",
    // "%.0d" prints nothing for it.
    int precision = -1;
    Size size = Size::Default;
    bool narrowPrefix = false;  // h on c/s
    bool widePrefix = false;    // l or w on c/s
    char conv = 0;
};

// Appends to a string owned by the caller. C is the output unit, so field widths are measured in
// char16_t units or in bytes, after any conversion of the argument.
template <class C>
struct Out {
    std::basic_string<C>& s;

    void Pad(size_t n, C c) { s.append(n, c); }
    void Ascii(const char* text, size_t n) {
        // Going through unsigned char keeps a byte above 0x7F from being sign-extended into a
        // 0xFFxx unit.
        for (size_t i = 0; i < n; ++i) s.push_back(static_cast<C>(static_cast<unsigned char>(text[i])));
    }
    // Appends `body` (already in C units) justified in the field.
    void Field(const Spec& spec, const std::basic_string<C>& body) {
        // The sizes are compared before subtracting because the difference is unsigned and would
        // wrap for a body wider than its field. Width 5 with "ab" gives a pad of 3.
        size_t pad =
            spec.width > 0 && static_cast<size_t>(spec.width) > body.size() ? spec.width - body.size() : 0;
        // The zero flag applies to strings too: "%05s" with "ab" gives "000ab". Left-justified
        // fields are filled with spaces, whatever the flag says.
        if (!spec.left) Pad(pad, spec.zero ? C('0') : C(' '));
        s += body;
        if (spec.left) Pad(pad, C(' '));
    }
};

// The unnamed last parameter only selects the overload by output unit; callers pass a null pointer
// and it is never read. Overloads that change width convert between UTF-8 and UTF-16, the others
// copy the units unchanged.
std::u16string ToUnits(const char* p, size_t n, char16_t*) {
    return Utf8ToUtf16(std::string_view(p, n));
}
std::u16string ToUnits(const char16_t* p, size_t n, char16_t*) {
    return std::u16string(p, n);
}
std::string ToUnits(const char* p, size_t n, char*) {
    return std::string(p, n);
}
std::string ToUnits(const char16_t* p, size_t n, char*) {
    return Utf16ToUtf8(std::u16string_view(p, n));
}

template <class S>
size_t BoundedLength(const S* p, int precision) {
    // The precision is tested before p[n] is read, so "%.4s" looks at no more than four units and
    // works on a buffer without a terminator.
    size_t n = 0;
    while ((precision < 0 || n < static_cast<size_t>(precision)) && p[n]) ++n;
    return n;
}

// Precision limits the units read from the argument, while width applies to the converted text. A
// null pointer is replaced before measuring, so "%.3s" with null gives "(nu".
template <class C, class S>
void EmitString(Out<C>& out, const Spec& spec, const S* p) {
    // Spelled out unit by unit because S may be char or char16_t, and no single string literal
    // serves both.
    static const S kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (!p) p = kNull;
    size_t n = BoundedLength(p, spec.precision);
    out.Field(spec, ToUnits(p, n, static_cast<C*>(nullptr)));
}

// Builds sign, prefix, precision zeros and digits as ASCII, then widens the result to C units. The
// spec is taken by value because the zero flag is cleared before the field is justified.
template <class C>
void EmitInteger(Out<C>& out, Spec spec, ULONGLONG magnitude, bool negative, bool isSigned) {
    // The longest case is a 64-bit value in octal, 22 digits. Zeros asked for by the precision go
    // into body, so they cannot overrun this array.
    char digits[72];
    int n = 0;
    unsigned base = spec.conv == 'o'                                             ? 8
                    : (spec.conv == 'x' || spec.conv == 'X' || spec.conv == 'p') ? 16
                                                                                 : 10;
    const char* alphabet = (spec.conv == 'X' || spec.conv == 'p') ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits come out lowest first and are reversed when copied. A magnitude of 0 yields none; the
    // default precision of 1 then supplies the single "0".
    for (ULONGLONG v = magnitude; v; v /= base) digits[n++] = alphabet[v % base];
    int precision = spec.precision < 0 ? 1 : spec.precision;
    // The alternate octal form gets its leading zero by raising the precision one past the digit
    // count: 8 has the digits "10", so the precision becomes 3 and the result is "010".
    if (spec.conv == 'o' && spec.alt && (n == 0 || precision <= n)) precision = n + 1;
    std::string body;
    if (isSigned) {
        if (negative)
            body.push_back('-');
        else if (spec.plus)
            body.push_back('+');
        else if (spec.space)
            body.push_back(' ');
    }
    // Zero gets no prefix, so "%#x" of 0 prints "0".
    if (spec.alt && magnitude && (spec.conv == 'x' || spec.conv == 'X'))
        body += spec.conv == 'x' ? "0x" : "0X";
    // Marks where zero padding is inserted. For "%06d" of -42 the body "-42" is three short, and
    // the zeros go in at index 1 to give "-00042".
    size_t prefix = body.size();
    if (n < precision) body.append(precision - n, '0');
    while (n) body.push_back(digits[--n]);
    // Zero padding goes between the sign or prefix and the digits; a precision turns it off.
    if (spec.zero && !spec.left && spec.precision < 0 && spec.width > 0 &&
        body.size() < static_cast<size_t>(spec.width))
        body.insert(prefix, spec.width - body.size(), '0');
    // From here on only spaces may pad. Without this, "%08.3d" of 5 would be filled with zeros by
    // Field instead of giving five spaces and "005".
    spec.zero = false;
    std::basic_string<C> units;
    for (char c : body) units.push_back(static_cast<C>(c));
    out.Field(spec, units);
}

// Rebuilds the conversion as a narrow format and leaves rounding, sign and padding to snprintf,
// then widens the text. Field is not used because the width has already been applied.
template <class C>
void EmitFloat(Out<C>& out, const Spec& spec, double value) {
    // At most 11 chars are used: the percent sign, five flags, "*.*", the conversion and the
    // terminator.
    char fmt[32];
    char* f = fmt;
    *f++ = '%';
    if (spec.left) *f++ = '-';
    if (spec.plus) *f++ = '+';
    if (spec.space) *f++ = ' ';
    if (spec.zero) *f++ = '0';
    if (spec.alt) *f++ = '#';
    *f++ = '*';
    *f++ = '.';
    *f++ = '*';
    *f++ = spec.conv;
    *f = 0;
    // A negative precision passed through '*' counts as omitted, which lets %a print as many
    // digits as the value needs. The other conversions get the usual 6.
    int precision = spec.precision < 0 ? (spec.conv == 'a' || spec.conv == 'A' ? -1 : 6) : spec.precision;
    // The first call only measures and the second writes. Both must receive the same arguments, or
    // the measured length would not match the text.
    int n = std::snprintf(nullptr, 0, fmt, spec.width, precision, value);
    if (n <= 0) return;
    // The extra char holds the terminator that snprintf writes; it is not copied to the output.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), fmt, spec.width, precision, value);
    out.Ascii(text.data(), static_cast<size_t>(n));
}

// Reads an integer argument of the spec's size; returns the magnitude and sign.
template <class Reader>
ULONGLONG ReadInteger(Reader& args, const Spec& spec, bool isSigned, bool* negative) {
    *negative = false;
    LONGLONG sv = 0;
    ULONGLONG uv = 0;
    switch (spec.size) {
        case Size::Char:
            // Small types arrive promoted to int and are cut back here. With hh, 511 becomes -1
            // for %d and 255 for %u.
            sv = static_cast<signed char>(args.template Next<int>());
            uv = static_cast<unsigned char>(sv);
            break;
        case Size::Short:
            sv = static_cast<short>(args.template Next<int>());
            uv = static_cast<unsigned short>(sv);
            break;
        case Size::Long64:
        case Size::Ptr:
            uv = args.template Next<ULONGLONG>();
            sv = static_cast<LONGLONG>(uv);
            break;
        default:  // int, and l: long is 32-bit on Windows
            sv = args.template Next<int>();
            // Passing through UINT32 stops sign extension into the upper half: "%x" of -1 prints
            // eight f digits, not sixteen.
            uv = static_cast<UINT32>(sv);
            break;
    }
    if (!isSigned) return uv;
    if (sv < 0) {
        *negative = true;
        // Negating in unsigned arithmetic also covers the lowest LONGLONG, whose magnitude 2^63
        // does not fit in a signed value.
        return 0 - static_cast<ULONGLONG>(sv);
    }
    return static_cast<ULONGLONG>(sv);
}

// Parses flags, width, precision and size after '%'. Returns the position of the conversion
// character (or of the terminator when the format ends early).
template <class C, class Reader>
const C* ParseSpec(const C* p, Reader& args, Spec& spec) {
    // Flags may come in any order and repeat. A leading '0' is taken here as a flag, so "%08d"
    // means the zero flag and width 8.
    for (;; ++p) {
        if (*p == '-')
            spec.left = true;
        else if (*p == '+')
            spec.plus = true;
        else if (*p == ' ')
            spec.space = true;
        else if (*p == '0')
            spec.zero = true;
        else if (*p == '#')
            spec.alt = true;
        else
            break;
    }
    if (*p == '*') {
        // A '*' takes its int from the arguments at once, so the order is width, precision, then
        // the value itself.
        int w = args.template Next<int>();
        if (w < 0) {
            spec.left = true;
            // Negating INT32_MIN would overflow, so it is replaced by the cap. Any other negative
            // width turns into left justification: -10 means left, width 10.
            w = w == INT32_MIN ? kMaxField : -w;
        }
        spec.width = w > kMaxField ? kMaxField : w;
        ++p;
    } else {
        // The limit is tested before multiplying, so the largest possible result is 1048575 * 10 +
        // 9, well within an int however many digits follow.
        for (; *p >= '0' && *p <= '9'; ++p)
            spec.width = spec.width >= kMaxField ? kMaxField : spec.width * 10 + (*p - '0');
    }
    if (*p == '.') {
        ++p;
        // A dot with no digits after it means precision 0, so "%.s" prints an empty string.
        spec.precision = 0;
        if (*p == '*') {
            int prec = args.template Next<int>();
            // A negative precision argument counts as none given, as if the dot were absent.
            spec.precision = prec < 0 ? -1 : (prec > kMaxField ? kMaxField : prec);
            ++p;
        } else {
            for (; *p >= '0' && *p <= '9'; ++p)
                spec.precision = spec.precision >= kMaxField ? kMaxField : spec.precision * 10 + (*p - '0');
        }
    }
    switch (*p) {
        case 'h':
            ++p;
            // The conversion character is not known yet, so both meanings of h are recorded: the
            // narrow flag is used by c and s, the size by integers.
            spec.narrowPrefix = true;
            spec.size = Size::Short;
            if (*p == 'h') {
                ++p;
                spec.size = Size::Char;
            }
            break;
        case 'l':
            ++p;
            spec.widePrefix = true;
            spec.size = Size::Long32;
            if (*p == 'l') {
                ++p;
                // Only a single l makes a string wide; "%lls" falls back to the format's own rule.
                spec.widePrefix = false;
                spec.size = Size::Long64;
            }
            break;
        case 'w':
            ++p;
            // The size stays unchanged, so "%wd" still reads a 32-bit int. The flag matters for c,
            // s and Z.
            spec.widePrefix = true;
            break;
        case 'L':
            ++p;
            spec.size = Size::Long64;
            break;
        case 'j':
        case 'z':
        case 't':
            ++p;
            spec.size = Size::Long64;
            break;
        case 'I':
            ++p;
            if (p[0] == '6' && p[1] == '4') {
                p += 2;
                spec.size = Size::Long64;
            } else if (p[0] == '3' && p[1] == '2') {
                p += 2;
                spec.size = Size::Long32;
            } else {
                spec.size = Size::Ptr;
            }
            break;
        default:
            break;
    }
    // Units outside ASCII become '?' rather than being truncated, since U+0164 would otherwise
    // shrink to 0x64 and pass for 'd'. The terminator also maps to '?', which leads Format to its
    // default case.
    spec.conv = *p > 0 && *p < 0x80 ? static_cast<char>(*p) : '?';
    return p;
}

// Whether a %c/%s argument is wide. `formatIsWide` flips the meaning of the upper-case forms.
bool ArgumentIsWide(const Spec& spec, bool formatIsWide) {
    // An explicit prefix overrides both the format's width and the letter's case, and h wins over
    // l or w. Without a prefix, %S is narrow in a wide format and wide in a narrow one.
    if (spec.narrowPrefix) return false;
    if (spec.widePrefix) return true;
    bool upper = spec.conv == 'S' || spec.conv == 'C';
    return formatIsWide != upper;
}

// Copies plain text and hands each '%' to ParseSpec, which leaves p on the conversion character;
// the loop's own increment then steps over it. Output is appended, so earlier content of s stays.
template <class C, class Reader>
void Format(std::basic_string<C>& s, const C* format, Reader& args) {
    constexpr bool kWide = sizeof(C) == 2;
    Out<C> out{s};
    if (!format) return;
    for (const C* p = format; *p; ++p) {
        if (*p != '%') {
            s.push_back(*p);
            continue;
        }
        // Kept so that an unrecognised conversion can be copied out with its flags and width
        // exactly as written.
        const C* start = p;
        Spec spec;
        p = ParseSpec(p + 1, args, spec);
        switch (spec.conv) {
            case 'd':
            case 'i': {
                bool negative;
                ULONGLONG m = ReadInteger(args, spec, true, &negative);
                EmitInteger(out, spec, m, negative, true);
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                bool negative;
                ULONGLONG m = ReadInteger(args, spec, false, &negative);
                EmitInteger(out, spec, m, false, false);
                break;
            }
            case 'p': {
                Spec ptr = spec;
                // Two digits per byte: with 8-byte pointers, null prints as sixteen zeros. This
                // replaces any precision in the format, and clearing alt below makes sure no "0x"
                // appears.
                ptr.precision = static_cast<int>(sizeof(void*) * 2);
                ptr.alt = false;
                EmitInteger(out, ptr, reinterpret_cast<uintptr_t>(args.template Next<void*>()), false, false);
                break;
            }
            case 'c':
            case 'C': {
                int v = args.template Next<int>();
                if (ArgumentIsWide(spec, kWide)) {
                    char16_t ch[2] = {static_cast<char16_t>(v), 0};
                    Spec one = spec;
                    one.precision = -1;
                    // The length is passed as 1 rather than measured, so a character of value 0 is
                    // still written. In narrow output one character may become several UTF-8
                    // bytes, and the width counts those bytes.
                    out.Field(one, ToUnits(ch, 1, static_cast<C*>(nullptr)));
                } else {
                    char ch[2] = {static_cast<char>(v), 0};
                    // The byte value becomes the unit directly, so 0xE9 gives U+00E9. It does not
                    // go through the UTF-8 conversion, where a lone byte above 0x7F is not a valid
                    // sequence.
                    std::basic_string<C> unit(1, static_cast<C>(static_cast<unsigned char>(ch[0])));
                    out.Field(spec, unit);
                }
                break;
            }
            case 's':
            case 'S':
                if (ArgumentIsWide(spec, kWide))
                    EmitString(out, spec, args.template Next<const char16_t*>());
                else
                    EmitString(out, spec, args.template Next<const char*>());
                break;
            case 'Z': {
                // Counted strings: %wZ a UNICODE_STRING, %Z an ANSI_STRING.
                if (spec.widePrefix) {
                    auto us = args.template Next<const UNICODE_STRING*>();
                    if (!us || !us->Buffer) {
                        EmitString(out, spec, static_cast<const char16_t*>(nullptr));
                    } else {
                        // Length is in bytes, so it is halved to get units. A precision can only
                        // shorten the string, never read beyond the counted length.
                        size_t n = us->Length / sizeof(WCHAR);
                        if (spec.precision >= 0 && n > static_cast<size_t>(spec.precision))
                            n = spec.precision;
                        out.Field(spec, ToUnits(us->Buffer, n, static_cast<C*>(nullptr)));
                    }
                } else {
                    auto as = args.template Next<const CountedNarrow*>();
                    if (!as || !as->Buffer) {
                        EmitString(out, spec, static_cast<const char*>(nullptr));
                    } else {
                        size_t n = as->Length;
                        if (spec.precision >= 0 && n > static_cast<size_t>(spec.precision))
                            n = spec.precision;
                        out.Field(spec, ToUnits(as->Buffer, n, static_cast<C*>(nullptr)));
                    }
                }
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                // Size prefixes have no effect here; the argument is read as a double even with L,
                // as long double is the same as double on Windows.
                EmitFloat(out, spec, args.template Next<double>());
                break;
            case 'n':
                // Disabled in the Windows runtime; the argument is consumed and nothing is written.
                args.template Next<void*>();
                break;
            case '%':
                s.push_back('%');
                break;
            default:
                // Unknown or truncated conversion: copied as written.
                if (!*p) {
                    // The return is needed because the loop's increment would step past the
                    // terminator. A format ending in a lone '%', such as "50%", keeps it in the
                    // output.
                    s.append(start, p);
                    return;
                }
                // No argument is consumed for the unknown conversion itself, so the next valid one
                // reads the argument that would have belonged to it.
                s.append(start, p + 1);
                break;
        }
    }
}

}  // namespace

// Appends to out without clearing it. The caller still owns args and must call va_end on it.
void AppendFormatV(std::u16string& out, const WCHAR* format, va_list args) {
    VaReader reader(args);
    Format(out, format, reader);
}

void AppendFormatV(std::string& out, const char* format, va_list args) {
    VaReader reader(args);
    Format(out, format, reader);
}

// Each conversion, and each '*', takes one array slot, whatever its size prefix.
void AppendFormatArray(std::u16string& out, const WCHAR* format, const ULONG_PTR* args, size_t count) {
    ArrayReader reader(args, count);
    Format(out, format, reader);
}

std::u16string FormatW(const WCHAR* format, ...) {
    std::u16string s;
    va_list args;
    va_start(args, format);
    AppendFormatV(s, format, args);
    va_end(args);
    return s;
}

std::string FormatA(const char* format, ...) {
    std::string s;
    va_list args;
    va_start(args, format);
    AppendFormatV(s, format, args);
    va_end(args);
    return s;
}

}  // namespace kav

// ---- C runtime formatted output --------------------------------------------------------------------
int vswprintf_s(WCHAR* buffer, size_t sizeOfBuffer, const WCHAR* format, va_list args) {
    if (!buffer || sizeOfBuffer == 0) return -1;
    if (!format) {
        buffer[0] = 0;
        return -1;
    }
    std::u16string s;
    kav::AppendFormatV(s, format, args);
    // Sizes are in characters and include the terminator: a buffer of 4 takes "abc" but refuses
    // "abcd". An overlong result leaves an empty string, not a cut one. Formatting into s first
    // also lets an argument point into buffer.
    if (s.size() + 1 > sizeOfBuffer) {
        buffer[0] = 0;
        return -1;
    }
    std::memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return static_cast<int>(s.size());
}

int swprintf_s(WCHAR* buffer, size_t sizeOfBuffer, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vswprintf_s(buffer, sizeOfBuffer, format, args);
    va_end(args);
    return n;
}

int _vsnwprintf_s(WCHAR* buffer, size_t sizeOfBuffer, size_t count, const WCHAR* format, va_list args) {
    if (!buffer || sizeOfBuffer == 0) return -1;
    if (!format) {
        buffer[0] = 0;
        return -1;
    }
    std::u16string s;
    kav::AppendFormatV(s, format, args);
    bool cut = false;
    // count excludes the terminator. Cutting to count comes first, and the shortened text must
    // then still fit the buffer.
    if (count != _TRUNCATE && s.size() > count) {
        s.resize(count);
        cut = true;
    }
    if (s.size() + 1 > sizeOfBuffer) {
        // With "abcdef" and a buffer of 4, a count of 10 leaves an empty string, whereas _TRUNCATE
        // keeps "abc". Both return -1.
        if (count != _TRUNCATE) {
            buffer[0] = 0;
            return -1;
        }
        s.resize(sizeOfBuffer - 1);
        cut = true;
    }
    std::memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return cut ? -1 : static_cast<int>(s.size());
}

int _snwprintf_s(WCHAR* buffer, size_t sizeOfBuffer, size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf_s(buffer, sizeOfBuffer, count, format, args);
    va_end(args);
    return n;
}

int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
    std::u16string s;
    kav::AppendFormatV(s, format, args);
    // A null buffer with count 0 asks for the length only.
    if (!buffer) return count == 0 ? static_cast<int>(s.size()) : -1;
    // Text longer than count fills the buffer completely and gets no terminator, so a caller that
    // gets -1 must not treat the buffer as a finished string.
    if (s.size() > count) {
        std::memcpy(buffer, s.data(), count * sizeof(WCHAR));
        return -1;
    }
    std::memcpy(buffer, s.data(), s.size() * sizeof(WCHAR));
    // Text of exactly count characters also stays unterminated, yet its length is returned as
    // success.
    if (s.size() < count) buffer[s.size()] = 0;
    return static_cast<int>(s.size());
}

int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf(buffer, count, format, args);
    va_end(args);
    return n;
}

int _vscwprintf(const WCHAR* format, va_list args) {
    if (!format) return -1;
    std::u16string s;
    kav::AppendFormatV(s, format, args);
    // The terminator is not counted, so a caller sizing a buffer from this needs one character
    // more.
    return static_cast<int>(s.size());
}

int _scwprintf(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vscwprintf(format, args);
    va_end(args);
    return n;
}

// wsprintfW writes at most 1024 characters including the terminator and has no floating point.
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
    if (!buffer || !format) return 0;
    std::u16string s;
    va_list args;
    va_start(args, format);
    kav::AppendFormatV(s, format, args);
    va_end(args);
    // 1023 characters plus the terminator make up the 1024 limit. The buffer's size is not passed
    // in, so the caller must provide room for whatever its format can produce up to that limit.
    if (s.size() > 1023) s.resize(1023);
    std::memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return static_cast<int>(s.size());
}

int vswprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
    if (!buffer || count == 0 || !format) return -1;
    std::u16string s;
    kav::AppendFormatV(s, format, args);
    // count includes the terminator. With count 4, "abcdef" leaves "abc" and returns -1; unlike
    // vswprintf_s, the cut text is kept, and StringCchVPrintfW relies on that.
    bool fits = s.size() < count;
    size_t n = fits ? s.size() : count - 1;
    std::memcpy(buffer, s.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
    return fits ? static_cast<int>(n) : -1;
}

int swprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vswprintf(buffer, count, format, args);
    va_end(args);
    return n;
}

// ---- Safe formatted output ----------------------------------------------------------------------
HRESULT StringCchVPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, va_list argList) {
    // A size out of range is rejected before anything is written, so the destination keeps its old
    // content.
    if (!pszDest || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    if (!pszFormat) {
        pszDest[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    // On overflow the destination still holds as much text as fits, terminated; the error code is
    // what tells the caller it was cut.
    return vswprintf(pszDest, cchDest, pszFormat, argList) < 0 ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    HRESULT hr = StringCchVPrintfW(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return hr;
}

HRESULT StringCbPrintfW(LPWSTR pszDest, size_t cbDest, LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    // The byte size is rounded down to whole characters: 9 bytes allow 4 characters with the
    // terminator, and 0 or 1 byte becomes 0, which is refused as an invalid parameter.
    HRESULT hr = StringCchVPrintfW(pszDest, cbDest / sizeof(WCHAR), pszFormat, args);
    va_end(args);
    return hr;
}
