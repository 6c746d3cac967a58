// The streaming driver: install the minifilter kavjit as the machine's file-system driver service
// "kavjit" (its image as a module descriptor naming the built shared object, the service entry
// and the filter manager's instance entries) and start it, as a driver package's installation
// would; KavService then finds it running, or starts it itself when it was left stopped. And
// count the stub files a streamed logon left in a profile.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "files/files.h"
#include "registry/registry.h"
#include "services/services.h"
#include "tool.h"

namespace kav::tool {
namespace {

const char16_t kDriverFile[] = u"C:\\Windows\\System32\\drivers\\kavjit.sys";
const char16_t kImagePath[] = u"System32\\drivers\\kavjit.sys";
const char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\kavjit";
// The stub instance below the monitor instance: the monitor sees the opens the stub instance
// reissues once a stub is filled.
const struct {
    const char16_t* name;
    const char16_t* altitude;
} kInstances[] = {{u"KAVJIT Instance", u"138000"}, {u"KAVJIT Upper Instance", u"268000"}};

struct ScHandle {
    SC_HANDLE h = nullptr;
    ~ScHandle() {
        if (h) CloseServiceHandle(h);
    }
};

LSTATUS SetText(HKEY key, const char16_t* name, const std::u16string& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// The filter manager attaches the driver's instances from these entries.
LSTATUS WriteInstances() {
    HKEY instances = nullptr;
    const std::u16string path = std::u16string(kServiceKey) + u"\\Instances";
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &instances, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = SetText(instances, u"DefaultInstance", kInstances[0].name);
    for (const auto& instance : kInstances) {
        if (rc != ERROR_SUCCESS) break;
        HKEY key = nullptr;
        rc = RegCreateKeyExW(instances, instance.name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) break;
        rc = SetText(key, u"Altitude", instance.altitude);
        const DWORD flags = 0;
        if (rc == ERROR_SUCCESS)
            rc = RegSetValueExW(key, u"Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags),
                                sizeof flags);
        RegCloseKey(key);
    }
    RegCloseKey(instances);
    return rc;
}

DWORD State(SC_HANDLE service, SERVICE_STATUS* status) {
    return QueryServiceStatus(service, status) ? ERROR_SUCCESS : GetLastError();
}

// Waits (real time, up to 30 s) until the driver has left the pending states; true when it
// reached `state`.
bool WaitState(SC_HANDLE service, DWORD state, SERVICE_STATUS* status) {
    for (int i = 0; i < 3000; ++i) {
        if (State(service, status) != ERROR_SUCCESS) return false;
        if (status->dwCurrentState == state) return true;
        if (status->dwCurrentState != SERVICE_START_PENDING && status->dwCurrentState != SERVICE_STOP_PENDING)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int Install(CToolContext& ctx, const CArgs& a) {
    const std::string image = a.Value("--image", BuiltFile("KavDriver/kavjit.so"));
    if (image.empty())
        return Usage(ctx, "kavjit install",
                     "the kavjit driver image was not found beside the tool; give --image");
    const DWORD start = a.Has("--demand") ? SERVICE_DEMAND_START : SERVICE_SYSTEM_START;
    if (!ctx.Machine()) return 1;
    if (!WriteMachineFile(kDriverFile, "KAVMODULE 1\n[Module]\nImage=" + image + "\n"))
        return Failed(ctx, "kavjit install: cannot write " + Narrow(kDriverFile), GetLastError());
    ScHandle scm;
    scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm.h) return Failed(ctx, "kavjit install: OpenSCManager", GetLastError());
    ScHandle driver;
    driver.h =
        CreateServiceW(scm.h, u"kavjit", u"kavjit", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER, start,
                       SERVICE_ERROR_NORMAL, kImagePath, u"FSFilter HSM", nullptr, nullptr, nullptr, nullptr);
    // Installing again keeps the service and brings its entries up to date.
    if (!driver.h && GetLastError() == ERROR_SERVICE_EXISTS) {
        driver.h = OpenServiceW(scm.h, u"kavjit", SERVICE_ALL_ACCESS);
        if (driver.h &&
            !ChangeServiceConfigW(driver.h, SERVICE_FILE_SYSTEM_DRIVER, start, SERVICE_ERROR_NORMAL,
                                  kImagePath, u"FSFilter HSM", nullptr, nullptr, nullptr, nullptr, nullptr))
            return Failed(ctx, "kavjit install: updating the service kavjit", GetLastError());
    }
    if (!driver.h) return Failed(ctx, "kavjit install: the service kavjit", GetLastError());
    if (LSTATUS rc = WriteInstances(); rc != ERROR_SUCCESS)
        return Failed(ctx, "kavjit install: the instance entries", static_cast<DWORD>(rc));
    const char* startName = start == SERVICE_DEMAND_START ? "demand" : "system";
    SERVICE_STATUS status{};
    if (DWORD rc = State(driver.h, &status)) return Failed(ctx, "kavjit install: querying kavjit", rc);
    if (a.Has("--stopped")) {
        // Left to KavService, which starts it when it is not running.
        if (status.dwCurrentState != SERVICE_STOPPED &&
            !ControlService(driver.h, SERVICE_CONTROL_STOP, &status))
            return Failed(ctx, "kavjit install: stopping kavjit", GetLastError());
        if (!WaitState(driver.h, SERVICE_STOPPED, &status))
            return Failed(ctx, "kavjit install: kavjit did not stop", ERROR_SERVICE_REQUEST_TIMEOUT);
        ctx.Out() << "driver kavjit installed (" << startName << " start), not started\n";
        return 0;
    }
    if (status.dwCurrentState != SERVICE_RUNNING && !StartServiceW(driver.h, 0, nullptr) &&
        GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        return Failed(ctx, "kavjit install: kavjit did not start", GetLastError());
    // DriverEntry runs while the service is start-pending.
    if (!WaitState(driver.h, SERVICE_RUNNING, &status) || status.dwCurrentState != SERVICE_RUNNING)
        return Failed(ctx, "kavjit install: kavjit did not start",
                      status.dwWin32ExitCode ? status.dwWin32ExitCode : ERROR_SERVICE_REQUEST_TIMEOUT);
    ctx.Out() << "driver kavjit installed (" << startName << " start), running\n";
    return 0;
}

// Counts the stub files below a folder from the folder listings alone: a listing opens no file,
// so counting fills nothing. Junctions and links to folders are not followed.
int Stubs(CToolContext& ctx, const CArgs& a) {
    if (!ctx.Machine()) return 1;
    std::u16string root = Wide(a[0]);
    while (root.size() > 3 && root.back() == u'\\') root.pop_back();
    const DWORD attributes = GetFileAttributesW(root.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Failed(ctx, "kavjit stubs " + a[0],
                      attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY);
    unsigned long long stubs = 0, bytes = 0;
    std::vector<std::u16string> folders{root};
    for (size_t next = 0; next < folders.size(); ++next) {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((folders[next] + u"\\*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) continue;
        do {
            const std::u16string name = data.cFileName;
            if (name == u"." || name == u"..") continue;
            const std::u16string path = folders[next] + u"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) folders.push_back(path);
                continue;
            }
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
            const unsigned long long size =
                (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            ++stubs;
            bytes += size;
            if (a.Has("--list")) ctx.Out() << "stub " << Narrow(path) << " " << size << " bytes\n";
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    ctx.Out() << stubs << (stubs == 1 ? " stub" : " stubs") << " (" << bytes << " bytes) below "
              << Narrow(root) << "\n";
    return 0;
}

}  // namespace

KAV_TOOL_COMMAND(kavjit, {"kavjit",
                          "install the streaming driver kavjit as the file-system driver service \"kavjit\"",
                          {{"install",
                            "",
                            {{"--image", "SO", "the driver's built shared object (found beside the tool)"},
                             {"--demand", "", "start on request (KavService starts it) instead of at boot"},
                             {"--stopped", "", "leave it stopped now"}},
                            "install (or bring up to date) and start the driver",
                            "kavjit install",
                            Install},
                           {"stubs",
                            "FOLDER",
                            {{"--list", "", "name each stub with its size"}},
                            "count the stub files below FOLDER without opening (filling) any",
                            "kavjit stubs C:\\Users\\alice",
                            Stubs}}});

}  // namespace kav::tool
