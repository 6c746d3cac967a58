// Views of open files, for areas that keep a file's content in memory for as long as they hold
// the file (the registry's loaded hives): the pages are the host's cached file pages, neither
// copied nor cleared first. Platform-internal.
#pragma once

#include <cstddef>

#include "core/wintypes.h"

namespace kav::files {

struct FileView {
    void* address = nullptr;
    size_t size = 0;
};

// Maps the whole of the open file `h` (read access needed), read-only and private. The view
// shows the file as it is, later writes included, until DetachFileView: detach it before the
// file is written or anyone else may write it. An empty file gives ERROR_FILE_INVALID.
DWORD MapFileView(HANDLE h, FileView& view);
// Lets the view be written: a page written is the process's own from then on, and the file
// no longer shows through it; the others still show the file. Writing the file with other
// bytes than a written view holds remains the caller's to avoid (or to detach before).
DWORD WriteEnableFileView(const FileView& view);
// Gives the view memory of its own holding what it shows now, at the same address.
DWORD DetachFileView(const FileView& view);
void UnmapFileView(const FileView& view);

}  // namespace kav::files
