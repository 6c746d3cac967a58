// Booting and shutting down a machine: the core machine plus every platform area, in order.
#pragma once

#include <filesystem>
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

}  // namespace kav
