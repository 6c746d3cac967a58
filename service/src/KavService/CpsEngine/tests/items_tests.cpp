// The file, folder and wallpaper items of a matching platform block read into their handlers: a
// table of platform blocks with the handler each object ends with, its Delete mark, its group's
// access mode, the exclusions the set gains, the load's code and the line it logs.
#include "CpsEngine/CpsFileHandlers.h"
#include "CpsEngine/CpsWallpaperProperties.h"
#include "CpsEngine/tests/cps_fixture.h"

namespace {

using kav::testing::Narrow;

// One row is the content of a single platform block and everything the load must leave behind on
// the object, its group, the set and the log.
struct ItemCase {
    const char* name;
    std::string items;  // the platform block's content
    DWORD code;
    std::string handler;  // as Describe gives it
    // Expected both as the object's own mark and as the group's record that it holds a deletion.
    DWORD deleteMark;
    DWORD accessMode;
    std::string folderExclusions;  // "|"-joined
    std::string fileExclusions;
    const char* logged;  // nullptr: nothing to look for
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the bytes of the struct.
void PrintTo(const ItemCase& c, std::ostream* os) {
    *os << c.name;
}

std::string N(const CString& s) {
    return Narrow(s.GetString());
}

// Turns a handler into one comparable text by trying each handler type in turn. A file gives path,
// name, default path, default name and delete mark, so a file with only a name reads
// "File(;top.ini;;;0)"; no handler gives "-".
std::string Describe(const CCPSPlatform* pHandler) {
    if (!pHandler) return "-";
    if (const auto* p = dynamic_cast<const CCPSFileProperties*>(pHandler))
        return "File(" + N(p->GetPath()) + ";" + N(p->GetFileName()) + ";" + N(p->GetDefaultPath()) + ";" +
               N(p->GetDefaultName()) + ";" + std::to_string(p->GetDelete()) + ")";
    if (const auto* p = dynamic_cast<const CCPSFolderProperties*>(pHandler))
        return "Folder(" + N(p->GetPath()) + ";" + N(p->GetDefault()) + ";r" + std::to_string(p->GetRecurse()) +
               ";m" + std::to_string(p->GetMerge()) + ";d" + std::to_string(p->GetDelete()) + ")";
    if (const auto* p = dynamic_cast<const CCPSWallpaperProperties*>(pHandler))
        return "Wallpaper(" + N(p->GetDefaultPath()) + ")";
    // No row expects this text, so a handler of another type fails the comparison.
    return "?";
}

// Puts the separator before each entry once there is text already, so the entries Cache and Tmp
// give "Cache|Tmp" and an empty list gives an empty string.
std::string Joined(const CList<CString>& list) {
    std::string out;
    for (POSITION pos = list.GetHeadPosition(); pos;) out += (out.empty() ? "" : "|") + N(list.GetNext(pos));
    return out;
}

// The rows pin down how paths are trimmed: "\AppData\Tool\" becomes "AppData\Tool", while a path
// starting with two backslashes loses only the trailing one. The mere presence of a Delete element
// sets the mark, even with the text "false". With two items in one block the later handler stays,
// but a Wallpaper read before it has already moved the group's access mode from 1 to 0, and that
// change remains.
const ItemCase kCases[] = {
    {"FileWithAllParts",
     "<File><Path>\\AppData\\Tool\\</Path><FileName>tool.ini</FileName><DefaultPath>C:\\Defaults</DefaultPath>"
     "<DefaultName>tool.default</DefaultName></File>",
     0, "File(AppData\\Tool;tool.ini;C:\\Defaults;tool.default;0)", 0, 1, "", "", nullptr},
    {"FileWithoutPathLiesInTheProfileFolder", "<File><FileName>top.ini</FileName></File>", 0, "File(;top.ini;;;0)", 0,
     1, "", "", nullptr},
    {"FileWithoutFileNameStopsTheGroup", "<File><Path>AppData</Path></File>", ERROR_INVALID_DATA, "-", 0, 1, "", "",
     "CCPSFileProperties::CheckConsistency: Consistency check failed, file path is empty."},
    {"DeleteMarksTheObjectWhateverItsText", "<File><FileName>gone.ini</FileName><Delete>false</Delete></File>", 0,
     "File(;gone.ini;;;1)", 1, 1, "", "", nullptr},
    {"FileThenFolderLeavesTheFolder",
     "<File><FileName>a.ini</FileName></File><Folder><Path>\\Docs\\Notes\\</Path><Recurse/><Merge/>"
     "<Default>C:\\Seed</Default></Folder>",
     0, "Folder(Docs\\Notes;C:\\Seed;r1;m1;d0)", 0, 1, "", "", nullptr},
    {"FolderExclusionsGoIntoTheSetsLists",
     "<Folder><Path>Docs\\Notes</Path><ExcludeSubFolders><Exclude>Cache</Exclude><Exclude>Tmp\\Old</Exclude>"
     "</ExcludeSubFolders><ExcludeFiles><Exclude>*.bak</Exclude></ExcludeFiles><Delete/></Folder>",
     0, "Folder(Docs\\Notes;;r0;m0;d1)", 1, 1, "Docs\\Notes\\Cache|Docs\\Notes\\Tmp\\Old", "Docs\\Notes\\*.bak",
     nullptr},
    {"FolderOnAServerKeepsItsLeadingBackslashes", "<Folder><Path>\\\\server\\share\\notes\\</Path></Folder>", 0,
     "Folder(\\\\server\\share\\notes;;r0;m0;d0)", 0, 1, "", "", nullptr},
    // The folder handler needs a path: without one it fails its check, so nothing is excluded.
    {"FolderWithoutPathFailsAndExcludesNothing",
     "<Folder><Path>\\</Path><ExcludeFiles><Exclude>x.tmp</Exclude></ExcludeFiles></Folder>", ERROR_INVALID_DATA,
     "-", 0, 1, "", "", "CCPSFolderProperties::CheckConsistency: Consistency check failed, path is empty."},
    {"WallpaperOpensItsGroupsImports", "<Wallpaper><DefaultPath>C:\\Pictures\\blue.jpg</DefaultPath></Wallpaper>", 0,
     "Wallpaper(C:\\Pictures\\blue.jpg)", 0, 0, "", "", nullptr},
    {"WallpaperReplacedLaterKeepsTheGroupsMode", "<Wallpaper/><File><FileName>a.ini</FileName></File>", 0,
     "File(;a.ini;;;0)", 0, 0, "", "", nullptr},
};

class ItemReaderTest : public CpsTest, public ::testing::WithParamInterface<ItemCase> {
protected:
    void SetUp() override {
        CpsTest::SetUp();
        // Comes after the base SetUp, so that no builder set there stays in force for these tests.
        SetCpsItemBuilder(nullptr);  // the readers themselves
    }
};

// Loads one file with one group and checks the result at each level: the load's code, the objects
// read, the handler, and the lists kept on the set.
TEST_P(ItemReaderTest, BuildsTheObjectsHandler) {
    const ItemCase& c = GetParam();
    // A second object after the item's: it is read only when the item's object was.
    WriteDefinition("a.xml", Definition("{F1}", Group("G", "{G1}",
                                                      "    <Object Name=\"O\" GUID=\"{O1}\"><Platform>" + c.items +
                                                          "</Platform></Object>\n" +
                                                          "    <Object Name=\"Next\" GUID=\"{O2}\"/>\n")));
    CCPSSchema set(kDefinitions);
    EXPECT_EQ(set.Init(), c.code);
    // The group stays in the list even when its item fails, so this holds for the failing rows
    // too.
    ASSERT_EQ(set.m_lCompartments.GetCount(), 1);
    const CCPSCompartment* pGroup = set.m_lCompartments.GetHead();
    const CList<CCPSObject*>& objects = pGroup->GetObjects();
    ASSERT_FALSE(objects.IsEmpty());
    // A failing item ends its group: its object is kept without a handler, and "Next" is not read,
    // which leaves 1 object instead of 2.
    EXPECT_EQ(objects.GetCount(), c.code ? 1 : 2);
    const CCPSObject* pObject = objects.GetHead();
    EXPECT_EQ(Describe(pObject->GetHandler()), c.handler);
    EXPECT_EQ(pObject->GetDelete(), c.deleteMark);
    EXPECT_EQ(pGroup->GetHoldsDelete(), c.deleteMark);
    EXPECT_EQ(pGroup->GetAccessMode(), c.accessMode);
    // Exclusions are kept on the set, not on the folder handler, and each is prefixed with the
    // folder's path: "Docs\Notes" with "*.bak" gives "Docs\Notes\*.bak".
    EXPECT_EQ(Joined(set.m_lFolderExclusions), c.folderExclusions);
    EXPECT_EQ(Joined(set.m_lFileExclusions), c.fileExclusions);
    if (c.logged) {
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
    // A passed check is not logged.
    EXPECT_FALSE(Logged("Consistency check succeeded"));
}

// The row name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Items, ItemReaderTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ItemCase>& info) { return std::string(info.param.name); });

TEST(CpsFolderExclusionEntry, AnEmptyFolderPathGivesTheBareText) {
    EXPECT_EQ(CPSFolderExclusionEntry(TEXT("Docs\\Notes"), TEXT("Cache")), CString(TEXT("Docs\\Notes\\Cache")));
    // With no folder path there is no leading backslash either, so the entry stays a relative
    // path.
    EXPECT_EQ(CPSFolderExclusionEntry(CString(), TEXT("Cache")), CString(TEXT("Cache")));
}

}  // namespace
