// End-to-end test support: machines of one domain driven through the machine tool as an
// operator's scripts would, the user store share \\store\profiles$ they all see, and KavService
// installed on each with the kavjit driver running (a managed logon needs the driver's
// connection). Also the readers of what a run leaves on the host.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "testing/machinetest.h"
#include "testing/toolrun.h"

namespace kav::e2e {

using Result = kav::testing::ToolResult;
namespace fs = std::filesystem;

inline const char kPolicy[] = "HKLM\\Software\\Policies\\Varnel\\KavService";
// A script line that waits until KavService, started with the machine, serves logons: on a virtual
// clock a logon that came first would wait on the clock, in the service's own polling steps.
inline const char kServiceReady[] =
    "kavservice wait-log \"vhmMain: Started thread for COM server\" 60 --since boot\n";

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// One word for the shell that runs the tool: Windows paths keep their backslashes.
inline std::string Q(const std::string& word) {
    return "'" + word + "'";
}

// A host file's bytes, or "<none>".
inline std::string HostFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<none>";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Script lines setting one DWORD policy of the service.
inline std::string Policy(const std::string& name, unsigned value) {
    return "reg set " + std::string(kPolicy) + " " + name + " REG_DWORD " + std::to_string(value) + "\n";
}

// A list setting in policy: its key's Enabled switch and one entry under List.
inline std::string PolicyList(const std::string& name, const std::string& entry) {
    const std::string key = std::string(kPolicy) + "\\" + name;
    return "reg set " + key + " Enabled REG_DWORD 1\nreg set " + key + "\\List 1 REG_SZ " + entry + "\n";
}

// A script line running the installed service program with its arguments.
inline std::string Program(const std::string& args) {
    return "run \"C:\\Program Files\\Varnel\\KavService\\KavService.exe\" " + args + "\n";
}

// The script that installs the driver kavjit, started now and at every boot.
inline std::string DriverInstall() {
    return std::string("kavjit install --image ") + KAVJIT_IMAGE + "\n";
}

class MachinesTest : public ::testing::Test {
protected:
    // A fresh folder for the machines' roots, the store share and the domain directory.
    void MakeRoot(const std::string& tag) {
        m_dir = kav::testing::MakeTempDir(tag);
        fs::create_directories(m_dir / "store");
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(m_dir);
    }

    // A machine of the domain that sees the store share; on the virtual clock its timers run as
    // the test advances it.
    void CreateMachine(const char* pc, bool virtualClock = false) {
        // One tool run: the settings take effect at the machine's next boot.
        Result r = Script(pc, std::string("create --name ") + pc + " --domain corp.example.test" +
                                  (virtualClock ? " --virtual-clock" : "") + "\nconfig set shares \"\\\\store\\profiles$\" \"" +
                                  (m_dir / "store").string() + "\"\nconfig set directory Path \"" +
                                  (m_dir / "directory").string() + "\"\nconfig set machine NetbiosDomain CORP\n");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // A user of the domain directory, added through PC1; returns the SID ("" on failure).
    std::string AddDomainUser(const char* name, const char* password) {
        Result r = Tool("PC1", std::string("domain-user add ") + name + " " + password + " --directory '" +
                                   (m_dir / "directory").string() + "'");
        EXPECT_EQ(r.status, 0) << r.out;
        const size_t at = r.out.find("(S-1-5-21-");
        EXPECT_NE(at, std::string::npos) << r.out;
        return at == std::string::npos ? std::string() : r.out.substr(at + 1, r.out.find(')', at) - at - 1);
    }
    // KavService installed with logging, serving users from the store share, with the driver
    // running unless `driver` is false; `streaming` is PSEnabled; `extra` adds script lines
    // before the service registers.
    void InstallService(const char* pc, bool streaming = false, const std::string& extra = "", bool driver = true) {
        Result r = Script(pc, std::string("kavservice setup --image ") + KAV_SERVICE_IMAGE + " --perf " +
                                  KAV_PERF_IMAGE + "\n" + (driver ? DriverInstall() : std::string()) +
                                  Policy("LoggingEnabled", 1) +
                                  Policy("ServiceActive", 1) + Policy("PSEnabled", streaming) + "reg set " + kPolicy +
                                  " PathToUserStore REG_SZ \\\\store\\profiles$\\%USERNAME%\n" + extra +
                                  Program("-install") + Program("-Notify:VistaAdd"));
        ASSERT_EQ(r.status, 0) << r.out;
    }

    Result Tool(const char* pc, const std::string& args) {
        return kav::testing::RunTool(KAV_MACHINE_TOOL, m_dir / pc, args);
    }
    // A command on a virtual-clock machine kept up by `boot`, whose work waits on the machine's
    // clock (a logoff retrying a lock, a streaming thread winding down): the clock is moved on
    // beside it, a minute at a time in steps of `stepMs`, until it is done; at most `minutes`.
    Result Advancing(const char* pc, const std::string& command, int minutes = 20, int stepMs = 500) {
        const std::string advance = "advance 60 --step " + std::to_string(stepMs);
        auto run = std::async(std::launch::async, [this, pc, command] { return Tool(pc, command); });
        // Only while the host is up: without it `advance` would boot the machine on its own.
        for (int i = 0; i < minutes && run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;)
            if (fs::exists(m_dir / pc / "host.sock") && Tool(pc, advance).status == 0) ++i;
        return run.get();
    }
    // Runs a script file on the machine; USER_KEY stands for the hive of the user m_sid names.
    Result Script(const char* pc, const std::string& text) { return Tool(pc, ScriptCommand(text)); }
    // The `script` command line that runs the text, written to a file of its own.
    std::string ScriptCommand(const std::string& text) {
        auto path = m_dir / ("script" + std::to_string(++m_scripts) + ".kav");
        std::string expanded = text;
        for (size_t at; (at = expanded.find("USER_KEY")) != std::string::npos;)
            expanded.replace(at, 8, "HKU\\" + m_sid);
        std::ofstream(path) << expanded;
        return "script '" + path.string() + "'";
    }

    fs::path Drive(const char* pc) const { return m_dir / pc / "drives" / "C"; }

    fs::path m_dir;
    std::string m_sid;
    int m_scripts = 0;
};

}  // namespace kav::e2e
