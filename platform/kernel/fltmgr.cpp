// The filter manager's kernel interface: registration, volumes and instances, contexts, the
// cancel-safe callback-data queue, generic work items, file names and the file operations a
// filter issues itself (they start below every instance).
#include "kernel/fltobjects.h"
#include "kernel/ports.h"

#include <cstring>

#include "core/strings.h"
#include "core/text.h"
#include "registry/registry.h"

namespace kav::kernel {

// ---- Status and path conversions -------------------------------------------------------------

NTSTATUS StatusFromWin32(DWORD error) {
    // The table is searched from the top and the first match wins. ERROR_SUCCESS has its own row,
    // so a caller such as FltReissueSynchronousIo can pass a result's error code without testing
    // it first. Both "already exists" codes map to the same name collision status.
    static const struct {
        DWORD error;
        NTSTATUS status;
    } kMap[] = {
        {ERROR_SUCCESS, STATUS_SUCCESS},
        {ERROR_FILE_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND},
        {ERROR_PATH_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND},
        {ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
        {ERROR_INVALID_HANDLE, STATUS_INVALID_HANDLE},
        {ERROR_SHARING_VIOLATION, STATUS_SHARING_VIOLATION},
        {ERROR_FILE_EXISTS, STATUS_OBJECT_NAME_COLLISION},
        {ERROR_ALREADY_EXISTS, STATUS_OBJECT_NAME_COLLISION},
        {ERROR_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {ERROR_DISK_FULL, STATUS_DISK_FULL},
        {ERROR_DIR_NOT_EMPTY, STATUS_DIRECTORY_NOT_EMPTY},
        {ERROR_CANT_ACCESS_FILE, STATUS_IO_REPARSE_TAG_NOT_HANDLED},
        {ERROR_OPERATION_ABORTED, STATUS_CANCELLED},
        {ERROR_NOT_ENOUGH_MEMORY, STATUS_NO_MEMORY},
        {ERROR_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
        {ERROR_DIRECTORY, STATUS_NOT_A_DIRECTORY},
        {ERROR_NOT_SAME_DEVICE, STATUS_NOT_SAME_DEVICE},
        {ERROR_INVALID_NAME, STATUS_OBJECT_NAME_INVALID},
        {ERROR_BAD_NETPATH, STATUS_BAD_NETWORK_PATH},
    };
    for (const auto& m : kMap)
        if (m.error == error) return m.status;
    // An error without a row still has to come out as a failure, so it gets the generic one. Add a
    // row when a caller needs to tell a new error apart.
    return STATUS_UNSUCCESSFUL;
}

// Maps a status to a Win32 error, with ERROR_SUCCESS reserved for STATUS_SUCCESS. The two reparse
// statuses are handled before the system's own conversion, so both give ERROR_CANT_ACCESS_FILE,
// which StatusFromWin32 turns back into STATUS_IO_REPARSE_TAG_NOT_HANDLED.
DWORD Win32FromStatus(NTSTATUS status) {
    if (status == STATUS_SUCCESS) return ERROR_SUCCESS;
    if (status == STATUS_REPARSE || status == STATUS_IO_REPARSE_TAG_NOT_HANDLED)
        return ERROR_CANT_ACCESS_FILE;
    DWORD e = RtlNtStatusToDosError(status);
    // A zero from the conversion would read as success for a status that was not STATUS_SUCCESS,
    // so it becomes a general failure.
    return e ? e : ERROR_GEN_FAILURE;
}

bool WindowsPathOf(CKernel& kernel, std::u16string_view name, std::u16string& path) {
    for (std::u16string_view prefix : {u"\\??\\", u"\\DosDevices\\", u"\\\\?\\"}) {
        if (name.size() >= prefix.size() && kav::core::EqualNoCase(name.substr(0, prefix.size()), prefix)) {
            path = std::u16string(name.substr(prefix.size()));
            // After the prefix a drive letter and colon must follow. "\\?\UNC\server\share" leaves
            // "UNC\server\share", whose second character is not a colon, so the call fails here
            // without trying the volumes, although path has already been written.
            return path.size() >= 2 && path[1] == u':';
        }
    }
    if (name.size() >= 2 && name[1] == u':') {
        path = std::u16string(name);
        return true;
    }
    for (PFLT_VOLUME v : kernel.Volumes()) {
        const std::u16string& d = v->device;
        // The match must end at the end of the name or at a backslash. Without that test
        // "\Device\V1" would also claim "\Device\V10\a".
        if (name.size() >= d.size() && kav::core::EqualNoCase(name.substr(0, d.size()), d) &&
            (name.size() == d.size() || name[d.size()] == u'\\')) {
            // Skips the device name and the backslash after it, because the volume's root supplies
            // its own. A name that is just the device has nothing after it, so the start is
            // clamped to the name's length; substr would throw on a larger one. The path is then
            // the root alone.
            std::u16string rest(name.substr(std::min(name.size(), d.size() + 1)));
            path = v->root + rest;
            return true;
        }
    }
    return false;
}

// Puts a path into the "\\?\" form, which Win32 takes without its usual path rewriting and length
// limit. "C:\a" becomes "\\?\C:\a" and "\\server\share" becomes "\\?\UNC\server\share". The
// verbatim test comes first because such a path also begins with two backslashes and would
// otherwise be taken for a network name.
std::u16string VerbatimPathOf(const std::u16string& path) {
    if (path.compare(0, 4, u"\\\\?\\") == 0) return path;
    if (path.compare(0, 2, u"\\\\") == 0) return u"\\\\?\\UNC\\" + path.substr(2);
    return u"\\\\?\\" + path;
}

// The reverse of the volume lookup in WindowsPathOf: the root is cut off and the device name put
// in its place, so "C:\dir\a" under root "C:\" becomes "\Device\V1\dir\a" for a device
// "\Device\V1". A path on no known volume comes back unchanged, and one shorter than the root,
// such as "C:", gives the device name with a trailing backslash.
std::u16string DevicePathOf(CKernel& kernel, const std::u16string& path) {
    PFLT_VOLUME v = kernel.VolumeOfPath(path);
    if (!v) return path;
    return v->device + u"\\" + path.substr(std::min(path.size(), v->root.size()));
}

// Follows the file object's Internal pointer back to the record that holds it. A null file object
// gives a null record, which the exported functions below test together with their other
// arguments.
FileObjectRecord* RecordOf(PFILE_OBJECT fo) {
    return fo ? static_cast<FileObjectRecord*>(fo->Internal) : nullptr;
}

namespace {

// Finds the kernel through the filter's own machine and not through the current thread, so it
// works for a filter whichever machine the caller runs on.
CKernel* KernelOfFilter(PFLT_FILTER filter) {
    return filter ? KernelOf(*filter->machine) : nullptr;
}

// ---- Contexts: a header before the driver's bytes ---------------------------------------------

constexpr ULONG kContextMagic = 0x78746e43;  // "Cntx"

}  // namespace

// Sits directly in front of the bytes a driver sees as its context. The 16-byte alignment makes
// the header's size a multiple of 16, so the driver's part starts as well aligned as the block
// itself. The registration pointer refers into the filter's contexts vector, which therefore must
// not grow or shrink while contexts exist.
struct alignas(16) ContextHeader {
    ULONG magic;
    FLT_CONTEXT_TYPE type;
    std::atomic<LONG> references;
    PFLT_FILTER filter;
    const FLT_CONTEXT_REGISTRATION* registration;
    bool deleted;
    SIZE_T size;  // the driver's bytes, so that waitables inside them are forgotten at free
};

namespace {

// Steps back from the driver's pointer to the header in front of it. This holds only for pointers
// that FltAllocateContext returned, not for addresses inside a context.
ContextHeader* HeaderOf(PFLT_CONTEXT context) {
    return static_cast<ContextHeader*>(context) - 1;
}

// Drops one reference and, with the last one, runs the driver's cleanup callback and frees the
// block. The callback runs on the caller's thread, so callers collect contexts under an instance's
// lock and release them after letting go of it; a callback that came back for the same lock would
// otherwise block on it.
void ReleaseContext(PFLT_CONTEXT context) {
    if (!context) return;
    ContextHeader* h = HeaderOf(context);
    if (h->magic != kContextMagic) return;
    if (--h->references > 0) return;
    // The callback comes before the teardown, while the driver's bytes are still intact and it can
    // free what they point to.
    if (h->registration && h->registration->ContextCleanupCallback)
        h->registration->ContextCleanupCallback(context, h->type);
    ForgetDispatcherObjects(context, h->size);
    h->magic = 0;
    // The header was built with placement new in a calloc block, so it is destroyed by hand and
    // the block goes back with free, not delete.
    h->~ContextHeader();
    std::free(h);
}

// Sets the context an object holds (instance, stream or open) under the instance's lock.
NTSTATUS SetContext(PFLT_CONTEXT& slot, FLT_SET_CONTEXT_OPERATION operation, PFLT_CONTEXT newContext,
                    PFLT_CONTEXT* oldContext, std::vector<PFLT_CONTEXT>& toRelease) {
    // The reference count covers both the slot and the callers. A new context has one reference
    // from FltAllocateContext; storing it adds one for the slot, making two, and the caller still
    // has to release its own. An old context returned to the caller gets a reference too, which
    // the caller must release.
    if (oldContext) *oldContext = nullptr;
    if (slot) {
        // The existing context stays and the new one gains no reference, so it still belongs to
        // the caller alone, who has to release it.
        if (operation == FLT_SET_CONTEXT_KEEP_IF_EXISTS) {
            if (oldContext) {
                HeaderOf(slot)->references++;
                *oldContext = slot;
            }
            return STATUS_FLT_CONTEXT_ALREADY_DEFINED;
        }
        if (oldContext) {
            HeaderOf(slot)->references++;
            *oldContext = slot;
        }
        // The slot's reference to the old context is not dropped here, because the instance's lock
        // is held and the cleanup callback might run. The caller releases the list once it is out
        // of the lock. If the old context was also returned, its count goes up by one and down by
        // one, and the slot's reference has in effect moved to the caller.
        toRelease.push_back(slot);
    }
    HeaderOf(newContext)->references++;
    slot = newContext;
    return STATUS_SUCCESS;
}

// ---- Names ------------------------------------------------------------------------------------

struct NameRecord {
    FLT_FILE_NAME_INFORMATION info{};  // first: the pointer handed out names this record
    std::atomic<LONG> references{1};
    std::u16string name;
};

// A view into s with its length in bytes and no terminator. The string must outlive the result and
// stay unmodified. A USHORT holds at most 32767 characters' worth of bytes.
UNICODE_STRING Slice(const std::u16string& s, size_t from, size_t count) {
    return UNICODE_STRING{static_cast<USHORT>(count * sizeof(WCHAR)),
                          static_cast<USHORT>(count * sizeof(WCHAR)), const_cast<PWSTR>(s.data() + from)};
}

// Builds a name record whose parts are slices of one device path. For device "\Device\V1" and
// "C:\dir\a.txt:s" the name is "\Device\V1\dir\a.txt:s": Volume is "\Device\V1", ParentDir
// "\dir\", FinalComponent "a.txt:s", Extension "txt" and Stream ":s". The record starts with one
// reference, which the caller gives back through FltReleaseFileNameInformation.
PFLT_FILE_NAME_INFORMATION MakeName(CKernel& kernel, const std::u16string& windowsPath,
                                    FLT_FILE_NAME_OPTIONS options) {
    auto* r = new NameRecord;
    PFLT_VOLUME v = kernel.VolumeOfPath(windowsPath);
    r->name = DevicePathOf(kernel, windowsPath);
    // The slices below point into the string inside the heap record, not into a local copy, so
    // they stay valid as long as the record does. Nothing may change r->name after this point.
    const std::u16string& n = r->name;
    // Without a volume DevicePathOf leaves the path as it was, so Volume is empty and ParentDir
    // starts at the first character.
    size_t volumeLength = v ? v->device.size() : 0;
    r->info.Size = sizeof(FLT_FILE_NAME_INFORMATION);
    r->info.Format = options & FLT_VALID_FILE_NAME_FORMATS;
    r->info.Name = Slice(n, 0, n.size());
    r->info.Volume = Slice(n, 0, volumeLength);
    size_t lastSlash = n.rfind(u'\\');
    size_t finalStart = lastSlash == std::u16string::npos ? 0 : lastSlash + 1;
    // A stream name follows a colon in the final component.
    size_t colon = n.find(u':', finalStart);
    size_t finalEnd = colon == std::u16string::npos ? n.size() : colon;
    r->info.FinalComponent = Slice(n, finalStart, n.size() - finalStart);
    r->info.Stream = colon == std::u16string::npos ? UNICODE_STRING{} : Slice(n, colon, n.size() - colon);
    // The search for the dot starts at the end of the file part and goes backwards, so a dot
    // inside a stream name is not taken. In the example above the dot is at 16 and the colon at
    // 20, which gives 20 - 16 - 1 = 3 characters. A dot before finalStart belongs to a folder and
    // means there is no extension.
    size_t dot = n.rfind(u'.', finalEnd);
    r->info.Extension = dot != std::u16string::npos && dot >= finalStart
                            ? Slice(n, dot + 1, finalEnd - dot - 1)
                            : UNICODE_STRING{0, 0, nullptr};
    // The parent folder keeps both its leading and its trailing backslash. In the example it runs
    // from 10, the end of the volume, to 15, the start of the final component.
    r->info.ParentDir = finalStart > volumeLength ? Slice(n, volumeLength, finalStart - volumeLength)
                                                  : UNICODE_STRING{0, 0, nullptr};
    r->info.NamesParsed = FLTFL_FILE_NAME_PARSED_FINAL_COMPONENT | FLTFL_FILE_NAME_PARSED_EXTENSION |
                          FLTFL_FILE_NAME_PARSED_STREAM | FLTFL_FILE_NAME_PARSED_PARENT_DIR;
    return &r->info;
}

// The long, on-disk form of a path: each existing component as the folder stores it (short
// names expanded, case as created); the part that does not exist stays as given.
std::u16string Normalized(const std::u16string& given) {
    // A named stream's name follows its file's, normalized: ":stream" as opened.
    const size_t last = given.rfind(u'\\');
    const size_t colon = last == std::u16string::npos ? std::u16string::npos : given.find(u':', last + 1);
    // Looking for the colon after the last backslash keeps the drive's own colon out of it. The
    // part passed on has no colon there any more, so the recursion goes one level deep.
    if (colon != std::u16string::npos) return Normalized(given.substr(0, colon)) + given.substr(colon);
    const std::u16string& path = given;
    CKernelIoScope scope;
    CKernel* kernel = CurrentKernel();
    PFLT_VOLUME v = kernel ? kernel->VolumeOfPath(path) : nullptr;
    // A path on no known volume, or one that is no longer than the root, has no components to look
    // up.
    if (!v || path.size() <= v->root.size()) return path;
    // The root's last character is dropped because the loop puts a backslash in front of each
    // component it appends. Root "C:\" gives "C:" here, while pos starts at 3, just after the
    // root.
    std::u16string out = v->root.substr(0, v->root.size() - 1);
    size_t pos = v->root.size();
    // Looks up one component at a time below the part already normalized. For "C:\PROGRA~1\x\y"
    // the first lookup may return "Program Files", so out becomes "C:\Program Files" and pos moves
    // to 12. When the last component has been found, pos ends one past the path's length and the
    // loop stops.
    while (pos <= path.size()) {
        size_t end = path.find(u'\\', pos);
        if (end == std::u16string::npos) end = path.size();
        std::u16string component = path.substr(pos, end - pos);
        WIN32_FIND_DATAW data;
        HANDLE find = component.empty() ? INVALID_HANDLE_VALUE
                                        : FindFirstFileW((out + u"\\" + component).c_str(), &data);
        // A component that is not there ends the walk, since nothing below it can exist. Starting
        // the rest at pos - 1 keeps its backslash: with "x" missing in the example the result is
        // "C:\Program Files\x\y". A trailing backslash gives an empty component and is kept the
        // same way.
        if (find == INVALID_HANDLE_VALUE) return out + path.substr(pos - 1);
        FindClose(find);
        out += u"\\";
        out += data.cFileName;
        pos = end + 1;
    }
    return out;
}

// ---- File operations issued by filters ---------------------------------------------------------

// A handle to an open for one call, in the calling process's table; the open's handle count
// goes back without a close.
class CTempHandle {
public:
    // The handle grants full access whatever access the open itself was requested with. Get
    // returns null when there is no current process or no object.
    explicit CTempHandle(const std::shared_ptr<kav::core::KObject>& object) {
        m_process = kav::core::CurrentProcess();
        if (m_process && object)
            m_handle = m_process->m_handles.Insert(object, GENERIC_ALL | FILE_ALL_ACCESS, false);
    }
    ~CTempHandle() {
        if (!m_handle) return;
        // Uses the process remembered by the constructor, since the handle value means something
        // only in that process's table. Remove hands the object back so that its count can be
        // lowered here.
        if (auto o = m_process->m_handles.Remove(m_handle)) --o->m_handleCount;
    }
    HANDLE Get() const { return m_handle; }

private:
    kav::core::KProcess* m_process = nullptr;
    HANDLE m_handle = nullptr;
};

// The open behind a file object; path operations' file objects open the path when asked.
std::shared_ptr<kav::core::KObject> OpenOf(FileObjectRecord* r) {
    if (!r) return nullptr;
    if (r->open) return r->open;
    CKernelIoScope scope;
    kav::files::FileCreateRequest request;
    request.path = VerbatimPathOf(r->Path());
    // Attribute access with full sharing lets the file be opened next to other users of it. Backup
    // semantics allow a folder to be opened, and the reparse flag opens a link itself and not its
    // target.
    request.desiredAccess = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    request.shareMode = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    request.disposition = OPEN_EXISTING;
    request.flagsAndAttributes = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    kav::files::FileCreateResult result;
    kav::core::CMachine* m = kav::core::CurrentMachine();
    if (!m || kav::files::FileSystemCreate(*m, request, result) != ERROR_SUCCESS) return nullptr;
    r->open = result.object;
    return r->open;
}

// Maps the native create dispositions to the Win32 ones. Zero is not a valid Win32 disposition, so
// it can stand for an unknown value, which FltCreateFileEx2 turns into STATUS_INVALID_PARAMETER.
DWORD CreateDispositionToWin32(ULONG disposition) {
    switch (disposition) {
        case FILE_OPEN:
            return OPEN_EXISTING;
        case FILE_CREATE:
            return CREATE_NEW;
        case FILE_OPEN_IF:
            return OPEN_ALWAYS;
        case FILE_OVERWRITE:
            return TRUNCATE_EXISTING;
        case FILE_OVERWRITE_IF:
        case FILE_SUPERSEDE:
            return CREATE_ALWAYS;
        default:
            return 0;
    }
}

// A create reissued from a work item is checked against the opener's token, not the worker's:
// the worker thread takes the opener's effective token for the call. The opener is parked
// meanwhile, so its tokens do not change under us.
class CActAsRequestor {
public:
    explicit CActAsRequestor(PFLT_CALLBACK_DATA data) {
        auto* opener = reinterpret_cast<kav::core::KThread*>(data->Thread);
        m_self = kav::core::CurrentThread();
        // On the opener's own thread the right token is already in place, and without both threads
        // there is nothing to exchange. The destructor then leaves the token alone.
        if (!opener || !m_self || opener == m_self) return;
        m_saved = m_self->m_token;
        // The effective token is the thread's own if it has one, as during impersonation, and
        // otherwise its process's. The saved token may be null, and the destructor puts that back
        // as well.
        m_self->m_token = opener->m_token ? opener->m_token : opener->Process().m_token;
        m_active = true;
    }
    ~CActAsRequestor() {
        if (m_active) m_self->m_token = m_saved;
    }

private:
    kav::core::KThread* m_self = nullptr;
    std::shared_ptr<kav::core::KObject> m_saved;
    bool m_active = false;
};

// Guards the set below and the reference counts that DereferenceFileObject lowers.
std::mutex& KernelObjectsLock() {
    static std::mutex lock;
    return lock;
}
std::set<FileObjectRecord*>& KernelFileObjects() {
    // Allocated once and not destroyed, so it can still be used by code that runs while the
    // program's static objects are being torn down.
    static auto* set = new std::set<FileObjectRecord*>;
    return *set;
}

}  // namespace

// Empties the three places where an instance keeps contexts under its lock and releases them
// afterwards, so no cleanup callback runs with the lock held. Each slot owned one reference, so a
// context stored in several of them appears in the list as many times. A second call finds nothing
// to do.
void ReleaseInstanceContexts(PFLT_INSTANCE instance) {
    std::vector<PFLT_CONTEXT> release;
    {
        std::lock_guard<std::mutex> g(instance->lock);
        if (instance->context) release.push_back(instance->context);
        instance->context = nullptr;
        for (auto& [k, c] : instance->streamContexts) release.push_back(c);
        instance->streamContexts.clear();
        for (auto& [k, c] : instance->handleContexts) release.push_back(c);
        instance->handleContexts.clear();
    }
    for (PFLT_CONTEXT c : release) ReleaseContext(c);
}

// Drops a reference if the object is a file object that FltCreateFileEx2 handed out, and returns
// whether it was. Callers hold the address of the record's fo member while the set holds the
// record's address, so the lookup relies on fo lying at the start of the record.
bool DereferenceFileObject(PVOID object) {
    auto* r = static_cast<FileObjectRecord*>(object);
    {
        std::lock_guard<std::mutex> g(KernelObjectsLock());
        // The address is looked up before anything is read through it, because the object may be
        // of quite another kind. False tells the caller that it is not one of these.
        if (!KernelFileObjects().count(r)) return false;
        if (--r->references > 0) return true;
        KernelFileObjects().erase(r);
    }
    // The record left the set under the lock, so no other caller can find it, and deleting it can
    // wait until the lock is free.
    delete r;
    return true;
}

}  // namespace kav::kernel

using namespace kav::kernel;

extern "C" {

// ---- Registration ------------------------------------------------------------------------------

NTSTATUS FLTAPI FltRegisterFilter(PDRIVER_OBJECT Driver, const FLT_REGISTRATION* Registration,
                                  PFLT_FILTER* RetFilter) {
    if (!Driver || !Registration || !RetFilter) return STATUS_INVALID_PARAMETER;
    *RetFilter = nullptr;
    // The high byte of the version is the major number, so 0x0203 passes because 0x0203 >> 8 is 2.
    // The structure must reach at least as far as the name callbacks at its end, which may be
    // absent.
    if ((Registration->Version >> 8) != 2 ||
        Registration->Size < FIELD_OFFSET(FLT_REGISTRATION, GenerateFileNameCallback))
        return STATUS_INVALID_PARAMETER;
    CKernel* kernel = CurrentKernel();
    if (!kernel) return STATUS_FLT_NOT_INITIALIZED;
    auto filter = std::make_unique<_FLT_FILTER>();
    filter->machine = &kernel->Machine();
    filter->driver = Driver;
    std::u16string driverName(Driver->DriverName.Buffer ? Driver->DriverName.Buffer : u"",
                              Driver->DriverName.Length / sizeof(WCHAR));
    // Keeps what follows the last backslash, so "\Driver\abc" gives "abc". Without a backslash
    // rfind returns npos, and adding one wraps to 0, which keeps the whole name. FltAttachVolume
    // builds the default instance name and the registry key from it.
    filter->service = driverName.substr(driverName.rfind(u'\\') + 1);
    filter->registration = *Registration;
    for (auto* op = Registration->OperationRegistration; op && op->MajorFunction != IRP_MJ_OPERATION_END;
         ++op) {
        // The pre and post tables are indexed by the major function, so larger codes have to be
        // skipped before they are used as an index. If a code is listed twice, the later entry
        // stays in the tables.
        if (op->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) continue;  // fast-I/O and section pseudo-operations
        filter->operations.push_back(*op);
        filter->pre[op->MajorFunction] = op->PreOperation;
        filter->post[op->MajorFunction] = op->PostOperation;
    }
    for (auto* c = Registration->ContextRegistration; c && c->ContextType != FLT_CONTEXT_END; ++c)
        filter->contexts.push_back(*c);
    *RetFilter = filter.get();
    // From here the filter is a plain pointer known to the kernel and the driver.
    // FltUnregisterFilter takes it off the kernel's list and deletes it.
    kernel->AddFilter(filter.release());
    return STATUS_SUCCESS;
}

NTSTATUS FLTAPI FltStartFiltering(PFLT_FILTER Filter) {
    if (!Filter) return STATUS_INVALID_PARAMETER;
    // FltAttachVolume refuses a filter until this is set.
    Filter->started = true;
    return STATUS_SUCCESS;
}

VOID FLTAPI FltUnregisterFilter(PFLT_FILTER Filter) {
    if (!Filter) return;
    CKernel* kernel = KernelOfFilter(Filter);
    // Set first, so that FltAttachVolume turns new instances away while the existing ones are
    // being torn down.
    Filter->unloading = true;
    // Its clients are disconnected first, as the filter manager does before the teardown.
    ports::OnFilterUnregistering(Filter);
    // The active instances are copied under the lock and torn down without it, because the
    // driver's callbacks may call functions that take the filter's lock themselves.
    std::vector<_FLT_INSTANCE*> instances;
    {
        std::lock_guard<std::mutex> g(Filter->lock);
        for (auto& i : Filter->instances)
            if (i->active) instances.push_back(i.get());
    }
    for (_FLT_INSTANCE* i : instances) {
        FLT_RELATED_OBJECTS objects{sizeof(FLT_RELATED_OBJECTS), 0, Filter, i->volume, i, nullptr, nullptr};
        if (Filter->registration.InstanceTeardownStartCallback)
            Filter->registration.InstanceTeardownStartCallback(&objects,
                                                               FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD);
        // The instance leaves the kernel's list between the two callbacks, so the driver hears of
        // the teardown before it and of its completion after it. Its contexts go last, which lets
        // both callbacks still use them.
        i->active = false;
        if (kernel) kernel->RemoveInstance(i);
        if (Filter->registration.InstanceTeardownCompleteCallback)
            Filter->registration.InstanceTeardownCompleteCallback(&objects,
                                                                  FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD);
        ReleaseInstanceContexts(i);
    }
    // Operations still passing its instances hold the filter, as do its work items.
    for (long n = Filter->inFlight.load(); n != 0; n = Filter->inFlight.load()) Filter->inFlight.wait(n);
    if (kernel) {
        std::unique_lock<std::mutex> g(kernel->m_workLock);
        // Workers lower pendingWork and notify under this same lock, so the wake-up cannot slip in
        // between the test and the sleep. When the wait ends, the last worker is done with the
        // filter and it can be deleted.
        kernel->m_workDone.wait(g, [&] { return Filter->pendingWork.load() == 0; });
        kernel->RemoveFilter(Filter);
    }
    delete Filter;
}

// ---- Volumes and instances ----------------------------------------------------------------------

NTSTATUS FLTAPI FltGetVolumeFromName(PFLT_FILTER Filter, PCUNICODE_STRING VolumeName,
                                     PFLT_VOLUME* RetVolume) {
    if (!Filter || !VolumeName || !RetVolume) return STATUS_INVALID_PARAMETER;
    CKernel* kernel = KernelOfFilter(Filter);
    *RetVolume = kernel
                     ? kernel->VolumeByName(std::u16string_view(VolumeName->Buffer, VolumeName->Length / 2))
                     : nullptr;
    return *RetVolume ? STATUS_SUCCESS : STATUS_FLT_VOLUME_NOT_FOUND;
}

NTSTATUS FLTAPI FltAttachVolume(PFLT_FILTER Filter, PFLT_VOLUME Volume, PCUNICODE_STRING InstanceName,
                                PFLT_INSTANCE* RetInstance) {
    if (RetInstance) *RetInstance = nullptr;
    if (!Filter || !Volume) return STATUS_INVALID_PARAMETER;
    if (!Filter->started || Filter->unloading) return STATUS_FLT_FILTER_NOT_READY;
    CKernel* kernel = KernelOfFilter(Filter);
    // Without a name the instance is called after the service: service "abc" gives "abc Instance",
    // and its altitude is read from "Services\abc\Instances\abc Instance".
    std::u16string name = InstanceName && InstanceName->Buffer
                              ? std::u16string(InstanceName->Buffer, InstanceName->Length / sizeof(WCHAR))
                              : Filter->service + u" Instance";
    auto instance = std::make_unique<_FLT_INSTANCE>();
    instance->filter = Filter;
    instance->volume = Volume;
    instance->name = name;
    // The altitude comes from the driver's service key, as the installation wrote it.
    std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + Filter->service + u"\\Instances\\" + name;
    // The buffer holds 31 characters and the terminator. If the value is missing, not a string or
    // too long, the instance keeps the altitude it was constructed with. The conversion stops at
    // the first character that is not a digit, so "385000.5" gives 385000.
    WCHAR altitude[32] = {};
    DWORD bytes = sizeof(altitude);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"Altitude", RRF_RT_REG_SZ, nullptr, altitude,
                     &bytes) == ERROR_SUCCESS)
        instance->altitude =
            static_cast<ULONG>(std::strtoul(kav::core::Utf16To8(altitude).c_str(), nullptr, 10));
    // The raw pointer is taken before the unique_ptr moves into the filter's list. The move does
    // not relocate the instance, so the pointer stays valid.
    _FLT_INSTANCE* raw = instance.get();
    {
        std::lock_guard<std::mutex> g(Filter->lock);
        // Only active instances count, so a name can be used again on a volume after a detach. The
        // test and the insertion share one lock hold, so the list cannot change between them.
        for (auto& i : Filter->instances)
            if (i->active && i->volume == Volume && kav::core::EqualNoCase(i->name, name))
                return STATUS_FLT_INSTANCE_NAME_COLLISION;
        Filter->instances.push_back(std::move(instance));
    }
    NTSTATUS status = STATUS_SUCCESS;
    // The driver's setup callback sees the instance already in the filter's list but not yet
    // active, and runs without the filter's lock. It may set contexts on the instance, for
    // example.
    if (Filter->registration.InstanceSetupCallback) {
        FLT_RELATED_OBJECTS objects{sizeof(FLT_RELATED_OBJECTS), 0, Filter, Volume, raw, nullptr, nullptr};
        status = Filter->registration.InstanceSetupCallback(&objects, FLTFL_INSTANCE_SETUP_MANUAL_ATTACHMENT,
                                                            FILE_DEVICE_DISK_FILE_SYSTEM, Volume->fsType);
    }
    if (!NT_SUCCESS(status)) {
        // Contexts that the setup callback stored before refusing would otherwise keep their
        // references. The driver's own failure code is replaced by STATUS_FLT_DO_NOT_ATTACH, and
        // the instance stays inactive.
        ReleaseInstanceContexts(raw);
        return STATUS_FLT_DO_NOT_ATTACH;
    }
    raw->active = true;
    kernel->AddInstance(raw);
    if (RetInstance) *RetInstance = raw;
    return STATUS_SUCCESS;
}

NTSTATUS FLTAPI FltDetachVolume(PFLT_FILTER Filter, PFLT_VOLUME Volume, PCUNICODE_STRING InstanceName) {
    if (!Filter || !Volume) return STATUS_INVALID_PARAMETER;
    std::u16string name = InstanceName && InstanceName->Buffer
                              ? std::u16string(InstanceName->Buffer, InstanceName->Length / sizeof(WCHAR))
                              : std::u16string();
    _FLT_INSTANCE* instance = nullptr;
    {
        std::lock_guard<std::mutex> g(Filter->lock);
        // An empty name matches any active instance on the volume. The loop has no break, so of
        // several matches the last one attached is chosen.
        for (auto& i : Filter->instances)
            if (i->active && i->volume == Volume && (name.empty() || kav::core::EqualNoCase(i->name, name)))
                instance = i.get();
    }
    if (!instance) return STATUS_FLT_INSTANCE_NOT_FOUND;
    FLT_RELATED_OBJECTS objects{sizeof(FLT_RELATED_OBJECTS), 0, Filter, Volume, instance, nullptr, nullptr};
    // The driver may refuse a manual detach, and it is asked before anything has changed.
    // Unloading the filter does not ask this question.
    if (Filter->registration.InstanceQueryTeardownCallback &&
        !NT_SUCCESS(Filter->registration.InstanceQueryTeardownCallback(&objects, 0)))
        return STATUS_FLT_DO_NOT_DETACH;
    // The exchange lets a single caller through. If two threads detach the same instance, the
    // second sees false and returns, so the teardown callbacks run once.
    if (!instance->active.exchange(false)) return STATUS_FLT_DELETING_OBJECT;
    if (Filter->registration.InstanceTeardownStartCallback)
        Filter->registration.InstanceTeardownStartCallback(&objects, FLTFL_INSTANCE_TEARDOWN_MANUAL);
    if (CKernel* kernel = KernelOfFilter(Filter)) kernel->RemoveInstance(instance);
    if (Filter->registration.InstanceTeardownCompleteCallback)
        Filter->registration.InstanceTeardownCompleteCallback(&objects, FLTFL_INSTANCE_TEARDOWN_MANUAL);
    ReleaseInstanceContexts(instance);
    return STATUS_SUCCESS;
}

// Copies the device name without a terminator; Length marks its end. A caller can pass a null
// VolumeName first to learn the size in bytes: the call then fails with STATUS_BUFFER_TOO_SMALL
// but has filled in BufferSizeNeeded.
NTSTATUS FLTAPI FltGetVolumeName(PFLT_VOLUME Volume, PUNICODE_STRING VolumeName, PULONG BufferSizeNeeded) {
    if (!Volume) return STATUS_INVALID_PARAMETER;
    ULONG bytes = static_cast<ULONG>(Volume->device.size() * sizeof(WCHAR));
    if (BufferSizeNeeded) *BufferSizeNeeded = bytes;
    if (!VolumeName) return STATUS_BUFFER_TOO_SMALL;
    if (VolumeName->MaximumLength < bytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(VolumeName->Buffer, Volume->device.data(), bytes);
    VolumeName->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS FLTAPI FltGetVolumeGuidName(PFLT_VOLUME Volume, PUNICODE_STRING VolumeGuidName,
                                     PULONG BufferSizeNeeded) {
    if (!Volume) return STATUS_INVALID_PARAMETER;
    ULONG bytes = static_cast<ULONG>(Volume->guid.size() * sizeof(WCHAR));
    if (BufferSizeNeeded) *BufferSizeNeeded = bytes;
    if (!VolumeGuidName || VolumeGuidName->MaximumLength < bytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(VolumeGuidName->Buffer, Volume->guid.data(), bytes);
    VolumeGuidName->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// FltObject may be a volume or an instance and carries no mark of its kind, so it is compared with
// the known volumes by address. Whatever is not among them is read as an instance, so no other
// kind of object may be passed.
NTSTATUS FLTAPI FltIsVolumeWritable(PVOID FltObject, PBOOLEAN IsWritable) {
    if (!FltObject || !IsWritable) return STATUS_INVALID_PARAMETER;
    CKernel* kernel = CurrentKernel();
    PFLT_VOLUME volume = nullptr;
    if (kernel)
        for (PFLT_VOLUME v : kernel->Volumes())
            if (v == FltObject) volume = v;
    if (!volume) volume = static_cast<PFLT_INSTANCE>(FltObject)->volume;
    *IsWritable = volume->writable ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

NTSTATUS FLTAPI FltGetVolumeFromInstance(PFLT_INSTANCE Instance, PFLT_VOLUME* RetVolume) {
    if (!Instance || !RetVolume) return STATUS_INVALID_PARAMETER;
    *RetVolume = Instance->volume;
    return STATUS_SUCCESS;
}

NTSTATUS FLTAPI FltGetFilterFromInstance(PFLT_INSTANCE Instance, PFLT_FILTER* RetFilter) {
    if (!Instance || !RetFilter) return STATUS_INVALID_PARAMETER;
    *RetFilter = Instance->filter;
    return STATUS_SUCCESS;
}

// Volumes live as long as the machine and instances as long as their filter; references only
// have to balance.
VOID FLTAPI FltObjectDereference(PVOID) {}
NTSTATUS FLTAPI FltObjectReference(PVOID FltObject) {
    return FltObject ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// ---- Contexts ---------------------------------------------------------------------------------------

NTSTATUS FLTAPI FltAllocateContext(PFLT_FILTER Filter, FLT_CONTEXT_TYPE ContextType, SIZE_T ContextSize,
                                   POOL_TYPE, PFLT_CONTEXT* ReturnedContext) {
    if (!Filter || !ReturnedContext) return STATUS_INVALID_PARAMETER;
    *ReturnedContext = nullptr;
    const FLT_CONTEXT_REGISTRATION* reg = nullptr;
    // A registration fits if its type matches and its size is variable, equal, or an upper limit
    // through the flag. With Size 64, a request for 40 bytes needs the flag, while one for 64 does
    // not. If several fit, the last one is used, and its cleanup callback goes with the context.
    for (const auto& c : Filter->contexts)
        if (c.ContextType == ContextType &&
            (c.Size == FLT_VARIABLE_SIZED_CONTEXTS || c.Size == ContextSize ||
             (c.Flags & FLTFL_CONTEXT_REGISTRATION_NO_EXACT_SIZE_MATCH && ContextSize <= c.Size)))
            reg = &c;
    if (!reg) return STATUS_FLT_CONTEXT_ALLOCATION_NOT_FOUND;
    if (ContextType == FLT_TRANSACTION_CONTEXT) return STATUS_NOT_SUPPORTED;
    // One block holds the header and the driver's bytes, which start zeroed. The single reference
    // set below belongs to the caller.
    void* block = std::calloc(1, sizeof(ContextHeader) + ContextSize);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    auto* h = new (block) ContextHeader{kContextMagic, ContextType, {1}, Filter, reg, false, ContextSize};
    *ReturnedContext = h + 1;
    return STATUS_SUCCESS;
}

VOID FLTAPI FltReferenceContext(PFLT_CONTEXT Context) {
    if (Context) HeaderOf(Context)->references++;
}

VOID FLTAPI FltReleaseContext(PFLT_CONTEXT Context) {
    ReleaseContext(Context);
}

// Takes the context off whatever holds it; the holder's reference goes.
VOID FLTAPI FltDeleteContext(PFLT_CONTEXT Context) {
    if (!Context) return;
    PFLT_FILTER filter = HeaderOf(Context)->filter;
    std::vector<PFLT_CONTEXT> release;
    // The filter's lock is taken before an instance's. Code that needs both has to keep this
    // order, or two threads could block each other.
    std::lock_guard<std::mutex> g(filter->lock);
    for (auto& i : filter->instances) {
        std::lock_guard<std::mutex> il(i->lock);
        if (i->context == Context) {
            i->context = nullptr;
            release.push_back(Context);
        }
        for (auto it = i->streamContexts.begin(); it != i->streamContexts.end();)
            if (it->second == Context) {
                release.push_back(Context);
                it = i->streamContexts.erase(it);
            } else {
                ++it;
            }
        for (auto it = i->handleContexts.begin(); it != i->handleContexts.end();)
            if (it->second == Context) {
                release.push_back(Context);
                it = i->handleContexts.erase(it);
            } else {
                ++it;
            }
    }
    // One release for each slot that was cleared, made after the instance locks have been dropped.
    for (PFLT_CONTEXT c : release) ReleaseContext(c);
}

NTSTATUS FLTAPI FltSetInstanceContext(PFLT_INSTANCE Instance, FLT_SET_CONTEXT_OPERATION Operation,
                                      PFLT_CONTEXT NewContext, PFLT_CONTEXT* OldContext) {
    if (!Instance || !NewContext) return STATUS_INVALID_PARAMETER;
    std::vector<PFLT_CONTEXT> release;
    NTSTATUS st;
    {
        std::lock_guard<std::mutex> g(Instance->lock);
        st = SetContext(Instance->context, Operation, NewContext, OldContext, release);
    }
    for (PFLT_CONTEXT c : release) ReleaseContext(c);
    return st;
}

NTSTATUS FLTAPI FltGetInstanceContext(PFLT_INSTANCE Instance, PFLT_CONTEXT* Context) {
    if (!Instance || !Context) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(Instance->lock);
    *Context = Instance->context;
    if (!*Context) return STATUS_NOT_FOUND;
    // The reference is taken while the lock is held. Otherwise another thread could replace or
    // delete the context between the read and the increment and free it.
    HeaderOf(*Context)->references++;
    return STATUS_SUCCESS;
}

NTSTATUS FLTAPI FltSetStreamContext(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject,
                                    FLT_SET_CONTEXT_OPERATION Operation, PFLT_CONTEXT NewContext,
                                    PFLT_CONTEXT* OldContext) {
    FileObjectRecord* r = RecordOf(FileObject);
    if (!Instance || !r || !NewContext) return STATUS_INVALID_PARAMETER;
    if (!r->stream) return STATUS_NOT_SUPPORTED;  // a name that is not a file yet
    std::vector<PFLT_CONTEXT> release;
    NTSTATUS st;
    {
        std::lock_guard<std::mutex> g(Instance->lock);
        // The key is the file's id, so opens of the same file share one context within an
        // instance. The lookup creates an empty slot when there is none, and SetContext fills such
        // a slot in both modes, so no null entry stays in the map.
        st = SetContext(Instance->streamContexts[r->stream->fileId], Operation, NewContext, OldContext,
                        release);
    }
    for (PFLT_CONTEXT c : release) ReleaseContext(c);
    return st;
}

NTSTATUS FLTAPI FltGetStreamContext(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject, PFLT_CONTEXT* Context) {
    FileObjectRecord* r = RecordOf(FileObject);
    if (!Instance || !r || !Context) return STATUS_INVALID_PARAMETER;
    if (!r->stream) return STATUS_NOT_SUPPORTED;
    std::lock_guard<std::mutex> g(Instance->lock);
    auto it = Instance->streamContexts.find(r->stream->fileId);
    *Context = it == Instance->streamContexts.end() ? nullptr : it->second;
    if (!*Context) return STATUS_NOT_FOUND;
    HeaderOf(*Context)->references++;
    return STATUS_SUCCESS;
}

NTSTATUS FLTAPI FltSetStreamHandleContext(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject,
                                          FLT_SET_CONTEXT_OPERATION Operation, PFLT_CONTEXT NewContext,
                                          PFLT_CONTEXT* OldContext) {
    FileObjectRecord* r = RecordOf(FileObject);
    if (!Instance || !r || !NewContext) return STATUS_INVALID_PARAMETER;
    std::vector<PFLT_CONTEXT> release;
    NTSTATUS st;
    {
        std::lock_guard<std::mutex> g(Instance->lock);
        // The key is the record of this one open, so two opens of a file have separate contexts.
        // No stream is needed, unlike for stream contexts.
        st = SetContext(Instance->handleContexts[r], Operation, NewContext, OldContext, release);
    }
    for (PFLT_CONTEXT c : release) ReleaseContext(c);
    return st;
}

NTSTATUS FLTAPI FltGetStreamHandleContext(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject,
                                          PFLT_CONTEXT* Context) {
    FileObjectRecord* r = RecordOf(FileObject);
    if (!Instance || !r || !Context) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(Instance->lock);
    auto it = Instance->handleContexts.find(r);
    *Context = it == Instance->handleContexts.end() ? nullptr : it->second;
    if (!*Context) return STATUS_NOT_FOUND;
    HeaderOf(*Context)->references++;
    return STATUS_SUCCESS;
}

// ---- Callback data ------------------------------------------------------------------------------

VOID FLTAPI FltSetCallbackDataDirty(PFLT_CALLBACK_DATA Data) {
    Data->Flags |= FLTFL_CALLBACK_DATA_DIRTY;
}
VOID FLTAPI FltClearCallbackDataDirty(PFLT_CALLBACK_DATA Data) {
    Data->Flags &= ~FLTFL_CALLBACK_DATA_DIRTY;
}
BOOLEAN FLTAPI FltIsCallbackDataDirty(PFLT_CALLBACK_DATA Data) {
    return (Data->Flags & FLTFL_CALLBACK_DATA_DIRTY) ? TRUE : FALSE;
}

ULONG FLTAPI FltGetRequestorProcessId(PFLT_CALLBACK_DATA CallbackData) {
    return CallbackData ? RecordOf(CallbackData)->requestorPid : 0;
}

PEPROCESS FLTAPI FltGetRequestorProcess(PFLT_CALLBACK_DATA CallbackData) {
    return CallbackData ? reinterpret_cast<PEPROCESS>(RecordOf(CallbackData)->requestor) : nullptr;
}

VOID FLTAPI FltCompletePendedPostOperation(PFLT_CALLBACK_DATA CallbackData) {
    CallbackRecord* r = RecordOf(CallbackData);
    // The flag is set under the lock that belongs to the condition variable, so a waiter that
    // tests it under the same lock cannot miss the notification. Pended pre-operations are woken
    // through this function too.
    std::lock_guard<std::mutex> g(r->completeLock);
    r->completed = true;
    r->completeCv.notify_all();
}

VOID FLTAPI FltCompletePendedPreOperation(PFLT_CALLBACK_DATA CallbackData, FLT_PREOP_CALLBACK_STATUS, PVOID) {
    FltCompletePendedPostOperation(CallbackData);
}

// A create is opened again by the file system itself, on this thread, with the options the
// filter left in the callback data; the result replaces the create's.
VOID FLTAPI FltReissueSynchronousIo(PFLT_INSTANCE InitiatingInstance, PFLT_CALLBACK_DATA CallbackData) {
    CallbackRecord* r = RecordOf(CallbackData);
    // Only a create whose original request was kept can be repeated. Other operations are refused
    // through the status in the callback data, as the function returns nothing.
    if (!InitiatingInstance || CallbackData->Iopb->MajorFunction != IRP_MJ_CREATE || !r->createRequest) {
        CallbackData->IoStatus.Status = STATUS_NOT_SUPPORTED;
        return;
    }
    // Works on a copy, so the stored request keeps the flags it came with. Two options are carried
    // over from the callback data, and both can only add flags.
    kav::files::FileCreateRequest request = *r->createRequest;
    ULONG options = CallbackData->Iopb->Parameters.Create.Options;
    if (options & FILE_OPEN_REPARSE_POINT) request.flagsAndAttributes |= FILE_FLAG_OPEN_REPARSE_POINT;
    if (options & FILE_OPEN_FOR_BACKUP_INTENT) request.flagsAndAttributes |= FILE_FLAG_BACKUP_SEMANTICS;
    kav::files::FileCreateResult result;
    {
        // The block ends right after the create, so the thread has its own token back before the
        // result is handled.
        CKernelIoScope scope;
        CActAsRequestor requestor(CallbackData);
        kav::files::FileSystemCreate(*InitiatingInstance->filter->machine, request, result);
    }
    r->reissued = true;
    r->reissuedOpen = result.object;
    r->reissuedFileId = result.fileId;
    r->reissuedDirectory = result.directory;
    CallbackData->Flags |= FLTFL_CALLBACK_DATA_REISSUED_IO;
    // The reparse data described the earlier create, so it is cleared together with the pointer
    // the filter sees.
    r->tagData.clear();
    CallbackData->TagData = nullptr;
    // A reparse point that was not followed yields a status and a tag but no open, and the tag is
    // reported in Information. In the other case Information tells whether the file was there
    // before.
    if (result.status == STATUS_REPARSE && !result.object) {
        CallbackData->IoStatus.Status = STATUS_REPARSE;
        CallbackData->IoStatus.Information = result.reparseTag;
    } else {
        CallbackData->IoStatus.Status = StatusFromWin32(result.error);
        CallbackData->IoStatus.Information = result.existed ? FILE_OPENED : FILE_CREATED;
    }
}

// ---- Cancel-safe queue ------------------------------------------------------------------------------

constexpr ULONG kQueueEnabled = 1;

NTSTATUS FLTAPI FltCbdqInitialize(PFLT_INSTANCE Instance, PFLT_CALLBACK_DATA_QUEUE Cbdq,
                                  PFLT_CALLBACK_DATA_QUEUE_INSERT_IO CbdqInsertIo,
                                  PFLT_CALLBACK_DATA_QUEUE_REMOVE_IO CbdqRemoveIo,
                                  PFLT_CALLBACK_DATA_QUEUE_PEEK_NEXT_IO CbdqPeekNextIo,
                                  PFLT_CALLBACK_DATA_QUEUE_ACQUIRE CbdqAcquire,
                                  PFLT_CALLBACK_DATA_QUEUE_RELEASE CbdqRelease,
                                  PFLT_CALLBACK_DATA_QUEUE_COMPLETE_CANCELED_IO CbdqCompleteCanceledIo) {
    if (!Cbdq || !CbdqInsertIo || !CbdqRemoveIo || !CbdqPeekNextIo || !CbdqAcquire || !CbdqRelease ||
        !CbdqCompleteCanceledIo)
        return STATUS_INVALID_PARAMETER;
    // Clears the fields not set below. A queue starts enabled, so inserting works without a call
    // to FltCbdqEnable. The filter supplies both the storage and the lock through its callbacks;
    // the functions here call them in the right order.
    std::memset(Cbdq, 0, sizeof(*Cbdq));
    Cbdq->Flags = kQueueEnabled;
    Cbdq->Instance = Instance;
    Cbdq->InsertIo = CbdqInsertIo;
    Cbdq->RemoveIo = CbdqRemoveIo;
    Cbdq->PeekNextIo = CbdqPeekNextIo;
    Cbdq->Acquire = CbdqAcquire;
    Cbdq->Release = CbdqRelease;
    Cbdq->CompleteCanceledIo = CbdqCompleteCanceledIo;
    return STATUS_SUCCESS;
}

VOID FLTAPI FltCbdqEnable(PFLT_CALLBACK_DATA_QUEUE Cbdq) {
    KIRQL irql;
    Cbdq->Acquire(Cbdq, &irql);
    Cbdq->Flags |= kQueueEnabled;
    Cbdq->Release(Cbdq, irql);
}

// Stops new insertions only. Operations already in the queue stay there and can still be removed.
VOID FLTAPI FltCbdqDisable(PFLT_CALLBACK_DATA_QUEUE Cbdq) {
    KIRQL irql;
    Cbdq->Acquire(Cbdq, &irql);
    Cbdq->Flags &= ~kQueueEnabled;
    Cbdq->Release(Cbdq, irql);
}

// An operation already cancelled is not queued: it completes through the queue's cancel
// routine at once, as the I/O manager's cancel-safe queues do.
NTSTATUS FLTAPI FltCbdqInsertIo(PFLT_CALLBACK_DATA_QUEUE Cbdq, PFLT_CALLBACK_DATA Cbd,
                                PFLT_CALLBACK_DATA_QUEUE_IO_CONTEXT Context, PVOID InsertContext) {
    CallbackRecord* r = RecordOf(Cbd);
    KIRQL irql;
    Cbdq->Acquire(Cbdq, &irql);
    if (!(Cbdq->Flags & kQueueEnabled)) {
        Cbdq->Release(Cbdq, irql);
        return STATUS_FLT_CBDQ_DISABLED;
    }
    // The filter's callback puts the operation into its own storage and may refuse it, in which
    // case the record is left untouched and the callback's status is returned.
    NTSTATUS st = Cbdq->InsertIo(Cbdq, Cbd, InsertContext);
    bool cancelled = false;
    if (NT_SUCCESS(st)) {
        // The record points to the queue and the context points back to the operation. These links
        // let FltCbdqRemoveIo find the operation from the context and tell whether it is still
        // queued.
        r->queue = Cbdq;
        r->queueContext = Context;
        if (Context) Context->Reserved[0] = Cbd;
        // A cancel may have been requested before the operation had a queue to be cancelled from.
        // Testing after the links are set, under the queue's lock, catches that case, and the
        // insertion is undone.
        if (r->cancelRequested.load()) {
            Cbdq->RemoveIo(Cbdq, Cbd);
            r->queue = nullptr;
            if (Context) Context->Reserved[0] = nullptr;
            cancelled = true;
        }
    }
    Cbdq->Release(Cbdq, irql);
    // The cancel routine runs after the lock is released, since it may want the queue again. The
    // caller still gets success: the operation has been taken over and the caller must not
    // complete it as well.
    if (cancelled) Cbdq->CompleteCanceledIo(Cbdq, Cbd);
    return NT_SUCCESS(st) ? STATUS_SUCCESS : st;
}

PFLT_CALLBACK_DATA FLTAPI FltCbdqRemoveIo(PFLT_CALLBACK_DATA_QUEUE Cbdq,
                                          PFLT_CALLBACK_DATA_QUEUE_IO_CONTEXT Context) {
    if (!Context) return nullptr;
    KIRQL irql;
    Cbdq->Acquire(Cbdq, &irql);
    auto cbd = static_cast<PFLT_CALLBACK_DATA>(Context->Reserved[0]);
    // If the operation has already been taken, the link is null or its record names no queue, and
    // the caller gets null. Since this is tested and cleared under the lock, one taker alone
    // receives the operation and has to complete it.
    if (cbd && RecordOf(cbd)->queue == Cbdq) {
        Cbdq->RemoveIo(Cbdq, cbd);
        RecordOf(cbd)->queue = nullptr;
        Context->Reserved[0] = nullptr;
    } else {
        cbd = nullptr;
    }
    Cbdq->Release(Cbdq, irql);
    return cbd;
}

PFLT_CALLBACK_DATA FLTAPI FltCbdqRemoveNextIo(PFLT_CALLBACK_DATA_QUEUE Cbdq, PVOID PeekContext) {
    KIRQL irql;
    Cbdq->Acquire(Cbdq, &irql);
    // The null start asks the filter's callback to search from the beginning. PeekContext is
    // passed through for it to choose by.
    PFLT_CALLBACK_DATA cbd = Cbdq->PeekNextIo(Cbdq, nullptr, PeekContext);
    if (cbd) {
        Cbdq->RemoveIo(Cbdq, cbd);
        CallbackRecord* r = RecordOf(cbd);
        r->queue = nullptr;
        // Clears the context's link as well, so that a later FltCbdqRemoveIo with that context
        // returns null and not an operation someone else has taken.
        if (r->queueContext) r->queueContext->Reserved[0] = nullptr;
    }
    Cbdq->Release(Cbdq, irql);
    return cbd;
}

// ---- Generic work items: each runs on a system thread of its own, so many may block at once ------

struct _FLT_GENERIC_WORKITEM {
    // True from queueing until the worker starts the routine, so that one item is not queued twice
    // at the same time.
    std::atomic<bool> queued{false};
};

PFLT_GENERIC_WORKITEM FLTAPI FltAllocateGenericWorkItem(void) {
    return new (std::nothrow) _FLT_GENERIC_WORKITEM;
}

VOID FLTAPI FltFreeGenericWorkItem(PFLT_GENERIC_WORKITEM FltWorkItem) {
    delete FltWorkItem;
}

NTSTATUS FLTAPI FltQueueGenericWorkItem(PFLT_GENERIC_WORKITEM FltWorkItem, PVOID FltObject,
                                        PFLT_GENERIC_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE,
                                        PVOID Context) {
    if (!FltWorkItem || !FltObject || !WorkerRoutine) return STATUS_INVALID_PARAMETER;
    CKernel* kernel = CurrentKernel();
    if (!kernel) return STATUS_FLT_NOT_INITIALIZED;
    // The object is a filter or an instance; the filter is what unloading waits on.
    PFLT_FILTER filter = kernel->FilterOf(FltObject);
    if (!filter) return STATUS_INVALID_PARAMETER;
    if (FltWorkItem->queued.exchange(true)) return STATUS_INVALID_DEVICE_STATE;
    // Counted before the thread starts, so an unload that comes in between already waits for it.
    ++filter->pendingWork;
    kav::core::StartSystemThread(kernel->Machine().SystemProcess(),
                                 [kernel, filter, FltWorkItem, FltObject, WorkerRoutine, Context]() -> DWORD {
                                     // Cleared before the routine is called, so that the routine
                                     // may queue the item again. It may also free it, because
                                     // nothing here touches the item once the routine has run.
                                     FltWorkItem->queued = false;
                                     WorkerRoutine(FltWorkItem, FltObject, Context);
                                     // The count drops under the lock that FltUnregisterFilter
                                     // waits with. After that the filter may be deleted, so it
                                     // must not be used past this point; the notification goes
                                     // through the kernel.
                                     std::lock_guard<std::mutex> g(kernel->m_workLock);
                                     --filter->pendingWork;
                                     kernel->m_workDone.notify_all();
                                     return 0;
                                 });
    return STATUS_SUCCESS;
}

// ---- File names -----------------------------------------------------------------------------------

NTSTATUS FLTAPI FltGetFileNameInformation(PFLT_CALLBACK_DATA CallbackData, FLT_FILE_NAME_OPTIONS NameOptions,
                                          PFLT_FILE_NAME_INFORMATION* FileNameInformation) {
    if (!CallbackData || !FileNameInformation) return STATUS_INVALID_PARAMETER;
    *FileNameInformation = nullptr;
    CallbackRecord* r = RecordOf(CallbackData);
    CKernel* kernel = CurrentKernel();
    if (!kernel || !r->fileObject) return STATUS_FLT_INVALID_NAME_REQUEST;
    ULONG format = NameOptions & FLT_VALID_FILE_NAME_FORMATS;
    // Only the normalized and the opened form can be produced. The opened form is the path as it
    // was given, and the normalized one has its components looked up on disk.
    if (format != FLT_FILE_NAME_NORMALIZED && format != FLT_FILE_NAME_OPENED) return STATUS_NOT_SUPPORTED;
    std::u16string path = r->fileObject->Path();
    if (format == FLT_FILE_NAME_NORMALIZED) path = Normalized(path);
    *FileNameInformation = MakeName(*kernel, path, NameOptions);
    return STATUS_SUCCESS;
}

NTSTATUS FLTAPI FltGetFileNameInformationUnsafe(PFILE_OBJECT FileObject, PFLT_INSTANCE,
                                                FLT_FILE_NAME_OPTIONS NameOptions,
                                                PFLT_FILE_NAME_INFORMATION* FileNameInformation) {
    FileObjectRecord* r = RecordOf(FileObject);
    CKernel* kernel = CurrentKernel();
    if (!r || !kernel || !FileNameInformation) return STATUS_INVALID_PARAMETER;
    std::u16string path = r->Path();
    if ((NameOptions & FLT_VALID_FILE_NAME_FORMATS) == FLT_FILE_NAME_NORMALIZED) path = Normalized(path);
    *FileNameInformation = MakeName(*kernel, path, NameOptions);
    return STATUS_SUCCESS;
}

// The target of a rename or link: a full name ("\??\C:\...", a device path) or, with a root
// folder handle or without a leading backslash, a name relative to the file's folder.
NTSTATUS FLTAPI FltGetDestinationFileNameInformation(PFLT_INSTANCE, PFILE_OBJECT FileObject,
                                                     HANDLE RootDirectory, PWSTR FileName,
                                                     ULONG FileNameLength, FLT_FILE_NAME_OPTIONS NameOptions,
                                                     PFLT_FILE_NAME_INFORMATION* RetFileNameInformation) {
    FileObjectRecord* r = RecordOf(FileObject);
    CKernel* kernel = CurrentKernel();
    if (!r || !kernel || !FileName || !RetFileNameInformation) return STATUS_INVALID_PARAMETER;
    std::u16string name(FileName, FileNameLength / sizeof(WCHAR));
    std::u16string path;
    if (!WindowsPathOf(*kernel, name, path)) {
        if (RootDirectory || name.empty() || name[0] == u'\\') return STATUS_OBJECT_PATH_INVALID;
        const std::u16string own = r->Path();
        // A bare name is placed in the file's own folder: for "C:\dir\a.txt" and the name "b.txt"
        // the result is "C:\dir\b.txt".
        path = own.substr(0, own.rfind(u'\\') + 1) + name;
    }
    if ((NameOptions & FLT_VALID_FILE_NAME_FORMATS) == FLT_FILE_NAME_NORMALIZED) {
        // The target may not exist yet: normalize its folder.
        size_t slash = path.rfind(u'\\');
        // The last component stays as the caller spelled it: "C:\PROGRA~1\new.txt" may become
        // "C:\Program Files\new.txt". In a root folder the part before the backslash is just "C:",
        // which Normalized returns as it is.
        path = Normalized(path.substr(0, slash)) + path.substr(slash);
    }
    *RetFileNameInformation = MakeName(*kernel, path, NameOptions);
    return STATUS_SUCCESS;
}

NTSTATUS FLTAPI FltParseFileNameInformation(PFLT_FILE_NAME_INFORMATION FileNameInformation) {
    // MakeName has already filled in the parts and set NamesParsed, so there is nothing left to
    // parse.
    return FileNameInformation ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

VOID FLTAPI FltReferenceFileNameInformation(PFLT_FILE_NAME_INFORMATION FileNameInformation) {
    if (FileNameInformation) reinterpret_cast<NameRecord*>(FileNameInformation)->references++;
}

VOID FLTAPI FltReleaseFileNameInformation(PFLT_FILE_NAME_INFORMATION FileNameInformation) {
    if (!FileNameInformation) return;
    // The cast is valid because info is the record's first member. The caller holds a pointer to
    // info, but the record as a whole is freed, and the slices' text goes with it.
    auto* r = reinterpret_cast<NameRecord*>(FileNameInformation);
    if (--r->references == 0) delete r;
}

// ---- File operations a filter issues --------------------------------------------------------------

NTSTATUS FLTAPI FltQueryInformationFile(PFLT_INSTANCE, PFILE_OBJECT FileObject, PVOID FileInformation,
                                        ULONG Length, FILE_INFORMATION_CLASS FileInformationClass,
                                        PULONG LengthReturned) {
    FileObjectRecord* r = RecordOf(FileObject);
    if (!r || !FileInformation) return STATUS_INVALID_PARAMETER;
    if (LengthReturned) *LengthReturned = 0;
    // The class is checked before the file is opened, so an unsupported request has no side
    // effect.
    if (FileInformationClass != FileBasicInformation && FileInformationClass != FileStandardInformation &&
        FileInformationClass != FileInternalInformation)
        return STATUS_INVALID_INFO_CLASS;
    if (r->stream && r->stream->deleted.load()) return STATUS_FILE_DELETED;
    auto open = OpenOf(r);
    if (!open) return STATUS_FILE_DELETED;
    CKernelIoScope scope;
    CTempHandle h(open);
    IO_STATUS_BLOCK io{};
    // A file whose last name went is deleted, whoever still holds it open.
    FILE_STANDARD_INFORMATION standard{};
    // Asks for the link count before the real query. When it is zero the stream is marked as
    // deleted, and later calls return early through that flag without opening anything. Folders
    // are left out of the test.
    if (NT_SUCCESS(
            NtQueryInformationFile(h.Get(), &io, &standard, sizeof(standard), FileStandardInformation)) &&
        standard.NumberOfLinks == 0 && !standard.Directory) {
        if (r->stream) r->stream->deleted = true;
        return STATUS_FILE_DELETED;
    }
    NTSTATUS st = NtQueryInformationFile(h.Get(), &io, FileInformation, Length, FileInformationClass);
    if (NT_SUCCESS(st) && LengthReturned) *LengthReturned = static_cast<ULONG>(io.Information);
    return st;
}

NTSTATUS FLTAPI FltSetInformationFile(PFLT_INSTANCE, PFILE_OBJECT FileObject, PVOID FileInformation,
                                      ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    FileObjectRecord* r = RecordOf(FileObject);
    if (!r || !FileInformation) return STATUS_INVALID_PARAMETER;
    if (r->stream && r->stream->deleted.load()) return STATUS_FILE_DELETED;
    auto open = OpenOf(r);
    if (!open) return STATUS_FILE_DELETED;
    CKernelIoScope scope;
    CTempHandle h(open);
    BOOL ok = FALSE;
    // Each case checks the length before reading the buffer, then copies the native structure into
    // its Win32 counterpart. The early returns still destroy the temporary handle.
    switch (FileInformationClass) {
        case FileBasicInformation: {
            if (Length < sizeof(FILE_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
            auto* b = static_cast<FILE_BASIC_INFORMATION*>(FileInformation);
            FILE_BASIC_INFO info{b->CreationTime, b->LastAccessTime, b->LastWriteTime, b->ChangeTime,
                                 b->FileAttributes};
            ok = SetFileInformationByHandle(h.Get(), FileBasicInfo, &info, sizeof(info));
            break;
        }
        case FileDispositionInformation: {
            if (Length < sizeof(FILE_DISPOSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
            FILE_DISPOSITION_INFO info{
                static_cast<FILE_DISPOSITION_INFORMATION*>(FileInformation)->DeleteFile};
            ok = SetFileInformationByHandle(h.Get(), FileDispositionInfo, &info, sizeof(info));
            break;
        }
        case FileEndOfFileInformation: {
            if (Length < sizeof(FILE_END_OF_FILE_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
            FILE_END_OF_FILE_INFO info{
                static_cast<FILE_END_OF_FILE_INFORMATION*>(FileInformation)->EndOfFile};
            ok = SetFileInformationByHandle(h.Get(), FileEndOfFileInfo, &info, sizeof(info));
            break;
        }
        default:
            return STATUS_INVALID_INFO_CLASS;
    }
    // GetLastError is read while the return value is being computed, before the temporary handle's
    // destructor runs and could change it.
    return ok ? STATUS_SUCCESS : StatusFromWin32(GetLastError());
}

NTSTATUS FLTAPI FltFsControlFile(PFLT_INSTANCE, PFILE_OBJECT FileObject, ULONG FsControlCode,
                                 PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                 ULONG OutputBufferLength, PULONG LengthReturned) {
    FileObjectRecord* r = RecordOf(FileObject);
    if (!r) return STATUS_INVALID_PARAMETER;
    if (LengthReturned) *LengthReturned = 0;
    // Object ids are the only controls passed on. Others are refused before the file is opened.
    if (FsControlCode != FSCTL_GET_OBJECT_ID && FsControlCode != FSCTL_CREATE_OR_GET_OBJECT_ID)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (r->stream && r->stream->deleted.load()) return STATUS_FILE_DELETED;
    auto open = OpenOf(r);
    if (!open) return STATUS_FILE_DELETED;
    CKernelIoScope scope;
    CTempHandle h(open);
    DWORD returned = 0;
    if (!DeviceIoControl(h.Get(), FsControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                         OutputBufferLength, &returned, nullptr)) {
        DWORD e = GetLastError();
        // For these controls "file not found" means that the file has no object id, not that the
        // file is missing, so it gets its own status instead of the one from the table.
        return e == ERROR_FILE_NOT_FOUND ? STATUS_OBJECTID_NOT_FOUND : StatusFromWin32(e);
    }
    if (LengthReturned) *LengthReturned = returned;
    return STATUS_SUCCESS;
}

NTSTATUS FLTAPI FltCreateFileEx2(PFLT_FILTER Filter, PFLT_INSTANCE, PHANDLE FileHandle,
                                 PFILE_OBJECT* FileObject, ACCESS_MASK DesiredAccess,
                                 POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                 PLARGE_INTEGER, ULONG FileAttributes, ULONG ShareAccess,
                                 ULONG CreateDisposition, ULONG CreateOptions, PVOID, ULONG, ULONG,
                                 PIO_DRIVER_CREATE_CONTEXT) {
    // The outputs are cleared before the arguments are checked, so the caller finds null in them
    // after a failure as well.
    if (FileHandle) *FileHandle = nullptr;
    if (FileObject) *FileObject = nullptr;
    if (!FileHandle || !ObjectAttributes || !ObjectAttributes->ObjectName || !IoStatusBlock)
        return STATUS_INVALID_PARAMETER;
    // ZwCreateFile passes no filter, so the kernel is then that of the current thread.
    CKernel* kernel = Filter ? KernelOfFilter(Filter) : CurrentKernel();
    if (!kernel) return STATUS_FLT_NOT_INITIALIZED;
    const UNICODE_STRING* n = ObjectAttributes->ObjectName;
    std::u16string path;
    if (!WindowsPathOf(*kernel, std::u16string_view(n->Buffer, n->Length / sizeof(WCHAR)), path))
        return IoStatusBlock->Status = STATUS_OBJECT_NAME_NOT_FOUND;
    kav::files::FileCreateRequest request;
    request.path = VerbatimPathOf(path);
    request.desiredAccess = DesiredAccess;
    request.shareMode = ShareAccess;
    request.disposition = CreateDispositionToWin32(CreateDisposition);
    if (!request.disposition) return IoStatusBlock->Status = STATUS_INVALID_PARAMETER;
    // Win32 keeps attributes and open flags in one value, with the FILE_FLAG_ bits above the low
    // 16. The mask keeps a caller's attributes from setting such a flag; the options below add the
    // ones wanted.
    request.flagsAndAttributes = FileAttributes & 0xFFFF;
    if (CreateOptions & FILE_OPEN_REPARSE_POINT) request.flagsAndAttributes |= FILE_FLAG_OPEN_REPARSE_POINT;
    // Win32 opens folders only with backup semantics, so asking for a folder implies the flag.
    if (CreateOptions & (FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT))
        request.flagsAndAttributes |= FILE_FLAG_BACKUP_SEMANTICS;
    if (CreateOptions & FILE_DELETE_ON_CLOSE) request.flagsAndAttributes |= FILE_FLAG_DELETE_ON_CLOSE;
    if (CreateOptions & FILE_WRITE_THROUGH) request.flagsAndAttributes |= FILE_FLAG_WRITE_THROUGH;
    if (auto* p = kav::core::CurrentProcess()) request.processId = p->Id();
    kav::files::FileCreateResult result;
    {
        CKernelIoScope scope;
        kav::files::FileSystemCreate(kernel->Machine(), request, result);
    }
    // An unfollowed reparse point is tested before the error code, so that the caller gets the tag
    // and not a general failure.
    if (result.status == STATUS_REPARSE && !result.object) {
        IoStatusBlock->Status = STATUS_REPARSE;
        IoStatusBlock->Information = result.reparseTag;
        return STATUS_REPARSE;
    }
    if (result.error) return IoStatusBlock->Status = StatusFromWin32(result.error);
    // Whether the name is a file or a folder is known only after the open, so the two options that
    // insist on one are checked here. On a mismatch no handle has been created yet, and the open
    // goes when result is destroyed.
    if (result.directory && (CreateOptions & FILE_NON_DIRECTORY_FILE))
        return IoStatusBlock->Status = STATUS_FILE_IS_A_DIRECTORY;
    if (!result.directory && (CreateOptions & FILE_DIRECTORY_FILE))
        return IoStatusBlock->Status = STATUS_NOT_A_DIRECTORY;
    auto system = kernel->Machine().SystemProcess();
    // The handle goes into the System process's table, not the caller's, so it does not depend on
    // the process that happened to be current. MakeKernelHandle marks the value accordingly before
    // it is returned.
    HANDLE h = system->m_handles.Insert(result.object, DesiredAccess | FILE_READ_ATTRIBUTES, false);
    if (!h) return IoStatusBlock->Status = STATUS_INSUFFICIENT_RESOURCES;
    *FileHandle = MakeKernelHandle(h);
    if (FileObject) {
        FileObjectRecord* r = kernel->NewFileObject(path, result.fileId, result.directory);
        // The file object shares this open, so OpenOf finds it and does not open the path again.
        // Adding the record to the set lets DereferenceFileObject recognize and free it.
        r->open = result.object;
        std::lock_guard<std::mutex> g(KernelObjectsLock());
        KernelFileObjects().insert(r);
        *FileObject = &r->fo;
    }
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = result.existed ? FILE_OPENED : FILE_CREATED;
    return STATUS_SUCCESS;
}

NTSTATUS FLTAPI FltCreateFile(PFLT_FILTER Filter, PFLT_INSTANCE Instance, PHANDLE FileHandle,
                              ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize,
                              ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition,
                              ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength, ULONG Flags) {
    return FltCreateFileEx2(Filter, Instance, FileHandle, nullptr, DesiredAccess, ObjectAttributes,
                            IoStatusBlock, AllocationSize, FileAttributes, ShareAccess, CreateDisposition,
                            CreateOptions, EaBuffer, EaLength, Flags, nullptr);
}

NTSTATUS FLTAPI FltClose(HANDLE FileHandle) {
    // The scope covers the close too, since closing the last handle is itself a file operation.
    CKernelIoScope scope;
    return ZwClose(FileHandle);
}

// The kernel's own opens: files of the machine's drives only; devices such as a trace
// facility are not there.
NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                            POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                            PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                            ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength) {
    return FltCreateFileEx2(nullptr, nullptr, FileHandle, nullptr, DesiredAccess, ObjectAttributes,
                            IoStatusBlock, AllocationSize, FileAttributes, ShareAccess, CreateDisposition,
                            CreateOptions, EaBuffer, EaLength, 0, nullptr);
}

NTSTATUS NTAPI ZwDeviceIoControlFile(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                                     ULONG, PVOID, ULONG, PVOID, ULONG) {
    // Only files open here, and files take no device controls.
    if (IoStatusBlock) IoStatusBlock->Status = STATUS_INVALID_DEVICE_REQUEST;
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // extern "C"
