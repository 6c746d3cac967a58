// The filter manager's objects behind the handles a driver holds: volumes, instances, file
// objects, streams and the callback data of one operation. Private to the kernel area.
#pragma once

#include "kernel/internal.h"

#include <functional>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "files/filterhook.h"

namespace kav::kernel {

// What the file system knows of one file: shared by every open of it (FILE_OBJECT.FsContext).
struct Stream {
    ULONGLONG fileId = 0;
    std::atomic<bool> deleted{false};
};

// One open as filters see it. For handle operations it names the file system's open; path
// operations (attribute calls, find, folder creation) get one for the call.
struct FileObjectRecord {
    FILE_OBJECT fo{};  // first: a PFILE_OBJECT names this record
    // The full Windows path as it stands now: a rename of the file or of a folder above it,
    // through any process of the machine, rewrites it under `nameLock` while others query it.
    std::u16string path;
    mutable std::mutex nameLock;
    std::u16string fileName;  // path below the volume when opened, as FILE_OBJECT.FileName shows it
    PFLT_VOLUME volume = nullptr;
    std::shared_ptr<Stream> stream;
    std::shared_ptr<kav::core::KObject> open;  // the file system's open, when there is one
    std::atomic<LONG_PTR> references{1};
    bool directory = false;

    std::u16string Path() const {
        std::lock_guard<std::mutex> g(nameLock);
        return path;
    }
};

FileObjectRecord* RecordOf(PFILE_OBJECT fo);

// The callback data of one operation, shared by every instance it passes.
struct CallbackRecord {
    FLT_CALLBACK_DATA data{};  // first: a PFLT_CALLBACK_DATA names this record
    FLT_IO_PARAMETER_BLOCK iopb{};
    FileObjectRecord* fileObject = nullptr;
    DWORD requestorPid = 0;
    DWORD threadId = 0;
    kav::core::KProcess* requestor = nullptr;
    // Create: the request and the file system's answer; a reissue replaces the open.
    kav::files::FileCreateRequest* createRequest = nullptr;
    std::shared_ptr<kav::core::KObject> reissuedOpen;
    ULONGLONG reissuedFileId = 0;
    bool reissuedDirectory = false;
    bool reissued = false;
    std::vector<BYTE> tagData;
    std::vector<BYTE> infoBuffer;  // set-information and query buffers
    UNICODE_STRING queryName{};    // find: the pattern
    // Held post-operations.
    std::mutex completeLock;
    std::condition_variable completeCv;
    bool completed = false;
    PFLT_CALLBACK_DATA_QUEUE queue = nullptr;  // set while queued (guarded by the queue's lock)
    PFLT_CALLBACK_DATA_QUEUE_IO_CONTEXT queueContext = nullptr;
    std::atomic<bool> cancelRequested{false};
};

inline CallbackRecord* RecordOf(PFLT_CALLBACK_DATA data) {
    return reinterpret_cast<CallbackRecord*>(data);
}

struct ContextHeader;

// Instances an operation passes, without an allocation per operation. Windows stacks a few
// filters on a volume; past this many, the lowest are not called.
constexpr size_t kMaxInstancesPerVolume = 16;
// While a list holds an instance its filter counts the operation as in flight, so the filter
// is not freed under it.
struct InstanceList {
    PFLT_INSTANCE items[kMaxInstancesPerVolume];
    size_t count = 0;
    InstanceList() = default;
    InstanceList(const InstanceList&) = delete;
    InstanceList& operator=(const InstanceList&) = delete;
    ~InstanceList() { Release(); }
    void Release();
    PFLT_INSTANCE* begin() { return items; }
    PFLT_INSTANCE* end() { return items + count; }
    bool empty() const { return count == 0; }
};

}  // namespace kav::kernel

struct _FLT_VOLUME {
    kav::core::CMachine* machine = nullptr;
    std::u16string root;    // Windows root: "C:\" or the mount folder with a trailing backslash
    std::u16string dos;     // "C:" (mount-folder volumes: their folder)
    std::u16string device;  // "\Device\HarddiskVolumeN"
    std::u16string guid;    // "\??\Volume{...}"
    FLT_FILESYSTEM_TYPE fsType = FLT_FSTYPE_NTFS;
    bool writable = true;
};

struct _FLT_INSTANCE {
    PFLT_FILTER filter = nullptr;
    PFLT_VOLUME volume = nullptr;
    std::u16string name;
    ULONG altitude = 0;
    ULONG order = 0;  // attach order: among equal altitudes the later one is higher
    std::atomic<bool> active{false};
    std::mutex lock;  // guards the contexts
    PFLT_CONTEXT context = nullptr;
    std::map<ULONGLONG, PFLT_CONTEXT> streamContexts;
    std::map<const kav::kernel::FileObjectRecord*, PFLT_CONTEXT> handleContexts;
};

namespace kav::kernel {

// The kernel of one machine: volumes, filters, and the chain of attached instances.
class CKernel {
public:
    explicit CKernel(kav::core::CMachine& machine);
    ~CKernel();
    kav::core::CMachine& Machine() { return m_machine; }

    void BuildVolumes();
    PFLT_VOLUME VolumeByName(std::u16string_view name);
    PFLT_VOLUME VolumeOfPath(std::u16string_view path);
    std::vector<PFLT_VOLUME> Volumes();

    void AddFilter(PFLT_FILTER filter);
    void RemoveFilter(PFLT_FILTER filter);
    // The filter a filter-manager object (a filter or one of its instances) belongs to.
    PFLT_FILTER FilterOf(PVOID fltObject);
    // Instances attached to the volume, highest first (a snapshot into `out`).
    void Chain(PFLT_VOLUME volume, InstanceList& out);
    bool HasInstances() const { return m_instanceCount.load(std::memory_order_acquire) > 0; }
    // Whether an attached instance's filter takes a pre- or post-operation callback for the major
    // function. Read without the chain's lock: every operation asks, most (a close, a control)
    // to learn that no filter takes it. An instance being detached may still count until it
    // leaves the chain; its operation then finds it inactive in the chain, as before.
    bool AnyCallbackFor(UCHAR major) const {
        return major <= IRP_MJ_MAXIMUM_FUNCTION &&
               ((m_callbackMajors.load(std::memory_order_acquire) >> major) & 1u);
    }
    void AddInstance(PFLT_INSTANCE instance);
    void RemoveInstance(PFLT_INSTANCE instance);

    // File objects of the file system's opens, made when filters first see an open.
    FileObjectRecord* FileObjectFor(const kav::core::KObject* open, const std::u16string& path,
                                    ULONGLONG fileId, bool directory);
    void ForgetFileObject(const kav::core::KObject* open);
    // How many opens have a file object now (each goes when its open closes).
    size_t FileObjectCount();
    // A rename of `from` to `to` done: the open files it names or that lie below it take their
    // new names.
    void Renamed(std::u16string_view from, const std::u16string& to);
    // A create's file object becomes the file object of the open the file system made.
    FileObjectRecord* Adopt(FileObjectRecord* record, const kav::core::KObject* open, ULONGLONG fileId,
                            bool directory);
    std::shared_ptr<Stream> StreamFor(PFLT_VOLUME volume, ULONGLONG fileId, const std::u16string& path);
    // How many streams the table keeps an entry of (open or not yet swept).
    size_t StreamEntryCount();
    FileObjectRecord* NewFileObject(const std::u16string& path, ULONGLONG fileId, bool directory);

    // Parked post-operations by opener thread, for CancelSynchronousIo. A filter's own I/O on
    // the opener's thread parks inside an outer operation: Park returns what its Unpark restores.
    CallbackRecord* Park(DWORD threadId, CallbackRecord* record);
    void Unpark(DWORD threadId, CallbackRecord* outer);
    bool Cancel(DWORD threadId);

    // Drivers loaded by the service manager.
    DWORD LoadDriver(const std::u16string& service, const std::u16string& imagePath);
    DWORD UnloadDriver(const std::u16string& service);
    void UnloadAll();
    FARPROC DriverSymbol(const std::u16string& service, const char* name);

    std::mutex m_workLock;
    std::condition_variable m_workDone;

private:
    kav::core::CMachine& m_machine;
    std::mutex m_lock;
    std::vector<std::unique_ptr<_FLT_VOLUME>> m_volumes;
    std::vector<PFLT_FILTER> m_filters;
    std::shared_mutex m_chainLock;
    std::vector<PFLT_INSTANCE> m_chain;
    std::atomic<int> m_instanceCount{0};
    // Bit n: some instance in the chain has a callback for major function n. Set under the
    // chain's lock as instances come and go (a filter's callbacks are fixed at its registration).
    std::atomic<uint32_t> m_callbackMajors{0};
    static_assert(IRP_MJ_MAXIMUM_FUNCTION < 32, "a bit per major function");
    void ChainChanged();
    ULONG m_nextOrder = 1;
    std::mutex m_objectLock;
    std::unordered_map<const kav::core::KObject*, FileObjectRecord*> m_fileObjects;
    // Looked up by each create under a filter (a streamed logon's every stub): hashed, not ordered.
    struct StreamKeyHash {
        size_t operator()(const std::pair<PFLT_VOLUME, ULONGLONG>& k) const {
            return std::hash<const void*>()(k.first) ^ static_cast<size_t>(k.second * 0x9E3779B97F4A7C15ull);
        }
    };
    std::unordered_map<std::pair<PFLT_VOLUME, ULONGLONG>, std::weak_ptr<Stream>, StreamKeyHash> m_streams;
    static constexpr size_t kLeastStreamSweep = 1024;
    size_t m_streamSweepAt = kLeastStreamSweep;  // guarded by m_objectLock
    void ForgetClosedStreams();
    std::mutex m_parkLock;
    std::map<DWORD, CallbackRecord*> m_parked;  // null: the thread's slot kept, nothing parked
    struct Driver;
    std::map<std::u16string, std::shared_ptr<Driver>> m_drivers;
    std::unique_ptr<kav::files::IFileSystemFilter> m_createFilter;
    std::unique_ptr<kav::files::IFileOperationHook> m_operationHook;
    friend void InstallIoPath(CKernel& kernel);
    friend void RemoveIoPath(CKernel& kernel);
};

// Kernel-issued I/O (FltCreateFile, FltSetInformationFile, ...) bypasses the instances: it
// starts below them. Nested scopes count.
class CKernelIoScope {
public:
    CKernelIoScope();
    ~CKernelIoScope();
    static bool Active();
};

// The I/O path: hooks the file system's creates and operations into the instance chain.
void InstallIoPath(CKernel& kernel);
void RemoveIoPath(CKernel& kernel);

// Win32 error of a create or operation as the NTSTATUS filters see, and back.
NTSTATUS StatusFromWin32(DWORD error);
DWORD Win32FromStatus(NTSTATUS status);

// Converts "\Device\HarddiskVolumeN\...", "\??\C:\...", "\DosDevices\C:\..." or a Windows path to a
// Windows path; false for other devices.
bool WindowsPathOf(CKernel& kernel, std::u16string_view name, std::u16string& path);
// The "\\?\" form of a full Windows path, which the file system opens as it stands: kernel names
// are not Win32 paths, and a name ending in a dot or a blank must not lose it.
std::u16string VerbatimPathOf(const std::u16string& path);
// The normalized form "\Device\HarddiskVolumeN\..." of a Windows path.
std::u16string DevicePathOf(CKernel& kernel, const std::u16string& path);

// Releases every context an instance holds (teardown).
void ReleaseInstanceContexts(PFLT_INSTANCE instance);
// Dereferences a file object handed out by FltCreateFileEx2; false when it is not one.
bool DereferenceFileObject(PVOID object);

}  // namespace kav::kernel
