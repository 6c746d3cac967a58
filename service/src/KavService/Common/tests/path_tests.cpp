// Path and text helpers and the long-path prefix, against tables of cases.
#include <gtest/gtest.h>

#include <vector>

#include "Common/FileWrappers.h"
#include "Common/PathHelpers.h"
#include "testing/machinetest.h"

using kav::testing::Narrow;

namespace {

struct WildcardCase {
    const WCHAR* pattern;
    const WCHAR* text;
    DWORD expected;
};

TEST(WildcardMatchTest, Table) {
    const WildcardCase cases[] = {
        {u"*.tmp", u"a.tmp", 0}, {u"*.tmp", u"a.TMP", 2}, {u"a*b*c", u"abbbc", 0}, {u"*", u"", 0},
        {u"", u"", 0},           {u"", u"a", 2},          {u"?x", u"x", 2},        {u"?x", u"ax", 0},
        {u"a*", u"abc", 0},      {u"*c", u"abc", 0},      {u"a*d", u"abc", 2},     {u"*a*a", u"banana", 0},
        {u"**", u"x", 0},        {u"a?c*", u"abcdef", 0}, {u"abc", u"abcd", 2},    {u"abcd", u"abc", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.expected)
            << Narrow(c.pattern) << " vs " << Narrow(c.text);
    EXPECT_EQ(WildcardMatch(nullptr, u"x"), 87u);
    EXPECT_EQ(WildcardMatch(u"x", nullptr), 87u);
}

struct PathCase {
    const WCHAR* in;
    BOOL keepUnc;
    const WCHAR* out;
};

TEST(NormalizePathTest, Table) {
    const PathCase cases[] = {
        {u"//srv//share/x/", TRUE, u"\\\\srv\\share\\x\\"},
        {u"\\\\\\\\srv\\x", TRUE, u"\\\\srv\\x"},
        {u"\\\\srv\\share", FALSE, u"\\srv\\share"},
        {u"C:/a//b", FALSE, u"C:\\a\\b"},
        {u"C:\\a|||", FALSE, u"C:\\a|"},
        {u"", TRUE, u""},
        {u"Rel\\.\\..\\%X%", FALSE, u"Rel\\.\\..\\%X%"},
    };
    for (const auto& c : cases) {
        CString s = c.in;
        NormalizePath(s, c.keepUnc);
        EXPECT_EQ(Narrow(s.GetString()), Narrow(c.out)) << Narrow(c.in);
    }
}

TEST(LongPathPrefixTest, TableAndIdempotence) {
    const std::pair<const WCHAR*, const WCHAR*> cases[] = {
        {u"D:\\Profiles\\u", u"\\\\?\\D:\\Profiles\\u"},
        {u"\\\\srv\\share\\u", u"\\\\?\\UNC\\srv\\share\\u"},
        {u"\\\\?\\UNC\\srv\\x", u"\\\\?\\UNC\\srv\\x"},
        {u"\\\\?\\C:\\x", u"\\\\?\\C:\\x"},
        {u"relative\\x", u"relative\\x"},
        {u"C:", u"C:"},
        {u"C:a", u"C:a"},
        {u"", u""},
        {u"C:/a", u"C:/a"},
        {u"\\\\.\\x", u"\\\\?\\UNC\\.\\x"},
        {u"\\\\", u"\\\\?\\UNC\\"},
        {u"\\\\?", u"\\\\?"},
    };
    for (const auto& c : cases) {
        CString s = c.first;
        AddLongPathPrefix(s);
        EXPECT_EQ(Narrow(s.GetString()), Narrow(c.second)) << Narrow(c.first);
        AddLongPathPrefix(s);
        EXPECT_EQ(Narrow(s.GetString()), Narrow(c.second)) << "twice: " << Narrow(c.first);
    }
}

// A walk keeps one path per folder: each entry's path is whole however long the one before was,
// a copy held of an earlier path keeps its text, and the folder's prefix, shared at first, too.
TEST(SetChildNameTest, EachPathWholeAndHeldCopiesKeepTheirText) {
    const CString sPrefix = u"C:\\Users\\alice\\";
    const WCHAR* names[] = {u"a-long-name.txt", u"b", u"", u"a-name-longer-than-any-before.dat", u"c.txt"};
    CString sPath = sPrefix;
    std::vector<CString> held;
    for (const WCHAR* name : names) {
        SetChildName(sPath, sPrefix.GetLength(), name);
        EXPECT_EQ(Narrow(sPath.GetString()), Narrow((sPrefix + name).GetString()));
        held.push_back(sPath);
    }
    for (size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(Narrow(held[i].GetString()), Narrow((sPrefix + names[i]).GetString())) << i;
    EXPECT_EQ(Narrow(sPrefix.GetString()), "C:\\Users\\alice\\");
}

TEST(SplitStringTest, TrimsAndKeepsInnerEmptyParts) {
    CStringArray parts;
    ASSERT_TRUE(SplitString(u':', u" a::b: ", &parts));
    ASSERT_EQ(parts.GetSize(), 3);
    EXPECT_EQ(parts[0], u"a");
    EXPECT_EQ(parts[1], u"");
    EXPECT_EQ(parts[2], u"b");
    ASSERT_TRUE(SplitString(u':', u"", &parts));
    EXPECT_EQ(parts.GetSize(), 0);
    EXPECT_FALSE(SplitString(u':', u"a", nullptr));
}

TEST(GetParentDirectoryTest, Table) {
    const std::pair<const WCHAR*, const WCHAR*> cases[] = {
        {u"C:\\a\\b\\", u"C:\\a"}, {u"C:\\a", u"C:"}, {u"C:\\", u""}, {u"C:", u""}, {u"name", u""},
    };
    for (const auto& c : cases) EXPECT_EQ(Narrow(GetParentDirectory(c.first).GetString()), Narrow(c.second));
}

TEST(SortPathListTest, NormalisesAndSortsWithoutCase) {
    CStringArray list;
    list.Add(u"c:/Z");
    list.Add(u"C:\\a");
    list.Add(u"c:\\B");
    SortPathList(list, FALSE);
    EXPECT_EQ(list[0], u"C:\\a");
    EXPECT_EQ(list[1], u"c:\\B");
    EXPECT_EQ(list[2], u"c:\\Z");
    SortPathList(list, TRUE);
    EXPECT_EQ(list[0], u"c:\\Z");
}

TEST(IsStringInListTest, CaseRules) {
    CStringArray list;
    list.Add(u"Alpha");
    BOOL found = TRUE;
    EXPECT_EQ(IsStringInList(&list, u"alpha", TRUE, &found), 0u);
    EXPECT_FALSE(found);
    EXPECT_EQ(IsStringInList(&list, u"alpha", FALSE, &found), 0u);
    EXPECT_TRUE(found);
    EXPECT_EQ(IsStringInList(nullptr, u"alpha", FALSE, &found), 87u);
}

TEST(FormatFileTimeTest, LocalTimeWithTwoBlanks) {
    EXPECT_EQ(FormatFileTime(nullptr), u"");
    FILETIME ft{0, 0};
    EXPECT_EQ(kav::testing::Narrow(FormatFileTime(&ft).GetString()).size(), 24u);  // yyyy-mm-dd  hh:mm:ss.mmm
}

}  // namespace
