// A folder's record of its entries' metadata: where the names of one folder miss the metadata cache
// one after another (a walk, the first pass of a fresh process over a profile), one read fills the
// cache for the whole folder instead of a header read per name. A record that fits sits in an
// attribute of its folder, which a folder with metadata has a block for anyway (a new file costs
// twenty times a new attribute on this host's file system), and goes with the folder; a larger
// one, or one of a folder without metadata (whose change time Windows would see move), in the
// volume's store by the folder's path, the folder's attribute left empty to send readers there.
// Each entry is keyed by inode and holds the change time its header was read at; the cache checks
// it against the stat its caller takes anyway, as it checks its own records, so a change by any
// writer (another handle, another process, a host tool) moves the change time and the entry no
// longer answers: no writer has to keep the record up to date. Only entries whose change time was
// older than a tick of the host clock when they were read are kept, so no later change can share
// it. A walk writes a folder's record as it leaves the folder, from what it met there (the files it
// read by name, the entries of the record it read that still hold) and still in the folder's
// listing, at the cost of that listing and the write, and only where it read names by name: a
// record that answered everything stays as it is, and one that answered all but a few is written
// again only once they are an eighth of it. A damaged or foreign record reads as none. Files with
// reparse data, side records or a pending delete are left out: they are read by name, as before.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/internal.h"

namespace kav::files {

namespace {

constexpr const char* kIndexXattr = "user.kav.index";
constexpr uint32_t kIndexMagic = 0x5856414B;  // "KAVX"
// What a record in its folder's attribute may take of the block the host gives a folder's
// attributes (4 KB on ext4), beside the header and the descriptor: about 55 entries.
constexpr size_t kMaxInFolder = 3072;
constexpr uint16_t kIndexVersion = 1;
// Records are read and made only once the file system has missed this many settled names: a few
// queries of a small tree are answered by name, as before, and write nothing.
constexpr uint64_t kWalkMisses = 64;
// Entries of one record: a walk keeps no more of a folder.
constexpr size_t kMaxIndexed = 4096;
// A record read or written is written again once the names read by name beside it reach this
// share of its entries (one in eight), not at the first: a walk over two trees at once (a copy,
// a refresh's look at both sides) leaves and enters a folder at each name, and a folder where a
// few files changed was written again, its names sorted whole, at each leave; a stale entry
// costs one header read a walk until then.
constexpr size_t kStaleShare = 8;
// Distinct descriptors in one folder's record: a folder holds a few (inherited, and explicit
// ones); a file naming another is left out.
constexpr size_t kMaxDescriptors = 64;
constexpr size_t kMaxDescriptor = 64 * 1024;
constexpr size_t kMaxPathBytes = 64 * 1024;
// Layout: the head (magic, version, descriptor count, the folder's device, entry count, the
// length of the folder's path under its volume), that path, the descriptors (digest, length,
// bytes), the entries.
constexpr size_t kHead = 24, kSdHead = kSdDigestSize + 4, kEntry = 48;
constexpr size_t kMaxIndexBytes =
    kHead + kMaxPathBytes + kMaxDescriptors * (kSdHead + kMaxDescriptor) + kMaxIndexed * kEntry;
// Folders counted by one file system, and files met in them, shared evenly by the parts; past
// either a part starts again (a walk meets each once): a few megabytes.
constexpr size_t kMaxCountedFolders = 65536;
constexpr size_t kMaxMetKeys = 262144;
constexpr uint16_t kPresent = 1, kObjectId = 2, kStreams = 4;
constexpr uint16_t kNoDescriptor = 0xFFFF;

template <class T>
T Get(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T>
void Put(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// `folder` (a host path) under the root of the volume that holds it; false when none does.
bool UnderVolume(CFileSystem& fs, std::string_view folder, Volume*& volume, std::string_view& under) {
    volume = fs.VolumeOfHost(folder);
    if (!volume) return false;
    for (const std::string* root : {&volume->hostRoot, &volume->realRoot})
        if (!root->empty() && folder.size() >= root->size() && folder.compare(0, root->size(), *root) == 0 &&
            (folder.size() == root->size() || folder[root->size()] == '/')) {
            under = folder.substr(root->size());
            return under.size() <= kMaxPathBytes;
        }
    return false;
}

// What a read answers from the header alone: no metadata (or damaged, read as none), or a header
// naming its descriptor by digest, without reparse data or a pending delete.
bool Indexable(const FileMeta& meta) {
    if (!meta.present) return meta.stored == SdStore::None;
    return meta.stored == SdStore::Shared && meta.reparse.empty() && !meta.reparseTag && !meta.deletePending &&
           !meta.deleteOnClose && (meta.keptSd || meta.storedDigest == SdDigest{});
}

class CIndexWriter {
public:
    // False when the entry's descriptor finds no room.
    bool Add(const HostStat& st, const FileMeta& meta) {
        uint16_t sd = kNoDescriptor;
        if (meta.present && meta.keptSd) {
            size_t i = 0;
            while (i < m_digests.size() && m_digests[i] != meta.storedDigest) ++i;
            if (i == kMaxDescriptors || meta.keptSd->size() > kMaxDescriptor) return false;
            if (i == m_digests.size()) {
                m_digests.push_back(meta.storedDigest);
                m_sds.append(reinterpret_cast<const char*>(meta.storedDigest.data()), kSdDigestSize);
                Put(m_sds, static_cast<uint32_t>(meta.keptSd->size()));
                m_sds.append(reinterpret_cast<const char*>(meta.keptSd->data()), meta.keptSd->size());
            }
            sd = static_cast<uint16_t>(i);
        }
        const uint16_t flags = (meta.present ? kPresent : 0) | (meta.hasObjectId ? kObjectId : 0) |
                               (meta.hasStreams ? kStreams : 0);
        Put(m_entries, static_cast<uint64_t>(st.ino));
        Put(m_entries, static_cast<int64_t>(st.ctime));
        Put(m_entries, static_cast<int64_t>(meta.creationTime));
        Put(m_entries, static_cast<int64_t>(meta.changeTime));
        Put(m_entries, static_cast<uint64_t>(meta.fileId));
        Put(m_entries, static_cast<uint32_t>(meta.attributes));
        Put(m_entries, flags);
        Put(m_entries, sd);
        ++m_count;
        return true;
    }
    std::string Bytes(uint64_t dev, std::string_view folder) const {
        std::string out;
        out.reserve(kHead + folder.size() + m_sds.size() + m_entries.size());
        Put(out, kIndexMagic);
        Put(out, kIndexVersion);
        Put(out, static_cast<uint16_t>(m_digests.size()));
        Put(out, dev);
        Put(out, m_count);
        Put(out, static_cast<uint32_t>(folder.size()));
        return out.append(folder).append(m_sds).append(m_entries);
    }

private:
    std::vector<SdDigest> m_digests;
    std::string m_sds, m_entries;
    uint32_t m_count = 0;
};

// Each entry of the record of `folder` (its path under its volume), on device `dev`:
// `add(stat, fields, descriptor)`, the stat holding the key and change time the entry was read
// at. False when the record is damaged or another folder's (two paths of one name in the store).
template <class Add>
bool ParseIndex(const char* p, size_t n, uint64_t dev, std::string_view folder, const Add& add) {
    if (n < kHead || Get<uint32_t>(p) != kIndexMagic || Get<uint16_t>(p + 4) != kIndexVersion ||
        Get<uint64_t>(p + 8) != dev || Get<uint32_t>(p + 20) != folder.size() ||
        n - kHead < folder.size() || folder.compare(0, folder.size(), p + kHead, folder.size()) != 0)
        return false;
    const size_t sdCount = Get<uint16_t>(p + 6), count = Get<uint32_t>(p + 16);
    if (sdCount > kMaxDescriptors || count > kMaxIndexed) return false;
    std::vector<std::pair<SdDigest, KeptDescriptor>> sds;
    size_t at = kHead + folder.size();
    for (size_t i = 0; i < sdCount; ++i) {
        if (n - at < kSdHead) return false;
        SdDigest digest;
        std::memcpy(digest.data(), p + at, kSdDigestSize);
        const size_t length = Get<uint32_t>(p + at + kSdDigestSize);
        at += kSdHead;
        if (length == 0 || length > kMaxDescriptor || n - at < length) return false;
        // A descriptor whose bytes are not the ones its digest names answers for no entry.
        sds.emplace_back(digest, NamedDescriptor(digest, reinterpret_cast<const BYTE*>(p + at), length));
        at += length;
    }
    if (n - at != count * kEntry) return false;
    for (; at < n; at += kEntry) {
        const uint16_t flags = Get<uint16_t>(p + at + 44), sd = Get<uint16_t>(p + at + 46);
        const bool present = flags & kPresent;
        if (sd != kNoDescriptor && (!present || sd >= sds.size() || !sds[sd].second)) continue;
        HostStat st;
        st.dev = dev;
        st.ino = Get<uint64_t>(p + at);
        st.ctime = Get<int64_t>(p + at + 8);
        FileMetaFields meta;
        if (present) {
            meta.present = true;
            meta.creationTime = Get<int64_t>(p + at + 16);
            meta.changeTime = Get<int64_t>(p + at + 24);
            meta.fileId = Get<uint64_t>(p + at + 32);
            meta.attributes = Get<uint32_t>(p + at + 40);
            meta.hasObjectId = flags & kObjectId;
            meta.hasStreams = flags & kStreams;
            meta.stored = SdStore::Shared;
            if (sd != kNoDescriptor) meta.storedDigest = sds[sd].first;
        }
        add(st, meta, sd == kNoDescriptor ? nullptr : sds[sd].second);
    }
    return true;
}

// Puts `bytes`, the record of `folder` (a host path, `under` its volume's root), in the folder's
// attribute when it fits and the folder has metadata, else in the store.
// `inStore`: the record read from the folder was the store's.
void PutIndex(const std::string& folder, const Volume& volume, std::string_view under, bool headed, bool inStore,
              const std::string& bytes) {
    const std::string where = FolderIndexPath(volume, under);
    kav::core::IHost& h = host::H();
    if (headed && bytes.size() <= kMaxInFolder &&
        host::SetXattr(-1, folder, kIndexXattr, bytes.data(), bytes.size()) == 0) {
        if (inStore) h.Unlink(where);  // what the folder outgrew before
        return;
    }
    if (kav::core::MakeDirs(h, where.substr(0, where.rfind('/'))) || kav::core::ReplaceFileWhole(h, where, bytes))
        return;
    if (headed) host::SetXattr(-1, folder, kIndexXattr, "", 0);
}

// The record of `folder` (a host path, `under` its volume's root), its attribute first.
bool ReadIndex(const std::string& folder, const Volume& volume, std::string_view under, std::string& bytes,
               bool& inStore) {
    std::vector<BYTE> raw;
    const int e = host::GetXattr(-1, folder, kIndexXattr, raw);
    if (e == 0 && !raw.empty()) {
        bytes.assign(raw.begin(), raw.end());
        return true;
    }
    inStore = (e == 0 || e == ENODATA) &&
              kav::core::ReadWholeFile(host::H(), FolderIndexPath(volume, under), bytes, kMaxIndexBytes) == 0;
    return inStore;
}

}  // namespace

bool CFileSystem::IndexedMeta(const std::string& hostPath, const HostStat& st, FileMeta& meta, bool withDescriptor,
                              bool sharedDescriptor, bool mayLoad) {
    const std::string_view folder = FolderOfHost(hostPath);
    // A file changed within a tick of the host clock is in no record.
    if (folder.empty() || !MetaReadSince(host::RealFileTimeNow(), st)) return false;
    std::string left;
    std::vector<MetKey> leftFiles;
    bool leftInStore = false, load = false;
    WalkPlace& walk = Walking();
    if (walk.fs != m_id) {
        walk.fs = m_id;
        walk.folder.clear();
    }
    // A map let go when its part filled up is freed after the lock.
    IndexPart::Misses dropped;
    if (folder != walk.folder) {
        // The walk left that folder: what it met there goes to the folder's record, when it
        // read names there by name (the record was missing, or stale for them).
        if (!walk.folder.empty() && m_settledMisses.load(std::memory_order_relaxed) >= kWalkMisses) {
            IndexPart& part = IndexPartOf(walk.folder);
            std::lock_guard<std::mutex> g(part.lock);
            auto last = part.misses.find(walk.folder);
            if (last != part.misses.end() && last->second.reads && last->second.files.size() > 1 &&
                last->second.reads * kStaleShare >= last->second.recorded) {
                last->second.reads = 0;
                last->second.recorded = last->second.files.size();  // what the record written holds
                left = walk.folder;
                leftFiles = last->second.files;
                leftInStore = last->second.inStore;
            }
        }
        walk.folder.assign(folder);
    }
    IndexPart& part = IndexPartOf(folder);
    {
        std::lock_guard<std::mutex> g(part.lock);
        auto it = part.misses.find(folder);
        if (it == part.misses.end()) {
            if (part.misses.size() >= kMaxCountedFolders / kIndexParts ||
                part.metKeys >= kMaxMetKeys / kIndexParts) {
                dropped.swap(part.misses);
                part.metKeys = 0;
            }
            it = part.misses.emplace(std::string(folder), FolderMisses{}).first;
        }
        FolderMisses& misses = it->second;
        if (misses.lastIno != st.ino) {  // a name asked again is not another miss
            misses.lastIno = st.ino;
            const uint64_t settled = m_settledMisses.fetch_add(1, std::memory_order_relaxed) + 1;
            if (misses.files.size() < kMaxIndexed) misses.files.push_back({st.dev, st.ino, st.ctime});
            ++part.metKeys;
            load = mayLoad && !misses.loaded && settled >= kWalkMisses;
            misses.loaded |= load;
        }
    }
    if (!left.empty()) WriteFolderRecord(left, std::move(leftFiles), leftInStore);
    bool answered = false, inStore = false;
    Volume* volume = nullptr;
    std::string_view under;
    std::string bytes;
    std::vector<MetKey> loaded;
    if (load && UnderVolume(*this, folder, volume, under) &&
        ReadIndex(std::string(folder), *volume, under, bytes, inStore)) {
        // The asked file's device is its folder's: a mount point's own would match no entry.
        auto from = std::make_shared<const std::string>(folder);
        loaded.reserve(std::min(bytes.size() / kEntry, kMaxIndexed));  // at most that many entries
        ParseIndex(bytes.data(), bytes.size(), st.dev, under,
                   [&](const HostStat& entry, const FileMetaFields& fields, KeptDescriptor sd) {
                       StoreMetaSlot(entry, fields, std::move(sd), from);
                       loaded.push_back({entry.dev, entry.ino, entry.ctime});
                   });
        answered = CachedMeta(st, meta, withDescriptor, sharedDescriptor, folder);
    }
    std::lock_guard<std::mutex> g(part.lock);
    auto it = part.misses.find(folder);
    if (it != part.misses.end()) {
        // What the record held and still holds stays in the one written next.
        auto& files = it->second.files;
        files.reserve(std::min(files.size() + loaded.size(), kMaxIndexed));
        for (size_t i = 0; i < loaded.size() && files.size() < kMaxIndexed; ++i) files.push_back(loaded[i]);
        part.metKeys += loaded.size();
        if (load) it->second.recorded = loaded.size();
        // Read by name where the record was asked first: it was missing, or stale for this file.
        if (!answered && it->second.loaded) ++it->second.reads;
        it->second.inStore |= inStore;
    }
    return answered;
}

void CFileSystem::ForgetFolderRecord(const std::string& host) {
    Volume* volume = nullptr;
    std::string_view under;
    if (UnderVolume(*this, host, volume, under)) host::H().Unlink(FolderIndexPath(*volume, under));
}

CFileSystem::WalkPlace& CFileSystem::Walking() {
    return kav::core::ThreadKept<WalkPlace>::Mine();
}

bool CFileSystem::OpenHere(const HostStat& st) {
    NodePart& part = NodePartOf(st.dev, st.ino);
    std::lock_guard<kav::core::CSpinLock> g(part.lock);
    const NodeSlot* slot = part.slots.Size() ? part.slots.Find(FileKey{st.dev, st.ino}) : nullptr;
    return slot && slot->node && (slot->node->state.load(std::memory_order_acquire) & FileNode::kOpens);
}

void CFileSystem::WriteFolderRecord(const std::string& folder, std::vector<MetKey> files, bool inStore) {
    Volume* volume = nullptr;
    std::string_view under;
    HostStat folderSt;
    FileMeta own;
    if (!UnderVolume(*this, folder, volume, under) || host::Stat(folder, false, folderSt) || folderSt.type != 'd')
        return;
    // Only files the folder still holds: an entry of a file replaced whole (every copy and refresh
    // replaces files so) or deleted never answers again, yet each read of the record put it in the
    // cache and each write kept it, so a record grew with its folder's history, not its size.
    std::vector<HostDirEntry> listed;
    if (host::ListDir(folder, listed)) return;
    std::vector<uint64_t> here(listed.size());
    for (size_t i = 0; i < listed.size(); ++i) here[i] = listed[i].ino;
    std::sort(here.begin(), here.end());
    const bool headed =
        (CachedMeta(folderSt, own, false, false, FolderOfHost(folder)) || !ReadMeta(-1, folder, own)) && own.present;
    std::sort(files.begin(), files.end(), [](const MetKey& a, const MetKey& b) {
        return a.ino != b.ino ? a.ino < b.ino : a.ctime < b.ctime;
    });
    CIndexWriter index;
    for (size_t i = 0; i < files.size(); ++i) {
        HostStat file;
        file.dev = files[i].dev, file.ino = files[i].ino, file.ctime = files[i].ctime;
        if (file.dev != folderSt.dev || (i && file.ino == files[i - 1].ino && file.ctime == files[i - 1].ctime) ||
            !std::binary_search(here.begin(), here.end(), file.ino))
            continue;
        // What the cache holds of the file as it was met: a file changed since is left out, and so
        // is one open here, whose open may hold metadata not written yet under that change time.
        FileMeta meta;
        if (!OpenHere(file) && CachedMetaAs(file, meta, false, true, folder, FolderRecordUse::kRecordedAgain) &&
            Indexable(meta))
            index.Add(file, meta);
    }
    PutIndex(folder, *volume, under, headed, inStore, index.Bytes(folderSt.dev, under));
}

}  // namespace kav::files
