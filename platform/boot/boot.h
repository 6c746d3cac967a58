// Booting and shutting down a machine: the core machine plus every platform area, in order.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "core/kernel.h"

namespace kav {

// Opens the machine root (creating it with defaults when new) and boots the areas in the order
// of the area table (boot.cpp), then starts automatic services. Null with *error on failure;
// the areas already booted are then shut down again, so no file of the root stays held.
// `faults` (tests) is installed before the first area boots, so a first boot can be killed.
std::shared_ptr<core::CMachine> BootMachine(const std::filesystem::path& root, DWORD* error,
                                            std::shared_ptr<core::CFaultPlan> faults = nullptr);

// Stops services, flushes hives and drops the areas in reverse order. The machine object
// stays valid for inspection until the last reference goes.
void ShutdownMachine(const std::shared_ptr<core::CMachine>& machine);

// Writes every hive of every machine booted in this process and not yet shut down, from any
// thread (a signal's): what was acknowledged survives the process ending without a shutdown.
void FlushRunningMachines();

// SIGINT and SIGTERM become a request to shut down cleanly instead of ending the process: a
// watcher thread flushes the running machines at once and records the signal
// (ShutdownRequested), which the program checks at its own boundaries to shut down and exit.
// If it has not exited `graceMs` later (a command blocked on a program), the watcher ends the
// process, its hives already written; a second signal ends it at once. Call first thing in
// main, before any thread starts, so every thread inherits the blocked signals. `onSignal` runs
// on the watcher after the flush (to wake a program waiting for input).
void CatchShutdownSignals(DWORD graceMs, std::function<void()> onSignal = {});
// The signal that asked for shutdown, or 0.
int ShutdownRequested();

// Ends this process at once with SIGKILL, as an operator's kill would: nothing flushed, nothing
// shut down, no handler run. What a machine leaves then is what a crash test must survive.
[[noreturn]] void KillThisProcess();

}  // namespace kav
