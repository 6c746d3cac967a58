// Registry boot and shutdown: installs the machine's CRegistry component, mounts the machine
// hives from C:\Windows\System32\config (seeding the standard keys into hives created new),
// makes sure the default user's hive exists for new profiles, and flushes every hive at shutdown.
#include "registry/boot.h"

#include "core/core.h"
#include "registry/hive/regf.h"
#include "registry/internal.h"
#include "security/security.h"

namespace kav::registry {

namespace {

struct MachineHive {
    const char16_t* parent;  // full name of the mount parent
    const char16_t* name;
    const char16_t* file;
    std::vector<const char16_t*> seed;  // keys a new hive starts with
    const char16_t* rootSddl;           // descriptor of a new hive's root, inherited by its keys
};

// As Windows ships them: users read the machine's software and system settings (policy keys
// included) but change nothing; SAM and SECURITY are the system's alone.
constexpr const char16_t* kReadableByUsers = u"O:BAG:SYD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)(A;CIIO;GA;;;CO)";
constexpr const char16_t* kSystemOnly = u"O:SYG:SYD:P(A;CI;KA;;;SY)(A;CI;RCWD;;;BA)";

const MachineHive kMachineHives[] = {
    {u"\\REGISTRY\\MACHINE",
     u"SYSTEM",
     u"C:\\Windows\\System32\\config\\SYSTEM",
     {u"CurrentControlSet\\Control", u"CurrentControlSet\\Services"},
     kReadableByUsers},
    {u"\\REGISTRY\\MACHINE",
     u"SOFTWARE",
     u"C:\\Windows\\System32\\config\\SOFTWARE",
     {u"Classes", u"Policies", u"Microsoft\\Windows\\CurrentVersion",
      u"Microsoft\\Windows NT\\CurrentVersion"},
     kReadableByUsers},
    {u"\\REGISTRY\\MACHINE", u"SAM", u"C:\\Windows\\System32\\config\\SAM", {}, kSystemOnly},
    {u"\\REGISTRY\\MACHINE", u"SECURITY", u"C:\\Windows\\System32\\config\\SECURITY", {}, kSystemOnly},
    {u"\\REGISTRY\\USER",
     u".DEFAULT",
     u"C:\\Windows\\System32\\config\\DEFAULT",
     {u"Software\\Microsoft\\Windows\\CurrentVersion", u"Control Panel", u"Environment"},
     kReadableByUsers},
};

// Windows' lazy writer flushes a few seconds after a change; [registry] LazyFlushMs overrides.
constexpr DWORD kLazyFlushMs = 5000;

constexpr const char16_t* kDefaultUserHive = u"C:\\Users\\Default\\NTUSER.DAT";
const std::vector<const char16_t*> kDefaultUserSeed = {u"Software\\Microsoft\\Windows\\CurrentVersion",
                                                       u"Software\\Policies", u"Control Panel\\Desktop",
                                                       u"Environment"};

void Seed(CRegistry& reg, KeyNode& root, const std::vector<const char16_t*>& paths) {
    for (const char16_t* path : paths) {
        std::vector<std::u16string> parts;
        SplitPath(path, parts);
        KeyNode* node = &root;
        for (const auto& part : parts) {
            KeyNode* next = node->FindSubkey(part);
            if (!next) next = reg.NewChild(*node, part, false, u"", AssignKeySecurity(node, nullptr)).get();
            node = next;
        }
    }
    if (root.hive) root.hive->dirty = true;
}

// A new hive's root gets its shipped descriptor; without the security area it keeps the default.
void SetRootDescriptor(KeyNode& root, const char16_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG len = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, &len)) return;
    const BYTE* bytes = static_cast<const BYTE*>(sd);
    root.security = InternDescriptor(std::vector<BYTE>(bytes, bytes + len));
    LocalFree(sd);
}

DWORD EnsureDefaultUserHive(CRegistry& reg) {
    if (HiveFileExists(reg.Machine(), kDefaultUserHive)) return ERROR_SUCCESS;
    auto root = std::make_shared<KeyNode>();
    root->name = u"ROOT";
    root->lastWrite = core::NowFileTime();
    root->security = AssignKeySecurity(nullptr, nullptr);
    Seed(reg, *root, kDefaultUserSeed);
    std::vector<BYTE> image;
    hive::WriteOptions options;
    options.timestamp = root->lastWrite;
    options.fileName = kDefaultUserHive;
    DWORD rc = hive::SerializeHive(*root, options, image);
    if (rc == ERROR_SUCCESS) rc = EnsureParentDirectory(reg.Machine(), kDefaultUserHive);
    return rc == ERROR_SUCCESS ? WriteHiveFile(reg.Machine(), kDefaultUserHive, image) : rc;
}

}  // namespace

DWORD OnBoot(core::CMachine& machine) {
    auto reg = std::make_shared<CRegistry>(machine);
    std::lock_guard<std::recursive_mutex> g(reg->m_lock);
    for (const auto& h : kMachineHives) {
        DWORD rc = EnsureParentDirectory(machine, h.file);
        if (rc != ERROR_SUCCESS) return rc;
        bool created = !HiveFileExists(machine, h.file);
        auto parent = reg->Lookup(h.parent);
        rc = reg->LoadHive(*parent, h.name, h.file, true);
        if (rc != ERROR_SUCCESS) return rc;
        if (created) {
            KeyNode* root = parent->FindSubkey(h.name);
            SetRootDescriptor(*root, h.rootSddl);
            Seed(*reg, *root, h.seed);
            rc = reg->FlushHive(*root->hive);
            if (rc != ERROR_SUCCESS) return rc;
        }
    }
    DWORD rc = EnsureDefaultUserHive(*reg);
    if (rc != ERROR_SUCCESS) return rc;
    RegisterSecurityProvider(*reg);
    machine.SetComponent<CRegistry>(reg);
    reg->StartLazyFlush(machine.Config().GetDword("registry", "LazyFlushMs", kLazyFlushMs));
    return ERROR_SUCCESS;
}

DWORD OnShutdown(core::CMachine& machine) {
    CRegistry* reg = RegistryOf(machine);
    if (!reg) return ERROR_SUCCESS;
    reg->StopLazyFlush();
    std::lock_guard<std::recursive_mutex> g(reg->m_lock);
    DWORD rc = reg->FlushAll();
    reg->ReleaseFiles();
    return rc;
}

}  // namespace kav::registry
