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
    CloseNoteSlots();
    for (FolderPart& part : m_folderParts) {
        std::lock_guard<std::mutex> g(part.lock);
        part.folders.clear();
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_holds.clear();
}

std::string CFileSystem::DeleteOnCloseKey(const HostStat& st) {
    char key[48];
    std::snprintf(key, sizeof(key), "%llx-%llx", static_cast<unsigned long long>(st.dev),
                  static_cast<unsigned long long>(st.ino));
    return key;
}

std::string CFileSystem::NotesFolder() const {
    return (m_machine.Root() / "files" / "delete-on-close").string();
}

namespace {

constexpr char kSlotPrefix[] = "slot-";
constexpr size_t kMaxFreeSlots = 64;
// The text of a note: the file's key, a NUL, its host path, a NUL. A slot's earlier, longer
// text may follow; an empty slot starts with a NUL.
constexpr size_t kMaxNoteText = 4096;

}  // namespace

bool CFileSystem::NewNoteSlot(NoteSlot& slot) {
    auto& h = m_machine.Host();
    const std::string dir = NotesFolder();
    for (int attempt = 0; attempt < 8; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof(name), "%s%llx-%llx-%x", kSlotPrefix,
                      static_cast<unsigned long long>(m_id),
                      static_cast<unsigned long long>(h.RealFileTimeNow()), m_slotsMade++);
        const std::string path = dir + "/" + name;
        int fd = -1;
        const unsigned how = host::kRead | host::kWrite | host::kCreate | host::kExclusive;
        int e = h.Open(path, how, &fd);
        if (e == ENOENT && kav::core::MakeDirs(h, dir) == 0) e = h.Open(path, how, &fd);
        if (e == EEXIST) continue;
        if (e) return false;
        // Held while this process keeps the slot: a boot elsewhere takes only slots nobody holds.
        if (h.HoldRange(fd, 0, 1, true)) {
            h.Close(fd);
            h.Unlink(path);
            return false;
        }
        slot = NoteSlot{fd, path};
        return true;
    }
    return false;
}

// One write into a slot this process holds open: no name is made, renamed or removed for a
// note, as that would cost a lock file several host calls at its make and its release.
void CFileSystem::NoteDeleteOnClose(const HostStat& st, const std::string& host) {
    auto& h = m_machine.Host();
    const std::string key = DeleteOnCloseKey(st);
    std::lock_guard<std::mutex> g(m_noteLock);
    NoteSlot slot;
    auto used = m_usedSlots.find(key);
    if (used != m_usedSlots.end()) {
        slot = used->second;  // another open of the file: the same note, its name as it is now
    } else if (!m_freeSlots.empty()) {
        slot = m_freeSlots.back();
        m_freeSlots.pop_back();
    } else if (!NewNoteSlot(slot)) {
        return;
    }
    std::string text = key;
    text += '\0';
    text += host;
    text += '\0';
    size_t done = 0;
    h.PWrite(slot.fd, text.data(), text.size(), 0, &done);
    m_usedSlots[key] = slot;
}

// The note stays in its slot until the next note overwrites it: a boot that reads it finds the
// file gone, or finds a file under that name that it removes only when that file carries a
// delete-on-close mark and nobody holds it open, which is a dead holder's file either way.
void CFileSystem::ForgetDeleteOnClose(const HostStat& st) {
    auto& h = m_machine.Host();
    std::lock_guard<std::mutex> g(m_noteLock);
    auto used = m_usedSlots.find(DeleteOnCloseKey(st));
    if (used == m_usedSlots.end()) return;
    const NoteSlot slot = used->second;
    m_usedSlots.erase(used);
    if (m_freeSlots.size() < kMaxFreeSlots) {
        m_freeSlots.push_back(slot);
        return;
    }
    h.Close(slot.fd);
    h.Unlink(slot.path);
}

void CFileSystem::CloseNoteSlots() {
    std::lock_guard<std::mutex> g(m_noteLock);
    for (const NoteSlot& slot : m_freeSlots) host::Close(slot.fd);
    for (const auto& [key, slot] : m_usedSlots) host::Close(slot.fd);
    m_freeSlots.clear();
    m_usedSlots.clear();
}

// A noted file that still carries the flag and that nobody holds open any more was left by a
// holder that died: the delete it asked for is done now, as Windows would have done at its end.
// True when another process still holds the file: its note stays for the next boot.
bool CFileSystem::FinishNotedDelete(const std::string& key, const std::string& path) {
    auto& h = m_machine.Host();
    int fd = -1;
    if (path.empty() || h.Open(path, host::kRead, &fd) != 0) return false;
    HostStat st;
    FileMeta meta;
    bool held = false;
    if (h.FStat(fd, st) == 0 && DeleteOnCloseKey(st) == key && ReadMeta(fd, path, meta) == 0 &&
        (meta.deleteOnClose || meta.deletePending)) {
        h.LockGuard(fd);
        held = OpenedElsewhere(fd);
        if (!held && h.Unlink(path) == 0 && st.links <= 1)
            if (Volume* v = VolumeOfHost(path)) RemoveStoreEntries(*v, meta);
        h.UnlockGuard(fd);
    }
    h.Close(fd);
    return held;
}

void CFileSystem::FinishDeletesOnClose() {
    auto& h = m_machine.Host();
    const std::string dir = NotesFolder();
    std::vector<HostDirEntry> notes;
    if (h.ListDir(dir, notes)) return;
    for (const auto& n : notes) {
        const std::string note = dir + "/" + n.name;
        const bool slot = n.name.rfind(kSlotPrefix, 0) == 0;
        int fd = -1;
        if (h.Open(note, slot ? host::kRead | host::kWrite : unsigned{host::kRead}, &fd)) continue;
        // A slot another process holds is its live notes.
        if (slot && h.HoldRange(fd, 0, 1, true)) {
            h.Close(fd);
            continue;
        }
        std::vector<char> text(kMaxNoteText);
        size_t got = 0;
        h.PRead(fd, text.data(), text.size(), 0, &got);
        const char* begin = text.data();
        const char* end = begin + got;
        const char* keyEnd = std::find(begin, end, '\0');
        // A note of an earlier build is a file named by the key, holding the path alone.
        const std::string key = slot ? std::string(begin, keyEnd) : n.name;
        const char* path = slot ? std::min(keyEnd + 1, end) : begin;
        const bool held =
            !key.empty() && FinishNotedDelete(key, std::string(path, std::find(path, end, '\0')));
        std::lock_guard<std::mutex> g(m_noteLock);
        if (slot && held && m_usedSlots.emplace(key, NoteSlot{fd, note}).second) continue;
        if (slot && !key.empty()) {
            const char empty = '\0';
            size_t done = 0;
            h.PWrite(fd, &empty, 1, 0, &done);
        }
        if (slot && m_freeSlots.size() < kMaxFreeSlots) {
            m_freeSlots.push_back(NoteSlot{fd, note});
            continue;
        }
        h.Close(fd);
        if (!held) h.Unlink(note);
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
