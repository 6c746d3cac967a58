// Writes that update scattered parts of an open file, for areas that keep the file's content
// themselves and write back only what changed (the registry's hive flush). Platform-internal.
#pragma once

#include <cstddef>

#include "core/wintypes.h"

namespace kav::files {

struct WriteRun {
    ULONGLONG offset = 0;
    const void* data = nullptr;
    DWORD size = 0;
};

// Writes each run at its offset as WriteFile would (access, operation hook, change notice),
// in order, stopping at the first failure; the file pointer ends after the last byte written.
// The last-write time is stamped once, after the last run: the runs are one update, and a
// reader of the time meets the host's time between a write and its stamp either way.
DWORD WriteFileRuns(HANDLE h, const WriteRun* runs, size_t count);

}  // namespace kav::files
