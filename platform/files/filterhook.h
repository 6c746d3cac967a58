// Hook points of the file system for the layers above it: file-system filters see every
// create before and after the file system acts, an operation hook sees the other operations
// (write, set-information, cleanup and close, folder creation, find, attribute calls), and
// change sinks hear about every change (create, write, rename, delete, attribute/time/security).
#pragma once

#include <functional>
#include <memory>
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
    HANDLE handle = nullptr;        // valid when error == ERROR_SUCCESS
    bool existed = false;           // the file was there before (OPEN_ALWAYS/CREATE_ALWAYS give 183)
    // The open the file system made. CreateFileW makes the handle from it; a filter that opens
    // again through FileSystemCreate puts its open here and leaves the handle null.
    std::shared_ptr<kav::core::KObject> object;
    ULONGLONG fileId = 0;  // of the opened file, when there is one
    bool directory = false;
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
    // False while both calls would let a create by this thread pass untouched (nothing attached
    // that sees creates): asked once a create, before either call. A create no filter takes calls
    // none, and its path is not copied into a request for them.
    virtual bool TakesCreates() const { return true; }
};

// The filter must stay alive until unregistered.
DWORD RegisterFileSystemFilter(kav::core::CMachine& machine, IFileSystemFilter* filter, ULONG altitude);
void UnregisterFileSystemFilter(kav::core::CMachine& machine, IFileSystemFilter* filter);

// The file system's own create, below every filter, on the calling thread: for a filter that
// opens again from its post-create (a reissue). The open goes to result.object, no handle is
// made; the error, status and reparse data are set as for a create through CreateFileW.
DWORD FileSystemCreate(kav::core::CMachine& machine, const FileCreateRequest& request,
                       FileCreateResult& result);

// Operations other than create, as the Win32 calls perform them.
enum class FileOperation {
    Cleanup,  // the last handle of an open closes
    Close,    // then the open itself goes
    Write,
    SetBasic,     // times and attributes of an open, or of a path (attribute calls)
    Rename,       // MoveFileExW and renames by handle
    Disposition,  // DeleteFileW and delete-on-close by handle
    EndOfFile,
    CreateFolder,
    QueryDirectory,   // FindFirstFileW
    QueryAttributes,  // GetFileAttributes(Ex)W
};

struct FileOperationRequest {
    FileOperation operation;
    std::u16string path;                       // full Windows path of the file or folder
    std::u16string newPath;                    // Rename: the full target path
    const kav::core::KObject* open = nullptr;  // the open for handle operations, null for path ones
    ULONGLONG fileId = 0;                      // 0 when not known
    bool directory = false;
    DWORD attributes = 0;          // SetBasic: 0 leaves them
    LONGLONG times[4] = {};        // SetBasic: creation, access, write, change; 0 leaves one
    LONGLONG offset = 0;           // Write
    DWORD length = 0;              // Write
    const void* buffer = nullptr;  // Write
    LONGLONG endOfFile = 0;        // EndOfFile
    bool replaceIfExists = false;  // Rename
    bool deleteFile = true;        // Disposition
    DWORD processId = 0;
};

// One hook per machine (the kernel's filter manager). PreOperation returns ERROR_SUCCESS to
// let the file system act, or the Win32 error the call then fails with; PostOperation hears
// the result. Both run on the calling thread without file-system locks. With no hook set the
// call sites cost one atomic load.
class IFileOperationHook {
public:
    virtual ~IFileOperationHook() = default;
    virtual DWORD PreOperation(FileOperationRequest& request, void** context) = 0;
    virtual void PostOperation(FileOperationRequest& request, DWORD result, void* context) = 0;
};
void SetFileOperationHook(kav::core::CMachine& machine, IFileOperationHook* hook);

// CancelSynchronousIo asks this (per machine) to cancel the thread's pending operation; it
// answers true when there was one.
using SynchronousIoCanceller = std::function<bool(DWORD threadId)>;
void SetSynchronousIoCanceller(kav::core::CMachine& machine, SynchronousIoCanceller canceller);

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
