// The machine's kernel component: its volumes as the filter manager names them, the chain of
// attached instances, the file objects of opens filters have seen, and the boot and shutdown
// steps (the I/O path and the driver loader go in at boot; drivers still loaded go at shutdown).
#include "kernel/boot.h"
#include "kernel/fltobjects.h"
#include "kernel/ports.h"

#include <algorithm>
#include <utility>

#include "core/strings.h"
#include "core/text.h"
#include "services/services.h"

namespace kav::kernel {

namespace {

std::u16string Upper(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = kav::ToUpperW(c);
    return out;
}

FLT_FILESYSTEM_TYPE FileSystemType(const std::string& name) {
    static const struct {
        const char* name;
        FLT_FILESYSTEM_TYPE type;
    } kTypes[] = {{"NTFS", FLT_FSTYPE_NTFS}, {"FAT", FLT_FSTYPE_FAT},  {"FAT32", FLT_FSTYPE_FAT},
                  {"CDFS", FLT_FSTYPE_CDFS}, {"UDF", FLT_FSTYPE_UDFS}, {"RAW", FLT_FSTYPE_RAW}};
    for (const auto& t : kTypes)
        if (kav::core::EqualNoCase(kav::core::Utf8To16(name), kav::core::Utf8To16(t.name))) return t.type;
    return FLT_FSTYPE_UNKNOWN;
}

}  // namespace

CKernel::CKernel(kav::core::CMachine& machine) : m_machine(machine) {}

CKernel::~CKernel() {
    for (auto& [open, record] : m_fileObjects) delete record;
}

// The machine's drives and mounted volumes, numbered as QueryDosDeviceW numbers them. A drive's
// file system is NTFS unless [filesystems] in machine.ini names another ("D=FAT"). Built once at
// boot, before the kernel is published, so lookups read the list without a lock.
void CKernel::BuildVolumes() {
    std::lock_guard<std::mutex> g(m_lock);
    m_volumes.clear();
    WCHAR guid[64];
    HANDLE find = FindFirstVolumeW(guid, 64);
    if (find == INVALID_HANDLE_VALUE) return;
    int nextMounted = 0;
    std::vector<std::unique_ptr<_FLT_VOLUME>> mounted;
    do {
        WCHAR paths[1024] = {};
        DWORD length = 0;
        if (!GetVolumePathNamesForVolumeNameW(guid, paths, 1024, &length) || !paths[0]) continue;
        auto v = std::make_unique<_FLT_VOLUME>();
        v->machine = &m_machine;
        v->root = paths;
        std::u16string g16(guid);
        if (g16.size() > 4 && g16.back() == u'\\') g16.pop_back();
        v->guid = u"\\??\\" + g16.substr(4);  // "\\?\Volume{...}" in the kernel's namespace
        const bool letter = v->root.size() == 3 && v->root[1] == u':';
        v->dos = letter ? Upper(v->root.substr(0, 2)) : v->root.substr(0, v->root.size() - 1);
        WCHAR device[128] = {};
        if (letter && QueryDosDeviceW(v->dos.c_str(), device, 128)) {
            v->device = device;
            int n = std::atoi(
                kav::core::Utf16To8(v->device.substr(v->device.find_first_of(u"0123456789"))).c_str());
            nextMounted = std::max(nextMounted, n);
        }
        std::string key = kav::core::Utf16To8(letter ? v->dos.substr(0, 1) : v->dos);
        std::string fsName = m_machine.Config().Get("filesystems", key, "NTFS");
        v->fsType = FileSystemType(fsName);
        v->writable = m_machine.Config().GetDword("readonly", key, 0) == 0;
        (letter ? m_volumes : mounted).push_back(std::move(v));
    } while (FindNextVolumeW(find, guid, 64));
    FindVolumeClose(find);
    for (auto& v : mounted) {
        v->device = u"\\Device\\HarddiskVolume" + kav::core::Utf8To16(std::to_string(++nextMounted));
        m_volumes.push_back(std::move(v));
    }
}

std::vector<PFLT_VOLUME> CKernel::Volumes() {
    std::vector<PFLT_VOLUME> out;
    for (auto& v : m_volumes) out.push_back(v.get());
    return out;
}

PFLT_VOLUME CKernel::VolumeByName(std::u16string_view name) {
    std::u16string n(name);
    while (!n.empty() && n.back() == u'\\') n.pop_back();
    for (std::u16string_view prefix : {u"\\??\\", u"\\DosDevices\\"})
        if (n.size() > prefix.size() &&
            kav::core::EqualNoCase(std::u16string_view(n).substr(0, prefix.size()), prefix) &&
            n.find(u"Volume{") == std::u16string::npos)
            n = n.substr(prefix.size());
    for (auto& v : m_volumes)
        if (kav::core::EqualNoCase(n, v->device) || kav::core::EqualNoCase(n, v->dos) ||
            kav::core::EqualNoCase(n, v->guid))
            return v.get();
    return nullptr;
}

PFLT_VOLUME CKernel::VolumeOfPath(std::u16string_view path) {
    PFLT_VOLUME best = nullptr;
    for (auto& v : m_volumes) {
        std::u16string_view root(v->root);
        // "C:\" names "C:" too.
        std::u16string_view bare = root.substr(0, root.size() - 1);
        bool under = path.size() >= root.size() && kav::core::EqualNoCase(path.substr(0, root.size()), root);
        bool itself = kav::core::EqualNoCase(path, bare);
        if ((under || itself) && (!best || best->root.size() < root.size())) best = v.get();
    }
    return best;
}

void CKernel::AddFilter(PFLT_FILTER filter) {
    std::lock_guard<std::mutex> g(m_lock);
    m_filters.push_back(filter);
}

void CKernel::RemoveFilter(PFLT_FILTER filter) {
    std::lock_guard<std::mutex> g(m_lock);
    std::erase(m_filters, filter);
}

PFLT_FILTER CKernel::FilterOf(PVOID fltObject) {
    std::lock_guard<std::mutex> g(m_lock);
    for (PFLT_FILTER f : m_filters) {
        if (f == fltObject) return f;
        std::lock_guard<std::mutex> fl(f->lock);
        for (auto& i : f->instances)
            if (i.get() == fltObject) return f;
    }
    return nullptr;
}

void CKernel::Chain(PFLT_VOLUME volume, InstanceList& out) {
    out.Release();
    std::shared_lock<std::shared_mutex> g(m_chainLock);
    for (PFLT_INSTANCE i : m_chain)
        if (i->volume == volume && i->active.load() && out.count < kMaxInstancesPerVolume) {
            ++i->filter->inFlight;
            out.items[out.count++] = i;
        }
}

void CKernel::ChainChanged() {
    uint32_t majors = 0;
    for (PFLT_INSTANCE i : m_chain)
        for (UCHAR major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
            if (i->filter->pre[major] || i->filter->post[major]) majors |= 1u << major;
    m_callbackMajors.store(majors, std::memory_order_release);
    m_instanceCount = static_cast<int>(m_chain.size());
}

void InstanceList::Release() {
    for (size_t n = 0; n < count; ++n) {
        PFLT_FILTER f = items[n]->filter;
        if (--f->inFlight == 0) f->inFlight.notify_all();
    }
    count = 0;
}

void CKernel::AddInstance(PFLT_INSTANCE instance) {
    std::unique_lock<std::shared_mutex> g(m_chainLock);
    instance->order = m_nextOrder++;
    m_chain.push_back(instance);
    std::stable_sort(m_chain.begin(), m_chain.end(), [](PFLT_INSTANCE a, PFLT_INSTANCE b) {
        return a->altitude != b->altitude ? a->altitude > b->altitude : a->order > b->order;
    });
    ChainChanged();
    // The file system calls the operation hook only while some instance is attached.
    if (m_chain.size() == 1) kav::files::SetFileOperationHook(m_machine, m_operationHook.get());
}

void CKernel::RemoveInstance(PFLT_INSTANCE instance) {
    std::unique_lock<std::shared_mutex> g(m_chainLock);
    std::erase(m_chain, instance);
    ChainChanged();
    if (m_chain.empty()) kav::files::SetFileOperationHook(m_machine, nullptr);
}

std::shared_ptr<Stream> CKernel::StreamFor(PFLT_VOLUME volume, ULONGLONG fileId, const std::u16string& path) {
    // Without a file id (a name that is not there yet) the upper-cased name stands in. A named
    // stream ("name:stream") is a stream of its own beside its file's, as NTFS keeps one per stream.
    const size_t last = path.rfind(u'\\');
    const size_t colon = path.find(u':', last == std::u16string::npos ? 0 : last + 1);
    ULONGLONG key = fileId ? fileId : (std::hash<std::u16string>()(Upper(path)) | (1ull << 63));
    if (fileId && last != std::u16string::npos && colon != std::u16string::npos)
        key = (std::hash<std::u16string>()(Upper(path.substr(colon))) ^ (fileId * 0x9E3779B97F4A7C15ull)) |
              (1ull << 62);
    std::lock_guard<std::mutex> g(m_objectLock);
    auto [at, added] = m_streams.try_emplace({volume, key});
    auto stream = at->second.lock();
    if (!stream) {
        stream = std::make_shared<Stream>();
        stream->fileId = key;
        at->second = stream;
    }
    if (added) ForgetClosedStreams();
    return stream;
}

// A stream goes with the last file object of its file, its entry here only with a sweep: each
// file the machine opened under a filter left one, a streamed logon 20,000 (the entries, and
// the streams' storage their weak references held, grew for good). Swept when the table has
// doubled since the last sweep, so the cost per stream stays constant. Called under m_objectLock.
void CKernel::ForgetClosedStreams() {
    if (m_streams.size() < m_streamSweepAt) return;
    std::erase_if(m_streams, [](const auto& entry) { return entry.second.expired(); });
    m_streamSweepAt = std::max(kLeastStreamSweep, 2 * m_streams.size());
}

FileObjectRecord* CKernel::NewFileObject(const std::u16string& path, ULONGLONG fileId, bool directory) {
    auto* r = new FileObjectRecord;
    r->path = path;
    r->volume = VolumeOfPath(path);
    if (r->volume) {
        // One allocation: the name below the volume after its backslash.
        const std::u16string_view below =
            std::u16string_view(path).substr(std::min(path.size(), r->volume->root.size()));
        r->fileName.reserve(below.size() + 1);
        r->fileName.push_back(u'\\');
        r->fileName.append(below);
    } else {
        r->fileName = path;
    }
    r->directory = directory;
    // A name not yet opened (a create before the file system) has no stream yet.
    if (fileId) r->stream = StreamFor(r->volume, fileId, path);
    r->fo.Type = 5;  // a file object
    r->fo.Size = sizeof(FILE_OBJECT);
    r->fo.FsContext = r->stream.get();
    r->fo.FileName =
        UNICODE_STRING{static_cast<USHORT>(r->fileName.size() * sizeof(WCHAR)),
                       static_cast<USHORT>(r->fileName.size() * sizeof(WCHAR)), r->fileName.data()};
    r->fo.Internal = r;
    return r;
}

FileObjectRecord* CKernel::FileObjectFor(const kav::core::KObject* open, const std::u16string& path,
                                         ULONGLONG fileId, bool directory) {
    {
        std::lock_guard<std::mutex> g(m_objectLock);
        auto it = m_fileObjects.find(open);
        if (it != m_fileObjects.end()) return it->second;
    }
    FileObjectRecord* r = NewFileObject(path, fileId, directory);
    if (open) r->open = const_cast<kav::core::KObject*>(open)->shared_from_this();
    std::lock_guard<std::mutex> g(m_objectLock);
    auto [it, inserted] = m_fileObjects.emplace(open, r);
    if (!inserted) {
        delete r;
        return it->second;
    }
    return r;
}

FileObjectRecord* CKernel::Adopt(FileObjectRecord* record, const kav::core::KObject* open, ULONGLONG fileId,
                                 bool directory) {
    record->open = const_cast<kav::core::KObject*>(open)->shared_from_this();
    record->directory = directory;
    // Read without its lock: a rename reaches only the file objects of m_fileObjects, which this
    // one joins below.
    if (fileId) record->stream = StreamFor(record->volume, fileId, record->path);
    record->fo.FsContext = record->stream.get();
    std::lock_guard<std::mutex> g(m_objectLock);
    auto [it, inserted] = m_fileObjects.emplace(open, record);
    return it->second;  // an open already known keeps its file object; the caller frees its own
}

void CKernel::ForgetFileObject(const kav::core::KObject* open) {
    FileObjectRecord* r = nullptr;
    {
        std::lock_guard<std::mutex> g(m_objectLock);
        auto it = m_fileObjects.find(open);
        if (it == m_fileObjects.end()) return;
        r = it->second;
        m_fileObjects.erase(it);
    }
    r->open.reset();  // the open is closing: the file object must not keep it
    if (--r->references == 0) delete r;
}

size_t CKernel::FileObjectCount() {
    std::lock_guard<std::mutex> g(m_objectLock);
    return m_fileObjects.size();
}

size_t CKernel::StreamEntryCount() {
    std::lock_guard<std::mutex> g(m_objectLock);
    return m_streams.size();
}

void CKernel::Renamed(std::u16string_view from, const std::u16string& to) {
    std::lock_guard<std::mutex> g(m_objectLock);
    // Open files are few beside the operations that query their names: renames pay the walk.
    for (auto& [o, r] : m_fileObjects) {
        std::lock_guard<std::mutex> n(r->nameLock);
        const std::u16string_view path = r->path;
        if (path.size() < from.size() || !kav::core::EqualNoCase(path.substr(0, from.size()), from)) continue;
        // The name itself, one of its streams, or something below it; not a longer sibling.
        if (path.size() > from.size() && path[from.size()] != u'\\' && path[from.size()] != u':') continue;
        r->path = to + r->path.substr(from.size());
    }
}

// A thread's slot stays when it leaves its last parked operation: a logon parks around each
// post-operation of each file it makes, and a slot made and let go each time cost an allocation.
// Past kKeptParkSlots threads' slots, a slot left empty goes.
constexpr size_t kKeptParkSlots = 64;

CallbackRecord* CKernel::Park(DWORD threadId, CallbackRecord* record) {
    std::lock_guard<std::mutex> g(m_parkLock);
    CallbackRecord*& slot = m_parked[threadId];
    return std::exchange(slot, record);
}

void CKernel::Unpark(DWORD threadId, CallbackRecord* outer) {
    std::lock_guard<std::mutex> g(m_parkLock);
    auto it = m_parked.find(threadId);
    if (it == m_parked.end()) {
        if (outer) m_parked.emplace(threadId, outer);
        return;
    }
    if (outer || m_parked.size() <= kKeptParkSlots)
        it->second = outer;
    else
        m_parked.erase(it);
}

CKernel* KernelOf(kav::core::CMachine& machine) {
    return machine.Component<CKernel>();
}

CKernel* CurrentKernel() {
    kav::core::CMachine* m = kav::core::CurrentMachine();
    return m ? KernelOf(*m) : nullptr;
}

DWORD TimeoutToMs(kav::core::CMachine& machine, const LARGE_INTEGER* timeout) {
    if (!timeout) return INFINITE;
    LONGLONG units = timeout->QuadPart;
    if (units > 0) units = kav::core::NowFileTime() - units;  // absolute: time left, negated
    if (units >= 0) return 0;
    // Round up: a wait never ends before its time.
    ULONGLONG ms = (static_cast<ULONGLONG>(-units) + 9999) / 10000;
    return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

DWORD OnBoot(kav::core::CMachine& machine) {
    auto kernel = std::make_shared<CKernel>(machine);
    kernel->BuildVolumes();
    machine.SetComponent<CKernel>(kernel);
    InstallIoPath(*kernel);
    std::weak_ptr<CKernel> weak = kernel;
    kav::services::SetDriverLoader(machine,
                                   [weak](kav::core::CMachine&, const std::u16string& service,
                                          const std::u16string& imagePath, bool load) -> DWORD {
                                       auto k = weak.lock();
                                       if (!k) return ERROR_NOT_READY;
                                       return load ? k->LoadDriver(service, imagePath)
                                                   : k->UnloadDriver(service);
                                   });
    return ERROR_SUCCESS;
}

DWORD OnShutdown(kav::core::CMachine& machine) {
    if (CKernel* k = KernelOf(machine)) {
        k->UnloadAll();
        RemoveIoPath(*k);
    }
    // Connections to ports of filters that never unregistered.
    ports::OnShutdown(machine);
    return ERROR_SUCCESS;
}

}  // namespace kav::kernel
