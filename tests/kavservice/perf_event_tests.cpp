// The performance counter provider and the session-ready utility installed by the machine tool's
// service setup, end to end: -Notify:AutoAdd installs the provider, `perf print` shows one
// instance per session the running service tracks, requests by index, case and buffer size get
// what the provider's contract says, -Notify:AutoRemove removes it all; KavEvent run as the user
// reports its session's shell with event 1000, whose text `events` shows.
#include <regex>

#include "e2e_fixture.h"

namespace {

using namespace kav::e2e;

const char kPerfKey[] = "\"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Varnel Kav Service\\Performance\"";

class PerfEventTest : public MachinesTest {
protected:
    void SetUp() override {
        MakeRoot("perfevent");
        Result r = Script("PC1", std::string("create --name PC1 --domain corp.example.test\n") +
                                     "config set shares \\\\store\\profiles$ \"" + (m_dir / "store").string() +
                                     "\"\nconfig set directory Path \"" + (m_dir / "directory").string() +
                                     "\"\nconfig set machine NetbiosDomain CORP\n");
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_FALSE(AddDomainUser("bob", "Secret2").empty());
        ASSERT_FALSE(AddDomainUser("carol", "Secret3").empty());
        InstallService("PC1");
    }
    void TearDown() override {
        if (m_booted) Tool("PC1", "boot --stop");
        MachinesTest::TearDown();
    }
    // The session id the tool printed for the user's logon.
    static std::string SessionOf(const std::string& out, const std::string& user) {
        std::smatch m;
        std::regex line("user CORP\\\\" + user + " logged on in session ([0-9]+)");
        return std::regex_search(out, m, line) ? m[1].str() : "";
    }

    // -Notify:AutoAdd on the machine; the First Counter the provider's texts got (0: none).
    unsigned AutoAdd() {
        Result r = Script("PC1", Program("-Notify:AutoAdd") + "reg query " + kPerfKey + "\n");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Contains(r.out, "Perfmon Counter support added.")) << r.out;
        std::smatch m;
        if (!std::regex_search(r.out, m, std::regex("First Counter\\s+REG_DWORD\\s+0x([0-9a-fA-F]+)"))) return 0;
        const unsigned first = std::stoul(m[1].str(), nullptr, 16);
        EXPECT_EQ(first % 2, 0u);
        return first;
    }

    bool m_booted = false;
};

TEST_F(PerfEventTest, CountersOfTheRunningServiceThroughTheProvider) {
    const unsigned first = AutoAdd();
    ASSERT_NE(first, 0u);
    ASSERT_EQ(Tool("PC1", "boot").status, 0);
    m_booted = true;
    Result r;
    r = Script("PC1", std::string(kServiceReady) + "logon CORP\\bob Secret2\nlogon CORP\\carol Secret3\n" +
                          "perf print \"Varnel Kav Service\"\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string bob = SessionOf(r.out, "bob"), carol = SessionOf(r.out, "carol");
    ASSERT_FALSE(bob.empty() || carol.empty()) << r.out;
    EXPECT_TRUE(Contains(r.out, "Object \"Kav Profile Sessions\" (index " + std::to_string(first) +
                                    "): 24 counters, 2 instances"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "Instance \"Session " + bob + "\"")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Instance \"Session " + carol + "\"")) << r.out;
    // Every counter once per instance, by its name from the counter texts; the one the service
    // always leaves at 0.
    for (const char* counter : {"Logon total time (ms) = ", "Bytes copied at logon = ", "Logon files up to 1 KB = ",
                                "New profile set-up at logon (ms) = ", "Local profile deletion at logoff (ms) = "})
        EXPECT_EQ(Count(r.out, std::string("    ") + counter), 2u) << counter << "\n" << r.out;
    EXPECT_EQ(Count(r.out, "    Reserved = 0\n"), 2u) << r.out;
    EXPECT_EQ(Count(r.out, "    "), 48u) << r.out;

    // Requests: the object's index alone or in a list, never an index that only contains it nor
    // "Global" in another case.
    const std::string byIndex = "2 " + std::to_string(first) + " 4";
    const std::string containing = "1" + std::to_string(first);
    r = Script("PC1", "perf print \"Varnel Kav Service\" --value \"" + byIndex + "\"\n" +
                          "perf print \"Varnel Kav Service\" --value " + containing + "\n" +
                          "perf print \"Varnel Kav Service\" --value global\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Count(r.out, "24 counters, 2 instances"), 1u) << r.out;
    EXPECT_TRUE(Contains(r.out, "No object for \"" + containing + "\"")) << r.out;
    EXPECT_TRUE(Contains(r.out, "No object for \"global\"")) << r.out;

    // A buffer short by any amount: 234. Both names have the same length here.
    const size_t chars = std::string("Session " + bob).size() + 1;
    const size_t instance = 24 + 2 * chars + (chars % 2 ? 2 : 0) + 100;
    const size_t total = (1024 + 2 * instance + 7) / 8 * 8;
    ASSERT_EQ(bob.size(), carol.size());
    for (size_t size : {size_t{1023}, total - 1}) {
        r = Tool("PC1", "perf print \"Varnel Kav Service\" --buffer " + std::to_string(size));
        EXPECT_NE(r.status, 0) << size << "\n" << r.out;
        EXPECT_TRUE(Contains(r.out, "234")) << size << "\n" << r.out;
    }

    // The logoffs' figures reach the counters: each session copied its profile back.
    r = Script("PC1", "perf print \"Varnel Kav Service\" --buffer " + std::to_string(total) +
                          "\nlogoff bob\nlogoff carol\nperf print \"Varnel Kav Service\"\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Count(r.out, "24 counters, 2 instances"), 2u) << r.out;
    const std::string after = r.out.substr(r.out.rfind("> perf print"));
    EXPECT_EQ(Count(after, "    Bytes copied at logoff = 0\n"), 0u) << r.out;
    EXPECT_EQ(Count(after, "    Bytes copied at logoff = "), 2u) << r.out;
}

// KavEvent in bob's session reports the shell the registry names, running there and idle; then
// -Notify:AutoRemove takes the provider's registration and texts away.
TEST_F(PerfEventTest, SessionReadyEventThenProviderRemoved) {
    ASSERT_NE(AutoAdd(), 0u);
    ASSERT_EQ(Tool("PC1", "boot").status, 0);
    m_booted = true;
    Result r = Script("PC1",
               std::string("reg set \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon\" Shell REG_SZ "
                           "explorer.exe\n") +
                   kServiceReady + "logon CORP\\bob Secret2\n"
               "runas bob \"C:\\Program Files\\Varnel\\KavService\\KavEvent.exe\" WAIT\n"
               "events --source \"Varnel Kavelin\" --id 1000\nlogoff bob\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Count(r.out, "Varnel Kavelin 1000: [4 bytes]"), 1u) << r.out;
    EXPECT_TRUE(Contains(r.out, "The session's shell has started and is ready for input.")) << r.out;
    ASSERT_EQ(Tool("PC1", "boot --stop").status, 0);
    m_booted = false;

    // The script stops at the query of the key that is gone.
    r = Script("PC1", Program("-Notify:AutoRemove") + "perf list\nreg query " + kPerfKey + "\n");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Perfmon Counter support removed.")) << r.out;
    EXPECT_FALSE(Contains(r.out, "kavperf.dll")) << r.out;
    EXPECT_FALSE(Contains(r.out, "First Counter")) << r.out;
}

}  // namespace
