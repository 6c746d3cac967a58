// Core commands: create a machine, show its facts, edit its configuration, advance its
// clock, run a project program inside it.
#include <fstream>

#include "core/clock.h"
#include "core/core.h"
#include "tool.h"

namespace kav::tool {
namespace {

int Create(CToolContext& ctx, const std::vector<std::string>& args) {
    // Writes machine.ini before the first boot; options override the defaults.
    std::filesystem::create_directories(ctx.Root());
    auto file = ctx.Root() / "machine.ini";
    core::CMachineConfig cfg;
    cfg.Load(file);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : ""; };
        if (a == "--name") cfg.Set("machine", "ComputerName", next());
        else if (a == "--domain") cfg.Set("machine", "DnsDomain", next());
        else if (a == "--netbios-domain") cfg.Set("machine", "NetbiosDomain", next());
        else if (a == "--server") cfg.Set("machine", "ProductType", "3");
        else if (a == "--virtual-clock") cfg.Set("machine", "Clock", "virtual");
        else if (a == "--os") {
            std::string v = next();  // major.minor.build
            unsigned major = 0, minor = 0, build = 0;
            if (std::sscanf(v.c_str(), "%u.%u.%u", &major, &minor, &build) < 2) {
                ctx.Err() << "create: --os wants MAJOR.MINOR[.BUILD]\n";
                return 2;
            }
            cfg.Set("machine", "OsMajor", std::to_string(major));
            cfg.Set("machine", "OsMinor", std::to_string(minor));
            if (build) cfg.Set("machine", "OsBuild", std::to_string(build));
        } else {
            ctx.Err() << "create: unknown option " << a << "\n";
            return 2;
        }
    }
    if (!cfg.Has("machine", "ComputerName")) cfg.Set("machine", "ComputerName", "PC1");
    if (cfg.Save(file) != ERROR_SUCCESS) {
        ctx.Err() << "create: cannot write " << file << "\n";
        return 1;
    }
    if (!ctx.Machine()) return 1;
    ctx.Out() << "machine " << Narrow(ctx.Machine()->Config().ComputerName()) << " at " << ctx.Root().string() << "\n";
    return 0;
}

int Info(CToolContext& ctx, const std::vector<std::string>&) {
    if (!ctx.Machine()) return 1;
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof(v);
    GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v));
    WCHAR name[256];
    DWORD n = 256;
    GetComputerNameExW(ComputerNameDnsFullyQualified, name, &n);
    SYSTEM_INFO si;
    GetNativeSystemInfo(&si);
    auto& out = ctx.Out();
    out << "Computer:   " << Narrow(name) << "\n";
    out << "Windows:    " << v.dwMajorVersion << "." << v.dwMinorVersion << "." << v.dwBuildNumber
        << (v.wProductType == VER_NT_WORKSTATION ? " workstation" : " server") << "\n";
    out << "Processors: " << si.dwNumberOfProcessors << "\n";
    out << "Clock:      " << (ctx.Machine()->Clock().IsVirtual() ? "virtual" : "real") << "\n";
    out << "Root:       " << ctx.Machine()->Root().string() << "\n";
    return 0;
}

int Config(CToolContext& ctx, const std::vector<std::string>& args) {
    auto file = ctx.Root() / "machine.ini";
    core::CMachineConfig cfg;
    cfg.Load(file);
    if (args.size() == 3 && args[0] == "get") {
        ctx.Out() << cfg.Get(args[1], args[2]) << "\n";
        return 0;
    }
    if (args.size() == 4 && args[0] == "set") {
        cfg.Set(args[1], args[2], args[3]);
        if (ctx.IsBooted()) ctx.Machine()->Config().Set(args[1], args[2], args[3]);
        return cfg.Save(file) == ERROR_SUCCESS ? 0 : 1;
    }
    if (args.size() == 1 && args[0] == "show") {
        ctx.Out() << cfg.Text();
        return 0;
    }
    ctx.Err() << "usage: config get SECTION KEY | config set SECTION KEY VALUE | config show\n";
    return 2;
}

int Advance(CToolContext& ctx, const std::vector<std::string>& args) {
    if (args.size() != 1 || !ctx.Machine()) return 2;
    if (!ctx.Machine()->Clock().IsVirtual()) {
        ctx.Err() << "advance: the machine runs on the real clock\n";
        return 1;
    }
    ctx.Machine()->Clock().AdvanceMs(std::stoull(args[0]) * 1000);
    return 0;
}

int Run(CToolContext& ctx, const std::vector<std::string>& args) {
    if (args.empty()) {
        ctx.Err() << "usage: run PROGRAM [ARGS...]\n";
        return 2;
    }
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    core::ProcessParams params;
    params.imagePath = Wide(args[0]);
    std::u16string cmd = u"\"" + params.imagePath + u"\"";
    for (size_t i = 1; i < args.size(); ++i) cmd += u" \"" + Wide(args[i]) + u"\"";
    params.commandLine = cmd;
    params.parentId = ctx.ToolProcess()->Id();
    DWORD error = 0;
    auto process = core::LaunchProgram(*m, params, &error);
    if (!process) {
        ctx.Err() << "run: cannot start " << args[0] << ": error " << error << "\n";
        return 1;
    }
    core::WaitObjects({process}, false, INFINITE);
    return static_cast<int>(process->m_exitCode);
}

}  // namespace

KAV_TOOL_COMMAND(create, "create", "create [--name N] [--domain D] [--os MAJOR.MINOR[.BUILD]] [--server] [--virtual-clock]",
                 "create or reconfigure the machine at --root, then boot it", Create);
KAV_TOOL_COMMAND(info, "info", "info", "show the machine's facts", Info);
KAV_TOOL_COMMAND(config, "config", "config get|set|show ...", "read or change machine.ini", Config);
KAV_TOOL_COMMAND(advance, "advance", "advance SECONDS", "move a virtual clock forward", Advance);
KAV_TOOL_COMMAND(run, "run", "run PROGRAM [ARGS...]", "run a project program inside the machine; its exit code is the result",
                 Run);

}  // namespace kav::tool
