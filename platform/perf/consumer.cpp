// The consumer: opens a version-1 provider named by a service's Performance key, collects its
// "Global" data and renders objects, counters and instances with their English names.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "perf/internal.h"
#include "registry/registry.h"

namespace kav::perf {
namespace {

// Collect buffers grow by doubling from the first size up to this many bytes.
constexpr DWORD kFirstBuffer = 4096;
// Twelve doublings of the 4096-byte first buffer land exactly on this limit, 16,777,216 bytes. It
// also caps a fixed size asked for by the caller.
constexpr DWORD kMaxBuffer = 16u << 20;

// When the key cannot be opened the table is empty and decoding still works: titles then show as
// numbers, such as #238.
TextTable LoadNames() {
    HKEY english = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib\\009"), 0, KEY_READ,
                      &english) != ERROR_SUCCESS)
        return {};
    TextTable t = ReadTexts(english, TEXT("Counter"));
    RegCloseKey(english);
    return t;
}

// Gives an empty string when the value is missing, is not a string or does not fit the buffer, so
// callers test for absence with empty(). RRF_NOEXPAND hands back the raw text together with its
// real type, which decides below whether variables are expanded here.
std::u16string ReadString(HKEY key, const WCHAR* name) {
    WCHAR buffer[MAX_PATH];
    DWORD size = sizeof(buffer), type = 0;
    if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, buffer,
                     &size) != ERROR_SUCCESS)
        return u"";
    if (type != REG_EXPAND_SZ) return buffer;
    WCHAR expanded[MAX_PATH];
    DWORD n = ExpandEnvironmentStringsW(buffer, expanded, MAX_PATH);
    // The count includes the terminator, so MAX_PATH itself still fits. Zero means failure and a
    // larger count means truncation; both fall back to the unexpanded text.
    return n && n <= MAX_PATH ? std::u16string(expanded) : std::u16string(buffer);
}

}  // namespace

DWORD DecodePerfData(const BYTE* data, DWORD bytes, DWORD objects, std::u16string& text) {
    return DecodePerfData(data, bytes, objects, LoadNames(), text);
}

DWORD ConsumeProvider(const std::u16string& serviceKey, std::u16string& text, const ConsumeRequest& request) {
    std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + serviceKey + u"\\Performance";
    HKEY key = nullptr;
    DWORD rc = static_cast<DWORD>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key));
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string library = ReadString(key, TEXT("Library"));
    std::u16string open = ReadString(key, TEXT("Open")), collect = ReadString(key, TEXT("Collect")),
                   close = ReadString(key, TEXT("Close"));
    RegCloseKey(key);
    // Library and Collect are required. Open and Close may be absent, and their calls are then
    // skipped.
    if (library.empty() || collect.empty()) return ERROR_FILE_NOT_FOUND;
    HMODULE module = LoadLibraryW(library.c_str());
    if (!module) return GetLastError();
    // GetProcAddress takes narrow names; each UTF-16 unit becomes one char, which keeps ASCII
    // export names intact.
    auto narrow = [](const std::u16string& s) { return std::string(s.begin(), s.end()); };
    auto openFn =
        open.empty() ? nullptr : reinterpret_cast<PM_OPEN_PROC>(GetProcAddress(module, narrow(open).c_str()));
    auto collectFn = reinterpret_cast<PM_COLLECT_PROC>(GetProcAddress(module, narrow(collect).c_str()));
    auto closeFn = close.empty()
                       ? nullptr
                       : reinterpret_cast<PM_CLOSE_PROC>(GetProcAddress(module, narrow(close).c_str()));
    // An absent Open or Close is accepted, but one that is named and not exported is an error,
    // caught before any provider code is called through these pointers.
    if (!collectFn || (!open.empty() && !openFn) || (!close.empty() && !closeFn)) {
        FreeLibrary(module);
        return ERROR_PROC_NOT_FOUND;
    }
    rc = openFn ? openFn(nullptr) : ERROR_SUCCESS;
    if (rc == ERROR_SUCCESS) {
        std::vector<BYTE> buffer(request.fixedBuffer ? std::min(request.fixedBuffer, kMaxBuffer) : kFirstBuffer);
        std::u16string valueName = request.valueName;
        for (;;) {
            // The cursor, size and object count are in-out arguments, so they are set afresh for
            // each attempt; a retry must not start from what the failed call left in them.
            LPVOID cursor = buffer.data();
            DWORD bytes = static_cast<DWORD>(buffer.size()), objects = 0;
            rc = collectFn(valueName.data(), &cursor, &bytes, &objects);
            // Only a growing buffer is retried. With a fixed size, ERROR_MORE_DATA goes back to
            // the caller as the result.
            if (rc == ERROR_MORE_DATA && !request.fixedBuffer && buffer.size() < kMaxBuffer) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            // The provider reports what it wrote; more than the buffer it was given is a lie.
            if (rc == ERROR_SUCCESS && bytes > buffer.size()) rc = ERROR_INVALID_DATA;
            if (rc == ERROR_SUCCESS) rc = DecodePerfData(buffer.data(), bytes, objects, text);
            break;
        }
        // Close pairs with a successful open, so it also runs when collecting or decoding failed.
        // It must come before FreeLibrary, because closeFn points into the module.
        if (closeFn) closeFn();
    }
    FreeLibrary(module);
    return rc;
}

}  // namespace kav::perf
