// The fault plan and the host wrapper that applies it. The wrapper knows which calls change the
// disk, which path each descriptor names (for path faults and the durability check) and counts
// every call under the plan's lock, so counts and crash points are exact across threads.
#include "core/faultplan.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

namespace kav::core {

// ---- The plan --------------------------------------------------------------------------------

void CFaultPlan::Fail(HostOp op, uint64_t n, int err) {
    // The entry matches one call only: Enter raises the count before comparing, so n is 1 for the
    // first call of op, and an n already passed or 0 does not fire.
    std::lock_guard<std::mutex> g(m_lock);
    m_nth.push_back({op, n, err});
}

void CFaultPlan::FailUnder(HostOp op, const std::string& hostPrefix, int err) {
    std::lock_guard<std::mutex> g(m_lock);
    // With a host prefix given and the Windows path left empty, ResolvePaths has nothing to do
    // here and the fault is live at once. It covers the path and everything below it, without
    // limit.
    m_paths.push_back({op, hostPrefix, {}, err, true, 0, false});
}

void CFaultPlan::FailUnder(HostOp op, const std::u16string& windowsPath, int err) {
    // This form names a Windows path, so it matches nothing until ResolvePaths has filled in the
    // host prefix.
    FailAt(op, windowsPath, err, true, 0);
}

void CFaultPlan::FailAt(HostOp op, const std::u16string& windowsPath, int err, bool below, uint64_t times) {
    std::lock_guard<std::mutex> g(m_lock);
    // times 0 means no limit. The separate limited flag is needed because a remaining count of 0
    // would otherwise look the same for an unlimited fault and a used-up one.
    m_paths.push_back({op, {}, windowsPath, err, below, times, times != 0});
}

void CFaultPlan::CrashAt(HostOp op, uint64_t n) {
    // There is one crash point; a second call replaces the first. It does not undo a crash that
    // has already happened.
    std::lock_guard<std::mutex> g(m_lock);
    m_crashArmed = true;
    m_crashOp = op;
    m_crashAt = n;
}

void CFaultPlan::Before(HostOp op, uint64_t n, std::function<void()> action) {
    // The action runs once, on the thread that makes the nth call of op, before that call reaches
    // the inner host.
    std::lock_guard<std::mutex> g(m_lock);
    m_actions.push_back({op, n, std::move(action)});
}

void CFaultPlan::BeforeUnder(HostOp op, const std::u16string& windowsPath, uint64_t n,
                             std::function<void()> action) {
    // Here n counts the calls this entry itself has matched since it was added, not the calls of
    // op overall. With n 0 the action never comes due, but the entry still counts for CountUnder.
    std::lock_guard<std::mutex> g(m_lock);
    m_pathActions.push_back({op, windowsPath, {}, n, 0, std::move(action)});
}

void CFaultPlan::AfterListUnder(const std::u16string& windowsPath, uint64_t n, std::function<void()> action) {
    std::lock_guard<std::mutex> g(m_lock);
    // The op is only there to fill the field: Listed walks this list without looking at it.
    m_afterLists.push_back({HostOp::List, windowsPath, {}, n, 0, std::move(action)});
}

uint64_t CFaultPlan::Count(HostOp op) const {
    // Calls are counted on entry, so those the plan went on to fail are included. AnyMutation has
    // its own slot, raised beside the slot of the actual op.
    std::lock_guard<std::mutex> g(m_lock);
    return m_counts[static_cast<size_t>(op)];
}

uint64_t CFaultPlan::CountUnder(const std::u16string& windowsPath) const {
    std::lock_guard<std::mutex> g(m_lock);
    // The sum is over BeforeUnder entries registered with exactly this path. A path nobody
    // registered gives 0, and two entries matching the same call count it twice.
    uint64_t n = 0;
    for (const auto& a : m_pathActions)
        if (a.windowsPath == windowsPath) n += a.counted;
    return n;
}

bool CFaultPlan::Crashed() const {
    // Nothing here resets the flag, so once true it stays true for this plan.
    std::lock_guard<std::mutex> g(m_lock);
    return m_crashed;
}

std::vector<std::string> CFaultPlan::DurabilityViolations() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_violations;
}

// Mapping a path may call the host, which may already be this plan's faulting host: the paths
// are mapped outside the lock, which every host call takes.
void CFaultPlan::ResolvePaths(const std::function<bool(const std::u16string&, std::string&)>& toHost) {
    // Only entries with a Windows path and no host prefix yet are gathered. The list may repeat a
    // path, which costs an extra mapping and nothing else.
    std::vector<std::u16string> unmapped;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& f : m_paths)
            if (!f.windowsPath.empty() && f.prefix.empty()) unmapped.push_back(f.windowsPath);
        for (const auto* actions : {&m_pathActions, &m_afterLists})
            for (const auto& a : *actions)
                if (!a.windowsPath.empty() && a.prefix.empty()) unmapped.push_back(a.windowsPath);
    }
    std::vector<std::pair<std::u16string, std::string>> mapped;
    for (const auto& w : unmapped) {
        std::string host;
        // A path that cannot be mapped is dropped from this round and its entries stay inactive; a
        // later call tries it again.
        if (toHost(w, host)) mapped.emplace_back(w, std::move(host));
    }
    // The lists may have grown while the lock was free, so entries are found again by their
    // Windows path, not by a remembered position. The empty-prefix test keeps a prefix set
    // meanwhile by another thread.
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& f : m_paths)
        for (const auto& [w, host] : mapped)
            if (f.prefix.empty() && f.windowsPath == w) f.prefix = host;
    for (auto* actions : {&m_pathActions, &m_afterLists})
        for (auto& a : *actions)
            for (const auto& [w, host] : mapped)
                if (a.prefix.empty() && a.windowsPath == w) a.prefix = host;
}

bool CFaultPlan::Under(const std::string& path, const std::string& prefix) {
    // An empty prefix matches nothing, which is what keeps unmapped entries inactive.
    if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) return false;
    // The match must end at a path component: "/a/b" covers "/a/b" and "/a/b/c" but not "/a/bc". A
    // prefix that itself ends in a slash, such as "/", needs no further separator.
    return path.size() == prefix.size() || path[prefix.size()] == '/' || prefix.back() == '/';
}

// Returns 0 to let the call through or the error to report instead. The order is fixed: count, run
// due actions, check the crash point, then faults by number, then faults by path.
int CFaultPlan::Enter(HostOp op, const std::string& path, bool mutation) {
    std::unique_lock<std::mutex> g(m_lock);
    // The number is kept in a local because other threads can raise the counter while the lock is
    // released for actions below.
    const uint64_t n = ++m_counts[static_cast<size_t>(op)];
    std::vector<std::function<void()>> due;
    // Taking the action out of its entry under the lock makes it fire once. The moved copy also
    // stays valid if the action adds entries and the vector reallocates.
    for (auto& a : m_actions)
        if (a.op == op && a.n == n && a.action) due.push_back(std::exchange(a.action, nullptr));
    for (auto& a : m_pathActions) {
        if (a.op != op && !(a.op == HostOp::AnyMutation && mutation)) continue;
        // A path not mapped (yet) counts nothing: "anywhere" is the empty Windows path alone.
        if (!a.windowsPath.empty() && !Under(path, a.prefix)) continue;
        // The counter goes on rising after the action has fired, so CountUnder keeps reporting
        // later calls.
        if (++a.counted == a.n && a.action) due.push_back(std::exchange(a.action, nullptr));
    }
    // Actions may also make host calls, which come back into Enter; the mutex is not recursive, so
    // holding it here would deadlock. Faults that an action adds already apply to the call that
    // triggered it.
    if (!due.empty()) {
        g.unlock();  // an action may ask the plan for its counts
        for (auto& action : due) action();
        g.lock();
    }
    // The mutation number is taken after the actions, so a change made by an action is numbered
    // before the call that set it off.
    const uint64_t mutations = mutation ? ++m_counts[static_cast<size_t>(HostOp::AnyMutation)] : 0;
    if (m_crashArmed && !m_crashed) {
        // The test is at-or-after, not equal, because the point may be armed late or threads may
        // get here out of order. With CrashAt(AnyMutation, 3), two changes get past this check and
        // the third trips it.
        if (m_crashOp == HostOp::AnyMutation ? (mutation && mutations >= m_crashAt)
                                             : (m_crashOp == op && n >= m_crashAt))
            m_crashed = true;
    }
    // After the crash every change fails, including the one that tripped it, while reads still go
    // through and show what was on disk. A crash point on a read op lets that read continue.
    if (m_crashed && mutation) return EIO;
    // Numbered faults come before path faults, so a call failed here does not use up one of a
    // limited path fault's times.
    for (const auto& f : m_nth)
        if (f.op == op && f.n == n) return f.err;
    // Entries are tried in the order they were added and the first match decides the error.
    for (auto& f : m_paths) {
        if (f.op != op && !(f.op == HostOp::AnyMutation && mutation)) continue;
        // The exact form needs its own empty check: a descriptor with no known path gives an empty
        // string, which would equal an unmapped prefix.
        if (f.below ? !Under(path, f.prefix) : (f.prefix.empty() || path != f.prefix)) continue;
        // With times 2, the first two matching calls fail and the third passes over this entry,
        // though a later entry can still fail it.
        if (f.limited) {
            if (f.remaining == 0) continue;
            --f.remaining;
        }
        return f.err;
    }
    return 0;
}

void CFaultPlan::Listed(const std::string& path) {
    // Due actions are gathered under the lock and run after it is released, for the same reason as
    // in Enter. The listing is already complete, so what an action changes on disk does not show
    // in it.
    std::vector<std::function<void()>> due;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& a : m_afterLists) {
            if (!a.windowsPath.empty() && !Under(path, a.prefix)) continue;
            if (++a.counted == a.n && a.action) due.push_back(std::exchange(a.action, nullptr));
        }
    }
    for (auto& action : due) action();
}

void CFaultPlan::MarkWritten(const std::string& path) {
    // An empty path comes from a descriptor not opened through the faulting host; there is no name
    // to track.
    if (path.empty()) return;
    std::lock_guard<std::mutex> g(m_lock);
    // Each path is kept at most once, which Renamed relies on when it moves a single entry.
    if (std::find(m_dirty.begin(), m_dirty.end(), path) == m_dirty.end()) m_dirty.push_back(path);
}

void CFaultPlan::MarkSynced(const std::string& path) {
    std::lock_guard<std::mutex> g(m_lock);
    m_dirty.erase(std::remove(m_dirty.begin(), m_dirty.end(), path), m_dirty.end());
}

void CFaultPlan::Renamed(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> g(m_lock);
    // Whatever was at the target is gone; the moved file keeps its unsynced state.
    m_dirty.erase(std::remove(m_dirty.begin(), m_dirty.end(), to), m_dirty.end());
    auto it = std::find(m_dirty.begin(), m_dirty.end(), from);
    if (it == m_dirty.end()) return;
    // The rename is recorded, not refused: writing "t.tmp" and renaming it to "t" without a sync
    // adds "t.tmp -> t". The entry then moves to the new name, so a further rename before a sync
    // is recorded too.
    m_violations.push_back(from + " -> " + to);
    *it = to;
}

// ---- The faulting host -------------------------------------------------------------------------

namespace {

class CFaultingHost final : public IHost {
public:
    // The inner host is held by reference and must outlive this one. The plan is shared, so a
    // caller can keep it to read counts and violations.
    CFaultingHost(IHost& inner, std::shared_ptr<CFaultPlan> plan) : m_inner(inner), m_plan(std::move(plan)) {}

    int Open(const std::string& path, unsigned flags, int* fd) override {
        if (int e = EnterOpen(path, flags)) return e;
        // The inner open is an argument, so it has finished before Opened reads the descriptor
        // from *fd.
        return Opened(m_inner.Open(path, flags, fd), path, flags, fd);
    }
    int OpenAt(int dirFd, const std::string& path, unsigned flags, int* fd) override {
        if (int e = EnterOpen(path, flags)) return e;
        return Opened(m_inner.OpenAt(dirFd, path, flags, fd), path, flags, fd);
    }
    void Close(int fd) override {
        // The entry goes before the real close: once closed, the number can be handed to another
        // thread's open, and erasing afterwards would remove that new entry.
        Forget(fd);
        m_inner.Close(fd);
    }
    void CloseUnlinked(int fd) override {
        Forget(fd);
        m_inner.CloseUnlinked(fd);
    }
    int Stat(const std::string& path, bool follow, HostStat& st) override {
        if (int e = m_plan->Enter(HostOp::Stat, path, false)) return e;
        return m_inner.Stat(path, follow, st);
    }
    int StatAt(int dirFd, const std::string& path, HostStat& st) override {
        if (int e = m_plan->Enter(HostOp::Stat, path, false)) return e;
        return m_inner.StatAt(dirFd, path, st);
    }
    int FStat(int fd, HostStat& st) override {
        // Calls on a descriptor are matched by the path recorded when it was opened. An unknown
        // descriptor yields an empty path, which still counts for the op but matches no path
        // fault.
        if (int e = m_plan->Enter(HostOp::Stat, PathOf(fd), false)) return e;
        return m_inner.FStat(fd, st);
    }
    int PRead(int fd, void* buf, size_t n, int64_t offset, size_t* done) override {
        if (int e = m_plan->Enter(HostOp::Read, PathOf(fd), false)) return Failed(e, done);
        return m_inner.PRead(fd, buf, n, offset, done);
    }
    int MapView(int fd, size_t length, void** view) override {
        if (int e = m_plan->Enter(HostOp::Map, PathOf(fd), false)) return e;
        return m_inner.MapView(fd, length, view);
    }
    // The view calls that follow MapView pass straight through and are neither counted nor failed.
    int WriteEnableView(void* view, size_t length) override { return m_inner.WriteEnableView(view, length); }
    int DetachView(void* view, size_t length) override { return m_inner.DetachView(view, length); }
    void UnmapView(void* view, size_t length) override { m_inner.UnmapView(view, length); }
    int PWrite(int fd, const void* buf, size_t n, int64_t offset, size_t* done) override {
        std::string path = PathOf(fd);
        if (int e = m_plan->Enter(HostOp::Write, path, true)) return Failed(e, done);
        // Marked before the write, so a write that fails or stops short still leaves the file
        // needing a sync.
        m_plan->MarkWritten(path);
        return m_inner.PWrite(fd, buf, n, offset, done);
    }
    int Truncate(int fd, int64_t size) override {
        std::string path = PathOf(fd);
        if (int e = m_plan->Enter(HostOp::Truncate, path, true)) return e;
        m_plan->MarkWritten(path);
        return m_inner.Truncate(fd, size);
    }
    int Sync(int fd) override {
        std::string path = PathOf(fd);
        if (int e = m_plan->Enter(HostOp::Sync, path, true)) return e;
        int e = m_inner.Sync(fd);
        // Only a sync that really succeeded clears the mark; an injected or real failure leaves
        // the file unsynced.
        if (!e) m_plan->MarkSynced(path);
        return e;
    }
    int SetTimes(int fd, LONGLONG atime, LONGLONG mtime) override {
        // Setting times counts as a change and fails after a crash, but it does not mark the file
        // as needing a sync.
        if (int e = m_plan->Enter(HostOp::SetTimes, PathOf(fd), true)) return e;
        return m_inner.SetTimes(fd, atime, mtime);
    }
    int SetTimesPath(const std::string& path, LONGLONG atime, LONGLONG mtime) override {
        if (int e = m_plan->Enter(HostOp::SetTimes, path, true)) return e;
        return m_inner.SetTimesPath(path, atime, mtime);
    }
    int GetXattr(int fd, const std::string& path, const char* name, std::vector<BYTE>& out) override {
        // A valid descriptor takes precedence over the path argument when deciding which file the
        // call is about.
        if (int e = m_plan->Enter(HostOp::GetXattr, fd >= 0 ? PathOf(fd) : path, false)) return e;
        return m_inner.GetXattr(fd, path, name, out);
    }
    int GetXattrAt(int dirFd, const std::string& path, const char* name, std::vector<BYTE>& out) override {
        if (int e = m_plan->Enter(HostOp::GetXattr, path, false)) return e;
        return m_inner.GetXattrAt(dirFd, path, name, out);
    }
    int SetXattr(int fd, const std::string& path, const char* name, const void* data, size_t size) override {
        std::string p = fd >= 0 ? PathOf(fd) : path;
        if (int e = m_plan->Enter(HostOp::SetXattr, p, true)) return e;
        // The metadata (attributes, descriptor) is as much the file as its bytes.
        m_plan->MarkWritten(p);
        return m_inner.SetXattr(fd, path, name, data, size);
    }
    int MakeDir(const std::string& path) override {
        if (int e = m_plan->Enter(HostOp::MakeDir, path, true)) return e;
        return m_inner.MakeDir(path);
    }
    int MakeDirAt(int dirFd, const std::string& path, unsigned flags) override {
        if (int e = m_plan->Enter(HostOp::MakeDir, path, true)) return e;
        return m_inner.MakeDirAt(dirFd, path, flags);
    }
    int SetMode(const std::string& path, uint32_t mode) override {
        if (int e = m_plan->Enter(HostOp::SetMode, path, true)) return e;
        return m_inner.SetMode(path, mode);
    }
    int RemoveDir(const std::string& path) override {
        if (int e = m_plan->Enter(HostOp::RemoveDir, path, true)) return e;
        return m_inner.RemoveDir(path);
    }
    int Unlink(const std::string& path) override {
        if (int e = m_plan->Enter(HostOp::Unlink, path, true)) return e;
        int e = m_inner.Unlink(path);
        if (!e) m_plan->MarkSynced(path);  // nothing left to lose
        return e;
    }
    int UnlinkAt(int dirFd, const std::string& path) override {
        if (int e = m_plan->Enter(HostOp::Unlink, path, true)) return e;
        int e = m_inner.UnlinkAt(dirFd, path);
        if (!e) m_plan->MarkSynced(path);
        return e;
    }
    int Rename(const std::string& from, const std::string& to, bool replace) override {
        // A rename is matched by its target, so a path fault or action must name the destination,
        // not the source.
        if (int e = m_plan->Enter(HostOp::Rename, to, true)) return e;
        int e = m_inner.Rename(from, to, replace);
        if (e) return e;
        // Reached only when the rename took place; a failed one leaves both the unsynced marks and
        // the descriptor names as they were.
        m_plan->Renamed(from, to);
        std::lock_guard<std::mutex> g(m_lock);
        // Descriptors follow the moved file. Otherwise a later sync through one would clear the
        // old name and leave the new one marked as unsynced.
        for (auto& [fd, path] : m_fds)
            if (path == from) path = to;
        return 0;
    }
    int ReadLink(const std::string& path, std::string& text) override {
        if (int e = m_plan->Enter(HostOp::ReadLink, path, false)) return e;
        return m_inner.ReadLink(path, text);
    }
    int MakeSymlink(const std::string& text, const std::string& path) override {
        if (int e = m_plan->Enter(HostOp::MakeSymlink, path, true)) return e;
        return m_inner.MakeSymlink(text, path);
    }
    int ListDir(const std::string& path, std::vector<HostDirEntry>& entries) override {
        if (int e = m_plan->Enter(HostOp::List, path, false)) return e;
        const int e = m_inner.ListDir(path, entries);
        // Runs even when the inner listing failed, but not when the plan failed the call before it
        // was made.
        m_plan->Listed(path);
        return e;
    }
    int ListOpenDir(int dirFd, const std::string& path, std::vector<HostDirEntry>& entries) override {
        if (int e = m_plan->Enter(HostOp::List, path, false)) return e;
        const int e = m_inner.ListOpenDir(dirFd, path, entries);
        m_plan->Listed(path);
        return e;
    }
    int DirStamp(const std::string& path, int64_t* stampNs) override {
        // Counted as a Stat, as DataBytes is, so both move the numbers that Fail and CrashAt use
        // for that op.
        if (int e = m_plan->Enter(HostOp::Stat, path, false)) return e;
        return m_inner.DirStamp(path, stampNs);
    }
    int DiskSpace(const std::string& path, uint64_t* avail, uint64_t* total, uint64_t* free) override {
        if (int e = m_plan->Enter(HostOp::DiskSpace, path, false)) return e;
        return m_inner.DiskSpace(path, avail, total, free);
    }
    int CopyData(int from, int to, int64_t offset, int64_t length, int64_t* copied) override {
        // A copy is charged to the file it writes; faults set on the source path do not apply.
        std::string path = PathOf(to);
        if (int e = m_plan->Enter(HostOp::CopyData, path, true)) {
            *copied = 0;
            return e;
        }
        m_plan->MarkWritten(path);
        return m_inner.CopyData(from, to, offset, length, copied);
    }
    int DataBytes(int fd, uint64_t* bytes) override {
        if (int e = m_plan->Enter(HostOp::Stat, PathOf(fd), false)) return e;
        return m_inner.DataBytes(fd, bytes);
    }
    std::string FdPath(int fd) override { return m_inner.FdPath(fd); }
    LONGLONG RealFileTimeNow() override { return m_inner.RealFileTimeNow() + m_plan->HostClockAhead(); }
    void SleepMs(DWORD ms) override { m_inner.SleepMs(ms); }
    uint64_t FileSystemId(const std::string& path) override { return m_inner.FileSystemId(path); }
    bool StampsWithHostClock(const std::string& path) override { return m_inner.StampsWithHostClock(path); }
    int LockGuard(int fd) override {
        // All the lock calls share the one Lock count, while UnlockGuard passes through uncounted.
        if (int e = m_plan->Enter(HostOp::Lock, PathOf(fd), false)) return e;
        return m_inner.LockGuard(fd);
    }
    void UnlockGuard(int fd) override { m_inner.UnlockGuard(fd); }
    // A test of the range is a lock call too; one failed reads as held, a sharing violation.
    bool RangeHeldByOthers(int fd, int64_t start, int64_t length) override {
        // The result is a bool, so the injected error code itself is lost and any nonzero value
        // reads as held.
        if (m_plan->Enter(HostOp::Lock, PathOf(fd), false)) return true;
        return m_inner.RangeHeldByOthers(fd, start, length);
    }
    int HoldRange(int fd, int64_t start, int64_t length, bool exclusive) override {
        if (int e = m_plan->Enter(HostOp::Lock, PathOf(fd), false)) return e;
        return m_inner.HoldRange(fd, start, length, exclusive);
    }
    int WaitForRange(int fd, int64_t start, int64_t length) override {
        if (int e = m_plan->Enter(HostOp::Lock, PathOf(fd), false)) return e;
        return m_inner.WaitForRange(fd, start, length);
    }
    void* LoadImage(const std::string& image, std::string* error) override {
        if (int e = m_plan->Enter(HostOp::LoadImage, image, false)) {
            // The caller may pass no error string. With an injected error of 5 the text is
            // "injected fault 5".
            if (error) *error = "injected fault " + std::to_string(e);
            return nullptr;
        }
        return m_inner.LoadImage(image, error);
    }
    void* Symbol(void* handle, const char* name) override { return m_inner.Symbol(handle, name); }
    void UnloadImage(void* handle) override { m_inner.UnloadImage(handle); }

private:
    int EnterOpen(const std::string& path, unsigned flags) {
        // The flags decide, not the outcome: an open with kCreate counts as a change even if the
        // file exists. An open without kCreate or kTruncate, or one with kPathOnly, does not, so
        // it still works after a crash.
        const bool mutation = (flags & (kCreate | kTruncate)) != 0 && !(flags & kPathOnly);
        return m_plan->Enter(HostOp::Open, path, mutation);
    }
    int Opened(int e, const std::string& path, unsigned flags, const int* fd) {
        if (e) return e;
        {
            std::lock_guard<std::mutex> g(m_lock);
            // Assignment overwrites any entry left under a reused descriptor number.
            m_fds[*fd] = path;
        }
        // Truncation alters content at once, so the file needs a sync even if nothing is written
        // later. Creating a file without truncating does not mark it.
        if (flags & kTruncate) m_plan->MarkWritten(path);
        return 0;
    }
    static int Failed(int e, size_t* done) {
        *done = 0;
        return e;
    }
    // A close counts as the plan's, whichever way the inner host closes.
    void Forget(int fd) {
        // The result is ignored: a fault set on Close is counted, yet the descriptor is still
        // closed. The path has to be looked up before the entry is erased.
        m_plan->Enter(HostOp::Close, PathOf(fd), false);
        std::lock_guard<std::mutex> g(m_lock);
        m_fds.erase(fd);
    }
    std::string PathOf(int fd) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_fds.find(fd);
        // Returned as a copy, since another thread may rename or close the descriptor as soon as
        // the lock is released.
        return it == m_fds.end() ? std::string() : it->second;
    }

    IHost& m_inner;
    std::shared_ptr<CFaultPlan> m_plan;
    // Guards m_fds alone and is not held while calling the plan or the inner host. An action run
    // by the plan may use this host again and would deadlock on it.
    std::mutex m_lock;
    std::map<int, std::string> m_fds;  // descriptors opened through this host, by host path
};

}  // namespace

std::shared_ptr<IHost> MakeFaultingHost(IHost& inner, std::shared_ptr<CFaultPlan> plan) {
    // The result does not own the inner host, so the caller must keep that alive for as long as
    // the wrapper is used.
    return std::make_shared<CFaultingHost>(inner, std::move(plan));
}

}  // namespace kav::core
