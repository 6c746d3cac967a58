// Hive files through the files area's Win32 API, always as the System process (the registry
// writes hives on behalf of every caller). A loaded hive's file stays open without sharing for
// as long as it is loaded, so copying, deleting or loading it again meets a sharing violation; a
// flush writes it in place through a transaction log, keeping the file's identity, attributes
// and security. New files (saved keys, new hives) are written beside and moved into place.
#include "core/core.h"
#include "files/files.h"
#include "files/inplace.h"
#include "files/mapping.h"
#include "registry/internal.h"

#include <algorithm>
#include <cstring>

namespace kav::registry {

namespace {

// Runs fn as a thread of the machine's System process.
template <class Fn>
DWORD AsSystem(core::CMachine& machine, Fn fn) {
    core::CThreadScope scope(machine.SystemProcess());
    return fn();
}

struct CFileHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~CFileHandle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

DWORD LastErrorOr(DWORD fallback) {
    DWORD rc = GetLastError();
    return rc ? rc : fallback;
}

DWORD WriteAll(HANDLE h, ULONGLONG offset, const BYTE* data, size_t size) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return LastErrorOr(ERROR_CANTWRITE);
    size_t done = 0;
    while (done < size) {
        DWORD wrote = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
        if (!WriteFile(h, data + done, chunk, &wrote, nullptr) || wrote == 0) return LastErrorOr(ERROR_CANTWRITE);
        done += wrote;
    }
    return ERROR_SUCCESS;
}

DWORD ReadAll(HANDLE h, std::vector<BYTE>& data) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) return LastErrorOr(ERROR_CANTREAD);
    if (size.QuadPart > 0x7FFFFFFF) return ERROR_BADDB;  // a hive's offsets are 32-bit
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return LastErrorOr(ERROR_CANTREAD);
    data.resize(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < data.size()) {
        DWORD got = 0;
        if (!ReadFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &got, nullptr))
            return LastErrorOr(ERROR_CANTREAD);
        if (got == 0) break;
        done += got;
    }
    data.resize(done);
    return ERROR_SUCCESS;
}

DWORD ReadAll(HANDLE h, hive::HiveBytes& data) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) return LastErrorOr(ERROR_CANTREAD);
    if (size.QuadPart > 0x7FFFFFFF) return ERROR_BADDB;  // a hive's offsets are 32-bit
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return LastErrorOr(ERROR_CANTREAD);
    auto want = static_cast<size_t>(size.QuadPart);
    data = hive::HiveBytes::Allocate(want);
    size_t done = 0;
    while (done < want) {
        DWORD got = 0;
        if (!ReadFile(h, data.data.get() + done, static_cast<DWORD>(want - done), &got, nullptr))
            return LastErrorOr(ERROR_CANTREAD);
        if (got == 0) break;
        done += got;
    }
    data.size = done;  // a file cut shorter meanwhile reads as what it holds
    return ERROR_SUCCESS;
}

// What a flush hands the host in one write. Its buffer is reused for the whole flush: the host
// copies from pages it has seen before for a fraction of what a page of the image it has not
// costs it (a page each of a thousand scattered runs).
constexpr size_t kChunk = size_t{256} << 10;

// Writes the log of `write` at its offset, gathering its pieces (head, the image's pages,
// padding) into `chunk`: no copy of the log is made, and a large log still takes few writes.
DWORD WriteLog(HANDLE h, const InPlaceWrite& write, std::vector<BYTE>& chunk) {
    chunk.clear();
    ULONGLONG at = write.logOffset;
    auto flush = [&]() -> DWORD {
        DWORD rc = WriteAll(h, at, chunk.data(), chunk.size());
        at += chunk.size();
        chunk.clear();
        return rc;
    };
    auto put = [&](const BYTE* p, size_t n) -> DWORD {
        while (n > 0) {
            const size_t take = std::min(n, kChunk - chunk.size());
            chunk.insert(chunk.end(), p, p + take);
            p += take;
            n -= take;
            if (chunk.size() == kChunk)
                if (DWORD rc = flush(); rc != ERROR_SUCCESS) return rc;
        }
        return ERROR_SUCCESS;
    };
    DWORD rc = put(write.logHead.data(), write.logHead.size());
    size_t done = write.logHead.size();
    for (const auto& run : write.runs) {
        if (rc != ERROR_SUCCESS) return rc;
        rc = put(write.image + hive::kHivePage + run.offset, run.size);
        done += run.size;
    }
    static const BYTE kZeros[hive::kLogSector] = {};
    while (rc == ERROR_SUCCESS && done < write.logSize) {
        const size_t n = std::min(sizeof kZeros, write.logSize - done);
        rc = put(kZeros, n);
        done += n;
    }
    if (rc == ERROR_SUCCESS && !chunk.empty()) rc = flush();
    return rc;
}

// Writes the image's changed pages in place through `chunk`, as many runs a call as it holds.
DWORD WritePages(HANDLE h, const InPlaceWrite& write, std::vector<BYTE>& chunk) {
    std::vector<files::WriteRun> pieces;
    chunk.clear();
    auto flush = [&]() -> DWORD {
        const BYTE* p = chunk.data();  // the pieces lie in the chunk one after another
        for (auto& piece : pieces) {
            piece.data = p;
            p += piece.size;
        }
        DWORD rc = files::WriteFileRuns(h, pieces.data(), pieces.size());
        pieces.clear();
        chunk.clear();
        return rc;
    };
    for (const auto& run : write.runs) {
        for (size_t done = 0; done < run.size;) {
            if (chunk.size() == kChunk)
                if (DWORD rc = flush(); rc != ERROR_SUCCESS) return rc;
            const size_t n = std::min(run.size - done, kChunk - chunk.size());
            const size_t at = hive::kHivePage + run.offset + done;
            pieces.push_back({at, nullptr, static_cast<DWORD>(n)});
            chunk.insert(chunk.end(), write.image + at, write.image + at + n);
            done += n;
        }
    }
    return pieces.empty() ? ERROR_SUCCESS : flush();
}

DWORD Truncate(HANDLE h, ULONGLONG size) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return LastErrorOr(ERROR_CANTWRITE);
    return ERROR_SUCCESS;
}

DWORD Sync(HANDLE h) {
    return FlushFileBuffers(h) ? ERROR_SUCCESS : LastErrorOr(ERROR_CANTWRITE);
}

}  // namespace

// The open handle that holds a loaded hive's file; closed in the System process.
class CHiveFile {
public:
    CHiveFile(std::shared_ptr<core::CMachine> machine, HANDLE h) : m_machine(std::move(machine)), m_handle(h) {}
    ~CHiveFile() {
        core::CThreadScope scope(m_machine->SystemProcess());
        CloseHandle(m_handle);
    }
    HANDLE Handle() const { return m_handle; }

private:
    std::shared_ptr<core::CMachine> m_machine;
    HANDLE m_handle;
};

DWORD HostPathOf(core::CMachine& machine, const std::u16string& windowsPath, std::string& hostPath) {
    DWORD error = ERROR_PATH_NOT_FOUND;
    if (!machine.Paths().ToHostPath(windowsPath, hostPath, &error)) return error;
    return ERROR_SUCCESS;
}

bool HiveFileExists(core::CMachine& machine, const std::u16string& file) {
    return AsSystem(machine, [&]() -> DWORD {
               DWORD attrs = GetFileAttributesW(file.c_str());
               return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
           }) != 0;
}

DWORD EnsureParentDirectory(core::CMachine& machine, const std::u16string& file) {
    return AsSystem(machine, [&]() -> DWORD {
        // Every folder from the drive root down, as CreateDirectoryW makes one level at a time.
        for (size_t pos = file.find(u'\\', 3); pos != std::u16string::npos; pos = file.find(u'\\', pos + 1)) {
            std::u16string dir = file.substr(0, pos);
            if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                return LastErrorOr(ERROR_PATH_NOT_FOUND);
        }
        return ERROR_SUCCESS;
    });
}

DWORD ReadHiveFile(core::CMachine& machine, const std::u16string& file, std::vector<BYTE>& data) {
    return AsSystem(machine, [&]() -> DWORD {
        CFileHandle f;
        f.h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f.h == INVALID_HANDLE_VALUE) return LastErrorOr(ERROR_CANTOPEN);
        return ReadAll(f.h, data);
    });
}

DWORD ReadHeldHive(core::CMachine& machine, CHiveFile& hold, hive::HiveBytes& data) {
    return AsSystem(machine, [&]() -> DWORD {
        // Mapped, not read: the checker and the keys use the cached file pages themselves, as
        // nothing but this hive's flush writes the file while it is held. The mapping asks the
        // file's size itself: one host call, not two.
        files::FileView view;
        DWORD rc = files::MapFileView(hold.Handle(), view);
        if (rc == ERROR_FILE_INVALID) return ReadAll(hold.Handle(), data);  // empty
        if (rc != ERROR_SUCCESS) return rc;
        if (view.size > 0x7FFFFFFF) {  // a hive's offsets are 32-bit
            files::UnmapFileView(view);
            return ERROR_BADDB;
        }
        data = hive::HiveBytes::View(view.address, view.size);
        return ERROR_SUCCESS;
    });
}

DWORD ReplayHeldHive(core::CMachine& machine, const std::u16string& file, hive::HiveBytes& bytes,
                     hive::ReplayResult& replay, std::vector<std::shared_ptr<CHiveFile>>& logHolds) {
    logHolds.clear();
    return AsSystem(machine, [&]() -> DWORD {
        // The logs are mapped, not read: the replay hashes each entry and reads its pages there.
        // A log missing or empty is no log: a lost log loses only what it held. One that is there
        // but cannot be read now (another holder writing it) may hold the primary's newest
        // changes, which a load without it would drop at its first write: the load fails. Each
        // is opened sharing reads alone, so that nobody writes it while the image reads from it.
        auto overlay = std::make_shared<hive::HiveOverlay>();
        std::vector<std::shared_ptr<CHiveFile>> holds;
        hive::HiveBytes logs[2];
        for (int i = 0; i < 2; ++i) {
            HANDLE h = CreateFileW((file + (i ? u".LOG2" : u".LOG1")).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                const DWORD error = LastErrorOr(ERROR_SHARING_VIOLATION);
                if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) continue;
                return error;
            }
            holds.push_back(std::make_shared<CHiveFile>(machine.shared_from_this(), h));
            files::FileView view;
            const DWORD mapped = files::MapFileView(h, view);
            if (mapped == ERROR_SUCCESS)
                logs[i] = hive::HiveBytes::View(view.address, view.size);
            else if (mapped != ERROR_FILE_INVALID)  // an empty file maps as that
                return mapped;
        }
        // The overlay needs the primary's pages in one view, the image no larger than it.
        const bool point = bytes.IsView();
        if (point) overlay->base = std::make_unique<BYTE[]>(hive::kHivePage);
        hive::HiveBytes copy;
        DWORD rc = hive::ReplayLogs(
            bytes.data.get(), bytes.size, {logs[0].data.get(), logs[0].size}, {logs[1].data.get(), logs[1].size},
            [&](size_t room, const std::vector<hive::DirtyRun>&) -> BYTE* {
                copy = hive::HiveBytes::Allocate(room);
                memcpy(copy.data.get(), bytes.data.get(), bytes.size);
                return copy.data.get();
            },
            replay, point ? &overlay->pages : nullptr, point ? overlay->base.get() : nullptr);
        if (rc != ERROR_SUCCESS) return rc;
        // Held until the first write either way: the entries replayed are all the primary has
        // until that write, which appends its own behind them.
        logHolds = std::move(holds);
        if (copy.data) {
            copy.size = replay.size;
            bytes = std::move(copy);
            return ERROR_SUCCESS;
        }
        for (auto& log : logs)
            if (log.data) overlay->sources.push_back(std::move(log));
        bytes.SetOverlay(std::move(overlay), replay.size);
        return ERROR_SUCCESS;
    });
}

DWORD WriteHiveFile(core::CMachine& machine, const std::u16string& file, const std::vector<BYTE>& data) {
    return AsSystem(machine, [&]() -> DWORD {
        std::u16string temp = file + u".kavtmp";
        {
            CFileHandle f;
            f.h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
            if (f.h == INVALID_HANDLE_VALUE) return LastErrorOr(ERROR_CANTWRITE);
            size_t done = 0;
            while (done < data.size()) {
                DWORD wrote = 0;
                DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
                if (!WriteFile(f.h, data.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
                    DWORD rc = LastErrorOr(ERROR_CANTWRITE);
                    CloseHandle(f.h);
                    f.h = INVALID_HANDLE_VALUE;
                    DeleteFileW(temp.c_str());
                    return rc;
                }
                done += wrote;
            }
            if (!FlushFileBuffers(f.h)) {
                DWORD rc = LastErrorOr(ERROR_CANTWRITE);
                CloseHandle(f.h);
                f.h = INVALID_HANDLE_VALUE;
                DeleteFileW(temp.c_str());
                return rc;
            }
        }
        if (!MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            DWORD rc = LastErrorOr(ERROR_CANTWRITE);
            DeleteFileW(temp.c_str());
            return rc;
        }
        return ERROR_SUCCESS;
    });
}

void RemoveHiveFiles(core::CMachine& machine, const std::u16string& file) {
    AsSystem(machine, [&]() -> DWORD {
        for (const char16_t* ext : {u"", u".LOG1", u".LOG2"}) DeleteFileW((file + ext).c_str());
        return ERROR_SUCCESS;
    });
}

DWORD HoldHiveFile(core::CMachine& machine, const std::u16string& file, bool create,
                   std::shared_ptr<CHiveFile>& hold) {
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD rc = AsSystem(machine, [&]() -> DWORD {
        h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, create ? CREATE_NEW : OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        return h == INVALID_HANDLE_VALUE ? LastErrorOr(ERROR_CANTOPEN) : ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    hold = std::make_shared<CHiveFile>(machine.shared_from_this(), h);
    return ERROR_SUCCESS;
}

// Order of a write, each step flushed before the next so that a crash at any point leaves a
// primary that is either clean or dirty with a complete log entry behind it:
//   1. the log: its base block and one entry with every changed page (or, the first time after
//      a replay, that entry appended behind the entries replayed, which stay until step 4);
//   2. the primary's base block marked dirty (primary sequence ahead of the secondary);
//   3. the changed pages in place, and the file cut or grown to the new size;
//   4. the primary's base block clean again.
DWORD WriteHiveInPlace(core::CMachine& machine, CHiveFile& hold, const std::u16string& logFile,
                       const InPlaceWrite& write, bool& primaryTouched) {
    primaryTouched = false;
    return AsSystem(machine, [&]() -> DWORD {
        std::vector<BYTE> chunk;
        chunk.reserve(kChunk);
        {
            CFileHandle log;
            log.h = CreateFileW(logFile.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr);
            if (log.h == INVALID_HANDLE_VALUE) return LastErrorOr(ERROR_CANTWRITE);
            DWORD rc = WriteLog(log.h, write, chunk);
            if (rc == ERROR_SUCCESS) rc = Truncate(log.h, write.logOffset + write.logSize);
            if (rc == ERROR_SUCCESS) rc = Sync(log.h);
            if (rc != ERROR_SUCCESS) return rc;
        }
        HANDLE h = hold.Handle();
        primaryTouched = true;
        DWORD rc = WriteAll(h, 0, write.dirtyBase.data(), write.dirtyBase.size());
        if (rc == ERROR_SUCCESS) rc = Sync(h);
        if (rc == ERROR_SUCCESS) rc = WritePages(h, write, chunk);
        if (rc == ERROR_SUCCESS) rc = Truncate(h, write.imageSize);
        if (rc == ERROR_SUCCESS) rc = Sync(h);
        if (rc == ERROR_SUCCESS) rc = WriteAll(h, 0, write.image, hive::kHivePage);
        if (rc == ERROR_SUCCESS) rc = Sync(h);
        return rc;
    });
}

}  // namespace kav::registry
