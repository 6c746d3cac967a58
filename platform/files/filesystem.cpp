// The per-machine file system component: volumes and shares from the machine configuration,
// file-id allocation, per-file nodes, filters and change sinks, fault switches, and boot.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "files/boot.h"
#include "files/internal.h"

namespace kav::files {

namespace {

constexpr const char* kNextIdXattr = "user.kav.nextid";
constexpr ULONGLONG kIdBlock = 1024;  // ids reserved per trip to the volume's counter

uint64_t Fnv64(std::string_view s, uint64_t h = 1469598103934665603ULL) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
}

std::u16string GuidName(uint64_t a, uint64_t b) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "\\\\?\\Volume{%08x-%04x-%04x-%04x-%012llx}\\",
                  static_cast<unsigned>(a >> 32), static_cast<unsigned>((a >> 16) & 0xFFFF),
                  static_cast<unsigned>(a & 0xFFFF), static_cast<unsigned>(b >> 48),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return FromUtf8(buf);
}

std::string HostDir(const std::filesystem::path& root, const std::string& configured) {
    std::filesystem::path p(configured);
    if (p.is_relative()) p = root / p;
    return p.lexically_normal().string();
}

std::string TrimSlash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The core asks the resolver for host paths of Windows paths (module loading, tests).
class CPathResolver : public kav::core::IPathResolver {
public:
    explicit CPathResolver(std::weak_ptr<CFileSystem> fs) : m_fs(std::move(fs)) {}
    bool ToHostPath(const std::u16string& windowsPath, std::string& hostPath, DWORD* error) override {
        auto fs = m_fs.lock();
        if (!fs) {
            if (error) *error = ERROR_NOT_READY;
            return false;
        }
        Resolved r;
        DWORD rc = fs->Resolve(windowsPath, true, r);
        if (rc) {
            if (error) *error = rc;
            return false;
        }
        hostPath = r.host;
        return true;
    }
    bool ToHostPathChecked(const std::u16string& windowsPath, ACCESS_MASK desired, std::string& hostPath,
                           DWORD* error) override {
        auto fs = m_fs.lock();
        Resolved r;
        DWORD rc = fs ? fs->Resolve(windowsPath, true, r) : ERROR_NOT_READY;
        if (!rc && !r.exists) rc = ERROR_FILE_NOT_FOUND;
        if (!rc) rc = CheckPathAccess(*r.volume, r.host, desired, false);
        if (rc) {
            if (error) *error = rc;
            return false;
        }
        hostPath = r.host;
        return true;
    }

private:
    std::weak_ptr<CFileSystem> m_fs;
};

}  // namespace

CFileSystem::CFileSystem(kav::core::CMachine& machine) : m_machine(machine) {}

CFileSystem::~CFileSystem() {
    {
        std::lock_guard<std::mutex> g(m_folderLock);
        m_folders.clear();
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_holds.clear();
}

DWORD CFileSystem::AddVolume(std::u16string dos, std::u16string mountFolder, const std::string& hostPath,
                             bool share) {
    if (kav::core::MakeDirs(m_machine.Host(), hostPath)) return ERROR_PATH_NOT_FOUND;
    auto v = std::make_unique<Volume>();
    v->dosName = std::move(dos);
    v->mountFolder = std::move(mountFolder);
    v->hostRoot = TrimSlash(hostPath);
    v->isShare = share;
    std::string key = ToUtf8(FoldName(v->mountFolder.empty() ? v->dosName : v->mountFolder));
    uint64_t a = Fnv64(key, Fnv64(m_machine.Root().string()));
    uint64_t b = Fnv64(key + "#volume", a);
    v->serial = static_cast<DWORD>(a ^ (a >> 32));
    if (!share) v->guidName = GuidName(a, b);
    m_volumes.push_back(std::move(v));
    return ERROR_SUCCESS;
}

DWORD CFileSystem::Boot() {
    auto& cfg = m_machine.Config();
    const auto root = m_machine.Root();
    std::lock_guard<std::mutex> g(m_lock);
    // C: always; other letters from [drives] or from folders already present under drives/.
    std::map<char, std::string> drives;
    drives['C'] = (root / "drives" / "C").string();
    std::vector<HostDirEntry> entries;
    const std::string driveRoot = (root / "drives").string();
    m_machine.Host().ListDir(driveRoot, entries);
    for (const auto& entry : entries) {
        const std::string& n = entry.name;
        if (n.size() != 1 || !std::isalpha(static_cast<unsigned char>(n[0]))) continue;
        HostStat st;
        const std::string path = driveRoot + "/" + n;
        if (m_machine.Host().Stat(path, true, st) == 0 && st.type == 'd')
            drives[static_cast<char>(std::toupper(static_cast<unsigned char>(n[0])))] = path;
    }
    for (auto& [k, v] : cfg.Section("drives")) {
        if (k.size() != 1 || !std::isalpha(static_cast<unsigned char>(k[0]))) continue;
        drives[static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])))] = HostDir(root, v);
    }
    int index = 1;
    for (auto& [letter, path] : drives) {
        DWORD rc = AddVolume(std::u16string(1, static_cast<char16_t>(letter)) + u":", u"", path, false);
        if (rc) return rc;
        m_volumes.back()->index = index++;
    }
    for (auto& [k, v] : cfg.Section("volumes")) {
        std::u16string folder = FromUtf8(k);
        while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
        if (folder.size() < 3 || folder[1] != u':') continue;
        folder[0] = FoldChar(folder[0]);
        DWORD rc = AddVolume(folder.substr(0, 2), folder, HostDir(root, v), false);
        if (rc) return rc;
        m_volumes.back()->index = index++;
        m_hasMountFolders = true;
    }
    for (auto& [k, v] : cfg.Section("shares")) {
        std::u16string name = FromUtf8(k);
        while (!name.empty() && name.back() == u'\\') name.pop_back();
        if (name.size() < 5 || name[0] != u'\\' || name[1] != u'\\') continue;
        DWORD rc = AddVolume(name, u"", HostDir(root, v), true);
        if (rc) return rc;
    }
    // A share's folder may also be reached as a drive, a mounted folder or another share's
    // folder (the machine serving the share sees it so), or hold one of those.
    for (auto& v : m_volumes)
        for (const auto& s : m_volumes) {
            if (s == v || !s->isShare) continue;
            if (HostPathWithin(v->hostRoot, s->hostRoot) || HostPathWithin(s->hostRoot, v->hostRoot))
                v->overlappingShares.push_back(s.get());
        }
    m_shortNames = cfg.GetDword("files", "ShortNames", 0) != 0;
    return ERROR_SUCCESS;
}

std::string CFileSystem::DeleteOnCloseNote(const HostStat& st) const {
    char name[48];
    std::snprintf(name, sizeof(name), "/%llx-%llx", static_cast<unsigned long long>(st.dev),
                  static_cast<unsigned long long>(st.ino));
    return (m_machine.Root() / "files" / "delete-on-close").string() + name;
}

void CFileSystem::NoteDeleteOnClose(const HostStat& st, const std::string& host) {
    auto& h = m_machine.Host();
    const std::string note = DeleteOnCloseNote(st);
    if (kav::core::MakeDirs(h, note.substr(0, note.rfind('/')))) return;
    int fd = -1;
    if (h.Open(note, host::kWrite | host::kCreate | host::kTruncate, &fd)) return;
    size_t done = 0;
    h.PWrite(fd, host.data(), host.size(), 0, &done);
    h.Close(fd);
}

void CFileSystem::ForgetDeleteOnClose(const HostStat& st) {
    m_machine.Host().Unlink(DeleteOnCloseNote(st));
}

// A note whose file still carries the flag and that nobody holds open any more was left by a
// holder that died: the delete it asked for is done now, as Windows would have done at its end.
void CFileSystem::FinishDeletesOnClose() {
    auto& h = m_machine.Host();
    const std::string dir = (m_machine.Root() / "files" / "delete-on-close").string();
    std::vector<HostDirEntry> notes;
    if (h.ListDir(dir, notes)) return;
    for (const auto& n : notes) {
        const std::string note = dir + "/" + n.name;
        std::vector<char> text(4096);
        int nfd = -1;
        size_t got = 0;
        if (h.Open(note, host::kRead, &nfd) == 0) {
            h.PRead(nfd, text.data(), text.size(), 0, &got);
            h.Close(nfd);
        }
        const std::string path(text.data(), got);
        int fd = -1;
        bool keep = false;
        if (!path.empty() && h.Open(path, host::kRead, &fd) == 0) {
            HostStat st;
            FileMeta meta;
            if (h.FStat(fd, st) == 0 && DeleteOnCloseNote(st) == note && ReadMeta(fd, path, meta) == 0 &&
                (meta.deleteOnClose || meta.deletePending)) {
                h.LockGuard(fd);
                keep = OpenedElsewhere(fd);
                if (!keep && h.Unlink(path) == 0 && st.links <= 1)
                    if (Volume* v = VolumeOfHost(path)) RemoveStoreEntries(*v, meta);
                h.UnlockGuard(fd);
            }
            h.Close(fd);
        }
        if (!keep) h.Unlink(note);
    }
}

Volume* CFileSystem::VolumeByDos(std::u16string_view dos) {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& v : m_volumes)
        if (v->mountFolder.empty() && EqualNoCase(v->dosName, dos)) return v.get();
    return nullptr;
}

Volume* CFileSystem::VolumeByIndex(int index) {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& v : m_volumes)
        if (!v->isShare && v->index == index) return v.get();
    return nullptr;
}

Volume* CFileSystem::VolumeByGuid(std::u16string_view guid) {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& v : m_volumes) {
        if (v->guidName.empty()) continue;
        std::u16string_view mine(v->guidName);
        if (EqualNoCase(mine.substr(0, std::min(mine.size(), guid.size())), guid) &&
            (guid.size() == mine.size() || guid.size() + 1 == mine.size()))
            return v.get();
    }
    return nullptr;
}

std::vector<Volume*> CFileSystem::Volumes() {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<Volume*> out;
    for (auto& v : m_volumes) out.push_back(v.get());
    return out;
}

// Ids come from a counter on the volume root, taken in blocks under the root's lock, so
// machines sharing a store never hand out the same id and no id is used twice.
ULONGLONG CFileSystem::AllocateFileId(Volume* v) {
    std::lock_guard<std::mutex> g(v->idLock);
    if (v->nextId < v->idLimit) return v->nextId++;
    int fd = -1;
    if (host::Open(v->hostRoot, host::kRead | host::kDirectory, &fd) != 0) return 0;
    host::LockGuard(fd);
    std::vector<BYTE> raw;
    ULONGLONG next = 0x10000;  // low ids stay free, like the file system's reserved records
    if (host::GetXattr(fd, v->hostRoot, kNextIdXattr, raw) == 0 && raw.size() == sizeof(ULONGLONG))
        std::memcpy(&next, raw.data(), sizeof(next));
    ULONGLONG limit = next + kIdBlock;
    host::SetXattr(fd, v->hostRoot, kNextIdXattr, &limit, sizeof(limit));
    host::UnlockGuard(fd);
    host::Close(fd);
    v->nextId = next;
    v->idLimit = limit;
    return v->nextId++;
}

namespace {
// Past this many files the cache starts again: a tree of more is met once, not read again.
constexpr size_t kMaxCachedMeta = 65536;
constexpr size_t kMetaSlots = 1024;  // the table's least size
// A change time this close to now may still be shared by a change made in the same clock tick.
constexpr LONGLONG kStableAfter100ns = 500000;  // 50 ms

// The metadata cache's and the file nodes' tables are keyed alike. Inode numbers come in runs:
// mixed, so that a run does not fill one stretch of a table.
size_t FileKeyHash(uint64_t dev, uint64_t ino) {
    const uint64_t h = (ino ^ (dev << 32 | dev >> 32)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 29));
}
}  // namespace

// The slot of the file, or the empty one where it goes. Under m_metaLock, the table not empty.
CFileSystem::MetaSlot& CFileSystem::MetaSlotFor(uint64_t dev, uint64_t ino) {
    const size_t mask = m_metaSlots.size() - 1;
    for (size_t i = FileKeyHash(dev, ino) & mask;; i = (i + 1) & mask) {
        MetaSlot& slot = m_metaSlots[i];
        if (slot.ino == 0 || (slot.ino == ino && slot.dev == dev)) return slot;
    }
}

CFileSystem::MetaSlot* CFileSystem::FindMetaSlot(const HostStat& st) {
    if (m_metaSlots.empty() || st.ino == 0) return nullptr;
    MetaSlot& slot = MetaSlotFor(st.dev, st.ino);
    return slot.ino != 0 && slot.ctime == st.ctime ? &slot : nullptr;
}

bool CFileSystem::CachedMeta(const HostStat& st, FileMeta& meta, bool withDescriptor) {
    KeptDescriptor sd;
    {
        std::lock_guard<kav::core::CSpinLock> g(m_metaLock);
        const MetaSlot* slot = FindMetaSlot(st);
        if (!slot) return false;
        static_cast<FileMetaFields&>(meta) = slot->meta;
        // A query reports attributes, times and ids: it takes no descriptor.
        if (withDescriptor) sd = slot->sd;
    }
    meta.keptSd = nullptr;
    if (sd)
        meta.sd.assign(sd->begin(), sd->end());
    else
        meta.sd.clear();
    return true;
}

bool CFileSystem::CachedDeletePending(const HostStat& st, bool& pending) {
    std::lock_guard<kav::core::CSpinLock> g(m_metaLock);
    const MetaSlot* slot = FindMetaSlot(st);
    if (!slot) return false;
    pending = slot->meta.deletePending;
    return true;
}

void CFileSystem::StoreMeta(const HostStat& st, const FileMeta& meta, bool ours) {
    if (!ours && host::RealFileTimeNow() - st.ctime < kStableAfter100ns) return;
    StoreMetaSlot(st, meta, meta.sd.empty() ? meta.keptSd : ShareDescriptor(meta.sd));
}

void CFileSystem::StoreMetaSlot(const HostStat& st, const FileMetaFields& meta, KeptDescriptor sd) {
    if (st.ino == 0) return;  // no slot can hold it
    std::lock_guard<kav::core::CSpinLock> g(m_metaLock);
    if (m_metaSlots.empty()) m_metaSlots.resize(kMetaSlots);
    MetaSlot* slot = &MetaSlotFor(st.dev, st.ino);
    if (slot->ino == 0) {
        if ((m_metaCount + 1) * 2 > m_metaSlots.size()) {
            if (m_metaSlots.size() >= 2 * kMaxCachedMeta) {
                std::fill(m_metaSlots.begin(), m_metaSlots.end(), MetaSlot{});
                m_metaCount = 0;
            } else {
                // Four times: a listed tree adds thousands of files, each growth moves them all.
                std::vector<MetaSlot> old(std::min(m_metaSlots.size() * 4, 2 * kMaxCachedMeta));
                old.swap(m_metaSlots);
                for (MetaSlot& s : old)
                    if (s.ino != 0) MetaSlotFor(s.dev, s.ino) = std::move(s);
            }
            slot = &MetaSlotFor(st.dev, st.ino);
        }
        ++m_metaCount;
        slot->dev = st.dev;
        slot->ino = st.ino;
    }
    slot->ctime = st.ctime;
    slot->meta = meta;
    slot->sd.swap(sd);  // what the slot held goes with `sd`, after the lock
}

bool CFileSystem::HasCachedMeta(const HostStat& st) {
    std::lock_guard<kav::core::CSpinLock> g(m_metaLock);
    return FindMetaSlot(st) != nullptr;
}

bool CFileSystem::MetaReadSince(LONGLONG readAt, const HostStat& now) const {
    return readAt - now.ctime >= kStableAfter100ns;
}

bool CFileSystem::MetaUnchanged(const HostStat& before, const HostStat& now) const {
    return before.ino == now.ino && before.dev == now.dev && before.ctime == now.ctime &&
           host::RealFileTimeNow() - now.ctime >= kStableAfter100ns;
}

DWORD ReadMetaCached(CFileSystem& fs, int fd, const HostStat& st, FileMeta& meta, bool withDescriptor) {
    if (fs.CachedMeta(st, meta, withDescriptor)) return ERROR_SUCCESS;
    DWORD rc = ReadMeta(fd, "", meta);
    if (!rc) fs.StoreMeta(st, meta);
    return rc;
}

DWORD ReadMetaCached(CFileSystem& fs, const std::string& hostPath, const HostStat& st, FileMeta& meta, int dirFd) {
    if (fs.CachedMeta(st, meta)) return ERROR_SUCCESS;
    DWORD rc = ReadMetaIn(dirFd, hostPath, meta);
    if (!rc) fs.StoreMeta(st, meta);
    return rc;
}

DWORD ReadMetaAt(const std::string& hostPath, const HostStat& st, FileMeta& meta, int fd, int dirFd,
                 CFileSystem* fs) {
    if (!fs)
        if (auto* m = kav::core::CurrentMachine()) fs = m->Component<CFileSystem>();
    if (fd >= 0) return fs ? ReadMetaCached(*fs, fd, st, meta) : ReadMeta(fd, "", meta);
    return fs ? ReadMetaCached(*fs, hostPath, st, meta, dirFd) : ReadMetaIn(dirFd, hostPath, meta);
}

namespace {
// Open folders are a process resource; a copy fills a few folders at a time.
constexpr size_t kMaxOpenFolders = 32;
}  // namespace

namespace {
// The folder this thread asked for last: a copy fills one folder at a time. Not owned, so a
// folder the file system let go (or one of a file system gone) is not kept open by a thread.
struct LastFolder {
    const CFileSystem* fs = nullptr;
    std::string hostPath;
    std::weak_ptr<const OpenFolder> folder;
};
thread_local LastFolder t_lastFolder;

// One opened through another host (a fault plan installed since) is opened again, so every
// call on it passes the plan; one of another folder (moved away, replaced) is not taken.
bool FolderFits(const OpenFolder& f, const kav::core::IHost& h, const HostStat& st) {
    return f.host == &h && f.dev == st.dev && f.ino == st.ino;
}
}  // namespace

std::shared_ptr<const OpenFolder> CFileSystem::Folder(const std::string& hostPath, const HostStat& st) {
    kav::core::IHost& h = host::H();
    LastFolder& last = t_lastFolder;
    if (last.fs == this && last.hostPath == hostPath)
        if (auto f = last.folder.lock(); f && FolderFits(*f, h, st)) return f;
    {
        std::lock_guard<std::mutex> g(m_folderLock);
        auto it = m_folders.find(hostPath);
        if (it != m_folders.end() && FolderFits(*it->second, h, st)) {
            last.fs = this;
            last.hostPath = hostPath;
            last.folder = it->second;
            return it->second;
        }
    }
    auto folder = std::make_shared<OpenFolder>();
    folder->host = &h;
    if (h.Open(hostPath, host::kRead | host::kDirectory, &folder->fd) != 0) return nullptr;
    HostStat now;
    if (h.FStat(folder->fd, now) != 0 || now.dev != st.dev || now.ino != st.ino) return nullptr;
    folder->dev = now.dev;
    folder->ino = now.ino;
    KeepFolder(hostPath, folder);
    last.fs = this;
    last.hostPath = hostPath;
    last.folder = folder;
    return folder;
}

void CFileSystem::KeepFolder(const std::string& hostPath, std::shared_ptr<const OpenFolder> folder) {
    std::lock_guard<std::mutex> g(m_folderLock);
    if (m_folders.size() >= kMaxOpenFolders && !m_folders.count(hostPath)) m_folders.clear();
    m_folders[hostPath] = std::move(folder);
}

namespace {
// Held by the table alone: no open has the node and none can take it but through the table's lock.
bool Unused(const std::shared_ptr<FileNode>& node) {
    if (node.use_count() != 1) return false;
    // The last open's changes to the node came before its release of it.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}
// A node no open holds is as a new one: the next open of its file starts from nothing.
void Reset(FileNode& node) {
    node.state.store(0, std::memory_order_relaxed);
}
}  // namespace

namespace {
constexpr size_t kNodeSlots = 8192;  // the table's least size; a sweep comes when half of it is used
}  // namespace

// The slot of the file, or the empty one where it goes. Under m_nodeLock.
CFileSystem::NodeSlot& CFileSystem::NodeSlotFor(uint64_t dev, uint64_t ino) {
    const size_t mask = m_nodeSlots.size() - 1;
    for (size_t i = FileKeyHash(dev, ino) & mask;; i = (i + 1) & mask) {
        NodeSlot& slot = m_nodeSlots[i];
        if (!slot.node || (slot.dev == dev && slot.ino == ino)) return slot;
    }
}

// Keeps the nodes opens hold, in a table four times their number at least, and puts the others
// aside. Under m_nodeLock.
void CFileSystem::SweepNodes() {
    constexpr size_t keep = 4096;  // as many as the opens between two sweeps take
    m_heldSlots.clear();
    for (NodeSlot& slot : m_nodeSlots) {
        if (!slot.node) continue;
        if (!Unused(slot.node))
            m_heldSlots.push_back(std::move(slot));
        else if (m_spareNodes.size() < keep)
            m_spareNodes.push_back(std::move(slot.node));
        else
            slot.node.reset();
    }
    size_t size = kNodeSlots;
    while (size < 4 * m_heldSlots.size()) size *= 2;
    if (size != m_nodeSlots.size()) m_nodeSlots.assign(size, NodeSlot{});
    for (NodeSlot& slot : m_heldSlots) NodeSlotFor(slot.dev, slot.ino) = std::move(slot);
    m_nodeCount = m_heldSlots.size();
    m_heldSlots.clear();
}

std::shared_ptr<FileNode> CFileSystem::Node(uint64_t dev, uint64_t ino) {
    std::lock_guard<kav::core::CSpinLock> g(m_nodeLock);
    if (m_nodeSlots.empty()) m_nodeSlots.resize(kNodeSlots);
    NodeSlot* slot = &NodeSlotFor(dev, ino);
    if (slot->node) {
        if (Unused(slot->node)) Reset(*slot->node);
        return slot->node;
    }
    if (2 * (m_nodeCount + 1) > m_nodeSlots.size()) {
        SweepNodes();
        slot = &NodeSlotFor(dev, ino);
    }
    slot->dev = dev;
    slot->ino = ino;
    if (m_spareNodes.empty()) {
        slot->node = std::make_shared<FileNode>();
    } else {
        slot->node = std::move(m_spareNodes.back());
        m_spareNodes.pop_back();
        Reset(*slot->node);
    }
    ++m_nodeCount;
    return slot->node;
}

// ---- Hooks ----------------------------------------------------------------------------------

namespace {
struct KnownFilters {
    const CFileSystem* fs = nullptr;
    uint64_t stamp = 0;
    std::shared_ptr<const std::vector<IFileSystemFilter*>> list;
};
thread_local KnownFilters t_filters;
}  // namespace

std::shared_ptr<const std::vector<IFileSystemFilter*>> CFileSystem::Filters() {
    KnownFilters& known = t_filters;
    // A file system made where another was has a stamp of its own: a list kept from the other
    // is never taken for its.
    if (known.fs == this && known.stamp == m_filterStamp.load(std::memory_order_acquire)) return known.list;
    std::lock_guard<std::mutex> g(m_lock);
    known.fs = this;
    known.stamp = m_filterStamp.load(std::memory_order_relaxed);
    known.list = m_filterList;
    return known.list;
}

// Every create reads the list; only a change of filters makes a new one. Called under m_lock.
void CFileSystem::FiltersChanged() {
    auto list = std::make_shared<std::vector<IFileSystemFilter*>>();
    for (auto& [alt, f] : m_filters) list->push_back(f);
    m_filterList = std::move(list);
    m_filterStamp.store(NewUniqueId(), std::memory_order_release);
}

DWORD CFileSystem::AddFilter(IFileSystemFilter* filter, ULONG altitude) {
    if (!filter) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& [alt, f] : m_filters)
        if (f == filter) return ERROR_ALREADY_REGISTERED;
    m_filters.emplace_back(altitude, filter);
    std::stable_sort(m_filters.begin(), m_filters.end(), [](auto& a, auto& b) { return a.first > b.first; });
    FiltersChanged();
    return ERROR_SUCCESS;
}

void CFileSystem::RemoveFilter(IFileSystemFilter* filter) {
    std::lock_guard<std::mutex> g(m_lock);
    m_filters.erase(
        std::remove_if(m_filters.begin(), m_filters.end(), [&](auto& p) { return p.second == filter; }),
        m_filters.end());
    FiltersChanged();
}

ULONG CFileSystem::AddSink(FileChangeSink sink) {
    std::lock_guard<std::mutex> g(m_lock);
    ULONG cookie = m_nextCookie++;
    m_sinks[cookie] = std::move(sink);
    m_sinkCount = static_cast<int>(m_sinks.size());
    return cookie;
}

void CFileSystem::RemoveSink(ULONG cookie) {
    std::lock_guard<std::mutex> g(m_lock);
    m_sinks.erase(cookie);
    m_sinkCount = static_cast<int>(m_sinks.size());
}

void CFileSystem::Notify(FileChange change, const std::u16string& path, bool directory,
                         const std::u16string& newPath) {
    if (!HasSinks()) return;
    std::vector<FileChangeSink> sinks;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& [c, s] : m_sinks) sinks.push_back(s);
    }
    FileChangeEvent ev{change, path, newPath, directory};
    for (auto& s : sinks) s(ev);
}

// ---- Faults ----------------------------------------------------------------------------------

Volume* CFileSystem::FaultVolume(const std::u16string& root) {
    std::u16string r = root;
    while (!r.empty() && r.back() == u'\\') r.pop_back();
    return VolumeByDos(r);
}

DWORD CFileSystem::SetUnreachable(const std::u16string& root, bool unreachable) {
    Volume* v = FaultVolume(root);
    if (!v) return ERROR_BAD_NET_NAME;
    v->unreachable = unreachable;
    return ERROR_SUCCESS;
}

void CFileSystem::SetSlow(const std::u16string& root, DWORD delayMs) {
    if (Volume* v = FaultVolume(root)) v->slowMs = delayMs;
}

DWORD CFileSystem::SetDelays(const std::u16string& root, DWORD perPathCallMs, DWORD perReadMs) {
    Volume* v = FaultVolume(root);
    if (!v) return ERROR_BAD_NET_NAME;
    v->delayPathMs = perPathCallMs;
    v->delayReadMs = perReadMs;
    return ERROR_SUCCESS;
}

std::vector<VolumeFaults> CFileSystem::FaultsInForce() {
    std::vector<VolumeFaults> out;
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& v : m_volumes) {
        VolumeFaults f{v->mountFolder.empty() ? v->dosName : v->mountFolder, v->unreachable.load(), v->full.load(),
                       v->slowMs.load(), v->delayPathMs.load(), v->delayReadMs.load()};
        if (f.unreachable || f.full || f.slowMs || f.perPathCallMs || f.perReadMs) out.push_back(std::move(f));
    }
    return out;
}

void CFileSystem::SetFull(const std::u16string& root, bool full) {
    if (Volume* v = FaultVolume(root)) v->full = full;
}

DWORD CFileSystem::HoldOpen(const std::u16string& path, DWORD desiredAccess, DWORD shareMode) {
    OpenRequest req;
    req.access = MapGenericAccess(desiredAccess);
    req.share = shareMode;
    req.disposition = OPEN_EXISTING;
    req.flagsAndAttributes = FILE_FLAG_BACKUP_SEMANTICS;
    std::shared_ptr<CFileObject> obj;
    FileCreateResult result;
    DWORD rc = OpenFileObject(*this, path, req, obj, result, nullptr);
    if (rc) return rc;
    std::lock_guard<std::mutex> g(m_lock);
    m_holds[FoldName(path)].push_back(obj);
    return ERROR_SUCCESS;
}

void CFileSystem::Release(const std::u16string& path) {
    std::vector<std::shared_ptr<CFileObject>> held;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_holds.find(FoldName(path));
        if (it == m_holds.end()) return;
        held.swap(it->second);
        m_holds.erase(it);
    }
    for (auto& f : held) f->Closed();
}

void CFileSystem::ClearAll() {
    std::map<std::u16string, std::vector<std::shared_ptr<CFileObject>>> held;
    {
        std::lock_guard<std::mutex> g(m_lock);
        held.swap(m_holds);
        for (auto& v : m_volumes) {
            v->unreachable = false;
            v->slowMs = 0;
            v->delayPathMs = 0;
            v->delayReadMs = 0;
            v->full = false;
        }
    }
    for (auto& [k, files] : held)
        for (auto& f : files) f->Closed();
}

// ---- Machine wiring --------------------------------------------------------------------------

CFileSystem* FsOf(kav::core::CMachine& machine) {
    if (auto* fs = machine.Component<CFileSystem>()) return fs;
    static std::mutex bootLock;
    std::lock_guard<std::mutex> g(bootLock);
    if (auto* fs = machine.Component<CFileSystem>()) return fs;
    if (OnBoot(machine) != ERROR_SUCCESS) return nullptr;
    return machine.Component<CFileSystem>();
}

CFileSystem* CurrentFs() {
    auto* m = kav::core::CurrentMachine();
    if (!m) {
        SetLastError(ERROR_NOT_READY);
        return nullptr;
    }
    CFileSystem* fs = FsOf(*m);
    if (!fs) SetLastError(ERROR_NOT_READY);
    return fs;
}

DWORD OnBoot(kav::core::CMachine& machine) {
    if (machine.Component<CFileSystem>()) return ERROR_SUCCESS;
    auto fs = std::make_shared<CFileSystem>(machine);
    DWORD rc = fs->Boot();
    if (rc) return rc;
    machine.SetPathResolver(std::make_shared<CPathResolver>(fs));
    machine.SetComponent(fs);
    RegisterFileSecurityProvider();
    ApplyStandardDescriptors(*fs);
    fs->FinishDeletesOnClose();
    return ERROR_SUCCESS;
}

IFileFaults* FileFaults(kav::core::CMachine& machine) {
    return FsOf(machine);
}

DWORD RegisterFileSystemFilter(kav::core::CMachine& machine, IFileSystemFilter* filter, ULONG altitude) {
    CFileSystem* fs = FsOf(machine);
    return fs ? fs->AddFilter(filter, altitude) : ERROR_NOT_READY;
}

void UnregisterFileSystemFilter(kav::core::CMachine& machine, IFileSystemFilter* filter) {
    if (CFileSystem* fs = FsOf(machine)) fs->RemoveFilter(filter);
}

ULONG RegisterFileChangeSink(kav::core::CMachine& machine, FileChangeSink sink) {
    CFileSystem* fs = FsOf(machine);
    return fs ? fs->AddSink(std::move(sink)) : 0;
}

void UnregisterFileChangeSink(kav::core::CMachine& machine, ULONG cookie) {
    if (CFileSystem* fs = FsOf(machine)) fs->RemoveSink(cookie);
}

SynchronousIoCanceller CFileSystem::Canceller() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_canceller;
}

void CFileSystem::SetCanceller(SynchronousIoCanceller canceller) {
    std::lock_guard<std::mutex> g(m_lock);
    m_canceller = std::move(canceller);
}

void SetFileOperationHook(kav::core::CMachine& machine, IFileOperationHook* hook) {
    if (CFileSystem* fs = FsOf(machine)) fs->SetOperationHook(hook);
}

void SetSynchronousIoCanceller(kav::core::CMachine& machine, SynchronousIoCanceller canceller) {
    if (CFileSystem* fs = FsOf(machine)) fs->SetCanceller(std::move(canceller));
}

FileOperationRequest OpenRequestFor(FileOperation operation, const CFileObject& file) {
    FileOperationRequest r;
    r.operation = operation;
    r.path = file.path;
    r.open = &file;
    r.fileId = file.openMeta.fileId;
    r.directory = file.directory;
    return r;
}

}  // namespace kav::files

BOOL WINAPI CancelSynchronousIo(HANDLE hThread) {
    using namespace kav::files;
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    auto thread = kav::core::ReferenceHandleAs<kav::core::KThread>(hThread, kav::core::ObjectType::Thread);
    if (!thread) return Fail(ERROR_INVALID_HANDLE);
    SynchronousIoCanceller canceller = fs->Canceller();
    if (!canceller || !canceller(thread->Id())) return Fail(ERROR_NOT_FOUND);
    return TRUE;
}
