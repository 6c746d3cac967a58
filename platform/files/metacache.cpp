// The metadata cache: each file's record by device and inode, checked against its change time,
// so that a second open or a listed name reads no attribute while the file is unchanged.
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "files/internal.h"

namespace kav::files {

namespace {
// Past this many files a part of the cache starts again: a tree of more is met once, not read
// again.
constexpr size_t kMaxCachedMeta = 65536;
constexpr size_t kMetaSlots = 1024;  // the whole table's least size
// A change time this close to now may still be shared by a change made in the same clock tick.
constexpr LONGLONG kStableAfter100ns = 500000;  // 50 ms
}  // namespace

namespace host {

namespace {
// The devices volumes lie on, for the process: every machine's volumes, a few devices in all.
// Read at each settle check without a lock: a slot's device is written before the count that
// shows it, and never moves.
struct DeviceClock {
    std::atomic<uint64_t> dev{0};
    std::atomic<bool> inStep{false};
};
constexpr size_t kDevices = 64;
std::array<DeviceClock, kDevices> g_devices;
std::atomic<size_t> g_deviceCount{0};
std::mutex g_deviceLock;
}  // namespace

bool ClockInStep(uint64_t dev) {
    const size_t n = g_deviceCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i)
        if (g_devices[i].dev.load(std::memory_order_relaxed) == dev)
            return g_devices[i].inStep.load(std::memory_order_relaxed);
    return false;
}

void NoteDeviceClock(uint64_t dev, bool inStep) {
    std::lock_guard<std::mutex> g(g_deviceLock);
    const size_t n = g_deviceCount.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i)
        if (g_devices[i].dev.load(std::memory_order_relaxed) == dev) {
            g_devices[i].inStep.store(inStep, std::memory_order_relaxed);
            return;
        }
    if (n == kDevices) return;  // answered as a foreign clock: nothing is kept by time there
    g_devices[n].dev.store(dev, std::memory_order_relaxed);
    g_devices[n].inStep.store(inStep, std::memory_order_relaxed);
    g_deviceCount.store(n + 1, std::memory_order_release);
}

}  // namespace host

CFileSystem::MetaRecord& CFileSystem::MetaPart::AddRecord(size_t i) {
    size_t at = 0;
    const size_t b = BlockOf(i, &at);
    if (b == blocks.size()) blocks.push_back(std::make_unique<MetaRecord[]>(BlockSize(b)));
    return Record(i);
}

void CFileSystem::MetaPart::Reset(size_t size) {
    for (size_t i = 0; i < slots.Count(); ++i) Record(i) = MetaRecord{};
    slots.Reset(size);
}

CFileSystem::MetaPart& CFileSystem::MetaPartOf(const HostStat& st) {
    return m_metaParts[FileKey{st.dev, st.ino}.Part(kMetaParts)];
}

CFileSystem::MetaRecord* CFileSystem::FindMeta(MetaPart& part, const HostStat& st, std::string_view folder,
                                               FolderRecordUse use) {
    if (st.ino == 0) return nullptr;
    const MetaSlot* slot = part.slots.Find(FileKey{st.dev, st.ino});
    if (!slot || slot->ctime != st.ctime) return nullptr;
    MetaRecord& record = part.Record(slot->record);
    if (record.folder) {
        if (folder.empty() || *record.folder != folder) return nullptr;
        // Reached by a name in its folder: it answers every caller now.
        if (use == FolderRecordUse::kReachedByName) record.folder = nullptr;
    }
    return &record;
}

bool CFileSystem::CachedMeta(const HostStat& st, FileMeta& meta, bool withDescriptor, bool sharedDescriptor,
                             std::string_view folder) {
    return CachedMetaAs(st, meta, withDescriptor, sharedDescriptor, folder, FolderRecordUse::kReachedByName);
}

bool CFileSystem::CachedMetaAs(const HostStat& st, FileMeta& meta, bool withDescriptor, bool sharedDescriptor,
                               std::string_view folder, FolderRecordUse use) {
    KeptDescriptor sd;
    {
        MetaPart& part = MetaPartOf(st);
        std::lock_guard<kav::core::CSpinLock> g(part.lock);
        const MetaRecord* record = FindMeta(part, st, folder, use);
        if (!record) return false;
        static_cast<FileMetaFields&>(meta) = record->meta;
        // Most callers report attributes, times and ids: they take no descriptor.
        if (withDescriptor || sharedDescriptor) sd = record->sd;
    }
    if (sd && withDescriptor)
        meta.sd.assign(sd->begin(), sd->end());
    else
        meta.sd.clear();
    meta.keptSd = withDescriptor ? nullptr : std::move(sd);
    return true;
}

bool CFileSystem::CachedDeletePending(const HostStat& st, bool& pending) {
    MetaPart& part = MetaPartOf(st);
    std::lock_guard<kav::core::CSpinLock> g(part.lock);
    const MetaRecord* record = FindMeta(part, st);
    if (!record) return false;
    pending = record->meta.deletePending;
    return true;
}

void CFileSystem::StoreMeta(const HostStat& st, const FileMeta& meta, LONGLONG readAt) {
    if (!MetaReadSince(readAt, st)) return;
    StoreMetaSlot(st, meta, meta.sd.empty() ? meta.keptSd : ShareDescriptor(meta.sd));
}

void CFileSystem::StoreMetaSlot(const HostStat& st, const FileMetaFields& meta, KeptDescriptor sd,
                                std::shared_ptr<const std::string> folder) {
    if (st.ino == 0) return;  // no slot can hold it
    constexpr size_t kLeast = kMetaSlots / kMetaParts, kMost = 2 * kMaxCachedMeta / kMetaParts;
    const FileKey key{st.dev, st.ino};
    MetaPart& part = MetaPartOf(st);
    std::lock_guard<kav::core::CSpinLock> g(part.lock);
    auto& slots = part.slots;
    if (!slots.Size()) part.Reset(kLeast);
    const size_t size = slots.Size();
    if ((slots.Count() + 1) * 2 > size && !slots.Find(key)) {
        if (size >= kMost)
            part.Reset(size);
        else  // four times: a listed tree adds thousands of files; a growth moves the slots only
            slots.Rebuild([](MetaSlot&) { return true; }, [&](size_t) { return std::min(size * 4, kMost); });
    }
    bool added = false;
    MetaSlot& slot = slots.Add(key, added);
    slot.ctime = st.ctime;
    // Records are added in order and never dropped one by one: the newest slot's is the next.
    if (added) slot.record = slots.Count() - 1;
    MetaRecord& record = added ? part.AddRecord(slot.record) : part.Record(slot.record);
    record.meta = meta;
    record.sd.swap(sd);  // what the record held goes with `sd`, after the lock
    record.folder.swap(folder);
}

bool CFileSystem::HasCachedMeta(const HostStat& st) {
    MetaPart& part = MetaPartOf(st);
    std::lock_guard<kav::core::CSpinLock> g(part.lock);
    return FindMeta(part, st) != nullptr;
}

bool CFileSystem::MetaReadSince(LONGLONG readAt, const HostStat& now) const {
    return readAt - now.ctime >= kStableAfter100ns && host::ClockInStep(now.dev);
}

bool CFileSystem::MetaUnchanged(const HostStat& before, const HostStat& now, kav::core::IHost& h) const {
    return before.ino == now.ino && before.dev == now.dev && before.ctime == now.ctime &&
           MetaReadSince(h.RealFileTimeNow(), now);
}

DWORD ReadMetaCached(CFileSystem& fs, int fd, const HostStat& st, FileMeta& meta, bool withDescriptor,
                     bool* keyed) {
    if (fs.CachedMeta(st, meta, withDescriptor)) {
        if (keyed) *keyed = true;
        return ERROR_SUCCESS;
    }
    const LONGLONG readAt = host::RealFileTimeNow();
    DWORD rc = ReadMeta(fd, "", meta);
    if (!rc) fs.StoreMeta(st, meta, readAt);
    if (keyed) *keyed = !rc && fs.MetaReadSince(readAt, st);
    return rc;
}

DWORD ReadMetaCached(CFileSystem& fs, const std::string& hostPath, const HostStat& st, FileMeta& meta,
                     int dirFd, bool withDescriptor) {
    // A full path names its folder, whose record of its entries may answer. A folder asked by name
    // reads no record: a look at a folder (its times, whether it is one) seldom leads to the files
    // beside it, and every entry of the record would go to the cache for that one answer.
    const bool byPath = dirFd < 0;
    if (fs.CachedMeta(st, meta, withDescriptor, true, byPath ? FolderOfHost(hostPath) : std::string_view()))
        return ERROR_SUCCESS;
    if (byPath && fs.IndexedMeta(hostPath, st, meta, withDescriptor, true, st.type != 'd')) return ERROR_SUCCESS;
    const LONGLONG readAt = host::RealFileTimeNow();
    DWORD rc = ReadMetaIn(dirFd, hostPath, meta, withDescriptor);
    if (!rc) fs.StoreMeta(st, meta, readAt);
    return rc;
}

DWORD ReadMetaAt(const std::string& hostPath, const HostStat& st, FileMeta& meta, int fd, int dirFd,
                 CFileSystem* fs) {
    if (!fs)
        if (auto* m = kav::core::CurrentMachine()) fs = m->Component<CFileSystem>();
    if (fd >= 0) return fs ? ReadMetaCached(*fs, fd, st, meta) : ReadMeta(fd, "", meta);
    return fs ? ReadMetaCached(*fs, hostPath, st, meta, dirFd) : ReadMetaIn(dirFd, hostPath, meta);
}

}  // namespace kav::files
