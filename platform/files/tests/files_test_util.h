// Shared helpers of the files tests: a machine fixture with a share outside its root, and
// small wrappers that read, write and list through the Win32 API.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "files/files.h"
#include "files/internal.h"
#include "testing/machinetest.h"

namespace kav::files::testing {

using kav::testing::DescribeError;
using kav::testing::Narrow;

inline LONGLONG FileTimeValue(const FILETIME& ft) {
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

inline FILETIME ToFileTime(LONGLONG v) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(v);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(v) >> 32);
    return ft;
}

// The registry's lazy writer held off: it flushes the boot's hive changes on the host's real
// clock, some sixty host calls from its own thread a few seconds after boot, which land in
// whatever a test counts, fails by number or compares on disk then (a slow test on a loaded host
// meets it).
inline constexpr const char* kNoLazyFlush = "[registry]\nLazyFlushMs=86400000\n";

// The first machine gets a user store share, \\store\profiles$, in a folder outside its root.
class FilesTest : public kav::testing::KavMachineTest {
protected:
    std::string MachineConfigText() override {
        m_store = kav::testing::MakeTempDir("store");
        return "[shares]\n\\\\store\\profiles$=" + m_store.string() + "\n" + kNoLazyFlush;
    }
    void TearDown() override {
        KavMachineTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(m_store, ec);
    }

    bool WriteText(const std::u16string& path, const std::string& text) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // Make missing parent folders, as a test setup convenience.
            std::u16string dir = path.substr(0, path.rfind(u'\\'));
            std::vector<std::u16string> chain;
            while (dir.size() > 3 && GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES) {
                chain.push_back(dir);
                dir = dir.substr(0, dir.rfind(u'\\'));
            }
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) CreateDirectoryW(it->c_str(), nullptr);
            h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
        }
        if (h == INVALID_HANDLE_VALUE) return false;
        DWORD n = 0;
        BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
        CloseHandle(h);
        return ok && n == text.size();
    }

    std::string ReadText(const std::u16string& path) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
        std::string out;
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(h, buf, sizeof(buf), &n, nullptr) && n) out.append(buf, n);
        CloseHandle(h);
        return out;
    }

    ULONGLONG FileId(const std::u16string& path) {
        HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        BY_HANDLE_FILE_INFORMATION info = {};
        GetFileInformationByHandle(h, &info);
        CloseHandle(h);
        return (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }

    std::vector<std::string> FindNames(const std::u16string& pattern) {
        std::vector<std::string> out;
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) return out;
        do out.push_back(Narrow(fd.cFileName));
        while (FindNextFileW(h, &fd));
        FindClose(h);
        return out;
    }

    std::filesystem::path m_store;
};

}  // namespace kav::files::testing
