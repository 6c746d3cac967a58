// Counted host faults for tests: a plan installed on a machine (CMachine::InstallFaults) wraps
// its host, counts every call by kind and fails or "crashes" the ones it names. Nothing is
// random, so a failing run replays exactly.
//
//   auto plan = std::make_shared<CFaultPlan>();
//   plan->Fail(HostOp::Write, 3, ENOSPC);         // the third write fails once: disk full
//   plan->FailUnder(HostOp::Open, "/srv/share", EACCES);
//   plan->CrashAt(HostOp::AnyMutation, 40);       // killed at the 40th disk change
//   machine->InstallFaults(plan);
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/host.h"

namespace kav::core {

class CFaultPlan {
public:
    // The n-th call (from 1, counted from installation) of that kind fails once with `err`.
    void Fail(HostOp op, uint64_t n, int err);
    // Every call of that kind (AnyMutation: every disk change) on a host path under `prefix`
    // fails with `err`. A Windows path is mapped to its host path when the plan is installed.
    void FailUnder(HostOp op, const std::string& hostPrefix, int err);
    void FailUnder(HostOp op, const std::u16string& windowsPath, int err);
    // Calls of that kind on the object at `windowsPath` itself (with `below`: and on what lies
    // under it) fail with `err`; with `times` non-zero only that many of them, then they pass
    // again. A machine tool arms these while the program under test runs on.
    void FailAt(HostOp op, const std::u16string& windowsPath, int err, bool below, uint64_t times);
    // From the n-th call of that kind (AnyMutation: the n-th disk change) on, every call that
    // would change the disk fails with EIO and changes nothing, as if the process had been
    // killed at that instant; reads still work so the machine can wind down.
    void CrashAt(HostOp op, uint64_t n);
    // Runs `action` at the n-th call of that kind, before the call is failed or passed on: what
    // another process does in that very instant. It runs outside the plan's lock; the host calls
    // it makes are counted as any other.
    void Before(HostOp op, uint64_t n, std::function<void()> action);
    // The same, counting only the calls of that kind (AnyMutation: disk changes) on the object at
    // `windowsPath` or below it (empty: anywhere), from now: the n-th change of a user's store
    // folder, say, however many other calls the machine makes meanwhile.
    void BeforeUnder(HostOp op, const std::u16string& windowsPath, uint64_t n, std::function<void()> action);
    // Runs `action` as the n-th read of the names of the folder at `windowsPath` (or below it)
    // returns, before its caller sees them: what another thread does between a read of a
    // folder and the use made of it.
    void AfterListUnder(const std::u16string& windowsPath, uint64_t n, std::function<void()> action);

    // The host's wall clock, as the faulting host gives it, runs `by` (FILETIME units) ahead:
    // what was just written looks as settled as files made long ago, with no wait.
    void AdvanceHostClock(LONGLONG by) { m_clockAhead.fetch_add(by, std::memory_order_relaxed); }
    LONGLONG HostClockAhead() const { return m_clockAhead.load(std::memory_order_relaxed); }

    // Calls of that kind so far (AnyMutation: disk changes so far), failed ones included.
    uint64_t Count(HostOp op) const;
    // Calls the actions armed with BeforeUnder on that path have counted so far.
    uint64_t CountUnder(const std::u16string& windowsPath) const;
    bool Crashed() const;
    // Files renamed while they still had writes not synced: a power cut could leave the new name
    // on an empty or partial file. Each entry names the file.
    std::vector<std::string> DurabilityViolations() const;

    // ---- Used by the faulting host -------------------------------------------------------------
    // Counts the call and returns the errno it must fail with, or 0 to let it through.
    int Enter(HostOp op, const std::string& path, bool mutation);
    // A folder's names were read (AfterListUnder).
    void Listed(const std::string& path);
    void ResolvePaths(const std::function<bool(const std::u16string&, std::string&)>& toHost);
    void MarkWritten(const std::string& path);
    void MarkSynced(const std::string& path);
    void Renamed(const std::string& from, const std::string& to);

private:
    struct NthFault {
        HostOp op;
        uint64_t n;
        int err;
    };
    struct PathFault {
        HostOp op;
        std::string prefix;
        std::u16string windowsPath;
        int err;
        bool below = true;       // the path and what lies under it; else the path alone
        uint64_t remaining = 0;  // failures left; 0: every matching call fails
        bool limited = false;
    };
    static bool Under(const std::string& path, const std::string& prefix);

    mutable std::mutex m_lock;
    std::atomic<LONGLONG> m_clockAhead{0};
    std::array<uint64_t, static_cast<size_t>(HostOp::Count) + 1> m_counts{};
    std::vector<NthFault> m_nth;
    struct NthAction {
        HostOp op;
        uint64_t n;
        std::function<void()> action;
    };
    std::vector<NthAction> m_actions;
    struct PathAction {
        HostOp op;
        std::u16string windowsPath;
        std::string prefix;  // its host path, once the plan is installed
        uint64_t n;
        uint64_t counted = 0;
        std::function<void()> action;
    };
    std::vector<PathAction> m_pathActions;
    std::vector<PathAction> m_afterLists;
    std::vector<PathFault> m_paths;
    bool m_crashArmed = false;
    HostOp m_crashOp = HostOp::AnyMutation;
    uint64_t m_crashAt = 0;
    bool m_crashed = false;
    std::vector<std::string> m_dirty;  // paths with writes not yet synced
    std::vector<std::string> m_violations;
};

// A host that consults a plan before each call of the host it wraps.
std::shared_ptr<IHost> MakeFaultingHost(IHost& inner, std::shared_ptr<CFaultPlan> plan);

}  // namespace kav::core
