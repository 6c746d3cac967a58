// The private-profile API (return-size rules, encodings, deletes) and the C runtime's wide file
// functions (text and binary modes, encodings) over the machine's paths.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "core/faultplan.h"
#include "files_test_util.h"

using namespace kav::files::testing;

namespace {

// Builds the string from a count rather than up to the first terminator, so lists with NUL
// characters between their entries compare whole; buf must hold at least n characters.
std::u16string Chars(const WCHAR* buf, DWORD n) {
    return std::u16string(buf, n);
}

class ProfileTest : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        // The blanks around "Name = value ", the quoted value and the empty line before [Beta] are
        // all deliberate: the tests below expect trimming, quote removal and an exact place for
        // added lines.
        ASSERT_TRUE(WriteText(m_ini,
                              "; settings\r\n[Alpha]\r\nName = value \r\nQuoted=\"  spaced  \"\r\n"
                              "\r\n[Beta]\r\nk1=v1\r\nk2=v2\r\n"));
    }
    // ReadText hands back the carriage returns too, so every expected text has to spell out its
    // \r\n pairs.
    std::string Bytes() {
        std::string s = ReadText(m_ini);
        return s;
    }
    const std::u16string m_ini = u"C:\\ProgramData\\app.ini";
};

}  // namespace

TEST_F(ProfileTest, ReturnSizesFollowTheWindowsRules) {
    WCHAR buf[64];
    // A null app asks for the section names and a null key for the key names of one section. Of
    // the 11 characters of "Alpha\0Beta\0", a size of 8 leaves room for 6, which is just
    // "Alpha\0".
    struct {
        const char16_t *app, *key, *def;
        // Passed as nSize, so it must not exceed the 64 characters of buf.
        DWORD size;
        DWORD result;
        // List entries are built with an explicit length, as a plain literal would end at its
        // first NUL: "Alpha\0Beta\0" counts 5 + 1 + 4 + 1 = 11.
        std::u16string content;
    } cases[] = {
        {u"alpha", u"NAME", nullptr, 64, 5, u"value"},
        {u"Alpha", u"Name", nullptr, 4, 3, u"val"},  // cut to nSize - 1
        {u"Alpha", u"Quoted", nullptr, 64, 10, u"  spaced  "},
        {u"Alpha", u"missing", u"def  ", 64, 3, u"def"},  // default without trailing blanks
        {u"Nope", u"x", nullptr, 64, 0, u""},
        {nullptr, nullptr, nullptr, 64, 11, std::u16string(u"Alpha\0Beta\0", 11)},
        {nullptr, nullptr, nullptr, 8, 6, std::u16string(u"Alpha\0", 6)},  // lists cut to nSize - 2
        {u"Beta", nullptr, nullptr, 64, 6, std::u16string(u"k1\0k2\0", 6)},
        {u"Beta", nullptr, nullptr, 5, 3, std::u16string(u"k1\0", 3)},
    };
    for (auto& c : cases) {
        // Filling the buffer with nonzero bytes first means that a terminator found afterwards was
        // written by this call and not left by the case before.
        std::memset(buf, 0x55, sizeof(buf));
        DWORD n = GetPrivateProfileStringW(c.app, c.key, c.def, buf, c.size, m_ini.c_str());
        EXPECT_EQ(n, c.result) << Narrow(c.app ? c.app : u"(null)") << "/"
                               << Narrow(c.key ? c.key : u"(null)");
        EXPECT_EQ(Chars(buf, n), c.content);
        // The returned count leaves out the final terminator, so that terminator sits at index n.
        EXPECT_EQ(buf[n], 0);
        // The check on n keeps n - 1 from wrapping around when a list comes back empty.
        if (!c.key && n > 0) {
            EXPECT_EQ(buf[n - 1], 0);  // lists end with two terminators, cut or not
        }
    }
    // The section call returns whole key=value lines, each with its terminator: 6 + 6 = 12
    // characters.
    DWORD n = GetPrivateProfileSectionW(u"beta", buf, 64, m_ini.c_str());
    EXPECT_EQ(Chars(buf, n), std::u16string(u"k1=v1\0k2=v2\0", 12));
    n = GetPrivateProfileSectionNamesW(buf, 64, m_ini.c_str());
    EXPECT_EQ(Chars(buf, n), std::u16string(u"Alpha\0Beta\0", 11));
    EXPECT_EQ(GetPrivateProfileIntW(u"Beta", u"nothing", 42, m_ini.c_str()), 42u);
}

TEST_F(ProfileTest, WritesUpdateDeleteAndKeepOtherLines) {
    // The line is replaced as a whole: "Name = value " becomes "name=new", with the key spelled as
    // the caller passed it and the blanks gone.
    ASSERT_WIN32_OK(WritePrivateProfileStringW(u"alpha", u"name", u"new", m_ini.c_str()));
    // A new key goes after the last line of its section that has text, so the empty line before
    // [Beta] stays below Added=1.
    ASSERT_WIN32_OK(WritePrivateProfileStringW(u"Alpha", u"Added", u"1", m_ini.c_str()));
    ASSERT_WIN32_OK(WritePrivateProfileStringW(u"Beta", u"k1", nullptr, m_ini.c_str()));
    // A section that does not exist yet is appended at the end of the file.
    ASSERT_WIN32_OK(WritePrivateProfileStringW(u"Gamma", u"g", u"3", m_ini.c_str()));
    EXPECT_EQ(Bytes(),
              "; settings\r\n[Alpha]\r\nname=new\r\nQuoted=\"  spaced  \"\r\nAdded=1\r\n\r\n"
              "[Beta]\r\nk2=v2\r\n[Gamma]\r\ng=3\r\n");
    // A null key removes the whole section, including the empty line that closed it, while the
    // comment above the section stays.
    ASSERT_WIN32_OK(WritePrivateProfileStringW(u"Alpha", nullptr, nullptr, m_ini.c_str()));
    EXPECT_EQ(Bytes(), "; settings\r\n[Beta]\r\nk2=v2\r\n[Gamma]\r\ng=3\r\n");
}

// Values set together leave the file exactly as the same WritePrivateProfileStringW calls in
// order do, with one replacement of the file, and none when they change nothing.
TEST_F(ProfileTest, ValuesWrittenTogetherLeaveWhatTheCallsInOrderLeave) {
    const char* const kStart =
        "; settings\r\n[Alpha]\r\nName = value \r\nQuoted=\"  spaced  \"\r\n\r\n[Beta]\r\nk1=v1\r\nk2=v2\r\n";
    const char* const kMissing = nullptr;
    struct Case {
        const char* name;
        const char* start;  // null: no file
        std::vector<PROFILE_VALUE_W> values;
        // Host renames expected from the batch call alone: 1 when the file is replaced, however
        // many values are in the batch, and 0 when the text would stay the same.
        uint64_t renames;
    } cases[] = {
        {"sets, adds and a new section",
         kStart,
         {{u"alpha", u"name", u"new"}, {u"Alpha", u"Added", u"1"}, {u"Gamma", u"g", u"3"}, {u"Gamma", u"g", u"4"}},
         1},
        {"a null key deletes its section, a later value makes it again",
         kStart,
         {{u"Beta", nullptr, nullptr}, {u"alpha", u"x", u"1"}, {u"beta", u"k9", u"9"}},
         1},
        {"a null string deletes its key", kStart, {{u"Beta", u"K1", nullptr}, {u"Alpha", u"quoted", nullptr}}, 1},
        {"deletes of what is not there change nothing",
         kStart,
         {{u"Beta", u"absent", nullptr}, {u"Absent", nullptr, nullptr}},
         0},
        {"a missing file is made", kMissing, {{u"S", u"a", u"1"}, {u"T", u"b", u"2"}, {u"S", u"c", u"3"}}, 1},
        {"a missing file stays missing when only deleted from", kMissing, {{u"S", u"a", nullptr}, {u"S", nullptr, nullptr}}, 0},
    };
    // Deletes first, so that a null start really leaves no file; the result is ignored because the
    // file may already be absent.
    auto reset = [&](const char* start) {
        DeleteFileW(m_ini.c_str());
        if (start) {
            ASSERT_TRUE(WriteText(m_ini, start));
        }
    };
    // Tells a missing file from an empty one, which would both look like no content otherwise.
    auto text = [&] { return GetFileAttributesW(m_ini.c_str()) == INVALID_FILE_ATTRIBUTES ? "(none)" : Bytes(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.start);
        // The reference run: the same values go through single calls, and their result is what the
        // batch has to match.
        for (const PROFILE_VALUE_W& v : c.values)
            ASSERT_WIN32_OK(WritePrivateProfileStringW(v.lpAppName, v.lpKeyName, v.lpString, m_ini.c_str()));
        const std::string oneByOne = text();
        // The batch must begin from the same file as the single calls, and this comes before the
        // plan is installed so that its own disk work is not counted.
        reset(c.start);
        // No fault is set on this plan; it serves only to count host operations, and holding it
        // here keeps the counts readable after it is uninstalled.
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        Machine().InstallFaults(plan);
        ASSERT_WIN32_OK(
            WritePrivateProfileValuesW(c.values.data(), static_cast<DWORD>(c.values.size()), m_ini.c_str()));
        Machine().InstallFaults(nullptr);
        EXPECT_EQ(text(), oneByOne);
        EXPECT_EQ(plan->Count(kav::core::HostOp::Rename), c.renames);
        EXPECT_TRUE(plan->DurabilityViolations().empty());
    }
    // A value without its section is refused before anything is written.
    reset(kStart);
    // The valid value comes first on purpose: if values were written as they are checked, k=v
    // would show up in the file below.
    const PROFILE_VALUE_W noSection[] = {{u"Alpha", u"k", u"v"}, {nullptr, u"k", u"v"}};
    EXPECT_WIN32_FAIL(WritePrivateProfileValuesW(noSection, 2, m_ini.c_str()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Bytes(), kStart);
}

// A kill at each disk change of one batch leaves the old file or the whole new one, never a file
// with some of the batch's values.
TEST_F(ProfileTest, KilledBatchLeavesTheOldOrTheNewFile) {
    const std::string oldText = "[s]\r\na=old\r\n";
    // One value of each kind: a changed key, a key added to an existing section and a key in a new
    // section.
    const PROFILE_VALUE_W values[] = {{u"s", u"a", u"new"}, {u"s", u"b", u"2"}, {u"t", u"c", u"3"}};
    const std::string newText = "[s]\r\na=new\r\nb=2\r\n[t]\r\nc=3\r\n";
    auto write = [&] { return WritePrivateProfileValuesW(values, 3, m_ini.c_str()); };
    ASSERT_TRUE(WriteText(m_ini, oldText));
    // A run without faults finds out how many disk changes the batch makes, which sets the range
    // of the loop below.
    auto counting = std::make_shared<kav::core::CFaultPlan>();
    Machine().InstallFaults(counting);
    ASSERT_WIN32_OK(write());
    Machine().InstallFaults(nullptr);
    ASSERT_EQ(Bytes(), newText);
    const uint64_t steps = counting->Count(kav::core::HostOp::AnyMutation);
    for (uint64_t at = 1; at <= steps; ++at) {
        SCOPED_TRACE(testing::Message() << "killed at change " << at << " of " << steps);
        // Each round starts from the old text, as the counted run did, so change number "at" falls
        // on the same step. Writing it before the plan is installed keeps it out of the numbering.
        ASSERT_TRUE(WriteText(m_ini, oldText));
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        plan->CrashAt(kav::core::HostOp::AnyMutation, at);
        Machine().InstallFaults(plan);
        const BOOL ok = write();
        // The plan has to go before the file is read back, as the read should show what is on disk
        // without a simulated crash in the way.
        Machine().InstallFaults(nullptr);
        const std::string text = Bytes();
        EXPECT_TRUE(text == oldText || text == newText) << "got: " << text;
        // A failed call may leave either text, but a call that reports success must have left the
        // new one.
        if (ok) {
            EXPECT_EQ(text, newText);
        }
        EXPECT_TRUE(plan->DurabilityViolations().empty());
    }
}

TEST_F(FilesTest, IniEncodingFollowsTheByteOrderMark) {
    // No mark: the ANSI code page, for reading and for files the API creates.
    ASSERT_WIN32_OK(WritePrivateProfileStringW(u"S", u"K", u"caf\u00e9 \u20ac \u4e2d", u"C:\\ansi.ini"));
    EXPECT_EQ(ReadText(u"C:\\ansi.ini"), "[S]\r\nK=caf\xe9 \x80 ?\r\n");
    WCHAR buf[32];
    DWORD n = GetPrivateProfileStringW(u"S", u"K", u"", buf, 32, u"C:\\ansi.ini");
    EXPECT_EQ(Chars(buf, n), u"caf\u00e9 \u20ac ?");

    // A UTF-16LE mark: read as UTF-16 and written back as UTF-16 with the mark.
    std::u16string text = u"[S]\r\nK=\u4e2d\u6587\r\n";
    // The size is doubled because each UTF-16 unit takes two bytes; copying them as they lie in
    // memory gives UTF-16LE on a little-endian host.
    std::string bytes = "\xFF\xFE" + std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    ASSERT_TRUE(WriteText(u"C:\\wide.ini", bytes));
    n = GetPrivateProfileStringW(u"S", u"K", u"", buf, 32, u"C:\\wide.ini");
    EXPECT_EQ(Chars(buf, n), u"\u4e2d\u6587");
    ASSERT_WIN32_OK(WritePrivateProfileStringW(u"S", u"L", u"\u00fc", u"C:\\wide.ini"));
    std::u16string expected = u"[S]\r\nK=\u4e2d\u6587\r\nL=\u00fc\r\n";
    EXPECT_EQ(ReadText(u"C:\\wide.ini"),
              "\xFF\xFE" + std::string(reinterpret_cast<const char*>(expected.data()), expected.size() * 2));
    // A missing file reads as defaults with error 2.
    n = GetPrivateProfileStringW(u"S", u"K", u"d", buf, 32, u"C:\\none.ini");
    EXPECT_EQ(Chars(buf, n), u"d");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FilesTest, CrtTextModeTranslatesLineEndsAndBinaryDoesNot) {
    FILE* f = _wfopen(u"C:\\text.txt", u"w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fputws(u"one\ntwo\n", f), 0);
    // Narrow output on the same stream gets the same line end translation as the wide call before
    // it.
    std::fputs("three\n", f);
    std::fclose(f);
    EXPECT_EQ(ReadText(u"C:\\text.txt"), "one\r\ntwo\r\nthree\r\n");

    f = _wfopen(u"c:\\TEXT.txt", u"rt");
    ASSERT_NE(f, nullptr);
    // The longest line, "three\n", needs 7 characters with its terminator, so each fgetws call
    // returns one complete line.
    WCHAR line[16];
    std::vector<std::u16string> lines;
    while (fgetws(line, 16, f)) lines.emplace_back(line);
    std::fclose(f);
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"one\n", u"two\n", u"three\n"}));

    f = _wfopen(u"C:\\text.txt", u"rb");
    // The file has 5 + 5 + 7 = 17 bytes, so a single read takes all of it, and got gives the
    // length to compare.
    char raw[32] = {};
    size_t got = std::fread(raw, 1, sizeof(raw), f);
    std::fclose(f);
    EXPECT_EQ(std::string(raw, got), "one\r\ntwo\r\nthree\r\n");

    f = _wfopen(u"C:\\units.bin", u"wb");
    // In binary mode the wide characters go out as raw UTF-16 units: three units make 6 bytes, and
    // no carriage return is added before the \n.
    fputws(u"a\nb", f);
    std::fclose(f);
    EXPECT_EQ(ReadText(u"C:\\units.bin"), std::string("a\0\n\0b\0", 6));

    f = _wfopen(u"C:\\text.txt", u"a");
    fputws(u"four\n", f);
    std::fclose(f);
    EXPECT_EQ(ReadText(u"C:\\text.txt"), "one\r\ntwo\r\nthree\r\nfour\r\n");

    // Cleared so that ENOENT can only come from the failed open; the bad mode below must then
    // change it to EINVAL, although that file exists.
    errno = 0;
    EXPECT_EQ(_wfopen(u"C:\\missing\\x.txt", u"r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(_wfopen(u"C:\\text.txt", u"q"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(FilesTest, CrtUnicodeEncodingsWriteAndReadTheirMarks) {
    FILE* f = _wfopen(u"C:\\u16.txt", u"w, ccs=UTF-16LE");
    ASSERT_NE(f, nullptr);
    fputws(u"\u4e2d\n", f);
    std::fclose(f);
    // Two bytes of mark, two for the character, then \r and \n as full 16-bit units make 8 bytes,
    // so the line end is translated before it is encoded.
    EXPECT_EQ(ReadText(u"C:\\u16.txt"), std::string("\xFF\xFE\x2d\x4e\r\0\n\0", 8));
    f = _wfopen(u"C:\\u16.txt", u"r, ccs=UNICODE");
    WCHAR line[8];
    ASSERT_NE(fgetws(line, 8, f), nullptr);
    // The mark is consumed by the open and does not appear as a first character of the line.
    EXPECT_EQ(std::u16string(line), u"\u4e2d\n");
    EXPECT_EQ(fgetws(line, 8, f), nullptr);
    std::fclose(f);

    f = _wfopen(u"C:\\u8.txt", u"w, ccs=UTF-8");
    fputws(u"gr\u00fc\u00df\n", f);
    std::fclose(f);
    // Three bytes of mark come first, then each of the two non-ASCII letters takes two bytes.
    EXPECT_EQ(ReadText(u"C:\\u8.txt"), "\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F\r\n");
    f = _wfopen(u"C:\\u8.txt", u"r, ccs=UTF-8");
    ASSERT_NE(fgetws(line, 8, f), nullptr);
    EXPECT_EQ(std::u16string(line), u"gr\u00fc\u00df\n");
    std::fclose(f);
}

// Files the API cannot write back byte for byte: reads give the default with error 13, writes
// fail with 13, and the file keeps every byte.
TEST_F(FilesTest, IniFilesThatCannotBeRewrittenAreRefusedAndKept) {
    const std::u16string ini = u"\\\\store\\profiles$\\odd.ini";
    // On its own this is a well-formed file: the mark and 8 units holding [S], a line end and K=v.
    // The entries below spoil it by what they append. The explicit lengths keep the NUL bytes in
    // the strings.
    const std::string wideKey = std::string("\xFF\xFE", 2) + std::string("[\0S\0]\0\r\0\n\0K\0=\0v\0", 16);
    const std::string files[] = {
        wideKey + "\x01",                                  // UTF-16 cut in the middle of a character
        std::string("[S]\r\nK=v\0w\r\n", 12),              // a NUL inside ANSI text
        wideKey + std::string("\0\0", 2),                  // a NUL character inside UTF-16 text
        "\xEF\xBB\xBF[S]\r\nK=\xC3\r\n",                   // a UTF-8 mark over bytes that are no UTF-8
    };
    for (const std::string& bytes : files) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        ASSERT_TRUE(WriteText(ini, bytes));
        WCHAR buf[32];
        // Cleared so that the error checked below is known to come from this read.
        SetLastError(0);
        DWORD n = GetPrivateProfileStringW(u"S", u"K", u"def", buf, 32, ini.c_str());
        EXPECT_EQ(Chars(buf, n), u"def");
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
        // Listing keys is refused in the same way; with no default given, the result is empty.
        n = GetPrivateProfileStringW(u"S", nullptr, nullptr, buf, 32, ini.c_str());
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
        EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"K", u"new", ini.c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
        // Deleting a key would rewrite the file too, so it fails like the write above, and the
        // comparison that follows covers both attempts.
        EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"K", nullptr, ini.c_str()));
        EXPECT_EQ(ReadText(ini), bytes);
    }
}

// Keys and sections match ignoring case and the first of duplicates is the one read and the
// one written; a value of any length is read whole or cut to nSize - 1.
TEST_F(FilesTest, IniDuplicatesCaseAndLongValues) {
    const std::u16string ini = u"C:\\dup.ini";
    // Longer than 65535, so a length kept in 16 bits anywhere on the way would show.
    const std::string longValue(70000, 'x');
    ASSERT_TRUE(WriteText(ini, "[s]\r\nkey=first\r\nKEY=second\r\n[S]\r\nkey=third\r\n[L]\r\nv=" + longValue + "\r\n"));
    WCHAR buf[16];
    DWORD n = GetPrivateProfileStringW(u"S", u"Key", u"", buf, 16, ini.c_str());
    EXPECT_EQ(Chars(buf, n), u"first");
    ASSERT_WIN32_OK(WritePrivateProfileStringW(u"S", u"Key", u"changed", ini.c_str()));
    n = GetPrivateProfileStringW(u"s", u"kEY", u"", buf, 16, ini.c_str());
    EXPECT_EQ(Chars(buf, n), u"changed");
    // The first 44 characters stop right after "key=third", before the long value. Only the first
    // match changed, and it took the caller's spelling "Key".
    EXPECT_EQ(ReadText(ini).substr(0, 44), "[s]\r\nKey=changed\r\nKEY=second\r\n[S]\r\nkey=third");

    std::vector<WCHAR> big(80000);
    n = GetPrivateProfileStringW(u"L", u"v", u"", big.data(), static_cast<DWORD>(big.size()), ini.c_str());
    EXPECT_EQ(n, longValue.size());
    // The buffer still holds the full value from the read before, so the zero at index 999 must be
    // this call's terminator.
    n = GetPrivateProfileStringW(u"L", u"v", u"", big.data(), 1000, ini.c_str());
    EXPECT_EQ(n, 999u);
    EXPECT_EQ(big[999], 0);
}

// Every call reads the file as it is now: a value another process wrote is seen at once, and a
// write keeps what the other process added.
TEST_F(FilesTest, IniSeesWritesOfAnotherProcess) {
    const std::u16string ini = u"\\\\store\\profiles$\\shared.ini";
    ASSERT_WIN32_OK(WritePrivateProfileStringW(u"S", u"mine", u"1", ini.c_str()));
    {
        // Writes straight to the host file behind the API. Append mode puts the line under [S],
        // binary mode keeps its \r\n, and the closing brace flushes the stream before the next
        // read.
        std::ofstream out(m_store / "shared.ini", std::ios::binary | std::ios::app);
        out << "theirs=2\r\n";
    }
    WCHAR buf[16];
    DWORD n = GetPrivateProfileStringW(u"S", u"theirs", u"", buf, 16, ini.c_str());
    EXPECT_EQ(Chars(buf, n), u"2");
    // The write must start from the file's present content: working from what the first call left
    // would drop theirs=2.
    ASSERT_WIN32_OK(WritePrivateProfileStringW(u"S", u"mine", u"3", ini.c_str()));
    EXPECT_EQ(ReadText(ini), "[S]\r\nmine=3\r\ntheirs=2\r\n");
}
