// Test support: the second Linux process for cross-process tests (fork/exec, pipes, kill).
// The only POSIX code the tests that use it need.
#include "host_spawn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kav::testing {

bool CHelperProcess::Start(const std::vector<std::string>& args) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) || pipe(fromChild)) return false;
    m_pid = fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[1]);
        close(fromChild[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    m_in = toChild[1];
    m_out = fromChild[0];
    return true;
}

std::string CHelperProcess::ReadLine() {
    std::string line;
    char c;
    while (read(m_out, &c, 1) == 1) {
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

void CHelperProcess::WriteLine(const std::string& line) {
    std::string l = line + "\n";
    if (write(m_in, l.data(), l.size()) < 0) return;
}

void CHelperProcess::Kill() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

int CHelperProcess::Finish() {
    if (m_in >= 0) close(m_in), m_in = -1;
    int status = 0;
    if (m_pid > 0) waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CHelperProcess::~CHelperProcess() {
    Kill();
    if (m_in >= 0) close(m_in);
    if (m_out >= 0) close(m_out);
}

}  // namespace kav::testing
