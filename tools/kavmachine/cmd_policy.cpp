// Policy, performance and WMI commands: write policy values, apply machine or user policy (running
// the client-side extensions), load and unload counter texts, print what a performance provider
// collects, and run a WQL query.
#include <cstring>

#include "core/core.h"
#include "perf/perf.h"
#include "policy/policy.h"
#include "registry/registry.h"
#include "security/security.h"
#include "tool.h"
#include "wmi/wmi.h"

namespace kav::tool {
namespace {

// "S-1-..." as given, else an account name looked up on the machine.
bool ResolveSid(const std::string& who, std::u16string& sid) {
    if (who.rfind("S-1-", 0) == 0) {
        sid = Wide(who);
        return true;
    }
    BYTE binary[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(binary), domainSize = 256;
    WCHAR domain[256];
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, Wide(who).c_str(), binary, &size, domain, &domainSize, &use))
        return false;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(binary, &text)) return false;
    sid = text;
    LocalFree(text);
    return true;
}

int PolicySet(CToolContext& ctx, const std::vector<std::string>& args) {
    // policy set machine|USER KEY VALUE TYPE DATA
    if (args.size() != 6) return 2;
    HKEY root = HKEY_LOCAL_MACHINE;
    std::u16string key = u"Software\\Policies\\" + Wide(args[2]);
    if (args[1] != "machine") {
        std::u16string sid;
        if (!ResolveSid(args[1], sid)) {
            ctx.Err() << "policy set: unknown user " << args[1] << "\n";
            return 1;
        }
        root = HKEY_USERS;
        key = sid + u"\\" + key;
    }
    std::u16string name = Wide(args[3]);
    const std::string& type = args[4];
    LSTATUS rc;
    if (type == "REG_DWORD") {
        char* end = nullptr;
        unsigned long v = std::strtoul(args[5].c_str(), &end, 0);
        if (!end || *end) {
            ctx.Err() << "policy set: " << args[5] << " is not a number\n";
            return 2;
        }
        DWORD d = static_cast<DWORD>(v);
        rc = RegSetKeyValueW(root, key.c_str(), name.c_str(), REG_DWORD, &d, sizeof(d));
    } else if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
        std::u16string data = Wide(args[5]);
        rc = RegSetKeyValueW(root, key.c_str(), name.c_str(), type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ,
                             data.c_str(), static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR)));
    } else {
        ctx.Err() << "policy set: type must be REG_DWORD, REG_SZ or REG_EXPAND_SZ\n";
        return 2;
    }
    if (rc != ERROR_SUCCESS) {
        ctx.Err() << "policy set: error " << rc << "\n";
        return 1;
    }
    return 0;
}

int PolicyApply(CToolContext& ctx, const std::vector<std::string>& args) {
    // policy apply machine | policy apply user NAME|SID
    bool machine = args.size() == 2 && args[1] == "machine";
    if (!machine && !(args.size() == 3 && args[1] == "user")) return 2;
    std::u16string sid;
    if (!machine && !ResolveSid(args[2], sid)) {
        ctx.Err() << "policy apply: unknown user " << args[2] << "\n";
        return 1;
    }
    std::vector<policy::ExtensionRun> runs;
    DWORD rc = policy::ApplyPolicy(*ctx.Machine(), machine, sid, &runs);
    for (const auto& r : runs) ctx.Out() << "extension " << Narrow(r.id) << ": " << r.result << "\n";
    if (rc != ERROR_SUCCESS) {
        ctx.Err() << "policy apply: error " << rc << "\n";
        return 1;
    }
    ctx.Out() << (machine ? "machine" : "user") << " policy applied, " << runs.size()
              << " extension(s) run\n";
    return 0;
}

int Policy(CToolContext& ctx, const std::vector<std::string>& args) {
    if (args.empty() || !ctx.Machine()) return args.empty() ? 2 : 1;
    if (args[0] == "set") return PolicySet(ctx, args);
    if (args[0] == "apply") return PolicyApply(ctx, args);
    return 2;
}

int Perf(CToolContext& ctx, const std::vector<std::string>& args) {
    if (args.size() != 2) return 2;
    if (!ctx.Machine()) return 1;
    DWORD rc;
    if (args[0] == "load" || args[0] == "unload") {
        std::u16string line = u"kavmachine \"" + Wide(args[1]) + u"\"";
        rc = args[0] == "load" ? LoadPerfCounterTextStringsW(line.data(), TRUE)
                               : UnloadPerfCounterTextStringsW(line.data(), TRUE);
    } else if (args[0] == "print") {
        std::u16string text;
        rc = perf::ConsumeProvider(Wide(args[1]), text);
        ctx.Out() << Narrow(text);
    } else {
        return 2;
    }
    if (rc != ERROR_SUCCESS) {
        ctx.Err() << "perf " << args[0] << ": error " << rc << "\n";
        return 1;
    }
    return 0;
}

int Wmi(CToolContext& ctx, const std::vector<std::string>& args) {
    if (args.size() != 3 || args[0] != "query") return 2;
    if (!ctx.Machine()) return 1;
    std::u16string text;
    HRESULT hr = wmi::PrintQuery(Wide(args[1]), Wide(args[2]), text);
    ctx.Out() << Narrow(text);
    if (FAILED(hr)) {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
        ctx.Err() << "wmi query: " << code << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

KAV_TOOL_COMMAND(
    policy, "policy",
    "policy set machine|USER KEY VALUE REG_DWORD|REG_SZ|REG_EXPAND_SZ DATA | policy apply machine | policy "
    "apply user USER",
    "write a value under Software\\Policies (HKLM or the user's hive); apply policy and run extensions",
    Policy);
KAV_TOOL_COMMAND(perf, "perf", "perf load INI | perf unload SERVICE | perf print SERVICE",
                 "load or unload a provider's counter texts; print what a provider collects", Perf);
KAV_TOOL_COMMAND(wmi, "wmi", "wmi query NAMESPACE WQL", "run a WQL query and print the instances", Wmi);

}  // namespace kav::tool
