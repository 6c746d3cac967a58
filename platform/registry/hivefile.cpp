// Hive files through the files area's Win32 API, always as the System process (the registry
// writes hives on behalf of every caller). A loaded hive's file stays open without sharing, so
// copying, deleting or loading it again meets a sharing violation. A flush writes a temporary
// file, flushes it and moves it over the hive, so a crash leaves the old or the new hive.
#include "core/core.h"
#include "files/files.h"
#include "registry/internal.h"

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

// The open handle that holds a loaded hive's file; closed in the System process.
class CHiveFileHold {
public:
    CHiveFileHold(std::shared_ptr<core::CMachine> machine, HANDLE h)
        : m_machine(std::move(machine)), m_handle(h) {}
    ~CHiveFileHold() {
        core::CThreadScope scope(m_machine->SystemProcess());
        CloseHandle(m_handle);
    }

private:
    std::shared_ptr<core::CMachine> m_machine;
    HANDLE m_handle;
};

DWORD LastErrorOr(DWORD fallback) {
    DWORD rc = GetLastError();
    return rc ? rc : fallback;
}

}  // namespace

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
        LARGE_INTEGER size;
        if (!GetFileSizeEx(f.h, &size)) return LastErrorOr(ERROR_CANTREAD);
        if (size.QuadPart > 0x7FFFFFFF) return ERROR_BADDB;  // a hive's offsets are 32-bit
        data.resize(static_cast<size_t>(size.QuadPart));
        size_t done = 0;
        while (done < data.size()) {
            DWORD got = 0;
            if (!ReadFile(f.h, data.data() + done, static_cast<DWORD>(data.size() - done), &got, nullptr))
                return LastErrorOr(ERROR_CANTREAD);
            if (got == 0) break;
            done += got;
        }
        data.resize(done);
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

DWORD HoldHiveFile(core::CMachine& machine, const std::u16string& file, std::shared_ptr<void>& hold) {
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD rc = AsSystem(machine, [&]() -> DWORD {
        h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        return h == INVALID_HANDLE_VALUE ? LastErrorOr(ERROR_CANTOPEN) : ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    hold = std::make_shared<CHiveFileHold>(machine.shared_from_this(), h);
    return ERROR_SUCCESS;
}

}  // namespace kav::registry
