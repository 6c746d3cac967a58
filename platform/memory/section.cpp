// Named and unnamed sections on the paging file: CreateFileMappingW, OpenFileMappingW,
// MapViewOfFile and UnmapViewOfFile. A view keeps its section alive after the last handle
// closes, as on Windows; the host shared-memory name goes when the creating section goes.
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/core.h"
#include "core/kernel.h"
#include "core/strings.h"
#include "memory/internal.h"

using namespace kav::core;
using namespace kav::memory;

namespace {

// Views are granted at this alignment, as Windows' allocation granularity.
constexpr ULONGLONG kAllocationGranularity = 64 * 1024;

struct View {
    std::shared_ptr<KSection> section;
    size_t length = 0;
};

std::mutex& ViewLock() {
    static std::mutex lock;
    return lock;
}
std::map<const void*, View>& Views() {
    static std::map<const void*, View> views;
    return views;
}

HANDLE FailHandle(DWORD code) {
    SetLastError(code);
    return nullptr;
}

std::string RootKey(CMachine& machine) {
    std::error_code ec;
    auto abs = std::filesystem::weakly_canonical(machine.Root(), ec);
    return ec ? machine.Root().string() : abs.string();
}

std::u16string NamespaceOf(LPCWSTR name) {
    KProcess* p = CurrentProcess();
    return CMachine::NamespaceName(name, p ? p->m_sessionId : 0);
}

// Access a handle to a section may carry, from the protection it was created with.
bool ProtectAllowsWrite(DWORD protect) {
    return (protect & 0xFF) == PAGE_READWRITE;
}

}  // namespace

HANDLE WINAPI CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD sizeHigh,
                                 DWORD sizeLow, LPCWSTR name) {
    CMachine* machine = CurrentMachine();
    if (!machine) return FailHandle(ERROR_INVALID_HANDLE);
    // Only paging-file sections are provided; file-backed mappings are not used by the system.
    if (file != INVALID_HANDLE_VALUE) return FailHandle(ERROR_NOT_SUPPORTED);
    DWORD page = protect & 0xFF;
    if (page != PAGE_READONLY && page != PAGE_READWRITE && page != PAGE_WRITECOPY)
        return FailHandle(ERROR_INVALID_PARAMETER);
    ULONGLONG size = (static_cast<ULONGLONG>(sizeHigh) << 32) | sizeLow;
    bool inherit = sa && sa->bInheritHandle;

    std::u16string ns = name && *name ? NamespaceOf(name) : u"";
    if (!ns.empty()) {
        if (auto existing = machine->LookupNamed(ns)) {
            if (existing->Type() != ObjectType::Section) return FailHandle(ERROR_INVALID_HANDLE);
            HANDLE h = InsertHandle(existing, SECTION_ALL_ACCESS, inherit);
            if (h) SetLastError(ERROR_ALREADY_EXISTS);
            return h;
        }
    }
    // A paging-file section needs a size; an existing one (above) takes its own.
    if (size == 0) return FailHandle(ERROR_INVALID_PARAMETER);

    auto section = std::make_shared<KSection>();
    section->m_protect = protect;
    static std::atomic<ULONGLONG> anonymous{0};
    bool hostExisted = false;
    DWORD rc = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Another Linux process may hold the same anonymous serial: take the next one.
        std::u16string hostKey =
            ns.empty() ? u"\\Anonymous\\" + Utf8To16(std::to_string(++anonymous)) : UpperCase(ns);
        rc = HostShmCreate(HostShmName(RootKey(*machine), hostKey), size, section->m_shm, &hostExisted);
        if (rc != ERROR_SUCCESS || !ns.empty() || !hostExisted) break;
        HostShmClose(section->m_shm);
    }
    if (rc != ERROR_SUCCESS) return FailHandle(rc);
    if (ns.empty()) {
        // Unnamed: nothing can reach it by name, so the host name goes at once; the
        // descriptor keeps the memory.
        HostShmDetachName(section->m_shm);
        return InsertHandle(section, SECTION_ALL_ACCESS, inherit);
    }
    bool existed = false;
    auto object = machine->InsertNamed(ns, section, &existed);
    if (existed && object->Type() != ObjectType::Section) return FailHandle(ERROR_INVALID_HANDLE);
    object->m_name = ns;
    HANDLE h = InsertHandle(object, SECTION_ALL_ACCESS, inherit);
    SetLastError(h && (existed || hostExisted) ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE WINAPI OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name) {
    CMachine* machine = CurrentMachine();
    if (!machine) return FailHandle(ERROR_INVALID_HANDLE);
    if (!name || !*name) return FailHandle(ERROR_INVALID_PARAMETER);
    std::u16string ns = NamespaceOf(name);
    auto object = machine->LookupNamed(ns);
    if (object && object->Type() != ObjectType::Section) return FailHandle(ERROR_INVALID_HANDLE);
    if (!object) {
        // Created by another Linux process attached to this machine.
        auto section = std::make_shared<KSection>();
        bool write = (access & (SECTION_MAP_WRITE | SECTION_ALL_ACCESS)) & SECTION_MAP_WRITE;
        DWORD rc = HostShmOpen(HostShmName(RootKey(*machine), UpperCase(ns)), write, section->m_shm);
        if (rc != ERROR_SUCCESS) return FailHandle(rc);
        section->m_protect = write ? PAGE_READWRITE : PAGE_READONLY;
        bool existed = false;
        object = machine->InsertNamed(ns, section, &existed);
        object->m_name = ns;
    }
    return InsertHandle(object, access, inherit != FALSE);
}

LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    DWORD granted = 0;
    auto section = ReferenceHandleAs<KSection>(mapping, ObjectType::Section, &granted);
    if (!section) return nullptr;
    bool write = access & FILE_MAP_WRITE;
    DWORD needed = write ? SECTION_MAP_WRITE : SECTION_MAP_READ;
    if ((access & (FILE_MAP_READ | FILE_MAP_WRITE | FILE_MAP_COPY)) == 0)
        return FailHandle(ERROR_INVALID_PARAMETER);
    if ((granted & needed) != needed || (write && !ProtectAllowsWrite(section->m_protect)))
        return FailHandle(ERROR_ACCESS_DENIED);
    ULONGLONG offset = (static_cast<ULONGLONG>(offsetHigh) << 32) | offsetLow;
    if (offset % kAllocationGranularity) return FailHandle(ERROR_MAPPED_ALIGNMENT);
    ULONGLONG size = section->m_shm.size;
    if (offset >= size || bytes > size - offset) return FailHandle(ERROR_ACCESS_DENIED);
    size_t length = bytes ? bytes : static_cast<size_t>(size - offset);
    void* address = nullptr;
    DWORD rc = HostShmMap(section->m_shm, offset, length, write, &address);
    if (rc != ERROR_SUCCESS) return FailHandle(rc);
    std::lock_guard<std::mutex> g(ViewLock());
    Views()[address] = View{section, length};
    return address;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID base) {
    View view;
    {
        std::lock_guard<std::mutex> g(ViewLock());
        auto it = Views().find(base);
        if (it == Views().end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        view = std::move(it->second);
        Views().erase(it);
    }
    HostShmUnmap(const_cast<void*>(base), view.length);
    return TRUE;
}
