// Folders kept open for the creates in them: a create reaches its folder through its descriptor,
// so the folder's metadata, the create and the stamp after it walk no path.
#include "files/internal.h"

namespace kav::files {

namespace {
// Open folders are a process resource; a copy fills a few folders at a time, two for each user
// copying, shared evenly by the parts.
constexpr size_t kMaxOpenFolders = 64;
constexpr size_t kMaxInPart = kMaxOpenFolders / 4;
// Let go at once when a part is full: the quarter untaken longest.
constexpr size_t kLetGoAtOnce = kMaxInPart / 4;
}  // namespace

namespace {
// The folders this thread asked for last: a copy fills one folder at a time from another, its
// opens alternating between the two, so one kept folder sent every other open to the shared
// table's lock. Not owned, so a folder the file system let go (or one of a file system gone) is
// not kept open by a thread.
struct LastFolders {
    struct Slot {
        const CFileSystem* fs = nullptr;
        std::string hostPath;
        std::weak_ptr<const OpenFolder> folder;
    };
    Slot slots[2];
    size_t recent = 0;  // the slot asked last; the other is the one replaced
};

// One opened through another host (a fault plan installed since) is opened again, so every
// call on it passes the plan; one of another folder (moved away, replaced) is not taken.
bool FolderFits(const OpenFolder& f, const kav::core::IHost& h, const HostStat& st) {
    return f.host == &h && f.dev == st.dev && f.ino == st.ino;
}
}  // namespace

std::shared_ptr<const OpenFolder> CFileSystem::Folder(const std::string& hostPath, const HostStat& st) {
    kav::core::IHost& h = host::H();
    LastFolders& lasts = kav::core::ThreadKept<LastFolders>::Mine();
    for (size_t k : {lasts.recent, 1 - lasts.recent}) {
        LastFolders::Slot& last = lasts.slots[k];
        if (last.fs == this && last.hostPath == hostPath)
            if (auto f = last.folder.lock(); f && FolderFits(*f, h, st)) {
                f->taken.store(m_folderKeeps.load(std::memory_order_relaxed), std::memory_order_relaxed);
                lasts.recent = k;
                return f;
            }
    }
    // Found or opened, it takes the slot not asked last.
    auto remember = [&](const std::shared_ptr<const OpenFolder>& f) {
        lasts.recent = 1 - lasts.recent;
        LastFolders::Slot& last = lasts.slots[lasts.recent];
        last.fs = this;
        last.hostPath = hostPath;
        last.folder = f;
    };
    std::shared_ptr<const OpenFolder> found;
    {
        FolderPart& part = FolderPartOf(hostPath);
        std::lock_guard<std::mutex> g(part.lock);
        auto it = part.folders.find(hostPath);
        if (it != part.folders.end() && FolderFits(*it->second, h, st)) {
            it->second->taken.store(m_folderKeeps.load(std::memory_order_relaxed), std::memory_order_relaxed);
            found = it->second;
        }
    }
    if (found) {
        remember(found);
        return found;
    }
    auto folder = std::make_shared<OpenFolder>();
    folder->host = &h;
    if (h.Open(hostPath, host::kRead | host::kDirectory, &folder->fd) != 0) return nullptr;
    HostStat now;
    if (h.FStat(folder->fd, now) != 0 || now.dev != st.dev || now.ino != st.ino) return nullptr;
    folder->dev = now.dev;
    folder->ino = now.ino;
    KeepFolder(hostPath, folder);
    remember(folder);
    return folder;
}

// The folders let go close after the lock: closing a folder deleted since waits on the disk
// (the host frees it then), and every look-up of a kept folder waits on this lock. With fifty
// logoffs deleting their profiles, those closes under the lock were most of the logoffs' wall.
// Only the folders untaken longest go: when all went at once, users copying at once had their
// current folders opened again each time the others' made the kept ones full.
void CFileSystem::KeepFolder(const std::string& hostPath, std::shared_ptr<const OpenFolder> folder) {
    std::array<std::shared_ptr<const OpenFolder>, kLetGoAtOnce + 1> letGo;
    static_assert(kMaxInPart * kFolderParts == kMaxOpenFolders, "the parts share the bound evenly");
    FolderPart& part = FolderPartOf(hostPath);
    std::lock_guard<std::mutex> g(part.lock);  // let go before `letGo`: its folders close after
    folder->taken.store(m_folderKeeps.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    auto [it, added] = part.folders.try_emplace(hostPath);
    if (added && part.folders.size() > kMaxInPart) {
        // A part never holds more than one past its size, so the ages fit beside it.
        std::array<std::pair<uint64_t, decltype(it)>, kMaxInPart> byAge;
        size_t n = 0;
        for (auto other = part.folders.begin(); other != part.folders.end(); ++other)
            if (other != it) byAge[n++] = {other->second->taken.load(std::memory_order_relaxed), other};
        std::nth_element(byAge.begin(), byAge.begin() + (kLetGoAtOnce - 1), byAge.begin() + n,
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < kLetGoAtOnce; ++i) {
            letGo[i] = std::move(byAge[i].second->second);
            part.folders.erase(byAge[i].second);
        }
    }
    letGo[kLetGoAtOnce] = std::move(it->second);  // the one replaced, if any
    it->second = std::move(folder);
}

// A removed folder's descriptor left among the kept ones would be closed by whichever thread next
// fills them, while its user's deletion goes on above it; a logoff's deletion of its profile
// frees its own folders instead.
void CFileSystem::ForgetFolder(const std::string& hostPath) {
    std::shared_ptr<const OpenFolder> letGo;
    {
        FolderPart& part = FolderPartOf(hostPath);
        std::lock_guard<std::mutex> g(part.lock);
        auto it = part.folders.find(hostPath);
        if (it == part.folders.end()) return;
        letGo.swap(it->second);
        part.folders.erase(it);
    }
}
}  // namespace kav::files
