// Registry boot and shutdown: installs the machine's CRegistry component, mounts the machine
// hives from System32\config below the machine's Windows folder, makes sure the default user's
// hive exists for new profiles, and flushes every hive at shutdown. A machine hive comes into
// being whole (root descriptor and standard keys in one atomic write), and a boot repairs what a
// killed first boot of an older build could leave: no file, an empty or torn new file, a root
// without descriptor.
#include "registry/boot.h"

#include <algorithm>

#include "core/core.h"
#include "core/host.h"
#include "core/strings.h"
#include "registry/hive/regf.h"
#include "registry/internal.h"
#include "security/security.h"

namespace kav::registry {

namespace {

// What a hive starts with: its root's descriptor and its standard keys.
struct HiveLayout {
    const char16_t* rootSddl;  // null: the booting System token's default, as keys without a parent get
    std::vector<const char16_t*> seed;
};

struct MachineHive {
    const char16_t* parent;  // full name of the mount parent
    const char16_t* name;
    const char16_t* file;  // below the machine's Windows folder
    HiveLayout layout;
};

// As Windows ships them: users read the machine's software and system settings (policy keys
// included) but change nothing; SAM and SECURITY are the system's alone.
constexpr const char16_t* kReadableByUsers =
    u"O:BAG:SYD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)(A;CIIO;GA;;;CO)";
constexpr const char16_t* kSystemOnly = u"O:SYG:SYD:P(A;CI;KA;;;SY)(A;CI;RCWD;;;BA)";

const MachineHive kMachineHives[] = {
    {u"\\REGISTRY\\MACHINE",
     u"SYSTEM",
     u"System32\\config\\SYSTEM",
     {kReadableByUsers, {u"CurrentControlSet\\Control", u"CurrentControlSet\\Services"}}},
    {u"\\REGISTRY\\MACHINE",
     u"SOFTWARE",
     u"System32\\config\\SOFTWARE",
     {kReadableByUsers,
      {u"Classes", u"Policies", u"Microsoft\\Windows\\CurrentVersion",
       u"Microsoft\\Windows NT\\CurrentVersion"}}},
    {u"\\REGISTRY\\MACHINE",
     u"SAM",
     u"System32\\config\\SAM",
     {kSystemOnly, {u"SAM\\Domains\\Account"}}},
    {u"\\REGISTRY\\MACHINE",
     u"SECURITY",
     u"System32\\config\\SECURITY",
     {kSystemOnly, {u"Policy\\Secrets"}}},
    {u"\\REGISTRY\\USER",
     u".DEFAULT",
     u"System32\\config\\DEFAULT",
     {kReadableByUsers, {u"Software\\Microsoft\\Windows\\CurrentVersion", u"Control Panel", u"Environment"}}},
};

// Windows' lazy writer flushes a few seconds after a change; [registry] LazyFlushMs overrides.
constexpr DWORD kLazyFlushMs = 5000;

constexpr const char16_t* kDefaultUserHive = u"C:\\Users\\Default\\NTUSER.DAT";
// As in Windows 10's own default hive, Software\Policies\Microsoft and the Search key are there:
// the logon's security reset sets both.
const HiveLayout kDefaultUserLayout = {nullptr,
                                       {u"Software\\Microsoft\\Windows\\CurrentVersion\\Search",
                                        u"Software\\Policies\\Microsoft", u"Control Panel\\Desktop", u"Environment"}};

// A base block and one bin: no hive file that ever held a key is shorter.
constexpr size_t kMinHiveBytes = 8192;

// Creates the standard keys that are missing; true when it created any.
bool Seed(CRegistry& reg, KeyNode& root, const std::vector<const char16_t*>& paths) {
    bool created = false;
    for (const char16_t* path : paths) {
        std::vector<std::u16string> parts;
        SplitPath(path, parts);
        KeyNode* node = &root;
        for (const auto& part : parts) {
            KeyNode* next = node->FindSubkey(part);
            if (!next) {
                next = reg.NewChild(*node, part, false, u"", AssignKeySecurity(node, nullptr)).get();
                created = true;
            }
            node = next;
        }
    }
    return created;
}

DWORD RootDescriptor(const char16_t* sddl, SecurityBlob& out) {
    if (!sddl) {
        out = AssignKeySecurity(nullptr, nullptr);
        return out ? ERROR_SUCCESS : ERROR_INVALID_SECURITY_DESCR;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG len = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, &len))
        return ERROR_INVALID_SECURITY_DESCR;
    const BYTE* bytes = static_cast<const BYTE*>(sd);
    out = InternDescriptor(std::vector<BYTE>(bytes, bytes + len));
    LocalFree(sd);
    return ERROR_SUCCESS;
}

// What a first boot killed between creating a hive and securing it left on the root: no
// descriptor (read back as the codec's default, which lets every user read), or the one the
// older boot gave a new hive's root, inherited from its mount point (the same, owned by SYSTEM).
// `mountParent` is null for a hive that is not mounted.
bool RootUnsecured(const KeyNode& root, const KeyNode* mountParent) {
    if (!root.security || root.security->empty() || *root.security == hive::DefaultKeyDescriptor())
        return true;
    if (!mountParent) return false;
    SecurityBlob inherited = AssignKeySecurity(mountParent, nullptr);
    return inherited && *inherited == *root.security;
}

// Gives an incomplete hive what it lacks: the root's descriptor, then the missing standard keys
// (created after it, so they inherit it). `changed` tells whether the tree changed.
DWORD CompleteHive(CRegistry& reg, KeyNode& root, const KeyNode* mountParent, const HiveLayout& layout,
                   bool& changed) {
    changed = false;
    if (RootUnsecured(root, mountParent)) {
        DWORD rc = RootDescriptor(layout.rootSddl, root.security);
        if (rc != ERROR_SUCCESS) return rc;
        root.MarkChanged();
        changed = true;
    }
    if (Seed(reg, root, layout.seed)) changed = true;
    return ERROR_SUCCESS;
}

// Writes a complete new hive in one atomic replace: built in memory, written to a temporary file,
// synced and moved over `file`. A kill leaves no hive or this one, never a part of it.
DWORD WriteNewHive(CRegistry& reg, const std::u16string& file, const HiveLayout& layout) {
    KeyNode root;
    root.name = u"ROOT";
    root.lastWrite = core::NowFileTime();
    bool changed = false;
    DWORD rc = CompleteHive(reg, root, nullptr, layout, changed);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<BYTE> image;
    hive::WriteOptions options;
    options.timestamp = root.lastWrite;
    options.fileName = file;
    rc = hive::SerializeHive(root, options, image);
    return rc == ERROR_SUCCESS ? WriteHiveFile(reg.Machine(), file, image) : rc;
}

// A hive file that does not parse is replaced only when it cannot hold data: empty, shorter than
// the smallest hive, or all zeros (blocks a crash allocated but never wrote). Anything else is an
// administrator's damaged hive and stays for them to restore.
bool HoldsNoData(const std::vector<BYTE>& bytes) {
    return bytes.size() < kMinHiveBytes ||
           std::all_of(bytes.begin(), bytes.end(), [](BYTE b) { return b == 0; });
}

bool InterruptedCreate(CRegistry& reg, const std::u16string& file) {
    std::vector<BYTE> bytes;
    return ReadHiveFile(reg.Machine(), file, bytes) == ERROR_SUCCESS && HoldsNoData(bytes);
}

// The host keeps hives (SAM's hashes, SECURITY's sealed secrets) to the machine's owner.
void KeepHivePrivate(CRegistry& reg, const std::u16string& file) {
    std::string host;
    if (HostPathOf(reg.Machine(), file, host) == ERROR_SUCCESS)
        core::RestrictToOwner(reg.Machine().Host(), host);
}

// A booted machine's hive is written whole or not at all, so one that is gone or empty was
// removed or damaged outside the machine: an empty one in its place would silently lose the
// services, software and settings it held.
DWORD RefuseLostHive(CRegistry& reg, const MachineHive& h, const std::u16string& file, DWORD rc) {
    std::string host;
    HostPathOf(reg.Machine(), file, host);
    const std::string copy = core::LastGoodCopyOf(host);
    core::HostStat st;
    const bool kept = reg.Machine().Host().Stat(copy, true, st) == 0;
    core::ReportRootProblem("the machine hive " + core::Utf16To8(h.name) + " (" + host + ") is " +
                            (rc == ERROR_FILE_NOT_FOUND ? "missing" : "empty") +
                            ", and the machine has booted before; it is not made anew, which would lose what "
                            "it held. " +
                            (kept ? "Restore the copy kept at the last shutdown: cp '" + copy + "' '" + host + "'"
                                  : std::string("Restore the file from a backup of the machine root")));
    return rc;
}

std::u16string HiveFile(core::CMachine& machine, const MachineHive& h) {
    return machine.Config().WindowsFolder() + u"\\" + h.file;
}

DWORD MountMachineHive(CRegistry& reg, const MachineHive& h) {
    const std::u16string file = HiveFile(reg.Machine(), h);
    DWORD rc = EnsureParentDirectory(reg.Machine(), file);
    if (rc != ERROR_SUCCESS) return rc;
    auto parent = reg.Lookup(h.parent);
    rc = reg.LoadHive(*parent, h.name, file, false);
    bool absent = rc == ERROR_FILE_NOT_FOUND || (rc == ERROR_BADDB && InterruptedCreate(reg, file));
    if (absent && reg.Machine().FirstBootComplete()) return RefuseLostHive(reg, h, file, rc);
    if (absent) {
        rc = WriteNewHive(reg, file, h.layout);
        if (rc == ERROR_SUCCESS) rc = reg.LoadHive(*parent, h.name, file, false);
    }
    if (rc != ERROR_SUCCESS) return rc;
    KeepHivePrivate(reg, file);
    KeyNode* root = parent->FindSubkey(h.name);
    bool changed = false;
    rc = CompleteHive(reg, *root, parent.get(), h.layout, changed);
    if (rc != ERROR_SUCCESS || !changed) return rc;
    root->hive->dirty = true;
    return reg.FlushHive(*root->hive);
}

// The default user's hive is not mounted; it is read, completed when it must be, and written back.
DWORD EnsureDefaultUserHive(CRegistry& reg) {
    DWORD rc = EnsureParentDirectory(reg.Machine(), kDefaultUserHive);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<BYTE> bytes;
    rc = ReadHiveFile(reg.Machine(), kDefaultUserHive, bytes);
    if (rc == ERROR_FILE_NOT_FOUND) return WriteNewHive(reg, kDefaultUserHive, kDefaultUserLayout);
    if (rc != ERROR_SUCCESS) return rc;
    KeepHivePrivate(reg, kDefaultUserHive);
    std::shared_ptr<KeyNode> root;
    hive::HiveHeader header;
    if (hive::ParseHive(bytes.data(), bytes.size(), root, &header) != ERROR_SUCCESS)
        // A damaged template with data is the profile service's to report when it copies it.
        return HoldsNoData(bytes) ? WriteNewHive(reg, kDefaultUserHive, kDefaultUserLayout) : ERROR_SUCCESS;
    bool changed = false;
    rc = CompleteHive(reg, *root, nullptr, kDefaultUserLayout, changed);
    if (rc != ERROR_SUCCESS || !changed) return rc;
    std::vector<BYTE> image;
    hive::WriteOptions options;
    options.timestamp = core::NowFileTime();
    options.sequence = header.primarySequence + 1;
    options.fileName = kDefaultUserHive;
    rc = hive::SerializeHive(*root, options, image);
    return rc == ERROR_SUCCESS ? WriteHiveFile(reg.Machine(), kDefaultUserHive, image) : rc;
}

}  // namespace

bool IsMachineHive(const std::u16string& fullName) {
    const std::u16string folded = FoldName(fullName);
    return std::any_of(std::begin(kMachineHives), std::end(kMachineHives), [&](const MachineHive& h) {
        return FoldName(std::u16string(h.parent) + u"\\" + h.name) == folded;
    });
}

DWORD OnBoot(core::CMachine& machine) {
    auto reg = std::make_shared<CRegistry>(machine);
    std::lock_guard<core::CRecursiveLock> g(reg->m_lock);
    for (const auto& h : kMachineHives) {
        DWORD rc = MountMachineHive(*reg, h);
        if (rc != ERROR_SUCCESS) return rc;
    }
    DWORD rc = EnsureDefaultUserHive(*reg);
    if (rc != ERROR_SUCCESS) return rc;
    RegisterSecurityProvider(*reg);
    machine.SetComponent<CRegistry>(reg);
    reg->StartLazyFlush(machine.Config().GetDword("registry", "LazyFlushMs", kLazyFlushMs));
    return ERROR_SUCCESS;
}

std::vector<std::u16string> MachineHiveFiles(core::CMachine& machine) {
    std::vector<std::u16string> files;
    for (const auto& h : kMachineHives) files.push_back(HiveFile(machine, h));
    return files;
}

DWORD OnShutdown(core::CMachine& machine) {
    CRegistry* reg = RegistryOf(machine);
    if (!reg) return ERROR_SUCCESS;
    reg->StopLazyFlush();
    std::lock_guard<core::CRecursiveLock> g(reg->m_lock);
    DWORD rc = reg->FlushAll();
    reg->ReleaseFiles();
    return rc;
}

}  // namespace kav::registry
