// Database files: the page size from the header, attach and open read-only, close and detach.
// The file is opened through the files area in the calling process and held while attached.
#include <algorithm>

#include "core/core.h"
#include "core/kernel.h"
#include "core/strings.h"
#include "ese/internal.h"
#include "files/files.h"

using namespace kav::core;
using namespace kav::ese;

namespace {

// The error the engine gives for a file it could not open.
JET_ERR MapOpenError(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
        return JET_errFileNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return JET_errFileAccessDenied;
    case ERROR_INVALID_NAME:
        return JET_errInvalidPath;
    default:
        return JET_errDiskIO;
    }
}

class CFileSource : public IPageSource {
public:
    CFileSource(HANDLE file, ULONGLONG size) : m_file(file), m_size(size), m_owner(CurrentProcess()) {}
    // The handle belongs to the process that attached; a process that ended closed it itself.
    ~CFileSource() override {
        if (CurrentProcess() == m_owner) CloseHandle(m_file);
    }
    ULONGLONG Size() const override { return m_size; }
    JET_ERR Read(ULONGLONG offset, void* buffer, size_t size) override {
        if (offset > m_size || size > m_size - offset) return RecordFailure(JET_errDiskIO, "read past the end of the file");
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        if (!SetFilePointerEx(m_file, at, nullptr, FILE_BEGIN)) return RecordFailure(JET_errDiskIO, "seek");
        auto* out = static_cast<BYTE*>(buffer);
        while (size > 0) {
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
            DWORD got = 0;
            if (!ReadFile(m_file, out, chunk, &got, nullptr) || got == 0) return RecordFailure(JET_errDiskIO, "read");
            out += got;
            size -= got;
        }
        return JET_errSuccess;
    }

private:
    HANDLE m_file;
    ULONGLONG m_size;
    KProcess* m_owner;
};

JET_ERR FullPathKey(JET_PCWSTR path, std::u16string& full, std::u16string& key) {
    if (!path || !*path) return JET_errInvalidPath;
    WCHAR buffer[MAX_PATH * 4];
    DWORD n = GetFullPathNameW(path, static_cast<DWORD>(std::size(buffer)), buffer, nullptr);
    if (n == 0 || n >= std::size(buffer)) return JET_errInvalidPath;
    full.assign(buffer, n);
    key = UpperCase(full);
    return JET_errSuccess;
}

bool HasSessionOf(CEngine& engine, JET_SESID sesid, JET_INSTANCE& instance) {
    auto it = engine.sessions.find(sesid);
    if (it == engine.sessions.end()) return false;
    instance = it->second.instance;
    return true;
}

}  // namespace

namespace kav::ese {

JET_ERR OpenFileSource(const std::u16string& path, std::unique_ptr<IPageSource>& out) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return RecordFailure(MapOpenError(GetLastError()), "open the database file");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) {
        CloseHandle(file);
        return RecordFailure(JET_errDiskIO, "size of the database file");
    }
    out = std::make_unique<CFileSource>(file, static_cast<ULONGLONG>(size.QuadPart));
    return JET_errSuccess;
}

}  // namespace kav::ese

JET_ERR WINAPI JetGetDatabaseFileInfoW(JET_PCWSTR szDatabaseName, void* pvResult, ULONG cbMax, ULONG InfoLevel) {
    if (!szDatabaseName || !pvResult) return JET_errInvalidParameter;
    if (InfoLevel != JET_DbInfoPageSize) return JET_errInvalidParameter;
    if (cbMax < sizeof(ULONG)) return JET_errInvalidBufferSize;
    std::unique_ptr<IPageSource> source;
    if (JET_ERR rc = OpenFileSource(std::u16string(szDatabaseName, WideLength(szDatabaseName)), source)) return rc;
    HeaderFacts facts;
    if (JET_ERR rc = ReadHeader(*source, facts)) return rc;
    *static_cast<ULONG*>(pvResult) = facts.pageSize;
    return JET_errSuccess;
}

JET_ERR WINAPI JetAttachDatabaseW(JET_SESID sesid, JET_PCWSTR szFilename, JET_GRBIT grbit) {
    if (!(grbit & JET_bitDbReadOnly)) return JET_errInvalidGrbit;
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::u16string full, key;
    if (JET_ERR rc = FullPathKey(szFilename, full, key)) return rc;
    {
        std::lock_guard<std::mutex> g(engine->lock);
        JET_INSTANCE instance = 0;
        if (!HasSessionOf(*engine, sesid, instance)) return JET_errInvalidSesid;
        if (engine->attached.count({instance, key})) return JET_errDatabaseInUse;
    }
    // The file is read outside the lock: another instance's calls do not wait on this disk.
    std::unique_ptr<IPageSource> source;
    if (JET_ERR rc = OpenFileSource(full, source)) return rc;
    std::unique_ptr<CDatabaseReader> reader;
    if (JET_ERR rc = CDatabaseReader::Open(std::move(source), reader)) return rc;
    std::lock_guard<std::mutex> g(engine->lock);
    JET_INSTANCE instance = 0;
    if (!HasSessionOf(*engine, sesid, instance)) return JET_errInvalidSesid;
    if (reader->Header().pageSize != engine->pageSize)
        return RecordFailure(JET_errPageSizeMismatch, "database page size differs from the engine's");
    auto [it, added] = engine->attached.try_emplace({instance, key});
    if (!added) return JET_errDatabaseInUse;
    it->second.path = full;
    it->second.reader = std::move(reader);
    return JET_errSuccess;
}

JET_ERR WINAPI JetOpenDatabaseW(JET_SESID sesid, JET_PCWSTR szFilename, JET_PCWSTR, JET_DBID* pdbid,
                                JET_GRBIT grbit) {
    if (!pdbid) return JET_errInvalidParameter;
    if (!(grbit & JET_bitDbReadOnly)) return JET_errInvalidGrbit;
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::u16string full, key;
    if (JET_ERR rc = FullPathKey(szFilename, full, key)) return rc;
    std::lock_guard<std::mutex> g(engine->lock);
    JET_INSTANCE instance = 0;
    if (!HasSessionOf(*engine, sesid, instance)) return JET_errInvalidSesid;
    if (!engine->attached.count({instance, key})) return JET_errDatabaseNotFound;
    const JET_DBID dbid = engine->nextDbid++;
    engine->databases.emplace(dbid, OpenDatabase{sesid, instance, key});
    *pdbid = dbid;
    return JET_errSuccess;
}

JET_ERR WINAPI JetCloseDatabase(JET_SESID sesid, JET_DBID dbid, JET_GRBIT) {
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::lock_guard<std::mutex> g(engine->lock);
    if (!engine->sessions.count(sesid)) return JET_errInvalidSesid;
    auto it = engine->databases.find(dbid);
    if (it == engine->databases.end() || it->second.session != sesid) return JET_errInvalidDatabaseId;
    std::erase_if(engine->cursors, [&](const auto& c) { return c.second.session == sesid && c.second.dbid == dbid; });
    engine->databases.erase(it);
    return JET_errSuccess;
}

JET_ERR WINAPI JetDetachDatabaseW(JET_SESID sesid, JET_PCWSTR szFilename) {
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::lock_guard<std::mutex> g(engine->lock);
    JET_INSTANCE instance = 0;
    if (!HasSessionOf(*engine, sesid, instance)) return JET_errInvalidSesid;
    auto inUse = [&](const std::u16string& key) {
        return std::any_of(engine->databases.begin(), engine->databases.end(), [&](const auto& d) {
            return d.second.instance == instance && d.second.key == key;
        });
    };
    if (!szFilename || !*szFilename) {
        // Every database of the instance, as the engine detaches on an empty name.
        for (auto it = engine->attached.begin(); it != engine->attached.end();) {
            if (it->first.first != instance) {
                ++it;
                continue;
            }
            if (inUse(it->first.second)) return JET_errDatabaseInUse;
            it = engine->attached.erase(it);
        }
        return JET_errSuccess;
    }
    std::u16string full, key;
    if (JET_ERR rc = FullPathKey(szFilename, full, key)) return rc;
    auto it = engine->attached.find({instance, key});
    if (it == engine->attached.end()) return JET_errDatabaseNotFound;
    if (inUse(key)) return JET_errDatabaseInUse;
    engine->attached.erase(it);
    return JET_errSuccess;
}
