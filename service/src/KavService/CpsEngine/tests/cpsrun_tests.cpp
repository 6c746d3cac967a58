// The user's logon import and logoff export over a definition set of test handlers: which groups
// run, under which locks, what each run stamps, and that one group's failure reaches the caller
// without keeping the other groups from running.
#include <algorithm>
#include <functional>

#include "cps_user_fixture.h"
#include "CpsEngine/CpsHandlerUser.h"
#include "security/rpcctx.h"
#include "Common/CallSwitches.h"
#include "Common/RegistryValues.h"
#include "Common/SecurityHelpers.h"
#include "CpsEngine/CpsHelpers.h"
#include "CpsEngine/CpsStore.h"
#include "core/faultplan.h"
#include "UserStore/KavUserStore.h"

namespace {

// What the handlers did, in order ("logon:label", "logoff:label").
std::vector<std::string> g_calls;
// The same calls with the lock their group's lock file showed meanwhile ("logon:a=shared").
std::vector<std::string> g_locks;

// Which lock some holder has on the group: none (no lock file), shared (a reader may join) or
// exclusive.
std::string LockSeen(const CString& sGroupFolder) {
    const CString sLock = CPSLockFileOf(sGroupFolder);
    if (GetFileAttributesW(sLock) == INVALID_FILE_ATTRIBUTES) return "none";
    HANDLE h = CreateFileW(sLock, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION ? "exclusive" : "unknown";
    CloseHandle(h);
    return "shared";
}

// A handler that records its calls; a label starting "fail" fails both runs with 13. A successful
// run writes its label into its group folder and marks the group's data written, but for the
// first use of a label starting "keep" (as without migration: nothing goes into the store).
class CRunHandler : public CTestCpsHandler {
public:
    using CTestCpsHandler::CTestCpsHandler;
    DWORD DoLogon(CpsUserData* pUser) override { return Run("logon:", pUser); }
    DWORD DoLogOff(CpsUserData* pUser) override { return Run("logoff:", pUser); }
    // First use with migration: the local item goes into the store.
    DWORD HandleEmptyCPSStore(CpsUserData* pUser, const CString&) override { return Run("first:", pUser); }
    // Watches the key "Software\Cps\<label>" of the user's registry, or for a label starting
    // "dir-" the folder "C:\Users\ann\Docs\<label>".
    DWORD GetMonitoredObjects(CList<CCPSMonitoredObject>& list) override {
        CCPSMonitoredObject record;
        const bool bFolder = m_sLabel.Left(4) == TEXT("dir-");
        record.m_sPath = bFolder ? TEXT("C:\\Users\\ann\\Docs") : TEXT("Software\\Cps");
        record.m_sName = m_sLabel;
        record.m_sObjectGUID = GetOwner()->GetObjectGUID();
        record.m_sCompartmentGUID = GetOwner()->GetCompartmentGUID();
        record.m_nType = bFolder ? CPS_TYPE_FOLDER : CPS_TYPE_REGISTRY_KEY;
        list.AddTail(record);
        return ERROR_SUCCESS;
    }

private:
    DWORD Run(const char* pszWhat, CpsUserData* pUser) {
        const std::string label = kav::testing::Narrow(m_sLabel.GetString());
        g_calls.push_back(pszWhat + label);
        const CString sFolder = GetOwner()->GetCompartmentFolder(pUser);
        g_locks.push_back(pszWhat + label + "=" + LockSeen(sFolder));
        if (label.rfind("fail", 0) == 0) return ERROR_INVALID_DATA;
        if (label.rfind("keep", 0) == 0 && std::string(pszWhat) == "first:") return ERROR_SUCCESS;
        CreateDirectoryW(sFolder, nullptr);
        WriteTestFile(sFolder + TEXT("\\") + m_sLabel, label.c_str());
        pUser->SetCompartmentDataWritten(GetOwner()->GetParent(), 1);
        return ERROR_SUCCESS;
    }
};

DWORD BuildRunHandler(CCPSSchema*, int nType, IXMLDOMElement* pItem, CCPSObject* pObject, const CpsItemSwitches&) {
    CString sText;
    CpsNodeText(pItem, &sText);
    return AddCurrentPlatformProperties(pObject, new CRunHandler(nType, pObject, sText));
}

const std::string kGroupA = "{0A000000-0000-4000-8000-00000000000A}";
const std::string kGroupB = "{0B000000-0000-4000-8000-00000000000B}";
const std::string kObjectA = "{01000000-0000-4000-8000-000000000001}";
const std::string kObjectB = "{02000000-0000-4000-8000-000000000002}";

CString W(const std::string& text) {
    return CString(kav::testing::Wide(text).c_str());
}

class CpsRunTest : public CpsUserTest {
protected:
    void SetUp() override {
        CpsUserTest::SetUp();
        SetCpsItemBuilder(BuildRunHandler);
        g_calls.clear();
        g_locks.clear();
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, TEXT("CpsUserHive"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, m_userKey.Receive(),
                                  nullptr),
                  0u);
    }
    void TearDown() override {
        m_userKey.Close();
        CpsUserTest::TearDown();
    }
    // Groups A and B of one object each, labelled as given; the state initialised with the token.
    void Define(const std::string& labelA, const std::string& labelB) { Define(labelA, labelB, m_hToken); }
    void Define(const std::string& labelA, const std::string& labelB, HANDLE hToken) {
        WriteDefinition("a.xml", Definition("{F0000000-0000-4000-8000-000000000001}",
                                            Group("GroupA", kGroupA,
                                                  Object("One", "{01000000-0000-4000-8000-000000000001}",
                                                         {{"", labelA}})) +
                                                Group("GroupB", kGroupB,
                                                      Object("Two", "{02000000-0000-4000-8000-000000000002}",
                                                             {{"", labelB}}))));
        ASSERT_EQ(m_pUser->Init(hToken), 0u);
        ASSERT_TRUE(m_pUser->IsActive());
    }
    static CString Folder(const std::string& guid) {
        return CString(kStore) + TEXT("\\") + CString(kav::testing::Wide(guid).c_str());
    }
    bool LogonTimestampWritten() {
        ULONGLONG n = 0;
        return GetRegQWORDData(m_userKey.Get(), CPS_LOGON_TIMESTAMP_KEY, CPS_LOGON_TIMESTAMP_VALUE, &n, FALSE,
                               FALSE) == ERROR_SUCCESS;
    }
    bool Called(const std::string& call) { return std::count(g_calls.begin(), g_calls.end(), call) > 0; }

    CRegKeyHolder m_userKey;
};

TEST_F(CpsRunTest, LogonImportsOnceAndStampsTheLogon) {
    Define("a", "b");
    ASSERT_EQ(m_pUser->Logon(m_userKey.Get()), 0u);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"logon:a", "logon:b"}));
    EXPECT_TRUE(LogonTimestampWritten());
    // Data left in a group folder without a marker gets one, at the time now applied.
    FILETIME written{};
    ASSERT_EQ(GetTimeStampFile(Folder(kGroupA), CPS_LASTWRITE_MARKER, &written, kCPSMissingIsError), 0u);
    // Up to date now: the next logon of the state imports nothing.
    g_calls.clear();
    ASSERT_EQ(m_pUser->Logon(m_userKey.Get()), 0u);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(LogLinesWith(u"is up-to-date and will not be imported."), 2);
}

TEST_F(CpsRunTest, AnUpToDateGroupIsPassedWithoutWaitingForItsLock) {
    Define("a", "b");
    ASSERT_EQ(m_pUser->Logon(m_userKey.Get()), 0u);
    // Another machine exports group A meanwhile: up to date, it is neither waited for nor imported.
    CCPSGroupLock exporter;
    ASSERT_EQ(exporter.Lock(Folder(kGroupA), W(kGroupA), kCPSLockExclusive, 0), 0u);
    g_calls.clear();
    DWORD rc = 1;
    RunAdvancingClock([&] {
        g_pTlsUserData = &m_tls;
        rc = m_pUser->Logon(m_userKey.Get());
        g_pTlsUserData = nullptr;
    });
    EXPECT_EQ(rc, 0u);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(LogLinesWith(u"Unable to create the lock file"), 0);
}

TEST_F(CpsRunTest, AFailedGroupImportIsReturnedAndLeavesNoLogonStamp) {
    Define("fail-a", "b");
    EXPECT_EQ(m_pUser->Logon(m_userKey.Get()), (DWORD)ERROR_INVALID_DATA);
    // The other group ran all the same.
    EXPECT_TRUE(Called("logon:b"));
    EXPECT_FALSE(LogonTimestampWritten());
    EXPECT_EQ(LogLinesWith(u"CpsUserData::ProcessLogonCrossPlatform: CPSDoLogon failed. Aborting!"), 1);
}

TEST_F(CpsRunTest, ALockedGroupIsSkippedAtTheTimeOutAndTheOthersImport) {
    Define("a", "b");
    CCPSGroupLock other;
    ASSERT_EQ(other.Lock(Folder(kGroupA), CString(kav::testing::Wide(kGroupA).c_str()), kCPSLockExclusive, 0), 0u);
    DWORD rc = 0;
    RunAdvancingClock([&] {
        g_pTlsUserData = &m_tls;
        rc = m_pUser->Logon(m_userKey.Get());
        g_pTlsUserData = nullptr;
    });
    EXPECT_EQ(rc, (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"logon:b"}));
    EXPECT_FALSE(LogonTimestampWritten());
    // Waited out once, by the import: the group never applied needs no first use.
    EXPECT_EQ(LogLinesWith(u"Unable to create the lock file"), 1);
}

// Both groups applied before for the user, their store folders emptied since.
class CpsFirstUseTest : public CpsRunTest {
protected:
    void SetUp() override {
        CpsRunTest::SetUp();
        for (const std::string& guid : {kGroupA, kGroupB})
            ASSERT_EQ(SetTimeStampFile(AppliedFolder(guid), CPS_LASTAPPLY_MARKER, FILETIME{0, 0x01d00000}), 0u);
    }
    static CString AppliedFolder(const std::string& guid) {
        return CPSMetadataFolderOf(kUserStoreProfile) + TEXT("\\") + CString(kav::testing::Wide(guid).c_str());
    }
};

TEST_F(CpsFirstUseTest, AnEmptiedGroupIsFilledAndStamped) {
    Define("a", "b");
    ASSERT_EQ(m_pUser->Logon(m_userKey.Get()), 0u);
    // First use only: the groups, applied before and without a LastWrite marker, are up to date.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first:a", "first:b"}));
    FILETIME written{};
    EXPECT_EQ(GetTimeStampFile(Folder(kGroupA), CPS_LASTWRITE_MARKER, &written, kCPSMissingIsError), 0u);
    EXPECT_TRUE(LogonTimestampWritten());
}

TEST_F(CpsFirstUseTest, AFailedFirstUseForgetsTheGroupAndTheOthersRun) {
    Define("fail-a", "b");
    EXPECT_EQ(m_pUser->Logon(m_userKey.Get()), 1u);
    EXPECT_TRUE(Called("first:b"));
    // The next logon takes the group as never applied.
    EXPECT_EQ(GetFileAttributesW(Folder(kGroupA)), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(AppliedFolder(kGroupA)), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesW(AppliedFolder(kGroupB)), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(LogonTimestampWritten());
}

// When first use runs, under which locks, and what it leaves. Group A as the case makes it, group
// B never applied and empty. While another machine imports A (holding its shared lock), only a
// group that may need first use or an exclusive import waits the lock out; with A free, first
// use runs exactly for a group applied before whose folder is empty, and every handler runs
// under its group's lock.
struct FirstUseCase {
    const char* name;
    bool applied, data;  // A applied before for the user; A's store folder holds data
    const char* label;   // "keep..." writes nothing at first use, as without migration
    int waits;           // lock time-outs for A while the other machine imports it
    bool firstUse;
};

void PrintTo(const FirstUseCase& c, std::ostream* os) {
    *os << c.name;
}

class CpsFirstUseWhenTest : public CpsRunTest, public ::testing::WithParamInterface<FirstUseCase> {
protected:
    static CString AppliedFolder(const std::string& guid) {
        return CPSMetadataFolderOf(kUserStoreProfile) + TEXT("\\") + CString(kav::testing::Wide(guid).c_str());
    }
};

TEST_P(CpsFirstUseWhenTest, OnlyAGroupThatMayNeedItIsLockedForIt) {
    const FirstUseCase& c = GetParam();
    const CString sGuidA = W(kGroupA);
    const FILETIME exported{0, 0x01c00000}, applied{0, 0x01d00000};
    if (c.applied) {
        ASSERT_EQ(SetTimeStampFile(AppliedFolder(kGroupA), CPS_LASTAPPLY_MARKER, applied), 0u);
    }
    if (c.data) {
        ASSERT_EQ(SetTimeStampFile(Folder(kGroupA), CPS_LASTWRITE_MARKER, exported), 0u);
        WriteTestFile(Folder(kGroupA) + TEXT("\\Data.xml"), "x");
    }
    Define(c.label, "b");

    CCPSGroupLock importer;
    ASSERT_EQ(importer.Lock(Folder(kGroupA), sGuidA, kCPSLockShared, 0), 0u);
    RunAdvancingClock([&] {
        g_pTlsUserData = &m_tls;
        m_pUser->Logon(m_userKey.Get());
        g_pTlsUserData = nullptr;
    });
    EXPECT_EQ(LogLinesWith(u"Unable to create the lock file"), c.waits);
    EXPECT_FALSE(Called("first:" + std::string(c.label)));
    ASSERT_EQ(importer.Unlock(), 0u);

    NewUser();
    g_calls.clear();
    g_locks.clear();
    Define(c.label, "b");
    const FILETIME* pBefore = m_pUser->GetCompartmentLastApplyTime(m_pUser->GetSchema()->m_lCompartments.GetHead());
    ASSERT_NE(pBefore, nullptr);
    const FILETIME before = *pBefore;
    ASSERT_EQ(m_pUser->Logon(m_userKey.Get()), 0u);
    EXPECT_EQ(Called("first:" + std::string(c.label)), c.firstUse);
    for (const std::string& call : g_locks) {
        EXPECT_EQ(call.find("=none"), std::string::npos) << call;
        if (call.rfind("first:", 0) == 0) {
            EXPECT_EQ(call, "first:" + std::string(c.label) + "=exclusive");
        }
    }
    if (c.firstUse) {
        // A new LastApply time either way; a LastWrite marker only for what went into the store.
        const FILETIME* pAfter = m_pUser->GetCompartmentLastApplyTime(m_pUser->GetSchema()->m_lCompartments.GetHead());
        ASSERT_NE(pAfter, nullptr);
        EXPECT_GT(CompareFileTime(pAfter, &before), 0);
        FILETIME written{};
        EXPECT_EQ(GetTimeStampFile(Folder(kGroupA), CPS_LASTWRITE_MARKER, &written, kCPSMissingIsError) == 0,
                  std::string(c.label) != "keep");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CpsFirstUseWhenTest,
    ::testing::Values(FirstUseCase{"NeverAppliedEmptyImportsExclusively", false, false, "a", 1, false},
                      FirstUseCase{"NeverAppliedWithData", false, true, "a", 0, false},
                      FirstUseCase{"AppliedWithData", true, true, "a", 0, false},
                      FirstUseCase{"AppliedEmptiedMigrates", true, false, "a", 1, true},
                      FirstUseCase{"AppliedEmptiedWithoutMigration", true, false, "keep", 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The logoff export: the session's logon time is the logon hive copy's, an hour back; the keys
// the test writes are newer.
class CpsExportTest : public CpsRunTest {
protected:
    void SetUp() override {
        CpsRunTest::SetUp();
        CreateDirectoryW(TEXT("C:\\UserStore\\ann"), nullptr);
        m_pStore = new KavUserStore(TEXT("C:\\UserStore\\ann"), TEXT("ann"), kLocalProfile);
        const CString sStart = CPSLogonHiveCopyOf(kLocalProfile);
        WriteTestFile(sStart, "hive");
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        const ULONGLONG nHourAgo = ((ULONGLONG)now.dwHighDateTime << 32 | now.dwLowDateTime) - 36000000000ULL;
        SetWriteTime(sStart, nHourAgo);
    }
    void TearDown() override {
        m_pStore.Reset();
        CpsRunTest::TearDown();
    }
    void WriteKey(const std::string& label) {
        CRegKeyHolder key;
        ASSERT_EQ(RegCreateKeyExW(m_userKey.Get(), CString(TEXT("Software\\Cps\\")) + kav::testing::Wide(label).c_str(), 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Receive(), nullptr),
                  0u);
    }
    DWORD Export(BOOL bLock = TRUE) {
        CUserStoreLock lock(m_pStore, TEXT("test"));
        if (bLock) {
            EXPECT_EQ(lock.Lock(TRUE, 1000), 0u);
        }
        return m_pUser->ProcessChangedFiles(m_pStore, m_pJit, 1, m_userKey.Get());
    }
    static bool Stamped(const std::string& guid) {
        FILETIME t{};
        return GetTimeStampFile(Folder(guid), CPS_LASTWRITE_MARKER, &t, kCPSMissingIsError) == ERROR_SUCCESS;
    }
    static bool Applied(const std::string& guid) {
        return GetFileAttributesW(CPSMetadataFolderOf(kUserStoreProfile) + TEXT("\\") +
                                  CString(kav::testing::Wide(guid).c_str()) + TEXT("\\") + CPS_LASTAPPLY_MARKER) !=
               INVALID_FILE_ATTRIBUTES;
    }

    CPtr<KavUserStore> m_pStore;
};

TEST_F(CpsExportTest, OnlyChangedGroupsAreExportedAndStamped) {
    Define("a", "b");
    // Both keys existed before the logon: nothing changed, nothing exported, nothing stamped.
    WriteKey("a");
    WriteKey("b");
    Clock().AdvanceMs(1000);
    FILETIME logon{};
    GetSystemTimeAsFileTime(&logon);
    SetWriteTime(CPSLogonHiveCopyOf(kLocalProfile), (ULONGLONG)logon.dwHighDateTime << 32 | logon.dwLowDateTime);
    Clock().AdvanceMs(1000);
    ASSERT_EQ(Export(), 0u);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_FALSE(Stamped(kGroupA) || Stamped(kGroupB));
    // A sub-key written after the logon changes its group only.
    WriteKey("a\\sub");
    g_calls.clear();
    ASSERT_EQ(Export(), 0u);
    EXPECT_TRUE(Called("logoff:a"));
    EXPECT_FALSE(Called("logoff:b"));
    EXPECT_TRUE(Stamped(kGroupA));
    EXPECT_TRUE(Applied(kGroupA));
    EXPECT_FALSE(Stamped(kGroupB));
}

// Two machines' clocks meet in group A's LastWrite marker. This machine exports A; the marker
// stands before it as another machine left it (or is missing), and after it another machine may
// replace it again. The next logon of a new state, which reads
// the user's markers, imports A only when the marker is no longer what this machine stamped.
struct ClockCase {
    const char* name;
    bool before;           // a marker before the export
    LONGLONG beforeTicks;  // from this machine's time
    bool after;            // another machine's export after it
    LONGLONG afterTicks;   // from this machine's stamp
    bool imported;
};

class CpsClockTest : public CpsExportTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(CpsClockTest, AGroupIsImportedWhenAnotherExportReplacedItsMarker) {
    const ClockCase& c = GetParam();
    const auto quad = [](const FILETIME& t) { return (ULONGLONG)t.dwHighDateTime << 32 | t.dwLowDateTime; };
    const auto time = [](ULONGLONG n) { return FILETIME{(DWORD)n, (DWORD)(n >> 32)}; };
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    Define("a", "b");
    SetWriteTime(CPSLogonHiveCopyOf(kLocalProfile), 0x01d0000000000000ULL);
    WriteKey("a");
    CreateDirectoryW(Folder(kGroupA), nullptr);
    if (c.before) {
        ASSERT_EQ(SetTimeStampFile(Folder(kGroupA), CPS_LASTWRITE_MARKER, time(quad(now) + c.beforeTicks)),
                  0u);
    }
    ASSERT_EQ(Export(), 0u);
    FILETIME stamped{};
    ASSERT_EQ(GetTimeStampFile(Folder(kGroupA), CPS_LASTWRITE_MARKER, &stamped, kCPSMissingIsError), 0u);
    // The stamp moved the marker on, whatever this machine's clock said.
    if (c.before) {
        EXPECT_GT(quad(stamped), quad(now) + c.beforeTicks);
    }
    if (c.after) {
        ASSERT_EQ(SetTimeStampFile(Folder(kGroupA), CPS_LASTWRITE_MARKER, time(quad(stamped) + c.afterTicks)),
                  0u);
    }
    NewUser();
    g_calls.clear();
    Define("a", "b");
    ASSERT_EQ(m_pUser->Logon(m_userKey.Get()), 0u);
    EXPECT_EQ(Called("logon:a"), c.imported);
}

constexpr LONGLONG kHour = 36000000000LL;

INSTANTIATE_TEST_SUITE_P(
    Cases, CpsClockTest,
    ::testing::Values(ClockCase{"NoOtherExport", false, 0, false, 0, false},
                      ClockCase{"OwnStampPastAMarkerADayAhead", true, 24 * kHour, false, 0, false},
                      ClockCase{"AnotherMachineAnHourBehind", true, 0, true, -kHour, true},
                      ClockCase{"AnotherMachineOneTickPast", true, 0, true, 1, true},
                      ClockCase{"AnotherMachineAnHourAhead", true, 0, true, kHour, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpsExportTest, AFailedExportIsNotStampedAndRunsAgain) {
    Define("fail-a", "b");
    SetWriteTime(CPSLogonHiveCopyOf(kLocalProfile), 0x01d0000000000000ULL);
    WriteKey("fail-a");
    WriteKey("b");
    EXPECT_EQ(Export(), (DWORD)1);
    EXPECT_TRUE(Called("logoff:b"));
    EXPECT_FALSE(Stamped(kGroupA));
    EXPECT_TRUE(Stamped(kGroupB));
    g_calls.clear();
    EXPECT_EQ(Export(), (DWORD)1);
    EXPECT_TRUE(Called("logoff:fail-a"));
}

TEST_F(CpsExportTest, AStoreNotLockedByTheCallerExportsNothing) {
    Define("a", "b");
    SetWriteTime(CPSLogonHiveCopyOf(kLocalProfile), 0x01d0000000000000ULL);
    WriteKey("a");
    EXPECT_EQ(Export(FALSE), (DWORD)ERROR_INTERNAL_ERROR);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_FALSE(Stamped(kGroupA));
}

TEST_F(CpsExportTest, FolderChangesCountAtOrBelowTheTargetAndNotBelowAnExclusion) {
    struct Case {
        const char* name;
        const char16_t* path;  // as the session's change list holds it: profile-relative
        bool afterLogon;
        bool exported;
    };
    const Case cases[] = {
        {"inside", u"Docs\\dir-a\\x.txt", true, true},
        {"the folder itself", u"Docs\\dir-a", true, true},
        {"below an excluded folder", u"Docs\\dir-a\\cache\\y.txt", true, false},
        {"a folder whose name begins alike", u"Docs\\dir-abc\\x.txt", true, false},
        {"before the logon", u"Docs\\dir-a\\x.txt", false, false},
    };
    Define("dir-a", "b");
    m_pUser->GetSchema()->m_lFolderExclusions.AddTail(TEXT("%userprofile%\\Docs\\dir-a\\Cache"));
    WriteKey("b");  // group B's key, untouched since the logon
    Clock().AdvanceMs(1000);
    FILETIME logon{};
    GetSystemTimeAsFileTime(&logon);
    SetWriteTime(CPSLogonHiveCopyOf(kLocalProfile), (ULONGLONG)logon.dwHighDateTime << 32 | logon.dwLowDateTime);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPtr<CFSChange> change(new CFSChange);
        change->m_sNewPath = c.path;
        change->m_nChange = 2;
        const ULONGLONG nTime = ((ULONGLONG)logon.dwHighDateTime << 32 | logon.dwLowDateTime) +
                                (c.afterLogon ? 10000000ULL : 0ULL) - (c.afterLogon ? 0ULL : 10000000ULL);
        change->m_time = FILETIME{static_cast<DWORD>(nTime), static_cast<DWORD>(nTime >> 32)};
        m_pJit->m_oFSChanges.RemoveAll();
        m_pJit->m_oFSChanges.AddTail(change);
        g_calls.clear();
        EXPECT_EQ(Export(), 0u);
        EXPECT_EQ(Called("logoff:dir-a"), c.exported);
        EXPECT_FALSE(Called("logoff:b"));
    }
    m_pJit->m_oFSChanges.RemoveAll();
}

// The registry keys a group watches that are missing at logon are listed for the logoff, which
// then does not take them as deleted.
TEST_F(CpsRunTest, LogonListsTheWatchedKeysMissingAtLogon) {
    Define("a", "b");
    CRegKeyHolder key;
    ASSERT_EQ(RegCreateKeyExW(m_userKey.Get(), TEXT("Software\\Cps\\a"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.Receive(), nullptr),
              0u);
    ASSERT_EQ(m_pUser->Logon(m_userKey.Get()), 0u);
    CCPSLogonIniFile file(kLocalProfile);
    EXPECT_EQ(file.Lookup(W(kGroupB), W(kObjectB)), 0u);
    EXPECT_EQ(file.Lookup(W(kGroupA), W(kObjectA)), (DWORD)ERROR_NOT_FOUND);
}

// A state the logon initialised while serving the user's call has no token of its own; the
// mid-session write-back's thread serves no call, so its run takes the session's token.
TEST_F(CpsExportTest, AStateInitialisedForTheCallerExportsOnTheWriteBackThread) {
    kav::security::BeginRpcCall(kav::security::CaptureEffectiveToken());
    Define("a", "b", nullptr);
    kav::security::EndRpcCall();
    EXPECT_EQ(m_pUser->GetToken(), nullptr);
    m_pJit->SetToken(ImpersonationToken());
    SetWriteTime(CPSLogonHiveCopyOf(kLocalProfile), 0x01d0000000000000ULL);
    WriteKey("a");
    CUserStoreLock lock(m_pStore, TEXT("test"));
    ASSERT_EQ(lock.Lock(TRUE, 1000), 0u);
    EXPECT_EQ(m_pUser->ProcessChangedFiles(m_pStore, m_pJit, 0, m_userKey.Get()), 0u);
    EXPECT_TRUE(Called("logoff:a"));
    EXPECT_TRUE(Stamped(kGroupA));
    EXPECT_NE(m_pUser->GetToken(), nullptr);
}

// The write-back passes no key: during the session the run works in the user's hive loaded
// under the SID, which cannot be mounted a second time from its file.
TEST_F(CpsExportTest, AMidSessionRunWithoutAKeyUsesTheLoadedHive) {
    Define("a", "b");
    // The session's hive: a saved key loaded under the SID, as the logon loads NTUSER.DAT.
    ASSERT_EQ(SetPrivilege(SE_BACKUP_NAME, kEnable, kLogFailure, kQuietSuccess), 0u);
    ASSERT_EQ(SetPrivilege(SE_RESTORE_NAME, kEnable, kLogFailure, kQuietSuccess), 0u);
    const CString sHive = CString(kLocalProfile) + TEXT("\\session.dat");
    ASSERT_EQ(RegSaveKeyW(m_userKey.Get(), sHive, nullptr), 0u);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, m_tls.m_sSID, sHive), 0u);
    CRegKeyHolder loaded;
    ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, m_tls.m_sSID + TEXT("\\Software\\Cps\\a"), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, loaded.Receive(), nullptr),
              0u);
    SetWriteTime(CPSLogonHiveCopyOf(kLocalProfile), 0x01d0000000000000ULL);
    CUserStoreLock lock(m_pStore, TEXT("test"));
    ASSERT_EQ(lock.Lock(TRUE, 1000), 0u);
    EXPECT_EQ(m_pUser->ProcessChangedFiles(m_pStore, m_pJit, 0, nullptr), 0u);
    EXPECT_TRUE(Called("logoff:a"));
    EXPECT_TRUE(Stamped(kGroupA));
    loaded.Close();
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, m_tls.m_sSID), 0u);
}

// The groups the logon applied are marked only once the user's hive holds what they wrote: with
// the hive's file failing to sync, the marks stay off and the next logon imports again.
TEST_F(CpsExportTest, AppliedGroupsAreMarkedOnlyAfterTheHiveIsOnDisk) {
    Define("a", "b");
    ASSERT_EQ(SetPrivilege(SE_BACKUP_NAME, kEnable, kLogFailure, kQuietSuccess), 0u);
    ASSERT_EQ(SetPrivilege(SE_RESTORE_NAME, kEnable, kLogFailure, kQuietSuccess), 0u);
    const CString sHiveFolder = CString(kLocalProfile) + TEXT("\\Hive");
    const CString sHive = sHiveFolder + TEXT("\\session.dat");
    ASSERT_TRUE(CreateDirectoryW(sHiveFolder, nullptr));
    ASSERT_EQ(RegSaveKeyW(m_userKey.Get(), sHive, nullptr), 0u);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, m_tls.m_sSID, sHive), 0u);
    CRegKeyHolder loaded;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, m_tls.m_sSID, 0, KEY_ALL_ACCESS, loaded.Receive()), 0u);
    ASSERT_EQ(m_pUser->Logon(loaded.Get()), 0u);
    ASSERT_TRUE(Called("logon:a"));
    {
        CRegKeyHolder written;  // what an import leaves in the hive, not yet flushed
        ASSERT_EQ(RegCreateKeyExW(loaded.Get(), TEXT("Software\\Imported"), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, written.Receive(), nullptr),
                  0u);
    }
    for (const bool bSyncFails : {true, false}) {
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        if (bSyncFails) plan->FailUnder(kav::core::HostOp::Sync, std::u16string(sHiveFolder.GetString()), EIO);
        Machine().InstallFaults(plan);
        {
            CUserStoreLock lock(m_pStore, TEXT("test"));
            ASSERT_EQ(lock.Lock(TRUE, 1000), 0u);
            m_pUser->ProcessChangedFiles(m_pStore, m_pJit, 0, nullptr);
        }
        Machine().InstallFaults(nullptr);
        EXPECT_EQ(Applied(kGroupA), !bSyncFails) << bSyncFails;
    }
    EXPECT_EQ(LogLinesWith(u"The user's registry could not be flushed"), 1);
    loaded.Close();
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, m_tls.m_sSID), 0u);
}

// A watched key the session deleted changes its group; one already missing at logon (listed by
// the logon) does not. A change below an excluded sub-key changes nothing.
TEST_F(CpsExportTest, DeletedAndExcludedKeysAtExport) {
    struct Case {
        const char* name;
        std::vector<const char*> before;  // keys below Software\Cps at logon
        std::vector<const char*> during;  // written after the logon; "-key" deletes it
        bool exportedA;
    };
    const Case cases[] = {
        {"a key the session deleted", {"a"}, {"-a"}, true},
        {"a key missing since the logon", {}, {}, false},
        {"a change below an excluded sub-key", {"a", "a\\Cache"}, {"a\\Cache\\x"}, false},
        {"a change below another sub-key", {"a", "a\\Other"}, {"a\\Other\\x"}, true},
    };
    Define("a", "b");
    m_pUser->GetSchema()->m_lRegistryKeyExclusions.AddTail(TEXT("Software\\Cps\\a\\Cache"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegDeleteTreeW(m_userKey.Get(), TEXT("Software\\Cps"));
        for (const char* key : c.before) WriteKey(key);
        WriteKey("b");
        ASSERT_EQ(m_pUser->Logon(m_userKey.Get()), 0u);
        Clock().AdvanceMs(1000);
        FILETIME logon{};
        GetSystemTimeAsFileTime(&logon);
        SetWriteTime(CPSLogonHiveCopyOf(kLocalProfile), (ULONGLONG)logon.dwHighDateTime << 32 | logon.dwLowDateTime);
        Clock().AdvanceMs(1000);
        for (const char* key : c.during) {
            if (key[0] == '-')
                ASSERT_EQ(RegDeleteTreeW(m_userKey.Get(), TEXT("Software\\Cps\\") + W(key + 1)), 0u);
            else
                WriteKey(key);
        }
        g_calls.clear();
        EXPECT_EQ(Export(), 0u);
        EXPECT_EQ(Called("logoff:a"), c.exportedA);
        EXPECT_FALSE(Called("logoff:b"));
    }
}

// A group another process holds locked is retried until the time-out and skipped unstamped;
// the other changed group is exported and stamped.
TEST_F(CpsExportTest, AGroupLockedElsewhereIsSkippedAtTheTimeOut) {
    Define("a", "b");
    SetWriteTime(CPSLogonHiveCopyOf(kLocalProfile), 0x01d0000000000000ULL);
    WriteKey("a");
    WriteKey("b");
    CCPSGroupLock other;
    ASSERT_EQ(other.Lock(Folder(kGroupA), W(kGroupA), kCPSLockShared, 0), 0u);
    CUserStoreLock lock(m_pStore, TEXT("test"));
    ASSERT_EQ(lock.Lock(TRUE, 1000), 0u);
    DWORD rc = 0;
    const ULONGLONG nStart = GetTickCount64();
    RunAdvancingClock([&] {
        g_pTlsUserData = &m_tls;
        rc = m_pUser->ProcessChangedFiles(m_pStore, m_pJit, 1, m_userKey.Get());
        g_pTlsUserData = nullptr;
    });
    EXPECT_EQ(rc, (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_GE(GetTickCount64() - nStart, 300000u);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"logoff:b"}));
    EXPECT_FALSE(Stamped(kGroupA));
    EXPECT_TRUE(Stamped(kGroupB));
}

// What a handler sees of the user through its view, at logon and in an export run: the run's
// hive root, the token and its impersonation, the group's records, the set's exclusions, and
// during the export the user store and the session's change list; outside a run neither.
struct SeenByHandler {
    HKEY hKey = nullptr;
    bool token = false;
    bool impersonator = false;
    DWORD neverApplied = 0;
    const FILETIME* pApplied = nullptr;
    const CStringList* pFolderExclusions = nullptr;
    BOOL bStore = FALSE;
    CString sStoreFolder;
    CList<CPtr<CFSChange>>* pChanges = nullptr;
};
SeenByHandler g_seen;

class CViewHandler : public CCPSHandlerOverUser {
public:
    explicit CViewHandler(CCPSObject* pOwner) { SetTypeAndOwner(CPS_TYPE_FOLDER, pOwner); }
    DWORD CheckConsistency(BOOL, BOOL) override { return ERROR_SUCCESS; }
    DWORD GetMonitoredObjects(CList<CCPSMonitoredObject>& list) override {
        CCPSMonitoredObject record;
        record.m_sPath = TEXT("Software\\Cps");
        record.m_sName = GetOwner()->GetObjectName();
        record.m_sObjectGUID = GetOwner()->GetObjectGUID();
        record.m_sCompartmentGUID = GetOwner()->GetCompartmentGUID();
        record.m_nType = CPS_TYPE_REGISTRY_KEY;
        list.AddTail(record);
        return ERROR_SUCCESS;
    }
    using CCPSHandlerOverUser::DoLogOff;
    using CCPSHandlerOverUser::DoLogon;
    using CCPSHandlerOverUser::HandleEmptyCPSStore;
    DWORD HandleEmptyCPSStore(ICpsHandlerUser&, const CString&) override { return ERROR_SUCCESS; }
    DWORD DoLogon(ICpsHandlerUser& user) override { return See(user); }
    DWORD DoLogOff(ICpsHandlerUser& user) override { return See(user); }

private:
    DWORD See(ICpsHandlerUser& user) {
        CCPSCompartment* pGroup = GetOwner()->GetParent();
        g_seen = SeenByHandler{};
        g_seen.hKey = user.GetUserKey();
        g_seen.token = user.GetUserToken() != nullptr;
        g_seen.impersonator = user.GetImpersonator() != nullptr;
        g_seen.neverApplied = user.GetCompartmentNeverApplied(pGroup);
        g_seen.pApplied = user.GetCompartmentLastApplyTime(pGroup);
        g_seen.pFolderExclusions = user.GetFolderExclusions();
        g_seen.bStore = user.GetUserStoreFolder(TEXT("Docs"), &g_seen.sStoreFolder);
        CCriticalSection* pLock = nullptr;
        if (!user.GetFileChanges(&g_seen.pChanges, &pLock)) g_seen.pChanges = nullptr;
        user.SetCompartmentDataWritten(pGroup, 1);
        return ERROR_SUCCESS;
    }
};

DWORD BuildViewHandler(CCPSSchema*, int, IXMLDOMElement*, CCPSObject* pObject, const CpsItemSwitches&) {
    return AddCurrentPlatformProperties(pObject, new CViewHandler(pObject));
}

TEST_F(CpsExportTest, AHandlerSeesTheUsersStateOfTheRun) {
    SetCpsItemBuilder(BuildViewHandler);
    WriteDefinition("a.xml", Definition("{F0000000-0000-4000-8000-000000000001}",
                                        Group("GroupA", kGroupA, Object("a", kObjectA, {{"", "a"}}))));
    ASSERT_EQ(m_pUser->Init(m_hToken), 0u);
    CCPSSchema* pSet = m_pUser->GetSchema().Get();
    CCPSCompartment* pGroup = pSet->m_lCompartments.GetHead();

    ASSERT_EQ(m_pUser->Logon(m_userKey.Get()), 0u);
    EXPECT_EQ(g_seen.hKey, m_userKey.Get());
    EXPECT_TRUE(g_seen.token);
    EXPECT_TRUE(g_seen.impersonator);
    EXPECT_EQ(g_seen.neverApplied, 1u);
    EXPECT_EQ(g_seen.pApplied, m_pUser->GetCompartmentLastApplyTime(pGroup));
    EXPECT_EQ(g_seen.pFolderExclusions, &pSet->m_lFolderExclusions);
    EXPECT_FALSE(g_seen.bStore);
    EXPECT_EQ(g_seen.pChanges, nullptr);
    // The handler's mark reached the state: the import counts as having written data.
    EXPECT_EQ(LogLinesWith(u"successfully imported."), 1);

    SetWriteTime(CPSLogonHiveCopyOf(kLocalProfile), 0x01d0000000000000ULL);
    WriteKey("a");
    ASSERT_EQ(Export(), 0u);
    EXPECT_EQ(g_seen.hKey, m_userKey.Get());
    EXPECT_TRUE(g_seen.bStore);
    EXPECT_EQ(g_seen.sStoreFolder, CString(TEXT("C:\\UserStore\\ann\\KAV_Profile\\Docs")));
    EXPECT_EQ(g_seen.pChanges, &m_pJit->m_oFSChanges);
    // While this machine streams, writes go to the pending area.
    ASSERT_EQ(m_pStore->MarkStreamedSession(), 0u);
    WriteKey("a\\more");
    ASSERT_EQ(Export(), 0u);
    EXPECT_EQ(g_seen.sStoreFolder, CString(TEXT("C:\\UserStore\\ann\\Pending\\KAV_Profile\\Docs")));

    CCpsUserDataAccess outside(m_pUser);
    CString sFolder;
    CList<CPtr<CFSChange>>* pList = nullptr;
    CCriticalSection* pLock = nullptr;
    EXPECT_EQ(outside.GetUserKey(), nullptr);
    EXPECT_FALSE(outside.GetUserStoreFolder(TEXT("Docs"), &sFolder));
    EXPECT_FALSE(outside.GetFileChanges(&pList, &pLock));
}

}  // namespace
