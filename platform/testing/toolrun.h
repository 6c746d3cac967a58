// Runs the machine tool as a separate Linux process, as an operator or a script would.
#pragma once

#include <filesystem>
#include <string>

namespace kav::testing {

struct ToolResult {
    int status = -1;  // the tool's exit code; -1 when it did not exit normally
    std::string out;  // standard output and standard error together
};

// `tool` is the kavmachine binary, `args` the rest of its command line (shell-quoted by the
// caller); `input`, when given, is fed to its standard input.
ToolResult RunTool(const std::string& tool, const std::filesystem::path& root, const std::string& args,
                   const std::string& input = "");

}  // namespace kav::testing
