// Environment defaults: the derivation for each machine kind, and the probe through the vendor
// WMI classes of the machine (personal virtual disk, hosted desktop) or without WMI.
#include "config_fixture.h"

namespace {

// One row of the Derive table, filled by position, so the field order must stay in step with the
// rows below. disable, workstation and shortName go to Derive as arguments, the next four are the
// probed facts, and the last five are the expected results. A fact that is set appears as 1 or -1.
struct KindCase {
    const char* name;
    BOOL disable, workstation;
    const char16_t* shortName;
    LONG kpl, orv, assigned, persist;
    LONG deleteProfiles, delay, streaming, alwaysCache, writeback;
};

// Uses no ConfigTest: Derive works on the values handed to it, so the rows need no registry, INI
// file or WMI.
class MachineKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(MachineKinds, Derive) {
    const KindCase& c = GetParam();
    KavEnvironmentDefaults::Values v;
    v.KplActive = c.kpl, v.RunningOrv = c.orv, v.IsAssigned = c.assigned, v.OsChangesPersist = c.persist;
    KavEnvironmentDefaults::Derive(v, c.disable, c.workstation, c.shortName);
    EXPECT_EQ(v.DeleteProfiles, c.deleteProfiles);
    EXPECT_EQ(v.ProfileDeleteDelay, c.delay);
    EXPECT_EQ(v.Streaming, c.streaming);
    EXPECT_EQ(v.AlwaysCache, c.alwaysCache);
    EXPECT_EQ(v.ActiveWriteback, c.writeback);
    EXPECT_EQ(v.ActiveWritebackReg, 0);
}

// Neighbouring rows often differ in one input. pooledDiscarded and pooledPersist differ only in
// persist, which takes the delay from 60 to 0. plainWin10Pooled and redstonePooled differ only in
// the short name, Win10 against Win10RS1, which turns DeleteProfiles from 0 to 1. An assigned
// desktop keeps its profiles but still gets the delay of 60.
INSTANTIATE_TEST_SUITE_P(
    Table, MachineKinds,
    ::testing::Values(KindCase{"server", FALSE, FALSE, u"Win2016", -1, -1, 0, 0, 1, 0, 1, 0, 1},
                      KindCase{"personalDisk", FALSE, TRUE, u"Win10RS3", -1, 0, 0, 0, 0, 0, 0, 0, 0},
                      KindCase{"pooledDiscarded", FALSE, TRUE, u"Win10RS3", 0, 1, 0, 0, 1, 60, 1, 0, 1},
                      KindCase{"pooledPersist", FALSE, TRUE, u"Win10RS3", 0, 1, 0, -1, 1, 0, 1, 0, 1},
                      KindCase{"assigned", FALSE, TRUE, u"Win10RS3", 0, 1, -1, 0, 0, 60, 1, 0, 1},
                      KindCase{"otherWorkstation", FALSE, TRUE, u"Win7", 0, 0, 0, 0, 0, 0, 1, 1, 1},
                      KindCase{"plainWin10Pooled", FALSE, TRUE, u"Win10", 0, 1, 0, 0, 0, 60, 1, 0, 1},
                      KindCase{"redstonePooled", FALSE, TRUE, u"Win10RS1", 0, 1, 0, 0, 1, 60, 1, 0, 1},
                      KindCase{"dynamicConfigOff", TRUE, TRUE, u"Win10RS3", 0, 1, 0, 0, 0, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class PooledDesktopTest : public ConfigTest {
protected:
    std::string MachineConfigText() override {
        // The order of the Varnel_KplInfo instances matters. The enabled ones are Key=1 and the
        // second Key=0, so a probe that took the wrong key or the last match would report
        // KplActive as set.
        return "[wmi]\n"
               "Instance=ROOT\\Varnel|Varnel_KplInfo|Key=1;Enabled=true\n"
               "Instance=ROOT\\Varnel|Varnel_KplInfo|Key=0;Enabled=false\n"
               "Instance=ROOT\\Varnel|Varnel_KplInfo|Key=0;Enabled=true\n"
               "Instance=ROOT\\Varnel\\DesktopInformation|Varnel_virtualDesktopInfo|IsAssigned=false;"
               "IsVirtualMachine=true;OSChangesPersist=false\n";
    }
};

TEST_F(PooledDesktopTest, ProbedFactsGiveTheirDefaults) {
    KavConfig::RefreshEnvironmentDefaults();
    const auto v = KavConfig::GetInstance().GetEnvironmentDefaults().Get();
    EXPECT_EQ(v.environmentChecked, 1);
    EXPECT_EQ(v.KplActive, 0);  // only the first instance with Key 0 counts
    EXPECT_NE(v.RunningOrv, 0);
    EXPECT_NE(v.IsVm, 0);
    // The same outcome as the pooledDiscarded row: an unassigned desktop that loses its changes
    // deletes profiles after a delay of 60.
    EXPECT_EQ(v.DeleteProfiles, 1);
    EXPECT_EQ(v.ProfileDeleteDelay, 60);
    // The check counts once settings read with it are published.
    EXPECT_EQ(KavConfig::GetInstance().GetEnvironmentChecked(), 0);
    EXPECT_TRUE(
        Logged("KavEnvironmentDefaults::Refresh: Detected environment: Keeplet: FALSE, Running on Orvista: "
               "TRUE, Assigned: FALSE, Is VM: TRUE, OS changes persist: FALSE"));
    // The read pass takes them as defaults; a policy value still wins.
    PolicyDword(TEXT("ProfileDeleteDelay"), 5);
    ASSERT_EQ(KavConfig::GetInstance().Reload(), 0u);
    EXPECT_EQ(KavConfig::GetInstance().GetEnvironmentChecked(), 1);
    // No policy value was written for this setting, so the derived 1 comes through, while the
    // delay below is the policy's 5 and not the derived 60.
    EXPECT_EQ(KavConfig::GetInstance().GetDeleteCachedProfilesOnLogoff(), 1);
    EXPECT_EQ(KavConfig::GetInstance().GetProfileDeleteDelay(), 5);
}

class NoWmiTest : public ConfigTest {
protected:
    std::string MachineConfigText() override { return "[wmi]\nAvailable=0\n"; }
};

// With WMI itself unavailable the facts stay unknown, so environmentChecked remains 0. Both probes
// are attempted and each logs its own failure.
TEST_F(NoWmiTest, ProbeIsRepeatedLater) {
    KavConfig::RefreshEnvironmentDefaults();
    const auto v = KavConfig::GetInstance().GetEnvironmentDefaults().Get();
    EXPECT_EQ(v.environmentChecked, 0);
    EXPECT_EQ(v.AlwaysCache, 1);  // an ordinary workstation as far as is known
    EXPECT_TRUE(
        Logged("KavEnvironmentDefaults::Refresh: WMI Initialisation failed for keeplet, assuming not "
               "installed for now."));
    EXPECT_TRUE(
        Logged("KavEnvironmentDefaults::Refresh: WMI Initialisation failed for Orvista queries, assuming not "
               "installed"));
}

// Here WMI answers but has no vendor classes. That is a definite result, so the check counts as
// done, although the defaults match those of the case without WMI.
TEST_F(ConfigTest, MissingVendorNamespaceCountsAsChecked) {
    KavConfig::RefreshEnvironmentDefaults();
    const auto v = KavConfig::GetInstance().GetEnvironmentDefaults().Get();
    EXPECT_EQ(v.environmentChecked, 1);
    EXPECT_EQ(v.RunningOrv, 0);
    EXPECT_EQ(v.DeleteProfiles, 0);
    EXPECT_EQ(v.AlwaysCache, 1);
}

}  // namespace
