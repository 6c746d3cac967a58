// The machine's volumes and shares as its configuration names them (drive letters, folders
// mounted on, UNC shares), their look-ups, and the file ids each volume hands out.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "files/internal.h"

namespace kav::files {

namespace {

constexpr const char* kNextIdXattr = "user.kav.nextid";
constexpr ULONGLONG kIdBlock = 1024;  // ids reserved per trip to the volume's counter

// Passing an earlier result as `h` carries the hash on, so Fnv64(key, Fnv64(root)) equals the hash
// of root and key joined.
uint64_t Fnv64(std::string_view s, uint64_t h = 1469598103934665603ULL) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
}

// `a` fills the first three groups and `b` the last two: an `a` of 0x1122334455667788 gives
// 11223344-5566-7788. The closing backslash is part of the stored name, and VolumeByGuid allows
// for callers that leave it off.
std::u16string GuidName(uint64_t a, uint64_t b) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "\\\\?\\Volume{%08x-%04x-%04x-%04x-%012llx}\\",
                  static_cast<unsigned>(a >> 32), static_cast<unsigned>((a >> 16) & 0xFFFF),
                  static_cast<unsigned>(a & 0xFFFF), static_cast<unsigned>(b >> 48),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return FromUtf8(buf);
}

// Relative paths are taken from the machine's root. The normalizing works on the text alone, so
// "a/../b" becomes "b" without looking at the disk; a trailing slash survives it and is left to
// TrimSlash.
std::string HostDir(const std::filesystem::path& root, const std::string& configured) {
    std::filesystem::path p(configured);
    if (p.is_relative()) p = root / p;
    return p.lexically_normal().string();
}

std::string TrimSlash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

// Takes no lock itself: Boot calls it holding m_lock, and then numbers the new volume through
// m_volumes.back(). The host folder is made first, so a failure there adds no volume.
DWORD CFileSystem::AddVolume(std::u16string dos, std::u16string mountFolder, const std::string& hostPath,
                             bool share) {
    if (kav::core::MakeDirs(m_machine.Host(), hostPath)) return ERROR_PATH_NOT_FOUND;
    auto v = std::make_unique<Volume>();
    v->dosName = std::move(dos);
    v->mountFolder = std::move(mountFolder);
    v->hostRoot = TrimSlash(hostPath);
    v->isShare = share;
    // A mounted folder's dosName is only its drive, so the folder itself has to be the key, or two
    // folders on one drive would share a serial and GUID. With the machine's root hashed in, the
    // same root and name give the same identity at every boot.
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
    // Read last so that a configured path replaces both the default for C: and a folder found
    // under drives/.
    for (auto& [k, v] : cfg.Section("drives")) {
        if (k.size() != 1 || !std::isalpha(static_cast<unsigned char>(k[0]))) continue;
        drives[static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])))] = HostDir(root, v);
    }
    // The map is ordered by letter, so numbers follow the letters and not the configuration:
    // drives C and E get 1 and 2, and the first mounted folder 3. Shares get no number, and
    // VolumeByIndex passes them by.
    int index = 1;
    for (auto& [letter, path] : drives) {
        DWORD rc = AddVolume(std::u16string(1, static_cast<char16_t>(letter)) + u":", u"", path, false);
        if (rc) return rc;
        m_volumes.back()->index = index++;
    }
    for (auto& [k, v] : cfg.Section("volumes")) {
        std::u16string folder = FromUtf8(k);
        while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
        // Trailing backslashes are gone by now, so "D:\" has become "D:" and is skipped: a drive's
        // root is not a folder to mount on.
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
        // The shortest name that passes has five characters, as in "\\a\b".
        if (name.size() < 5 || name[0] != u'\\' || name[1] != u'\\') continue;
        DWORD rc = AddVolume(name, u"", HostDir(root, v), true);
        if (rc) return rc;
    }
    // A share's folder may also be reached as a drive, a mounted folder or another share's
    // folder (the machine serving the share sees it so), or hold one of those.
    for (auto& v : m_volumes)
        for (const auto& s : m_volumes) {
            if (s == v || !s->isShare) continue;
            // Tested both ways, since either folder may lie inside the other. With C: at /srv/c
            // and a share at /srv/c/pub, C: lists the share, but the share does not list C:, which
            // is no share. This must run after all volumes are added; the plain pointers stay
            // owned by m_volumes.
            if (HostPathWithin(v->hostRoot, s->hostRoot) || HostPathWithin(s->hostRoot, v->hostRoot))
                v->overlappingShares.push_back(s.get());
        }
    for (const auto& v : m_volumes) {
        HostStat st;
        if (m_machine.Host().Stat(v->hostRoot, true, st) == 0)
            host::NoteDeviceClock(st.dev, m_machine.Host().StampsWithHostClock(v->hostRoot));
    }
    m_shortNames = cfg.GetDword("files", "ShortNames", 0) != 0;
    return ERROR_SUCCESS;
}

Volume* CFileSystem::VolumeByDos(std::u16string_view dos) {
    std::lock_guard<std::mutex> g(m_lock);
    // A volume mounted on a folder carries its drive's letter too. Without the mountFolder test,
    // one on D:\data would answer for D: when no such drive exists.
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
        // The prefix test alone would accept any shortened name, even an empty one; the length
        // test then leaves only the full name or the name without its closing backslash.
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
    // idLimit is exclusive: a block starting at 65536 has the limit 66560 and serves 65536 to
    // 66559 from memory. Ids left in a block when the process ends are not handed out later, so
    // gaps are normal.
    if (v->nextId < v->idLimit) return v->nextId++;
    int fd = -1;
    // 0 stands for no id; MakeInfo answers with the marked inode number for a file whose metadata
    // holds 0.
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

}  // namespace kav::files
