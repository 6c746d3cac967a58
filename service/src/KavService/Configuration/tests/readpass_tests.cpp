// The read pass: defaults without any source, the cross-rules between settings, the run-once key,
// default rows merged once, expanded copies, the effective-settings rows and the streaming rows.
#include <functional>
#include <future>
#include <thread>
#include <tuple>

#include "Configuration/KavConfigStrings.h"
#include "Configuration/StreamingPolicy.h"
#include "config_fixture.h"

namespace {

// Streaming state kept for the pass, as the streaming support would keep it.
StreamingPolicyValues g_ps;
// The groups outlive a single pass. A pass that does not read the group list leaves those of the
// pass before it in place, which the recording test depends on.
CStringArray g_psGroups;
CCriticalSection g_psGroupsLock;
// Only notifications whose flags equal 2 are counted.
int g_nNotifies = 0;
// Each pass logs the version banner once, so counting banners counts the passes that really ran.
int g_nPasses = 0;
BOOL g_bStartPending = FALSE;
// Runs in the middle of a pass (when it asks for the streaming rows), on the pass's thread.
std::function<void()> g_midPass;

// The callouts capture nothing and share their state through the globals above. That state would
// leak from one test into the next if SetUp did not reset it.
KavReadPassCallouts TestCallouts() {
    KavReadPassCallouts c;
    // The hook runs before the streaming rows are read. At that moment the pass has read part of
    // its settings and has published none of them, which is what the publication tests need.
    c.pfnReadStreamingPolicy = [] {
        if (g_midPass) g_midPass();
        return ReadStreamingPolicyRows(&g_ps, &g_psGroups, &g_psGroupsLock);
    };
    c.pfnLogVersionBanner = [](const CString&) { ++g_nPasses; };
    // Streaming is reported as unavailable throughout, so the export shows PSEnabled as 0 even
    // when the setting itself is 1.
    c.pfnJitAvailable = [] { return FALSE; };
    // The other direction of the exchange: the export gets back the values and groups that
    // ReadStreamingPolicyRows stored in the globals.
    c.pfnGetStreamingPolicy = [](StreamingPolicyValues* p, CStringArray* groups) {
        *p = g_ps;
        groups->Copy(g_psGroups);
    };
    c.pfnChangeNotifyJitThreads = [](DWORD flags) { g_nNotifies += flags == 2; };
    c.pfnIsServiceStartPending = [] { return g_bStartPending; };
    return c;
}

class ReadPassTest : public ConfigTest {
protected:
    // The globals are cleared before the callouts are installed, so no pass can meet a hook or a
    // counter of an earlier test.
    void SetUp() override {
        ConfigTest::SetUp();
        g_ps = StreamingPolicyValues();
        g_psGroups.RemoveAll();
        g_nNotifies = 0;
        g_nPasses = 0;
        g_midPass = nullptr;
        g_bStartPending = FALSE;
        SetReadPassCallouts(TestCallouts());
        g_bReadingConfiguration = 0;
    }
    // The hook goes first because it may hold references to locals of the finished test body. The
    // callouts are then replaced by empty ones before the fixture beneath them is taken down.
    void TearDown() override {
        g_midPass = nullptr;
        SetReadPassCallouts(KavReadPassCallouts());
        ConfigTest::TearDown();
    }
    KavConfig& Config() { return KavConfig::GetInstance(); }
    // Collects the exported key and value pairs in export order, so that tests can check the first
    // and the last row. A null section takes the rows of all sections.
    std::vector<std::pair<std::string, std::string>> Export(const char* section = nullptr) {
        CList<CKavConfigStrings> rows;
        KavConfig::GetEffectiveSettingsWrapper(rows);
        std::vector<std::pair<std::string, std::string>> out;
        for (POSITION pos = rows.GetHeadPosition(); pos;) {
            const CKavConfigStrings& r = rows.GetNext(pos);
            if (!section || kav::testing::Narrow(r.m_sSection.GetString()) == section)
                out.emplace_back(kav::testing::Narrow(r.m_sKey.GetString()),
                                 kav::testing::Narrow(r.m_sValue.GetString()));
        }
        return out;
    }
    // Returns the first row with this key from any section. The marker for an absent key differs
    // from an empty string, so a row exported with an empty value is not mistaken for a missing
    // one.
    std::string Exported(const char* key) {
        for (const auto& kv : Export())
            if (kv.first == key) return kv.second;
        return "<missing>";
    }
};

TEST_F(ReadPassTest, DefaultsWithoutAnySource) {
    ASSERT_EQ(Config().Reload(), 0u);
    EXPECT_EQ(Config().GetCPPath(), TEXT("Windows\\KV_CP"));
    EXPECT_EQ(Config().GetPathToUserStore(), TEXT("Windows"));
    EXPECT_EQ(Config().GetLoadRetries(), 5);
    EXPECT_EQ(Config().GetMigrateWindowsProfilesToUserStore(), 4);
    // The default log size is 10 MiB: 10 * 1024 * 1024 = 10485760 bytes.
    EXPECT_EQ(Config().GetMaxLogSize(), 10485760);
    EXPECT_EQ(Config().GetProcessAdmins(), 1);  // a workstation
    EXPECT_EQ(Config().GetSecurityPreserveEnabled(), 1);
    EXPECT_EQ(Config().GetCEIPEnabled(), 1);
    EXPECT_EQ(Config().GetExclusionListRegistry()->GetSize(), 0);
    EXPECT_EQ(Config().GetSyncExclusionListDirExpanded()->GetSize(), 0);
    // Until the first refresh the environment-derived defaults are 0.
    EXPECT_EQ(Config().GetDeleteCachedProfilesOnLogoff(), 0);
    EXPECT_EQ(g_ps.PSEnabled, 0);
    EXPECT_EQ(g_ps.PSPendingLockTimeout, 1);
    const auto general = Export("General Settings");
    // The General Settings section has 39 rows and so has the whole export below, so lists without
    // entries add no rows. A new exported setting changes both numbers.
    ASSERT_EQ(general.size(), 39u);
    EXPECT_EQ(general.front(), (std::pair<std::string, std::string>{"ServiceActive", "0"}));
    EXPECT_EQ(general.back().first, "CPMigrationFromBaseProfileToCPStore");
    EXPECT_EQ(Export().size(), 39u);
    // The configuration log holds this pass.
    bool bom = true;
    // The flag starts as true, so the check below holds only if the log reader has set it to
    // false.
    auto lines = ReadLogLines(Config().GetConfigLogFilePath(), &bom);
    EXPECT_FALSE(bom);
    EXPECT_TRUE(Logged("Verbose log mode: off"));
    EXPECT_TRUE(
        Logged("ReadPolicy: Configuration value LoadRetries set neither in policy nor in INI file. "
               "Defaulting to: <5>"));
}

class ServerReadPassTest : public ReadPassTest {
protected:
    void SetUp() override {
        ReadPassTest::SetUp();
        // Product type 3 is how Windows marks a server. It has to be set before the settings
        // object is rebuilt, because a changed type has no effect on an existing object.
        Machine().Config().Set("machine", "ProductType", "3");
        KavConfig::ReleaseInstance();  // the settings object reads the product type when it is built
        ASSERT_EQ(KavConfig::GetInstance().SetInstallationDirectory(TEXT("C:\\Program Files\\Kav")), 0u);
    }
};

TEST_F(ServerReadPassTest, ProcessAdminsOffOnServers) {
    ASSERT_EQ(Config().Reload(), 0u);
    EXPECT_EQ(Config().GetProcessAdmins(), 0);
}

// Some settings are corrected after reading because they depend on another one. A mandatory
// template needs a template path, cross-platform support needs a schema path, and the cache option
// needs streaming. Each is set to 0 with a log line, and the pass still returns 0.
TEST_F(ReadPassTest, CrossRules) {
    PolicyDword(TEXT("TemplateProfileIsMandatory"), 1);
    PolicyDword(TEXT("CPEnabled"), 1);
    PolicyDword(TEXT("PSEnabled"), 0);
    PolicyDword(TEXT("PSAlwaysCache"), 1);
    PolicyString(TEXT("PathToUserStore"), TEXT("//srv//store/users\\"));
    ASSERT_EQ(Config().Reload(), 0u);
    EXPECT_EQ(Config().GetTemplateProfileIsMandatory(), 0);
    EXPECT_EQ(
        CountLogged("NOTE: Use of a Mandatory profile has been specified, but no template profile has been "
                    "provided. Ignoring mandatory setting."),
        1);
    EXPECT_EQ(Config().GetCPEnabled(), 0);
    EXPECT_TRUE(
        Logged("NOTE: Cross-platform is enabled, but the path to the cross-platform definitions, "
               "'CPSchemaPath',  has not been configured. Disabling Cross-platform support."));
    EXPECT_EQ(g_ps.PSAlwaysCache, 0);
    EXPECT_TRUE(
        Logged("The AlwaysCache option is configured, but Profile Streaming support has not been enabled."));
    EXPECT_EQ(Config().GetPathToUserStore(), TEXT("\\\\srv\\store\\users"));

    // With a template path and a schema path the two settings stand.
    PolicyString(TEXT("TemplateProfilePath"), TEXT("\\\\srv\\template"));
    PolicyString(TEXT("CPSchemaPath"), TEXT("\\\\srv\\schemas"));
    // The rules are applied afresh to what each pass reads. The zeros of the pass before do not
    // stick once the missing paths are configured.
    ASSERT_EQ(Config().Reload(), 0u);
    EXPECT_EQ(Config().GetTemplateProfileIsMandatory(), 1);
    EXPECT_EQ(Config().GetCPEnabled(), 1);
}

// Three passes: streaming on, streaming forced off by change recording, and streaming on again.
// The policy value of PSEnabled stays 1 throughout, so the second pass overrides only the value it
// read and the third gets it back without a policy change.
TEST_F(ReadPassTest, RecordingChangesSwitchesStreamingOff) {
    PolicyDword(TEXT("PSEnabled"), 1);
    PolicyDword(TEXT("PSMidSessionWriteBack"), 1);
    PolicyList(TEXT("PSUserGroupsList"), 1, {u"CORP\\Streamers"});
    ASSERT_EQ(Config().Reload(), 0u);
    EXPECT_EQ(g_ps.PSEnabled, 1);
    EXPECT_EQ(Entries(g_psGroups), (std::vector<std::string>{"CORP\\Streamers"}));

    PolicyDword(TEXT("RecordFileAndRegistryChanges"), 1);
    PolicyDword(TEXT("PSPendingLockTimeout"), 9);
    // Read normally, a disabled list would come out empty. The old group survives because a pass
    // with recording enabled skips the group list, although it still reads the lock timeout of 9.
    PolicyList(TEXT("PSUserGroupsList"), 0, {});
    ASSERT_EQ(Config().Reload(), 0u);
    EXPECT_EQ(g_ps.PSEnabled, 0);
    EXPECT_EQ(g_ps.PSMidSessionWriteBack, 0);
    EXPECT_EQ(g_ps.PSPendingLockTimeout, 9);
    EXPECT_EQ(Entries(g_psGroups), (std::vector<std::string>{"CORP\\Streamers"}));  // kept from the last pass
    EXPECT_TRUE(
        Logged("ReadPolicy: Disabling JIT & Mid-session write back settings as "
               "'RecordFileAndRegistryChanges' is enabled"));
    // The export says 0 while streaming is unavailable, whatever the setting.
    PolicyDword(TEXT("RecordFileAndRegistryChanges"), 0);
    ASSERT_EQ(Config().Reload(), 0u);
    EXPECT_EQ(g_ps.PSEnabled, 1);
    // Only PSEnabled is masked by the unavailable streaming support. The write-back row is
    // exported as it was read.
    EXPECT_EQ(Exported("PSEnabled"), "0");
    EXPECT_EQ(Exported("PSMidSessionWriteBack"), "1");
}

// The first pass settles the value at 0, the second sees it change to 1 and notifies, and the
// third finds 1 again and stays silent. Without the first pass there would be no known earlier
// value to compare with.
TEST_F(ReadPassTest, OfflineSupportNotifiesOnceWhenTurnedOn) {
    ASSERT_EQ(Config().Reload(), 0u);
    PolicyDword(TEXT("OfflineSupport"), 1);
    ASSERT_EQ(Config().Reload(), 0u);
    ASSERT_EQ(Config().Reload(), 0u);
    EXPECT_EQ(g_nNotifies, 1);
}

TEST_F(ReadPassTest, RunOnceKeyIsRemovedByTheFirstPass) {
    ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, TEXT("Software\\Varnel\\KAV_RunOnce"), TEXT("x"), 1, FALSE,
                              FALSE),
              0u);
    ASSERT_EQ(Config().Reload(), 0u);
    EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, TEXT("Software\\Varnel\\KAV_RunOnce")));
}

// Another thread holds the machine group-policy section: the run-once pass and a pass while the
// service starts go on at once; a later pass waits for the section (the virtual clock moves on).
TEST_F(ReadPassTest, GroupPolicySectionOnlyOutsideStartAndRunOnce) {
    // Both events are manual-reset and start unset, so a signal stays visible even if the other
    // side begins to wait later.
    HANDLE hHeld = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The thread that enters the section must also leave it, so it stays parked on hRelease for as
    // long as the section has to be busy.
    auto holder = kav::core::StartSystemThread(m_process, [&] {
        HANDLE hSection = EnterCriticalPolicySection(TRUE);
        SetEvent(hHeld);
        WaitForSingleObject(hRelease, INFINITE);
        LeaveCriticalPolicySection(hSection);
        return DWORD{0};
    });
    // Without this wait the first pass could run before the section is taken, and the test would
    // prove nothing.
    ASSERT_EQ(WaitForSingleObject(hHeld, INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, TEXT("Software\\Varnel\\KAV_RunOnce"), TEXT("x"), 1, FALSE,
                              FALSE),
              0u);
    // The virtual clock stands still unless it is advanced, so an unchanged tick count shows that
    // neither of the next two passes waited for a timeout.
    const ULONGLONG nStart = Clock().TickCount64();
    ASSERT_EQ(Config().Reload(), 0u);
    // The first pass has removed the run-once key, so from here on only the pending service start
    // keeps a pass away from the section.
    g_bStartPending = TRUE;
    ASSERT_EQ(Config().Reload(), 0u);
    EXPECT_EQ(Clock().TickCount64(), nStart);
    g_bStartPending = FALSE;
    // The holder does not let go during this pass, so the wait ends by running out after at least
    // 10 * 60 * 1000 = 600000 ms. The pass then goes on without the section and still returns 0.
    RunAdvancingClock([&] { EXPECT_EQ(Config().Reload(), 0u); });
    EXPECT_GE(Clock().TickCount64() - nStart, 10u * 60 * 1000);
    // The holder has to finish before the handles are closed, because it uses both events and
    // reaches them through references to these locals.
    SetEvent(hRelease);
    kav::core::WaitObjects({holder}, false, INFINITE);
    CloseHandle(hHeld);
    CloseHandle(hRelease);
}

// Default rows are added to the configured lists, and the expanded copies and the export are then
// built from the merged result.
TEST_F(ReadPassTest, DefaultRowsMergedOnceAndListsExpanded) {
    const CString reg = CString(g_szPolicyKey) + TEXT("\\DefaultExclusionListRegistry");
    SetRegDWORDData(HKEY_LOCAL_MACHINE, reg, TEXT("Enabled"), 1, FALSE, FALSE);
    SetRegDWORDData(HKEY_LOCAL_MACHINE, reg, TEXT("ExclusionDefaultRegistry02"), 1, FALSE, FALSE);
    PolicyList(TEXT("ExclusionListRegistry"), 1, {u"Software\\Alpha", u"Software\\Zeta\\*"});
    const CString dirs = CString(g_szPolicyKey) + TEXT("\\DefaultSyncExclusionListDir");
    SetRegDWORDData(HKEY_LOCAL_MACHINE, dirs, TEXT("Enabled"), 1, FALSE, FALSE);
    SetRegDWORDData(HKEY_LOCAL_MACHINE, dirs, TEXT("ExclusionDefaultDir20"), 1, FALSE, FALSE);
    WriteIni("[SyncExclusionListDir]\n!QVR_Desktop!\\Big\n[MirrorFoldersList]\nb\\\na\\\n");
    // The second pass is the point of the loop: merging into the list of the pass before, instead
    // of a freshly read one, would show the default rows twice.
    for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(Config().Reload(), 0u);
    // The merged registry list comes out in descending order, Zeta, Microsoft, Alpha, with the
    // default row sorted in among the configured entries.
    EXPECT_EQ(Entries(*Config().GetExclusionListRegistry()),
              (std::vector<std::string>{"Software\\Zeta\\*", "Software\\Microsoft\\AppV\\Client\\Publishing",
                                        "Software\\Alpha"}));
    // The folder list is not sorted. The INI entry stays first and the default row is appended
    // after it, with the variables still unexpanded.
    EXPECT_EQ(Entries(*Config().GetSyncExclusionListDir()),
              (std::vector<std::string>{"!QVR_Desktop!\\Big", "!qvr_localappdata!\\Packages"}));
    // In the expanded copy the variable gives way to a path relative to the profile. The
    // configured text is in lower case while the inserted folder name keeps its own case, so Big
    // becomes big after Desktop.
    EXPECT_EQ(Entries(*Config().GetSyncExclusionListDirExpanded()),
              (std::vector<std::string>{"Desktop\\big", "AppData\\Local\\packages"}));
    // The INI file lists b before a, each with a trailing backslash. The expanded copy is sorted
    // upwards and has the backslashes removed.
    EXPECT_EQ(Entries(*Config().GetMirrorFoldersListExpanded()), (std::vector<std::string>{"a", "b"}));
    // Exported list rows are numbered from 0, so the suffix 1 means the second folder and 2 in the
    // next check the third registry entry. The folder row shows the expanded form.
    EXPECT_EQ(Exported("SyncExclusionListDir1"), "AppData\\Local\\packages");
    EXPECT_EQ(Exported("ExclusionListRegistry2"), "Software\\Alpha");
}

TEST_F(ReadPassTest, ChangedDynamicConfigRefreshesDefaultsInTheSamePass) {
    KavConfig::RefreshEnvironmentDefaults();  // a plain Windows 10 workstation without vendor classes
    ASSERT_EQ(Config().Reload(), 0u);
    EXPECT_EQ(g_ps.PSEnabled, 1);
    EXPECT_EQ(g_ps.PSAlwaysCache, 1);
    // Neither streaming setting has a policy here, so both values come from the
    // environment-derived defaults. A pass that read them before acting on this switch would still
    // deliver 1 and need another pass to settle.
    PolicyDword(TEXT("DisableDynamicConfig"), 1);
    ASSERT_EQ(Config().Reload(), 0u);
    EXPECT_EQ(g_ps.PSEnabled, 0);
    EXPECT_EQ(g_ps.PSAlwaysCache, 0);
}

// What another thread reads while a pass runs is the last published set, whole: never settings of
// the new pass beside lists of the old one, nor a list without its default rows.
TEST_F(ReadPassTest, ReaderDuringAPassSeesOnePublishedSet) {
    const CString reg = CString(g_szPolicyKey) + TEXT("\\DefaultExclusionListRegistry");
    SetRegDWORDData(HKEY_LOCAL_MACHINE, reg, TEXT("Enabled"), 1, FALSE, FALSE);
    SetRegDWORDData(HKEY_LOCAL_MACHINE, reg, TEXT("ExclusionDefaultRegistry02"), 1, FALSE, FALSE);
    PolicyDword(TEXT("ProcessAdmins"), 0);
    PolicyString(TEXT("PathToUserStore"), TEXT("\\\\old\\store"));
    PolicyList(TEXT("ExclusionListRegistry"), 1, {u"Software\\Old"});
    using Seen = std::tuple<LONG, std::string, std::vector<std::string>>;
    // Takes three values through separate getter calls: a number, a string and a list with a
    // merged default row. A set that was only partly replaced would show up in at least one of
    // them.
    auto look = [&] {
        return Seen{Config().GetProcessAdmins(), kav::testing::Narrow(Config().GetPathToUserStore().GetString()),
                    Entries(*Config().GetExclusionListRegistry())};
    };
    ASSERT_EQ(Config().Reload(), 0u);
    const Seen before = look();
    EXPECT_EQ(before, (Seen{0, "\\\\old\\store", {"Software\\Old", "Software\\Microsoft\\AppV\\Client\\Publishing"}}));

    PolicyDword(TEXT("ProcessAdmins"), 1);
    PolicyString(TEXT("PathToUserStore"), TEXT("\\\\new\\store"));
    PolicyList(TEXT("ExclusionListRegistry"), 1, {u"Software\\New"});
    Seen during;
    // The pass's thread sits in join until the reader returns, so the getters must not wait for
    // the running pass; otherwise the test would hang. If the hook did not run at all, the empty
    // tuple would differ from the earlier set.
    g_midPass = [&] { std::thread([&] { during = look(); }).join(); };
    ASSERT_EQ(Config().Reload(), 0u);
    EXPECT_EQ(during, before);
    EXPECT_EQ(look(), (Seen{1, "\\\\new\\store", {"Software\\New", "Software\\Microsoft\\AppV\\Client\\Publishing"}}));
}

// A thread keeps the set it read last only until the next publication: the same thread reads the
// set a reload published after its first read.
TEST_F(ReadPassTest, AThreadReadsEachSetPublishedSinceItsLastRead) {
    PolicyDword(TEXT("ProcessAdmins"), 0);
    ASSERT_EQ(Config().Reload(), 0u);
    // The two promises fix the order: first read, reload, second read. The numbers are plain
    // variables and are compared only after join, when the reader can no longer write them.
    std::promise<void> readOnce, reloaded;
    LONG first = -1, second = -1;
    std::thread reader([&] {
        first = Config().GetProcessAdmins();
        readOnce.set_value();
        reloaded.get_future().wait();
        second = Config().GetProcessAdmins();
    });
    readOnce.get_future().wait();
    PolicyDword(TEXT("ProcessAdmins"), 1);
    // A failed ASSERT would return here with the reader still waiting, and destroying a joinable
    // std::thread ends the process. EXPECT lets the test go on to release and join it.
    EXPECT_EQ(Config().Reload(), 0u);
    reloaded.set_value();
    reader.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

// The environment check counts only together with the settings read after it: nobody finds the
// check done while the settings are still those from before it (a logon would take the check as
// done and go on with settings never read). A caller that finds the check done reads nothing again.
TEST_F(ReadPassTest, EnvironmentCheckIsPublishedWithTheSettingsReadAfterIt) {
    PolicyDword(TEXT("ServiceActive"), 1);
    // The pair starts at -1, so the expected zeros can come only from a reader that ran during the
    // pass.
    std::pair<LONG, LONG> during{-1, -1};
    g_midPass = [&] {
        std::thread([&] { during = {Config().GetEnvironmentChecked(), Config().GetServiceActive()}; }).join();
    };
    // The refresh computes the new defaults but does not yet make the check visible. A reader in
    // the middle of the next pass still sees 0 for it, along with the old ServiceActive value.
    KavConfig::RefreshEnvironmentDefaults();
    ASSERT_EQ(Config().Reload(), 0u);
    EXPECT_EQ(during, (std::pair<LONG, LONG>{0, 0}));
    EXPECT_EQ(Config().GetEnvironmentChecked(), 1);
    EXPECT_EQ(Config().GetServiceActive(), 1);
    EXPECT_EQ(g_nPasses, 1);
    // The banner count stays at 1, which shows that this call returned success without running
    // another pass.
    EXPECT_EQ(KavConfig::CheckEnvironmentAndReload(), 0u);
    EXPECT_EQ(g_nPasses, 1);
}

}  // namespace
