// Fault switches of a machine's file system, for tests of every subsystem above it:
// a share that is unreachable, slow or full, and files held open by "another process".
#pragma once

#include <string>

#include "core/kernel.h"

namespace kav::files {

class IFileFaults {
public:
    virtual ~IFileFaults() = default;
    // `root` names a share (\\server\share) or a drive (D:). Unreachable: creates and queries
    // fail with ERROR_BAD_NETPATH (53) and I/O on handles already open with ERROR_NETNAME_DELETED.
    virtual void SetUnreachable(const std::u16string& root, bool unreachable) = 0;
    // Every operation on the share sleeps this long in real time first (0 turns it off).
    virtual void SetSlow(const std::u16string& root, DWORD delayMs) = 0;
    // Writes and creates that need space fail with ERROR_DISK_FULL (112).
    virtual void SetFull(const std::u16string& root, bool full) = 0;
    // Opens the file outside any process of the machine with the given share mode, as another
    // process holding it would: opens that conflict get ERROR_SHARING_VIOLATION (32).
    virtual DWORD HoldOpen(const std::u16string& path, DWORD desiredAccess, DWORD shareMode) = 0;
    virtual void Release(const std::u16string& path) = 0;
    virtual void ClearAll() = 0;
};

// The machine's switches; null before the files area booted on it.
IFileFaults* FileFaults(kav::core::CMachine& machine);

}  // namespace kav::files
