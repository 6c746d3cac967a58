// The Windows printf formatter: a table of formats with their expected output, and the buffer rules
// of the C runtime's wide sprintf family.
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/text.h"

namespace {

// Each row's actual text is formatted while the table is being built, so by the time the loop runs
// it only compares finished strings.
struct FormatCase {
    const char* format;  // shown on failure
    std::u16string actual;
    std::u16string expected;
};

// Both sides are converted to UTF-8 before comparison, so a failing row prints as readable text.
std::string U8(const std::u16string& s) {
    return kav::Utf16ToUtf8(s);
}

TEST(FormatTest, WideFormatsMatchWindowsOutput) {
    // These values show up a wrong argument width or sign: 4000000000 read as signed 32-bit would
    // print -294967296, big lies above the signed 64-bit maximum, and neg64 and sz do not fit in
    // 32 bits.
    const DWORD dw = 4000000000u;
    const ULONGLONG big = 18000000000000000000ull;
    const LONGLONG neg64 = -9000000000LL;
    const size_t sz = 123456789012ull;
    // The lengths count bytes, not characters: 6 bytes are three WCHARs, so %wZ must stop at "abc"
    // although the buffer goes on.
    UNICODE_STRING us = {6, 6, const_cast<PWSTR>(u"abcdef")};
    // Some rows turn on narrowing or on flags that interact. %hd keeps 16 bits, so 65537 gives 1
    // and 65538 under %hu gives 2; %hhu keeps 8, so 258 gives 2. A precision cancels the 0 flag,
    // so %08.3d of 7 is padded with spaces before 007, and %.0d of 0 prints nothing.
    const FormatCase cases[] = {
        {"%s wide", kav::FormatW(u"[%s]", u"wide"), u"[wide]"},
        {"%S narrow", kav::FormatW(u"[%S]", "narrow"), u"[narrow]"},
        {"%ls %hs %ws", kav::FormatW(u"%ls|%hs|%ws", u"a", "b", u"c"), u"a|b|c"},
        {"%S utf-8", kav::FormatW(u"%S", "\xC3\x84rger"), u"\u00C4rger"},
        {"%s null",
         kav::FormatW(u"%s|%S", static_cast<const WCHAR*>(nullptr), static_cast<const char*>(nullptr)),
         u"(null)|(null)"},
        {"%d %i", kav::FormatW(u"%d %i %d", -42, 7, INT32_MIN), u"-42 7 -2147483648"},
        {"%u of -1", kav::FormatW(u"%u", -1), u"4294967295"},
        {"%lu DWORD", kav::FormatW(u"%lu", dw), u"4000000000"},
        {"%ld is 32-bit", kav::FormatW(u"%ld %lx", static_cast<LONG>(-5), static_cast<ULONG>(0xDEADBEEF)),
         u"-5 deadbeef"},
        {"%x %X", kav::FormatW(u"%x %X", 0xABCDEFu, 0xABCDEFu), u"abcdef ABCDEF"},
        {"%08x", kav::FormatW(u"%08x|%08X", 0x1Fu, 0x80070005u), u"0000001f|80070005"},
        {"%#x %#o", kav::FormatW(u"%#x %#X %#o %#x", 255u, 255u, 8u, 0u), u"0xff 0XFF 010 0"},
        {"%o", kav::FormatW(u"%o", 8u), u"10"},
        {"%I64u %I64d", kav::FormatW(u"%I64u %I64d", big, neg64), u"18000000000000000000 -9000000000"},
        {"%I64x", kav::FormatW(u"%I64x %I64X", 0x123456789ABCDEFull, 0xFull), u"123456789abcdef F"},
        {"%Iu %Id", kav::FormatW(u"%Iu %Id", sz, static_cast<INT_PTR>(-3)), u"123456789012 -3"},
        {"%I32u", kav::FormatW(u"%I32u", 7u), u"7"},
        {"%llu %lld", kav::FormatW(u"%llu %lld", big, neg64), u"18000000000000000000 -9000000000"},
        {"%zu", kav::FormatW(u"%zu", sz), u"123456789012"},
        {"%hd %hu %hhu", kav::FormatW(u"%hd %hu %hhu", 65537, 65535 + 3, 258), u"1 2 2"},
        {"%c wide", kav::FormatW(u"%c%c", u'A', u'\u00DF'), u"A\u00DF"},
        {"%C narrow", kav::FormatW(u"%C%hc%lc%wc", 'x', 'y', u'z', u'\u0416'), u"xyz\u0416"},
        {"%p", kav::FormatW(u"%p", reinterpret_cast<void*>(0x12FF7C)), u"000000000012FF7C"},
        {"%p null", kav::FormatW(u"%p", nullptr), u"0000000000000000"},
        {"flags + space", kav::FormatW(u"%+d|% d|%+d|% d", 5, 5, -5, -5), u"+5| 5|-5|-5"},
        {"width", kav::FormatW(u"[%5d][%-5d][%05d][%-05d]", 42, 42, -42, 42),
         u"[   42][42   ][-0042][42   ]"},
        {"precision on ints", kav::FormatW(u"[%.3d][%5.3d][%.0d][%08.3d]", 7, -7, 0, 7),
         u"[007][ -007][][     007]"},
        {"star width and precision",
         kav::FormatW(u"[%*d][%-*d][%.*s][%*.*s]", 4, 1, 4, 2, 2, u"abcdef", 5, 1, u"xyz"),
         u"[   1][2   ][ab][    x]"},
        {"negative star width", kav::FormatW(u"[%*d]", -4, 9), u"[9   ]"},
        {"string width", kav::FormatW(u"[%6s][%-6s][%.2s][%S]", u"abc", u"abc", u"abc", ""),
         u"[   abc][abc   ][ab][]"},
        {"%%", kav::FormatW(u"100%% %d%%", 5), u"100% 5%"},
        {"floats", kav::FormatW(u"%f %.2f %e %g %G", 1.5, 2.346, 12345.678, 0.0001, 1e20),
         u"1.500000 2.35 1.234568e+04 0.0001 1E+20"},
        {"float width", kav::FormatW(u"[%8.3f][%-8.1f][%+.1f][%08.2f]", 3.14159, 2.0, 1.0, -1.5),
         u"[   3.142][2.0     ][+1.0][-0001.50]"},
        {"%wZ", kav::FormatW(u"<%wZ>", &us), u"<abc>"},
        {"unknown conversion kept", kav::FormatW(u"a%yb"), u"a%yb"},
        {"trailing percent kept", kav::FormatW(u"end%"), u"end%"},
        {"mixed", kav::FormatW(u"User %s (SID %S) error %lu: 0x%08X", u"alice", "S-1-5-21", 5ul, 0x80070005u),
         u"User alice (SID S-1-5-21) error 5: 0x80070005"},
    };
    for (const auto& c : cases) EXPECT_EQ(U8(c.expected), U8(c.actual)) << c.format;
}

TEST(FormatTest, NarrowFormatSwapsStringKinds) {
    // In the narrow formatter plain %s takes a char string and %S a wide one, the reverse of
    // FormatW, while %ls and %hs mean the same in both. The wide U+00C4 comes out as its two UTF-8
    // bytes.
    EXPECT_EQ(kav::FormatA("%s|%S|%ls|%hs", "n", u"w", u"\u00C4", "h"), "n|w|\xC3\x84|h");
    EXPECT_EQ(kav::FormatA("%c%C", 'a', u'b'), "ab");
    EXPECT_EQ(kav::FormatA("%08lX %I64d", 0xBEEFu, -1LL), "0000BEEF -1");
}

TEST(FormatTest, SwprintfSFailsWithEmptyBufferWhenTooSmall) {
    WCHAR buf[8];
    // The array form takes the size, 8, from the buffer's type.
    EXPECT_EQ(swprintf_s(buf, u"%d-%s", 12, u"ab"), 5);
    EXPECT_EQ(std::u16string(buf), u"12-ab");
    // Eight characters and the terminator need nine places, so the call fails and empties the
    // buffer instead of keeping a cut text.
    EXPECT_EQ(swprintf_s(buf, 8, u"%s", u"12345678"), -1);
    EXPECT_EQ(buf[0], 0);
    // Seven characters and the terminator fill the buffer exactly, the longest text that succeeds.
    EXPECT_EQ(swprintf_s(buf, 8, u"%s", u"1234567"), 7);
}

TEST(FormatTest, SnwprintfSCountAndTruncate) {
    WCHAR buf[6];
    // With _TRUNCATE the text is cut to five characters plus the terminator, and -1 reports the
    // cut.
    EXPECT_EQ(_snwprintf_s(buf, _TRUNCATE, u"%s", u"abcdefgh"), -1);
    EXPECT_EQ(std::u16string(buf), u"abcde");
    // A count of 3 is below the buffer size, so three characters are kept and terminated; the
    // result is still -1 because text was lost.
    EXPECT_EQ(_snwprintf_s(buf, 6, 3, u"%s", u"abcdefgh"), -1);
    EXPECT_EQ(std::u16string(buf), u"abc");
    // Here the count of 10 allows more than the buffer holds, so the overflow empties it rather
    // than truncating.
    EXPECT_EQ(_snwprintf_s(buf, 6, 10, u"%s", u"abcdefgh"), -1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(_snwprintf_s(buf, _TRUNCATE, u"%d", 42), 2);
    EXPECT_EQ(std::u16string(buf), u"42");
}

TEST(FormatTest, SnwprintfLeavesNoTerminatorWhenFull) {
    WCHAR buf[4] = {u'x', u'x', u'x', u'x'};
    // Four characters fill the buffer with no terminator, which is why the next check passes the
    // length explicitly.
    EXPECT_EQ(_snwprintf(buf, 4, u"%s", u"abcd"), 4);
    EXPECT_EQ(std::u16string(buf, 4), u"abcd");
    EXPECT_EQ(_snwprintf(buf, 4, u"%s", u"abcdef"), -1);
    // A shorter text does get its terminator, so the buffer can be read as a plain string again.
    EXPECT_EQ(_snwprintf(buf, 4, u"%s", u"ab"), 2);
    EXPECT_EQ(std::u16string(buf), u"ab");
    // _scwprintf writes nothing and returns the length needed, here the padded width.
    EXPECT_EQ(_scwprintf(u"%5d", 1), 5);
}

TEST(FormatTest, CountedAndSafePrintfTruncateAndTerminate) {
    WCHAR buf[6];
    EXPECT_EQ(swprintf(buf, 6, u"%d", 12345), 5);
    // Six digits leave no place for the terminator: the result is -1, and the buffer holds the
    // first five, terminated.
    EXPECT_EQ(swprintf(buf, 6, u"%d", 123456), -1);
    EXPECT_EQ(std::u16string(buf), u"12345");
    EXPECT_EQ(StringCchPrintfW(buf, 6, u"%s", u"abc"), S_OK);
    EXPECT_EQ(std::u16string(buf), u"abc");
    // "abc-42" needs seven places with its terminator, so the call reports the shortage but keeps
    // the terminated start, unlike swprintf_s.
    EXPECT_EQ(StringCchPrintfW(buf, 6, u"%s-%d", u"abc", 42), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(buf), u"abc-4");
    // The Cb form takes its size in bytes, so sizeof is right here, where the Cch form takes 6
    // characters.
    EXPECT_EQ(StringCbPrintfW(buf, sizeof(buf), u"%u", 7u), S_OK);
    // A size of zero has no room even for a terminator and is refused as a bad parameter, not as a
    // short buffer.
    EXPECT_EQ(StringCchPrintfW(buf, 0, u"x"), STRSAFE_E_INVALID_PARAMETER);
}

}  // namespace
