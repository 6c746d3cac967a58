// Two machines that share one store of cross-platform settings but keep profiles of their own:
// PC1 is x64 with the usual program folders, PC2 is x86 with its one program folder elsewhere, both
// with short names on. Each has the same definition files in C:\CpsDefs; a test may make the
// machines differ further (their facts, their policy) before the service is installed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e_fixture.h"

namespace kav::e2e {

// The store data file without the white space between its tags, so that an entry reads on one line.
inline std::string StoreData(const fs::path& file) {
    const std::string text = HostFile(file);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '>') {
            size_t next = text.find_first_not_of(" \t\r\n", i + 1);
            if (next != std::string::npos && text[next] == '<') {
                out += '>';
                i = next - 1;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

using DefinitionFiles = std::vector<std::pair<std::string, std::string>>;  // name, text

class CrossMachineFixture : public MachinesTest {
protected:
    // Tool commands (one a line, machine.ini or directory changes) that take effect at the first boot.
    virtual std::string MachineSetup(const char* /*pc*/) { return ""; }
    // Script lines of policy added to the service's installation.
    virtual std::string ExtraPolicy(const char* /*pc*/) { return ""; }
    virtual bool VirtualClock(const char* /*pc*/) { return false; }

    void SetUpMachines(const DefinitionFiles& files) {
        for (const char* pc : {"PC1", "PC2"}) CreateMachine(pc, VirtualClock(pc));
        // The facts take effect at the first boot, which makes the folders they name.
        for (const char* pc : {"PC1", "PC2"}) ASSERT_EQ(Tool(pc, "config set files ShortNames 1").status, 0);
        ASSERT_EQ(Tool("PC2", "config set machine Architecture x86").status, 0);
        ASSERT_EQ(Tool("PC2", "config set machine ProgramFilesFolder " + Q("C:\\Apps\\Programs")).status, 0);
        for (const char* pc : {"PC1", "PC2"}) {
            const std::string setup = MachineSetup(pc);
            for (size_t at = 0, nl; at < setup.size(); at = nl + 1) {
                nl = setup.find('\n', at);
                if (nl == std::string::npos) nl = setup.size();
                if (nl == at) continue;
                const Result r = Tool(pc, setup.substr(at, nl - at));
                ASSERT_EQ(r.status, 0) << r.out;
            }
        }
        m_sid = AddDomainUser("bob", "Secret2");
        ASSERT_FALSE(m_sid.empty());
        for (const char* pc : {"PC1", "PC2"}) {
            fs::create_directories(Drive(pc) / "CpsDefs");
            for (const auto& [name, text] : files) std::ofstream(Drive(pc) / "CpsDefs" / name) << text;
            // Each machine keeps a profile of its own in the store; the settings store is shared.
            InstallService(pc, true,
                           Policy("CPEnabled", 1) + Policy("CPMigrationFromBaseProfileToCPStore", 1) +
                               "reg set " + kPolicy + " CPSchemaPath REG_SZ C:\\CpsDefs\n" + "reg set " +
                               kPolicy + " CPPath REG_SZ \\\\store\\profiles$\\%USERNAME%\\CPS\n" +
                               "reg set " + kPolicy +
                               " PathToUserStore REG_SZ \\\\store\\profiles$\\%USERNAME%\\" + pc + "\n" +
                               ExtraPolicy(pc));
        }
    }
    // One session of bob; `before` runs after the boot, before the logon.
    Result Session(const char* pc, const std::string& commands, const std::string& before = "") {
        return Script(pc, "boot\n" + before + "logon CORP\\bob Secret2\n" + commands +
                              "logoff bob\nservice stop qvrProfile\nkavservice log --since boot\nshutdown\n");
    }
    // The service resolves the store path, and the folder's stored name, in lower case.
    fs::path Group(const char* guid) const { return m_dir / "store" / "bob" / "cps" / guid; }
    // A script line writing bob's key, as he sees it, to a host .reg file.
    std::string Export(const std::string& key, const std::string& file) {
        return "reg export USER_KEY\\" + key + " \"" + (m_dir / file).string() + "\"\n";
    }
};

}  // namespace kav::e2e
