// What every side-by-side benchmark needs: a child run in a fresh process whose own timing lines
// are read back, and min/median/max over rounds.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kav::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The child's wall time, and the "seconds", "seconds2", "cpu" (user + system seconds), "cpu2"
// and "peakkb" (peak resident kilobytes) lines it printed (-1 when absent); `childCpu` is the
// user + system time the host accounted to the whole child (for a child that prints none).
struct RunResult {
    double wall = 0, seconds = -1, seconds2 = -1, cpu = -1, cpu2 = -1, peakKb = -1, childCpu = -1;
};

// User + system CPU seconds of this process so far: on a shared machine a steadier measure than
// wall time, as waiting for a core is not counted.
inline double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

inline long PeakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs argv to its end with its output captured; a child that fails ends the benchmark.
inline RunResult Run(const std::vector<std::string>& args) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        std::vector<char*> av;
        for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        ::execvp(av[0], av.data());
        _exit(127);
    }
    ::close(pipefd[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    RunResult r;
    r.wall = Seconds(t0, Clock::now());
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    r.childCpu = secs(usage.ru_utime) + secs(usage.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "run failed: %s %s\n", args[0].c_str(), args.size() > 2 ? args[2].c_str() : "");
        std::exit(1);
    }
    if (auto p = out.find("seconds "); p != std::string::npos) r.seconds = std::atof(out.c_str() + p + 8);
    if (auto p = out.find("seconds2 "); p != std::string::npos) r.seconds2 = std::atof(out.c_str() + p + 9);
    if (auto p = out.find("cpu "); p != std::string::npos) r.cpu = std::atof(out.c_str() + p + 4);
    if (auto p = out.find("cpu2 "); p != std::string::npos) r.cpu2 = std::atof(out.c_str() + p + 5);
    if (auto p = out.find("peakkb "); p != std::string::npos) r.peakKb = std::atof(out.c_str() + p + 7);
    return r;
}

struct Stats {
    std::vector<double> v;
    void Add(double x) { v.push_back(x); }
    double At(double q) const {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s.empty() ? 0 : s[static_cast<size_t>(q * static_cast<double>(s.size() - 1) + 0.5)];
    }
    std::string Text(const char* unit = "s") const {
        char b[128];
        std::snprintf(b, sizeof(b), "min %.3f%s  median %.3f%s  max %.3f%s", At(0), unit, At(0.5), unit, At(1), unit);
        return b;
    }
};

}  // namespace kav::bench
