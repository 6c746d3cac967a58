// The machine tool: commands register themselves in a table; each area adds a cmd_<area>.cpp.
// A command declares its verbs, arguments and options once; the table checks every command line
// against that declaration before the command runs, and prints help from it.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel.h"

namespace kav::tool {

class CToolContext {
public:
    CToolContext(std::filesystem::path root, std::ostream& out, std::ostream& err);
    // A view of a booted context for a command that runs beside the one in progress (the host's
    // `advance`): the same machine, output of its own; it never boots or shuts the machine down.
    CToolContext(const CToolContext& booted, std::ostream& out, std::ostream& err);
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

    // Nesting depth of `script` commands, so a script that runs itself ends with a message.
    int m_scriptDepth = 0;
    // Where `script -` reads its lines; unset: standard input directly. The program sets one that
    // a shutdown signal can interrupt.
    std::function<bool(std::string&)> m_stdinLines;
    // Set in the tool a person runs (not in the host): commands go to a running machine host.
    bool m_useHost = false;

private:
    std::filesystem::path m_root;
    std::ostream& m_out;
    std::ostream& m_err;
    std::shared_ptr<core::CMachine> m_machine;
    std::shared_ptr<core::KProcess> m_process;
    std::unique_ptr<core::CThreadScope> m_scope;
    bool m_view = false;
};

// A command line after checking: positional arguments in declaration order, options by name.
class CArgs {
public:
    std::vector<std::string> pos;
    std::map<std::string, std::string> opts;  // "--admin" -> "" for flags, the value otherwise

    size_t size() const { return pos.size(); }
    const std::string& operator[](size_t i) const { return pos[i]; }
    bool Has(const std::string& option) const { return opts.count(option) != 0; }
    std::string Value(const std::string& option, const std::string& fallback = "") const;
};

using Handler = std::function<int(CToolContext&, const CArgs&)>;

struct OptionSpec {
    std::string name;   // "--admin"
    std::string value;  // what the option takes ("CLIENT"); empty for a flag
    std::string help;
};

// One verb of a command ("reg query"), or the command itself when name is empty.
// args: positional words, e.g. "KEY [NAME]" or "PROGRAM [ARGS...]": NAME is required, [NAME]
// optional, NAME... takes the rest (at least one), [NAME...] any number.
struct VerbSpec {
    std::string name;
    std::string args;
    std::vector<OptionSpec> options;
    std::string help;
    std::string example;
    Handler run;
    // Words after the fixed arguments reach the handler untouched, options included (a
    // program's own command line).
    bool rawRest = false;
};

struct ToolCommand {
    std::string name;  // e.g. "reg" or "info"
    std::string help;  // one line
    std::vector<VerbSpec> verbs;
};

// Registers at static-initialisation time; returns true so it can initialise a static.
bool RegisterCommand(ToolCommand command);
const std::vector<ToolCommand>& Commands();

// Runs one command line (already split into words). Returns the command's exit code;
// 2 for an unknown command or bad usage (with a message saying what is wrong).
int RunCommand(CToolContext& ctx, const std::vector<std::string>& words);

// The tool's usage with every command; help for one command ("help reg", "reg --help").
void PrintUsage(std::ostream& out);
int PrintHelp(std::ostream& out, std::ostream& err, const std::string& command);
// True for "help [COMMAND]" and "COMMAND --help": answered without a machine.
bool IsHelpRequest(const std::vector<std::string>& words);
int AnswerHelp(std::ostream& out, std::ostream& err, const std::vector<std::string>& words);

// Runs a script: one command a line; a UTF-8 byte-order mark is skipped. Stops at the first
// failing line and names it as NAME:LINE. Returns the failing line's exit code, else 0.
// Runs one command a line from `next` (false at the end) until one fails or a shutdown signal
// arrives; `name` labels failing lines as NAME:LINE.
int RunScript(CToolContext& ctx, const std::function<bool(std::string&)>& next, const std::string& name);
int RunScriptFile(CToolContext& ctx, const std::string& file);

// The machine host (host.cpp). RunHost is the host process's life: listen, boot, serve until
// stopped or signalled. ForwardToHost runs a command line in the host when one answers (its exit
// code), else nothing. StartHost and StopHost are `boot` and `boot --stop` on the command line.
int RunHost(const std::filesystem::path& root);
// Commands the host runs at once, beside the one in progress, on a view of its context: they
// only move the machine's clock, which a command waiting on it needs.
bool RunsBesideOthers(const std::vector<std::string>& words);
std::optional<int> ForwardToHost(CToolContext& ctx, const std::vector<std::string>& words);
int StartHost(CToolContext& ctx);
int StopHost(CToolContext& ctx);
// Wakes the host's wait for a caller, or a caller's wait for the host (a shutdown signal).
void InterruptHostLink();

// Splits a script line into words: spaces separate, double quotes group, # starts a comment.
// False with *error set for an unbalanced quote.
bool SplitLine(const std::string& line, std::vector<std::string>& words, std::string* error);
std::vector<std::string> SplitLine(const std::string& line);

// "5 (Access is denied.)": the code and the system's text for it.
std::string ErrorText(DWORD code);
// Prints "WHAT: error CODE (TEXT)" and returns 1; WHAT names the command and the object.
int Failed(CToolContext& ctx, const std::string& what, DWORD code);
// Prints "COMMAND: MESSAGE" and returns 2 (bad usage).
int Usage(CToolContext& ctx, const std::string& command, const std::string& message);

std::u16string Wide(const std::string& s);
std::string Narrow(const std::u16string& s);

// A file of this build (a path below the build folder, e.g. "KavDriver/kavjit.so"), found from
// the tool's own place in it; empty when it is not there.
std::string BuiltFile(const std::string& relative);
// Writes text as the whole of a file in the machine, creating its folders first (C:\a\b\name).
// False with the last error set when it cannot.
bool WriteMachineFile(const std::u16string& path, const std::string& text);

// What `info` shows of the holds (cmd_hold.cpp) and the share switches (cmd_fault.cpp), one line each.
void PrintHolds(CToolContext& ctx);
void PrintShareFaults(CToolContext& ctx);
// Closes every hold and ends its process; the context calls it before the machine shuts down.
void ReleaseHolds();

// Display width of UTF-8 text in columns (a code point is one), for aligned listings.
size_t TextWidth(const std::string& s);
// s padded with spaces to `width` columns (at least one space after it when it is longer).
std::string Column(const std::string& s, size_t width);

}  // namespace kav::tool

#define KAV_TOOL_COMMAND(id, ...) \
    static const bool kav_tool_cmd_##id = ::kav::tool::RegisterCommand(::kav::tool::ToolCommand __VA_ARGS__)
