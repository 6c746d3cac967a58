// The file change list: merging events into one entry per object in an order the write-back can
// replay literally, and the walk of a folder moved into the profile.
#include <gtest/gtest.h>

#include "Common/DirectoryOps.h"
#include "changes_fixture.h"

namespace {

struct MergeCase {
    const char* pszName;
    std::vector<ChangesTest::Step> steps;
    std::vector<std::u16string> expected;
};

const DWORD C = FS_CHANGE_CREATED, M = FS_CHANGE_MODIFIED, R = FS_CHANGE_RENAMED, D = FS_CHANGE_DELETED,
            A = FS_CHANGE_ATTRIBUTES;

const MergeCase kMergeCases[] = {
    {"created then deleted leaves nothing", {{1, C, u"a.txt"}, {1, D, u"a.txt"}}, {}},
    {"a delete of an object that was there before stays", {{1, D, u"a.txt"}}, {u"10:a.txt>"}},
    {"created then modified is one entry", {{1, C, u"a.txt"}, {1, M, u"a.txt"}}, {u"3:a.txt>"}},
    {"attributes join the entry", {{1, M, u"a.txt"}, {1, A, u"a.txt"}}, {u"22:a.txt>"}},
    {"a file renamed twice keeps its first name and moves to the end each time",
     {{1, M, u"a.txt"}, {2, M, u"b.txt"}, {1, R, u"a.txt", u"x.txt"}, {3, M, u"c.txt"}, {1, R, u"x.txt", u"y.txt"}},
     {u"2:b.txt>", u"2:c.txt>", u"6:a.txt>y.txt"}},
    {"a renamed folder stands before its content, which is renamed with it",
     {{5, M, u"Docs\\a.txt"}, {6, M, u"Docs2\\b.txt"}, {9, R, u"Docs", u"Papers", true}},
     {u"4:Docs>Papers", u"2:Papers\\a.txt>", u"2:Docs2\\b.txt>"}},
    {"a folder renamed again keeps its content renamed",
     {{9, R, u"Docs", u"Papers", true}, {5, M, u"Papers\\a.txt"}, {9, R, u"Papers", u"Books", true}},
     {u"6:Docs>Books", u"2:Books\\a.txt>"}},
    {"moved out to a place not kept: an old object is renamed away, a new one vanishes",
     {{1, M, u"a.txt"},
      {1, R, u"a.txt", u"C:\\Temp\\a.txt", false, false, true},
      {2, R, u"b.txt", u"C:\\Temp\\b.txt", false, false, true},
      {3, C, u"c.txt"},
      {3, R, u"c.txt", u"C:\\Temp\\c.txt", false, false, true}},
     {u"6:a.txt>", u"4:b.txt>"}},
    {"a folder made in the session and moved out takes its content along",
     {{7, C, u"New", u"", true}, {8, C, u"New\\n.txt"}, {9, M, u"old.txt"},
      {7, R, u"New", u"C:\\Temp\\New", true, false, true}},
     {u"2:old.txt>"}},
    {"a change whose both sides lie outside the profile is not recorded",
     {{1, M, u"C:\\Temp\\x.txt"}, {2, R, u"C:\\Temp\\y.txt", u"C:\\Other\\y.txt"}},
     {}},
};

class MergeTest : public ChangesTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeTest, ListAfterEvents) {
    Apply(GetParam().steps);
    EXPECT_EQ(Text(List()), Text(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(FileChangeList, MergeTest, ::testing::ValuesIn(kMergeCases),
                         [](const ::testing::TestParamInfo<MergeCase>& info) {
                             std::string name;
                             for (const char* p = info.param.pszName; *p; ++p)
                                 if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

TEST_F(ChangesTest, DroppingAFolderMarksOrDropsItsContent) {
    Apply({{1, M, u"Docs\\old.txt"}, {2, C, u"Docs\\new.txt"}, {3, M, u"Docs2\\keep.txt"}, {4, A, u"Docs", u"", true}});
    m_jit->DeleteFSListEntry(4, TRUE, Time(5000));
    EXPECT_EQ(Text(List()), Text({u"12:Docs\\old.txt>", u"2:Docs2\\keep.txt>", u"30:Docs>"}));
}

// A folder moved in from a place that is not kept: it and everything below it are new, found
// without reading any file (a stub opened for data would be filled) and without entering links.
TEST_F(ChangesTest, FolderMovedInIsWalkedForIdentityOnly) {
    MakeFolder(Local(u"In\\Sub"));
    MakeFolder(u"C:\\Elsewhere");
    WriteTestFile(Local(u"In\\a.txt"), "a");
    WriteTestFile(Local(u"In\\Sub\\b.txt"), "b");
    WriteTestFile(u"C:\\Elsewhere\\c.txt", "c");
    ASSERT_EQ(
        CreateJunctionPoint(Local(u"In\\Link"), u"C:\\Elsewhere", kLogFailure, kQuietSuccess, kCreateFolder),
        0u);
    // Held without any sharing: only an open that reads no data gets past it.
    HANDLE hHeld = CreateFileW(Local(u"In\\a.txt"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);

    Apply({{Frn(Local(u"In")), R, u"C:\\Temp\\In", u"In", true, true, false}});
    CloseHandle(hHeld);

    std::vector<std::u16string> list = List();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), u"1:In>");
    std::sort(list.begin(), list.end());
    EXPECT_EQ(Text(list), Text({u"1:In>", u"1:In\\Sub>", u"1:In\\Sub\\b.txt>", u"1:In\\a.txt>"}));
    EXPECT_EQ(LogLinesWith(u"Could not determine FRN"), 0);
}

}  // namespace
