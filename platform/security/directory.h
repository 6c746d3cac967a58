// Platform-internal seam of the shared domain directory, for the directory area (ADSI), the
// machine tool and tests. A machine names the directory folder in its configuration
// ([directory] Path=<host folder>, relative paths resolve against the machine root); the folder
// holds "directory.ini" (format in docs/architecture.md, "Security"). The security area reads it
// for domain logons and account lookups; ADSI reads the same objects through this header.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel.h"

namespace kav::security {

// One object of the shared directory. Attribute names compare without case; an attribute with
// several values appears once per value.
struct DirObject {
    std::u16string kind;  // "user", "group", "computer", "organizationalUnit", "domain"
    std::u16string dn;
    std::vector<BYTE> sid;
    std::vector<std::pair<std::u16string, std::u16string>> attrs;
    std::vector<std::u16string> Values(std::u16string_view name) const;
    std::u16string Value(std::u16string_view name) const;  // first value or empty
};
struct DirDc {
    std::u16string name, dnsName, address, site;
};
struct DirDomain {
    std::u16string dnsName, netbiosName, forest, dn;  // dn: "DC=corp,DC=example,DC=com"
    std::vector<BYTE> sid;
    GUID guid{};
    std::vector<DirDc> dcs;
    std::vector<DirObject> objects;
    const DirObject* FindBySam(std::u16string_view sam) const;
    const DirObject* FindByDn(std::u16string_view dn) const;
    const DirObject* FindBySid(const std::vector<BYTE>& sid) const;
};
// The directory named by the machine's [directory] Path. ERROR_NO_SUCH_DOMAIN when the machine
// has none, or (requireDc) when the network or the domain controller is switched off.
DWORD OpenDirectory(core::CMachine& machine, std::shared_ptr<const DirDomain>& out, bool requireDc = true);
bool NetworkUp(core::CMachine& machine);
bool DcUp(core::CMachine& machine);

// Distinguished names compare without case and with escapes resolved.
std::u16string NormalizeDn(std::u16string_view dn);
bool DnUnder(std::u16string_view dn, std::u16string_view base);  // dn == base or a descendant

// A directory account's password is kept as a salted hash or, for fixtures, in clear.
bool DirectoryPasswordMatches(const DirObject& account, std::u16string_view password);
// The user SID of the calling thread's effective token (impersonation, else primary).
std::vector<BYTE> EffectiveUserSid();

// Per-machine reachability ([directory] DomainController=up|down, Network=up|down). With the
// controller down, lookups that need it fail with 1355; with the network down, IsNetworkAlive
// answers FALSE as well.
void SetDomainControllerReachable(core::CMachine& machine, bool reachable);
void SetNetworkAlive(core::CMachine& machine, bool alive);
// Host path of the machine's directory file, empty when none is configured.
std::filesystem::path DirectoryFile(core::CMachine& machine);

// Adds a user to the machine's directory, the password kept salted and hashed. A folder without
// directory.ini gets one for the machine's domain (a SID derived from its DNS name, so machines
// that start it apart agree, and controller DC1). rid 0 takes the one after the highest in use.
// ERROR_NO_SUCH_DOMAIN: no directory named or the machine not joined (or the file names another
// domain); ERROR_USER_EXISTS (1316); ERROR_INVALID_ACCOUNT_NAME (1315); ERROR_ALREADY_EXISTS for a
// RID in use. The file is replaced durably; edits from two processes at once are not merged.
DWORD AddDirectoryUser(core::CMachine& machine, std::u16string_view name, std::u16string_view password, DWORD rid,
                       std::vector<BYTE>* sidOut = nullptr);

}  // namespace kav::security
