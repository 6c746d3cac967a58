// The engine's free helpers: registry data as hexadecimal text, the absolute-path test, the one
// path form change detection compares in with its "at or below" exclusions (files, folders, keys),
// opening keys without creating them, and the mirrored-copy test.
#include <gtest/gtest.h>

#include "Common/tests/common_fixture.h"
#include "CpsEngine/CpsHelpers.h"

namespace {

using kav::testing::Narrow;

// ---- Hexadecimal text -------------------------------------------------------------------------

struct HexCase {
    // Input of the writer and expected output of the reader, so one row checks both directions.
    std::vector<BYTE> bytes;
    // Two lower-case digits for each byte with a comma between bytes and none at the end; no bytes
    // give an empty text.
    const char16_t* text;
};

class HexRoundTripTest : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexRoundTripTest, WritesAndReadsBack) {
    const HexCase& c = GetParam();
    // The empty row needs a real address: data() of an empty vector may be null, and the writer
    // refuses a null source even with a count of 0, as RefusesMissingArguments shows.
    static const BYTE kNone = 0;
    CString sText;
    ASSERT_EQ(ByteArrayToHexString(c.bytes.empty() ? &kNone : c.bytes.data(),
                                   static_cast<DWORD>(c.bytes.size()), &sText),
              ERROR_SUCCESS);
    EXPECT_EQ(sText, CString(c.text));
    // n bytes take 2n digits and n-1 commas, 3n-1 characters, so adding 1 and dividing by 3 gives
    // n back. "00,ff,10" has 8 characters: 9 / 3 = 3. The empty text gives 1 / 3 = 0.
    const DWORD nCount = static_cast<DWORD>((sText.GetLength() + 1) / 3);
    // The spare byte keeps the vector non-empty when nCount is 0. No row contains 0xEE, so a byte
    // the reader failed to write would show up in the comparison.
    std::vector<BYTE> back(nCount + 1, 0xEE);
    ASSERT_EQ(HexStringToByteArray(sText, back.data(), nCount), ERROR_SUCCESS);
    // Drops the spare byte, which would otherwise make the sizes differ.
    back.resize(nCount);
    EXPECT_EQ(back, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexRoundTripTest,
                         ::testing::Values(HexCase{{}, u""}, HexCase{{0x0A}, u"0a"},
                                           HexCase{{0x01, 0xAB}, u"01,ab"},
                                           HexCase{{0x00, 0xFF, 0x10}, u"00,ff,10"}));

// A text that is not exactly the pairs asked for is refused whole, never read past its end
// or half-converted.
struct BadHexCase {
    // Each row breaks one rule: a character that is no hex digit, a separator other than a comma,
    // a pair cut short, too few pairs, or text left over.
    const char16_t* text;
    // Number of bytes asked for. The text has to fit it exactly, so "01" is refused for 2 bytes
    // and for 0 bytes alike.
    DWORD count;
};

class BadHexTest : public ::testing::TestWithParam<BadHexCase> {};

// The whole text has to be checked before the first byte is stored. In "01;ab" the first pair is
// good, yet buffer[0] must still hold 0xEE after the refusal.
TEST_P(BadHexTest, IsRefusedAndLeavesTheBuffer) {
    const BadHexCase& c = GetParam();
    BYTE buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(HexStringToByteArray(CString(c.text), buffer, c.count), static_cast<DWORD>(ERROR_INVALID_DATA))
        << Narrow(c.text);
    for (BYTE b : buffer) EXPECT_EQ(b, 0xEE) << Narrow(c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadHexTest,
                         ::testing::Values(BadHexCase{u"0g", 1}, BadHexCase{u"01;ab", 2},
                                           BadHexCase{u"1,ab", 2}, BadHexCase{u"01,a", 2},
                                           BadHexCase{u"01", 2}, BadHexCase{u"01,ab,", 2},
                                           BadHexCase{u" 1,ab", 2}, BadHexCase{u"01", 0}));

TEST(CpsHexText, RefusesMissingArguments) {
    CString sText;
    BYTE b = 1;
    // A null source is an error even when there is nothing to convert, while the reader below
    // accepts a null buffer as long as the count is 0.
    EXPECT_EQ(ByteArrayToHexString(nullptr, 0, &sText), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ByteArrayToHexString(&b, 1, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(HexStringToByteArray(TEXT("01"), nullptr, 1), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(HexStringToByteArray(TEXT(""), nullptr, 0), ERROR_SUCCESS);
}

// Pins the forms callers may meet: UNC and long-prefix paths count as absolute, a leading single
// backslash does not, and the colon has to be the second character, so "AB:\x" is FALSE. A drive
// needs something after it: "C:\" alone is FALSE.
TEST(CpsAbsolutePath, Table) {
    const struct {
        const char16_t* path;
        BOOL absolute;
    } cases[] = {{u"\\\\server\\share", TRUE},
                 {u"\\\\?\\C:\\x", TRUE},
                 {u"C:\\a", TRUE},
                 {u"C:\\", FALSE},
                 {u"C:a\\b", TRUE},
                 {u"Desktop\\x", FALSE},
                 {u"\\Windows", FALSE},
                 {u"", FALSE},
                 {u"AB:\\x", FALSE}};
    for (const auto& c : cases) EXPECT_EQ(IsAbsolutePath(CString(c.path)), c.absolute) << Narrow(c.path);
}

// ---- One path form and "at or below" ----------------------------------------------------------

class CpsPathTest : public CommonTest {
protected:
    // The exclusion helpers get no user or profile as arguments, yet their tables expect this
    // profile and this SID to be recognised. The session data must therefore be in place before a
    // test body runs.
    void SetUp() override {
        CommonTest::SetUp();
        m_tls.m_sUser = TEXT("alice");
        m_tls.m_sDomain = TEXT("CORP");
        m_tls.m_sSID = TEXT("S-1-5-21-1-2-3-1001");
        m_tls.m_sProfilePath = TEXT("C:\\Users\\alice");
        g_pTlsUserData = &m_tls;
    }
    void TearDown() override {
        // The global points into this fixture object, so it is cleared before the object goes away
        // and the pointer would dangle.
        g_pTlsUserData = nullptr;
        CommonTest::TearDown();
    }
    // Keeps the order given, which lets a test put an entry that does not match in front of the
    // one it is about.
    static void Fill(CStringList& list, std::initializer_list<const char16_t*> entries) {
        for (const char16_t* p : entries) list.AddTail(CString(p));
    }
    CTlsUserData m_tls;
};

struct NormalCase {
    const char16_t* path;
    // Whether variables are replaced. With FALSE they stay as ordinary text, as the last row of
    // the table shows.
    BOOL expand;
    const char16_t* expected;  // null: refused with 13
};

// "C:/Users/alice//Desktop/./a/../b" shows the steps together: slashes become backslashes, the
// doubled one and "." vanish, "a\.." cancels out, and the profile prefix is cut off, leaving
// "Desktop\b". The prefix is cut only at a whole component, so C:\Users\alice2 stays absolute. A
// ".." with nothing left to cancel is refused.
TEST_F(CpsPathTest, NormalisesToOneForm) {
    const NormalCase cases[] = {
        {u"C:\\Users\\alice\\Desktop\\x.txt", FALSE, u"Desktop\\x.txt"},
        {u"\\\\?\\C:\\Users\\ALICE\\Desktop\\", FALSE, u"Desktop"},
        {u"C:/Users/alice//Desktop/./a/../b", FALSE, u"Desktop\\b"},
        {u"C:\\Users\\alice", FALSE, u""},
        {u"C:\\Users\\alice2\\x", FALSE, u"C:\\Users\\alice2\\x"},
        {u"\\\\?\\UNC\\server\\share\\x\\", FALSE, u"\\\\server\\share\\x"},
        {u"Desktop\\x", FALSE, u"Desktop\\x"},
        {u"..\\Windows", FALSE, nullptr},
        {u"C:\\..\\x", FALSE, nullptr},
        {u"%userprofile%\\Desktop\\Private", TRUE, u"desktop\\private"},
        {u"!qvr_roamingappdata!\\Vendor", TRUE, u"AppData\\Roaming\\vendor"},
        {u"%USERNAME%\\x", TRUE, u"alice\\x"},
        {u"!qvr_roamingappdata!\\Vendor", FALSE, u"!qvr_roamingappdata!\\Vendor"},
    };
    for (const NormalCase& c : cases) {
        // A value no row expects, so that the row for the profile folder itself proves an empty
        // result was really written.
        CString sOut = TEXT("unchanged");
        const DWORD rc = CPSNormalisePath(CString(c.path), m_tls.m_sProfilePath, c.expand, &sOut);
        if (!c.expected) {
            EXPECT_EQ(rc, static_cast<DWORD>(ERROR_INVALID_DATA)) << Narrow(c.path);
            continue;
        }
        EXPECT_EQ(rc, ERROR_SUCCESS) << Narrow(c.path);
        // The comparison is case-sensitive on purpose of the table: with expansion the entry's own
        // text comes out in lower case, while an inserted value keeps its case, as in
        // "AppData\Roaming\vendor".
        EXPECT_EQ(Narrow(sOut.GetString()), Narrow(c.expected)) << Narrow(c.path);
    }
}

// Case is ignored and the match has to end at a separator or at the end of the path, so Private2
// is not below Private. An empty base stands for the profile: it covers the relative "Desktop\x"
// but not the absolute "C:\x".
TEST(CpsAtOrBelow, Table) {
    const struct {
        const char16_t* path;
        const char16_t* base;
        BOOL below;
    } cases[] = {{u"Desktop\\Private", u"Desktop\\Private", TRUE},
                 {u"desktop\\private\\a", u"Desktop\\Private", TRUE},
                 {u"Desktop\\Private2", u"Desktop\\Private", FALSE},
                 {u"Desktop", u"Desktop\\Private", FALSE},
                 {u"Desktop\\x", u"", TRUE},
                 {u"C:\\x", u"", FALSE},
                 {u"\\\\s\\p\\x", u"\\\\s\\p", TRUE},
                 {u"C:\\x", u"C:", TRUE}};
    for (const auto& c : cases)
        EXPECT_EQ(CPSIsPathAtOrBelow(CString(c.path), CString(c.base)), c.below)
            << Narrow(c.path) << " / " << Narrow(c.base);
}

// Definition entries carry variables and either form of path; the change list holds paths
// relative to the profile; the folder copy passes absolute expanded paths. Each pair meets.
struct ExclusionCase {
    const char* what;
    const char16_t* entry;
    const char16_t* path;
    BOOL excluded;
};

// CpsPathTest already derives from the gtest base class, so only the parameter interface is added;
// TestWithParam would bring in that base a second time.
class FolderExclusionTest : public CpsPathTest, public ::testing::WithParamInterface<ExclusionCase> {};

TEST_P(FolderExclusionTest, MatchesAtOrBelowInOneForm) {
    const ExclusionCase& c = GetParam();
    CStringList list;
    // The unrelated entry comes first, so a match proves that the search goes on past an entry
    // that does not fit.
    Fill(list, {u"Unrelated\\Folder", c.entry});
    // Both functions must give the same answer for the same entry and path, whatever their last
    // argument is.
    EXPECT_EQ(CPSIsFolderExcluded(CString(c.path), &list, 1), c.excluded) << c.what;
    EXPECT_EQ(CPSIsFileExcluded(CString(c.path), &list, 0), c.excluded) << c.what;
}

// Two rows guard against excluding too much. An empty entry must match nothing, although
// CPSIsPathAtOrBelow takes an empty base to cover all relative paths. An entry that climbs out
// with ".." has no normal form and must match nothing either.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderExclusionTest,
    ::testing::Values(
        ExclusionCase{"variable entry, relative change", u"!qvr_roamingappdata!\\Vendor\\Cache",
                      u"AppData\\Roaming\\Vendor\\Cache\\x.dat", TRUE},
        ExclusionCase{"variable entry, absolute copy path", u"!qvr_roamingappdata!\\Vendor\\Cache",
                      u"C:\\Users\\alice\\AppData\\Roaming\\Vendor\\Cache", TRUE},
        ExclusionCase{"profile variable entry", u"%USERPROFILE%\\Desktop\\Private",
                      u"Desktop\\Private\\a.txt", TRUE},
        ExclusionCase{"case", u"desktop\\private", u"DESKTOP\\PRIVATE", TRUE},
        ExclusionCase{"long prefix and trailing separator", u"Desktop\\Private\\",
                      u"\\\\?\\C:\\Users\\alice\\Desktop\\Private\\sub", TRUE},
        ExclusionCase{"forward slashes", u"Desktop/Private", u"Desktop\\Private", TRUE},
        ExclusionCase{"a name that only begins alike", u"Desktop\\Priv", u"Desktop\\Private", FALSE},
        ExclusionCase{"a sibling", u"Desktop\\Private", u"Desktop\\Public\\x", FALSE},
        ExclusionCase{"the parent of an entry", u"Desktop\\Private", u"Desktop", FALSE},
        ExclusionCase{"absolute entry outside the profile", u"D:\\Data\\Shared", u"D:\\Data\\Shared\\x",
                      TRUE},
        ExclusionCase{"relative path is not outside", u"D:\\Data\\Shared", u"Data\\Shared\\x", FALSE},
        ExclusionCase{"empty entry", u"", u"Desktop\\x", FALSE},
        ExclusionCase{"entry climbing out", u"..\\..\\Windows", u"C:\\Windows\\x", FALSE}));

// A null list and an empty one both mean that nothing is excluded.
TEST_F(CpsPathTest, NoListExcludesNothing) {
    CStringList empty;
    EXPECT_FALSE(CPSIsFolderExcluded(TEXT("Desktop"), nullptr, 1));
    EXPECT_FALSE(CPSIsFileExcluded(TEXT("Desktop"), &empty, 1));
    EXPECT_FALSE(CPSIsRegistryKeyExcluded(TEXT("Software"), nullptr, 1));
}

// A changed file is excluded below a folder exclusion as well as by a file exclusion; a changed
// folder only by folder exclusions.
TEST_F(CpsPathTest, ChangedPathsMeetBothLists) {
    CStringList folders, files;
    Fill(folders, {u"!qvr_localappdata!\\Vendor\\Temp"});
    Fill(files, {u"%userprofile%\\AppData\\Local\\Vendor\\lock.dat"});
    EXPECT_TRUE(
        CPSIsChangedPathExcluded(TEXT("AppData\\Local\\Vendor\\Temp\\a.tmp"), FALSE, &folders, &files, 0));
    EXPECT_TRUE(
        CPSIsChangedPathExcluded(TEXT("AppData\\Local\\Vendor\\Temp\\sub"), TRUE, &folders, &files, 0));
    EXPECT_TRUE(
        CPSIsChangedPathExcluded(TEXT("AppData\\Local\\Vendor\\lock.dat"), FALSE, &folders, &files, 0));
    // The same path as in the check before, now reported as a folder: the file list holds it, but
    // file entries do not apply to folders.
    EXPECT_FALSE(
        CPSIsChangedPathExcluded(TEXT("AppData\\Local\\Vendor\\lock.dat"), TRUE, &folders, &files, 0));
    EXPECT_FALSE(
        CPSIsChangedPathExcluded(TEXT("AppData\\Local\\Vendor\\settings.ini"), FALSE, &folders, &files, 0));
    // Logging is on from here, and the count of 0 is the baseline. The one line counted afterwards
    // belongs to the call with 1 as its last argument. It names CPSIsFolderExcluded although the
    // change is a file, because the folder list is what excludes it.
    KavConfig::GetInstance().SetLoggingEnabled(1);
    EXPECT_EQ(LogLinesWith(u"CPSIsFolderExcluded: Excluding folder <AppData\\Local\\Vendor\\Temp\\a.tmp>."),
              0);
    EXPECT_TRUE(
        CPSIsChangedPathExcluded(TEXT("AppData\\Local\\Vendor\\Temp\\a.tmp"), FALSE, &folders, &files, 1));
    EXPECT_EQ(LogLinesWith(u"CPSIsFolderExcluded: Excluding folder <AppData\\Local\\Vendor\\Temp\\a.tmp>."),
              1);
}

// A monitored object's target against the change list: the target as the definition spells it,
// the change relative to the profile; a name that only begins like the target is another file.
TEST_F(CpsPathTest, ChangesMeetTheirTargetByWholeComponents) {
    // The last two rows fix the empty cases. An empty change is the profile itself, which lies
    // above the target and does not count. An empty target matches nothing, unlike an empty base
    // in CPSIsPathAtOrBelow.
    const struct {
        const char16_t* target;
        const char16_t* change;
        BOOL counts;
    } cases[] = {{u"!qvr_desktop!\\notes.txt", u"Desktop\\notes.txt", TRUE},
                 {u"!qvr_desktop!\\notes.txt", u"Desktop\\notes.txt.bak", FALSE},
                 {u"%userprofile%\\Documents\\App", u"Documents\\App\\x\\y.cfg", TRUE},
                 {u"%userprofile%\\Documents\\App", u"Documents\\AppData", FALSE},
                 {u"C:\\Users\\alice\\AppData\\Local\\Varnel\\Kavelin",
                  u"AppData\\Local\\Varnel\\Kavelin\\w.bmp", TRUE},
                 {u"Favorites", u"favorites\\Links\\a.url", TRUE},
                 {u"Favorites", u"", FALSE},
                 {u"", u"Favorites", FALSE}};
    for (const auto& c : cases)
        EXPECT_EQ(CPSIsChangeAtOrBelowTarget(CString(c.change), CString(c.target)), c.counts)
            << Narrow(c.target) << " / " << Narrow(c.change);
}

// Key exclusions are written relative to the user's hive root; change detection walks keys
// below the root it was given; either may come with a root name in front.
struct KeyCase {
    const char* what;
    const char16_t* entry;
    const char16_t* key;
    BOOL excluded;
};

class KeyExclusionTest : public CpsPathTest, public ::testing::WithParamInterface<KeyCase> {};

// Entry and key are compared after any root name and the user's own SID are taken off.
// "HKEY_USERS\S-1-5-21-1-2-3-1001\Software\App" becomes "Software\App", while a key under another
// SID keeps it and does not match.
TEST_P(KeyExclusionTest, MatchesAtOrBelowBelowTheUserRoot) {
    const KeyCase& c = GetParam();
    CStringList list;
    Fill(list, {u"Software\\Elsewhere", c.entry});
    EXPECT_EQ(CPSIsRegistryKeyExcluded(CString(c.key), &list, 1), c.excluded) << c.what;
}

// Unlike file paths, keys must not have slashes turned into backslashes: a registry key name may
// contain "/", so "Software\A/B" is a sibling of "Software\A", not a key below it.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyExclusionTest,
    ::testing::Values(
        KeyCase{"the key", u"Software\\App\\Cache", u"Software\\App\\Cache", TRUE},
        KeyCase{"below the key", u"Software\\App\\Cache", u"software\\app\\cache\\Sub\\Deeper", TRUE},
        KeyCase{"a name that only begins alike", u"Software\\App\\Cache", u"Software\\App\\CacheX", FALSE},
        KeyCase{"the parent", u"Software\\App\\Cache", u"Software\\App", FALSE},
        KeyCase{"entry with the current-user root", u"HKEY_CURRENT_USER\\Software\\App", u"Software\\App\\X",
                TRUE},
        KeyCase{"entry with the short root", u"HKCU\\Software\\App", u"Software\\App", TRUE},
        KeyCase{"key below the SID", u"Software\\App", u"S-1-5-21-1-2-3-1001\\Software\\App\\X", TRUE},
        KeyCase{"key below the users root", u"Software\\App",
                u"HKEY_USERS\\S-1-5-21-1-2-3-1001\\Software\\App", TRUE},
        KeyCase{"another user's SID", u"Software\\App", u"S-1-5-21-9-9-9-1002\\Software\\App", FALSE},
        KeyCase{"a slash is part of a name", u"Software\\A", u"Software\\A/B", FALSE},
        KeyCase{"doubled and trailing separators", u"Software\\\\App\\", u"\\Software\\App\\X", TRUE}));

// ---- Keys opened for change detection -----------------------------------------------------------

TEST_F(CpsPathTest, KeysAreOpenedNeverCreated) {
    // Opening with backup semantics depends on this privilege being enabled; without it the access
    // list set below would deny the open.
    ASSERT_TRUE(kav::testing::EnablePrivilege(u"SeBackupPrivilege"));
    HKEY hRoot = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\CpsRoot\\Present"), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &hRoot, nullptr),
              ERROR_SUCCESS);
    // The handle is on Present, but the helper is to be tested from the parent, so it is closed
    // and the variable reused for CpsRoot.
    RegCloseKey(hRoot);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\CpsRoot"), 0, KEY_READ, &hRoot),
              ERROR_SUCCESS);
    // The key's own list keeps everyone out; backup semantics still reads it.
    ASSERT_EQ(kav::testing::SetProtectedDacl(u"MACHINE\\SOFTWARE\\CpsRoot\\Present", SE_REGISTRY_KEY, u"D:P"),
              0u);
    HKEY hKey = nullptr;
    EXPECT_EQ(CPSOpenKeyNoCreate(hRoot, TEXT("Present"), &hKey), ERROR_SUCCESS);
    FILETIME written{};
    // The query needs a handle with query access, so its success shows that the key can be read
    // and not merely that a handle came back.
    EXPECT_EQ(RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, &written),
              ERROR_SUCCESS);
    if (hKey) RegCloseKey(hKey);
    // A non-null value that is no real handle: the check for null below then proves that a failed
    // open clears the output.
    hKey = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(CPSOpenKeyNoCreate(hRoot, TEXT("Absent\\Deeper"), &hKey),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(hKey, nullptr);
    HKEY hCheck = nullptr;
    // Looks for the first component, since creating "Absent\Deeper" would have left "Absent"
    // behind as well.
    EXPECT_EQ(RegOpenKeyExW(hRoot, TEXT("Absent"), 0, KEY_READ, &hCheck), ERROR_FILE_NOT_FOUND);
    RegCloseKey(hRoot);
}

// ---- Mirrored copies ------------------------------------------------------------------------------

class MirrorTest : public CommonTest {
protected:
    void SetUp() override {
        CommonTest::SetUp();
        ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Mirror"), nullptr));
    }
    // The time is set after the data is written, because writing would move it again. A failed
    // ASSERT leaves only this helper, not the calling test, which runs on with the failure
    // recorded.
    static void Make(const CString& sPath, ULONGLONG nTime) {
        WriteTestFile(sPath, "data");
        HANDLE h = CreateFileW(sPath, FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FILETIME t{static_cast<DWORD>(nTime), static_cast<DWORD>(nTime >> 32)};
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
        CloseHandle(h);
    }
};

TEST_F(MirrorTest, Table) {
    const CString sSource = TEXT("C:\\Mirror\\source.bmp"), sDestination = TEXT("C:\\Mirror\\copy.bmp");
    const struct {
        const char* what;
        ULONGLONG source, destination;  // 0: missing
        DWORD rc;
        BOOL outOfSync;
        LONG compare;  // 2: not given
    } cases[] = {{"copy missing", 500, 0, ERROR_SUCCESS, TRUE, 2},
                 {"equal times", 500, 500, ERROR_SUCCESS, FALSE, 0},
                 {"source newer", 600, 500, ERROR_SUCCESS, TRUE, 1},
                 {"copy newer", 500, 600, ERROR_SUCCESS, FALSE, -1},
                 {"source missing", 0, 500, ERROR_FILE_NOT_FOUND, FALSE, 2}};
    for (const auto& c : cases) {
        // Removes what the row before left, so that a time of 0 really means a missing file. The
        // result is ignored because either file may not exist.
        DeleteFileW(sSource);
        DeleteFileW(sDestination);
        // File times count in units of 100 nanoseconds, so 10000000 of them make a second; 600
        // against 500 is a source newer by 100 seconds.
        if (c.source) Make(sSource, 133000000000000000ull + c.source * 10000000ull);
        if (c.destination) Make(sDestination, 133000000000000000ull + c.destination * 10000000ull);
        // 7 is neither TRUE nor FALSE, so the check shows that the flag is written in each row,
        // even when the source is missing.
        BOOL bOut = 7;
        // 2 is no comparison result, so it survives only where there were not two files to
        // compare.
        LONG nCompare = 2;
        EXPECT_EQ(CPCheckIfMirroredFilesOutOfSync(sSource, sDestination, &bOut, &nCompare, TRUE, TRUE), c.rc)
            << c.what;
        // Only a missing or older copy is out of sync; a copy newer than its source counts as in
        // sync and compares as -1.
        EXPECT_EQ(bOut, c.outOfSync) << c.what;
        EXPECT_EQ(nCompare, c.compare) << c.what;
    }
    BOOL bOut = FALSE;
    EXPECT_EQ(CPCheckIfMirroredFilesOutOfSync(TEXT(""), sDestination, &bOut, nullptr, FALSE, FALSE),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The last row left no source file, so this result also shows that the arguments are checked
    // before the file is looked up.
    EXPECT_EQ(CPCheckIfMirroredFilesOutOfSync(sSource, sDestination, nullptr, nullptr, FALSE, FALSE),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A wildcard would compare whatever file it matched first.
    EXPECT_EQ(CPCheckIfMirroredFilesOutOfSync(TEXT("C:\\Mirror\\*.bmp"), sDestination, &bOut, nullptr, FALSE,
                                              FALSE),
              static_cast<DWORD>(ERROR_INVALID_NAME));
}

}  // namespace
