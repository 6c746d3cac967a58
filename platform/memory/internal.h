// Private declarations of the memory area: the section object and the host shared-memory seam.
#pragma once

#include <string>

#include "core/kernel.h"
#include "memory/memory.h"

namespace kav::memory {

// One POSIX shared-memory object. The creator owns the name and removes it when its section
// object goes; openers from other Linux processes only map it.
struct ShmObject {
    std::string name;
    int fd = -1;
    ULONGLONG size = 0;
    bool owner = false;
};

// Host half (host_shm.cpp). Results are Win32 codes.
DWORD HostShmCreate(const std::string& name, ULONGLONG size, ShmObject& out, bool* existed);
DWORD HostShmOpen(const std::string& name, bool write, ShmObject& out);
void HostShmClose(ShmObject& shm);
// Removes the host name now; mappings and the descriptor stay usable.
void HostShmDetachName(ShmObject& shm);
DWORD HostShmMap(const ShmObject& shm, ULONGLONG offset, size_t length, bool write, void** address);
void HostShmUnmap(void* address, size_t length);
// Host-side name of a section: unique per machine root and namespace name.
std::string HostShmName(const std::string& machineRoot, const std::u16string& namespaceName);

class KSection : public core::KObject {
public:
    KSection() : KObject(core::ObjectType::Section) {}
    ~KSection() override { HostShmClose(m_shm); }
    ShmObject m_shm;
    DWORD m_protect = PAGE_READWRITE;
};

}  // namespace kav::memory
