// Named and unnamed sections on the paging file: CreateFileMappingW, OpenFileMappingW,
// MapViewOfFile and UnmapViewOfFile. A view keeps its section alive after the last handle
// closes, as on Windows; the host shared-memory name goes when the creating section goes.
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/kernel.h"
#include "core/lasterror.h"
#include "core/strings.h"
#include "security/objsec.h"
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

std::string RootKey(CMachine& machine) {
    std::error_code ec;
    auto abs = std::filesystem::weakly_canonical(machine.Root(), ec);
    return ec ? machine.Root().string() : abs.string();
}

std::u16string NamespaceOf(LPCWSTR name) { return CMachine::CallerObjectName(name); }

bool MakesGlobalFromUserSession(const std::u16string& ns) {
    static const std::u16string kGlobal = u"\\BaseNamedObjects\\";
    KProcess* p = CurrentProcess();
    return p && p->m_sessionId != 0 && ns.compare(0, kGlobal.size(), kGlobal) == 0;
}

// Access a handle to a section may carry, from the protection it was created with.
bool ProtectAllowsWrite(DWORD protect) {
    return (protect & 0xFF) == PAGE_READWRITE;
}

// A handle to an existing section carries what the caller's token is granted, or fails with 5.
HANDLE InsertChecked(const std::shared_ptr<KObject>& object, DWORD access, bool inherit) {
    ACCESS_MASK granted = 0;
    if (DWORD rc = CheckObjectAccess(*object, access, &granted)) return FailNull(rc);
    return InsertHandle(object, granted, inherit);
}

DWORD CreateAnonymous(CMachine& machine, ULONGLONG size, ShmObject& shm) {
    static std::atomic<ULONGLONG> anonymous{0};
    DWORD rc = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Another Linux process may hold the same anonymous serial: take the next one.
        std::u16string hostKey = u"\\Anonymous\\" + Utf8To16(std::to_string(++anonymous));
        bool existed = false;
        rc = HostShmCreate(HostShmName(RootKey(machine), hostKey), size, shm, &existed);
        if (rc != ERROR_SUCCESS || !existed) break;
        HostShmClose(shm);
    }
    return rc;
}

// Makes the host memory of a new named section, its descriptor written first; or, when another
// Linux process attached to this machine holds the name, joins that section with its descriptor
// (*joined; the caller checks the access).
DWORD CreateOrJoinHost(const std::string& hostName, ULONGLONG size, KSection& section, bool* joined) {
    std::vector<BYTE> sd;
    section.QuerySecurity(sd);
    *joined = false;
    DWORD rc = ERROR_ACCESS_DENIED;
    // A few rounds: a descriptor whose memory is gone is what a creator that ended left behind.
    for (int attempt = 0; attempt < 4; ++attempt) {
        rc = HostShmWriteDescriptor(hostName, sd, true);
        if (rc == ERROR_SUCCESS) {
            rc = HostShmCreate(hostName, size, section.m_shm, joined);
            if (rc != ERROR_SUCCESS) {
                HostShmRemoveDescriptor(hostName);
                return rc;
            }
            // Memory found without a descriptor (its creator ended) is joined under this one.
            section.m_shm.ownsDescriptor = true;
            return ERROR_SUCCESS;
        }
        if (rc != ERROR_ALREADY_EXISTS) return rc;
        std::vector<BYTE> theirs;
        rc = HostShmReadDescriptor(hostName, theirs);
        if (rc == ERROR_SUCCESS) {
            rc = HostShmOpen(hostName, true, section.m_shm);
            if (rc == ERROR_SUCCESS) {
                section.SetOwnDescriptor(std::move(theirs));
                *joined = true;
                return ERROR_SUCCESS;
            }
            if (rc != ERROR_FILE_NOT_FOUND) return rc;
            // Its creator may be between the two steps: only a second look finds it stale.
            if (attempt > 0) HostShmRemoveDescriptor(hostName);
        }
        std::this_thread::yield();
    }
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : rc;
}

}  // namespace

HANDLE WINAPI CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD sizeHigh,
                                 DWORD sizeLow, LPCWSTR name) {
    CMachine* machine = CurrentMachine();
    if (!machine) return FailNull(ERROR_INVALID_HANDLE);
    // Only paging-file sections are provided; file-backed mappings are not used by the system.
    if (file != INVALID_HANDLE_VALUE) return FailNull(ERROR_NOT_SUPPORTED);
    DWORD page = protect & 0xFF;
    if (page != PAGE_READONLY && page != PAGE_READWRITE && page != PAGE_WRITECOPY)
        return FailNull(ERROR_INVALID_PARAMETER);
    ULONGLONG size = (static_cast<ULONGLONG>(sizeHigh) << 32) | sizeLow;
    bool inherit = sa && sa->bInheritHandle;

    std::u16string ns = name && *name ? NamespaceOf(name) : u"";
    if (!ns.empty()) {
        if (auto existing = machine->LookupNamed(ns)) {
            if (existing->Type() != ObjectType::Section) return FailNull(ERROR_INVALID_HANDLE);
            HANDLE h = InsertChecked(existing, SECTION_ALL_ACCESS, inherit);
            if (h) SetLastError(ERROR_ALREADY_EXISTS);
            return h;
        }
    }
    // A paging-file section needs a size; an existing one (above) takes its own.
    if (size == 0) return FailNull(ERROR_INVALID_PARAMETER);
    // Made in the global namespace from a user's session it needs SeCreateGlobalPrivilege, so no
    // user can make a section first under a name a service will make or read.
    if (!ns.empty() && MakesGlobalFromUserSession(ns) &&
        !kav::security::PrivilegeEnabled(u"SeCreateGlobalPrivilege"))
        return FailNull(ERROR_ACCESS_DENIED);

    auto section = std::make_shared<KSection>();
    section->m_protect = protect;
    if (DWORD rc = AssignObjectDescriptor(*section, sa ? sa->lpSecurityDescriptor : nullptr)) return FailNull(rc);
    bool hostExisted = false;
    if (ns.empty()) {
        if (DWORD rc = CreateAnonymous(*machine, size, section->m_shm)) return FailNull(rc);
        // Unnamed: nothing can reach it by name, so the host name goes at once; the
        // descriptor keeps the memory.
        HostShmDetachName(section->m_shm);
        return InsertHandle(section, SECTION_ALL_ACCESS, inherit);
    }
    if (DWORD rc = CreateOrJoinHost(HostShmName(RootKey(*machine), UpperCase(ns)), size, *section, &hostExisted))
        return FailNull(rc);
    bool existed = false;
    auto object = machine->InsertNamed(ns, section, &existed);
    if (existed && object->Type() != ObjectType::Section) return FailNull(ERROR_INVALID_HANDLE);
    object->m_name = ns;
    // Another thread's create won the name, or another Linux process made the section: this
    // one opens what exists, with the check.
    HANDLE h = existed || hostExisted ? InsertChecked(object, SECTION_ALL_ACCESS, inherit)
                                      : InsertHandle(object, SECTION_ALL_ACCESS, inherit);
    if (h) SetLastError(existed || hostExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE WINAPI OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name) {
    CMachine* machine = CurrentMachine();
    if (!machine) return FailNull(ERROR_INVALID_HANDLE);
    if (!name || !*name) return FailNull(ERROR_INVALID_PARAMETER);
    std::u16string ns = NamespaceOf(name);
    auto object = machine->LookupNamed(ns);
    if (object && object->Type() != ObjectType::Section) return FailNull(ERROR_INVALID_HANDLE);
    if (object) return InsertChecked(object, access, inherit != FALSE);

    // Created by another Linux process attached to this machine: its descriptor decides.
    std::string hostName = HostShmName(RootKey(*machine), UpperCase(ns));
    std::vector<BYTE> sd;
    if (DWORD rc = HostShmReadDescriptor(hostName, sd))
        // A section without its descriptor is one whose creator is still making it, or ended.
        return FailNull(rc == ERROR_FILE_NOT_FOUND ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    ACCESS_MASK granted = 0;
    if (DWORD rc = CheckDescriptorAccess(ObjectType::Section, sd, access, &granted)) return FailNull(rc);
    auto section = std::make_shared<KSection>();
    bool write = granted & SECTION_MAP_WRITE;
    if (DWORD rc = HostShmOpen(hostName, write, section->m_shm)) return FailNull(rc);
    section->m_protect = write ? PAGE_READWRITE : PAGE_READONLY;
    section->SetOwnDescriptor(std::move(sd));
    bool existed = false;
    object = machine->InsertNamed(ns, section, &existed);
    object->m_name = ns;
    if (existed) return InsertChecked(object, access, inherit != FALSE);
    return InsertHandle(object, granted, inherit != FALSE);
}

DWORD KSection::ReplaceSecurity(const std::vector<BYTE>& descriptor) {
    if (DWORD rc = KObject::ReplaceSecurity(descriptor)) return rc;
    if (m_name.empty() || m_shm.name.empty()) return ERROR_SUCCESS;
    return HostShmWriteDescriptor(m_shm.name, descriptor, false);
}

LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    DWORD granted = 0;
    auto section = ReferenceHandleAs<KSection>(mapping, ObjectType::Section, &granted);
    if (!section) return nullptr;
    bool write = access & FILE_MAP_WRITE;
    DWORD needed = write ? SECTION_MAP_WRITE : SECTION_MAP_READ;
    if ((access & (FILE_MAP_READ | FILE_MAP_WRITE | FILE_MAP_COPY)) == 0)
        return FailNull(ERROR_INVALID_PARAMETER);
    if ((granted & needed) != needed || (write && !ProtectAllowsWrite(section->m_protect)))
        return FailNull(ERROR_ACCESS_DENIED);
    ULONGLONG offset = (static_cast<ULONGLONG>(offsetHigh) << 32) | offsetLow;
    if (offset % kAllocationGranularity) return FailNull(ERROR_MAPPED_ALIGNMENT);
    ULONGLONG size = section->m_shm.size;
    if (offset >= size || bytes > size - offset) return FailNull(ERROR_ACCESS_DENIED);
    size_t length = bytes ? bytes : static_cast<size_t>(size - offset);
    void* address = nullptr;
    DWORD rc = HostShmMap(section->m_shm, offset, length, write, &address);
    if (rc != ERROR_SUCCESS) return FailNull(rc);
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
