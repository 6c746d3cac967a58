// A user's cross-platform state: whether the user takes part, the definition set it takes from
// the cache, its group states and the thread context it restores.
#include "cps_user_fixture.h"
#include "CpsEngine/CpsHelpers.h"
#include "CpsEngine/CpsStore.h"

namespace {

const std::string kGroupA = "{0A000000-0000-4000-8000-00000000000A}";
const std::string kGroupB = "{0B000000-0000-4000-8000-00000000000B}";

// The tests here write definitions first and then call Init on m_pUser, because Init is where the
// user picks up its set and its group states.
class CpsUserDataTest : public CpsUserTest {
protected:
    // Both groups go into one file, GroupA before GroupB, so a single load yields both and
    // GroupAt(0) and GroupAt(1) can tell them apart by document order.
    void WriteTwoGroups() {
        WriteDefinition("a.xml", Definition("{F0000000-0000-4000-8000-000000000001}",
                                            Group("GroupA", kGroupA,
                                                  Object("One", "{01000000-0000-4000-8000-000000000001}",
                                                         {{"", "one"}})) +
                                                Group("GroupB", kGroupB,
                                                      Object("Two", "{02000000-0000-4000-8000-000000000002}",
                                                             {{"", "two"}}))));
    }
    // Steps through the set's list n + 1 times and returns the last group taken: 0 gives GroupA, 1
    // gives GroupB, and an empty list gives null. The local reference to the set ends with the
    // call, so the returned pointer relies on another holder keeping the set alive.
    CCPSCompartment* GroupAt(int n) {
        CPtr<CCPSSchema> schema = m_pUser->GetSchema();
        POSITION pos = schema->m_lCompartments.GetHeadPosition();
        CCPSCompartment* pGroup = nullptr;
        for (int i = 0; i <= n && pos; ++i) pGroup = schema->m_lCompartments.GetNext(pos);
        return pGroup;
    }
};

TEST_F(CpsUserDataTest, InitDecidesWhetherTheUserTakesPart) {
    // One row holds the policy, context and files to set up, then the code, the two state flags
    // and the log line Init must produce. Initialised and active are separate: a user who is
    // switched off, in no processed group or without definitions still ends initialised with code
    // 0, and only the missing context leaves the state uninitialised.
    struct Case {
        const char* name;
        bool enabled;
        bool context;
        std::vector<const char16_t*> groups;
        bool definitions;
        DWORD expected;
        bool initialised;
        bool active;
        const char16_t* line;
    };
    const Case cases[] = {
        {"off", false, true, {}, true, 0, true, false, u"CpsUserData::Init: Cross Platform is not enabled"},
        {"no context", true, false, {}, true, ERROR_INTERNAL_ERROR, false, false,
         u"CpsUserData::Init: Called without having the TLS structure allocated!"},
        {"all users", true, true, {}, true, 0, true, true,
         u"CPSCheckUserExistsInProcessedGroups: Processing all users (processed groups not set)."},
        {"unknown groups only", true, true, {u"NoSuchGroup", u"Nobody"}, true, 0, true, false,
         u"CPSCheckUserExistsInProcessedGroups: User is not member of any processed group."},
        {"member after an unknown group", true, true, {u"NoSuchGroup", u"Everyone"}, true, 0, true, true,
         u"CPSCheckUserExistsInProcessedGroups: User is member of a processed group."},
        {"no definition files", true, true, {}, false, 0, true, false,
         u"CpsUserData::Init: Couldn't load Cross Platform schema configuration files from: C:\\Defs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier row may have left the file behind, and the row without definitions needs the
        // folder to hold none.
        DeleteFileW(DefinitionFile("a.xml"));
        if (c.definitions) WriteTwoGroups();
        PolicyDword(TEXT("CPEnabled"), c.enabled ? 1 : 0);
        PolicyList(TEXT("CPUserGroupList"), 1, c.groups);
        // An empty row stands for a list that is not set at all, so the key itself is removed
        // after PolicyList has run.
        if (c.groups.empty()) RegDeleteTreeW(HKEY_LOCAL_MACHINE, CString(g_szPolicyKey) + TEXT("\\CPUserGroupList"));
        // The policy values written above reach Init only through a fresh reading of the
        // configuration.
        ASSERT_EQ(KavConfig::GetInstance().Reload(), 0u);
        g_oSchemaMap.CheckForUpdatedSchemas();  // as the service's read pass does after each reading
        g_pTlsUserData = c.context ? &m_tls : nullptr;
        NewUser();
        // The line is counted before and after, so a row checks what its own Init logged, whatever
        // earlier rows left in the log.
        const int nBefore = LogLinesWith(c.line);
        EXPECT_EQ(m_pUser->Init(m_hToken), c.expected);
        // Put back at once, so that only NewUser and Init run without a context.
        g_pTlsUserData = &m_tls;
        EXPECT_EQ(!!m_pUser->IsInitialised(), c.initialised);
        EXPECT_EQ(!!m_pUser->IsActive(), c.active);
        EXPECT_EQ(LogLinesWith(c.line), nBefore + 1);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, CString(g_szPolicyKey) + TEXT("\\CPUserGroupList"));
    }
}

TEST_F(CpsUserDataTest, InitTakesTheFoldersAndOneStatePerGroup) {
    WriteTwoGroups();
    // A group applied before on this machine: its marker gives the state's LastApply time.
    const FILETIME applied{0x12345678, 0x01d00000};
    // The marker must be in place before Init, which reads it from the group's own folder, named
    // by its GUID, under the metadata folder.
    ASSERT_EQ(SetTimeStampFile(CPSMetadataFolderOf(kUserStoreProfile) + TEXT("\\") + CString(kav::testing::Wide(kGroupB).c_str()),
                               CPS_LASTAPPLY_MARKER, applied),
              0u);
    ASSERT_EQ(m_pUser->Init(m_hToken), 0u);
    ASSERT_TRUE(m_pUser->IsActive());
    EXPECT_EQ(m_pUser->GetFolder(), CString(kStore));
    EXPECT_EQ(m_pUser->GetLocalProfileFolder(), CString(kLocalProfile));
    EXPECT_EQ(m_pUser->GetMetadataFolder(), CString(kUserStoreProfile) + TEXT("\\KAV_CPS_Metadata"));
    EXPECT_EQ(m_pUser->GetHiveKeyName(), m_tls.m_sSID);
    EXPECT_EQ(m_pUser->GetCompartmentStates().GetCount(), 2);
    CCPSCompartment* pA = GroupAt(0);
    CCPSCompartment* pB = GroupAt(1);
    ASSERT_TRUE(pA && pB);
    // GroupA has no marker, so it counts as never applied and its time below is zero in both
    // halves.
    EXPECT_EQ(m_pUser->GetCompartmentNeverApplied(pA), 1u);
    const FILETIME* pTimeA = m_pUser->GetCompartmentLastApplyTime(pA);
    const FILETIME* pTimeB = m_pUser->GetCompartmentLastApplyTime(pB);
    ASSERT_TRUE(pTimeA && pTimeB);
    EXPECT_EQ(pTimeA->dwLowDateTime | pTimeA->dwHighDateTime, 0u);
    EXPECT_EQ(CompareFileTime(pTimeB, &applied), 0);
    // The LastApply time only moves forward.
    const FILETIME earlier{0, 0x01c00000};
    m_pUser->SetCompartmentLastApplyTime(pB, earlier);
    EXPECT_EQ(CompareFileTime(m_pUser->GetCompartmentLastApplyTime(pB), &applied), 0);
    const FILETIME later{0, 0x01e00000};
    // The high half decides: 0x01e00000 is above 0x01d00000, so this time replaces the marker's
    // although its low half is 0.
    m_pUser->SetCompartmentLastApplyTime(pB, later);
    EXPECT_EQ(CompareFileTime(m_pUser->GetCompartmentLastApplyTime(pB), &later), 0);
    // A group the state does not know reads as zero and takes nothing.
    CCPSCompartment stranger(TEXT("X"), TEXT("{X}"), TEXT("x.xml"));
    m_pUser->SetCompartmentDataWritten(&stranger, 1);
    EXPECT_EQ(m_pUser->GetCompartmentDataWritten(&stranger), 0u);
    // The time comes back as a pointer, and null is the answer for an unknown group, so a caller
    // has to test it before reading.
    EXPECT_EQ(m_pUser->GetCompartmentLastApplyTime(&stranger), nullptr);
    m_pUser->SetCompartmentDataWritten(pA, 1);
    m_pUser->SetCompartmentProcessingRequired(pA, 1);
    EXPECT_EQ(m_pUser->GetCompartmentDataWritten(pA), 1u);
    EXPECT_EQ(m_pUser->GetCompartmentProcessingRequired(pA), 1u);
    // The flags set on GroupA must not show up on GroupB.
    EXPECT_EQ(m_pUser->GetCompartmentDataWritten(pB), 0u);
}

TEST_F(CpsUserDataTest, TwoUsersOfOneFolderShareOneLoadedSet) {
    WriteTwoGroups();
    // The counter is static and shared by the whole process, so the test compares it with this
    // starting value.
    const LONG nLoads = CSchemaMap::GetLoadCount();
    ASSERT_EQ(m_pUser->Init(m_hToken), 0u);
    // Keeps the first user's thread info reachable after NewUser has set up the second one.
    CPtr<CJitThreadInfo> first = m_pJit;
    NewUser();
    ASSERT_EQ(m_pUser->Init(m_hToken), 0u);
    // Two Init calls add one load, and the pointer comparison below shows both users hold the same
    // set object.
    EXPECT_EQ(CSchemaMap::GetLoadCount(), nLoads + 1);
    EXPECT_EQ(m_pUser->GetSchema().Get(), CpsUserData::For(first)->GetSchema().Get());
}

TEST_F(CpsUserDataTest, RestoreTLSInfoGivesTheThreadThisUsersStore) {
    WriteTwoGroups();
    ASSERT_EQ(m_pUser->Init(m_hToken), 0u);
    // A thread working for the user with a context of its own, as the mid-session write-back's.
    CTlsUserData other;
    // Session 0 stands for a context that does not know its session yet, so RestoreTLSInfo fills
    // in the user's own, 2.
    other.m_nSessionID = 0;
    g_pTlsUserData = &other;
    m_pUser->RestoreTLSInfo();
    EXPECT_EQ(other.m_sCPSPath, CString(kStore));
    EXPECT_EQ(other.m_sSID, m_tls.m_sSID);
    EXPECT_EQ(other.m_nSessionID, 2u);
    // A context that knows its session gives it to the state.
    other.m_nSessionID = 7;
    m_pUser->RestoreTLSInfo();
    EXPECT_EQ(m_pUser->GetSessionId(), 7u);
    g_pTlsUserData = nullptr;
    m_pUser->RestoreTLSInfo();  // no context: nothing happens
    // The thread's pointer goes back to the fixture's context, since the local one ends with this
    // test.
    g_pTlsUserData = &m_tls;
}

}  // namespace
