// The registry difference between a session's hive and the copy taken at logon, both mounted
// where the logoff merge mounts them.
#include <gtest/gtest.h>

#include "UserStore/RegistryDifference.h"
#include "UserStore/tests/registry_fixture.h"

namespace {

const CString kReferenceFile = TEXT("C:\\Users\\alice\\NTUSER.DAT.START");
const CString kSourceFile = TEXT("C:\\Users\\alice\\NTUSER.DAT");
const CString kSourceMount = CString(TEXT("kav_")) + kAliceSid + TEXT("_logoff");
const CString kReferenceMount = CString(TEXT("kav_")) + kAliceSid + TEXT("_logon");

std::vector<std::u16string> Items(const CList<CString>& list) {
    std::vector<std::u16string> out;
    for (POSITION pos = list.GetHeadPosition(); pos;) out.emplace_back(list.GetNext(pos).GetString());
    return out;
}

class RegistryDifferenceTest : public RegistryTest {
protected:
    // Both hives start from the same content; the session's changes come a minute after logon,
    // after the logon's own writes (byLogon) when there are any.
    void Mount(const std::function<void(HKEY)>& atLogon, const std::function<void(HKEY)>& session,
               const std::function<void(HKEY)>& byLogon = {}) {
        WithHive(kReferenceFile, atLogon);
        ASSERT_WIN32_OK(CopyFileW(kReferenceFile, kSourceFile, FALSE));
        FILETIME ft{};
        GetSystemTimeAsFileTime(&ft);
        m_logonTime = ft;
        Clock().AdvanceMs(60 * 1000);
        if (byLogon) {
            WithHive(kSourceFile, byLogon);
            GetSystemTimeAsFileTime(&m_logonProcessed);
            Clock().AdvanceMs(60 * 1000);
        }
        WithHive(kSourceFile, session);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, kSourceMount, kSourceFile), ERROR_SUCCESS);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, kReferenceMount, kReferenceFile), ERROR_SUCCESS);
    }
    void TearDown() override {
        RegUnLoadKeyW(HKEY_USERS, kSourceMount);
        RegUnLoadKeyW(HKEY_USERS, kReferenceMount);
        RegistryTest::TearDown();
    }
    DWORD Changes(const CString& sKeyPath, CList<CString>* pRecord, const CStringArray* pExtra = nullptr,
                  CCriticalSection* pLock = nullptr) {
        m_changed.RemoveAll();
        m_deleted.RemoveAll();
        return GetRegistryChanges(kAliceSid, TEXT("kav_"), TEXT("_logoff"), TEXT("kav_"), TEXT("_logon"),
                                  sKeyPath, &m_logonTime, pExtra, pLock, GetProcessHeap(), &m_changed,
                                  &m_deleted, pRecord, &m_logonProcessed);
    }

    FILETIME m_logonTime{};
    FILETIME m_logonProcessed{};
    CList<CString> m_changed, m_deleted;
};

TEST_F(RegistryDifferenceTest, ReportsKeysWrittenAfterLogonWithTheirDeletedSubkeysAndValueLines) {
    Mount(
        [](HKEY h) {
            SetDword(h, TEXT("Software\\A"), TEXT("v"), 1);
            SetDword(h, TEXT("Software\\A"), TEXT("w"), 1);
            SetDword(h, TEXT("Software\\B"), TEXT("u"), 1);
            SetDword(h, TEXT("Software\\B\\Gone"), TEXT("g"), 1);
            SetDword(h, TEXT("Software\\Old"), TEXT("o"), 1);
            SetDword(h, TEXT("Software\\Old\\Kid"), TEXT("k"), 1);
            SetDword(h, TEXT("Top"), TEXT("t"), 1);
        },
        [](HKEY h) {
            SetDword(h, TEXT("Software\\A"), TEXT("v"), 2);  // changed
            HKEY k = nullptr;
            ASSERT_EQ(RegOpenKeyExW(h, TEXT("Software\\A"), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
            ASSERT_EQ(RegDeleteValueW(k, TEXT("w")), ERROR_SUCCESS);
            const BYTE odd[] = {1, 2, 3};
            ASSERT_EQ(RegSetValueExW(k, TEXT("odd"), 0, 12, odd, sizeof odd), ERROR_SUCCESS);
            RegCloseKey(k);
            SetDword(h, TEXT("Software\\B"), TEXT("u"), 1);  // rewritten with the same data
            ASSERT_EQ(RegDeleteTreeW(h, TEXT("Software\\B\\Gone")), ERROR_SUCCESS);
            SetDword(h, TEXT("Software\\Old\\Kid"), TEXT("k"), 2);  // the parent is not written
            SetDword(h, TEXT("Software\\New"), TEXT("n"), 1);
            ASSERT_EQ(RegDeleteTreeW(h, TEXT("Top")), ERROR_SUCCESS);
        });
    CList<CString> record;
    ASSERT_EQ(Changes(TEXT(""), &record), ERROR_SUCCESS);
    // Parents before children; "Software" itself was written when New was made below it.
    EXPECT_EQ(Items(m_changed), (std::vector<std::u16string>{u"", u"Software", u"Software\\A", u"Software\\B",
                                                             u"Software\\New", u"Software\\Old\\Kid"}));
    EXPECT_EQ(Items(m_deleted), (std::vector<std::u16string>{u"\\Top", u"Software\\B\\Gone"}));
    const std::u16string src = u"kav_" + std::u16string(kAliceSid) + u"_logoff";
    const std::vector<std::u16string> lines = Items(record);
    auto has = [&](const std::u16string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has(u"Changed key: " + src + u"\\Software\\A"));
    EXPECT_TRUE(has(u"   Changed Value: (REG_DWORD), 'v'"));
    EXPECT_TRUE(has(u"   New Value: (Unknown), 'odd'"));
    EXPECT_TRUE(has(u"   Deleted value: (REG_DWORD), 'w'"));
    EXPECT_TRUE(has(u"Key Deleted: '" + src + u"\\Software\\B\\Gone'"));
    EXPECT_TRUE(has(u"Key Deleted: '" + src + u"\\Top'"));
    EXPECT_TRUE(has(u"New key: " + src + u"\\Software\\New"));
    EXPECT_TRUE(has(u"   New Value: (REG_DWORD), 'n'"));
    EXPECT_FALSE(has(u"   Changed Value: (REG_DWORD), 'u'"));  // same data: no line
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.find(u"Old") != l.npos; }), 1);

    // Without a record the key lists are the same; the reference hive gained no keys.
    const auto changed = Items(m_changed), deleted = Items(m_deleted);
    ASSERT_EQ(Changes(TEXT("\\"), nullptr), ERROR_SUCCESS);
    EXPECT_EQ(Items(m_changed), changed);
    EXPECT_EQ(Items(m_deleted), deleted);
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, kReferenceMount + TEXT("\\Software\\New"), 0, KEY_READ, &h),
              ERROR_FILE_NOT_FOUND);
}

// The record tells what the session changed: a key it wrote again as it was, and keys the logon
// itself wrote (after the logon copy, before the session began), get no line; all of them are
// still changed keys, so the merge carries the logon's writes to the store.
TEST_F(RegistryDifferenceTest, RecordHoldsOnlyKeysWhoseContentTheSessionChanged) {
    Mount(
        [](HKEY h) {
            SetDword(h, TEXT("Software\\Same"), TEXT("v"), 1);
            SetDword(h, TEXT("Software\\Record"), TEXT("r"), 1);
        },
        [](HKEY h) {
            SetDword(h, TEXT("Software\\Same"), TEXT("v"), 1);  // written again, unchanged
            SetDword(h, TEXT("Software\\Mine"), TEXT("m"), 1);
        },
        [](HKEY h) {
            SetDword(h, TEXT("Software\\Record"), TEXT("r"), 2);
            SetDword(h, TEXT("Software\\Varnel\\Service"), TEXT("s"), 1);
        });
    CList<CString> record;
    ASSERT_EQ(Changes(TEXT(""), &record), ERROR_SUCCESS);
    const std::vector<std::u16string> changed = Items(m_changed);
    for (const char16_t* key : {u"Software\\Same", u"Software\\Record", u"Software\\Varnel\\Service", u"Software\\Mine"})
        EXPECT_NE(std::find(changed.begin(), changed.end(), key), changed.end()) << kav::testing::Narrow(key);
    const std::u16string src = u"kav_" + std::u16string(kAliceSid) + u"_logoff";
    EXPECT_EQ(Items(record), (std::vector<std::u16string>{u"Changed key: " + src + u"\\Software",
                                                          u"New key: " + src + u"\\Software\\Mine",
                                                          u"   New Value: (REG_DWORD), 'm'"}));
}

// Keys without subkeys that the session did not write are passed by without being opened; they
// must still count as present beside a changed sibling, or the merge would delete them from the
// store, and a written key deep below unwritten ones must still be found.
TEST_F(RegistryDifferenceTest, UnwrittenLeavesBesideWrittenKeysAreNeitherReportedNorTakenForDeleted) {
    Mount(
        [](HKEY h) {
            for (int i = 0; i < 10; ++i) {
                CString sLeaf;
                sLeaf.Format(TEXT("Software\\Wide\\L%d"), i);
                SetDword(h, sLeaf, TEXT("v"), static_cast<DWORD>(i));
            }
            SetDword(h, TEXT("Software\\Wide\\Branch\\Deep\\Leaf"), TEXT("d"), 1);
            SetDword(h, TEXT("Software\\Quiet\\Inner"), TEXT("q"), 1);
        },
        [](HKEY h) {
            SetDword(h, TEXT("Software\\Wide\\L3"), TEXT("v"), 33);
            ASSERT_EQ(RegDeleteTreeW(h, TEXT("Software\\Wide\\L5")), ERROR_SUCCESS);
            SetDword(h, TEXT("Software\\Wide\\L10"), TEXT("v"), 10);
            SetDword(h, TEXT("Software\\Wide\\Branch\\Deep\\Leaf"), TEXT("d"), 2);
        });
    CList<CString> record;
    for (CList<CString>* pRecord : {static_cast<CList<CString>*>(nullptr), &record}) {
        SCOPED_TRACE(pRecord ? "with a record" : "without a record");
        ASSERT_EQ(Changes(TEXT(""), pRecord), ERROR_SUCCESS);
        // Subkeys in enumeration order: folded names, so "Branch" before "L10" before "L3".
        EXPECT_EQ(Items(m_changed),
                  (std::vector<std::u16string>{u"Software\\Wide", u"Software\\Wide\\Branch\\Deep\\Leaf",
                                               u"Software\\Wide\\L10", u"Software\\Wide\\L3"}));
        EXPECT_EQ(Items(m_deleted), (std::vector<std::u16string>{u"Software\\Wide\\L5"}));
    }
}

// "*" entries exclude every key path holding their text, in any letter case; other entries, the
// configured and the extra ones, exclude only the path itself, in any letter case. An excluded
// key takes its subtree with it.
TEST_F(RegistryDifferenceTest, ExclusionEntriesCompareIgnoringCase) {
    Mount([](HKEY h) { SetDword(h, TEXT("Base"), TEXT("b"), 1); },
          [](HKEY h) {
              for (LPCWSTR k : {TEXT("App"), TEXT("Apple"), TEXT("Tree\\App\\Deep"), TEXT("Exact\\Sub"),
                                TEXT("Extra"), TEXT("Other")})
                  SetDword(h, k, TEXT("v"), 1);
          });
    struct Case {
        LPCWSTR configured;
        LPCWSTR extra;
        std::vector<std::u16string> gone;  // changed keys missing from the result
    } const cases[] = {
        {TEXT("app*"), nullptr, {u"App", u"Apple", u"Tree\\App", u"Tree\\App\\Deep"}},
        {TEXT("TREE\\APP*"), nullptr, {u"Tree\\App", u"Tree\\App\\Deep"}},
        {TEXT("EXACT"), nullptr, {u"Exact", u"Exact\\Sub"}},
        {TEXT("exact\\sub"), nullptr, {u"Exact\\Sub"}},
        {TEXT("Exac"), nullptr, {}},
        {nullptr, TEXT("EXTRA"), {u"Extra"}},
        {nullptr, TEXT("Extr*"), {}},  // the extra list has no wildcards
    };
    ASSERT_EQ(Changes(TEXT(""), nullptr), ERROR_SUCCESS);
    const auto all = Items(m_changed);
    for (const Case& c : cases) {
        SCOPED_TRACE(kav::testing::Narrow(std::u16string(c.configured ? c.configured : c.extra)));
        KavConfig::GetInstance().Update([&](KavSettings& s) {
            s.m_aExclusionListRegistry.RemoveAll();
            if (c.configured) s.m_aExclusionListRegistry.Add(c.configured);
        });
        CStringArray extra;
        CCriticalSection lock;
        if (c.extra) extra.Add(c.extra);
        ASSERT_EQ(Changes(TEXT(""), nullptr, &extra, &lock), ERROR_SUCCESS);
        std::vector<std::u16string> expected;
        for (const auto& k : all)
            if (std::find(c.gone.begin(), c.gone.end(), k) == c.gone.end()) expected.push_back(k);
        EXPECT_EQ(Items(m_changed), expected);
    }
}

TEST_F(RegistryDifferenceTest, MissingArgumentsAndMissingKeys) {
    Mount([](HKEY h) { SetDword(h, TEXT("Base"), TEXT("b"), 1); }, [](HKEY h) {});
    CList<CString> changed, deleted;
    EXPECT_EQ(
        GetRegistryChanges(kAliceSid, nullptr, TEXT("_logoff"), TEXT("kav_"), TEXT("_logon"), TEXT(""),
                           &m_logonTime, nullptr, nullptr, GetProcessHeap(), &changed, &deleted, nullptr),
        static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(
        GetRegistryChanges(kAliceSid, TEXT("kav_"), TEXT("_logoff"), TEXT("kav_"), TEXT("_logon"), TEXT(""),
                           nullptr, nullptr, nullptr, GetProcessHeap(), &changed, &deleted, nullptr),
        static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A key path the source lacks is skipped, and not made in it.
    ASSERT_EQ(Changes(TEXT("No\\Such"), nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(m_changed.IsEmpty());
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, kSourceMount + TEXT("\\No"), 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
}

}  // namespace
