// Policy, performance and WMI commands: write policy values, apply machine or user policy (running
// the client-side extensions), load and unload counter texts, print what a performance provider
// collects, and run a WQL query.
#include <cstdlib>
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

// The text of a WMI error from the WMI message module, else the system's, else empty.
std::string WmiErrorText(HRESULT hr) {
    WCHAR buf[512];
    HMODULE module = LoadLibraryExW(u"wmiutils.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    DWORD flags = FORMAT_MESSAGE_IGNORE_INSERTS | (module ? FORMAT_MESSAGE_FROM_HMODULE : 0) |
                  FORMAT_MESSAGE_FROM_SYSTEM;
    DWORD n = FormatMessageW(flags, module, static_cast<DWORD>(hr), 0, buf, 512, nullptr);
    if (module) FreeLibrary(module);
    std::string text = n ? Narrow(std::u16string(buf, n)) : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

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

int PolicySet(CToolContext& ctx, const CArgs& a) {
    // policy set machine|USER KEY VALUE TYPE DATA
    if (!ctx.Machine()) return 1;
    HKEY root = HKEY_LOCAL_MACHINE;
    std::u16string key = u"Software\\Policies\\" + Wide(a[1]);
    if (a[0] != "machine") {
        std::u16string sid;
        if (!ResolveSid(a[0], sid)) return Failed(ctx, "policy set: unknown user " + a[0], GetLastError());
        root = HKEY_USERS;
        key = sid + u"\\" + key;
    }
    std::u16string name = Wide(a[2]);
    const std::string& type = a[3];
    LSTATUS rc;
    if (type == "REG_DWORD") {
        unsigned long long v = 0;
        if (!core::ParseUnsignedNumber(a[4], 0xFFFFFFFFull, v))
            return Usage(ctx, "policy set", "'" + a[4] + "' is not a REG_DWORD number (0 to 0xFFFFFFFF)");
        DWORD d = static_cast<DWORD>(v);
        rc = RegSetKeyValueW(root, key.c_str(), name.c_str(), REG_DWORD, &d, sizeof(d));
    } else if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
        std::u16string data = Wide(a[4]);
        rc = RegSetKeyValueW(root, key.c_str(), name.c_str(), type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ,
                             data.c_str(), static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR)));
    } else {
        return Usage(ctx, "policy set",
                     "type must be REG_DWORD, REG_SZ or REG_EXPAND_SZ, not '" + type + "'");
    }
    if (rc != ERROR_SUCCESS) return Failed(ctx, "policy set " + Narrow(key) + " " + a[2], rc);
    return 0;
}

int PolicyApply(CToolContext& ctx, const CArgs& a) {
    // policy apply machine | policy apply user NAME|SID
    bool machine = a[0] == "machine";
    if (!machine && a[0] != "user")
        return Usage(ctx, "policy apply", "apply 'machine' or 'user USER', not '" + a[0] + "'");
    if (machine && a.size() > 1) return Usage(ctx, "policy apply", "unexpected argument '" + a[1] + "'");
    if (!machine && a.size() < 2) return Usage(ctx, "policy apply", "missing USER");
    if (!ctx.Machine()) return 1;
    std::u16string sid;
    if (!machine && !ResolveSid(a[1], sid))
        return Failed(ctx, "policy apply: unknown user " + a[1], GetLastError());
    std::vector<policy::ExtensionRun> runs;
    DWORD rc = policy::ApplyPolicy(*ctx.Machine(), machine, sid, &runs);
    for (const auto& r : runs) ctx.Out() << "extension " << Narrow(r.id) << ": " << r.result << "\n";
    if (rc != ERROR_SUCCESS)
        return Failed(ctx, std::string("policy apply ") + (machine ? "machine" : "user " + a[1]), rc);
    ctx.Out() << (machine ? "machine" : "user") << " policy applied, " << runs.size()
              << " extension(s) run\n";
    return 0;
}

int PerfLoad(CToolContext& ctx, const CArgs& a, bool load) {
    if (!ctx.Machine()) return 1;
    std::u16string line = u"kavmachine \"" + Wide(a[0]) + u"\"";
    DWORD rc = load ? LoadPerfCounterTextStringsW(line.data(), TRUE)
                    : UnloadPerfCounterTextStringsW(line.data(), TRUE);
    if (rc != ERROR_SUCCESS) return Failed(ctx, std::string(load ? "perf load " : "perf unload ") + a[0], rc);
    return 0;
}

int PerfPrint(CToolContext& ctx, const CArgs& a) {
    perf::ConsumeRequest request;
    if (a.Has("--value")) request.valueName = Wide(a.Value("--value"));
    if (a.Has("--buffer")) {
        const std::string size = a.Value("--buffer");
        char* end = nullptr;
        unsigned long n = std::strtoul(size.c_str(), &end, 10);
        if (size.empty() || *end || n == 0 || n > 0xFFFFFFFFul)
            return Usage(ctx, "perf print", "--buffer wants a size in bytes, not '" + size + "'");
        request.fixedBuffer = static_cast<DWORD>(n);
    }
    if (!ctx.Machine()) return 1;
    std::u16string text;
    DWORD rc = perf::ConsumeProvider(Wide(a[0]), text, request);
    if (rc == ERROR_SUCCESS && text.empty()) text = u"No object for \"" + request.valueName + u"\"\n";
    ctx.Out() << Narrow(text);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "perf print " + a[0], rc);
    return 0;
}

// The providers the machine knows: services with a Performance key naming a library.
int PerfList(CToolContext& ctx, const CArgs&) {
    if (!ctx.Machine()) return 1;
    HKEY services = nullptr;
    LSTATUS rc =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ, &services);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "perf list: HKLM\\SYSTEM\\CurrentControlSet\\Services", rc);
    ctx.Out() << Column("SERVICE", 24) << Column("COUNTERS", 10) << "LIBRARY\n";
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(services, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        std::u16string perfKey = std::u16string(name, cch) + u"\\Performance";
        WCHAR library[MAX_PATH] = {};
        DWORD cb = sizeof(library) - sizeof(WCHAR);
        if (RegGetValueW(services, perfKey.c_str(), u"Library",
                         RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, library,
                         &cb) != ERROR_SUCCESS)
            continue;
        DWORD first = 0;
        cb = sizeof(first);
        bool loaded = RegGetValueW(services, perfKey.c_str(), u"First Counter", RRF_RT_REG_DWORD, nullptr,
                                   &first, &cb) == ERROR_SUCCESS;
        ctx.Out() << Column(Narrow(std::u16string(name, cch)), 24) << Column(loaded ? "loaded" : "-", 10)
                  << Narrow(library) << "\n";
    }
    RegCloseKey(services);
    return 0;
}

int Wmi(CToolContext& ctx, const CArgs& a) {
    if (!ctx.Machine()) return 1;
    std::u16string text;
    HRESULT hr = wmi::PrintQuery(Wide(a[0]), Wide(a[1]), text);
    ctx.Out() << Narrow(text);
    if (FAILED(hr)) {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
        std::string what = WmiErrorText(hr);
        ctx.Err() << "wmi query " << a[0] << " \"" << a[1] << "\": error " << code
                  << (what.empty() ? "" : " (" + what + ")") << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

KAV_TOOL_COMMAND(
    policy,
    {"policy",
     "write a value under Software\\Policies (HKLM or the user's hive); apply policy and run extensions",
     {{"set",
       "machine|USER KEY VALUE TYPE DATA",
       {},
       "TYPE: REG_DWORD, REG_SZ or REG_EXPAND_SZ; KEY is below Software\\Policies",
       "policy set machine Kav\\Service Enabled REG_DWORD 1",
       PolicySet},
      {"apply",
       "machine|user [USER]",
       {},
       "apply machine policy, or user policy for USER",
       "policy apply user alice",
       PolicyApply}}});
KAV_TOOL_COMMAND(
    perf, {"perf",
           "performance providers: list them, load or unload their counter texts, print what one collects",
           {{"list", "", {}, "the providers the machine knows", "perf list", PerfList},
            {"load",
             "INI",
             {},
             "load a provider's counter texts (lodctr)",
             "perf load C:\\kavperf.ini",
             [](CToolContext& c, const CArgs& a) { return PerfLoad(c, a, true); }},
            {"unload",
             "SERVICE",
             {},
             "unload a provider's counter texts (unlodctr)",
             "perf unload KavService",
             [](CToolContext& c, const CArgs& a) { return PerfLoad(c, a, false); }},
            {"print",
             "SERVICE",
             {{"--value", "NAME", "the collect request: Global (the default) or a list of object indexes"},
              {"--buffer", "BYTES", "one collect into a buffer of this size, not one grown until the data fits"}},
             "collect the provider's data once and print it",
             "perf print KavService",
             PerfPrint}}});
KAV_TOOL_COMMAND(wmi, {"wmi",
                       "run a WQL query and print the instances",
                       {{"query",
                         "NAMESPACE WQL",
                         {},
                         "SELECT with named properties prints only those",
                         "wmi query root\\cimv2 \"SELECT Name FROM Win32_Service\"",
                         Wmi}}});

}  // namespace kav::tool
