// Domain directory commands: add a user to the directory the machine is joined to (directory.ini
// in the folder its [directory] Path names). Several machines naming one folder share the users,
// as machines of one domain share their controller.
#include <filesystem>
#include <string>

#include "core/core.h"
#include "core/machineconfig.h"
#include "security/accounts.h"
#include "security/directory.h"
#include "security/security.h"
#include "tool.h"

namespace kav::tool {
namespace {

std::string UpperFirstLabel(const std::string& dns) {
    std::string label = dns.substr(0, dns.find('.'));
    for (char& c : label)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return label;
}

// Joins the machine where it is not yet: the directory folder it names and a NetBIOS domain name
// (the DNS domain's first label, upper-cased). Written to machine.ini and to a booted machine.
int JoinDirectory(CToolContext& ctx, const CArgs& a) {
    const auto file = ctx.Root() / "machine.ini";
    core::CMachineConfig cfg;
    if (DWORD rc = cfg.Load(file)) return Failed(ctx, "domain-user add: cannot read " + file.string(), rc);
    const std::string dns = cfg.Get("machine", "DnsDomain");
    if (dns.empty()) {
        ctx.Err() << "domain-user add: the machine is not joined to a domain (create it with --domain DNS)\n";
        return 1;
    }
    std::string dir = cfg.Get("directory", "Path");
    if (a.Has("--directory")) {
        std::error_code ec;
        std::filesystem::path wanted = std::filesystem::absolute(a.Value("--directory"), ec);
        if (!ec) std::filesystem::create_directories(wanted, ec);
        if (ec) {
            ctx.Err() << "domain-user add: cannot make the directory folder " << a.Value("--directory") << ": "
                      << ec.message() << "\n";
            return 1;
        }
        dir = wanted.string();
    }
    if (dir.empty()) {
        ctx.Err() << "domain-user add: the machine names no domain directory (give --directory DIR)\n";
        return 1;
    }
    std::string netbios = cfg.Get("machine", "NetbiosDomain");
    if (netbios.empty()) netbios = UpperFirstLabel(dns);
    if (cfg.Get("directory", "Path") == dir && cfg.Get("machine", "NetbiosDomain") == netbios) return 0;
    cfg.Set("directory", "Path", dir);
    cfg.Set("machine", "NetbiosDomain", netbios);
    if (ctx.IsBooted()) {
        ctx.Machine()->Config().Set("directory", "Path", dir);
        ctx.Machine()->Config().Set("machine", "NetbiosDomain", netbios);
    }
    if (DWORD rc = cfg.Save(file)) return Failed(ctx, "domain-user add: cannot write " + file.string(), rc);
    ctx.Out() << "machine joined to " << netbios << " (" << dns << "), directory " << dir << "\n";
    return 0;
}

int DomainUserAdd(CToolContext& ctx, const CArgs& a) {
    std::u16string name = Wide(a[0]);
    if (const char* why = security::AccountNameProblem(name)) {
        ctx.Err() << "domain-user add: '" << a[0] << "' is not a valid user name: " << why << "\n";
        return 2;
    }
    unsigned long long rid = 0;
    if (a.Has("--rid") && (!core::ParseUnsignedNumber(a.Value("--rid"), 0xFFFFFFEFull, rid) || rid < 1000))
        return Usage(ctx, "domain-user add", "'" + a.Value("--rid") + "' is not a RID from 1000 to 4294967279");
    if (int rc = JoinDirectory(ctx, a)) return rc;
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    std::vector<BYTE> sid;
    DWORD rc = security::AddDirectoryUser(*m, name, Wide(a[1]), static_cast<DWORD>(rid), &sid);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "domain-user add " + a[0], rc);
    LPWSTR text = nullptr;
    std::string sidText = ConvertSidToStringSidW(sid.data(), &text) ? Narrow(text) : "";
    if (text) LocalFree(text);
    ctx.Out() << "domain user " << m->Config().Get("machine", "NetbiosDomain") << "\\" << a[0] << " created ("
              << sidText << ")\n";
    return 0;
}

}  // namespace

KAV_TOOL_COMMAND(domain_user,
                 {"domain-user",
                  "manage the users of the domain directory the machine is joined to",
                  {{"add",
                    "NAME PASSWORD",
                    {{"--rid", "RID", "the account's RID (the next free one when not given)"},
                     {"--directory", "DIR", "the directory's host folder, made and joined when new"}},
                    "create a domain user (a new folder gets directory.ini for the machine's domain)",
                    "domain-user add bob Secret2 --directory /srv/corp-directory",
                    DomainUserAdd}}});

}  // namespace kav::tool
