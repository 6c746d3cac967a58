// Host half of process creation: Linux processes for programs that are not the project's.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "logon/internal.h"

extern char** environ;

namespace kav::logon {

bool HostIsExecutable(const std::string& hostPath) {
    struct stat st {};
    return ::stat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(hostPath.c_str(), X_OK) == 0;
}

DWORD HostSpawn(const std::string& hostPath, const std::vector<std::string>& args, const std::string& workDir,
                std::function<void(DWORD)> onExit, std::shared_ptr<HostChild>& child) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    pid_t pid = 0;
    int e = ::posix_spawn(&pid, hostPath.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0)
        return e == ENOENT ? ERROR_FILE_NOT_FOUND : e == EACCES ? ERROR_ACCESS_DENIED : ERROR_BAD_EXE_FORMAT;
    child = std::make_shared<HostChild>();
    child->pid = pid;
    std::thread([child, onExit = std::move(onExit)] {
        // Wait without reaping, mark reaped under the lock, then let the pid go.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        int status = 0;
        {
            std::lock_guard<std::mutex> g(child->lock);
            child->reaped = true;
            while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        DWORD code = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 0xC000013AUL;
        onExit(code);
    }).detach();
    return ERROR_SUCCESS;
}

void HostTerminate(HostChild& child) {
    std::lock_guard<std::mutex> g(child.lock);
    if (!child.reaped && child.pid > 0) ::kill(child.pid, SIGKILL);
}

}  // namespace kav::logon
