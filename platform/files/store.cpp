// The volume's store: a folder at each volume's root, "kav:store", that no Windows name reaches
// (a colon separates a stream) and no listing shows. It keeps what a file holds beyond its host
// file and attributes: the side records of metadata too large for the host's attributes, named
// by digest, and the named streams of files, by file id; both go with their file's last name.
// Also the pins of descriptors of files made and let go per use, by digest (PinDescriptor), and
// each walked folder's record of its entries' metadata, by the folder's path (metaindex.cpp).
#include <cstdio>

#include "files/internal.h"

namespace kav::files {

namespace {

std::string StoreRoot(const Volume& v) {
    return v.hostRoot + "/" + std::string(kStoreFolder);
}

std::string DigestName(const SdDigest& d) {
    char name[2 * kSdDigestSize + 1];
    for (size_t i = 0; i < kSdDigestSize; ++i) std::snprintf(name + 2 * i, 3, "%02x", d[i]);
    return name;
}

}  // namespace

std::string StreamFolder(const Volume& v, ULONGLONG fileId) {
    char id[20];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(fileId));
    return StoreRoot(v) + "/s/" + id;
}

std::string FolderIndexPath(const Volume& v, std::string_view folder) {
    char name[20];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(HashBytes(folder)));
    return StoreRoot(v) + "/i/" + name;
}

Volume* CFileSystem::VolumeOfHost(std::string_view host) {
    auto under = [&](const std::string& root) {
        return !root.empty() && host.size() >= root.size() && host.compare(0, root.size(), root) == 0 &&
               (host.size() == root.size() || host[root.size()] == '/');
    };
    Volume* best = nullptr;
    size_t bestLength = 0;
    for (Volume* v : Volumes()) {
        // An open file's own path has every link of the root followed: the root's is found once.
        std::call_once(v->realRootOnce, [v] {
            int fd = -1;
            if (host::Open(v->hostRoot, host::kRead | host::kDirectory, &fd) == 0) {
                v->realRoot = host::FdPath(fd);
                host::Close(fd);
            }
        });
        for (const std::string* root : {&v->hostRoot, &v->realRoot})
            if (under(*root) && root->size() > bestLength) best = v, bestLength = root->size();
    }
    return best;
}

bool SideRecordPath(const std::string& where, const SdDigest& d, std::string& path) {
    auto* machine = kav::core::CurrentMachine();
    CFileSystem* fs = machine ? FsOf(*machine) : nullptr;
    Volume* v = fs && !where.empty() ? fs->VolumeOfHost(where) : nullptr;
    if (!v) return false;
    path = StoreRoot(*v) + "/m/" + DigestName(d);
    return true;
}

std::string DescriptorPinPath(const Volume& volume, const SdDigest& d) {
    return StoreRoot(volume) + "/d/" + DigestName(d);
}

std::vector<StoredStream> ListStreams(const Volume& volume, const FileMetaFields& meta) {
    std::vector<StoredStream> out;
    if (!meta.hasStreams || !meta.fileId) return out;
    const std::string folder = StreamFolder(volume, meta.fileId);
    std::vector<HostDirEntry> entries;
    if (host::ListDir(folder, entries)) return out;
    for (auto& e : entries)
        if (e.name != "." && e.name != ".." && e.name.find(':') == std::string::npos)
            out.push_back({e.name, folder + "/" + e.name});
    return out;
}

void RemoveStreams(const Volume& volume, const FileMetaFields& meta) {
    if (!meta.hasStreams || !meta.fileId) return;
    const std::string folder = StreamFolder(volume, meta.fileId);
    std::vector<HostDirEntry> entries;
    if (host::ListDir(folder, entries)) return;
    for (const auto& e : entries)
        if (e.name != "." && e.name != "..") host::Unlink(folder + "/" + e.name);
    host::RemoveDir(folder);
}

void MoveStreams(const Volume& volume, ULONGLONG from, ULONGLONG to) {
    const std::string source = StreamFolder(volume, from), target = StreamFolder(volume, to);
    std::vector<HostDirEntry> entries;
    if (from == to || host::ListDir(source, entries)) return;
    kav::core::MakeDirs(host::H(), target);
    for (const auto& e : entries)
        if (e.name != "." && e.name != "..") host::Rename(source + "/" + e.name, target + "/" + e.name, true);
    host::RemoveDir(source);
}

void RemoveStoreEntries(const Volume& volume, const FileMetaFields& meta, const FileMetaFields* keep) {
    if (!keep || keep->fileId != meta.fileId) RemoveStreams(volume, meta);
    if (meta.stored != SdStore::Side) return;
    if (keep && keep->stored == SdStore::Side && keep->storedSide == meta.storedSide) return;
    std::string record;
    if (SideRecordPath(volume.hostRoot, meta.storedSide, record)) host::Unlink(record);
}

}  // namespace kav::files
