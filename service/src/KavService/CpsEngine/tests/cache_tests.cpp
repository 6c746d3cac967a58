// The definition-set cache: one load for every user of a folder, counted; a changed, added or
// removed definition file noticed at the first lookup after a settings reading and never before;
// a changed CPSchemaPath dropping the old set while its holders keep it; a folder without files.
#include "CpsEngine/tests/cps_fixture.h"

namespace {

using kav::testing::Narrow;

class CacheTest : public CpsTest {
protected:
    void SetUp() override {
        CpsTest::SetUp();
        WriteDefinition("a.xml", Definition("{F1}", Group("A", "{GA}", Object("O1", "{O1}", {{"", "a1"}}))));
        SetWriteTime(DefinitionFile("a.xml"), kTime);
    }
    // A user's initialisation: the cache's set for CPSchemaPath.
    CPtr<CCPSSchema> Take() {
        CPtr<CCPSSchema> set;
        EXPECT_EQ(g_oSchemaMap.GetCurrentSchema(&set), 0u);
        return set;
    }
    static LONG Loads() { return CSchemaMap::GetLoadCount(); }
    static INT_PTR Cached() {
        CSingleLock lock(&g_csSchemaMap, TRUE);
        return g_oSchemaMap.GetCount();
    }

public:
    void Write(const char* name, const std::string& text, LONGLONG nSeconds) {
        WriteDefinition(name, text);
        SetWriteTime(DefinitionFile(name), kTime + nSeconds * 10000000);
    }
    void Remove(const char* name) { EXPECT_TRUE(DeleteFileW(DefinitionFile(name))); }

    static constexpr ULONGLONG kTime = 133000000000000000ULL;
};

std::string DefinitionB() {
    return Definition("{F2}", Group("B", "{GB}", Object("O2", "{O2}", {{"", "b1"}})));
}

TEST_F(CacheTest, TwoUsersOfOneFolderShareOneLoad) {
    const LONG before = Loads();
    CPtr<CCPSSchema> first = Take();
    CPtr<CCPSSchema> second = Take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_EQ(Loads(), before + 1);
    EXPECT_EQ(CpsSummary(*first), "A{O1=a1}");
    // Listed once, when the set was made.
    EXPECT_EQ(first->m_lMonitoredObjects.GetCount(), 1);
    // A settings reading with nothing changed keeps the set.
    g_oSchemaMap.CheckForUpdatedSchemas();
    EXPECT_EQ(Take().Get(), first.Get());
    EXPECT_EQ(Loads(), before + 1);
}

struct ChangeCase {
    const char* name;
    void (*prepare)(CacheTest&);  // before the set is loaded
    void (*change)(CacheTest&);
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

const ChangeCase kChanges[] = {
    {"FileTouched", [](CacheTest&) {},
     [](CacheTest& t) { t.Write("a.xml", Definition("{F1}", Group("A", "{GA}", "")), 1); }},
    // Older than the newest file: only the count tells.
    {"FileAdded", [](CacheTest&) {}, [](CacheTest& t) { t.Write("b.xml", DefinitionB(), -5); }},
    {"FileRemoved", [](CacheTest& t) { t.Write("b.xml", DefinitionB(), -5); }, [](CacheTest& t) { t.Remove("b.xml"); }},
    // Same count, same newest time: only the names tell.
    {"FileReplacedByAnotherOfTheSameTime", [](CacheTest&) {},
     [](CacheTest& t) {
         t.Write("c.xml", Definition("{F1}", Group("C", "{GC}", "")), 0);
         t.Remove("a.xml");
     }},
    // Same names, same newest time: only the replaced file's own time or size tells.
    {"AnOlderFileReplacedByAnOlderVersion", [](CacheTest& t) { t.Write("b.xml", DefinitionB(), -5); },
     [](CacheTest& t) { t.Write("b.xml", Definition("{F2}", Group("B", "{GB}", "")), -10); }},
    {"AnOlderFileReplacedKeepingItsTime", [](CacheTest& t) { t.Write("b.xml", DefinitionB(), -5); },
     [](CacheTest& t) { t.Write("b.xml", Definition("{F2}", Group("B", "{GB}", "")), -5); }},
};

class CacheChangeTest : public CacheTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(CacheChangeTest, ChangedFilesReloadAfterTheNextSettingsReading) {
    GetParam().prepare(*this);
    CPtr<CCPSSchema> old = Take();
    ASSERT_TRUE(old);
    const LONG loads = Loads();
    GetParam().change(*this);
    // Without a settings reading the cached set stands, whatever the disk says.
    EXPECT_EQ(Take().Get(), old.Get());
    g_oSchemaMap.CheckForUpdatedSchemas();
    CPtr<CCPSSchema> fresh = Take();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh.Get(), old.Get());
    EXPECT_EQ(Loads(), loads + 1);
    EXPECT_EQ(Cached(), 1);
    EXPECT_TRUE(Logged("Discarding out of date cross-platform schema files from <C:\\Defs>"));
    // The user still holding the old set keeps it whole.
    EXPECT_EQ(CpsSummary(*old).substr(0, 2), "A{");
}

INSTANTIATE_TEST_SUITE_P(Changes, CacheChangeTest, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheTest, ChangedSchemaPathDropsTheOldSet) {
    CPtr<CCPSSchema> old = Take();
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Defs2"), nullptr));
    WriteTestFile(TEXT("C:\\Defs2\\n.xml"),
                  Definition("{F9}", Group("N", "{GN}", Object("O9", "{O9}", {{"", "n"}}))).c_str());
    SetSchemaPath(TEXT("C:\\Defs2"));
    g_oSchemaMap.CheckForUpdatedSchemas();
    EXPECT_EQ(Cached(), 0);
    EXPECT_TRUE(Logged("Discarding out of date cross-platform schema files from <C:\\Defs>"));
    EXPECT_EQ(old->m_nRefCount, 1);  // only this holder's
    CPtr<CCPSSchema> fresh = Take();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(Narrow(fresh->GetFolder().GetString()), "C:\\Defs2");
    EXPECT_EQ(CpsSummary(*fresh), "N{O9=n}");
    EXPECT_EQ(CpsSummary(*old), "A{O1=a1}");
}

TEST_F(CacheTest, FolderWithoutFilesCachedUntilTheNextReading) {
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Empty"), nullptr));
    SetSchemaPath(TEXT("C:\\Empty"));
    const LONG loads = Loads();
    CPtr<CCPSSchema> first = Take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetFileCount(), 0);
    EXPECT_EQ(Take().Get(), first.Get());
    EXPECT_EQ(Loads(), loads + 1);
    g_oSchemaMap.CheckForUpdatedSchemas();
    EXPECT_EQ(Cached(), 0);
}

}  // namespace
