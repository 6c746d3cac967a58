// Folders kept open for the creates in them: a create reaches its folder through its descriptor,
// so the folder's metadata, the create and the stamp after it walk no path.
#include "files/internal.h"

namespace kav::files {

namespace {
// Open folders are a process resource; a copy fills a few folders at a time.
constexpr size_t kMaxOpenFolders = 32;
// Let go at once when the kept folders are full: the quarter untaken longest.
constexpr size_t kLetGoAtOnce = kMaxOpenFolders / 4;
}  // namespace

namespace {
// The folder this thread asked for last: a copy fills one folder at a time. Not owned, so a
// folder the file system let go (or one of a file system gone) is not kept open by a thread.
struct LastFolder {
    const CFileSystem* fs = nullptr;
    std::string hostPath;
    std::weak_ptr<const OpenFolder> folder;
};

// One opened through another host (a fault plan installed since) is opened again, so every
// call on it passes the plan; one of another folder (moved away, replaced) is not taken.
bool FolderFits(const OpenFolder& f, const kav::core::IHost& h, const HostStat& st) {
    return f.host == &h && f.dev == st.dev && f.ino == st.ino;
}
}  // namespace

std::shared_ptr<const OpenFolder> CFileSystem::Folder(const std::string& hostPath, const HostStat& st) {
    kav::core::IHost& h = host::H();
    LastFolder& last = kav::core::ThreadKept<LastFolder>::Mine();
    if (last.fs == this && last.hostPath == hostPath)
        if (auto f = last.folder.lock(); f && FolderFits(*f, h, st)) {
            f->taken.store(m_folderKeeps.load(std::memory_order_relaxed), std::memory_order_relaxed);
            return f;
        }
    {
        std::lock_guard<std::mutex> g(m_folderLock);
        auto it = m_folders.find(hostPath);
        if (it != m_folders.end() && FolderFits(*it->second, h, st)) {
            it->second->taken.store(m_folderKeeps.load(std::memory_order_relaxed), std::memory_order_relaxed);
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

// The folders let go close after the lock: closing a folder deleted since waits on the disk
// (the host frees it then), and every look-up of a kept folder waits on this lock. With fifty
// logoffs deleting their profiles, those closes under the lock were most of the logoffs' wall.
// Only the folders untaken longest go: when all went at once, users copying at once had their
// current folders opened again each time the others' made the kept ones full.
void CFileSystem::KeepFolder(const std::string& hostPath, std::shared_ptr<const OpenFolder> folder) {
    std::array<std::shared_ptr<const OpenFolder>, kLetGoAtOnce + 1> letGo;
    std::lock_guard<std::mutex> g(m_folderLock);  // let go before `letGo`: its folders close after
    folder->taken.store(m_folderKeeps.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    auto [it, added] = m_folders.try_emplace(hostPath);
    if (added && m_folders.size() > kMaxOpenFolders) {
        // The table never holds more than one past its size, so the ages fit beside it.
        std::array<std::pair<uint64_t, decltype(it)>, kMaxOpenFolders> byAge;
        size_t n = 0;
        for (auto other = m_folders.begin(); other != m_folders.end(); ++other)
            if (other != it) byAge[n++] = {other->second->taken.load(std::memory_order_relaxed), other};
        std::nth_element(byAge.begin(), byAge.begin() + (kLetGoAtOnce - 1), byAge.begin() + n,
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < kLetGoAtOnce; ++i) {
            letGo[i] = std::move(byAge[i].second->second);
            m_folders.erase(byAge[i].second);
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
        std::lock_guard<std::mutex> g(m_folderLock);
        auto it = m_folders.find(hostPath);
        if (it == m_folders.end()) return;
        letGo.swap(it->second);
        m_folders.erase(it);
    }
}
}  // namespace kav::files
