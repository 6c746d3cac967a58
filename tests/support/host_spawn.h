// Test support: runs a helper program (a share-mode holder, a store peer) as a second Linux
// process and talks to it over its standard input and output.
#pragma once

#include <string>
#include <vector>

namespace kav::testing {

class CHelperProcess {
public:
    // Starts the helper with arguments; false when it cannot be started.
    bool Start(const std::vector<std::string>& args);
    // Reads one line the helper printed ("" at end of output).
    std::string ReadLine();
    void WriteLine(const std::string& line);
    // Kills the helper without letting it close anything (a holder that dies).
    void Kill();
    // Closes its input and waits for it to exit; returns the exit code.
    int Finish();
    ~CHelperProcess();

private:
    int m_pid = -1;
    int m_in = -1, m_out = -1;
};

}  // namespace kav::testing
