// The change list's lines: their exact format, the paths a line may name, lines that are set
// aside, and a hostile list replayed onto the store and a local profile.
#include "store_fixture.h"

#include "Common/DirectoryOps.h"
#include "UserStore/ChangeItemList.h"

namespace {

struct LineCase {
    DWORD kind;
    const char16_t* first;
    const char16_t* second;
    const char16_t* line;
};

class ChangeLineTest : public ::testing::TestWithParam<LineCase> {};

// Every machine sharing a store reads these exact bytes, asymmetric endings included.
TEST_P(ChangeLineTest, IsWrittenAndReadBackExactly) {
    const LineCase& c = GetParam();
    CString sLine;
    ASSERT_EQ(FormatChangeLine(c.kind, c.first, c.second, &sLine), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(sLine.GetString()), std::u16string(c.line));
    CChangeItemEntry entry;
    ASSERT_EQ(ParseChangeLine(sLine.Left(sLine.GetLength() - 1), &entry), ERROR_SUCCESS);
    EXPECT_EQ(entry.nKind, c.kind);
    EXPECT_EQ(std::u16string(entry.sFirstPath.GetString()), std::u16string(c.first));
    EXPECT_EQ(std::u16string(entry.sSecondPath.GetString()), std::u16string(c.second));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ChangeLineTest,
    ::testing::Values(LineCase{CHANGE_ITEM_DELETE_FILE, u"Desktop\\a.txt", u"", u"DF>Desktop\\a.txt>>\n"},
                      LineCase{CHANGE_ITEM_DELETE_FOLDER, u"Documents\\Old", u"", u"DD>Documents\\Old>>\n"},
                      LineCase{CHANGE_ITEM_RENAME_FILE, u"a.txt", u"b.txt", u"RF>a.txt>b.txt\n"},
                      LineCase{CHANGE_ITEM_RENAME_FOLDER, u"x", u"y z", u"RD>x>y z>\n"}));

class HostilePathTest : public ::testing::TestWithParam<const char16_t*> {};

// Paths come from a file the user can write: only names below the profile folder pass.
TEST_P(HostilePathTest, IsRefusedEverywhere) {
    const CString sPath = GetParam();
    EXPECT_EQ(CheckProfileRelativePath(sPath), static_cast<DWORD>(ERROR_INVALID_NAME));
    CString sLine;
    EXPECT_EQ(FormatChangeLine(CHANGE_ITEM_DELETE_FILE, sPath, CString(), &sLine),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(FormatChangeLine(CHANGE_ITEM_RENAME_FILE, TEXT("ok.txt"), sPath, &sLine),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CChangeItemEntry entry;
    EXPECT_EQ(ParseChangeLine(CString(TEXT("DF>")) + sPath + TEXT(">>"), &entry),
              static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(ParseChangeLine(CString(TEXT("RD>ok>")) + sPath + TEXT(">"), &entry),
              static_cast<DWORD>(ERROR_INVALID_DATA));
}

INSTANTIATE_TEST_SUITE_P(Forms, HostilePathTest,
                         ::testing::Values(u"..", u"..\\outside.txt", u"a\\..\\..\\b", u".", u"a\\.\\b",
                                           u".. ", u"...", u"a\\b.", u"\\Windows\\x", u"\\\\srv\\share\\x",
                                           u"\\\\?\\C:\\x", u"\\\\.\\C:\\x", u"C:\\x", u"C:x",
                                           u"a.txt:stream", u"a.txt::$DATA", u"NUL", u"Desktop\\con.txt",
                                           u"com1", u"LPT9.log", u"a/../b", u"a\\\\b", u"a\\", u"*.txt",
                                           u"a\tb", u""));

TEST(ChangeLineTest, OrdinaryProfilePathsPass) {
    for (const char16_t* p : {u"a.txt", u"AppData\\Roaming\\x.ini", u".config", u"a..b", u"com10",
                              u"nul1.txt", u"Desktop\\My File (1).txt"})
        EXPECT_EQ(CheckProfileRelativePath(CString(p)), static_cast<DWORD>(ERROR_SUCCESS)) << kav::testing::Narrow(p);
}

// An unknown or damaged line is set aside and every later line still counts; a last line that
// a killed writer cut short is never replayed (its cut path could name another item).
TEST(ChangeLineTest, BadLinesAreSetAsideAndLoadingGoesOn) {
    const std::u16string text =
        u"DF>a.txt>>\nXX>a>b\n>>>\n\nDF>..\\up.txt>>\nRF>b.txt>c.txt\nRF>x>y>z\nDD>gone>>\nDF>cut";
    std::vector<CChangeItemEntry> entries;
    std::vector<CString> aside;
    DWORD nEnd = 0;
    ParseChangeText(text, 100, &entries, &aside, &nEnd);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(std::u16string(entries[0].sFirstPath.GetString()), u"a.txt");
    EXPECT_EQ(entries[0].nLineOffset, 100u);
    EXPECT_EQ(entries[1].nKind, static_cast<DWORD>(CHANGE_ITEM_RENAME_FILE));
    EXPECT_EQ(entries[1].nLineOffset, 100u + 2 * static_cast<DWORD>(text.find(u"RF>b")));
    EXPECT_EQ(std::u16string(entries[2].sFirstPath.GetString()), u"gone");
    std::vector<std::u16string> asideText;
    for (const CString& s : aside) asideText.push_back(s.GetString());
    EXPECT_EQ(asideText, (std::vector<std::u16string>{u"XX>a>b", u">>>", u"", u"DF>..\\up.txt>>", u"RF>x>y>z",
                                                      u"DF>cut"}));
    EXPECT_EQ(nEnd, 100u + 2 * static_cast<DWORD>(text.size()));
}

TEST(ChangeLineTest, OverlongLinesAreNeitherWrittenNorRead) {
    CString sLong(TEXT('a'), CHANGE_LINE_MAX_CHARS);
    CString sLine;
    EXPECT_EQ(FormatChangeLine(CHANGE_ITEM_DELETE_FILE, sLong, CString(), &sLine),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CChangeItemEntry entry;
    EXPECT_EQ(ParseChangeLine(CString(TEXT("DF>")) + sLong + TEXT(">>"), &entry),
              static_cast<DWORD>(ERROR_INVALID_DATA));
    CString sFits(TEXT('a'), CHANGE_LINE_MAX_CHARS - 6);  // "DF>" + path + ">>" + line feed
    EXPECT_EQ(FormatChangeLine(CHANGE_ITEM_DELETE_FILE, sFits, CString(), &sLine),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(ParseChangeLine(sLine.Left(sLine.GetLength() - 1), &entry), static_cast<DWORD>(ERROR_SUCCESS));
}

class HostileReplayTest : public UserStoreTest {};

// A list written by the user, with ".." lines, absolute paths and a junction in the store that
// points out of it, changes nothing outside the profile folder it is replayed onto; its good
// lines still take effect.
TEST_F(HostileReplayTest, ChangesNothingOutsideTheProfileAndTheStore) {
    const auto store = HostStore();
    WriteHostFile(store / "KAV_Profile" / "gone.txt", "old");
    WriteHostFile(store / "KAV_Profile" / "kept.txt", "kept");
    WriteHostFile(store / "KAV_Profile" / "Docs" / "r.txt", "r");
    WriteHostFile(store / "secret.ini", "store file outside the profile");
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Outside"), nullptr));
    WriteTestFile(TEXT("C:\\Outside\\victim.txt"), "victim");
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Outside\\Sub"), nullptr));
    ASSERT_EQ(CreateJunctionPoint(kAliceStore + TEXT("\\KAV_Profile\\Link"), TEXT("C:\\Outside"), kLogFailure,
                                  kQuietSuccess, kCreateFolder),
              ERROR_SUCCESS);
    CreateDirectoryW(TEXT("C:\\Users"), nullptr);
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Users\\alice"), nullptr));
    ASSERT_EQ(CreateJunctionPoint(TEXT("C:\\Users\\alice\\Link"), TEXT("C:\\Outside"), kLogFailure,
                                  kQuietSuccess, kCreateFolder),
              ERROR_SUCCESS);
    WriteChangeList(
        u"DF>..\\secret.ini>>\n"
        u"DD>..\\..\\alice>>\n"
        u"DF>C:\\Outside\\victim.txt>>\n"
        u"DF>\\\\store\\profiles$\\alice\\secret.ini>>\n"
        u"DF>\\\\?\\C:\\Outside\\victim.txt>>\n"
        u"DF>kept.txt:$DATA>>\n"
        u"DF>Link\\victim.txt>>\n"
        u"DD>Link\\Sub>>\n"
        u"RF>kept.txt>Link\\moved.txt\n"
        u"RD>Docs>..\\Docs\n"
        u"DF>gone.txt>>\n");
    const auto outsideBefore = Snapshot(Root() / "drives" / "C" / "Outside");
    KavPendingArea area(kAliceStore);
    std::vector<CChangeItemEntry> list;
    std::vector<CString> aside;
    DWORD nOffset = 0;
    ASSERT_EQ(area.LoadChangeItemList(&list, &nOffset, &aside), ERROR_SUCCESS);
    EXPECT_EQ(aside.size(), 7u);
    std::vector<CChangeItemEntry> local = list;
    EXPECT_EQ(ProcessChangedItemList(list, kAliceStore + TEXT("\\KAV_Profile"), &aside), ERROR_SUCCESS);
    EXPECT_EQ(ProcessChangedItemList(local, TEXT("C:\\Users\\alice")), ERROR_SUCCESS);
    EXPECT_EQ(aside.size(), 10u);  // the three that pass through the junction, at replay

    EXPECT_EQ(Snapshot(Root() / "drives" / "C" / "Outside"), outsideBefore);
    EXPECT_EQ(ReadHostFile(store / "secret.ini"), "store file outside the profile");
    EXPECT_EQ(ReadHostFile(store / "KAV_Profile" / "kept.txt"), "kept");
    EXPECT_TRUE(std::filesystem::exists(store / "KAV_Profile" / "Docs" / "r.txt"));
    EXPECT_FALSE(std::filesystem::exists(store / "KAV_Profile" / "gone.txt"));
}

}  // namespace
