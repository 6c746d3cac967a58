// The machine tool: commands register themselves in a table; each area adds a cmd_<area>.cpp.
// A command gets the tool context (machine root, the booted machine, output) and its words.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel.h"

namespace kav::tool {

class CToolContext {
public:
    CToolContext(std::filesystem::path root, std::ostream& out, std::ostream& err);
    ~CToolContext();

    const std::filesystem::path& Root() const { return m_root; }
    std::ostream& Out() { return m_out; }
    std::ostream& Err() { return m_err; }

    // Boots the machine on first use (creating the root with defaults when new) and attaches
    // the calling thread to the tool's process, which runs as SYSTEM. Null on failure.
    core::CMachine* Machine();
    core::KProcess* ToolProcess() { return m_process.get(); }
    bool IsBooted() const { return m_machine != nullptr; }
    void Shutdown();

private:
    std::filesystem::path m_root;
    std::ostream& m_out;
    std::ostream& m_err;
    std::shared_ptr<core::CMachine> m_machine;
    std::shared_ptr<core::KProcess> m_process;
    std::unique_ptr<core::CThreadScope> m_scope;
};

using CommandFn = std::function<int(CToolContext&, const std::vector<std::string>& args)>;

struct ToolCommand {
    std::string name;   // e.g. "reg" or "info"
    std::string usage;  // e.g. "reg query KEY [VALUE]"
    std::string help;   // one line
    CommandFn run;
};

// Registers at static-initialisation time; returns true so it can initialise a static.
bool RegisterCommand(ToolCommand command);
const std::vector<ToolCommand>& Commands();

// Runs one command line (already split into words). Returns the command's exit code;
// 2 for an unknown command or bad usage.
int RunCommand(CToolContext& ctx, const std::vector<std::string>& words);

// Splits a script line into words: spaces separate, double quotes group, # starts a comment.
std::vector<std::string> SplitLine(const std::string& line);

std::u16string Wide(const std::string& s);
std::string Narrow(const std::u16string& s);

}  // namespace kav::tool

#define KAV_TOOL_COMMAND(id, name, usage, help, fn) \
    static const bool kav_tool_cmd_##id = ::kav::tool::RegisterCommand({name, usage, help, fn})
