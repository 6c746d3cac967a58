// The I/O path: every create and file operation of the machine's file API passes the instances
// attached to its volume, pre-operations from the highest down, the file system, then
// post-operations from the lowest up. A post-create that asks for more processing parks the
// opener until the filter completes it; CancelSynchronousIo reaches the queue it waits in.
#include "kernel/fltobjects.h"

#include <cstring>
#include <new>

#include "core/strings.h"
#include "core/threadkept.h"

namespace kav::kernel {

namespace {

thread_local int t_kernelIo = 0;

// A literal "\\?\C:\x" (or "\\?\UNC\server\share\x") names the same file as "C:\x": Windows
// gives filters one name for both, so the prefix must not hide the volume, and with it every
// instance, from the operation. `path` itself when it has no prefix (most do: no copy per
// operation), else the name without it, kept in `unprefixed`.
const std::u16string& FilterPath(const std::u16string& path, std::u16string& unprefixed) {
    if (path.compare(0, 4, u"\\\\?\\") != 0) return path;
    if (path.size() >= 8 && kav::core::EqualNoCase(std::u16string_view(path).substr(4, 4), u"UNC\\"))
        unprefixed = u"\\\\" + path.substr(8);
    else
        unprefixed = path.substr(4);
    return unprefixed;
}

using kav::files::FileCreateRequest;
using kav::files::FileCreateResult;
using kav::files::FileOperation;
using kav::files::FileOperationRequest;
using kav::files::FilterAction;

struct Pass {
    PFLT_INSTANCE instance;
    PVOID context;
};

// One operation on its way through the chain.
struct Operation {
    CallbackRecord record;
    Pass posts[kMaxInstancesPerVolume];
    size_t postCount = 0;
    FileObjectRecord* transient = nullptr;  // a file object made for this call only
    const FileCreateRequest* request = nullptr;
};

// An operation's record (its callback data, a lock and a condition variable, the instances it
// passes: about a kilobyte) is made for each create and each operation a filter takes: a stub
// of a streamed logon takes five. The thread keeps the storage of the records it let go for its
// next ones; each record is still made whole and destroyed whole (its instances let go) per
// operation. A filter's own I/O nests operations: the thread keeps as many as were in use.
template <class T>
class CSpareRecords {
public:
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    CSpareRecords() = default;
    CSpareRecords(const CSpareRecords&) = delete;
    CSpareRecords& operator=(const CSpareRecords&) = delete;
    ~CSpareRecords() {
        for (void* p : m_free) ::operator delete(p);
    }

    struct GiveBack {
        void operator()(T* record) const { kav::core::ThreadKept<CSpareRecords>::Mine().Give(record); }
    };
    using Ptr = std::unique_ptr<T, GiveBack>;

    static Ptr Take() {
        std::vector<void*>& spare = kav::core::ThreadKept<CSpareRecords>::Mine().m_free;
        void* room = nullptr;
        if (spare.empty()) {
            room = ::operator new(sizeof(T));
        } else {
            room = spare.back();
            spare.pop_back();
        }
        return Ptr(new (room) T());
    }

private:
    // Nesting is a few deep at most: more than this many are let go.
    static constexpr size_t kKept = 8;

    void Give(T* record) {
        record->~T();
        if (m_free.size() < kKept)
            m_free.push_back(record);
        else
            ::operator delete(record);
    }

    std::vector<void*> m_free;
};

FLT_RELATED_OBJECTS RelatedObjects(PFLT_INSTANCE instance, FileObjectRecord* fo) {
    return FLT_RELATED_OBJECTS{
        sizeof(FLT_RELATED_OBJECTS), 0,      instance->filter, instance->volume, instance,
        fo ? &fo->fo : nullptr,      nullptr};
}

void Prepare(Operation& op, UCHAR major, FileObjectRecord* fo, DWORD processId) {
    CallbackRecord& r = op.record;
    r.data.Iopb = &r.iopb;
    r.data.Flags = FLTFL_CALLBACK_DATA_IRP_OPERATION;
    r.data.Thread = reinterpret_cast<PETHREAD>(kav::core::CurrentThread());
    r.data.RequestorMode = UserMode;
    r.iopb.MajorFunction = major;
    r.iopb.TargetFileObject = fo ? &fo->fo : nullptr;
    r.fileObject = fo;
    r.requestor = kav::core::CurrentProcess();
    r.requestorPid = processId ? processId : (r.requestor ? r.requestor->Id() : 0);
    kav::core::KThread* t = kav::core::CurrentThread();
    r.threadId = t ? t->Id() : 0;
}

// Pre-operations from the top. False when one completed the operation (its status is in
// IoStatus); the instances that asked for a post-operation are in op.posts.
bool RunPre(InstanceList& chain, Operation& op) {
    const UCHAR major = op.record.iopb.MajorFunction;
    for (PFLT_INSTANCE instance : chain) {
        PFLT_FILTER f = instance->filter;
        if (!f->started) continue;
        auto pre = f->pre[major];
        auto post = f->post[major];
        if (!pre && !post) continue;
        op.record.iopb.TargetInstance = instance;
        PVOID context = nullptr;
        FLT_PREOP_CALLBACK_STATUS st = FLT_PREOP_SUCCESS_WITH_CALLBACK;
        if (pre) {
            FLT_RELATED_OBJECTS objects = RelatedObjects(instance, op.record.fileObject);
            st = pre(&op.record.data, &objects, &context);
        }
        if (st == FLT_PREOP_COMPLETE) return false;
        if ((st == FLT_PREOP_SUCCESS_WITH_CALLBACK || st == FLT_PREOP_SYNCHRONIZE) && post)
            op.posts[op.postCount++] = {instance, context};
    }
    return true;
}

// A create reissued by an instance opens the file for the instances above it too: from here on
// the create's file object is that open's, so their post-creates and later operations on the
// open see one stream.
void AdoptReissuedOpen(CKernel& kernel, Operation& op) {
    CallbackRecord& r = op.record;
    if (!r.reissuedOpen || !op.transient || r.fileObject != op.transient) return;
    FileObjectRecord* fo = kernel.Adopt(op.transient, r.reissuedOpen.get(), r.reissuedFileId, r.reissuedDirectory);
    if (fo == op.transient) op.transient = nullptr;
    r.fileObject = fo;
    r.iopb.TargetFileObject = &fo->fo;
}

// Post-operations from the bottom. A held one parks this thread until the filter completes it.
void RunPost(CKernel& kernel, Operation& op) {
    CallbackRecord& r = op.record;
    r.data.Flags |= FLTFL_CALLBACK_DATA_POST_OPERATION;
    for (size_t n = op.postCount; n-- > 0;) {
        Pass* it = &op.posts[n];
        PFLT_INSTANCE instance = it->instance;
        auto post = instance->filter->post[r.iopb.MajorFunction];
        r.iopb.TargetInstance = instance;
        FLT_RELATED_OBJECTS objects = RelatedObjects(instance, r.fileObject);
        FLT_POST_OPERATION_FLAGS flags = instance->active.load() ? 0 : FLTFL_POST_OPERATION_DRAINING;
        {
            std::lock_guard<std::mutex> g(r.completeLock);
            r.completed = false;
        }
        // Parked before the call: the filter may queue the operation and its worker take it up
        // before the call returns, and a cancel in between must find it (a cancel before the
        // queue's insert is honoured by the insert).
        CallbackRecord* outer = kernel.Park(r.threadId, &r);
        if (post(&r.data, &objects, it->context, flags) == FLT_POSTOP_MORE_PROCESSING_REQUIRED) {
            std::unique_lock<std::mutex> g(r.completeLock);
            r.completeCv.wait(g, [&] { return r.completed; });
        }
        kernel.Unpark(r.threadId, outer);
        AdoptReissuedOpen(kernel, op);
    }
}

ULONG CreateDisposition(DWORD win32) {
    switch (win32) {
        case CREATE_NEW:
            return FILE_CREATE;
        case CREATE_ALWAYS:
            return FILE_OVERWRITE_IF;
        case OPEN_ALWAYS:
            return FILE_OPEN_IF;
        case TRUNCATE_EXISTING:
            return FILE_OVERWRITE;
        default:
            return FILE_OPEN;
    }
}

ULONG CreateOptions(DWORD flags) {
    ULONG options = FILE_SYNCHRONOUS_IO_NONALERT;
    if (flags & FILE_FLAG_OPEN_REPARSE_POINT) options |= FILE_OPEN_REPARSE_POINT;
    if (flags & FILE_FLAG_BACKUP_SEMANTICS)
        options |= FILE_OPEN_FOR_BACKUP_INTENT;
    else
        options |= FILE_NON_DIRECTORY_FILE;
    if (flags & FILE_FLAG_DELETE_ON_CLOSE) options |= FILE_DELETE_ON_CLOSE;
    if (flags & FILE_FLAG_WRITE_THROUGH) options |= FILE_WRITE_THROUGH;
    if (flags & FILE_FLAG_NO_BUFFERING) options |= FILE_NO_INTERMEDIATE_BUFFERING;
    if (flags & FILE_FLAG_RANDOM_ACCESS) options |= FILE_RANDOM_ACCESS;
    if (flags & FILE_FLAG_SEQUENTIAL_SCAN) options |= FILE_SEQUENTIAL_ONLY;
    return options;
}

// The reparse buffer (tag, length, reserved, GUID, data) as the callback data's tag data.
void SetTagData(CallbackRecord& r, const std::vector<BYTE>& reparse) {
    if (reparse.size() < 8) return;
    const size_t header = FLT_TAG_DATA_BUFFER_HEADER_SIZE;
    r.tagData.assign(header + reparse.size() - 8 + sizeof(GUID), 0);
    auto* tag = reinterpret_cast<PFLT_TAG_DATA_BUFFER>(r.tagData.data());
    std::memcpy(&tag->FileTag, reparse.data(), 4);
    std::memcpy(&tag->TagDataLength, reparse.data() + 4, 2);
    std::memcpy(r.tagData.data() + header, reparse.data() + 8, reparse.size() - 8);
    r.data.TagData = tag;
}

struct IoSecurity {
    IO_SECURITY_CONTEXT context{};
};

// ---- Creates --------------------------------------------------------------------------------------

struct CreateState {
    Operation op;
    IoSecurity security;
    InstanceList chain;
};
using CreateRecords = CSpareRecords<CreateState>;
thread_local std::vector<std::pair<const FileCreateRequest*, CreateRecords::Ptr>> t_creates;

class CCreateFilter : public kav::files::IFileSystemFilter {
public:
    explicit CCreateFilter(CKernel& kernel) : m_kernel(kernel) {}

    // PostCreate finds only what PreCreate left, so one answer covers both calls.
    bool TakesCreates() const override { return m_kernel.HasInstances() && !CKernelIoScope::Active(); }

    FilterAction PreCreate(FileCreateRequest& request, FileCreateResult& result) override {
        if (!TakesCreates()) return FilterAction::Continue;
        std::u16string unprefixed;
        const std::u16string& path = FilterPath(request.path, unprefixed);
        PFLT_VOLUME volume = m_kernel.VolumeOfPath(path);
        if (!volume) return FilterAction::Continue;
        CreateRecords::Ptr state = CreateRecords::Take();
        m_kernel.Chain(volume, state->chain);
        if (state->chain.empty()) return FilterAction::Continue;
        Operation& op = state->op;
        op.request = &request;
        op.transient = m_kernel.NewFileObject(path, 0, false);
        Prepare(op, IRP_MJ_CREATE, op.transient, request.processId);
        op.record.createRequest = &request;
        state->security.context.DesiredAccess = request.desiredAccess;
        auto& create = op.record.iopb.Parameters.Create;
        create.SecurityContext = &state->security.context;
        create.Options =
            (CreateDisposition(request.disposition) << 24) | CreateOptions(request.flagsAndAttributes);
        create.FileAttributes = static_cast<USHORT>(request.flagsAndAttributes & 0x7FFF);
        create.ShareAccess = static_cast<USHORT>(request.shareMode);
        if (!RunPre(state->chain, op)) {
            NTSTATUS st = op.record.data.IoStatus.Status;
            result.error = NT_SUCCESS(st) ? ERROR_ACCESS_DENIED : Win32FromStatus(st);
            Finish(op);
            return FilterAction::Complete;
        }
        if (op.postCount == 0) {
            Finish(op);
            return FilterAction::Continue;
        }
        t_creates.emplace_back(&request, std::move(state));
        return FilterAction::Continue;
    }

    FilterAction PostCreate(FileCreateRequest& request, FileCreateResult& result) override {
        CreateRecords::Ptr state;
        for (auto it = t_creates.begin(); it != t_creates.end(); ++it)
            if (it->first == &request) {
                state = std::move(it->second);
                t_creates.erase(it);
                break;
            }
        if (!state) return FilterAction::Continue;
        Operation& op = state->op;
        CallbackRecord& r = op.record;
        if (result.object) {
            // From here on the create's file object is the open's, which later operations find.
            FileObjectRecord* fo = m_kernel.Adopt(op.transient, result.object.get(), result.fileId, result.directory);
            if (fo == op.transient) op.transient = nullptr;
            r.fileObject = fo;
            r.iopb.TargetFileObject = &fo->fo;
        }
        if (result.status == STATUS_REPARSE && !result.object) {
            r.data.IoStatus.Status = STATUS_REPARSE;
            r.data.IoStatus.Information = result.reparseTag;
            SetTagData(r, result.reparseData);
        } else {
            r.data.IoStatus.Status = StatusFromWin32(result.error);
            r.data.IoStatus.Information = result.existed ? FILE_OPENED : FILE_CREATED;
        }
        RunPost(m_kernel, op);
        Apply(r, result);
        Finish(op);
        return FilterAction::Continue;
    }

private:
    // What the filters left in the callback data becomes the create's answer.
    void Apply(CallbackRecord& r, FileCreateResult& result) {
        NTSTATUS st = r.data.IoStatus.Status;
        if (r.reissued && r.reissuedOpen && st == STATUS_SUCCESS) {
            if (result.handle) CloseHandle(result.handle);
            result.handle = nullptr;
            result.object = r.reissuedOpen;
            result.error = ERROR_SUCCESS;
            result.status = STATUS_SUCCESS;
            return;
        }
        if (st == STATUS_SUCCESS && (result.object || result.handle)) return;
        if (st == STATUS_REPARSE || (NT_SUCCESS(st) && !result.object && !result.handle)) {
            // A tag nobody handled, or a held open that ended without one.
            if (st == STATUS_TIMEOUT) st = STATUS_IO_TIMEOUT;
            result.error = st == STATUS_REPARSE ? ERROR_CANT_ACCESS_FILE : Win32FromStatus(st);
            result.status = st;
            return;
        }
        if (!NT_SUCCESS(st)) {
            result.error = Win32FromStatus(st);
            result.status = st;  // no longer the file system's reparse answer
        }
    }

    void Finish(Operation& op) {
        delete op.transient;
        op.transient = nullptr;
    }

    CKernel& m_kernel;
};

// ---- Other operations --------------------------------------------------------------------------

struct OperationState {
    Operation op;
    InstanceList chain;
    FILE_BASIC_INFORMATION basic{};
    FILE_END_OF_FILE_INFORMATION endOfFile{};
    FILE_DISPOSITION_INFORMATION disposition{};
    IoSecurity security;
};
using OperationRecords = CSpareRecords<OperationState>;

class COperationHook : public kav::files::IFileOperationHook {
public:
    explicit COperationHook(CKernel& kernel) : m_kernel(kernel) {}

    DWORD PreOperation(FileOperationRequest& request, void** context) override {
        *context = nullptr;
        if (!m_kernel.HasInstances() || CKernelIoScope::Active()) return ERROR_SUCCESS;
        // An operation no filter takes a callback for (a close, for the drivers here) needs no
        // callback data: each stub a streamed logon makes closes once.
        if (!m_kernel.AnyCallbackFor(Major(request.operation))) return ERROR_SUCCESS;
        // An open's file object knows its volume; a path is looked up.
        std::u16string unprefixed;
        const std::u16string& path = FilterPath(request.path, unprefixed);
        FileObjectRecord* open =
            request.open ? m_kernel.FileObjectFor(request.open, path, request.fileId, request.directory)
                         : nullptr;
        PFLT_VOLUME volume = open ? open->volume : m_kernel.VolumeOfPath(path);
        if (!volume) return ERROR_SUCCESS;
        OperationRecords::Ptr state = OperationRecords::Take();
        m_kernel.Chain(volume, state->chain);
        if (state->chain.empty()) return ERROR_SUCCESS;
        Operation& op = state->op;
        FileObjectRecord* fo =
            open ? open : (op.transient = m_kernel.NewFileObject(path, request.fileId, request.directory));
        Prepare(op, Major(request.operation), fo, request.processId);
        Describe(*state, request);
        if (!RunPre(state->chain, op)) {
            NTSTATUS st = op.record.data.IoStatus.Status;
            delete op.transient;
            return NT_SUCCESS(st) ? ERROR_SUCCESS : Win32FromStatus(st);
        }
        *context = state.release();
        return ERROR_SUCCESS;
    }

    void PostOperation(FileOperationRequest& request, DWORD result, void* context) override {
        OperationRecords::Ptr state(static_cast<OperationState*>(context));
        if (!state) {
            Forget(request);
            return Follow(request, result);
        }
        Operation& op = state->op;
        CallbackRecord& r = op.record;
        r.data.IoStatus.Status = StatusFromWin32(result);
        if (request.operation == FileOperation::Write && !result)
            r.data.IoStatus.Information = request.length;
        if (request.operation == FileOperation::CreateFolder) r.data.IoStatus.Information = FILE_CREATED;
        if (op.postCount) RunPost(m_kernel, op);
        if (!result) Track(request, r.fileObject);
        Follow(request, result);
        Forget(request);
        delete op.transient;
    }

private:
    static UCHAR Major(FileOperation operation) {
        switch (operation) {
            case FileOperation::Cleanup:
                return IRP_MJ_CLEANUP;
            case FileOperation::Close:
                return IRP_MJ_CLOSE;
            case FileOperation::Write:
                return IRP_MJ_WRITE;
            case FileOperation::CreateFolder:
                return IRP_MJ_CREATE;
            case FileOperation::QueryDirectory:
                return IRP_MJ_DIRECTORY_CONTROL;
            case FileOperation::QueryAttributes:
                return IRP_MJ_QUERY_INFORMATION;
            default:
                return IRP_MJ_SET_INFORMATION;
        }
    }

    // The operation's parameters as the callback data carries them.
    void Describe(OperationState& state, const FileOperationRequest& request) {
        CallbackRecord& r = state.op.record;
        auto& p = r.iopb.Parameters;
        switch (request.operation) {
            case FileOperation::Write:
                p.Write.Length = request.length;
                p.Write.ByteOffset.QuadPart = request.offset;
                p.Write.WriteBuffer = const_cast<void*>(request.buffer);
                break;
            case FileOperation::SetBasic:
                state.basic.CreationTime.QuadPart = request.times[0];
                state.basic.LastAccessTime.QuadPart = request.times[1];
                state.basic.LastWriteTime.QuadPart = request.times[2];
                state.basic.ChangeTime.QuadPart = request.times[3];
                state.basic.FileAttributes = request.attributes;
                SetInfo(r, FileBasicInformation, &state.basic, sizeof(state.basic));
                break;
            case FileOperation::Rename: {
                std::u16string unprefixed;
                std::u16string target = u"\\??\\" + FilterPath(request.newPath, unprefixed);
                size_t bytes = target.size() * sizeof(WCHAR);
                r.infoBuffer.assign(FIELD_OFFSET(FILE_RENAME_INFORMATION, FileName) + bytes + sizeof(WCHAR),
                                    0);
                auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(r.infoBuffer.data());
                info->ReplaceIfExists = request.replaceIfExists ? TRUE : FALSE;
                info->FileNameLength = static_cast<ULONG>(bytes);
                std::memcpy(info->FileName, target.data(), bytes);
                SetInfo(r, FileRenameInformation, info, static_cast<ULONG>(r.infoBuffer.size()));
                p.SetFileInformation.ReplaceIfExists = info->ReplaceIfExists;
                break;
            }
            case FileOperation::Disposition:
                state.disposition.DeleteFile = request.deleteFile ? TRUE : FALSE;
                SetInfo(r, FileDispositionInformation, &state.disposition, sizeof(state.disposition));
                break;
            case FileOperation::EndOfFile:
                state.endOfFile.EndOfFile.QuadPart = request.endOfFile;
                SetInfo(r, FileEndOfFileInformation, &state.endOfFile, sizeof(state.endOfFile));
                break;
            case FileOperation::CreateFolder:
                state.security.context.DesiredAccess = FILE_LIST_DIRECTORY | SYNCHRONIZE;
                p.Create.SecurityContext = &state.security.context;
                p.Create.Options = (FILE_CREATE << 24) | FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
                break;
            case FileOperation::QueryDirectory:
                r.iopb.MinorFunction = IRP_MN_QUERY_DIRECTORY;
                p.DirectoryControl.QueryDirectory.FileInformationClass = FileDirectoryInformation;
                break;
            case FileOperation::QueryAttributes:
                p.QueryFileInformation.FileInformationClass = FileBasicInformation;
                p.QueryFileInformation.Length = sizeof(FILE_BASIC_INFORMATION);
                p.QueryFileInformation.InfoBuffer = &state.basic;
                break;
            default:
                break;
        }
    }

    static void SetInfo(CallbackRecord& r, FILE_INFORMATION_CLASS cls, PVOID buffer, ULONG length) {
        auto& s = r.iopb.Parameters.SetFileInformation;
        s.FileInformationClass = cls;
        s.InfoBuffer = buffer;
        s.Length = length;
    }

    // Open files take the new names of a rename, also one no instance saw (kernel-issued I/O).
    void Follow(const FileOperationRequest& request, DWORD result) {
        if (result || request.operation != FileOperation::Rename) return;
        std::u16string from, to;
        m_kernel.Renamed(FilterPath(request.path, from), FilterPath(request.newPath, to));
    }

    // A closed open's file object goes, whether or not a filter saw the close: one kept would
    // keep the closed open's object alive with it.
    void Forget(const FileOperationRequest& request) {
        if (request.operation == FileOperation::Close && request.open) m_kernel.ForgetFileObject(request.open);
    }

    // What a completed operation changes in the file objects: a deleted stream.
    void Track(const FileOperationRequest& request, FileObjectRecord* fo) {
        if (!fo) return;
        if (request.operation == FileOperation::Disposition && request.deleteFile && fo->stream)
            fo->stream->deleted = true;
    }

    CKernel& m_kernel;
};

}  // namespace

CKernelIoScope::CKernelIoScope() {
    ++t_kernelIo;
}
CKernelIoScope::~CKernelIoScope() {
    --t_kernelIo;
}
bool CKernelIoScope::Active() {
    return t_kernelIo > 0;
}

// The lowest of the file system's create filters: the filter manager sits right above it.
constexpr ULONG kFilterManagerAltitude = 0;

void InstallIoPath(CKernel& kernel) {
    kernel.m_createFilter = std::make_unique<CCreateFilter>(kernel);
    kernel.m_operationHook = std::make_unique<COperationHook>(kernel);
    kav::files::RegisterFileSystemFilter(kernel.Machine(), kernel.m_createFilter.get(),
                                         kFilterManagerAltitude);
    CKernel* k = &kernel;
    kav::files::SetSynchronousIoCanceller(kernel.Machine(),
                                          [k](DWORD threadId) { return k->Cancel(threadId); });
}

void RemoveIoPath(CKernel& kernel) {
    kav::files::SetSynchronousIoCanceller(kernel.Machine(), nullptr);
    kav::files::SetFileOperationHook(kernel.Machine(), nullptr);
    if (kernel.m_createFilter)
        kav::files::UnregisterFileSystemFilter(kernel.Machine(), kernel.m_createFilter.get());
}

// The parked operation of the thread: out of its queue and through the queue's cancel
// routine, which completes it. Held under the park lock so the opener cannot leave meanwhile.
bool CKernel::Cancel(DWORD threadId) {
    std::lock_guard<std::mutex> g(m_parkLock);
    auto it = m_parked.find(threadId);
    if (it == m_parked.end() || !it->second) return false;
    CallbackRecord* r = it->second;
    r->cancelRequested = true;
    PFLT_CALLBACK_DATA_QUEUE q = r->queue;
    if (!q) return true;  // not queued now: a later insert completes it as cancelled
    KIRQL irql;
    q->Acquire(q, &irql);
    bool queued = r->queue == q;
    if (queued) {
        q->RemoveIo(q, &r->data);
        r->queue = nullptr;
        if (r->queueContext) r->queueContext->Reserved[0] = nullptr;
    }
    q->Release(q, irql);
    if (queued) q->CompleteCanceledIo(q, &r->data);
    return true;
}

}  // namespace kav::kernel
