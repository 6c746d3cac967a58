// Test files carrying a test filter's reparse tag, and openers of them on their own machine
// threads: what the held-open tests of the filters need.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavplatform.h"
#include "testing/machinetest.h"

namespace kav::testing {

// Writes `content` to path and tags it with (tag, guid) and four bytes of tag data.
inline void MakeTaggedFile(const std::u16string& path, const std::string& content, DWORD tag, const GUID& guid) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_WIN32_OK(WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &done, nullptr));
    std::vector<BYTE> buf(REPARSE_GUID_DATA_BUFFER_HEADER_SIZE + 4, 0);
    auto* r = reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(buf.data());
    r->ReparseTag = tag;
    r->ReparseDataLength = 4;
    r->ReparseGuid = guid;
    std::memcpy(r->GenericReparseBuffer.DataBuffer, "stub", 4);
    ASSERT_WIN32_OK(DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr,
                                    0, &done, nullptr));
    CloseHandle(h);
}

// An opener on its own machine thread: the result of opening `path` for reading.
struct Opener {
    std::u16string path;
    HANDLE thread = nullptr;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = 0;

    static DWORD WINAPI Run(LPVOID self) {
        auto* o = static_cast<Opener*>(self);
        o->file = CreateFileW(o->path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        o->error = o->file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        return 0;
    }
    void Start() { thread = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
    bool Finished() { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }
    // Waits for the open to end; the file, if opened, stays open for the caller.
    void Wait() {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    void Join() {
        Wait();
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
};

}  // namespace kav::testing
