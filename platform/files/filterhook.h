// Hook points of the file system for the layers above it: file-system filters see every
// create before and after the file system acts, and change sinks hear about every change
// (create, write, rename, delete, attribute/time/security changes).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/kernel.h"

namespace kav::files {

struct FileCreateRequest {
    std::u16string path;  // full Windows path; a pre-create filter may rewrite it
    DWORD desiredAccess = 0;
    DWORD shareMode = 0;
    DWORD disposition = 0;
    DWORD flagsAndAttributes = 0;
    DWORD processId = 0;
};

struct FileCreateResult {
    // ERROR_SUCCESS, a Win32 error, or for STATUS_REPARSE the tag and data below.
    DWORD error = ERROR_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    DWORD reparseTag = 0;
    std::vector<BYTE> reparseData;  // the whole reparse buffer as FSCTL_GET_REPARSE_POINT gives it
    std::u16string openedPath;      // the path the file system opened, after links
    HANDLE handle = nullptr;        // valid when error == ERROR_SUCCESS
    bool existed = false;           // the file was there before (OPEN_ALWAYS/CREATE_ALWAYS give 183)
};

enum class FilterAction {
    Continue,  // let the create go on (with the possibly rewritten request)
    Complete,  // stop here: the filter set result.error (or a handle)
    Reissue,   // post-create on STATUS_REPARSE: create again with request.path rewritten
};

// Filters are called in order of altitude, highest first before the file system and
// lowest first after it. Callbacks run on the creating thread without file-system locks.
class IFileSystemFilter {
public:
    virtual ~IFileSystemFilter() = default;
    virtual FilterAction PreCreate(FileCreateRequest& request, FileCreateResult& result) {
        return FilterAction::Continue;
    }
    // Sees every completed create. On STATUS_REPARSE the filter that owns the tag handles it
    // (Reissue or Complete); when none does, the caller gets ERROR_CANT_ACCESS_FILE.
    virtual FilterAction PostCreate(FileCreateRequest& request, FileCreateResult& result) {
        return FilterAction::Continue;
    }
};

// The filter must stay alive until unregistered.
DWORD RegisterFileSystemFilter(kav::core::CMachine& machine, IFileSystemFilter* filter, ULONG altitude);
void UnregisterFileSystemFilter(kav::core::CMachine& machine, IFileSystemFilter* filter);

enum class FileChange {
    Created,
    Written,
    Renamed,
    Deleted,
    AttributesChanged,
    TimesChanged,
    SecurityChanged
};

struct FileChangeEvent {
    FileChange change;
    std::u16string path;     // full Windows path
    std::u16string newPath;  // Renamed only
    bool directory = false;
};

// Sinks run synchronously on the changing thread; keep them short and never call back into
// a file API that changes the same file.
using FileChangeSink = std::function<void(const FileChangeEvent&)>;
ULONG RegisterFileChangeSink(kav::core::CMachine& machine, FileChangeSink sink);
void UnregisterFileChangeSink(kav::core::CMachine& machine, ULONG cookie);

}  // namespace kav::files
