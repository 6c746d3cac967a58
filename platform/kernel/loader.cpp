// Kernel-driver services: the service manager's start loads the driver's image (a module
// descriptor naming a host shared object in a trusted folder) into the System process and runs
// its DriverEntry on a system thread; stop runs the filters' unload routines (or the driver's
// own) and unloads the image.
#include "kernel/fltobjects.h"

#include "core/strings.h"

namespace kav::kernel {

struct CKernel::Driver {
    std::u16string service;
    HMODULE module = nullptr;
    DRIVER_OBJECT object{};
    std::u16string driverName;
    std::u16string registryPath;
};

namespace {

// ImagePath as the service database keeps it: "\SystemRoot\...", "System32\drivers\..." (below
// the Windows folder), "\??\C:\..." or a plain Windows path.
std::u16string ImageFile(const std::u16string& imagePath, const std::u16string& windows) {
    std::u16string p = imagePath;
    auto starts = [&](std::u16string_view prefix) {
        return p.size() >= prefix.size() &&
               kav::core::EqualNoCase(std::u16string_view(p).substr(0, prefix.size()), prefix);
    };
    if (starts(u"\\SystemRoot\\")) return windows + u"\\" + p.substr(12);
    if (starts(u"\\??\\")) return p.substr(4);
    if (p.size() >= 2 && p[1] == u':') return p;
    return windows + u"\\" + p;
}

// Runs body on a new thread of the System process and waits for it.
void OnSystemThread(kav::core::CMachine& machine, std::function<void()> body) {
    auto thread = kav::core::StartSystemThread(machine.SystemProcess(), [body]() -> DWORD {
        body();
        return 0;
    });
    kav::core::WaitObjects({thread}, false, INFINITE);
}

UNICODE_STRING Counted(std::u16string& s) {
    return UNICODE_STRING{static_cast<USHORT>(s.size() * sizeof(WCHAR)),
                          static_cast<USHORT>(s.size() * sizeof(WCHAR)), s.data()};
}

}  // namespace

DWORD CKernel::LoadDriver(const std::u16string& service, const std::u16string& imagePath) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_drivers.count(kav::core::UpperCase(service))) return ERROR_SERVICE_ALREADY_RUNNING;
    }
    auto driver = std::make_shared<Driver>();
    driver->service = service;
    driver->driverName = u"\\Driver\\" + service;
    driver->registryPath = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + service;
    const std::u16string image = ImageFile(imagePath, m_machine.Config().WindowsFolder());
    DWORD rc = ERROR_SUCCESS;
    OnSystemThread(m_machine, [&] {
        driver->module = LoadLibraryW(image.c_str());
        if (!driver->module) {
            rc = GetLastError();
            return;
        }
        auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(GetProcAddress(driver->module, "DriverEntry"));
        if (!entry) {
            rc = ERROR_BAD_EXE_FORMAT;
            FreeLibrary(driver->module);
            return;
        }
        driver->object.Type = 4;
        driver->object.Size = sizeof(DRIVER_OBJECT);
        driver->object.DriverName = Counted(driver->driverName);
        driver->object.DriverInit = entry;
        UNICODE_STRING registry = Counted(driver->registryPath);
        NTSTATUS st = entry(&driver->object, &registry);
        if (!NT_SUCCESS(st)) {
            rc = Win32FromStatus(st);
            FreeLibrary(driver->module);
        }
    });
    if (rc) return rc;
    std::lock_guard<std::mutex> g(m_lock);
    m_drivers[kav::core::UpperCase(service)] = driver;
    return ERROR_SUCCESS;
}

// A filter whose unload routine refuses (without FLTFL_FILTER_UNLOAD_MANDATORY) keeps the
// driver loaded, as does a driver with neither a filter unload nor a driver unload routine.
DWORD CKernel::UnloadDriver(const std::u16string& service) {
    std::shared_ptr<Driver> driver;
    std::vector<PFLT_FILTER> filters;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_drivers.find(kav::core::UpperCase(service));
        if (it == m_drivers.end()) return ERROR_SERVICE_NOT_ACTIVE;
        driver = it->second;
        for (PFLT_FILTER f : m_filters)
            if (f->driver == &driver->object) filters.push_back(f);
    }
    DWORD rc = ERROR_SUCCESS;
    OnSystemThread(m_machine, [&] {
        bool unloaded = false;
        for (PFLT_FILTER f : filters) {
            if (!f->registration.FilterUnloadCallback) {
                rc = ERROR_INVALID_SERVICE_CONTROL;
                return;
            }
            NTSTATUS st = f->registration.FilterUnloadCallback(0);
            if (!NT_SUCCESS(st)) {
                rc = Win32FromStatus(st);
                return;
            }
            unloaded = true;
        }
        if (!unloaded) {
            if (!driver->object.DriverUnload) {
                rc = ERROR_INVALID_SERVICE_CONTROL;
                return;
            }
            driver->object.DriverUnload(&driver->object);
        }
        FreeLibrary(driver->module);
    });
    if (rc) return rc;
    std::lock_guard<std::mutex> g(m_lock);
    m_drivers.erase(kav::core::UpperCase(service));
    return ERROR_SUCCESS;
}

void CKernel::UnloadAll() {
    std::vector<std::u16string> services;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& [key, d] : m_drivers) services.push_back(d->service);
    }
    for (const auto& s : services) UnloadDriver(s);
}

FARPROC CKernel::DriverSymbol(const std::u16string& service, const char* name) {
    std::shared_ptr<Driver> driver;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_drivers.find(kav::core::UpperCase(service));
        if (it == m_drivers.end()) return nullptr;
        driver = it->second;
    }
    // The image is loaded in the System process: look it up there.
    FARPROC address = nullptr;
    OnSystemThread(m_machine, [&] { address = GetProcAddress(driver->module, name); });
    return address;
}

}  // namespace kav::kernel
