// Setting readers: precedence of the three sources for numbers, strings and lists, the number
// conversion, long INI values, list forms, relative-path and wildcard filtering, default rows.
#include "config_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// A row can fill all three sources at once. The value -1 or a null pointer leaves a source unset,
// so a negative setting can only be tried through the INI text, as the row with -3 does.
struct NumberCase {
    const char* name;
    int policy;       // -1: absent
    int zrb;          // -1: absent
    const char* ini;  // null: absent
    LONG expected;
    // Some rows give a whole message and others only its tail, so the check relies on Logged
    // matching part of a line.
    const char* line;
};

class NumberPrecedence : public ConfigTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(NumberPrecedence, FirstSourceWins) {
    const NumberCase& c = GetParam();
    if (c.policy >= 0) PolicyDword(TEXT("LoadRetries"), c.policy);
    // The extra argument puts the number under the ZRB policy key instead of the ordinary one, so
    // both can hold the same name with different values.
    if (c.zrb >= 0) PolicyDword(TEXT("LoadRetries"), c.zrb, true);
    if (c.ini) WriteIni((std::string("[General Settings]\nLoadRetries=") + c.ini + "\n").c_str());
    // No row expects -1, so a reader that returned 0 without writing a number would fail the
    // comparison below.
    LONG n = -1;
    EXPECT_EQ(ReadPolicy(&n, TEXT("LoadRetries"), 5), 0u);
    EXPECT_EQ(n, c.expected);
    EXPECT_TRUE(Logged(c.line)) << c.line;
}

// The rows peel off one source at a time: 7, 8 and 9 together give 7, without the policy 8 wins,
// and the INI file comes last. INI text is converted from its front, so " 9" gives 9 and "12abc"
// gives 12. Text without leading digits, or a number too large for a 32-bit LONG such as
// 99999999999, falls back to the default 5. The call returns 0 in all these cases, so only the log
// tells a default from a configured 5.
INSTANTIATE_TEST_SUITE_P(
    Sources, NumberPrecedence,
    ::testing::Values(
        NumberCase{"policy", 7, 8, "9", 7,
                   "ReadPolicy: Configuration value read from Policy: LoadRetries=<7>"},
        NumberCase{"zrb", -1, 8, "9", 8,
                   "ReadPolicy: Configuration value read from ZRB policy: LoadRetries=<8>"},
        NumberCase{"ini", -1, -1, " 9", 9,
                   "ReadPolicy: Configuration value read from INI file: LoadRetries=<9>"},
        NumberCase{"iniTrailing", -1, -1, "12abc", 12, "read from INI file: LoadRetries=<12>"},
        NumberCase{"iniNegative", -1, -1, "-3", -3, "read from INI file: LoadRetries=<-3>"},
        NumberCase{
            "iniLetters", -1, -1, "abc", 5,
            "ReadPolicy: Configuration value LoadRetries could not be read from INI file because: <Error "
            "converting value read to integer>. Defaulting to: <5>"},
        NumberCase{"iniRange", -1, -1, "99999999999", 5, "<Error converting value read to integer>"},
        NumberCase{
            "none", -1, -1, nullptr, 5,
            "ReadPolicy: Configuration value LoadRetries set neither in policy nor in INI file. Defaulting "
            "to: <5>"}),
    [](const auto& info) { return std::string(info.param.name); });

// A policy value that exists with the wrong type still ends the search. The string "7" is not
// converted and the ZRB number 8 is not used, so the caller gets the default 5 and the return
// value 0. The log line names Policy as the source even though the number is the default.
TEST_F(ConfigTest, NumberOfWrongTypeKeepsDefaultAndStopsThere) {
    PolicyString(TEXT("LoadRetries"), TEXT("7"));
    PolicyDword(TEXT("LoadRetries"), 8, true);
    LONG n = 0;
    EXPECT_EQ(ReadPolicy(&n, TEXT("LoadRetries"), 5), 0u);
    EXPECT_EQ(n, 5);
    EXPECT_TRUE(Logged("ReadPolicy: Configuration value read from Policy: LoadRetries=<5>"));
    EXPECT_EQ(ReadPolicy(static_cast<LONG*>(nullptr), TEXT("LoadRetries"), 5), 87u);
}

// Blanks around a value go in both modes, while the last argument decides about trailing
// backslashes. With TRUE both backslashes after share are removed and the leading pair of the UNC
// path stays.
TEST_F(ConfigTest, StringsAreTrimmedAndStripped) {
    PolicyString(TEXT("PathToUserStore"), TEXT("  \\\\server\\share\\\\  "));
    CString s;
    EXPECT_EQ(ReadPolicy(&s, TEXT("PathToUserStore"), TEXT("Windows"), TRUE), 0u);
    EXPECT_EQ(s, TEXT("\\\\server\\share"));
    EXPECT_TRUE(
        Logged("ReadPolicy: Configuration value read from Policy: PathToUserStore=<\\\\server\\share>"));
    // Read with FALSE, this value loses its outer blanks but keeps the backslash at its end.
    WriteIni("[General Settings]\nCPPath= Store\\CP\\ \n");
    EXPECT_EQ(ReadPolicy(&s, TEXT("CPPath"), TEXT("Windows\\KV_CP"), FALSE), 0u);
    EXPECT_EQ(s, TEXT("Store\\CP\\"));
    EXPECT_EQ(ReadPolicy(&s, TEXT("CPSchemaPath"), TEXT("dflt"), TRUE), 0u);
    EXPECT_EQ(s, TEXT("dflt"));
    EXPECT_TRUE(Logged("CPSchemaPath set neither in policy nor in INI file. Defaulting to: <dflt>"));
}

// GetPrivateProfileString reports a cut value by returning the buffer size less one. In a buffer
// of 4096 characters a whole value of 4095 therefore looks the same as a cut one, while 4094 is
// plainly complete and 9000 needs more room. The reader must return each of the three at full
// length.
TEST_F(ConfigTest, LongIniValuesAreReadWhole) {
    for (int length : {4094, 4095, 9000}) {
        std::string text = "[General Settings]\nTemplateProfilePath=" + std::string(length, 'x') + "\n";
        WriteIni(text.c_str());
        CString s;
        EXPECT_EQ(ReadINIValue(Ini(), TEXT("General Settings"), TEXT("TemplateProfilePath"), &s, TRUE, FALSE),
                  0u)
            << length;
        EXPECT_EQ(s.GetLength(), length);
    }
    CString s;
    // The error codes keep the causes apart: 1168 (not found) for a key that is absent from an
    // existing file, 87 (invalid parameter) for a null result pointer, and 2 (file not found) when
    // the file itself does not exist.
    EXPECT_EQ(ReadINIValue(Ini(), TEXT("General Settings"), TEXT("Missing"), &s, TRUE, FALSE), 1168u);
    EXPECT_EQ(ReadINIValue(Ini(), TEXT("General Settings"), TEXT("x"), nullptr, TRUE, FALSE), 87u);
    EXPECT_EQ(ReadINIValue(TEXT("C:\\nowhere.ini"), TEXT("S"), TEXT("K"), &s, TRUE, FALSE), 2u);
    EXPECT_TRUE(Logged("ReadINIValue: Settings file <C:\\nowhere.ini> not found."));
}

TEST_F(ConfigTest, IniKeysInFileOrder) {
    // A key counts whether it has a value, has no equals sign at all, or has nothing after it, so
    // this section yields three keys.
    std::string text = "[Empty]\n[Keys]\nb=1\na\nc=\n[Big]\n";
    // The 600 names come to 8890 characters without their separators: 12 for the fixed part of
    // each, plus 10, 180 and 1500 digits for the one-, two- and three-digit numbers.
    for (int i = 0; i < 600; ++i) text += "Folder\\Entry" + std::to_string(i) + "\n";
    WriteIni(text.c_str());
    CStringArray a;
    CCriticalSection cs;
    EXPECT_EQ(ReadINIKeys(Ini(), TEXT("Keys"), &a, &cs, FALSE, TRUE), 0u);
    EXPECT_EQ(Entries(a), (Strings{"b", "a", "c"}));
    EXPECT_TRUE(Logged("ReadINIKeys: Read 3 keys in section Keys"));
    // The array is replaced and not extended, since it still holds three keys here and must end
    // with 600, not 603. The lock is optional for this reader, unlike for ReadPolicySetting_List,
    // which answers a null lock with 87.
    EXPECT_EQ(ReadINIKeys(Ini(), TEXT("Big"), &a, nullptr, FALSE, FALSE), 0u);
    EXPECT_EQ(a.GetSize(), 600);
    // An empty section and an absent one give the same code, and the array is left empty, so no
    // keys of an earlier read survive the failure.
    EXPECT_EQ(ReadINIKeys(Ini(), TEXT("Empty"), &a, nullptr, FALSE, FALSE), 1168u);
    EXPECT_EQ(ReadINIKeys(Ini(), TEXT("Nothing"), &a, nullptr, FALSE, FALSE), 1168u);
    EXPECT_EQ(a.GetSize(), 0);
}

// One array serves all the reads of a test, so each expectation on m_list also shows that the
// entries of the read before it were dropped.
class ListTest : public ConfigTest {
protected:
    DWORD Read(const CString& name, BOOL strip = FALSE, BOOL relative = FALSE, int mode = LIST_ORDINARY) {
        return ReadPolicySetting_List(&m_list, name, &m_cs, strip, relative, mode);
    }
    CStringArray m_list;
    CCriticalSection m_cs;
};

TEST_F(ListTest, PolicyDisabledOrEmptyWinsOverOtherSources) {
    WriteIni("[SyncDirList]\nDesktop\n[MirrorFoldersList]\nFavorites\n");
    ZrbList(TEXT("SyncDirList"), {u"Documents"});
    PolicyList(TEXT("SyncDirList"), 0, {u"Music"});
    // This entry must be gone after the read: a disabled policy empties the caller's array and
    // does not merely leave it alone.
    m_list.Add(TEXT("stale"));
    EXPECT_EQ(Read(TEXT("SyncDirList")), 0u);
    EXPECT_EQ(m_list.GetSize(), 0);
    EXPECT_TRUE(Logged("ReadPolicy: Policy SyncDirList disabled. Using an empty list."));

    // An enabled policy without entries is also a final answer. Favorites from the INI file is not
    // used, and only the log message tells this case from a disabled policy.
    PolicyList(TEXT("MirrorFoldersList"), 1, {}, false);
    EXPECT_EQ(Read(TEXT("MirrorFoldersList")), 0u);
    EXPECT_EQ(m_list.GetSize(), 0);
    EXPECT_TRUE(
        Logged("ReadPolicy: Configuration value MirrorFoldersList is empty in Policy. Using an empty list."));
}

TEST_F(ListTest, EachSourceInTurn) {
    PolicyList(TEXT("SyncFileList"), 1, {u"a.txt", u"  b.txt  "});
    EXPECT_EQ(Read(TEXT("SyncFileList")), 0u);
    EXPECT_EQ(Entries(m_list), (Strings{"a.txt", "b.txt"}));
    EXPECT_TRUE(Logged("ReadPolicy: Policy SyncFileList enabled. Reading list values..."));
    EXPECT_TRUE(Logged("ReadPolicy: Configuration value read from Policy: SyncFileList+=<b.txt>"));

    // An entry made up of blanks is empty after trimming and is dropped, so three values give two
    // groups.
    ZrbList(TEXT("ProcessedGroups"), {u"CORP\\Staff", u"  ", u"CORP\\Ops"});
    EXPECT_EQ(Read(TEXT("ProcessedGroups")), 0u);
    EXPECT_EQ(Entries(m_list), (Strings{"CORP\\Staff", "CORP\\Ops"}));
    EXPECT_TRUE(Logged("ReadPolicy: ZRB policy ProcessedGroups enabled. Reading list values..."));

    const BYTE none[2] = {0, 0};
    ASSERT_EQ(SetRegNoneData(HKEY_LOCAL_MACHINE, CString(g_szPolicyKeyZRB) + TEXT("\\ExcludedGroups"),
                             TEXT("ExcludedGroups"), none, sizeof(none), FALSE, FALSE),
              0u);
    WriteIni("[ExcludedGroups]\nCORP\\Admins\n[CPUserGroupList]\n");
    EXPECT_EQ(Read(TEXT("ExcludedGroups")), 0u);  // REG_NONE: an empty list, the INI file is not asked
    EXPECT_EQ(m_list.GetSize(), 0);
    EXPECT_TRUE(Logged("ReadPolicy: ZRB policy ExcludedGroups disabled. Using an empty list."));

    // A plain string where the list's marker value belongs makes the read fail with 1629 (wrong
    // data type). The list reader passes this error to its caller, whereas the number reader
    // returns 0 and a default for a value of the wrong type.
    SetRegStringData(HKEY_LOCAL_MACHINE, CString(g_szPolicyKeyZRB) + TEXT("\\InclusionListRegistry"),
                     TEXT("InclusionListRegistry"), TEXT("x"), FALSE, FALSE);
    EXPECT_EQ(Read(TEXT("InclusionListRegistry")), 1629u);
    EXPECT_TRUE(
        Logged("ReadPolicy: Configuration value InclusionListRegistry could not be read from ZRB policy"));

    WriteIni("[StreamingExclusionList]\n Big\\Files \n[CPUserGroupList]\n");
    EXPECT_EQ(Read(TEXT("StreamingExclusionList"), TRUE, TRUE), 0u);
    EXPECT_EQ(Entries(m_list), (Strings{"Big\\Files"}));
    EXPECT_TRUE(Logged("ReadPolicy: INI file StreamingExclusionList enabled. Reading list values..."));
    // The section is there but has no keys. ReadINIKeys answers that with 1168, as for an absent
    // section, so the list counts as configured nowhere and the read still succeeds with an empty
    // list.
    EXPECT_EQ(Read(TEXT("CPUserGroupList")), 0u);
    EXPECT_TRUE(
        Logged("ReadPolicy: Configuration value CPUserGroupList is configured neither in policy nor in INI "
               "file. Using an "
               "empty list."));
    EXPECT_EQ(ReadPolicySetting_List(nullptr, TEXT("X"), &m_cs, FALSE, FALSE, 0), 87u);
    EXPECT_EQ(ReadPolicySetting_List(&m_list, TEXT("X"), nullptr, FALSE, FALSE, 0), 87u);
}

TEST_F(ListTest, RelativeEntriesAndRegistryWildcards) {
    WriteIni(
        "[SyncExclusionListDir]\nC:\\x\n\\\\srv\\x\n\\x\n\\xy\nDesktop\\\\\n"
        "[ExclusionListRegistry]\nSoftware\\Vendor\\*\nSoftware\\*\\Run\na*b*\nSoftware\\Plain\n");
    // With the relative flag set, drive paths and UNC paths are dropped one by one and the read
    // still returns 0. One leading backslash does not by itself make an entry absolute, since \xy
    // stays. The strip flag removes both backslashes after Desktop.
    EXPECT_EQ(Read(TEXT("SyncExclusionListDir"), TRUE, TRUE), 0u);
    EXPECT_EQ(Entries(m_list), (Strings{"\\xy", "Desktop"}));
    EXPECT_TRUE(
        Logged("ReadPolicy: Ignoring configuration value read from INI file: SyncExclusionListDir <C:\\x> as "
               "paths must be relative to the profile."));
    // A wildcard is accepted only as the last character. Software\*\Run has it in the middle, and
    // a*b* is dropped for its first star although it also ends in one. Both flags are off in this
    // call, so the check does not depend on them.
    EXPECT_EQ(Read(TEXT("ExclusionListRegistry")), 0u);
    EXPECT_EQ(Entries(m_list), (Strings{"Software\\Vendor\\*", "Software\\Plain"}));
    EXPECT_TRUE(
        Logged("ReadPolicy: Ignoreing configuration value : a*b* as it contains wildchar in middle."));
}

// Under a default list's key the value names only select rows; the entries come from a table in
// the program. Of the seven row values set here, two yield a folder in folder-row mode.
TEST_F(ListTest, DefaultRowsSelectedByName) {
    const CString key = CString(g_szPolicyKey) + TEXT("\\DefaultSyncExclusionListDir");
    SetRegDWORDData(HKEY_LOCAL_MACHINE, key, TEXT("Enabled"), 1, FALSE, FALSE);
    SetRegDWORDData(HKEY_LOCAL_MACHINE, key, TEXT("ExclusionDefaultDir05"), 1, FALSE, FALSE);
    SetRegDWORDData(HKEY_LOCAL_MACHINE, key, TEXT("ExclusionDefaultDir06"), 0, FALSE, FALSE);
    SetRegDWORDData(HKEY_LOCAL_MACHINE, key, TEXT("ExclusionDefaultDir29"), 257, FALSE, FALSE);
    SetRegStringData(HKEY_LOCAL_MACHINE, key, TEXT("ExclusionDefaultDir30"), TEXT("1"), FALSE, FALSE);
    SetRegDWORDData(HKEY_LOCAL_MACHINE, key, TEXT("exclusiondefaultdir07"), 1, FALSE, FALSE);
    SetRegDWORDData(HKEY_LOCAL_MACHINE, key, TEXT("ExclusionDefaultDir31"), 1, FALSE, FALSE);
    SetRegDWORDData(HKEY_LOCAL_MACHINE, key, TEXT("ExclusionDefaultRegistry01"), 1, FALSE, FALSE);
    EXPECT_EQ(Read(TEXT("DefaultSyncExclusionListDir"), TRUE, TRUE, LIST_DEFAULT_FOLDER_ROWS), 0u);
    // Sorting makes the comparison independent of the order in which rows are delivered. GetData
    // gives a pointer into the array itself, so the strings are reordered in place.
    std::sort(m_list.GetData(), m_list.GetData() + m_list.GetSize());
    EXPECT_EQ(Entries(m_list),
              (Strings{"!qvr_localappdata!\\Google\\Chrome\\User Data\\Default\\JumpListIconsOld",
                       "AppData\\LocalLow"}));
    // The same names in registry-row mode select nothing but the registry row.
    EXPECT_EQ(Read(TEXT("DefaultSyncExclusionListDir"), FALSE, FALSE, LIST_DEFAULT_REGISTRY_ROWS), 0u);
    EXPECT_EQ(Entries(m_list), (Strings{"Software\\Microsoft\\AppV\\Client\\Integration"}));
    // From the INI file the key names are the entries themselves.
    WriteIni("[DefaultExclusionListRegistry]\nSoftware\\Own\n");
    // This list has no policy key in the test, so the search gets as far as the INI file even
    // though a row mode is asked for.
    EXPECT_EQ(Read(TEXT("DefaultExclusionListRegistry"), FALSE, FALSE, LIST_DEFAULT_REGISTRY_ROWS), 0u);
    EXPECT_EQ(Entries(m_list), (Strings{"Software\\Own"}));
}

}  // namespace
