// The program's read pass reaches the streaming support and the definition-set cache: policy
// streaming rows are read, exported and tied to RecordFileAndRegistryChanges, and a changed
// schema folder drops the cached sets.
#include "Shell/tests/shell_fixture.h"

#include "Common/RegistryValues.h"
#include "Configuration/KavConfigStrings.h"
#include "Configuration/PolicyReaders.h"
#include "Configuration/StreamingPolicy.h"
#include "CpsEngine/SchemaMap.h"
#include "Shell/ProgramEntry.h"

namespace {

class ReadPassWiringTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        InstallReadPassCallouts();
    }
    void TearDown() override {
        SetReadPassCallouts(KavReadPassCallouts());
        CSingleLock lock(&g_csSchemaMap, TRUE);
        g_oSchemaMap.RemoveAll();
        lock.Unlock();
        ShellTest::TearDown();
    }
    static void Policy(const CString& name, DWORD value) {
        ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, g_szPolicyKey, name, value, TRUE, FALSE),
                  ERROR_SUCCESS);
    }
    static std::string Exported(const char* key) {
        CList<CKavConfigStrings> rows;
        KavConfig::GetEffectiveSettingsWrapper(rows);
        for (POSITION pos = rows.GetHeadPosition(); pos;) {
            const CKavConfigStrings& r = rows.GetNext(pos);
            if (kav::testing::Narrow(r.m_sKey.GetString()) == key)
                return kav::testing::Narrow(r.m_sValue.GetString());
        }
        return "<missing>";
    }
};

TEST_F(ReadPassWiringTest, StreamingRowsAreReadExportedAndYieldToRecordedChanges) {
    Policy(TEXT("PSPendingLockTimeout"), 7);
    Policy(TEXT("PSAlwaysCacheSize"), 300);
    Policy(TEXT("PSMidSessionWriteBack"), 1);
    ASSERT_EQ(KavConfig::GetInstance().Reload(), 0u);
    EXPECT_EQ(Exported("PSPendingLockTimeout"), "7");
    EXPECT_EQ(Exported("PSAlwaysCacheSize"), "300");
    EXPECT_EQ(Exported("PSMidSessionWriteBack"), "1");

    // Recording the service's own changes turns streaming off; only the lock timeout is read.
    Policy(TEXT("RecordFileAndRegistryChanges"), 1);
    ASSERT_EQ(KavConfig::GetInstance().Reload(), 0u);
    EXPECT_EQ(Exported("PSPendingLockTimeout"), "7");
    EXPECT_EQ(Exported("PSAlwaysCacheSize"), "0");
    EXPECT_EQ(Exported("PSMidSessionWriteBack"), "0");
}

TEST_F(ReadPassWiringTest, PassDropsDefinitionSetsOfAnotherSchemaFolder) {
    CPtr<CCPSSchema> stale(new CCPSSchema(TEXT("C:\\OldSchemas")));
    stale->m_aFiles.Add(TEXT("C:\\OldSchemas\\groups.xml"));
    {
        CSingleLock lock(&g_csSchemaMap, TRUE);
        g_oSchemaMap.AddTail(stale);
    }
    ASSERT_EQ(KavConfig::GetInstance().Reload(), 0u);
    CSingleLock lock(&g_csSchemaMap, TRUE);
    EXPECT_TRUE(g_oSchemaMap.IsEmpty());
}

}  // namespace
