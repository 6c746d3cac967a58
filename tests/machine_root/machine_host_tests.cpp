// The machine host: `boot` on the command line keeps the machine up in a background process and
// later commands run there, so a stopped service stays stopped and services start once; the
// host refuses a second host and create, survives peers that send garbage or nothing, and a
// dead host's socket or a link planted in its place is not followed.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "testing/machinetest.h"
#include "testing/toolrun.h"

namespace {

namespace fs = std::filesystem;
using Result = kav::testing::ToolResult;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

sockaddr_un AddressOf(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// A raw connection to the host's socket, for a peer that does not speak its protocol.
class CRawPeer {
public:
    explicit CRawPeer(const fs::path& socket) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = AddressOf(socket);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~CRawPeer() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Connected() const { return m_fd >= 0; }
    void Send(const std::string& bytes) { (void)!::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void EndSending() { ::shutdown(m_fd, SHUT_WR); }
    // Everything the host sends until it closes the connection.
    std::string ReadToEnd() {
        std::string all;
        char buf[4096];
        for (ssize_t n; (n = ::recv(m_fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
        return all;
    }

private:
    int m_fd = -1;
};

std::string Frame(char kind, const std::string& payload, size_t declared) {
    std::string f(1, kind);
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((declared >> (8 * i)) & 0xFF));
    return f + payload;
}

class MachineHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = kav::testing::MakeTempDir("machinehost");
        ASSERT_EQ(Tool("create --virtual-clock").status, 0);
    }
    void TearDown() override {
        // A host a failed test left up would hold the root.
        if (fs::exists(Socket())) Tool("boot --stop");
        if (!HasFailure()) fs::remove_all(m_dir);
    }
    Result Tool(const std::string& args) { return kav::testing::RunTool(KAV_MACHINE_TOOL, Root(), args); }
    Result Script(const std::string& text) {
        auto path = m_dir / "script.kav";
        std::ofstream(path, std::ios::trunc) << text;
        return Tool("script '" + path.string() + "'");
    }
    fs::path Root() const { return m_dir / "pc"; }
    fs::path Socket() const { return Root() / "host.sock"; }
    // Starts the host; its pid, or 0.
    int BootHost() {
        Result r = Tool("boot");
        std::smatch m;
        EXPECT_EQ(r.status, 0) << r.out;
        if (!std::regex_search(r.out, m, std::regex("host process (\\d+)"))) return 0;
        EXPECT_TRUE(Contains(r.out, "boot --stop")) << r.out;
        return std::stoi(m[1]);
    }
    void InstallTestService() {
        ASSERT_EQ(Tool(std::string("program add 'C:\\Kav\\testsvc.exe' '") + KAV_TESTSVC_PATH + "'").status, 0);
        Result r = Tool("service install KavTestSvc 'C:\\Kav\\testsvc.exe' --auto");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // ServiceMain's events so far: one for each start of the service.
    size_t Starts() {
        Result r = Tool("events KavTestSvc --id 1");
        EXPECT_EQ(r.status, 0) << r.out;
        return Count(r.out, " KavTestSvc 1:");
    }

    fs::path m_dir;
};

// Without a host each command boots the machine (the automatic service starts again and a stop
// is lost); with one, commands share the running machine until boot --stop, which writes its
// state and frees the root.
TEST_F(MachineHostTest, CommandsShareTheRunningMachine) {
    InstallTestService();
    const size_t before = Starts();
    EXPECT_EQ(Starts(), before + 1);  // the previous look booted the machine once more

    ASSERT_NE(BootHost(), 0);
    const size_t booted = Starts();
    EXPECT_EQ(booted, before + 2);
    Result r = Tool("service stop KavTestSvc");
    ASSERT_EQ(r.status, 0) << r.out;
    r = Tool("service query KavTestSvc");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "STOPPED")) << r.out;
    EXPECT_EQ(Starts(), booted);
    // A script's lines run in the host too, its own boot line included.
    r = Script("boot\nservice start KavTestSvc\nreg set HKLM\\SOFTWARE\\HostTest v REG_SZ kept\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "booted, ")) << r.out;
    EXPECT_EQ(Starts(), booted + 1);
    // Failures keep their message and exit code.
    r = Tool("service query NoSuchSvc");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "service query NoSuchSvc: error 1060")) << r.out;

    // One host per root, and no re-creation under it.
    r = Tool("boot");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "a host already keeps the machine at " + Root().string() + " up")) << r.out;
    r = Tool("create --name OTHER");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "stop it first")) << r.out;

    r = Tool("boot --stop");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "machine shut down")) << r.out;
    EXPECT_FALSE(fs::exists(Socket()));
    r = Tool("boot --stop");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "no host keeps the machine")) << r.out;
    // Back to a boot per command, on what the host wrote.
    r = Tool("reg query 'HKLM\\SOFTWARE\\HostTest'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "kept")) << r.out;
    EXPECT_EQ(Starts(), booted + 3);
    r = Tool("info");
    EXPECT_TRUE(Contains(r.out, "Computer:   PC1")) << r.out;
}

// `shutdown` and SIGTERM end the host as boot --stop does.
TEST_F(MachineHostTest, ShutdownAndSigtermEndTheHost) {
    ASSERT_NE(BootHost(), 0);
    Result r = Tool("shutdown");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "machine shut down")) << r.out;
    EXPECT_FALSE(fs::exists(Socket()));

    int pid = BootHost();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(Tool("reg set 'HKLM\\SOFTWARE\\HostTest' v REG_SZ signalled").status, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // The host removes its socket once the machine is shut down; then the root boots here.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fs::exists(Socket()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(fs::exists(Socket()));
    r = Tool("reg query 'HKLM\\SOFTWARE\\HostTest'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "signalled")) << r.out;
}

// Peers that send garbage, too much, too little or nothing get a refusal or a closed connection;
// the host serves the next command as before.
TEST_F(MachineHostTest, GarbageFromAPeerDoesNotHarmTheHost) {
    ASSERT_NE(BootHost(), 0);
    const struct {
        const char* what;
        std::string bytes;
        const char* reply;  // part of the host's answer; empty: it only closes
    } peers[] = {
        {"text", "hello host, what is this?\n", "too large or cut short"},
        {"oversized frame", Frame('C', "x", 0x7FFFFFFF), "too large or cut short"},
        {"frame cut short", Frame('C', "/tmp\0in", 100), "too large or cut short"},
        {"header cut short", std::string("C\x05", 2), "too large or cut short"},
        {"unknown kind", Frame('Z', std::string("/\0info\0", 7), 7), "malformed request"},
        {"no NUL at the end", Frame('C', "/tmp", 4), "malformed request"},
        {"relative folder", Frame('C', std::string("tmp\0info\0", 9), 9), "malformed request"},
        {"no words", Frame('C', std::string("/\0", 2), 2), "malformed request"},
        {"empty", "", ""},
    };
    for (const auto& peer : peers) {
        SCOPED_TRACE(peer.what);
        CRawPeer raw(Socket());
        ASSERT_TRUE(raw.Connected());
        raw.Send(peer.bytes);
        raw.EndSending();
        std::string reply = raw.ReadToEnd();
        if (*peer.reply)
            EXPECT_TRUE(Contains(reply, peer.reply)) << reply;
        else
            EXPECT_EQ(reply, "");
    }
    // A peer slow to send its request holds up no other caller, and is served once it sends.
    CRawPeer slow(Socket());
    ASSERT_TRUE(slow.Connected());
    Result r = Tool("info");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Computer:   PC1")) << r.out;
    slow.Send(Frame('C', std::string("/\0info\0", 7), 7));
    slow.EndSending();
    const std::string reply = slow.ReadToEnd();
    EXPECT_TRUE(Contains(reply, "Computer:   PC1")) << reply;
    // One that connects and never sends holds up no one either, nor the host's end.
    CRawPeer silent(Socket());
    ASSERT_TRUE(silent.Connected());
    EXPECT_EQ(Tool("boot --stop").status, 0);
}

// A command waiting on the machine's clock (an open of a slow share) does not hold the host up:
// `advance` runs beside it and lets it finish; `info` shows the share's switch and the hold the
// command took, from a process of its own, until it is released.
TEST_F(MachineHostTest, AdvanceRunsBesideACommandWaitingOnTheClock) {
    fs::create_directories(m_dir / "share");
    ASSERT_EQ(Tool("config set shares '\\\\srv\\s' '" + (m_dir / "share").string() + "'").status, 0);
    ASSERT_NE(BootHost(), 0);
    Result r = Tool("fault slow '\\\\srv\\s' --per-open 60000");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "is slow: 60000 ms per call by path, 0 ms per read (machine time)")) << r.out;
    auto held = std::async(std::launch::async, [&] {
        return Tool("hold open '\\\\srv\\s\\held.txt' --create --access write --share read");
    });
    // Each advance ends the delay the open waits in, once it waits; the open makes a few calls.
    int advances = 0;
    while (held.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready && advances < 40) {
        r = Tool("advance 61");
        ASSERT_EQ(r.status, 0) << r.out;
        ++advances;
    }
    ASSERT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    r = held.get();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "holding \\\\srv\\s\\held.txt by process ")) << r.out;
    EXPECT_GE(advances, 1);
    EXPECT_TRUE(fs::exists(m_dir / "share" / "held.txt"));

    r = Tool("info");
    EXPECT_TRUE(Contains(r.out, "Fault:      \\\\srv\\s slow: 60000 ms per call by path, 0 ms per read (machine time)"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "Held:       \\\\srv\\s\\held.txt by process ")) << r.out;
    EXPECT_TRUE(Contains(r.out, " as SYSTEM (access write, sharing read)")) << r.out;
    r = Tool("ps");
    EXPECT_TRUE(Contains(r.out, "kavhold.exe")) << r.out;
    ASSERT_EQ(Tool("fault clear").status, 0);
    // Held with read sharing: a reader gets in, a writer does not.
    r = Tool("hold open '\\\\srv\\s\\held.txt' --access write");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "error 32")) << r.out;
    r = Tool("hold open '\\\\srv\\s\\held.txt' --share read,write");
    EXPECT_EQ(r.status, 0) << r.out;
    r = Tool("hold release '\\\\srv\\s\\held.txt'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "released (2 holds)")) << r.out;
    r = Tool("info");
    EXPECT_FALSE(Contains(r.out, "Held:")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Fault:")) << r.out;
    EXPECT_FALSE(Contains(Tool("ps").out, "kavhold.exe"));
    EXPECT_EQ(Tool("boot --stop").status, 0);
}

// A dead host's socket is ignored and replaced; anything else planted at the socket's path is
// neither followed nor removed.
TEST_F(MachineHostTest, StaleSocketIsIgnoredAndAPlantedLinkIsNotFollowed) {
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = AddressOf(Socket());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);  // bound, never listened on: what a killed host leaves
    }
    Result r = Tool("info");
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_NE(BootHost(), 0);
    EXPECT_EQ(Tool("info").status, 0);
    EXPECT_EQ(Tool("boot --stop").status, 0);

    const fs::path target = m_dir / "elsewhere.sock";
    fs::create_symlink(target, Socket());
    r = Tool("info");
    EXPECT_EQ(r.status, 0) << r.out;
    r = Tool("boot");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, Socket().string())) << r.out;
    EXPECT_TRUE(fs::is_symlink(Socket()));
    EXPECT_FALSE(fs::exists(target));
    fs::remove(Socket());
}

}  // namespace
