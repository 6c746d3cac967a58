// The listing cache: each folder's names by folded name, read once and kept while the folder's
// change stamp says no other process changed it, so that a walk finds names without case in
// memory and our own creates, deletes and renames update the listing in place. The stamp is the
// host's change time, not the write time: a write time can be set back (a copy keeping times
// does so to a folder it filled, and another folder can be put in its place with the same
// times), the change time only moves on.
#include <algorithm>
#include <cstring>

#include "files/internal.h"

namespace kav::files {

// A hit is trusted (the operation that follows fails if the entry vanished meanwhile). A miss is
// trusted while the folder's change stamp is the one the listing matches and either
//  - the listing was read once that stamp was older than the host clock's granularity (a change
//    made by another process in the same tick would leave the stamp as it was), or
//  - the stamp is our own change's and the listing was read in full less than kOwnTrustNs ago:
//    another process's change in the same tick as ours is then seen at the next full read, as a
//    network client's cache of missing names forgets them after a few seconds.
// A folder we just made is taken as empty, never read, and trusted only as our own change.
// Any other change to the folder moves its stamp and the listing is read again.

namespace {
// FILETIME units (100 ns).
constexpr LONGLONG kStampGranularity = 500'000;  // 50 ms
constexpr LONGLONG kOwnTrust = 10'000'000;       // 1 s
constexpr size_t kReloadLimit = 2048;            // larger folders are probed by exact name instead
// Bounds memory; a full reload is cheap next to unbounded growth. Fifty users copying their
// profiles at once list some ten thousand folders: a bound below that empties shards over and
// over, and each emptying sends every walk back through the folders all users share.
constexpr size_t kMaxDirs = 32768;

// FNV-1a over `path`, called with its value at each '/' (the hash of the folder above it, the
// root's being that of "") and at the end.
template <typename Visit>
void ForEachFolderHash(std::string_view path, Visit&& visit) {
    uint64_t h = 14695981039346656037ull;
    for (char c : path) {
        if (c == '/') visit(h);
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    visit(h);
}
}  // namespace

bool CDirCache::HoldsPath(const Shard& shard, uint64_t pathHash) {
    const size_t bit = pathHash % Shard::kPathBits;
    return shard.paths[bit / 64].load() & (uint64_t{1} << (bit % 64));
}

void CDirCache::MarkPaths(Shard& shard, std::string_view dir) {
    ForEachFolderHash(dir, [&](uint64_t h) {
        const size_t bit = h % Shard::kPathBits;
        if (!HoldsPath(shard, h)) shard.paths[bit / 64].fetch_or(uint64_t{1} << (bit % 64));
    });
}

std::shared_ptr<CDirCache::Listing> CDirCache::Load(const std::string& dir, int* err, HostStat* dirStat,
                                                    const HostStat* known, int dirFd) {
    auto listing = std::make_shared<Listing>();
    listing->seen = Changes(ShardOf(dir), dir);
    listing->readAt = host::RealFileTimeNow();
    // A stat taken before the names are read serves as well as one taken here: a change after
    // it is either in the names read or moves the stamp away from it.
    HostStat st;
    *err = known ? 0 : host::Stat(dir, true, st);
    if (*err) return nullptr;
    if (known) st = *known;
    listing->stamp = st.ctime;
    if (dirStat) *dirStat = st;
    // The names read go into one vector per thread: a walk lists folder after folder, and most
    // names fit their strings, so a read allocates nothing for them. A vector grown by a large
    // folder is let go rather than kept.
    constexpr size_t kKeptNames = 4096;
    std::vector<HostDirEntry>& entries =
        kav::core::ThreadKept<std::vector<HostDirEntry>, struct ListedNames>::Mine();
    entries.clear();
    *err = dirFd >= 0 ? host::ListOpenDir(dirFd, dir, entries) : host::ListDir(dir, entries);
    if (*err) {
        if (entries.capacity() > kKeptNames) std::vector<HostDirEntry>().swap(entries);
        return nullptr;
    }
    listing->byName.reserve(entries.size());
    for (auto& e : entries) {
        // The volume's store is no name of the volume's (names holding a colon none can be).
        if (e.name.size() == kStoreFolder.size() && e.name == kStoreFolder) continue;
        // Two host names may fold alike ("a.txt" and "A.TXT"): the later one read is kept.
        Entry entry{std::move(e.name), e.type};
        auto [at, added] = listing->byName.try_emplace(FoldHostName(entry.name), std::move(entry));
        if (!added) at->second = std::move(entry);  // try_emplace leaves it whole when the key is held
    }
    if (entries.capacity() > kKeptNames) std::vector<HostDirEntry>().swap(entries);
    return listing;
}

bool CDirCache::MissTrusted(const MissFacts& listing, const HostStat& folder, LONGLONG now) {
    const LONGLONG stamp = folder.ctime;
    if (stamp != listing.stamp) return false;
    if (!listing.assumed && listing.readAt - stamp >= kStampGranularity && host::ClockInStep(folder.dev)) return true;
    return listing.ours && now - listing.readAt < kOwnTrust;
}

int CDirCache::Lookup(const std::string& dir, std::u16string_view name, Entry* entry, bool* found,
                      std::optional<HostStat>* dirStat, bool* unlisted, Place* place) {
    // No listing holds these, whatever the folder's size: the exact-name probe below must not
    // find the folder itself or its host parent.
    *found = false;
    if (dirStat) dirStat->reset();
    if (unlisted) *unlisted = false;
    if (name.empty() || name == u"." || name == u"..") return 0;
    // Folded into a buffer each thread keeps: a walk looks up every name on its way. The same
    // pass refuses a '/', which no listing holds.
    std::string& key = kav::core::ThreadKept<std::string, struct LookupKeyTag>::Mine();
    if (!FoldNameKey(name, key)) return 0;
    return LookupKey(dir, name, key, entry, found, dirStat, unlisted, place);
}

const std::shared_ptr<CDirCache::Listing>* CDirCache::Held(Shard& shard, const std::string& dir, Place* place) {
    if (place && place->version != 0 && place->version == shard.version) return &place->listing;
    auto it = shard.dirs.find(dir);
    const std::shared_ptr<Listing>* held = it == shard.dirs.end() ? nullptr : &it->second;
    if (place) place->version = shard.version, place->listing = held ? *held : nullptr;
    return held;
}

std::shared_ptr<CDirCache::Listing>& CDirCache::Slot(Shard& shard, const std::string& dir) {
    auto it = shard.dirs.find(dir);
    if (it != shard.dirs.end()) return it->second;
    // A shard's share of the bound, with room to run over the mean: folders do not spread over
    // the shards evenly, and a full shard is emptied whole.
    if (shard.dirs.size() >= 2 * kMaxDirs / kShards) {
        shard.ordered.clear();
        shard.dirs.clear();
        for (auto& word : shard.paths) word.store(0);
        Moved(shard);
        ChangedAll();
    }
    MarkPaths(shard, dir);
    it = shard.dirs.try_emplace(dir).first;
    shard.ordered.insert(it->first);
    return it->second;
}

void CDirCache::Erase(Shard& shard, decltype(Shard::dirs)::iterator it,
                      std::vector<std::shared_ptr<Listing>>& gone) {
    gone.push_back(std::move(it->second));
    shard.ordered.erase(it->first);
    shard.dirs.erase(it);
}

int CDirCache::LookupKey(const std::string& dir, std::u16string_view name, std::string_view key, Entry* entry,
                         bool* found, std::optional<HostStat>* dirStat, bool* unlisted, Place* place) {
    *found = false;
    if (dirStat) dirStat->reset();
    if (unlisted) *unlisted = false;
    std::shared_ptr<Listing> cached;
    // What the miss is judged on, as the listing was when it missed: a change of ours since
    // then moves the folder's time away from it, so the judgement can only be the stricter.
    MissFacts facts;
    Shard& shard = place && place->shard ? *place->shard : ShardOf(dir);
    if (place) place->shard = &shard;
    {
        std::lock_guard<std::mutex> g(shard.lock);
        const std::shared_ptr<Listing>* held = Held(shard, dir, place);
        if (held && *held) {
            auto hit = (*held)->byName.find(key);
            if (hit != (*held)->byName.end()) {
                *entry = hit->second;
                *found = true;
                return 0;
            }
            cached = *held;
            facts = FactsOf(*cached);
        } else if (unlisted) {
            *unlisted = true;
            return 0;
        }
    }
    if (cached) {
        HostStat st;
        int e = host::Stat(dir, true, st);
        if (e) {
            Invalidate(dir);
            return e;
        }
        const bool trusted = MissTrusted(facts, st, host::RealFileTimeNow());
        const bool probe = !trusted && st.ctime == facts.stamp && facts.names > kReloadLimit;
        if (trusted) {
            if (dirStat) *dirStat = st;
            return 0;
        }
        if (probe) {
            std::string name8 = ToUtf8(name);
            HostStat child;
            *found = host::Stat(dir + "/" + name8, false, child) == 0;
            if (*found) {
                *entry = Entry{name8, child.type};
                std::lock_guard<std::mutex> g(shard.lock);
                cached->byName.insert_or_assign(std::string(key), *entry);
            } else if (dirStat) {
                *dirStat = st;
            }
            return 0;
        }
    }
    int e = 0;
    HostStat st;
    auto listing = Load(dir, &e, &st);
    if (!listing) return e;
    auto hit = listing->byName.find(key);
    *found = hit != listing->byName.end();
    if (*found)
        *entry = hit->second;
    else if (dirStat)
        *dirStat = st;
    std::shared_ptr<Listing> gone;
    std::lock_guard<std::mutex> g(shard.lock);
    gone = Replace(shard, dir, std::move(listing));
    return 0;
}

// Known folders map paths to host paths through names these listings held: only a folder's (or
// a link's) name gone or stored differently can make one of them wrong. A read that finds every
// such name as it was, as when a folder we fill grows past the time our own changes are trusted,
// leaves them known. A read a change of ours overtook may lack the change, which the listing held
// has (each change updates it in place): it serves its caller alone.
std::shared_ptr<CDirCache::Listing> CDirCache::Replace(Shard& shard, const std::string& dir,
                                                       std::shared_ptr<Listing> fresh) {
    // Marked before the count is read: a drop of a subtree holding `dir` either finds the mark
    // and waits for this lock, or was counted before (both in one order of every thread).
    MarkPaths(shard, dir);
    if (Changes(shard, dir) != fresh->seen) return fresh;
    std::shared_ptr<Listing>& slot = Slot(shard, dir);
    Moved(shard);
    if (slot) {
        for (const auto& [key, entry] : slot->byName) {
            if (!MayHoldKnownFolders(entry.type)) continue;
            auto it = fresh->byName.find(key);
            if (it == fresh->byName.end() || it->second.type != entry.type || it->second.name != entry.name)
                Changed(dir + '/' + entry.name);
        }
    }
    return std::exchange(slot, std::move(fresh));
}

int CDirCache::List(const std::string& dir, std::vector<Entry>& entries, const HostStat* dirStat, int dirFd) {
    int e = 0;
    auto listing = Load(dir, &e, nullptr, dirStat, dirFd);
    if (!listing) return e;
    entries.reserve(listing->byName.size());
    for (auto& kv : listing->byName) entries.push_back(kv.second);
    Shard& shard = ShardOf(dir);
    std::shared_ptr<Listing> gone;
    std::lock_guard<std::mutex> g(shard.lock);
    gone = Replace(shard, dir, std::move(listing));
    return 0;
}

// Our own changes update the listing in place and take the folder's new stamp, so creating
// many files in one folder does not re-read it each time. The time of the last full read stays:
// it bounds how long a same-tick change of another process can go unseen.
void CDirCache::Touch(const std::string& dir, Listing& listing, int dirFd, HostStat* stamped) {
    HostStat st;
    if ((dirFd >= 0 ? host::FStat(dirFd, st) : host::Stat(dir, true, st)) != 0) {
        listing.stamp = -1;  // matches no folder: the next miss reads it again
        return;
    }
    listing.stamp = st.ctime;
    listing.ours = true;
    if (stamped) *stamped = st;
}

void CDirCache::LeavesListing(const std::string& dir, Listing& listing, const std::string& key) {
    auto it = listing.byName.find(key);
    // A name not listed may still be a folder some walk found before the listing was read again,
    // under whichever host name it had then.
    if (it == listing.byName.end()) return Changed(dir);
    if (MayHoldKnownFolders(it->second.type)) Changed(dir + '/' + it->second.name);
    listing.byName.erase(it);
}

void CDirCache::Relist(const std::string& dir, Entry& held, Entry now) {
    if (MayHoldKnownFolders(held.type)) Changed(dir + '/' + held.name);
    held = std::move(now);
}

void CDirCache::Changed(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    uint64_t hash = 0;
    ForEachFolderHash(path, [&](uint64_t h) { hash = h; });
    const uint64_t generation = m_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    std::atomic<uint64_t>& mark = m_pathChanged[hash % kPathChanges];
    for (uint64_t seen = mark.load(std::memory_order_acquire);
         seen < generation && !mark.compare_exchange_weak(seen, generation, std::memory_order_acq_rel);) {
    }
}

void CDirCache::ChangedAll() {
    m_allChanged.store(m_generation.fetch_add(1, std::memory_order_acq_rel) + 1, std::memory_order_release);
}

// A change is marked before its listing changes, under that listing's lock: a walk that took the
// generation after the mark looked the names up after the change.
bool CDirCache::FolderHolds(std::string_view host, uint64_t generation) const {
    PathMarks marks;
    return FolderHolds(host, marks, generation);
}

bool CDirCache::FolderHolds(std::string_view host, PathMarks& marks, uint64_t generation) const {
    if (Generation() == generation) return true;
    if (m_allChanged.load(std::memory_order_acquire) > generation) return false;
    static_assert(kPathChanges <= 65536, "a mark's place fits its slot");
    auto newer = [&](size_t at) { return m_pathChanged[at].load(std::memory_order_acquire) > generation; };
    if (!marks.taken) {
        marks.count = 0;
        ForEachFolderHash(host, [&](uint64_t h) {
            if (marks.count < PathMarks::kMax) marks.at[marks.count] = static_cast<uint16_t>(h % kPathChanges);
            ++marks.count;
        });
        marks.taken = true;
    }
    if (marks.count <= PathMarks::kMax)
        return std::none_of(marks.at.begin(), marks.at.begin() + marks.count, newer);
    bool holds = true;
    ForEachFolderHash(host, [&](uint64_t h) { holds = holds && !newer(h % kPathChanges); });
    return holds;
}

CDirCache::LastAdded& CDirCache::LastAddedListing() {
    return kav::core::ThreadKept<LastAdded>::Mine();
}

void CDirCache::Added(const std::string& dir, const std::string& name, char type, int dirFd, HostStat* stamped) {
    Shard& shard = ShardOf(dir);
    std::lock_guard<std::mutex> g(shard.lock);
    Changing(shard, dir);
    LastAdded& last = LastAddedListing();
    if (last.cache != m_id || last.dir != dir) {
        last.cache = m_id;
        last.dir = dir;
        last.place = Place{};
    }
    const std::shared_ptr<Listing>* held = Held(shard, dir, &last.place);
    if (!held || !*held) return;
    Listing& listing = **held;
    auto [entry, added] = listing.byName.try_emplace(FoldHostName(name), Entry{name, type});
    if (!added) Relist(dir, entry->second, Entry{name, type});
    Touch(dir, listing, dirFd, stamped);
}

// The folder is taken as empty, as our own change, for as long as our own changes are trusted:
// another process's name added in the very tick of our mkdir is seen within the second.
void CDirCache::MadeEmpty(const std::string& dir, const HostStat& st) {
    auto listing = std::make_shared<Listing>();
    listing->readAt = host::RealFileTimeNow();
    listing->stamp = st.ctime;
    listing->ours = listing->assumed = true;
    Shard& shard = ShardOf(dir);
    std::lock_guard<std::mutex> g(shard.lock);
    Changing(shard, dir);
    auto& slot = Slot(shard, dir);
    Moved(shard);
    if (slot) Changed(dir);
    slot = std::move(listing);
}

void CDirCache::Removed(const std::string& dir, const std::string& name) {
    Shard& shard = ShardOf(dir);
    std::lock_guard<std::mutex> g(shard.lock);
    Changing(shard, dir);
    auto it = shard.dirs.find(dir);
    if (it == shard.dirs.end()) return Changed(dir + '/' + name);
    LeavesListing(dir, *it->second, FoldHostName(name));
    Touch(dir, *it->second, -1);
}

void CDirCache::Renamed(const std::string& fromDir, const std::string& fromName, const std::string& toDir,
                        const std::string& toName, char type) {
    if (fromDir != toDir) {
        Removed(fromDir, fromName);
        Added(toDir, toName, type);
        return;
    }
    Shard& shard = ShardOf(fromDir);
    std::lock_guard<std::mutex> g(shard.lock);
    Changing(shard, fromDir);
    auto it = shard.dirs.find(fromDir);
    if (it == shard.dirs.end() || !it->second) return Changed(fromDir);
    Listing& listing = *it->second;
    LeavesListing(fromDir, listing, FoldHostName(fromName));
    // A name replaced: a folder there (a link to one) takes the walks that found it along.
    auto [to, added] = listing.byName.try_emplace(FoldHostName(toName), Entry{toName, type});
    if (!added) Relist(fromDir, to->second, Entry{toName, type});
    Touch(fromDir, listing, -1);
}

void CDirCache::Invalidate(const std::string& dir) {
    std::vector<std::shared_ptr<Listing>> gone;
    Shard& shard = ShardOf(dir);
    std::lock_guard<std::mutex> g(shard.lock);
    Changing(shard, dir);
    if (auto it = shard.dirs.find(dir); it != shard.dirs.end()) Erase(shard, it, gone);
    Moved(shard);
    Changed(dir);
}

uint64_t CDirCache::TreeDrops(std::string_view dir) const {
    uint64_t sum = 0;
    ForEachFolderHash(dir, [&](uint64_t h) { sum += m_trees[h % kTreeCounts].load(); });
    return sum;
}

// The folders below `dir` sit in any shard, each found by its path's order there: one shard's
// lock is held at a time, and only for the folders of the subtree; a shard whose path bits say
// it holds none is passed by. A shard that held none keeps its version, so the places found in
// it stay good.
// Counted before any shard is visited: a read of a folder in the subtree, begun before the drop
// and kept after its shard was visited, would outlive it. Reads elsewhere are kept.
void CDirCache::InvalidateTree(const std::string& dir) {
    std::string_view tree = dir;
    while (!tree.empty() && tree.back() == '/') tree.remove_suffix(1);
    uint64_t hash = 0;
    ForEachFolderHash(tree, [&](uint64_t h) { hash = h; });
    m_trees[hash % kTreeCounts].fetch_add(1);
    const std::string below = std::string(tree) + '/';
    std::vector<std::shared_ptr<Listing>> gone;
    for (Shard& shard : m_shards) {
        if (!HoldsPath(shard, hash)) continue;
        std::lock_guard<std::mutex> g(shard.lock);
        const size_t before = gone.size();
        if (auto it = shard.dirs.find(tree); it != shard.dirs.end()) Erase(shard, it, gone);
        for (auto at = shard.ordered.lower_bound(below);
             at != shard.ordered.end() && at->compare(0, below.size(), below) == 0;) {
            auto it = shard.dirs.find(*at++);
            Erase(shard, it, gone);
        }
        if (gone.size() != before) Moved(shard);
    }
    Changed(tree);
}

void CDirCache::InvalidateGone(const std::string& host, const std::string& root) {
    std::string dir = host;
    while (dir.size() > root.size()) {
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash < root.size()) {
            dir = root;
            break;
        }
        dir.resize(slash);
        HostStat st;
        if (host::Stat(dir, true, st) == 0 && st.type == 'd') break;
    }
    if (dir.size() < root.size()) dir = root;
    InvalidateTree(dir);
}

}  // namespace kav::files
