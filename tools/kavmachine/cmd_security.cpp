// Security of files and registry keys as an administrator sees and sets it: what a profile
// folder, a share or a hive ended up with, the grants an administrator gives (a template share
// every user may read) and the owner an administrator names. The tool's process runs as SYSTEM.
#include <cstdio>

#include "core/core.h"
#include "registry/registry.h"
#include "registry/regtext.h"
#include "security/security.h"
#include "tool.h"

namespace kav::tool {
namespace {

struct Object {
    std::u16string name;  // as the named-security calls take it
    SE_OBJECT_TYPE type = SE_FILE_OBJECT;
};

// A registry path ("HKU\S-1-5-...\Software") becomes the security name of its key
// ("USERS\S-1-5-...\Software"); anything else is a file or folder.
bool ToObject(const std::string& path, Object& out) {
    HKEY root = nullptr;
    std::u16string sub;
    if (registry::ParseRootedPath(Wide(path), root, sub) != ERROR_SUCCESS) {
        out = {Wide(path), SE_FILE_OBJECT};
        return true;
    }
    static const struct {
        HKEY root;
        const char16_t* name;
    } kRoots[] = {{HKEY_LOCAL_MACHINE, u"MACHINE"},
                  {HKEY_USERS, u"USERS"},
                  {HKEY_CURRENT_USER, u"CURRENT_USER"},
                  {HKEY_CLASSES_ROOT, u"CLASSES_ROOT"}};
    for (const auto& r : kRoots)
        if (r.root == root) {
            out = {std::u16string(r.name) + (sub.empty() ? u"" : u"\\" + sub), SE_REGISTRY_KEY};
            return true;
        }
    return false;
}

std::string SidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) return "?";
    std::string s = Narrow(text);
    LocalFree(text);
    return s;
}

std::string Hex(DWORD v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(v));
    return text;
}

// One entry a line: "allow SID MASK FLAGS" with the inheritance flags as SDDL writes them.
void PrintAce(std::ostream& out, const ACE_HEADER* header) {
    static const struct {
        BYTE bit;
        const char* text;
    } kFlags[] = {{OBJECT_INHERIT_ACE, "OI"},
                  {CONTAINER_INHERIT_ACE, "CI"},
                  {NO_PROPAGATE_INHERIT_ACE, "NP"},
                  {INHERIT_ONLY_ACE, "IO"},
                  {INHERITED_ACE, "ID"}};
    const char* kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE  ? "allow"
                       : header->AceType == ACCESS_DENIED_ACE_TYPE ? "deny"
                                                                    : nullptr;
    if (!kind) {
        out << "ace type " << static_cast<int>(header->AceType) << "\n";
        return;
    }
    const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
    out << kind << " " << SidText(const_cast<DWORD*>(&ace->SidStart)) << " " << Hex(ace->Mask);
    std::string flags;
    for (const auto& f : kFlags)
        if (header->AceFlags & f.bit) flags += f.text;
    out << (flags.empty() ? "" : " " + flags) << "\n";
}

int Show(CToolContext& ctx, const CArgs& a) {
    Object object;
    if (!ToObject(a[0], object)) return Usage(ctx, "security show", "'" + a[0] + "' has no security of its own");
    if (!ctx.Machine()) return 1;
    PSID owner = nullptr, group = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(object.name.c_str(), object.type,
                                     OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                         DACL_SECURITY_INFORMATION,
                                     &owner, &group, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "security show " + a[0], rc);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    auto& out = ctx.Out();
    out << "owner " << SidText(owner) << "\ngroup " << SidText(group) << "\n";
    if (!dacl) {
        out << "dacl none (everyone full access)\n";
    } else {
        out << "dacl" << ((control & SE_DACL_PROTECTED) ? " protected" : "") << "\n";
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            LPVOID ace = nullptr;
            if (GetAce(dacl, i, &ace)) PrintAce(out, static_cast<const ACE_HEADER*>(ace));
        }
    }
    LocalFree(sd);
    return 0;
}

// Adds an explicit grant to the object's access list, as an administrator does on a folder
// made for others to read (with --inherit its files and folders get it too).
int Grant(CToolContext& ctx, const CArgs& a) {
    Object object;
    if (!ToObject(a[0], object)) return Usage(ctx, "security grant", "'" + a[0] + "' has no security of its own");
    char* end = nullptr;
    const unsigned long mask = std::strtoul(a[2].c_str(), &end, 0);
    if (a[2].empty() || *end || mask == 0 || mask > 0xFFFFFFFFul)
        return Usage(ctx, "security grant", "'" + a[2] + "' is not an access mask");
    if (!ctx.Machine()) return 1;
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(Wide(a[1]).c_str(), &sid)) return Failed(ctx, "security grant " + a[1], GetLastError());
    PACL old = nullptr, merged = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(object.name.c_str(), object.type, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &old, nullptr, &sd);
    if (rc == ERROR_SUCCESS) {
        EXPLICIT_ACCESS_W entry{};
        entry.grfAccessPermissions = static_cast<DWORD>(mask);
        entry.grfAccessMode = GRANT_ACCESS;
        entry.grfInheritance = a.Has("--inherit") ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
        entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
        rc = SetEntriesInAclW(1, &entry, old, &merged);
    }
    if (rc == ERROR_SUCCESS)
        rc = SetNamedSecurityInfoW(object.name.data(), object.type, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   merged, nullptr);
    if (merged) LocalFree(merged);
    if (sd) LocalFree(sd);
    LocalFree(sid);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "security grant " + a[0], rc);
    ctx.Out() << a[0] << ": granted " << a[1] << " " << Hex(static_cast<DWORD>(mask)) << "\n";
    return 0;
}

// Makes the SID the object's owner, as an administrator taking ownership for another does (the
// tool's process holds the restore privilege, which lets it name any owner).
int Owner(CToolContext& ctx, const CArgs& a) {
    Object object;
    if (!ToObject(a[0], object))
        return Usage(ctx, "security owner", "'" + a[0] + "' has no security of its own");
    if (!ctx.Machine()) return 1;
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(Wide(a[1]).c_str(), &sid))
        return Failed(ctx, "security owner " + a[1], GetLastError());
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
        TOKEN_PRIVILEGES tp{1, {{LUID{}, SE_PRIVILEGE_ENABLED}}};
        if (LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &tp.Privileges[0].Luid))
            AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
        CloseHandle(token);
    }
    const DWORD rc = SetNamedSecurityInfoW(object.name.data(), object.type, OWNER_SECURITY_INFORMATION, sid,
                                           nullptr, nullptr, nullptr);
    LocalFree(sid);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "security owner " + a[0], rc);
    ctx.Out() << a[0] << ": owner " << a[1] << "\n";
    return 0;
}

}  // namespace

KAV_TOOL_COMMAND(security,
                 {"security",
                  "show and grant access to files, folders and registry keys and name their owner, as an "
                  "administrator",
                  {{"show",
                    "OBJECT",
                    {},
                    "print the owner, group and access list (one entry a line); OBJECT: a path, or a key "
                    "(HKLM\\..., HKU\\...)",
                    "security show \\\\store\\templates$\\Base\\NTUSER.DAT",
                    Show},
                   {"grant",
                    "OBJECT SID MASK",
                    {{"--inherit", "", "files and folders below get the grant too"}},
                    "add an explicit grant of MASK (decimal or 0x hex) for the SID",
                    "security grant \\\\store\\templates$\\Base S-1-5-11 0x1200a9 --inherit",
                    Grant},
                   {"owner",
                    "OBJECT SID",
                    {},
                    "make the SID the owner of the object",
                    "security owner \\\\store\\profiles$\\alice S-1-5-32-544",
                    Owner}}});

}  // namespace kav::tool
