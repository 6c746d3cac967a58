// Streaming across sessions, end to end through the machine tool. bob's profile is founded in
// the store (\\store\profiles$) from PC1, which does not stream; PC2 streams him. Two stories:
// - bob has two sessions on PC2 at once (the console and a remote one); the first ends, and the
//   streaming thread of his profile folder serves the second from then on;
// - with offline support, a session on PC2 that cannot reach the store keeps its file changes
//   locally; the next logon that reaches the store writes them there before the user starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/machinetest.h"
#include "testing/toolrun.h"

namespace {

using Result = kav::testing::ToolResult;
namespace fs = std::filesystem;

const char kPolicy[] = "HKLM\\Software\\Policies\\Varnel\\KavService";
const char kProfile[] = "C:\\Users\\bob";
const char kStored[] = "\\\\store\\profiles$\\bob\\KAV_Profile";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string Q(const std::string& word) {
    return "'" + word + "'";
}

std::string HostFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<none>";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Policy(const std::string& name, unsigned value) {
    return std::string("reg set ") + kPolicy + " " + name + " REG_DWORD " + std::to_string(value) + "\n";
}

std::string StorePath(const std::string& share) {
    return std::string("reg set ") + kPolicy + " PathToUserStore REG_SZ \\\\" + share + "\\profiles$\\%USERNAME%\n";
}

// The session id the tool printed for a logon.
unsigned SessionOf(const std::string& out) {
    const std::string mark = "logged on in session ";
    const size_t at = out.find(mark);
    return at == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(out.substr(at + mark.size())));
}

class StreamingSessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = kav::testing::MakeTempDir("streaming-sessions");
        fs::create_directories(m_dir / "store");
        for (const char* pc : {"PC1", "PC2"}) {
            ASSERT_EQ(Tool(pc, std::string("create --name ") + pc + " --domain corp.example.test").status, 0);
            ASSERT_EQ(Tool(pc, "config set shares '\\\\store\\profiles$' '" + (m_dir / "store").string() + "'")
                          .status,
                      0);
            ASSERT_EQ(Tool(pc, "config set directory Path '" + (m_dir / "directory").string() + "'").status, 0);
            ASSERT_EQ(Tool(pc, "config set machine NetbiosDomain CORP").status, 0);
        }
        Result r = Tool("PC1", "domain-user add bob Secret2 --directory '" + (m_dir / "directory").string() + "'");
        ASSERT_EQ(r.status, 0) << r.out;
        Install("PC1", false, "");
        Install("PC2", true, Pc2Policy());
        // Founded on PC1 without streaming; then files made by bob in the store itself.
        r = Session("PC1", "");
        ASSERT_EQ(r.status, 0) << r.out;
        std::string files = std::string("runas bob mkdir ") + kStored + "\\Data\n";
        for (int f = 0; f < 4; ++f)
            files += std::string("runas bob make ") + kStored + "\\Data\\f" + std::to_string(f) + ".bin " +
                     std::to_string(2000 + f) + "\n";
        r = Session("PC1", files);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    void TearDown() override {
        if (m_host) Tool(m_host, "boot --stop");
        if (!HasFailure()) fs::remove_all(m_dir);
    }
    virtual std::string Pc2Policy() { return ""; }

    // Every machine runs the driver; PSEnabled decides whether it streams.
    void Install(const char* pc, bool streaming, const std::string& extra) {
        const std::string program = "run \"C:\\Program Files\\Varnel\\KavService\\KavService.exe\" ";
        Result r = Script(pc, std::string("kavservice setup --image ") + KAV_SERVICE_IMAGE + " --perf " +
                                  KAV_PERF_IMAGE + "\nkavjit install --image " + KAVJIT_IMAGE + "\n" +
                                  Policy("LoggingEnabled", 1) + Policy("LogLevelFileSystemActions", 1) +
                                  Policy("ServiceActive", 1) + Policy("PSEnabled", streaming) + StorePath("store") +
                                  extra + program + "-install\n" + program + "-Notify:VistaAdd\n");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    Result Tool(const char* pc, const std::string& args) {
        return kav::testing::RunTool(KAV_MACHINE_TOOL, m_dir / pc, args);
    }
    Result Script(const char* pc, const std::string& text) {
        const fs::path path = m_dir / ("script" + std::to_string(++m_scripts) + ".kav");
        std::ofstream(path) << text;
        return Tool(pc, "script '" + path.string() + "'");
    }
    // One session of bob, then the service's log of the run.
    Result Session(const char* pc, const std::string& commands) {
        return Script(pc, "boot\nlogon CORP\\bob Secret2\n" + commands +
                              "logoff bob\nservice stop qvrProfile\nkavservice log --since boot\nshutdown\n");
    }
    void StartHost(const char* pc) {
        Result r = Tool(pc, "boot");
        ASSERT_EQ(r.status, 0) << r.out;
        m_host = pc;
    }
    void StopHost() {
        if (m_host) Tool(m_host, "boot --stop");
        m_host = nullptr;
    }
    fs::path StoreProfile() const { return m_dir / "store" / "bob" / "KAV_Profile"; }
    fs::path PendingProfile() const { return m_dir / "store" / "bob" / "Pending" / "KAV_Profile"; }
    fs::path LocalProfile(const char* pc) const { return m_dir / pc / "drives" / "C" / "Users" / "bob"; }
    // A profile file as the store holds it now: the pending area's copy while there is one.
    std::string InStore(const std::string& relative) const {
        const std::string pending = HostFile(PendingProfile() / relative);
        return pending != "<none>" ? pending : HostFile(StoreProfile() / relative);
    }

    fs::path m_dir;
    int m_scripts = 0;
    const char* m_host = nullptr;
};

// bob is streamed on PC2, a server, in two sessions. The console session ends first: its logoff
// leaves the profile and the streaming thread to the remote session, whose opens of stubs are
// still filled and whose changes reach the store at its own logoff, the last.
TEST_F(StreamingSessionsTest, TheStreamingThreadMovesToTheSessionThatRemains) {
    // A workstation counts one session per user: only a server holds two of bob's at once.
    ASSERT_EQ(Tool("PC2", "config set machine ProductType 3").status, 0);
    StartHost("PC2");
    Result r = Tool("PC2", "logon " + Q("CORP\\bob") + " Secret2");
    ASSERT_EQ(r.status, 0) << r.out;
    const unsigned console = SessionOf(r.out);
    r = Tool("PC2", "logon " + Q("CORP\\bob") + " Secret2 --remote LAPTOP7");
    ASSERT_EQ(r.status, 0) << r.out;
    const unsigned remote = SessionOf(r.out);
    ASSERT_NE(console, remote) << r.out;
    r = Tool("PC2", "kavjit stubs " + Q(std::string(kProfile) + "\\Data"));
    EXPECT_TRUE(Contains(r.out, "4 stubs (")) << r.out;
    // Each session reads one stub while both are there.
    for (unsigned session : {console, remote}) {
        const std::string file = std::string(kProfile) + "\\Data\\f" + std::to_string(session % 2) + ".bin";
        r = Tool("PC2", "runas " + std::to_string(session) + " read " + Q(file));
        EXPECT_TRUE(Contains(r.out, ": 200" + std::to_string(session % 2) + " bytes")) << r.out;
    }
    ASSERT_EQ(Tool("PC2", "logoff " + std::to_string(console)).status, 0);

    const std::string stored = HostFile(StoreProfile() / "Data" / "f3.bin");
    r = Tool("PC2", "runas " + std::to_string(remote) + " read " + Q(std::string(kProfile) + "\\Data\\f3.bin"));
    EXPECT_TRUE(Contains(r.out, "read C:\\Users\\bob\\Data\\f3.bin: 2003 bytes")) << r.out;
    EXPECT_EQ(HostFile(LocalProfile("PC2") / "Data" / "f3.bin"), stored);
    ASSERT_EQ(Tool("PC2", "runas " + std::to_string(remote) + " write " +
                              Q(std::string(kProfile) + "\\Data\\remote.txt") + " from the remote session")
                  .status,
              0);
    ASSERT_EQ(Tool("PC2", "logoff " + std::to_string(remote)).status, 0);
    ASSERT_EQ(Tool("PC2", "service stop qvrProfile").status, 0);
    r = Tool("PC2", "kavservice log --since boot");
    StopHost();
    EXPECT_TRUE(Contains(r.out, "Do not process logoff as the same user has another session.")) << r.out;
    EXPECT_EQ(Count(r.out, "CJitFolderSupport::CacheFillFile: request for <Data\\f3.bin> succeeded."), 1u)
        << r.out;
    EXPECT_TRUE(Contains(r.out, "JitThread: Finished processing driver change notifications")) << r.out;
    EXPECT_EQ(HostFile(StoreProfile() / "Data" / "remote.txt"), "from the remote session\n") << r.out;
}

// With offline support the driver still records what bob does in his profile. A session that
// cannot reach the store keeps those changes with the service's state; the next logon that
// reaches it restores them and writes them to the store before bob's session starts: a file
// made, one changed, one renamed and one deleted offline, over two offline sessions.
class OfflineStreamingTest : public StreamingSessionsTest {
protected:
    std::string Pc2Policy() override { return Policy("OfflineSupport", 1); }
};

TEST_F(OfflineStreamingTest, ChangesMadeOfflineReachTheStoreAtTheNextLogon) {
    // A first session makes the local profile PC2 keeps for offline use.
    Result r = Session("PC2", "");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(HostFile(LocalProfile("PC2") / "Data" / "f0.bin").size(), 2000u);
    const std::string renamed = HostFile(StoreProfile() / "Data" / "f2.bin");

    // Two offline sessions in a row: the second keeps what the first recorded.
    ASSERT_EQ(Script("PC2", StorePath("gone")).status, 0);
    const std::string offline[] = {
        std::string("runas bob write ") + kProfile + "\\Data\\offline.txt made offline\n" + "runas bob write " +
            kProfile + "\\Data\\f1.bin changed offline\n",
        std::string("runas bob ren ") + kProfile + "\\Data\\f2.bin " + kProfile + "\\Data\\moved.bin\n" +
            "runas bob del " + kProfile + "\\Data\\f3.bin\n",
    };
    for (const std::string& commands : offline) {
        r = Session("PC2", commands);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Contains(r.out, "Saving changes locally.")) << r.out;
    }
    EXPECT_EQ(HostFile(StoreProfile() / "Data" / "offline.txt"), "<none>");

    ASSERT_EQ(Script("PC2", StorePath("store")).status, 0);
    StartHost("PC2");
    r = Tool("PC2", "logon " + Q("CORP\\bob") + " Secret2");
    ASSERT_EQ(r.status, 0) << r.out;
    // Written at the logon, before the session does anything.
    const struct {
        const char* path;
        std::string content;
    } rows[] = {
        {"Data/offline.txt", "made offline\n"},
        {"Data/f1.bin", "changed offline\n"},
        {"Data/moved.bin", renamed},
        {"Data/f2.bin", "<none>"},
        {"Data/f3.bin", "<none>"},
    };
    for (const auto& row : rows) EXPECT_EQ(InStore(row.path), row.content) << row.path;
    ASSERT_EQ(Tool("PC2", "logoff bob").status, 0);
    ASSERT_EQ(Tool("PC2", "service stop qvrProfile").status, 0);
    r = Tool("PC2", "kavservice log --since boot");
    StopHost();
    EXPECT_FALSE(Contains(r.out, "InternalDataRestore failed")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Saving the offline file changes failed")) << r.out;
    for (const auto& row : rows) EXPECT_EQ(HostFile(StoreProfile() / row.path), row.content) << row.path;
}

}  // namespace
