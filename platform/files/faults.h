// Fault switches of a machine's file system, for tests of every subsystem above it:
// a share that is unreachable, slow or full, and files held open by "another process".
#pragma once

#include <string>
#include <vector>

#include "core/kernel.h"

namespace kav::files {

// One volume's switches as set.
struct VolumeFaults {
    std::u16string root;  // as configured: "D:" or "\\server\share"
    bool unreachable = false;
    bool full = false;
    DWORD slowMs = 0;         // SetSlow
    DWORD perPathCallMs = 0;  // SetDelays
    DWORD perReadMs = 0;
};

class IFileFaults {
public:
    virtual ~IFileFaults() = default;
    // `root` names a share (\\server\share) or a drive (D:). Unreachable: creates and queries
    // fail with ERROR_BAD_NETPATH (53) and I/O on handles already open with ERROR_NETNAME_DELETED.
    // A root the machine does not have: ERROR_BAD_NET_NAME (67), nothing changed.
    virtual DWORD SetUnreachable(const std::u16string& root, bool unreachable) = 0;
    // Every operation on the share sleeps this long in real time first (0 turns it off).
    virtual void SetSlow(const std::u16string& root, DWORD delayMs) = 0;
    // Delays in machine time, so that on a virtual clock they end when the clock is advanced:
    // each call that names a path on the volume (an open, a query, a listing) waits perPathCallMs
    // first, each read of a file's data there (a read, each chunk of a copy, a block clone)
    // perReadMs. Zero turns a delay off. A root the machine does not have: ERROR_BAD_NET_NAME (67).
    virtual DWORD SetDelays(const std::u16string& root, DWORD perPathCallMs, DWORD perReadMs) = 0;
    // The volumes with any switch on, in the machine's volume order.
    virtual std::vector<VolumeFaults> FaultsInForce() = 0;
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
