// Windows metadata of a backing file, kept in extended attributes: a header in "user.kav.meta"
// (attributes, creation and change times, the stable file id, flags, reparse data, the digest of
// the descriptor), small enough for the inode, and the security descriptor in "user.kav.sd", the
// same bytes in every file with that descriptor, so the host keeps one block for all of them.
// Metadata larger than the host's attributes hold goes whole to a side record in the volume's
// store, which the header names. Also the text form of junctions and symbolic links.
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "files/internal.h"
#include "security/answermemo.h"

namespace kav::files {

namespace {

constexpr const char* kMetaXattr = "user.kav.meta";
constexpr const char* kSdXattr = "user.kav.sd";
constexpr uint32_t kMetaMagic = 0x4D56414B;  // "KAVM"
// 1: the descriptor follows the header inside the attribute (files of earlier releases; written
// now only while a descriptor changes). 2: the header names the descriptor attribute by digest.
constexpr uint16_t kInlineVersion = 1;
constexpr uint16_t kSharedVersion = 2;
// 3: the header names a side record by its digest: metadata the host's attributes cannot hold
// (a 16 KB reparse buffer, a large descriptor: ext4 keeps one 4 KB block of them a file), in the
// earlier self-contained form.
constexpr uint16_t kSideVersion = 3;
constexpr size_t kMetaHeader = 48;
// 64 bytes: with its entry, what a 256-byte ext4 inode keeps of attributes (about 68 bytes of
// value); a header beyond it would take a block of its own per file.
constexpr size_t kSharedHeader = kMetaHeader + kSdDigestSize;
// A descriptor larger than this is not one we wrote; refuse it rather than trust it.
constexpr uint32_t kMaxSd = 64 * 1024 - kMetaHeader - MAXIMUM_REPARSE_DATA_BUFFER_SIZE;
constexpr uint16_t kFlagDeletePending = 1;
constexpr uint16_t kFlagObjectId = 2;
constexpr uint16_t kFlagDeleteOnClose = 4;
constexpr uint16_t kFlagStreams = 8;
// A side record holds one file's metadata whole; anything longer is not one we wrote.
constexpr size_t kMaxSideRecord = kMetaHeader + kMaxSd + MAXIMUM_REPARSE_DATA_BUFFER_SIZE;

template <class T>
T Get(const BYTE* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Parses either form. An inline descriptor lands in meta.sd; a shared one is named by
// meta.storedDigest and `sdLen`, and read by the caller.
bool ParseMeta(const std::vector<BYTE>& raw, FileMeta& meta, uint32_t& sdLen) {
    if (raw.size() < kMetaHeader) return false;
    const BYTE* p = raw.data();
    const uint16_t version = Get<uint16_t>(p + 4);
    if (Get<uint32_t>(p) != kMetaMagic || (version != kInlineVersion && version != kSharedVersion)) return false;
    uint16_t flags = Get<uint16_t>(p + 6);
    sdLen = Get<uint32_t>(p + 40);
    const uint32_t rpLen = Get<uint32_t>(p + 44);
    if (sdLen > kMaxSd || rpLen > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) return false;
    const bool inlineSd = version == kInlineVersion;
    const size_t head = inlineSd ? kMetaHeader + sdLen : kSharedHeader;
    if (head + rpLen != raw.size()) return false;
    if (!inlineSd) {
        std::memcpy(meta.storedDigest.data(), p + kMetaHeader, kSdDigestSize);
        // No descriptor names no digest: anything else is not a header we wrote.
        if (sdLen == 0 && meta.storedDigest != SdDigest{}) return false;
    }
    meta.present = true;
    meta.attributes = Get<uint32_t>(p + 8);
    meta.reparseTag = Get<uint32_t>(p + 12);
    meta.creationTime = Get<int64_t>(p + 16);
    meta.changeTime = Get<int64_t>(p + 24);
    meta.fileId = Get<uint64_t>(p + 32);
    meta.deletePending = flags & kFlagDeletePending;
    meta.hasObjectId = flags & kFlagObjectId;
    meta.deleteOnClose = flags & kFlagDeleteOnClose;
    meta.hasStreams = flags & kFlagStreams;
    if (inlineSd) meta.sd.assign(p + kMetaHeader, p + kMetaHeader + sdLen);
    meta.reparse.assign(p + head, p + head + rpLen);
    meta.stored = inlineSd ? SdStore::Inline : SdStore::Shared;
    return true;
}

void PutHeader(std::vector<BYTE>& raw, const FileMeta& meta, uint16_t version) {
    const uint16_t flags =
        (meta.deletePending ? kFlagDeletePending : 0) | (meta.hasObjectId ? kFlagObjectId : 0) |
        (meta.deleteOnClose ? kFlagDeleteOnClose : 0) | (meta.hasStreams ? kFlagStreams : 0);
    // Laid out whole, then added at once: every create writes one.
    BYTE head[kMetaHeader];
    auto put = [&head](size_t at, auto v) { std::memcpy(head + at, &v, sizeof v); };
    put(0, kMetaMagic);
    put(4, version);
    put(6, flags);
    put(8, static_cast<uint32_t>(meta.attributes));
    put(12, static_cast<uint32_t>(meta.reparseTag));
    put(16, static_cast<int64_t>(meta.creationTime));
    put(24, static_cast<int64_t>(meta.changeTime));
    put(32, static_cast<uint64_t>(meta.fileId));
    put(40, static_cast<uint32_t>(meta.sd.size()));
    put(44, static_cast<uint32_t>(meta.reparse.size()));
    raw.insert(raw.end(), head, head + kMetaHeader);
}

// A header naming a side record: its digest and length.
bool ParseSideHeader(const std::vector<BYTE>& raw, SdDigest& digest, uint32_t& length) {
    if (raw.size() != kSharedHeader) return false;
    const BYTE* p = raw.data();
    if (Get<uint32_t>(p) != kMetaMagic || Get<uint16_t>(p + 4) != kSideVersion) return false;
    length = Get<uint32_t>(p + 40);
    if (length < kMetaHeader || length > kMaxSideRecord || Get<uint32_t>(p + 44) != 0) return false;
    std::memcpy(digest.data(), p + kMetaHeader, kSdDigestSize);
    return true;
}

// ---- Descriptors by digest -------------------------------------------------------------------
// A file's read takes its header alone when the descriptor it names is known here. A digest names
// its bytes, so nothing kept goes stale; the bounds keep a store of many distinct descriptors
// (or a hostile one) from growing the process without end.
constexpr size_t kMaxKeptDescriptors = 4096;
constexpr size_t kMaxKeptBytes = 4 << 20;
constexpr size_t kMaxKeptDescriptor = 8192;  // larger ones are read with their file each time
constexpr size_t kThreadKept = 8;            // a copy meets a few descriptors at a time

using KeptSd = KeptDescriptor;

struct DigestHash {
    size_t operator()(const SdDigest& d) const {
        size_t h;
        std::memcpy(&h, d.data(), sizeof h);
        return h;
    }
};

// Moves when the process forgets what it kept, so that threads drop their own entries too.
std::atomic<uint64_t> g_keptGeneration{0};

class CKeptDescriptors {
public:
    KeptSd Find(const SdDigest& digest) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_kept.find(digest);
        return it == m_kept.end() ? nullptr : it->second;
    }
    KeptSd Keep(const SdDigest& digest, const BYTE* sd, size_t size) {
        auto kept = std::make_shared<const std::vector<BYTE>>(sd, sd + size);
        if (size > kMaxKeptDescriptor) return kept;
        std::lock_guard<std::mutex> g(m_lock);
        if (m_kept.size() >= kMaxKeptDescriptors || m_bytes + size > kMaxKeptBytes) {
            m_kept.clear();
            m_bytes = 0;
        }
        auto [it, added] = m_kept.try_emplace(digest, kept);
        if (added) m_bytes += size;
        return it->second;
    }
    void Forget() {
        std::lock_guard<std::mutex> g(m_lock);
        m_kept.clear();
        m_bytes = 0;
        g_keptGeneration.fetch_add(1, std::memory_order_relaxed);
    }

private:
    std::mutex m_lock;
    std::unordered_map<SdDigest, KeptSd, DigestHash> m_kept;
    size_t m_bytes = 0;
};

// Never destroyed: threads may still read metadata while the process exits.
CKeptDescriptors& Kept() {
    static auto* kept = new CKeptDescriptors;
    return *kept;
}

bool SameDigest(const SdDigest& a, const SdDigest& b) {
    uint64_t x[2], y[2];
    std::memcpy(x, a.data(), sizeof x);
    std::memcpy(y, b.data(), sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// The thread's last descriptors, looked up without the process lock: by digest for reads, by
// bytes for writes (which then need no hash). The last ones found are tried first: a copy meets
// the same few descriptors over and over.
struct ThreadSd {
    SdDigest digest{};
    KeptSd sd;
};
using ThreadSds = kav::security::CAnswerMemo<ThreadSd, kThreadKept>;
struct ThreadKeptSds {
    ThreadSds memo;
    uint64_t generation = 0;
};

// The thread's memo, emptied when the process forgot its kept descriptors.
ThreadSds& Mine() {
    ThreadKeptSds& mine = kav::core::ThreadKept<ThreadKeptSds>::Mine();
    const uint64_t now = g_keptGeneration.load(std::memory_order_relaxed);
    if (now != mine.generation) {
        mine.memo.Clear();
        mine.generation = now;
    }
    return mine.memo;
}

ThreadSd* ByBytes(ThreadSds& mine, const std::vector<BYTE>& sd) {
    return mine.Find([&](const ThreadSd& t) {
        return t.sd && t.sd->size() == sd.size() && std::memcmp(t.sd->data(), sd.data(), sd.size()) == 0;
    });
}

// The descriptor a header names, when this process knows it (null otherwise); the thread's
// slot holds it while the caller uses it.
const KeptSd* FindKept(const SdDigest& digest) {
    ThreadSds& mine = Mine();
    if (ThreadSd* hit = mine.Find([&](const ThreadSd& t) { return t.sd && SameDigest(t.digest, digest); }))
        return &hit->sd;
    KeptSd kept = Kept().Find(digest);
    if (!kept) return nullptr;
    ThreadSd& slot = mine.Add();
    slot = {digest, std::move(kept)};
    return &slot.sd;
}

const KeptSd& KeepDescriptor(const SdDigest& digest, const std::vector<BYTE>& sd) {
    KeptSd kept = Kept().Keep(digest, sd.data(), sd.size());
    ThreadSd& slot = Mine().Add();
    slot = {digest, std::move(kept)};
    return slot.sd;
}

// The digest of a descriptor about to be written; one the thread met lately is not hashed again.
SdDigest DigestToWrite(const std::vector<BYTE>& sd) {
    if (sd.empty()) return SdDigest{};
    if (const ThreadSd* known = ByBytes(Mine(), sd)) return known->digest;
    const SdDigest digest = DescriptorDigest(sd);
    KeepDescriptor(digest, sd);
    return digest;
}

}  // namespace

SdDigest DescriptorDigest(const std::vector<BYTE>& sd) {
    // Fetched once: a fetch per digest costs more than the digest of a descriptor.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    BYTE full[EVP_MAX_MD_SIZE];
    // Without a digest, files would name each other's descriptors: nothing can go on.
    if (!sha256 || !EVP_Digest(sd.data(), sd.size(), full, nullptr, sha256, nullptr)) std::abort();
    SdDigest digest;
    std::memcpy(digest.data(), full, kSdDigestSize);
    return digest;
}

void ForgetKeptDescriptors() { Kept().Forget(); }

KeptDescriptor ShareDescriptor(const std::vector<BYTE>& sd) {
    if (sd.empty()) return nullptr;
    if (const ThreadSd* known = ByBytes(Mine(), sd)) return known->sd;
    // Not hashed: the cache holds it by file, and a hash costs more than the copy.
    return std::make_shared<const std::vector<BYTE>>(sd);
}

KeptDescriptor NamedDescriptor(const SdDigest& digest, const BYTE* sd, size_t size) {
    if (const KeptSd* kept = FindKept(digest)) return *kept;
    const std::vector<BYTE> bytes(sd, sd + size);
    if (!SameDigest(DescriptorDigest(bytes), digest)) return nullptr;
    return KeepDescriptor(digest, bytes);
}

namespace {

// Defaults, the vectors' buffers kept: a record read into again (a folder's at each create)
// takes its descriptor without an allocation.
void ResetMeta(FileMeta& meta) {
    std::vector<BYTE> reparse = std::move(meta.reparse);
    static_cast<FileMetaFields&>(meta) = FileMetaFields{};
    reparse.clear();
    meta.reparse = std::move(reparse);
    meta.sd.clear();
    if (meta.keptSd) meta.keptSd.reset();
}

// The attributes as read or to be written: buffers per thread, as every create and listed name
// reads or writes them.
std::vector<BYTE>& RawBuffer() {
    return kav::core::ThreadKept<std::vector<BYTE>, struct RawMetaBuffer>::Mine();
}
std::vector<BYTE>& SdBuffer() {
    return kav::core::ThreadKept<std::vector<BYTE>, struct SdMetaBuffer>::Mine();
}

// Header and descriptor read again this many times when the descriptor does not match the
// header: a writer in another process may be between its two writes.
constexpr int kMaxRereads = 3;

// Reads the header and, unless this process knows the descriptor it names, the descriptor
// attribute. `get(name, out)` is the host call. Damaged metadata (a header we did not write, a
// descriptor missing or not the one named) reads as defaults: the file stays usable and the next
// write repairs it.
// `withDescriptor` false: the descriptor goes to meta.keptSd, not copied to meta.sd.
// A side record read: whole (the digest the header names) and in the self-contained form.
// `getSide(digest, out)` reads it.
template <class GetSide>
bool ReadSide(const GetSide& getSide, const SdDigest& digest, uint32_t length, FileMeta& meta,
              bool withDescriptor) {
    std::vector<BYTE> record;
    uint32_t sdLen = 0;
    if (getSide(digest, record) || record.size() != length || !SameDigest(DescriptorDigest(record), digest) ||
        !ParseMeta(record, meta, sdLen) || meta.stored != SdStore::Inline) {
        ResetMeta(meta);
        return false;
    }
    meta.stored = SdStore::Side;
    meta.storedSide = digest;
    if (!withDescriptor && !meta.sd.empty()) {
        meta.keptSd = ShareDescriptor(meta.sd);
        meta.sd.clear();
    }
    return true;
}

template <class GetAttr, class GetSide>
DWORD ReadWith(const GetAttr& get, const GetSide& getSide, FileMeta& meta, bool withDescriptor = true) {
    std::vector<BYTE>& raw = RawBuffer();
    for (int attempt = 0;; ++attempt) {
        ResetMeta(meta);
        int e = get(kMetaXattr, raw);
        if (e == ENODATA) return ERROR_SUCCESS;
        if (e) {
            meta.stored = SdStore::Unknown;
            return MapErrno(HostOp::Xattr, e);
        }
        uint32_t sdLen = 0;
        SdDigest side;
        if (ParseSideHeader(raw, side, sdLen)) {
            // A writer in another process may be between its record and its header.
            if (ReadSide(getSide, side, sdLen, meta, withDescriptor)) return ERROR_SUCCESS;
            if (attempt == kMaxRereads) break;
            continue;
        }
        if (!ParseMeta(raw, meta, sdLen)) break;
        if (meta.stored != SdStore::Shared || sdLen == 0) {
            if (!withDescriptor && !meta.sd.empty()) {
                meta.keptSd = ShareDescriptor(meta.sd);
                meta.sd.clear();
            }
            return ERROR_SUCCESS;
        }
        if (const KeptSd* kept = FindKept(meta.storedDigest)) {
            if (withDescriptor)
                meta.sd.assign((*kept)->begin(), (*kept)->end());
            else
                meta.keptSd = *kept;
            return ERROR_SUCCESS;
        }
        std::vector<BYTE>& sd = SdBuffer();
        e = get(kSdXattr, sd);
        if (e && e != ENODATA) {
            ResetMeta(meta);
            meta.stored = SdStore::Unknown;
            return MapErrno(HostOp::Xattr, e);
        }
        if (!e && sd.size() == sdLen && SameDigest(DescriptorDigest(sd), meta.storedDigest)) {
            const KeptSd& kept = KeepDescriptor(meta.storedDigest, sd);
            if (withDescriptor)
                meta.sd.assign(sd.begin(), sd.end());
            else
                meta.keptSd = kept;
            return ERROR_SUCCESS;
        }
        if (attempt == kMaxRereads) break;
    }
    ResetMeta(meta);
    return ERROR_SUCCESS;
}

// One attribute written; 0, an errno, or -1 when the host file system keeps no user attributes.
int PutAttr(int fd, const std::string& hostPath, const char* name, const std::vector<BYTE>& value) {
    int e = host::SetXattr(fd, hostPath, name, value.data(), value.size());
    return e == ENOTSUP || e == EOPNOTSUPP ? -1 : e;
}

int PutHeaderAttr(int fd, const std::string& hostPath, const FileMeta& meta, const SdDigest& digest) {
    std::vector<BYTE>& raw = RawBuffer();
    raw.clear();
    PutHeader(raw, meta, kSharedVersion);
    raw.insert(raw.end(), digest.begin(), digest.end());
    raw.insert(raw.end(), meta.reparse.begin(), meta.reparse.end());
    return PutAttr(fd, hostPath, kMetaXattr, raw);
}

int PutInlineAttr(int fd, const std::string& hostPath, const FileMeta& meta) {
    std::vector<BYTE>& raw = RawBuffer();
    raw.clear();
    PutHeader(raw, meta, kInlineVersion);
    raw.insert(raw.end(), meta.sd.begin(), meta.sd.end());
    raw.insert(raw.end(), meta.reparse.begin(), meta.reparse.end());
    return PutAttr(fd, hostPath, kMetaXattr, raw);
}

// The host calls of a write, ordered so that every instant between them reads as the old
// metadata or the new; meta.stored follows what the file holds after each.
int PutMeta(int fd, const std::string& hostPath, const FileMeta& meta, const SdDigest& digest) {
    int e = 0;
    if (meta.sd.empty()) {
        if ((e = PutHeaderAttr(fd, hostPath, meta, digest))) return e;
    } else if (meta.stored == SdStore::None) {
        // Header first: the inode keeps the first attribute that fits, and a small descriptor
        // there would send the header to a block of its own. A crash between the two leaves a
        // header naming no descriptor, read as no metadata, as the file had.
        if ((e = PutHeaderAttr(fd, hostPath, meta, digest))) return e;
        if ((e = PutAttr(fd, hostPath, kSdXattr, meta.sd))) return e;
    } else if (meta.stored == SdStore::Shared && SameDigest(meta.storedDigest, digest)) {
        // The descriptor is written although the file held it at the read: another process may
        // have changed it since, and a header alone would then name one the file does not hold.
        // The host compares the value and changes nothing when it is the same.
        if ((e = PutAttr(fd, hostPath, kSdXattr, meta.sd))) return e;
        if ((e = PutHeaderAttr(fd, hostPath, meta, digest))) return e;
    } else {
        // The header names a descriptor this write replaces (or may, after a failed read): the
        // self-contained form goes first, so no instant has a header naming a descriptor gone.
        // Once it is written the file holds the new metadata whole: a later step that fails
        // leaves that form for the next write to convert, and the write has succeeded.
        if (meta.stored != SdStore::Inline) {
            if ((e = PutInlineAttr(fd, hostPath, meta))) return e;
            meta.stored = SdStore::Inline;
            if (PutAttr(fd, hostPath, kSdXattr, meta.sd) || PutHeaderAttr(fd, hostPath, meta, digest)) return 0;
        } else {
            if ((e = PutAttr(fd, hostPath, kSdXattr, meta.sd))) return e;
            if ((e = PutHeaderAttr(fd, hostPath, meta, digest))) return e;
        }
    }
    meta.stored = SdStore::Shared;
    meta.storedDigest = digest;
    return 0;
}

// Where a side record of the file at `hostPath` (or open as `fd`) lives; false when no volume
// holds it.
bool SidePathOf(int fd, const std::string& hostPath, const SdDigest& digest, std::string& path) {
    return SideRecordPath(hostPath.empty() ? host::FdPath(fd) : hostPath, digest, path);
}

int ReadSideRecord(int fd, const std::string& hostPath, const SdDigest& digest, std::vector<BYTE>& out) {
    std::string path, bytes;
    if (!SidePathOf(fd, hostPath, digest, path)) return ENOENT;
    if (int e = kav::core::ReadWholeFile(host::H(), path, bytes, kMaxSideRecord)) return e;
    out.assign(bytes.begin(), bytes.end());
    return 0;
}

// Metadata the host refused to hold in attributes (`refused`, its errno): the earlier form whole
// in a side record, written as durably as a whole file is replaced (flushed, then renamed in),
// then a header that names it, so every instant reads the old metadata or the new. A record of
// the same digest holds the same bytes and is not written again.
int PutSide(int fd, const std::string& hostPath, const FileMeta& meta, int refused) {
    std::vector<BYTE> record;
    PutHeader(record, meta, kInlineVersion);
    record.insert(record.end(), meta.sd.begin(), meta.sd.end());
    record.insert(record.end(), meta.reparse.begin(), meta.reparse.end());
    const SdDigest digest = DescriptorDigest(record);
    std::string path;
    if (!SidePathOf(fd, hostPath, digest, path)) return refused;
    kav::core::IHost& h = host::H();
    HostStat st;
    if (h.Stat(path, false, st) != 0 || st.size != record.size()) {
        if (int e = kav::core::MakeDirs(h, path.substr(0, path.rfind('/')))) return e;
        const std::string_view bytes(reinterpret_cast<const char*>(record.data()), record.size());
        if (int e = kav::core::ReplaceFileDurably(h, path, bytes)) return e;
    }
    std::vector<BYTE>& raw = RawBuffer();
    raw.clear();
    PutHeader(raw, meta, kSideVersion);
    const uint32_t length = static_cast<uint32_t>(record.size()), none = 0;
    std::memcpy(raw.data() + 40, &length, sizeof length);
    std::memcpy(raw.data() + 44, &none, sizeof none);
    raw.insert(raw.end(), digest.begin(), digest.end());
    if (int e = PutAttr(fd, hostPath, kMetaXattr, raw)) return e;
    meta.stored = SdStore::Side;
    meta.storedSide = digest;
    return 0;
}

// What a host refuses for want of room for attributes: the value or their sum too large.
bool NoRoomForAttributes(int e) {
    return e == E2BIG || e == ENOSPC || e == ERANGE;
}

}  // namespace

DWORD ReadMeta(int fd, const std::string& hostPath, FileMeta& meta, bool withDescriptor) {
    return ReadWith(
        [&](const char* name, std::vector<BYTE>& out) { return host::GetXattr(fd, hostPath, name, out); },
        [&](const SdDigest& d, std::vector<BYTE>& out) { return ReadSideRecord(fd, hostPath, d, out); },
        meta, withDescriptor);
}

DWORD ReadMetaIn(int dirFd, const std::string& hostPath, FileMeta& meta, bool withDescriptor) {
    auto side = [&](const SdDigest& d, std::vector<BYTE>& out) {
        return ReadSideRecord(-1, hostPath, d, out);
    };
    if (dirFd < 0)
        return ReadWith(
            [&](const char* name, std::vector<BYTE>& out) { return host::GetXattr(-1, hostPath, name, out); },
            side, meta, withDescriptor);
    return ReadWith([&](const char* name,
                        std::vector<BYTE>& out) { return host::GetXattrAt(dirFd, hostPath, name, out); },
                    side, meta, withDescriptor);
}

DWORD WriteMeta(int fd, const std::string& hostPath, const FileMeta& meta, bool* stored) {
    if (stored) *stored = false;
    if (meta.sd.size() > kMaxSd || meta.reparse.size() > MAXIMUM_REPARSE_DATA_BUFFER_SIZE)
        return ERROR_INVALID_PARAMETER;
    const bool hadSide = meta.stored == SdStore::Side;
    const SdDigest oldSide = meta.storedSide;
    int e = PutMeta(fd, hostPath, meta, DigestToWrite(meta.sd));
    if (NoRoomForAttributes(e)) e = PutSide(fd, hostPath, meta, e);
    // The record the file held before goes once the header names another (or none).
    if (!e && hadSide && !(meta.stored == SdStore::Side && SameDigest(meta.storedSide, oldSide))) {
        std::string old;
        if (SidePathOf(fd, hostPath, oldSide, old)) host::Unlink(old);
    }
    // A host file system without user attributes keeps the files and loses only what Windows
    // adds to them: reads then give the defaults (see docs/architecture.md, "Files").
    if (e < 0) return ERROR_SUCCESS;
    if (e) return MapErrno(HostOp::Xattr, e);
    if (stored) *stored = true;
    return ERROR_SUCCESS;
}

void PinDescriptor(CFileSystem& fs, const Volume& volume, const std::vector<BYTE>& sd) {
    if (sd.empty()) return;
    const SdDigest digest = DigestToWrite(sd);
    // Measured: a lock file's last close took 2.4-2.7 ms with its descriptor's block its own (the
    // block freed and, on a host without a journal mounted with discard, discarded at once), 10 us
    // with a pin. The host forgets in time where a block it shares lies, and a file made then takes
    // a block of its own: a pin read again now and then has its block found again. Bounded: past
    // the bound, a new descriptor's block is its file's own, as without a pin.
    constexpr LONGLONG kReadAgainAfter = 10LL * 10000000;  // FILETIME units
    constexpr size_t kMaxPins = 64;
    struct Pin {
        std::string root;
        SdDigest digest;
        LONGLONG at;
    };
    static std::mutex lock;
    static std::vector<Pin> pins;  // under `lock`
    const LONGLONG now = host::RealFileTimeNow();
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = std::find_if(pins.begin(), pins.end(), [&](const Pin& pin) {
            return pin.root == volume.hostRoot && SameDigest(pin.digest, digest);
        });
        if (it != pins.end() && now >= it->at && now - it->at < kReadAgainAfter) return;
        // Taken as pinned whatever the host answers below: a failed pin is not tried at each create.
        if (it != pins.end())
            it->at = now;
        else if (pins.size() < kMaxPins)
            pins.push_back(Pin{volume.hostRoot, digest, now});
        else
            return;
    }
    // A share is another's, left as its users see it: its pins go to this machine's system volume
    // when the host keeps both on one file system (a block is shared only within one), else nowhere.
    const Volume* home = &volume;
    if (volume.isShare) {
        home = nullptr;
        HostStat shareSt, homeSt;
        for (const Volume* v : fs.Volumes())
            if (!v->isShare && v->dosName.size() == 2 && v->dosName[0] == u'C' &&
                host::Stat(volume.hostRoot, true, shareSt) == 0 &&
                host::Stat(v->hostRoot, true, homeSt) == 0 && shareSt.dev == homeSt.dev)
                home = v;
        if (!home) return;
    }
    const std::string path = DescriptorPinPath(*home, digest);
    const unsigned how = host::kRead | host::kWrite | host::kCreate | host::kPrivate;
    int fd = -1;
    int e = host::Open(path, how, &fd);
    if (e == ENOENT && !kav::core::MakeDirs(host::H(), path.substr(0, path.rfind('/'))))
        e = host::Open(path, how, &fd);
    if (e) return;
    // The pin holds the descriptor attribute alone, as a file's block holds it once its header
    // went into the inode: the same bytes, which the host shares. The read is what has the host
    // keep the block at hand; it is written only when missing or other.
    std::vector<BYTE> held;
    if (host::GetXattr(fd, "", kSdXattr, held) != 0 || held != sd) PutAttr(fd, path, kSdXattr, sd);
    host::Close(fd);
}

DWORD ReadObjectMeta(CFileObject& f, FileMeta& meta) {
    if (!f.holdsMeta) return ReadMeta(f.fd, "", meta);
    std::lock_guard<std::mutex> g(f.metaLock);
    meta = f.openMeta;
    return ERROR_SUCCESS;
}

namespace {

// What the write would refuse is refused when the open takes it, not when the open closes.
bool FitsMeta(const FileMeta& meta) {
    return meta.sd.size() <= kMaxSd && meta.reparse.size() <= MAXIMUM_REPARSE_DATA_BUFFER_SIZE;
}

}  // namespace

DWORD WriteHeldMeta(CFileObject& f) {
    if (!FitsMeta(f.openMeta)) return ERROR_INVALID_PARAMETER;
    if (DWORD rc = WriteMeta(f.fd, "", f.openMeta)) return rc;
    f.metaDirty = false;
    return ERROR_SUCCESS;
}

DWORD WriteObjectMeta(CFileObject& f, const FileMeta& meta, bool now) {
    if (!f.holdsMeta) return WriteMeta(f.fd, "", meta);
    if (!FitsMeta(meta)) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(f.metaLock);
    if (now) {
        // A change that fails leaves what the open held as it was, to be written at its close.
        if (DWORD rc = WriteMeta(f.fd, "", meta)) return rc;
        f.metaDirty = false;
    } else {
        f.metaDirty = true;
    }
    f.openMeta = meta;
    return ERROR_SUCCESS;
}

DWORD FlushObjectMeta(CFileObject& f) {
    if (!f.holdsMeta || f.fd < 0) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> g(f.metaLock);
    if (f.metaDirty) {
        if (DWORD rc = WriteMeta(f.fd, "", f.openMeta)) return rc;
        f.metaDirty = false;
    }
    // After the metadata: the times are the last change the file takes.
    if (f.timesDirty) {
        if (int e = host::SetTimes(f.fd, f.heldAccessTime, f.heldWriteTime)) return MapErrno(HostOp::Write, e);
        f.timesDirty = false;
    }
    return ERROR_SUCCESS;
}

int SetObjectTimes(CFileObject& f, LONGLONG access, LONGLONG write) {
    if (!f.holdsTimes) return host::SetTimes(f.fd, access, write);
    std::lock_guard<std::mutex> g(f.metaLock);
    if (access) f.heldAccessTime = access;
    if (write) f.heldWriteTime = write;
    f.timesDirty = true;
    return 0;
}

void HeldTimes(CFileObject& f, FileInfo& info) {
    if (!f.holdsTimes) return;
    std::lock_guard<std::mutex> g(f.metaLock);
    if (!f.timesDirty) return;
    info.lastAccessTime = f.heldAccessTime;
    info.lastWriteTime = f.heldWriteTime;
    info.changeTime = f.openMeta.changeTime ? std::max(f.openMeta.changeTime, f.heldWriteTime) : f.heldWriteTime;
}

FileInfo MakeInfo(const HostStat& st, const FileMeta& meta) {
    FileInfo info;
    info.directory = st.type == 'd';
    info.attributes =
        meta.attributes & (kSettableAttributes | FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_REPARSE_POINT);
    if (info.directory) info.attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (meta.reparseTag) {
        info.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        info.reparseTag = meta.reparseTag;
    }
    if (info.attributes == 0) info.attributes = FILE_ATTRIBUTE_NORMAL;
    // Linux keeps no settable birth time: files made outside the API get the older of their times.
    info.creationTime = meta.creationTime ? meta.creationTime : std::min(st.mtime, st.ctime);
    info.lastAccessTime = st.atime;
    info.lastWriteTime = st.mtime;
    // A folder's is the host's: an entry added, removed or renamed in it, and its times, attributes
    // or descriptor set, all move it, and no caller sets it back (a set write time does not). The
    // file layer's own records written into its attributes move it too, where Windows would not.
    info.changeTime = info.directory || !meta.changeTime ? st.ctime : std::max(meta.changeTime, st.mtime);
    info.size = info.directory ? 0 : st.size;
    // The host counts a file's attribute block with its data (every file with a descriptor has
    // one); no file's data takes more than its size in whole clusters. A sparse file's holes are
    // counted where the file is open (QueryInfo).
    const uint64_t clusters = (st.size + kClusterSize - 1) / kClusterSize;
    info.allocated = info.directory ? 0 : std::min(st.allocated, clusters * kClusterSize);
    // Files without an allocated id answer with their inode, marked by the top bit so it never
    // equals an allocated id; the id is allocated and kept the first time it matters.
    info.fileId = meta.fileId ? meta.fileId : (st.ino | (1ULL << 63));
    info.links = st.links;
    return info;
}

// ---- Links -----------------------------------------------------------------------------------
// A junction or symbolic link is a Linux symlink whose text carries the reparse data:
// "kavlink|<tag>|<flags>|<d or f>|<substitute name>|<print name>" ('|' cannot occur in names),
// followed by "|<attributes>|<descriptor in hex, a slash before every 128 digits>" when the
// link keeps its folder's.

namespace {

// Attributes a junction keeps from its folder; the rest describe content it no longer has.
constexpr DWORD kKeptLinkAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// A link's text is a host path to the host: cut into components the host accepts (a component
// over 255 bytes makes every host tool that follows the link fail with ENAMETOOLONG).
constexpr size_t kHexPerComponent = 128;

std::string HexOf(const std::vector<BYTE>& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2 + bytes.size() / (kHexPerComponent / 2) + 1);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % (kHexPerComponent / 2) == 0) out += '/';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

bool BytesOfHex(const std::string& text, std::vector<BYTE>& out) {
    std::string hex;
    hex.reserve(text.size());
    for (char c : text)
        if (c != '/') hex += c;
    if (hex.size() % 2) return false;
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<BYTE>(hi << 4 | lo));
    }
    return true;
}

}  // namespace

DWORD LinkAttributes(const LinkData& link) {
    return FILE_ATTRIBUTE_REPARSE_POINT | (link.directory ? FILE_ATTRIBUTE_DIRECTORY : 0) |
           (link.attributes & kKeptLinkAttributes);
}

std::string EncodeLink(const LinkData& link) {
    char head[64];
    std::snprintf(head, sizeof(head), "kavlink|%08X|%u|%c|", static_cast<unsigned>(link.tag),
                  static_cast<unsigned>(link.flags), link.directory ? 'd' : 'f');
    std::string text = head + ToUtf8(link.substituteName) + "|" + ToUtf8(link.printName);
    const DWORD kept = link.attributes & kKeptLinkAttributes;
    if (kept || !link.sd.empty()) {
        char attributes[16];
        std::snprintf(attributes, sizeof(attributes), "|%08X|", static_cast<unsigned>(kept));
        text += attributes + HexOf(link.sd);
    }
    return text;
}

bool DecodeLink(const std::string& text, LinkData& link) {
    if (text.compare(0, 8, "kavlink|") != 0) return false;
    std::vector<std::string> parts;
    size_t start = 8;
    for (int i = 0; i < 4; ++i) {
        size_t bar = text.find('|', start);
        if (bar == std::string::npos) return false;
        parts.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    parts.push_back(text.substr(start));
    // The kept attributes and descriptor, when present, follow the print name.
    std::string kept;
    if (size_t bar = parts[4].find('|'); bar != std::string::npos) {
        kept = parts[4].substr(bar + 1);
        parts[4].resize(bar);
    }
    link.attributes = 0;
    link.sd.clear();
    if (!kept.empty()) {
        size_t bar = kept.find('|');
        if (bar != 8 || !BytesOfHex(kept.substr(bar + 1), link.sd)) return false;
        link.attributes = static_cast<DWORD>(std::strtoul(kept.substr(0, 8).c_str(), nullptr, 16)) &
                          kKeptLinkAttributes;
    }
    if (parts[0].size() != 8 || parts[2].size() != 1) return false;
    char* end = nullptr;
    link.tag = static_cast<DWORD>(std::strtoul(parts[0].c_str(), &end, 16));
    link.flags = static_cast<DWORD>(std::strtoul(parts[1].c_str(), &end, 10));
    link.directory = parts[2] == "d";
    link.substituteName = FromUtf8(parts[3]);
    link.printName = FromUtf8(parts[4]);
    return link.tag == IO_REPARSE_TAG_MOUNT_POINT || link.tag == IO_REPARSE_TAG_SYMLINK;
}

std::vector<BYTE> LinkToReparseBuffer(const LinkData& link) {
    const bool symlink = link.tag == IO_REPARSE_TAG_SYMLINK;
    const size_t fixed = symlink ? 12 : 8;  // name offsets/lengths (+ flags for symbolic links)
    const size_t subBytes = link.substituteName.size() * 2, printBytes = link.printName.size() * 2;
    // Mount points keep a terminator after each name, as the file system stores them.
    const size_t names = symlink ? subBytes + printBytes : subBytes + 2 + printBytes + 2;
    std::vector<BYTE> out(REPARSE_DATA_BUFFER_HEADER_SIZE + fixed + names, 0);
    BYTE* p = out.data();
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(p + at, &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(p + at, &v, 4); };
    put32(0, link.tag);
    put16(4, static_cast<uint16_t>(fixed + names));
    const uint16_t printOffset = static_cast<uint16_t>(symlink ? subBytes : subBytes + 2);
    put16(8, 0);
    put16(10, static_cast<uint16_t>(subBytes));
    put16(12, printOffset);
    put16(14, static_cast<uint16_t>(printBytes));
    if (symlink) put32(16, link.flags);
    BYTE* names0 = p + 8 + fixed;
    std::memcpy(names0, link.substituteName.data(), subBytes);
    std::memcpy(names0 + printOffset, link.printName.data(), printBytes);
    return out;
}

DWORD ReparseBufferToLink(const BYTE* data, size_t size, LinkData& link) {
    if (size < REPARSE_DATA_BUFFER_HEADER_SIZE + 8) return ERROR_INVALID_REPARSE_DATA;
    link.tag = Get<uint32_t>(data);
    const bool symlink = link.tag == IO_REPARSE_TAG_SYMLINK;
    const size_t fixed = symlink ? 12 : 8;
    size_t dataLen = Get<uint16_t>(data + 4);
    if (dataLen + REPARSE_DATA_BUFFER_HEADER_SIZE > size || dataLen < fixed)
        return ERROR_INVALID_REPARSE_DATA;
    const BYTE* names = data + 8 + fixed;
    size_t namesLen = dataLen - fixed;
    uint16_t subOff = Get<uint16_t>(data + 8), subLen = Get<uint16_t>(data + 10);
    uint16_t prOff = Get<uint16_t>(data + 12), prLen = Get<uint16_t>(data + 14);
    if ((subOff | subLen | prOff | prLen) & 1) return ERROR_INVALID_REPARSE_DATA;
    if (static_cast<size_t>(subOff) + subLen > namesLen || static_cast<size_t>(prOff) + prLen > namesLen)
        return ERROR_INVALID_REPARSE_DATA;
    if (subLen == 0) return ERROR_INVALID_REPARSE_DATA;
    link.flags = symlink ? Get<uint32_t>(data + 16) : 0;
    link.substituteName.resize(subLen / 2);
    std::memcpy(link.substituteName.data(), names + subOff, subLen);
    link.printName.resize(prLen / 2);
    std::memcpy(link.printName.data(), names + prOff, prLen);
    if (link.substituteName.find(u'|') != std::u16string::npos ||
        link.printName.find(u'|') != std::u16string::npos)
        return ERROR_INVALID_REPARSE_DATA;
    return ERROR_SUCCESS;
}

}  // namespace kav::files
