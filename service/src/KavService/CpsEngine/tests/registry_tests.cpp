// The registry handlers on one machine with two user hives (A exports, B imports) sharing one
// store: every registry type through Data.xml and back byte for byte, deletions, exclusions,
// Merge, the type a definition leaves open, bad stored entries, path variables; then the item
// readers that build the handlers from definitions.
#include <memory>
#include <string>
#include <vector>

#include "Common/CallSwitches.h"
#include "Common/RegistryValues.h"
#include "CpsEngine/CpsRegistryHandlers.h"
#include "CpsEngine/tests/cps_fixture.h"
#include "CpsEngine/tests/cps_handler_user_double.h"

namespace {

using kav::testing::Narrow;

constexpr const char16_t* kStore = u"C:\\CpsStore";
constexpr const char16_t* kProfile = u"C:\\Users\\ann";
constexpr const char16_t* kGroupGUID = u"{6B0E5C1A-0003-4000-8000-000000000003}";

// Copies the UTF-16 code units as they lie in memory and adds no terminator, so a caller that
// wants one appends u'\0' first: "a" alone gives 2 bytes, "a" with its terminator 4.
std::vector<BYTE> Bytes(const std::u16string& text) {
    const auto* p = reinterpret_cast<const BYTE*>(text.data());
    return std::vector<BYTE>(p, p + text.size() * sizeof(char16_t));
}

// The search resumes one character after the last hit, so overlapping matches count too.
int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Equality covers the type as well as the bytes: the same text as REG_SZ and as REG_EXPAND_SZ
// compares unequal, so a test against a RegValue also catches a changed type.
struct RegValue {
    DWORD type = 0;
    std::vector<BYTE> data;
    bool operator==(const RegValue&) const = default;
};

// GoogleTest finds this by argument lookup when a comparison fails. It prints the size in place of
// the content, which keeps a mismatch of 64 KiB values to one line.
void PrintTo(const RegValue& v, std::ostream* os) {
    *os << "type " << v.type << ", " << v.data.size() << " bytes";
}

// Fixture for the handler tests. SetUp gives each user a registry root and makes one group; a test
// adds value or key objects to the group, fills a hive with Set or SetSz, runs Export and Import
// with the same handler pointer, then reads the other hive with Get or the stored form with
// DataText.
class CpsRegistryTest : public CpsTest {
protected:
    void SetUp() override {
        CpsTest::SetUp();
        // CreateDirectoryW makes one level at a time, so C:\Users has to come before the profile
        // below it. The group's folder inside the store is not made here; WriteData makes it when
        // a test supplies the stored file itself.
        for (LPCWSTR folder : {TEXT("C:\\Users"), kProfile, kStore}) CreateDirectoryW(folder, nullptr);
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("Software\\HiveA"), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &m_a.m_hKey, nullptr),
                  0);
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("Software\\HiveB"), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &m_b.m_hKey, nullptr),
                  0);
        // Migration is allowed by default. The policy is written before Reload so that the
        // configuration takes it in; a test that needs another value, as NoEntryTest does, has to
        // repeat both steps.
        PolicyDword(TEXT("CPMigrationFromBaseProfileToCPStore"), 1);
        ASSERT_EQ(KavConfig::GetInstance().Reload(), 0u);
        m_pGroup = std::make_unique<CCPSCompartment>(TEXT("Settings"), kGroupGUID, TEXT("C:\\Defs\\a.xml"));
    }
    void TearDown() override {
        // Whatever store data a test left in memory is dropped first, while the group and the hive
        // keys still exist; the base fixture goes down last.
        m_a.m_storeData.Discard();
        m_b.m_storeData.Discard();
        m_pGroup.reset();
        RegCloseKey(m_a.m_hKey);
        RegCloseKey(m_b.m_hKey);
        CpsTest::TearDown();
    }

    // One object per value or key. The GUID given here is what ties the handler to its Object
    // element in Data.xml, so two handlers of one test need different GUIDs.
    CCPSObject* NewObject(const CString& sGUID) {
        auto* pObject = new CCPSObject(TEXT("Object"), sGUID, m_pGroup.get());
        EXPECT_EQ(m_pGroup->AddCPSObject(pObject), 0u);
        return pObject;
    }
    CCPSRegistryValueProperties* AddValue(const CString& sGUID, const CString& sKey, const CString& sName,
                                          int nType = CPS_VALUE_UNKNOWN) {
        // The constructor takes the value's name before its key, the reverse of this helper's
        // order. Both are strings, so swapped arguments would still compile. With nType left out
        // the definition names no type and the handler goes by what it finds.
        CCPSObject* pObject = NewObject(sGUID);
        auto* p = new CCPSRegistryValueProperties(CPS_TYPE_REGISTRY_VALUE, pObject, sName, sKey, CString(),
                                                  nType, CString(), 0);
        AddCurrentPlatformProperties(pObject, p);
        return p;
    }
    CCPSRegistryKeyProperties* AddKey(const CString& sGUID, const CString& sKey, DWORD nMerge,
                                      DWORD nRecurse) {
        CCPSObject* pObject = NewObject(sGUID);
        // Merge comes before Recurse, here and in the helper's parameters. Both are plain DWORDs,
        // so 0, 1 means replace the whole tree, and 1, 0 means merge the key's own values.
        auto* p = new CCPSRegistryKeyProperties(CPS_TYPE_REGISTRY_KEY, pObject, sKey, 0, nMerge, nRecurse);
        AddCurrentPlatformProperties(pObject, p);
        return p;
    }

    // One slot for one user, then the group's save, as the group operation ends.
    static DWORD Export(CTestCpsUser& user, CCPSHandlerOverUser* pHandler) {
        // The handler's code is returned apart from the save's result, and the save runs even when
        // the handler fails. ValueOfAnotherTypeThanDefinedIsNotExported relies on this to look at
        // the file after a failed export. The save must come before Unload: each user has its own
        // m_storeData, so the other one sees the entries only through the file.
        const DWORD rc = pHandler->DoLogOff(static_cast<ICpsHandlerUser&>(user));
        EXPECT_EQ(user.m_storeData.SaveIfRequired(), 0u);
        user.m_storeData.Unload();
        return rc;
    }
    static DWORD Import(CTestCpsUser& user, CCPSHandlerOverUser* pHandler) {
        // An import saves as well, because it can add to the store: with no stored entry and
        // migration allowed, the local items are taken in during the logon.
        const DWORD rc = pHandler->DoLogon(static_cast<ICpsHandlerUser&>(user));
        EXPECT_EQ(user.m_storeData.SaveIfRequired(), 0u);
        user.m_storeData.Unload();
        return rc;
    }

    static void Set(CTestCpsUser& user, const CString& sKey, const CString& sName, DWORD nType,
                    const std::vector<BYTE>& data) {
        HKEY h = nullptr;
        // Creates the key with any missing parents, so tests can name a deep path at once. The
        // bytes go in exactly as given, which lets a test store a string value with no bytes at
        // all.
        ASSERT_EQ(RegCreateKeyExW(user.m_hKey, sKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
        EXPECT_EQ(RegSetValueExW(h, sName, 0, nType, data.data(), static_cast<DWORD>(data.size())), 0);
        RegCloseKey(h);
    }
    static void SetSz(CTestCpsUser& user, const CString& sKey, const CString& sName,
                      const std::u16string& text) {
        // Adds the terminator here just as Sz does for the expected value, so the two compare
        // equal byte for byte.
        Set(user, sKey, sName, REG_SZ, Bytes(text + u'\0'));
    }
    // The value, or type 9999 when it is missing.
    static RegValue Get(CTestCpsUser& user, const CString& sKey, const CString& sName) {
        // A missing key and a missing value give the same answer; tests that must tell them apart
        // also ask KeyExists.
        RegValue v{CPS_VALUE_UNKNOWN, {}};
        HKEY h = nullptr;
        if (RegOpenKeyExW(user.m_hKey, sKey, 0, KEY_READ, &h) != ERROR_SUCCESS) return v;
        DWORD cb = 0, type = 0;
        // The first query fetches the size and the second the data. A value of zero bytes still
        // gets its real type here, so an empty REG_NONE is not mistaken for a missing value.
        if (RegQueryValueExW(h, sName, nullptr, &type, nullptr, &cb) == ERROR_SUCCESS) {
            v.data.resize(cb);
            v.type = type;
            RegQueryValueExW(h, sName, nullptr, &type, v.data.data(), &cb);
        }
        RegCloseKey(h);
        return v;
    }
    static RegValue Sz(const std::u16string& text) { return RegValue{REG_SZ, Bytes(text + u'\0')}; }
    static bool KeyExists(CTestCpsUser& user, const CString& sKey) { return RegKeyExists(user.m_hKey, sKey); }

    static CString GroupFolder() { return CString(kStore) + TEXT("\\") + kGroupGUID; }
    static CString DataFile() { return GroupFolder() + TEXT("\\Data.xml"); }
    // The file's raw bytes, not decoded: a search for text beyond ASCII has to spell out its UTF-8
    // bytes, as the SzNonAsciiAfterAscii case does.
    static std::string DataText() {
        const std::vector<BYTE> bytes = ReadWholeFile(DataFile());
        return std::string(bytes.begin(), bytes.end());
    }
    // Puts a stored document in place without an export, for entries that an export would not
    // produce. The result of CreateDirectoryW is ignored since the folder may be there from an
    // earlier call in the same test.
    static void WriteData(const std::string& objects) {
        CreateDirectoryW(GroupFolder(), nullptr);
        WriteTestFile(DataFile(), ("<?xml version=\"1.0\"?>\n<Group>" + objects + "</Group>\n").c_str());
    }

    std::unique_ptr<CCPSCompartment> m_pGroup;
    // Both users have the same profile and store paths. What separates them is the registry root
    // set in SetUp, their own store data and their own exclusion lists.
    CTestCpsUser m_a{kProfile, kStore};
    CTestCpsUser m_b{kProfile, kStore};
};

// ---- Every registry type, at the edges of its sizes and values -------------------------------

struct RoundTripCase {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
    // Looked for as a substring of the whole file, tags included, so "<Data>0</Data>" does not
    // match a longer number.
    const char* stored;  // the Data text, where the form is the point; null otherwise
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.name;
}

// All 256 byte values in order, nRepeat times over: 256 repeats give 65536 bytes.
std::vector<BYTE> AllByteValues(size_t nRepeat) {
    std::vector<BYTE> out;
    for (size_t r = 0; r < nRepeat; ++r)
        for (int b = 0; b < 256; ++b) out.push_back(static_cast<BYTE>(b));
    return out;
}

// Binary, typeless and multi-string data are stored as two-digit hexadecimal bytes with commas,
// numbers as unsigned decimals, strings as text. The multi-string "a", "b" is 5 code units, so 10
// bytes: 61,00,00,00,62,00,00,00,00,00. Literals with inner nulls pass their length, as the string
// would otherwise end at the first null. The literal split before "e" keeps that letter out of the
// hexadecimal escape. MultiSzEmptyList and MultiSzNoBytes differ by two zero bytes and must stay
// different.
const RoundTripCase kRoundTrips[] = {
    {"NoneEmpty", REG_NONE, {}, "<Data/>"},
    {"NoneBytes", REG_NONE, {0x00, 0x01, 0xff}, "<Data>00,01,ff</Data>"},
    {"BinaryEmpty", REG_BINARY, {}, "<Data/>"},
    {"BinaryOneByte", REG_BINARY, {0x7f}, "<Data>7f</Data>"},
    {"BinaryTwoBytes", REG_BINARY, {0x01, 0xab}, "<Data>01,ab</Data>"},
    {"BinaryEveryByteValue64KiB", REG_BINARY, AllByteValues(256), nullptr},
    {"DwordZero", REG_DWORD, {0, 0, 0, 0}, "<Data>0</Data>"},
    {"DwordLargest", REG_DWORD, {0xff, 0xff, 0xff, 0xff}, "<Data>4294967295</Data>"},
    {"QwordZero", REG_QWORD, std::vector<BYTE>(8, 0), "<Data>0</Data>"},
    {"QwordLargest", REG_QWORD, std::vector<BYTE>(8, 0xff), "<Data>18446744073709551615</Data>"},
    {"SzEmpty", REG_SZ, Bytes(std::u16string(1, u'\0')), nullptr},
    {"SzMarkup", REG_SZ, Bytes(std::u16string(u"a<b>&\"'c]]>") + u'\0'), nullptr},
    {"SzBlankOnly", REG_SZ, Bytes(std::u16string(u"  \0", 3)), nullptr},
    {"SzSurrogatePair", REG_SZ, Bytes(std::u16string(u"\U0001F600x") + u'\0'), nullptr},
    {"SzNonAsciiAfterAscii", REG_SZ, Bytes(std::u16string(u"Gr\u00FC\u00DFe \u2713") + u'\0'),
     "<Data>Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93</Data>"},
    {"SzLong", REG_SZ, Bytes(std::u16string(16000, u'w') + u'\0'), nullptr},
    {"ExpandSzUnexpanded", REG_EXPAND_SZ, Bytes(std::u16string(u"%ProgramFiles%\\App") + u'\0'),
     "<Data>%ProgramFiles%\\App</Data>"},
    {"MultiSzTwoStrings", REG_MULTI_SZ, Bytes(std::u16string(u"a\0b\0\0", 5)),
     "<Data>61,00,00,00,62,00,00,00,00,00</Data>"},
    {"MultiSzEmptyList", REG_MULTI_SZ, {0, 0}, "<Data>00,00</Data>"},
    {"MultiSzNoBytes", REG_MULTI_SZ, {}, "<Data/>"},
};

class RoundTripTest : public CpsRegistryTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTripTest, ValueAndKeyCarryTheBytesUnchanged) {
    const RoundTripCase& c = GetParam();
    const RegValue expected{c.type, c.data};
    // A value object whose definition names no type, and a recursive key holding the value below.
    auto* pValue = AddValue(TEXT("{V}"), TEXT("Software\\Vendor\\App"), TEXT("v"));
    // Merge is off and Recurse on. The key's copy of the value sits one level down, in Sub, so it
    // arrives only if the recursion works.
    auto* pKey = AddKey(TEXT("{K}"), TEXT("Software\\Vendor\\Tree"), 0, 1);
    Set(m_a, TEXT("Software\\Vendor\\App"), TEXT("v"), c.type, c.data);
    Set(m_a, TEXT("Software\\Vendor\\Tree\\Sub"), TEXT("v"), c.type, c.data);

    ASSERT_EQ(Export(m_a, pValue), 0u);
    ASSERT_EQ(Export(m_a, pKey), 0u);
    if (c.stored) {
        // Both exports are in the file by now, so a match in either object's entry is enough; the
        // imports below check the two separately.
        EXPECT_NE(DataText().find(c.stored), std::string::npos) << DataText().substr(0, 400);
    }
    // Two exports have run and the expected number is still 1, so this is a mark that something
    // was written and not a count.
    EXPECT_EQ(m_a.m_nDataWritten, 1u);

    ASSERT_EQ(Import(m_b, pValue), 0u);
    ASSERT_EQ(Import(m_b, pKey), 0u);
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("v")), expected);
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\Tree\\Sub"), TEXT("v")), expected);

    // And back: a second cycle changes nothing.
    ASSERT_EQ(Export(m_b, pValue), 0u);
    // B exports what the import gave it, so a difference that the first import introduced would
    // travel back and show up in A's values.
    ASSERT_EQ(Export(m_b, pKey), 0u);
    ASSERT_EQ(Import(m_a, pValue), 0u);
    ASSERT_EQ(Import(m_a, pKey), 0u);
    EXPECT_EQ(Get(m_a, TEXT("Software\\Vendor\\App"), TEXT("v")), expected);
    EXPECT_EQ(Get(m_a, TEXT("Software\\Vendor\\Tree\\Sub"), TEXT("v")), expected);
}

// The case names become test names, which GoogleTest wants unique within the suite and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryType, RoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// The default value (empty name) is carried as the key's unnamed value.
TEST_F(CpsRegistryTest, DefaultValueOfAKeyIsCarried) {
    auto* pValue = AddValue(TEXT("{V}"), TEXT("Software\\Vendor\\App"), TEXT(""));
    SetSz(m_a, TEXT("Software\\Vendor\\App"), TEXT(""), u"unnamed");
    ASSERT_EQ(Export(m_a, pValue), 0u);
    ASSERT_EQ(Import(m_b, pValue), 0u);
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("")), Sz(u"unnamed"));
}

// Names are text like any other: blank, beyond ASCII or markup, each comes back as it was with
// its own data, among many others of the key.
TEST_F(CpsRegistryTest, KeyValuesOfEveryNameAreCarried) {
    // Recurse is off, since the values lie directly in the key.
    auto* pKey = AddKey(TEXT("{K}"), TEXT("Software\\Vendor\\Names"), 0, 0);
    const std::u16string names[] = {u" ", u"\t", u"Gr\u00FC\u00DFe", u"\u00FC", u"a<b>&c", u"\U0001F600", u"x y"};
    // Each name is part of its own data, so two values whose names were mixed up on the way would
    // fail the comparison and not just a lost one.
    for (size_t i = 0; i < std::size(names); ++i)
        SetSz(m_a, TEXT("Software\\Vendor\\Names"), CString(names[i].c_str()), u"data " + names[i]);
    for (int i = 0; i < 200; ++i)
        SetSz(m_a, TEXT("Software\\Vendor\\Names"), Formatted(TEXT("Plain%d"), i), u"p");
    ASSERT_EQ(Export(m_a, pKey), 0u);
    ASSERT_EQ(Import(m_b, pKey), 0u);
    for (const std::u16string& name : names)
        EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\Names"), CString(name.c_str())), Sz(u"data " + name))
            << Narrow(name.c_str());
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\Names"), TEXT("Plain199")), Sz(u"p"));
}

// ---- Deletions ------------------------------------------------------------------------------------

TEST_F(CpsRegistryTest, DeletedValueAndKeyPropagateAsDeleteEntries) {
    // The value is missing from a key that exists and the tree is missing altogether, while B has
    // old copies of both. An export of something absent is a success that stores a deletion.
    auto* pValue = AddValue(TEXT("{V}"), TEXT("Software\\Vendor\\App"), TEXT("gone"));
    auto* pKey = AddKey(TEXT("{K}"), TEXT("Software\\Vendor\\Tree"), 0, 1);
    SetSz(m_a, TEXT("Software\\Vendor\\App"), TEXT("other"), u"x");  // the key is there, the value not
    SetSz(m_b, TEXT("Software\\Vendor\\App"), TEXT("gone"), u"old");
    SetSz(m_b, TEXT("Software\\Vendor\\Tree\\Sub"), TEXT("v"), u"old");

    ASSERT_EQ(Export(m_a, pValue), 0u);
    ASSERT_EQ(Export(m_a, pKey), 0u);
    const std::string text = DataText();
    EXPECT_NE(text.find("<Name>gone</Name>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Name>Tree</Name>"), std::string::npos) << text;
    // One mark for the value and one for the key. The key's entry carries just the last part of
    // its path, Tree.
    EXPECT_EQ(Count(text, "<Delete/>"), 2) << text;

    ASSERT_EQ(Import(m_b, pValue), 0u);
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("gone")).type, DWORD(CPS_VALUE_UNKNOWN));
    // Deleting the value must not take its key along.
    EXPECT_TRUE(KeyExists(m_b, TEXT("Software\\Vendor\\App")));
    ASSERT_EQ(Import(m_b, pKey), 0u);
    EXPECT_FALSE(KeyExists(m_b, TEXT("Software\\Vendor\\Tree")));
    // Carrying out deletions counts as writing data, though no value was set.
    EXPECT_EQ(m_b.m_nDataWritten, 1u);
}

// A key exported with Merge before is deleted here: the store's tree becomes the deletion.
TEST_F(CpsRegistryTest, DeletedMergedKeyPropagatesAsDeleteEntry) {
    // Merge is 1 here. The first cycle puts the tree into both the store and B, so the later
    // deletion has a stored tree to replace and a local one to remove.
    auto* pKey = AddKey(TEXT("{K}"), TEXT("Software\\Vendor\\Tree"), 1, 1);
    SetSz(m_a, TEXT("Software\\Vendor\\Tree\\Sub"), TEXT("v"), u"1");
    ASSERT_EQ(Export(m_a, pKey), 0u);
    ASSERT_EQ(Import(m_b, pKey), 0u);
    // Without this check the last expectation could pass merely because B never had the tree.
    ASSERT_TRUE(KeyExists(m_b, TEXT("Software\\Vendor\\Tree\\Sub")));
    ASSERT_EQ(DeleteRegKey(m_a.m_hKey, TEXT("Software\\Vendor\\Tree"), kMissingIsError, kQuietFailure,
                           kQuietSuccess),
              0u);
    ASSERT_EQ(Export(m_a, pKey), 0u);
    // The whole tree becomes a single mark, with none for Sub. Merge protects local content from
    // stored content, but not from a stored deletion.
    EXPECT_EQ(Count(DataText(), "<Delete/>"), 1) << DataText();
    ASSERT_EQ(Import(m_b, pKey), 0u);
    EXPECT_FALSE(KeyExists(m_b, TEXT("Software\\Vendor\\Tree")));
}

// ---- No stored entry ----------------------------------------------------------------------------

struct NoEntryCase {
    const char* name;
    // neverApplied goes into the user's m_nNeverApplied, migration into the policy.
    DWORD neverApplied, migration;
    // localStays holds for the value and the tree alike; stored says whether Data.xml exists after
    // both imports.
    bool localStays, stored;
};

void PrintTo(const NoEntryCase& c, std::ostream* os) {
    *os << c.name;
}

class NoEntryTest : public CpsRegistryTest, public ::testing::WithParamInterface<NoEntryCase> {};

// The store holds nothing for the objects: a group applied before means the items went elsewhere;
// a group never applied takes the local items in, when migration is allowed.
TEST_P(NoEntryTest, ImportDeletesMigratesOrLeavesAlone) {
    const NoEntryCase& c = GetParam();
    // Replaces the value SetUp wrote, and the reload makes it count before the first import.
    PolicyDword(TEXT("CPMigrationFromBaseProfileToCPStore"), c.migration);
    ASSERT_EQ(KavConfig::GetInstance().Reload(), 0u);
    auto* pValue = AddValue(TEXT("{V}"), TEXT("Software\\Vendor\\App"), TEXT("v"));
    auto* pKey = AddKey(TEXT("{K}"), TEXT("Software\\Vendor\\Tree"), 0, 1);
    SetSz(m_b, TEXT("Software\\Vendor\\App"), TEXT("v"), u"local");
    SetSz(m_b, TEXT("Software\\Vendor\\Tree\\Sub"), TEXT("w"), u"local");
    m_b.m_nNeverApplied = c.neverApplied;
    EXPECT_EQ(Import(m_b, pValue), 0u);
    EXPECT_EQ(Import(m_b, pKey), 0u);
    // The comparison's result is itself compared with the flag, so the same line covers the cases
    // where the local value stays and where it goes.
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("v")) == Sz(u"local"), c.localStays);
    EXPECT_EQ(KeyExists(m_b, TEXT("Software\\Vendor\\Tree\\Sub")), c.localStays);
    // Nothing has been exported, so the file can exist only if an import migrated the local items
    // into it.
    EXPECT_EQ(GetFileAttributesW(DataFile()) != INVALID_FILE_ATTRIBUTES, c.stored);
    if (c.stored) {
        // One for the value object and one for w under Tree\Sub.
        EXPECT_EQ(Count(DataText(), "<Data>local</Data>"), 2) << DataText();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoEntryTest,
    ::testing::Values(NoEntryCase{"AppliedBeforeDeletesTheLocalItems", 0, 1, false, false},
                      NoEntryCase{"NeverAppliedMigrates", 1, 1, true, true},
                      NoEntryCase{"NeverAppliedGateClosedLeavesAlone", 1, 0, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Exclusions and Merge ---------------------------------------------------------------------

TEST_F(CpsRegistryTest, RecursiveExportLeavesExcludedSubKeysAndValuesOut) {
    // The definition's path ends in a backslash while the exclusions have a single one after App.
    // The paths built during the export must still match them.
    auto* pKey = AddKey(TEXT("{K}"), TEXT("Software\\Vendor\\App\\"), 0, 1);
    m_a.m_keyExclusions.AddTail(TEXT("Software\\Vendor\\App\\cache"));  // any case
    m_a.m_valueExclusions.AddTail(TEXT("Software\\Vendor\\App\\Sub\\Size"));
    SetSz(m_a, TEXT("Software\\Vendor\\App\\CACHE\\Deep"), TEXT("c"), u"1");
    // Exclusions name a full path below the hive, so a key called Cache elsewhere in the tree is
    // exported. Under the excluded key, Deep goes too, although it is not listed.
    SetSz(m_a, TEXT("Software\\Vendor\\App\\Sub\\Cache"), TEXT("kept"), u"2");
    SetSz(m_a, TEXT("Software\\Vendor\\App\\Sub"), TEXT("Size"), u"3");
    SetSz(m_a, TEXT("Software\\Vendor\\App\\Sub"), TEXT("Keep"), u"4");

    ASSERT_EQ(Export(m_a, pKey), 0u);
    const std::string text = DataText();
    // This search is case-sensitive: it finds the excluded CACHE but passes over the kept
    // Sub\Cache.
    EXPECT_EQ(text.find("CACHE"), std::string::npos) << text;
    EXPECT_EQ(text.find("<Name>Size</Name>"), std::string::npos) << text;
    // The log spells the key as the registry does, not as the exclusion list does.
    EXPECT_EQ(LogLinesWith(u"Removed excluded registry key <Software\\Vendor\\App\\CACHE> from data written"),
              1);

    ASSERT_EQ(Import(m_b, pKey), 0u);
    EXPECT_FALSE(KeyExists(m_b, TEXT("Software\\Vendor\\App\\CACHE")));
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App\\Sub\\Cache"), TEXT("kept")), Sz(u"2"));
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App\\Sub"), TEXT("Size")).type, DWORD(CPS_VALUE_UNKNOWN));
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App\\Sub"), TEXT("Keep")), Sz(u"4"));
}

TEST_F(CpsRegistryTest, ImportWithoutMergeKeepsTheDestinationsExcludedSubKeysAndValues) {
    // Merge is off, so the import clears what the store does not have. The exclusions are set for
    // B only after A's export, so it is the import alone that has to respect them.
    auto* pKey = AddKey(TEXT("{K}"), TEXT("Software\\Vendor\\App"), 0, 1);
    SetSz(m_a, TEXT("Software\\Vendor\\App"), TEXT("New"), u"n");
    SetSz(m_a, TEXT("Software\\Vendor\\App\\Sub"), TEXT("s"), u"s");
    ASSERT_EQ(Export(m_a, pKey), 0u);

    m_b.m_keyExclusions.AddTail(TEXT("Software\\Vendor\\App\\Cache"));
    // Sub is stored and also holds an excluded key. It therefore cannot simply be deleted and
    // written anew: its value "stale" has to go while Local stays.
    m_b.m_keyExclusions.AddTail(TEXT("Software\\Vendor\\App\\Sub\\Local"));
    m_b.m_valueExclusions.AddTail(TEXT("Software\\Vendor\\App\\Pinned"));
    SetSz(m_b, TEXT("Software\\Vendor\\App\\Cache\\Deep"), TEXT("c"), u"c");
    SetSz(m_b, TEXT("Software\\Vendor\\App\\Sub\\Local"), TEXT("l"), u"l");
    SetSz(m_b, TEXT("Software\\Vendor\\App\\Sub"), TEXT("stale"), u"x");
    SetSz(m_b, TEXT("Software\\Vendor\\App"), TEXT("Pinned"), u"p");
    SetSz(m_b, TEXT("Software\\Vendor\\App"), TEXT("Stale"), u"x");
    SetSz(m_b, TEXT("Software\\Vendor\\App\\Old"), TEXT("o"), u"o");

    ASSERT_EQ(Import(m_b, pKey), 0u);
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App\\Cache\\Deep"), TEXT("c")), Sz(u"c"));
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App\\Sub\\Local"), TEXT("l")), Sz(u"l"));
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("Pinned")), Sz(u"p"));
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("Stale")).type, DWORD(CPS_VALUE_UNKNOWN));
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App\\Sub"), TEXT("stale")).type, DWORD(CPS_VALUE_UNKNOWN));
    // Nothing below Old is excluded, so the key itself goes and not just its value.
    EXPECT_FALSE(KeyExists(m_b, TEXT("Software\\Vendor\\App\\Old")));
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("New")), Sz(u"n"));
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App\\Sub"), TEXT("s")), Sz(u"s"));
}

// Recurse and Merge as the switches' table says: what the import leaves of the local tree.
struct SwitchCase {
    const char* name;
    DWORD merge, recurse;
    // What B should hold after the import: its own value, its own sub-key, and the sub-key that A
    // has.
    bool localValueStays, localSubKeyStays, storedSubKeyWritten;
};

void PrintTo(const SwitchCase& c, std::ostream* os) {
    *os << c.name;
}

class SwitchTest : public CpsRegistryTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, ImportLeavesWhatTheSwitchesSay) {
    const SwitchCase& c = GetParam();
    auto* pKey = AddKey(TEXT("{K}"), TEXT("Software\\Vendor\\App"), c.merge, c.recurse);
    SetSz(m_a, TEXT("Software\\Vendor\\App"), TEXT("v"), u"stored");
    SetSz(m_a, TEXT("Software\\Vendor\\App\\StoredSub"), TEXT("s"), u"s");
    ASSERT_EQ(Export(m_a, pKey), 0u);
    SetSz(m_b, TEXT("Software\\Vendor\\App"), TEXT("local"), u"l");
    SetSz(m_b, TEXT("Software\\Vendor\\App\\LocalSub"), TEXT("l"), u"l");
    ASSERT_EQ(Import(m_b, pKey), 0u);
    // The stored value of the key itself arrives under every combination of the switches.
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("v")), Sz(u"stored"));
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("local")).type != DWORD(CPS_VALUE_UNKNOWN),
              c.localValueStays);
    EXPECT_EQ(KeyExists(m_b, TEXT("Software\\Vendor\\App\\LocalSub")), c.localSubKeyStays);
    EXPECT_EQ(KeyExists(m_b, TEXT("Software\\Vendor\\App\\StoredSub")), c.storedSubKeyWritten);
}

// The two numbers are Merge, then Recurse. Merge alone decides whether local content stays,
// Recurse alone whether stored sub-keys are written. So "Replace" (0, 0) removes LocalSub even
// though it writes no sub-keys in its place.
INSTANTIATE_TEST_SUITE_P(Switches, SwitchTest,
                         ::testing::Values(SwitchCase{"Replace", 0, 0, false, false, false},
                                           SwitchCase{"MergeValues", 1, 0, true, true, false},
                                           SwitchCase{"ReplaceTree", 0, 1, false, false, true},
                                           SwitchCase{"MergeTree", 1, 1, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- One handler, many users ------------------------------------------------------------------

// A definition without a type serves every user of the set: the type one user's import found is
// not the next user's.
TEST_F(CpsRegistryTest, TypeLeftOpenByTheDefinitionIsTakenPerCall) {
    auto* pValue = AddValue(TEXT("{V}"), TEXT("Software\\Vendor\\App"), TEXT("v"));
    Set(m_a, TEXT("Software\\Vendor\\App"), TEXT("v"), REG_DWORD, {7, 0, 0, 0});
    ASSERT_EQ(Export(m_a, pValue), 0u);
    ASSERT_EQ(Import(m_b, pValue), 0u);
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("v")), (RegValue{REG_DWORD, {7, 0, 0, 0}}));
    // The import must use the stored type without keeping it in the handler. If REG_DWORD stuck
    // here, the text exported next would be of another type than the handler's and the second
    // cycle would fail.
    EXPECT_EQ(pValue->GetRegistryType(), CPS_VALUE_UNKNOWN);

    SetSz(m_a, TEXT("Software\\Vendor\\App"), TEXT("v"), u"now text");
    ASSERT_EQ(Export(m_a, pValue), 0u);
    ASSERT_EQ(Import(m_b, pValue), 0u);
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("v")), Sz(u"now text"));
}

// A definition that names a type keeps to it: another local type is not exported.
TEST_F(CpsRegistryTest, ValueOfAnotherTypeThanDefinedIsNotExported) {
    auto* pValue = AddValue(TEXT("{V}"), TEXT("Software\\Vendor\\App"), TEXT("v"), REG_DWORD);
    Set(m_a, TEXT("Software\\Vendor\\App"), TEXT("v"), REG_DWORD, {1, 0, 0, 0});
    ASSERT_EQ(Export(m_a, pValue), 0u);
    SetSz(m_a, TEXT("Software\\Vendor\\App"), TEXT("v"), u"text");
    EXPECT_EQ(Export(m_a, pValue), DWORD(ERROR_INVALID_DATATYPE));
    // The refused export leaves the earlier entry as it was: the 1 from the first export is still
    // stored, neither replaced nor turned into a deletion.
    EXPECT_NE(DataText().find("<Data>1</Data>"), std::string::npos) << DataText();
}

// ---- Stored entries that cannot be written --------------------------------------------------

struct BadEntryCase {
    const char* name;
    std::string objectA;  // the broken Object element(s) of value object {A}
    // A part of the expected log line, enough to show that the import failed for this reason and
    // not for another that returns the same code.
    const char16_t* logged;
};

void PrintTo(const BadEntryCase& c, std::ostream* os) {
    *os << c.name;
}

// Each entry breaks one rule. "0g" has a digit outside hexadecimal, "01,0" ends in half a byte,
// and "12abc" must not pass as 12. A missing GUID, a second entry in an object or a second object
// with the same GUID is an error as well; none of them is taken as "no entry" or settled by
// picking one.
const BadEntryCase kBadEntries[] = {
    {"BadHexadecimalText",
     "<Object Guid=\"{A}\"><Value><Name>v</Name><Data>0g,11</Data><Type>Binary</Type></Value></Object>",
     u"CpsStoreValueToRegistry: Value <v> of type <3> cannot be written: its data is not hexadecimal text."},
    {"HexadecimalTextOfTheWrongLength",
     "<Object Guid=\"{A}\"><Value><Name>v</Name><Data>01,0</Data><Type>Binary</Type></Value></Object>",
     u"its data is not hexadecimal text."},
    {"DecimalTextWithASuffix",
     "<Object Guid=\"{A}\"><Value><Name>v</Name><Data>12abc</Data><Type>Integer</Type></Value></Object>",
     u"its data is not a 32-bit unsigned decimal number."},
    {"UnknownTypeWord",
     "<Object Guid=\"{A}\"><Value><Name>v</Name><Data>x</Data><Type>Strin</Type></Value></Object>",
     u"its stored Type is a word the data file does not know"},
    {"MissingGuid", "<Object><Value><Name>v</Name><Data>x</Data><Type>String</Type></Value></Object>",
     u"which holds an object without GUID. Corrupt data file."},
    {"SecondEntryInTheObject",
     "<Object Guid=\"{A}\"><Value><Name>v</Name><Data>x</Data><Type>String</Type></Value>"
     "<Value><Name>v</Name><Data>y</Data><Type>String</Type></Value></Object>",
     u"has more than one child node!"},
    {"SecondObjectOfTheGuid",
     "<Object Guid=\"{A}\"><Value><Name>v</Name><Data>x</Data><Type>String</Type></Value></Object>"
     "<Object Guid=\"{A}\"><Value><Name>v</Name><Data>y</Data><Type>String</Type></Value></Object>",
     u"Object <{A}> is in data file <"},
    {"ShortNameMarkerWithoutEnd",
     "<Object Guid=\"{A}\"><Value><Name>v</Name><Data>!qvr_programs!\\|qvr_kav_shortbegin|Common "
     "Files\\App</Data>"
     "<Type>String</Type></Value></Object>",
     u"CQVRReplaceVars::ReplaceVirtualDirToLocal: Start seperator found, but no end seperator. Value: "},
};

class BadEntryTest : public CpsRegistryTest, public ::testing::WithParamInterface<BadEntryCase> {};

TEST_P(BadEntryTest, FailsItsObjectWith13AndTheOthersImport) {
    const BadEntryCase& c = GetParam();
    auto* pBroken = AddValue(TEXT("{A}"), TEXT("Software\\Vendor\\App"), TEXT("v"));
    auto* pFine = AddValue(TEXT("{B}"), TEXT("Software\\Vendor\\App"), TEXT("w"));
    // The intact object comes after the broken one, so reading must get past the damage to reach
    // {B}.
    WriteData(
        c.objectA +
        "<Object Guid=\"{B}\"><Value><Name>w</Name><Data>7</Data><Type>Integer</Type></Value></Object>");
    SetSz(m_b, TEXT("Software\\Vendor\\App"), TEXT("v"), u"local");

    EXPECT_EQ(Import(m_b, pBroken), DWORD(ERROR_INVALID_DATA));
    EXPECT_GE(LogLinesWith(c.logged), 1) << Narrow(c.logged);
    // A broken entry is not an absent one: the local value is neither deleted nor overwritten.
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("v")), Sz(u"local"));
    EXPECT_EQ(Import(m_b, pFine), 0u);
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("w")), (RegValue{REG_DWORD, {7, 0, 0, 0}}));
}

INSTANTIATE_TEST_SUITE_P(BadEntries, BadEntryTest, ::testing::ValuesIn(kBadEntries),
                         [](const auto& info) { return std::string(info.param.name); });

// A key goes on past a value it cannot write and returns the first failure.
TEST_F(CpsRegistryTest, KeyImportWritesWhatItCanAndReturnsTheFirstFailure) {
    // The entry mixes values that can be written with a bad hexadecimal text, a marker without its
    // end, and a sub-key whose name contains a backslash. Sub comes after the bad values and must
    // still be imported.
    auto* pKey = AddKey(TEXT("{K}"), TEXT("Software\\Vendor\\App"), 0, 1);
    WriteData(
        "<Object Guid=\"{K}\"><Key><Name>App</Name>"
        "<Value><Name>a</Name><Data>first</Data><Type>String</Type></Value>"
        "<Value><Name>bad</Name><Data>zz</Data><Type>Binary</Type></Value>"
        "<Value><Name>marker</Name><Data>|qvr_kav_shortbegin|x</Data><Type>String</Type></Value>"
        "<Key><Name>Sub</Name><Value><Name>c</Name><Data>5</Data><Type>Integer</Type></Value></Key>"
        "<Key><Name>..\\Escape</Name><Value><Name>e</Name><Data>1</Data><Type>Integer</Type></Value></Key>"
        "</Key></Object>");
    SetSz(m_b, TEXT("Software\\Vendor\\App"), TEXT("marker"), u"local");

    EXPECT_EQ(Import(m_b, pKey), DWORD(ERROR_INVALID_DATA));
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("a")), Sz(u"first"));
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App\\Sub"), TEXT("c")), (RegValue{REG_DWORD, {5, 0, 0, 0}}));
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("bad")).type, DWORD(CPS_VALUE_UNKNOWN));
    // Merge is off, so the local value is removed even though its stored replacement cannot be
    // written.
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("marker")).type, DWORD(CPS_VALUE_UNKNOWN));
    // The name ..\Escape must not act as a path: no key appears beside App, and none called ".."
    // inside it.
    EXPECT_FALSE(KeyExists(m_b, TEXT("Software\\Vendor\\Escape")));
    EXPECT_FALSE(KeyExists(m_b, TEXT("Software\\Vendor\\App\\..")));
    // The failure code does not hide that part of the tree was written.
    EXPECT_EQ(m_b.m_nDataWritten, 1u);
}

// ---- A key of many sub-keys ---------------------------------------------------------------------

// The import writes a group's keys into the user's loaded hive and leaves them to the hive's
// flush, as every other write of the logon: under the log switches of the service's logon thread,
// the host syncs as often for many sub-keys as for few, in the import and in the flush after it,
// and the flushed hive holds every key when it is loaded again.
TEST_F(CpsRegistryTest, AKeyOfManySubKeysSyncsAsOftenAsAKeyOfFew) {
    // Loading and unloading a hive needs both the backup and the restore privilege; saving one
    // needs backup.
    ASSERT_TRUE(kav::testing::EnablePrivilege(SE_BACKUP_NAME));
    ASSERT_TRUE(kav::testing::EnablePrivilege(SE_RESTORE_NAME));
    auto* pKey = AddKey(TEXT("{K}"), TEXT("Software\\Vendor\\App"), 0, 1);
    // The service's switches once started: lines of the registry-actions class are off, the log is
    // written in batches.
    g_bReadingConfiguration = 0;
    SetLogFlushImmediately(FALSE);
    struct Counted {
        uint64_t importSyncs, flushSyncs;
        DWORD keysAfterReload;
    };
    // Runs one import of nKeys sub-keys into a freshly loaded hive, counts the syncs of the import
    // and of the flush apart, then loads the hive again to count the keys that reached its file.
    auto importOf = [&](int nKeys) {
        std::string body = "<Object Guid=\"{K}\"><Key><Name>App</Name>";
        for (int i = 0; i < nKeys; ++i)
            body += "<Key><Name>Sub" + std::to_string(i) + "</Name><Value><Name>v</Name><Data>" +
                    std::to_string(i) + "</Data><Type>Integer</Type></Value></Key>";
        WriteData(body + "</Key></Object>");
        // The number of keys is part of the mount name and the file name, so the two runs do not
        // meet. RegSaveKeyW also refuses a file that already exists.
        const CString sMount = Formatted(TEXT("S-1-5-21-7-%d"), nKeys);
        const CString sHive = CString(kProfile) + TEXT("\\") + sMount + TEXT(".DAT");
        HKEY hEmpty = nullptr;
        EXPECT_EQ(
            RegCreateKeyExW(m_a.m_hKey, sMount, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hEmpty, nullptr), 0);
        // RegLoadKeyW needs a valid hive file; saving an empty key produces one.
        EXPECT_EQ(RegSaveKeyW(hEmpty, sHive, nullptr), 0);
        RegCloseKey(hEmpty);
        EXPECT_EQ(RegLoadKeyW(HKEY_USERS, sMount, sHive), 0);
        // A separate user whose root is the loaded hive, not one of the fixture's keys, so that
        // RegFlushKey and the unload act on this hive.
        CTestCpsUser user{kProfile, kStore};
        EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, sMount, 0, KEY_ALL_ACCESS, &user.m_hKey), 0);

        Counted c{};
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        // Installed only now, so that syncs from creating and loading the hive are not counted.
        Machine().InstallFaults(plan);
        EXPECT_EQ(Import(user, pKey), 0u);
        c.importSyncs = plan->Count(kav::core::HostOp::Sync);
        EXPECT_EQ(RegFlushKey(user.m_hKey), 0);
        // The plan's count keeps running, so the import's share is taken off: 2 after the import
        // and 5 after the flush would make 3 for the flush.
        c.flushSyncs = plan->Count(kav::core::HostOp::Sync) - c.importSyncs;
        Machine().InstallFaults(nullptr);

        // A hive with open keys cannot be unloaded, so the handle is closed first.
        RegCloseKey(user.m_hKey);
        EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, sMount), 0);
        // After unloading, the hive comes back from its file, so the keys counted below are those
        // that were saved and not those still in memory.
        EXPECT_EQ(RegLoadKeyW(HKEY_USERS, sMount, sHive), 0);
        HKEY hApp = nullptr;
        // If the key cannot be opened, keysAfterReload stays 0 and the comparison with 4 or 400
        // fails.
        if (RegOpenKeyExW(HKEY_USERS, sMount + TEXT("\\Software\\Vendor\\App"), 0, KEY_READ, &hApp) ==
            ERROR_SUCCESS) {
            RegQueryInfoKeyW(hApp, nullptr, nullptr, nullptr, &c.keysAfterReload, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr);
            RegCloseKey(hApp);
        }
        EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, sMount), 0);
        return c;
    };
    const Counted few = importOf(4), many = importOf(400);
    // Puts the switch back for later tests. importOf uses EXPECT and not ASSERT, so this line is
    // reached even when a check in there fails.
    SetLogFlushImmediately(TRUE);
    EXPECT_EQ(few.keysAfterReload, 4u);
    EXPECT_EQ(many.keysAfterReload, 400u);
    // A sync per sub-key would make these differ by hundreds, as 400 keys are set against 4.
    EXPECT_EQ(many.importSyncs, few.importSyncs);
    EXPECT_EQ(many.flushSyncs, few.flushSyncs);
    EXPECT_GT(many.flushSyncs, 0u);  // the flush did reach the disk
}

// ---- Path variables ----------------------------------------------------------------------------

struct PathCase {
    const char* name;
    BYTE groupSwitch, handlerSwitch;
    // The text between the Data tags: a path with the variable, or the plain path when the switch
    // is off.
    const char* stored;
};

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

class PathVariableTest : public CpsRegistryTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathVariableTest, StringDataCarriesVariablesOnlyWhereSwitchedOn) {
    const PathCase& c = GetParam();
    CreateDirectoryW(TEXT("C:\\Program Files\\App"), nullptr);
    m_pGroup->SetProgramFilesEnvVarVirtualization(c.groupSwitch);
    auto* pValue = AddValue(TEXT("{V}"), TEXT("Software\\Vendor\\App"), TEXT("path"));
    auto* pKey = AddKey(TEXT("{K}"), TEXT("Software\\Vendor\\Tree"), 0, 0);
    // The value and the key handler are different classes, and the casts to their common base let
    // one loop set both.
    for (CCPSPlatform* p : {static_cast<CCPSPlatform*>(pValue), static_cast<CCPSPlatform*>(pKey)})
        p->SetProgramFilesSwitch(c.handlerSwitch);
    SetSz(m_a, TEXT("Software\\Vendor\\App"), TEXT("path"), u"C:\\Program Files\\App\\a.exe");
    SetSz(m_a, TEXT("Software\\Vendor\\Tree"), TEXT("path"), u"C:\\Program Files\\App\\a.exe");
    ASSERT_EQ(Export(m_a, pValue), 0u);
    ASSERT_EQ(Export(m_a, pKey), 0u);
    const std::string text = DataText();
    const std::string data = std::string("<Data>") + c.stored + "</Data>";
    EXPECT_EQ(Count(text, data), 2) << text;  // the value's and the key's
    ASSERT_EQ(Import(m_b, pValue), 0u);
    ASSERT_EQ(Import(m_b, pKey), 0u);
    // Variables are resolved whatever the switches say.
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\App"), TEXT("path")), Sz(u"C:\\Program Files\\App\\a.exe"));
    EXPECT_EQ(Get(m_b, TEXT("Software\\Vendor\\Tree"), TEXT("path")), Sz(u"C:\\Program Files\\App\\a.exe"));
}

// The handler's own switch decides when it is set, otherwise the group's does, and with neither
// set the variable is used. That is why the last case stores !qvr_programs! although its group
// says off.
INSTANTIATE_TEST_SUITE_P(
    Switches, PathVariableTest,
    ::testing::Values(
        PathCase{"OnByDefault", CPS_SWITCH_NOT_SET, CPS_SWITCH_NOT_SET, "!qvr_programs!\\App\\a.exe"},
        PathCase{"OffInTheHandler", CPS_SWITCH_NOT_SET, CPS_SWITCH_OFF, "C:\\Program Files\\App\\a.exe"},
        PathCase{"OffInTheGroup", CPS_SWITCH_OFF, CPS_SWITCH_NOT_SET, "C:\\Program Files\\App\\a.exe"},
        PathCase{"HandlerOnOverGroupOff", CPS_SWITCH_OFF, CPS_SWITCH_ON, "!qvr_programs!\\App\\a.exe"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
