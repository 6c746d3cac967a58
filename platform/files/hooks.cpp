// The filters and change sinks of the machine's file system, the operation hook and the
// canceller of synchronous I/O, and their registration.
#include <algorithm>

#include "files/internal.h"

namespace kav::files {

namespace {
// The filter list a thread last fetched, with the file system and stamp it was fetched under. Only
// one file system is remembered, so a thread that alternates between two goes back to the lock at
// each switch.
struct KnownFilters {
    const CFileSystem* fs = nullptr;
    uint64_t stamp = 0;
    std::shared_ptr<const std::vector<IFileSystemFilter*>> list;
};
}  // namespace

// Returns a shared snapshot: the vector stays whole while a caller walks it, even if another
// thread changes the filters meanwhile. Such a change shows from the next call on.
std::shared_ptr<const std::vector<IFileSystemFilter*>> CFileSystem::Filters() {
    KnownFilters& known = kav::core::ThreadKept<KnownFilters>::Mine();
    // A file system made where another was has a stamp of its own: a list kept from the other
    // is never taken for its.
    if (known.fs == this && known.stamp == m_filterStamp.load(std::memory_order_acquire)) return known.list;
    std::lock_guard<std::mutex> g(m_lock);
    known.fs = this;
    // Relaxed is enough here because the stamp is stored under m_lock too. Reading stamp and list
    // under one lock keeps them a matching pair.
    known.stamp = m_filterStamp.load(std::memory_order_relaxed);
    known.list = m_filterList;
    return known.list;
}

// Every create reads the list; only a change of filters makes a new one. Called under m_lock.
void CFileSystem::FiltersChanged() {
    // A new vector each time, never an edit of the published one, which other threads may be
    // walking without the lock.
    auto list = std::make_shared<std::vector<IFileSystemFilter*>>();
    for (auto& [alt, f] : m_filters) list->push_back(f);
    m_filterList = std::move(list);
    // A fresh id makes the copy kept by each thread stale, so its next Filters() call takes the
    // lock and fetches the new list.
    m_filterStamp.store(NewUniqueId(), std::memory_order_release);
}

DWORD CFileSystem::AddFilter(IFileSystemFilter* filter, ULONG altitude) {
    if (!filter) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(m_lock);
    // The altitude plays no part in this test: to move a filter to another altitude, remove it
    // first.
    for (auto& [alt, f] : m_filters)
        if (f == filter) return ERROR_ALREADY_REGISTERED;
    m_filters.emplace_back(altitude, filter);
    // Highest altitude first, and equal altitudes keep their order of registration: A at 100, B at
    // 300, then C at 100 gives B, A, C.
    std::stable_sort(m_filters.begin(), m_filters.end(), [](auto& a, auto& b) { return a.first > b.first; });
    FiltersChanged();
    return ERROR_SUCCESS;
}

void CFileSystem::RemoveFilter(IFileSystemFilter* filter) {
    std::lock_guard<std::mutex> g(m_lock);
    m_filters.erase(
        std::remove_if(m_filters.begin(), m_filters.end(), [&](auto& p) { return p.second == filter; }),
        m_filters.end());
    FiltersChanged();
}

ULONG CFileSystem::AddSink(FileChangeSink sink) {
    std::lock_guard<std::mutex> g(m_lock);
    ULONG cookie = m_nextCookie++;
    m_sinks[cookie] = std::move(sink);
    m_sinkCount = static_cast<int>(m_sinks.size());
    return cookie;
}

void CFileSystem::RemoveSink(ULONG cookie) {
    std::lock_guard<std::mutex> g(m_lock);
    m_sinks.erase(cookie);
    m_sinkCount = static_cast<int>(m_sinks.size());
}

// Sinks are copied under m_lock and called after it is released, so a sink may register or remove
// sinks without deadlocking on the non-recursive mutex. One removed after the copy can still
// receive this event.
void CFileSystem::Notify(FileChange change, const std::u16string& path, bool directory,
                         const std::u16string& newPath) {
    if (!HasSinks()) return;
    std::vector<FileChangeSink> sinks;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& [c, s] : m_sinks) sinks.push_back(s);
    }
    FileChangeEvent ev{change, path, newPath, directory};
    for (auto& s : sinks) s(ev);
}

DWORD RegisterFileSystemFilter(kav::core::CMachine& machine, IFileSystemFilter* filter, ULONG altitude) {
    CFileSystem* fs = FsOf(machine);
    return fs ? fs->AddFilter(filter, altitude) : ERROR_NOT_READY;
}

void UnregisterFileSystemFilter(kav::core::CMachine& machine, IFileSystemFilter* filter) {
    if (CFileSystem* fs = FsOf(machine)) fs->RemoveFilter(filter);
}

ULONG RegisterFileChangeSink(kav::core::CMachine& machine, FileChangeSink sink) {
    CFileSystem* fs = FsOf(machine);
    // Without a file system the sink is dropped and the cookie is 0.
    return fs ? fs->AddSink(std::move(sink)) : 0;
}

void UnregisterFileChangeSink(kav::core::CMachine& machine, ULONG cookie) {
    if (CFileSystem* fs = FsOf(machine)) fs->RemoveSink(cookie);
}
// Hands out a copy, so the canceller runs without m_lock held.
SynchronousIoCanceller CFileSystem::Canceller() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_canceller;
}

void CFileSystem::SetCanceller(SynchronousIoCanceller canceller) {
    std::lock_guard<std::mutex> g(m_lock);
    m_canceller = std::move(canceller);
}

void SetFileOperationHook(kav::core::CMachine& machine, IFileOperationHook* hook) {
    if (CFileSystem* fs = FsOf(machine)) fs->SetOperationHook(hook);
}

void SetSynchronousIoCanceller(kav::core::CMachine& machine, SynchronousIoCanceller canceller) {
    if (CFileSystem* fs = FsOf(machine)) fs->SetCanceller(std::move(canceller));
}

namespace {
using OperationPathRoom = kav::core::ThreadKept<std::u16string, struct OperationPathRoomTag>;
}  // namespace

// Fills what follows from the open itself; fields special to one operation, such as offset or
// newPath, keep their defaults for the caller to set. The request only points at the open, which
// must outlive it.
FileOperationRequest OpenRequestFor(FileOperation operation, const CFileObject& file) {
    FileOperationRequest r;
    r.operation = operation;
    // A request nested in this one (a filter's own I/O) finds the room taken and makes its own.
    if (std::u16string* room = OperationPathRoom::Get()) r.path = std::move(*room);
    r.path.assign(file.path);
    r.open = &file;
    r.fileId = file.openMeta.fileId;
    r.directory = file.directory;
    return r;
}

// Gives a finished request's path buffer back for OpenRequestFor to reuse. Only the larger buffer
// is kept: capacity 300 replaces 100, while 50 stays with its owner. The path's text must not be
// relied on afterwards, since it may have been moved away.
void KeepOperationPath(std::u16string& path) {
    std::u16string* const room = OperationPathRoom::IfMade();
    if (room && path.capacity() > room->capacity()) *room = std::move(path);
}

}  // namespace kav::files

BOOL WINAPI CancelSynchronousIo(HANDLE hThread) {
    using namespace kav::files;
    CFileSystem* fs = CurrentFs();
    if (!fs) return FALSE;
    auto thread = kav::core::ReferenceHandleAs<kav::core::KThread>(hThread, kav::core::ObjectType::Thread);
    if (!thread) return Fail(ERROR_INVALID_HANDLE);
    SynchronousIoCanceller canceller = fs->Canceller();
    // No canceller set and no operation pending give the caller the same error.
    if (!canceller || !canceller(thread->Id())) return Fail(ERROR_NOT_FOUND);
    return TRUE;
}
