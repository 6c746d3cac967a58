// CString: sharing and copy-on-write, the member functions' edge cases, buffers and formatting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "afx/afx.h"
#include "testing/machinetest.h"

namespace {

std::string U8(const CString& s) {
    return CStringA(s).GetString();
}

TEST(CString, CopiesShareUntilWritten) {
    CString a(u"profile");
    CString b = a;
    EXPECT_EQ(a.GetString(), b.GetString());  // one buffer
    b.SetAt(0, u'P');
    EXPECT_NE(a.GetString(), b.GetString());
    EXPECT_EQ(a, u"profile");
    EXPECT_EQ(b, u"Profile");
    CString c = b;
    c += u"s";
    EXPECT_EQ(b, u"Profile");
    EXPECT_EQ(c, u"Profiles");
    b.MakeUpper();
    EXPECT_EQ(c, u"Profiles");
}

TEST(CString, SharedCopiesAcrossThreadsStayIntact) {
    CString base(u"shared text");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([base] {
            for (int i = 0; i < 2000; ++i) {
                CString local = base;
                local += u"!";
                EXPECT_EQ(local.GetLength(), 12);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(base, u"shared text");
}

TEST(CString, ConstructionAndConversion) {
    EXPECT_TRUE(CString().IsEmpty());
    EXPECT_TRUE(CString(static_cast<LPCWSTR>(nullptr)).IsEmpty());
    EXPECT_EQ(CString("\xC3\x84pfel"), u"\u00C4pfel");  // narrow text is UTF-8
    EXPECT_EQ(CString(u'-', 3), u"---");
    EXPECT_EQ(CString(u"abcdef", 3), u"abc");
    EXPECT_STREQ(CStringA(CString(u"\u20AC1")).GetString(),
                 "\xE2\x82\xAC"
                 "1");
    CString s;
    s = "narrow";
    EXPECT_EQ(s, u"narrow");
    LPCWSTR p = s;
    EXPECT_EQ(std::u16string(p), u"narrow");
}

TEST(CString, Extraction) {
    CString s(u"C:\\Users\\alice");
    EXPECT_EQ(s.Left(2), u"C:");
    EXPECT_EQ(s.Left(-1), u"");
    EXPECT_EQ(s.Left(99), s);
    EXPECT_EQ(s.Right(5), u"alice");
    EXPECT_EQ(s.Mid(3), u"Users\\alice");
    EXPECT_EQ(s.Mid(3, 5), u"Users");
    EXPECT_EQ(s.Mid(10, 99), u"lice");
    EXPECT_EQ(s.Mid(99, 2), u"");
    EXPECT_EQ(s.Mid(-4, 2), u"C:");
    EXPECT_EQ(s.SpanIncluding(u"C:"), u"C:");
    EXPECT_EQ(s.SpanExcluding(u"\\"), u"C:");
    EXPECT_EQ(s.GetAt(0), u'C');
    EXPECT_EQ(s[99], 0);  // out of range reads 0
}

TEST(CString, Searching) {
    CString s(u"a.b.c");
    EXPECT_EQ(s.Find(u'.'), 1);
    EXPECT_EQ(s.Find(u'.', 2), 3);
    EXPECT_EQ(s.Find(u'.', 5), -1);
    EXPECT_EQ(s.Find(u'x'), -1);
    EXPECT_EQ(s.Find(u"b.c"), 2);
    EXPECT_EQ(s.Find(u"b", 3), -1);
    EXPECT_EQ(s.Find(u"", 2), 2);
    EXPECT_EQ(s.Find(u"c", 6), -1);
    EXPECT_EQ(s.ReverseFind(u'.'), 3);
    EXPECT_EQ(s.ReverseFind(u'z'), -1);
    EXPECT_EQ(s.FindOneOf(u"cb"), 2);
    EXPECT_EQ(s.FindOneOf(u"xyz"), -1);
}

TEST(CString, CompareAndCase) {
    CString s(u"Stra\u00DFe \u0416");
    EXPECT_EQ(CString(s).MakeUpper(), u"STRA\u00DFE \u0416");
    EXPECT_EQ(CString(s).MakeLower(), u"stra\u00DFe \u0436");
    EXPECT_EQ(CString(u"abc").MakeReverse(), u"cba");
    EXPECT_EQ(CString(u"abc").Compare(u"abd"), -1);
    EXPECT_EQ(CString(u"abc").Compare(u"abc"), 0);
    EXPECT_EQ(CString(u"b").Compare(u"B"), 1);
    EXPECT_EQ(CString(u"NTUSER.DAT").CompareNoCase(u"ntuser.dat"), 0);
    EXPECT_LT(CString(u"apple").Collate(u"Banana"), 0);  // locale order, unlike Compare
    EXPECT_GT(CString(u"apple").Compare(u"Banana"), 0);
    EXPECT_EQ(CString(u"\u00C9T\u00C9").CollateNoCase(u"\u00E9t\u00E9"), 0);
    EXPECT_LT(CString(u"a"), CString(u"b"));
    EXPECT_TRUE(CString(u"x") != u"y");
    EXPECT_TRUE(u"x" == CString(u"x"));
}

TEST(CString, TrimReplaceRemoveInsertDelete) {
    EXPECT_EQ(CString(u" \t a b \r\n").Trim(), u"a b");
    EXPECT_EQ(CString(u"  a  ").TrimLeft(), u"a  ");
    EXPECT_EQ(CString(u"  a  ").TrimRight(), u"  a");
    EXPECT_EQ(CString(u"xxaxx").Trim(u'x'), u"a");
    EXPECT_EQ(CString(u"\"'a'\"").Trim(u"\"'"), u"a");
    EXPECT_EQ(CString(u"   ").Trim(), u"");

    CString s(u"a\\b\\c");
    EXPECT_EQ(s.Replace(u'\\', u'/'), 2);
    EXPECT_EQ(s, u"a/b/c");
    EXPECT_EQ(s.Replace(u"/", u"::"), 2);
    EXPECT_EQ(s, u"a::b::c");
    EXPECT_EQ(s.Replace(u"::", nullptr), 2);
    EXPECT_EQ(s, u"abc");
    EXPECT_EQ(s.Replace(u"", u"x"), 0);
    CString aaa(u"aaa");
    EXPECT_EQ(aaa.Replace(u"aa", u"b"), 1);  // left to right, no overlap
    EXPECT_EQ(aaa, u"ba");

    CString r(u"b-a-n-a-n-a");
    EXPECT_EQ(r.Remove(u'-'), 5);
    EXPECT_EQ(r, u"banana");
    EXPECT_EQ(r.Insert(0, u'>'), 7);
    EXPECT_EQ(r.Insert(99, u"<<"), 9);  // past the end appends
    EXPECT_EQ(r, u">banana<<");
    EXPECT_EQ(r.Delete(0), 8);
    EXPECT_EQ(r.Delete(6, 99), 6);
    EXPECT_EQ(r, u"banana");
    EXPECT_EQ(r.Delete(99, 1), 6);
}

TEST(CString, TokenizeWalksTokensAndEnds) {
    CString list(u";a;;bc;d");
    std::vector<std::u16string> tokens;
    int pos = 0;
    for (CString t = list.Tokenize(u";", pos); pos != -1; t = list.Tokenize(u";", pos))
        tokens.emplace_back(t.GetString());
    EXPECT_EQ(tokens, (std::vector<std::u16string>{u"a", u"bc", u"d"}));
    pos = 0;
    EXPECT_EQ(CString(u";;;").Tokenize(u";", pos), u"");
    EXPECT_EQ(pos, -1);
    pos = 2;
    EXPECT_EQ(CString(u"abcd").Tokenize(u"", pos), u"cd");  // no delimiters: the rest
    EXPECT_EQ(pos, 2);
}

TEST(CString, GetBufferAndRelease) {
    CString s(u"abc");
    CString shared = s;
    LPWSTR p = s.GetBuffer(10);
    CString duringWrite = s;  // must not share the buffer being written
    wcscpy(p, u"written");
    s.ReleaseBuffer();
    EXPECT_EQ(s, u"written");
    EXPECT_EQ(shared, u"abc");
    EXPECT_EQ(duringWrite, u"abc");
    p = s.GetBufferSetLength(3);
    p[0] = u'W';
    s.ReleaseBuffer();
    EXPECT_EQ(s, u"Wri");
    p = s.GetBuffer(5);
    p[1] = u'X';
    s.ReleaseBuffer(2);
    EXPECT_EQ(s, u"WX");
    CString e;
    e.GetBuffer(0)[0] = 0;
    e.ReleaseBuffer();
    EXPECT_TRUE(e.IsEmpty());
}

TEST(CString, FormatAppendAndConcatenate) {
    CString s;
    s.Format(u"%s=%lu (0x%08X) %S", u"code", 5ul, 0x80070005u, "ok");
    EXPECT_EQ(U8(s), "code=5 (0x80070005) ok");
    s.AppendFormat(u" %I64u", 12345678901ull);
    EXPECT_EQ(U8(s), "code=5 (0x80070005) ok 12345678901");
    s.Format(u"%s", static_cast<LPCWSTR>(s));  // own text as argument
    EXPECT_EQ(U8(s), "code=5 (0x80070005) ok 12345678901");
    CString path = CString(u"C:") + u"\\" + CString(u"Users") + u'\\';
    EXPECT_EQ(path, u"C:\\Users\\");
    EXPECT_EQ(u"[" + path + u"]", u"[C:\\Users\\]");
    CStringA a;
    a.Format("%s %S %d", "n", u"w", 3);
    EXPECT_STREQ(a, "n w 3");
}

TEST(CString, AppendOwnText) {
    CString s(u"ab");
    s += s;
    s += static_cast<LPCWSTR>(s);
    EXPECT_EQ(s, u"abababab");
    s.Insert(1, static_cast<LPCWSTR>(s));
    EXPECT_EQ(s, u"aababababbababab");
}

class CStringResources : public kav::testing::KavMachineTest {};

TEST_F(CStringResources, LoadStringReadsTheWholeResource) {
    const std::string longText(300, 'x');
    std::string host = HostPath(u"C:\\Program Files\\Kav\\kavres.dll");
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host) << "KAVMODULE 1\n[Strings]\n7=Profile \xC3\xA9t\xC3\xA9\n8=" << longText << "\n";
    HMODULE res = LoadLibraryExW(u"C:\\Program Files\\Kav\\kavres.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(res, nullptr);
    CString s;
    EXPECT_TRUE(s.LoadString(res, 7));
    EXPECT_EQ(s, u"Profile \u00E9t\u00E9");
    EXPECT_TRUE(s.LoadString(res, 8));
    EXPECT_EQ(s.GetLength(), 300);
    CString kept(u"kept");
    EXPECT_FALSE(kept.LoadString(res, 9));
    EXPECT_EQ(kept, u"kept");
    CStringA narrow;
    EXPECT_TRUE(narrow.LoadString(res, 7));
    EXPECT_STREQ(narrow, "Profile \xC3\xA9t\xC3\xA9");
    EXPECT_TRUE(FreeLibrary(res));
}

}  // namespace
