// The per-machine file system component: its boot, the resolver it installs, deletes on close
// a dead holder left, fault switches, and the machine's wiring.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "files/boot.h"
#include "files/internal.h"

namespace kav::files {

namespace {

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

std::string CFileSystem::DeleteOnCloseNote(const HostStat& st) const {
    char name[48];
    std::snprintf(name, sizeof(name), "/%llx-%llx", static_cast<unsigned long long>(st.dev),
                  static_cast<unsigned long long>(st.ino));
    return (m_machine.Root() / "files" / "delete-on-close").string() + name;
}

namespace {

constexpr char kSpareNote[] = "spare-";
constexpr size_t kMaxSpareNotes = 64;

}  // namespace

// The note's text is the file's host path, ended by a NUL: a spare may hold a longer one after it.
void CFileSystem::NoteDeleteOnClose(const HostStat& st, const std::string& host) {
    auto& h = m_machine.Host();
    const std::string note = DeleteOnCloseNote(st);
    std::string spare;
    {
        std::lock_guard<std::mutex> g(m_noteLock);
        if (!m_spareNotes.empty()) {
            spare = std::move(m_spareNotes.back());
            m_spareNotes.pop_back();
        }
    }
    // A note another open of the file made stays (the spare goes back); a spare another
    // process took or removed meanwhile is replaced by a new note.
    if (!spare.empty() && h.Rename(spare, note, false) == EEXIST) {
        std::lock_guard<std::mutex> g(m_noteLock);
        m_spareNotes.push_back(std::move(spare));
    }
    int fd = -1;
    int e = h.Open(note, host::kWrite | host::kCreate, &fd);
    if (e == ENOENT && kav::core::MakeDirs(h, note.substr(0, note.rfind('/'))) == 0)
        e = h.Open(note, host::kWrite | host::kCreate, &fd);
    if (e) return;
    const std::string text = host + '\0';
    size_t done = 0;
    h.PWrite(fd, text.data(), text.size(), 0, &done);
    h.Close(fd);
}

void CFileSystem::ForgetDeleteOnClose(const HostStat& st) {
    auto& h = m_machine.Host();
    const std::string note = DeleteOnCloseNote(st);
    const size_t slash = note.rfind('/');
    const std::string spare = note.substr(0, slash + 1) + kSpareNote + note.substr(slash + 1);
    {
        std::lock_guard<std::mutex> g(m_noteLock);
        if (m_spareNotes.size() < kMaxSpareNotes && h.Rename(note, spare, false) == 0) {
            m_spareNotes.push_back(spare);
            return;
        }
    }
    h.Unlink(note);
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
        if (n.name.rfind(kSpareNote, 0) == 0) {
            // Another run's spares serve this one's notes.
            std::lock_guard<std::mutex> g(m_noteLock);
            if (m_spareNotes.size() < kMaxSpareNotes)
                m_spareNotes.push_back(note);
            else
                h.Unlink(note);
            continue;
        }
        std::vector<char> text(4096);
        int nfd = -1;
        size_t got = 0;
        if (h.Open(note, host::kRead, &nfd) == 0) {
            h.PRead(nfd, text.data(), text.size(), 0, &got);
            h.Close(nfd);
        }
        const std::string path(text.data(), std::find(text.data(), text.data() + got, '\0'));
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

}  // namespace kav::files
