// The machine tool as a child process for end-to-end tests.
#include "testing/toolrun.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "testing/machinetest.h"

namespace kav::testing {

ToolResult RunTool(const std::string& tool, const std::filesystem::path& root, const std::string& args,
                   const std::string& input) {
    std::string cmd = tool + " --root '" + root.string() + "' " + args + " 2>&1";
    std::filesystem::path feed;
    if (!input.empty()) {
        // Through a file rather than printf, so the input needs no shell quoting.
        feed = MakeTempDir("toolinput") / "stdin.txt";
        std::ofstream(feed, std::ios::binary) << input;
        cmd += " < '" + feed.string() + "'";
    }
    ToolResult r;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!feed.empty()) std::filesystem::remove_all(feed.parent_path());
    return r;
}

}  // namespace kav::testing
