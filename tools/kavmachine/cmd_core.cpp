// Core commands: create a machine, show its facts, edit its configuration, advance its
// clock, run a project program inside it.
#include <fstream>

#include "core/clock.h"
#include "core/core.h"
#include "tool.h"

namespace kav::tool {
namespace {

int Create(CToolContext& ctx, const CArgs& a) {
    // Writes machine.ini before the first boot; options override the defaults.
    // RunCommand has already refused a root that cannot be a folder.
    std::error_code ec;
    std::filesystem::create_directories(ctx.Root(), ec);
    if (ec) {
        ctx.Err() << "create: cannot make the folder " << ctx.Root().string() << ": " << ec.message() << "\n";
        return 1;
    }
    auto file = ctx.Root() / "machine.ini";
    core::CMachineConfig cfg;
    cfg.Load(file);
    if (a.Has("--name")) cfg.Set("machine", "ComputerName", a.Value("--name"));
    if (a.Has("--domain")) cfg.Set("machine", "DnsDomain", a.Value("--domain"));
    if (a.Has("--netbios-domain")) cfg.Set("machine", "NetbiosDomain", a.Value("--netbios-domain"));
    if (a.Has("--server")) cfg.Set("machine", "ProductType", "3");
    if (a.Has("--virtual-clock")) cfg.Set("machine", "Clock", "virtual");
    if (a.Has("--os")) {
        // MAJOR.MINOR[.BUILD], each a number that fits its field.
        std::string v = a.Value("--os");
        std::vector<std::string> parts;
        for (size_t start = 0;;) {
            size_t dot = v.find('.', start);
            parts.push_back(v.substr(start, dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        unsigned long long n[3] = {0, 0, 0};
        bool ok = parts.size() == 2 || parts.size() == 3;
        for (size_t i = 0; ok && i < parts.size(); ++i)
            ok = core::ParseUnsignedNumber(parts[i], i == 2 ? 0xFFFFFFFFull : 255, n[i]);
        if (!ok) return Usage(ctx, "create", "--os wants MAJOR.MINOR[.BUILD] (numbers), not '" + v + "'");
        cfg.Set("machine", "OsMajor", std::to_string(n[0]));
        cfg.Set("machine", "OsMinor", std::to_string(n[1]));
        if (n[2]) cfg.Set("machine", "OsBuild", std::to_string(n[2]));
    }
    if (!cfg.Has("machine", "ComputerName")) cfg.Set("machine", "ComputerName", "PC1");
    if (DWORD rc = cfg.Save(file)) return Failed(ctx, "create: cannot write " + file.string(), rc);
    if (!ctx.Machine()) return 1;
    ctx.Out() << "machine " << Narrow(ctx.Machine()->Config().ComputerName()) << " at " << ctx.Root().string() << "\n";
    return 0;
}

// A real clock's offset is from the host's time; a virtual clock's from the time it was given.
std::string OffsetText(long long minutes, bool isVirtual) {
    if (minutes == 0) return isVirtual ? "no offset" : "on the host's time";
    const std::string amount =
        std::to_string(minutes < 0 ? -minutes : minutes) + (minutes == 1 || minutes == -1 ? " minute " : " minutes ");
    if (isVirtual) return amount + (minutes < 0 ? "behind" : "ahead");
    return amount + (minutes < 0 ? "behind" : "ahead of") + " the host";
}

long long OffsetMinutes(core::CMachine& m) {
    return m.Clock().Offset() / (60 * core::k100nsPerSecond);
}

int Info(CToolContext& ctx, const CArgs&) {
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
    out << "Processors: " << si.dwNumberOfProcessors
        << (si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? ", x86" : ", x64") << "\n";
    // As programs see them: the Windows folder, then the program files folders the environment names.
    WCHAR windows[MAX_PATH];
    const UINT windowsChars = GetWindowsDirectoryW(windows, MAX_PATH);
    out << "Folders:    " << (windowsChars && windowsChars < MAX_PATH ? Narrow(windows) : std::string("?"));
    for (const char16_t* variable : {u"ProgramFiles", u"ProgramFiles(x86)"}) {
        WCHAR folder[MAX_PATH];
        const DWORD n = GetEnvironmentVariableW(variable, folder, MAX_PATH);
        if (n && n < MAX_PATH) out << "; " << Narrow(folder);
    }
    out << "\n";
    const bool isVirtual = ctx.Machine()->Clock().IsVirtual();
    out << "Clock:      " << (isVirtual ? "virtual" : "real") << ", " << OffsetText(OffsetMinutes(*ctx.Machine()), isVirtual)
        << "\n";
    out << "Root:       " << ctx.Machine()->Root().string() << "\n";
    PrintShareFaults(ctx);
    PrintHolds(ctx);
    return 0;
}

std::filesystem::path ConfigFile(CToolContext& ctx) {
    return ctx.Root() / "machine.ini";
}

// machine.ini of an existing machine (RunCommand refuses a root without one).
bool LoadConfig(CToolContext& ctx, const std::string& verb, core::CMachineConfig& cfg) {
    auto file = ConfigFile(ctx);
    if (DWORD rc = cfg.Load(file)) {
        Failed(ctx, "config " + verb + ": cannot read " + file.string(), rc);
        return false;
    }
    return true;
}

int ConfigGet(CToolContext& ctx, const CArgs& a) {
    core::CMachineConfig cfg;
    if (!LoadConfig(ctx, "get", cfg)) return 1;
    ctx.Out() << cfg.Get(a[0], a[1]) << "\n";
    return 0;
}

int ConfigSet(CToolContext& ctx, const CArgs& a) {
    core::CMachineConfig cfg;
    if (!LoadConfig(ctx, "set", cfg)) return 1;
    cfg.Set(a[0], a[1], a[2]);
    if (ctx.IsBooted()) ctx.Machine()->Config().Set(a[0], a[1], a[2]);
    if (DWORD rc = cfg.Save(ConfigFile(ctx)))
        return Failed(ctx, "config set: cannot write " + ConfigFile(ctx).string(), rc);
    return 0;
}

int ConfigShow(CToolContext& ctx, const CArgs&) {
    core::CMachineConfig cfg;
    if (!LoadConfig(ctx, "show", cfg)) return 1;
    ctx.Out() << cfg.Text();
    return 0;
}

// Each step's woken threads get this long (real time) to wait again before the next step.
constexpr DWORD kStepGraceMs = 2000;

int Advance(CToolContext& ctx, const CArgs& a) {
    // Whole seconds that still fit the clock's millisecond count.
    unsigned long long seconds = 0, step = 0;
    if (!core::ParseUnsignedNumber(a[0], 0xFFFFFFFFFFFFFFFFull / 1000, seconds))
        return Usage(ctx, "advance", "'" + a[0] + "' is not a whole number of seconds");
    if (a.Has("--step") && (!core::ParseUnsignedNumber(a.Value("--step"), 0xFFFFFFFFull, step) || step == 0))
        return Usage(ctx, "advance", "--step wants milliseconds (1 or more), not '" + a.Value("--step") + "'");
    if (!ctx.Machine()) return 1;
    if (!ctx.Machine()->Clock().IsVirtual()) {
        ctx.Err() << "advance: the machine runs on the real clock (create it with --virtual-clock)\n";
        return 1;
    }
    if (step)
        ctx.Machine()->Clock().AdvanceInSteps(static_cast<LONGLONG>(seconds) * core::k100nsPerSecond,
                                              static_cast<LONGLONG>(step) * core::k100nsPerMs, kStepGraceMs);
    else
        ctx.Machine()->Clock().AdvanceMs(seconds * 1000);
    // Kept at once: a machine killed later still resumes past the time it reached.
    if (int e = ctx.Machine()->SaveVirtualClock())
        ctx.Err() << "advance: the clock's time could not be kept in the root (error " << e << ")\n";
    return 0;
}

// The offset is written to machine.ini and taken at boot: a timed wait under way measures its
// deadline on the clock, so moving the clock under it would cut it short or stretch it.
int ClockOffset(CToolContext& ctx, const CArgs& a) {
    const std::string& text = a[0];
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
    unsigned long long n = 0;
    if (!core::ParseUnsignedNumber(digits, static_cast<unsigned long long>(core::kMaxClockOffsetMinutes), n))
        return Usage(ctx, "clock offset",
                     "'" + text + "' is not a number of minutes from -" + std::to_string(core::kMaxClockOffsetMinutes) +
                         " to +" + std::to_string(core::kMaxClockOffsetMinutes));
    const long long minutes = negative ? -static_cast<long long>(n) : static_cast<long long>(n);
    core::CMachineConfig cfg;
    if (DWORD rc = cfg.Load(ConfigFile(ctx)))
        return Failed(ctx, "clock offset: cannot read " + ConfigFile(ctx).string(), rc);
    cfg.Set("machine", "ClockOffsetMinutes", std::to_string(minutes));
    if (DWORD rc = cfg.Save(ConfigFile(ctx)))
        return Failed(ctx, "clock offset: cannot write " + ConfigFile(ctx).string(), rc);
    ctx.Out() << "the machine's clock runs " << OffsetText(minutes, cfg.VirtualClock()) << " from its next boot";
    if (ctx.IsBooted()) {
        ctx.Machine()->Config().Set("machine", "ClockOffsetMinutes", std::to_string(minutes));
        ctx.Out() << " (it runs " << OffsetText(OffsetMinutes(*ctx.Machine()), ctx.Machine()->Clock().IsVirtual())
                  << " until then)";
    }
    ctx.Out() << "\n";
    return 0;
}

int Run(CToolContext& ctx, const CArgs& a) {
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    core::ProcessParams params;
    params.imagePath = Wide(a[0]);
    std::u16string cmd = u"\"" + params.imagePath + u"\"";
    for (size_t i = 1; i < a.size(); ++i) cmd += u" \"" + Wide(a[i]) + u"\"";
    params.commandLine = cmd;
    params.parentId = ctx.ToolProcess()->Id();
    DWORD error = 0;
    auto process = core::LaunchProgram(*m, params, &error);
    if (!process) return Failed(ctx, "run: cannot start " + a[0], error);
    core::WaitObjects({process}, false, INFINITE);
    return static_cast<int>(process->m_exitCode);
}

}  // namespace

KAV_TOOL_COMMAND(create, {"create",
                          "create or reconfigure the machine at --root, then boot it",
                          {{"",
                            "",
                            {{"--name", "NAME", "computer name (PC1 when new)"},
                             {"--domain", "DNS", "DNS domain the machine is joined to"},
                             {"--netbios-domain", "NAME", "NetBIOS name of that domain"},
                             {"--os", "MAJOR.MINOR[.BUILD]", "Windows version the machine reports"},
                             {"--server", "", "a server rather than a workstation"},
                             {"--virtual-clock", "", "time moves only with `advance`"}},
                            "",
                            "create --name PC1 --virtual-clock",
                            Create}}});
KAV_TOOL_COMMAND(info, {"info", "show the machine's facts", {{"", "", {}, "", "info", Info}}});
KAV_TOOL_COMMAND(
    config,
    {"config",
     "read or change machine.ini",
     {{"get", "SECTION KEY", {}, "print one setting", "config get machine ComputerName", ConfigGet},
      {"set", "SECTION KEY VALUE", {}, "change one setting", "config set machine Clock virtual", ConfigSet},
      {"show", "", {}, "print the whole file", "config show", ConfigShow}}});
KAV_TOOL_COMMAND(advance,
                 {"advance",
                  "move a virtual clock forward",
                  {{"",
                    "SECONDS",
                    {{"--step", "MS", "move in steps of MS, each once the threads it woke wait again"}},
                    "whole seconds, decimal or 0x hex; a machine kept up by `boot` takes it even while another "
                    "command runs there (a logoff waiting on a lock)",
                    "advance 90 --step 500",
                    Advance}}});
KAV_TOOL_COMMAND(clock,
                 {"clock",
                  "set how far the machine's clock runs from the host's",
                  {{"offset",
                    "MINUTES",
                    {},
                    "the time of day runs MINUTES ahead of the host (-MINUTES: behind; 0: on time) from the "
                    "machine's next boot; file times, registry times and the service's clocks all follow it",
                    "clock offset +90",
                    ClockOffset}}});
KAV_TOOL_COMMAND(run, {"run",
                       "run a project program inside the machine; its exit code is the result",
                       {{"",
                         "PROGRAM [ARGS...]",
                         {},
                         "PROGRAM is a Windows path; ARGS go to it untouched",
                         "run C:\\Tools\\probe.exe --verbose",
                         Run,
                         true}}});

}  // namespace kav::tool
