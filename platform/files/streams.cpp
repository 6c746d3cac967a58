// Named data streams of files ("a.txt:Zone.Identifier") and FindFirstStreamW/FindNextStreamW.
// A stream's data is a host file in its volume's store (store.cpp), named by its file's id; its
// open is an open of its own (share modes, delete on close) beside an open of its file, which
// gives it the file's descriptor, attributes, times and id.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "files/internal.h"

namespace kav::files {

namespace {

constexpr std::u16string_view kDataType = u"$DATA";

bool IsDriveLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// Characters a stream's name cannot hold: those no name holds, and the separators.
bool StreamNameInvalid(std::u16string_view name) {
    if (name == u"." || name == u"..") return true;
    for (char16_t c : name)
        if (c < 32 || std::u16string_view(u"<>\"|?*/\\:").find(c) != std::u16string_view::npos) return true;
    return false;
}

// What the stream folder of a file holds under `name` (compared without case), as stored.
bool FindStoredStream(const std::vector<HostDirEntry>& entries, std::u16string_view name,
                      std::string& stored) {
    for (const auto& e : entries) {
        if (e.name == "." || e.name == "..") continue;
        if (EqualNoCase(FromUtf8(e.name), name)) {
            stored = e.name;
            return true;
        }
    }
    return false;
}

// The file of a stream about to be made: given an id if it has none and marked as one with
// streams, under its lock byte so that two processes making its first streams agree on the id.
// Through the open's own metadata when it holds it (a copy's target).
DWORD MarkStreams(CFileSystem& fs, CFileObject& file) {
    if (file.openMeta.hasStreams && file.openMeta.fileId) return ERROR_SUCCESS;
    kav::core::IHost& h = host::H();
    h.LockGuard(file.fd);
    FileMeta meta;
    DWORD rc = ReadObjectMeta(file, meta);
    if (!rc && !meta.fileId) meta.fileId = fs.AllocateFileId(file.volume);
    if (!rc && !meta.fileId) rc = ERROR_DISK_FULL;
    if (!rc && !meta.hasStreams) {
        meta.hasStreams = true;
        rc = WriteObjectMeta(file, meta, true);
    }
    h.UnlockGuard(file.fd);
    if (rc) return rc;
    if (!file.holdsMeta) {
        file.openMeta.fileId = meta.fileId;
        file.openMeta.hasStreams = true;
    }
    return ERROR_SUCCESS;
}

constexpr DWORD kWriteBits = FILE_WRITE_DATA | FILE_APPEND_DATA;

// Eight units a step from the end, for the path nearly every open and query passes: true when a
// separator comes before any colon (the last name holds none). Else `start` is where the loop a
// unit at a time goes on: the end, when a colon may be the last name's, or the few units left
// at the front once no block held either.
bool LastNameHoldsNoColon(std::u16string_view path, size_t& start) {
    start = path.size();
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi16(u'\\'), slash = _mm_set1_epi16(u'/'), colon = _mm_set1_epi16(u':');
    for (size_t end = path.size(); end >= 8; end -= 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(path.data() + end - 8));
        const auto bits = [&](__m128i unit) {
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, unit)));
        };
        const unsigned seps = bits(backslash) | bits(slash), colons = bits(colon);
        if (seps) {
            // Sixteen bits, two a unit: those above the last separator's are the last name's.
            const int lastSep = 31 - std::countl_zero(seps);
            return !(colons >> (lastSep + 1));
        }
        if (colons) return false;
        start = end - 8;
    }
#endif
    return false;
}

}  // namespace

DWORD ParseStreamSpec(std::u16string_view path, StreamSpec& spec) {
    spec.kind = StreamSpec::None;
    // The last name and its first colon, found from the end: nearly every path every open and
    // query passes holds none there and is done after its last name.
    size_t start = 0, colon = std::u16string_view::npos;
    if (LastNameHoldsNoColon(path, start)) return ERROR_SUCCESS;
    for (; start > 0; --start) {
        const char16_t c = path[start - 1];
        if (c > u':') {  // letters, most of a name: one test more
            if (c == u'\\') break;
        } else if (c == u'/') {
            break;
        } else if (c == u':') {
            colon = start - 1;
        }
    }
    if (colon == std::u16string_view::npos) return ERROR_SUCCESS;
    // "C:name" is a name in the drive's current folder: that colon is the drive's.
    if (start == 0 && path.size() >= 2 && path[1] == u':' && IsDriveLetter(path[0])) {
        start = 2;
        colon = path.find(u':', start);
    }
    // A last name ending in its only colon ("\\.\C:") is left to the path rules.
    if (colon == std::u16string_view::npos || colon + 1 == path.size()) return ERROR_SUCCESS;
    if (colon == start) return ERROR_INVALID_NAME;  // a folder's streams are not kept
    std::u16string_view name = path.substr(colon + 1);
    if (const size_t type = name.find(u':'); type != std::u16string_view::npos) {
        if (!EqualNoCase(name.substr(type + 1), kDataType)) return ERROR_INVALID_NAME;
        name = name.substr(0, type);
    }
    if (StreamNameInvalid(name)) return ERROR_INVALID_NAME;
    spec.base.assign(path.substr(0, colon));
    spec.kind = name.empty() ? StreamSpec::Unnamed : StreamSpec::Named;
    spec.name.assign(name);
    return ERROR_SUCCESS;
}

// The stream's file is opened first, as an open of its own: its descriptor is checked for the
// access the stream is asked with, it is made when a stream of a missing file is (as NTFS makes
// the file with its first stream), and its reparse point answers for the stream too.
DWORD OpenStreamObject(CFileSystem& fs, const StreamSpec& spec, const OpenRequest& request,
                       std::shared_ptr<CFileObject>& object, FileCreateResult& result, bool* existed) {
    const DWORD disposition = request.disposition;
    const bool creates =
        disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    OpenRequest baseRequest = request;
    baseRequest.disposition = creates ? OPEN_ALWAYS : OPEN_EXISTING;
    baseRequest.flagsAndAttributes &= ~static_cast<DWORD>(FILE_FLAG_DELETE_ON_CLOSE);
    baseRequest.forStream = true;
    baseRequest.timesFollow = false;
    std::shared_ptr<CFileObject> base;
    bool baseExisted = false;
    if (DWORD rc = OpenFileObject(fs, spec.base, baseRequest, base, result, &baseExisted)) return rc;
    // Folders and links keep no streams here.
    if (base->directory || base->link) {
        base->Closed();
        return ERROR_INVALID_NAME;
    }
    auto fail = [&](DWORD rc) {
        base->Closed();
        return rc;
    };
    std::string stored;
    std::vector<HostDirEntry> entries;
    const Volume& volume = *base->volume;
    const bool hasFolder = base->openMeta.hasStreams && base->openMeta.fileId &&
                           host::ListDir(StreamFolder(volume, base->openMeta.fileId), entries) == 0;
    const bool found = hasFolder && FindStoredStream(entries, spec.name, stored);
    if (found && disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
    if (!found && !creates) return fail(ERROR_FILE_NOT_FOUND);
    // What the file's descriptor granted, when asked for the most allowed.
    DWORD access = (request.access & MAXIMUM_ALLOWED) ? base->access : request.access;
    if (request.flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) access |= DELETE;
    const bool writes = (access & kWriteBits) || truncates;
    FdGuard fd;
    if (!found) {
        if (base->volume->full.load()) return fail(ERROR_DISK_FULL);
        if (DWORD rc = MarkStreams(fs, *base)) return fail(rc);
        stored = ToUtf8(spec.name);
        const std::string folder = StreamFolder(volume, base->openMeta.fileId);
        if (int e = kav::core::MakeDirs(host::H(), folder)) return fail(MapErrno(HostOp::MakeDir, e));
        const unsigned how = host::kRead | host::kWrite | host::kCreate | host::kExclusive;
        int e = host::Open(folder + "/" + stored, how, &fd.fd);
        // Another open made it between the look and the create: that open holds it.
        if (e == EEXIST) return fail(ERROR_SHARING_VIOLATION);
        if (e) return fail(MapErrno(HostOp::Create, e));
    } else {
        const unsigned how = writes ? host::kRead | host::kWrite : unsigned{host::kRead};
        if (int e = host::Open(StreamFolder(volume, base->openMeta.fileId) + "/" + stored, how, &fd.fd))
            return fail(MapErrno(HostOp::Open, e));
    }
    if (DWORD rc = AcquireShare(fd.fd, access, request.share, (writes || !found))) return fail(rc);
    HostStat st;
    if (int e = host::FStat(fd.fd, st)) return fail(MapErrno(HostOp::Stat, e));
    auto node = fs.Node(st.dev, st.ino);
    if (found && node->DeletePending()) return fail(ERROR_ACCESS_DENIED);
    if (found && truncates) {
        if (int e = host::Truncate(fd.fd, 0)) return fail(MapErrno(HostOp::Write, e));
        st.size = 0;
    }
    auto obj = std::make_shared<CFileObject>();
    obj->fs = fs.weak_from_this();
    obj->volume = base->volume;
    obj->fd = fd.Release();
    obj->stream = FromUtf8(stored);
    obj->path = base->path + u":" + obj->stream;
    obj->hostPath = StreamFolder(volume, base->openMeta.fileId) + "/" + stored;
    obj->access = access;
    obj->share = request.share;
    obj->flags = request.flagsAndAttributes;
    obj->deleteOnClose = (request.flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    node->Opened((request.share & FILE_SHARE_DELETE) != 0);
    obj->node = std::move(node);
    obj->openStat = st;
    obj->openMeta = base->openMeta;
    obj->base = std::move(base);
    if (!found) fs.Notify(FileChange::Written, obj->base->path, false);
    if (existed) *existed = found;
    object = std::move(obj);
    return ERROR_SUCCESS;
}

// Each stream is read through an open of its own, as any reader's (its share modes hold, filters
// see it); the target's streams are written beside the open that made the target, which shares
// it with nobody and may carry the read-only attribute of the source already.
DWORD CopyStreams(CFileSystem& fs, CFileObject& from, CFileObject& to) {
    if (!from.volume || !to.volume) return ERROR_SUCCESS;
    for (const StoredStream& s : ListStreams(*from.volume, from.openMeta)) {
        FileCreateRequest request;
        request.path = from.path + u":" + FromUtf8(s.name);
        request.desiredAccess = GENERIC_READ;
        request.shareMode = FILE_SHARE_READ | FILE_SHARE_DELETE;
        request.disposition = OPEN_EXISTING;
        if (auto* p = kav::core::CurrentProcess()) request.processId = p->Id();
        std::shared_ptr<CFileObject> source;
        HANDLE in = CreateFileIn(fs, request, nullptr, &source);
        if (in == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND) continue;  // removed since the listing
            return GetLastError();
        }
        DWORD rc = MarkStreams(fs, to);
        const std::string folder = StreamFolder(*to.volume, to.openMeta.fileId);
        if (!rc)
            if (int e = kav::core::MakeDirs(host::H(), folder)) rc = MapErrno(HostOp::MakeDir, e);
        FdGuard out;
        if (!rc)
            if (int e = host::Open(folder + "/" + s.name, host::kWrite | host::kCreate | host::kTruncate,
                                   &out.fd))
                rc = MapErrno(HostOp::Create, e);
        HostStat st;
        if (!rc && host::FStat(source->fd, st) != 0) rc = ERROR_READ_FAULT;
        int64_t copied = 0;
        if (!rc && st.size)
            if (int e = host::CopyData(source->fd, out.fd, 0, static_cast<int64_t>(st.size), &copied))
                rc = MapErrno(HostOp::Write, e);
        CloseHandle(in);
        if (rc) return rc;
    }
    return ERROR_SUCCESS;
}

}  // namespace kav::files

using namespace kav::files;

namespace {

void StreamDataOut(const std::pair<std::u16string, ULONGLONG>& entry, WIN32_FIND_STREAM_DATA* out) {
    std::memset(out, 0, sizeof *out);
    out->StreamSize.QuadPart = static_cast<LONGLONG>(entry.second);
    const size_t n = std::min<size_t>(entry.first.size(), MAX_PATH + 35);
    std::memcpy(out->cStreamName, entry.first.data(), n * sizeof(WCHAR));
}

}  // namespace

HANDLE WINAPI FindFirstStreamW(LPCWSTR lpFileName, STREAM_INFO_LEVELS InfoLevel, LPVOID lpFindStreamData,
                               DWORD dwFlags) {
    CFileSystem* fs = CurrentFs();
    if (!fs) return INVALID_HANDLE_VALUE;
    if (!lpFileName || !lpFindStreamData || InfoLevel != FindStreamInfoStandard || dwFlags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The file is opened for its attributes, as the query needs them and no more.
    HANDLE h =
        CreateFileW(lpFileName, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    auto file = FileFromHandle(h);
    auto find = std::make_shared<CFindObject>();
    find->streams = true;
    if (file->base || file->directory || file->link) {
        CloseHandle(h);
        SetLastError(file->base ? ERROR_INVALID_NAME : ERROR_HANDLE_EOF);  // a folder has no data streams
        return INVALID_HANDLE_VALUE;
    }
    FileInfo info;
    if (DWORD rc = QueryInfo(*file, info)) {
        CloseHandle(h);
        SetLastError(rc);
        return INVALID_HANDLE_VALUE;
    }
    find->streamList.emplace_back(u"::$DATA", info.size);
    for (const StoredStream& s : ListStreams(*file->volume, file->openMeta)) {
        HostStat st;
        if (host::Stat(s.host, false, st)) continue;
        find->streamList.emplace_back(u":" + FromUtf8(s.name) + u":$DATA", st.size);
    }
    // Named streams in the order of their upper-cased names, as the file system keeps them.
    std::sort(find->streamList.begin() + 1, find->streamList.end(),
              [](const auto& a, const auto& b) { return FoldName(a.first) < FoldName(b.first); });
    CloseHandle(h);
    StreamDataOut(find->streamList[0], static_cast<WIN32_FIND_STREAM_DATA*>(lpFindStreamData));
    find->next = 1;
    HANDLE out = kav::core::InsertHandle(find, 0);
    if (!out) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return out;
}

BOOL WINAPI FindNextStreamW(HANDLE hFindStream, LPVOID lpFindStreamData) {
    auto find = kav::core::ReferenceHandleAs<CFindObject>(hFindStream, kav::core::ObjectType::FindFile);
    if (!find || !find->streams) return Fail(ERROR_INVALID_HANDLE);
    if (!lpFindStreamData) return Fail(ERROR_INVALID_PARAMETER);
    if (find->next >= find->streamList.size()) return Fail(ERROR_HANDLE_EOF);
    StreamDataOut(find->streamList[find->next++], static_cast<WIN32_FIND_STREAM_DATA*>(lpFindStreamData));
    return TRUE;
}
