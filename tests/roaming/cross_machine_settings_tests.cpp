// Cross-platform settings between two machines that share one store of cross-platform settings but
// keep profiles of their own: PC1 is x64 with the usual program folders, PC2 is x86 with its one
// program folder elsewhere. What one machine's logoff exports, the other's logon imports.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cross_machine_fixture.h"

namespace {

using namespace kav::e2e;

const char kValuesGroup[] = "{7D1B6F20-0000-4000-8000-000000000001}";
const char kTypesObject[] = "{7D1B6F20-0000-4000-8000-0000000000A1}";
const char kPathObject[] = "{7D1B6F20-0000-4000-8000-0000000000A2}";
const char kRawPathObject[] = "{7D1B6F20-0000-4000-8000-0000000000A3}";
const char kShortPathObject[] = "{7D1B6F20-0000-4000-8000-0000000000A4}";
const char kKeysGroup[] = "{7D1B6F20-0000-4000-8000-000000000002}";
const char kTreeObject[] = "{7D1B6F20-0000-4000-8000-0000000000B1}";
const char kDoomedObject[] = "{7D1B6F20-0000-4000-8000-0000000000B2}";
const char kOldObject[] = "{7D1B6F20-0000-4000-8000-0000000000B3}";
const char kFilesGroup[] = "{7D1B6F20-0000-4000-8000-000000000003}";
const char kFileObject[] = "{7D1B6F20-0000-4000-8000-0000000000C1}";
const char kFolderObject[] = "{7D1B6F20-0000-4000-8000-0000000000C2}";
const char kProfile[] = "C:\\Users\\bob";

// Every registry type at an edge of its size or value.
struct TypeCase {
    const char* name;
    const char* type;
    const char* data;    // as `reg set` takes it
    const char* stored;  // the Data text the store holds
};
const TypeCase kTypes[] = {
    {"NoneEmpty", "REG_NONE", "", ""},
    {"NoneOne", "REG_NONE", "00", "00"},
    {"SzEmpty", "REG_SZ", "", ""},
    {"SzWide", "REG_SZ", "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac !qvr|",
     "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac !qvr|"},
    {"Expand", "REG_EXPAND_SZ", "%ProgramFiles%\\App;%USERPROFILE%", "%ProgramFiles%\\App;%USERPROFILE%"},
    {"BinEmpty", "REG_BINARY", "", ""},
    {"BinOne", "REG_BINARY", "FF", "ff"},
    {"BinTwo", "REG_BINARY", "01AB", "01,ab"},
    {"DwordZero", "REG_DWORD", "0", "0"},
    {"DwordMax", "REG_DWORD", "0xffffffff", "4294967295"},
    {"MultiEmpty", "REG_MULTI_SZ", "", "00,00"},
    {"Multi", "REG_MULTI_SZ", "a||b", "61,00,00,00,00,00,62,00,00,00,00,00"},
    {"QwordZero", "REG_QWORD", "0", "0"},
    {"QwordMax", "REG_QWORD", "0xffffffffffffffff", "18446744073709551615"},
};

// A registry value object; without a type it takes the type of the value it carries.
std::string RegValue(const std::string& guid, const std::string& key, const std::string& name,
                     const std::string& extra = "", const std::string& type = "REG_SZ") {
    return std::string("    <Object Name=\"") + name + "\" GUID=\"" + guid + "\">" + extra +
           "<Platform><RegValue><Key>" + key + "</Key><ValueName>" + name + "</ValueName>" +
           (type.empty() ? "" : "<Type>" + type + "</Type>") + "</RegValue></Platform></Object>\n";
}

// One value object for each case of the table, in the key Each.
std::string EachValue() {
    std::string text;
    int n = 0;
    for (const TypeCase& c : kTypes) {
        char guid[64];
        snprintf(guid, sizeof guid, "{7D1B6F20-0000-4000-8000-0000000001%02d}", ++n);
        text += RegValue(guid, "Software\\Tool\\Each", c.name, "", "");
    }
    return text;
}

std::string Definitions() {
    return std::string(
               "<?xml version=\"1.0\"?>\n<GroupDefinitions GUID=\"{7D1B6F20-0000-4000-8000-0000000000AA}\">\n"
               "  <Group Name=\"Values\" GUID=\"") +
           kValuesGroup + "\">\n    <Object Name=\"Types\" GUID=\"" + kTypesObject +
           "\"><Platform><RegKey><Key>Software\\Tool\\Types</Key></RegKey></Platform></Object>\n" +
           RegValue(kPathObject, "Software\\Tool", "Exe") +
           RegValue(
               kRawPathObject, "Software\\Tool", "RawExe",
               "<Virtualization><DoNotVirtualize><Variable>!qvr_programfiles!</Variable></DoNotVirtualize>"
               "</Virtualization>") +
           RegValue(kShortPathObject, "Software\\Tool", "ShortExe") + EachValue() +
           "  </Group>\n  <Group Name=\"Keys\" GUID=\"" + kKeysGroup +
           "\">\n    <Object Name=\"Tree\" GUID=\"" + kTreeObject +
           "\"><Platform><RegKey><Key>Software\\Tree</Key><Recurse/><ExcludeSubKeys><Exclude>Cache</Exclude>"
           "</ExcludeSubKeys><ExcludeValues><Exclude>Size</Exclude></ExcludeValues></RegKey></Platform></"
           "Object>\n"
           "    <Object Name=\"Doomed\" GUID=\"" +
           kDoomedObject +
           "\"><Platform><RegKey><Key>Software\\Doomed</Key><Recurse/></RegKey></Platform></Object>\n" +
           RegValue(kOldObject, "Software\\Tool2", "Old") + "  </Group>\n  <Group Name=\"Files\" GUID=\"" +
           kFilesGroup + "\">\n    <Object Name=\"Tool settings\" GUID=\"" + kFileObject +
           "\"><Platform><File><Path>Settings</Path><FileName>tool.ini</FileName></File></Platform></"
           "Object>\n"
           "    <Object Name=\"Notes\" GUID=\"" +
           kFolderObject +
           "\"><Platform><Folder><Path>\\Notes\\</Path><Recurse/></Folder></Platform></Object>\n"
           "  </Group>\n</GroupDefinitions>\n";
}

class CrossMachineTest : public CrossMachineFixture {
protected:
    void SetUp() override {
        MakeRoot("crossmachine");
        SetUpMachines({{"settings.xml", Definitions()}});
    }
};

std::string AllBytes() {
    std::string hex;
    const char* digits = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) hex += std::string{digits[b >> 4], digits[b & 15]};
    return hex;
}

TEST_F(CrossMachineTest, RegistryValuesCrossToTheOtherMachineAndBackByteForByte) {
    std::string set;
    // The key object carries the values of Types, one value object each of Each.
    for (const TypeCase& c : kTypes)
        for (const char* key : {"Types", "Each"})
            set += std::string("reg set USER_KEY\\Software\\Tool\\") + key + " " + c.name + " " + c.type +
                   " \"" + c.data + "\"\n";
    set += "reg set USER_KEY\\Software\\Tool\\Types BinAll REG_BINARY " + AllBytes() + "\n";
    // A path below the program folder travels as a path variable, unless the object says not to.
    set +=
        "reg set USER_KEY\\Software\\Tool Exe REG_SZ \"C:\\Program Files\\App\\tool.exe\"\n"
        "reg set USER_KEY\\Software\\Tool RawExe REG_SZ \"C:\\Program Files\\App\\tool.exe\"\n";
    Result r = Session("PC1", set + Export("Software\\Tool\\Types", "pc1.reg") +
                                  Export("Software\\Tool\\Each", "pc1-each.reg"));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string data = StoreData(Group(kValuesGroup) / "Data.xml");
    for (const TypeCase& c : kTypes)
        EXPECT_TRUE(Contains(data, std::string("<Name>") + c.name + "</Name><Data>" + c.stored + "</Data>") ||
                    (!*c.stored && Contains(data, std::string("<Name>") + c.name + "</Name><Data/>")))
            << c.name << "\n"
            << data;
    EXPECT_TRUE(Contains(data, "<Data>!qvr_programs!\\App\\tool.exe</Data>")) << data;
    EXPECT_TRUE(Contains(data, "<Data>C:\\Program Files\\App\\tool.exe</Data>")) << data;

    // PC2 takes the values in and changes one, which sends the group back.
    r = Session("PC2", Export("Software\\Tool\\Types", "pc2-in.reg") +
                           Export("Software\\Tool\\Each", "pc2-each.reg") +
                           "reg query USER_KEY\\Software\\Tool\n"
                           "reg set USER_KEY\\Software\\Tool\\Types FromPC2 REG_DWORD 7\n" +
                           Export("Software\\Tool\\Types", "pc2-out.reg"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(HostFile(m_dir / "pc2-in.reg"), HostFile(m_dir / "pc1.reg")) << r.out;
    EXPECT_NE(HostFile(m_dir / "pc1-each.reg"), "<none>");
    EXPECT_EQ(HostFile(m_dir / "pc2-each.reg"), HostFile(m_dir / "pc1-each.reg")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Exe    REG_SZ    C:\\Apps\\Programs\\App\\tool.exe\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "RawExe    REG_SZ    C:\\Program Files\\App\\tool.exe\n")) << r.out;

    r = Session("PC1", Export("Software\\Tool\\Types", "pc1-back.reg") +
                           Export("Software\\Tool\\Each", "pc1-each-back.reg") +
                           "reg query USER_KEY\\Software\\Tool\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(HostFile(m_dir / "pc2-out.reg"), "<none>");
    EXPECT_EQ(HostFile(m_dir / "pc1-back.reg"), HostFile(m_dir / "pc2-out.reg")) << r.out;
    EXPECT_EQ(HostFile(m_dir / "pc1-each-back.reg"), HostFile(m_dir / "pc1-each.reg")) << r.out;
    // The x86 machine's one program folder is the 32-bit folder of the x64 one.
    EXPECT_TRUE(Contains(r.out, "Exe    REG_SZ    C:\\Program Files (x86)\\App\\tool.exe\n")) << r.out;
}

TEST_F(CrossMachineTest, DeletionsCrossAndExcludedSubKeysAndValuesStayWhereTheyAre) {
    Result r = Session("PC1",
                       "reg set USER_KEY\\Software\\Tree Keep REG_DWORD 1\n"
                       "reg set USER_KEY\\Software\\Tree Size REG_DWORD 5\n"
                       "reg set USER_KEY\\Software\\Tree\\Cache Entry REG_SZ pc1\n"
                       "reg set USER_KEY\\Software\\Tree\\Sub Size REG_DWORD 6\n"
                       "reg set USER_KEY\\Software\\Doomed\\Inner Gone REG_DWORD 1\n"
                       "reg set USER_KEY\\Software\\Tool2 Old REG_SZ old\n");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string data = StoreData(Group(kKeysGroup) / "Data.xml");
    EXPECT_FALSE(Contains(data, "Cache")) << data;
    EXPECT_FALSE(Contains(data, "<Data>5</Data>")) << data;
    // Only the Size directly below the key is excluded, not that of a sub-key.
    EXPECT_TRUE(Contains(data, "<Name>Size</Name><Data>6</Data>")) << data;

    // PC2 takes the keys in and keeps things of its own under the excluded names.
    r = Session("PC2",
                "reg set USER_KEY\\Software\\Tree Size REG_DWORD 9\n"
                "reg set USER_KEY\\Software\\Tree\\Cache Entry REG_SZ pc2\n"
                "reg query USER_KEY\\Software /s\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string doomed = "HKU\\" + m_sid + "\\Software\\Doomed";
    EXPECT_TRUE(Contains(r.out, doomed + "\\Inner\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Old    REG_SZ    old\n")) << r.out;

    r = Session("PC1",
                "reg delete USER_KEY\\Software\\Doomed\n"
                "reg delete USER_KEY\\Software\\Tool2 Old\n"
                "reg set USER_KEY\\Software\\Tree Keep REG_DWORD 2\n");
    ASSERT_EQ(r.status, 0) << r.out;
    data = StoreData(Group(kKeysGroup) / "Data.xml");
    EXPECT_TRUE(Contains(data, "<Name>Old</Name><Data/><Type>String</Type><Delete/>") ||
                Contains(data, "<Name>Old</Name><Data></Data><Type>String</Type><Delete/>"))
        << data;
    EXPECT_TRUE(Contains(data, "<Name>Doomed</Name><Delete/>")) << data;

    r = Session("PC2", "reg query USER_KEY\\Software /s\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Contains(r.out, doomed)) << r.out;
    EXPECT_FALSE(Contains(r.out, "Old    REG_SZ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Software\\Tool2")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Keep    REG_DWORD    0x2\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Size    REG_DWORD    0x9\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Entry    REG_SZ    pc2\n")) << r.out;
}

TEST_F(CrossMachineTest, FilesRestoreOnTheOtherMachineAndASessionsDeletionLeavesTheStore) {
    const std::string p = kProfile;
    // The first logon of each machine founds its profile; the next ones stream it and record
    // their changes.
    ASSERT_EQ(Session("PC1", "").status, 0);
    ASSERT_EQ(Session("PC2", "").status, 0);
    Result r = Session("PC1", "runas bob mkdir " + p + "\\Settings\nrunas bob write " + p +
                                  "\\Settings\\tool.ini colour=red\nrunas bob mkdir " + p +
                                  "\\Notes\nrunas bob write " + p +
                                  "\\Notes\\a.txt note a\nrunas bob write " + p + "\\Notes\\b.txt note b\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const fs::path notes = Group(kFilesGroup) / kFolderObject / "notes";
    ASSERT_EQ(HostFile(notes / "b.txt"), "note b\n") << r.out;

    r = Session("PC2", "runas bob type " + p + "\\Settings\\tool.ini\nrunas bob type " + p +
                           "\\Notes\\b.txt\nrunas bob del " + p + "\\Notes\\b.txt\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "colour=red")) << r.out;
    EXPECT_TRUE(Contains(r.out, "note b")) << r.out;
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(HostFile(notes / "b.txt"), "<none>") << r.out;
    EXPECT_EQ(HostFile(notes / "a.txt"), "note a\n") << r.out;

    // What PC2's logon imported went to PC2's own profile in the store with the session's other
    // changes: its next logon, which finds the group applied already, still has the file.
    r = Session("PC2", "runas bob type " + p + "\\Settings\\tool.ini\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "colour=red")) << r.out;
}

// A folder below a program folder named by its short name travels by its long name and comes back
// with the short name the folder has on the machine that imports it: on PC2 a sibling made first
// took the first short name.
TEST_F(CrossMachineTest, AShortNamePathArrivesWithTheOtherMachinesShortName) {
    auto make = [this](const std::string& parent, const std::vector<std::string>& names) {
        std::string text = "security grant \"" + parent + "\" " + m_sid + " 0x1f01ff --inherit\n";
        text += "logon CORP\\bob Secret2\n";
        for (const std::string& name : names) text += "runas bob mkdir \"" + parent + "\\" + name + "\"\n";
        return text + "logoff bob\n";
    };
    const std::string pc1Folder = "C:\\Program Files (x86)", pc2Folder = "C:\\Apps\\Programs";
    Result r = Script("PC2", "boot\n" + make(pc2Folder, {"Toolbox Extra", "Toolbox Suite"}) + "shutdown\n");
    ASSERT_EQ(r.status, 0) << r.out;
    r = Session("PC1",
                "reg set USER_KEY\\Software\\Tool ShortExe REG_SZ \"" + pc1Folder + "\\TOOLBO~1\\run.exe\"\n",
                make(pc1Folder, {"Toolbox Suite"}));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(
        StoreData(Group(kValuesGroup) / "Data.xml"),
        "<Data>!qvr_programs32!\\|qvr_kav_shortbegin|Toolbox Suite|qvr_kav_shortend|\\run.exe</Data>"))
        << HostFile(Group(kValuesGroup) / "Data.xml");

    // PC2 changes another value of the group, which sends ShortExe back as PC2 has it.
    r = Session(
        "PC2",
        "reg query USER_KEY\\Software\\Tool ShortExe\nreg set USER_KEY\\Software\\Tool Exe REG_SZ x\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "ShortExe    REG_SZ    " + pc2Folder + "\\TOOLBO~2\\run.exe\n")) << r.out;
    r = Session("PC1", "reg query USER_KEY\\Software\\Tool ShortExe\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "ShortExe    REG_SZ    " + pc1Folder + "\\TOOLBO~1\\run.exe\n")) << r.out;
}

}  // namespace
