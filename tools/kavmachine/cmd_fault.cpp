// Faults armed on a running machine, so that a script can show how the programs in it behave
// when a disk call fails midway (a full disk while copying, a move refused), the machine's process
// is killed at a chosen disk change, a share goes away and comes back, or a share answers slowly.
// Host faults live in the machine's fault plan (core/faultplan.h), the share switches in its file
// system (files/faults.h), until `fault clear` or the shutdown; a machine run by a host keeps them
// across the commands sent to it.
#include <cerrno>

#include "boot/boot.h"
#include "core/faultplan.h"
#include "core/machineconfig.h"
#include "files/faults.h"
#include "tool.h"

namespace kav::tool {
namespace {

using core::HostOp;

struct OpName {
    const char* name;
    HostOp op;
};
const OpName kOps[] = {
    {"open", HostOp::Open},         {"stat", HostOp::Stat},           {"read", HostOp::Read},
    {"write", HostOp::Write},       {"truncate", HostOp::Truncate},   {"sync", HostOp::Sync},
    {"settimes", HostOp::SetTimes}, {"getxattr", HostOp::GetXattr},   {"setxattr", HostOp::SetXattr},
    {"mkdir", HostOp::MakeDir},     {"rmdir", HostOp::RemoveDir},     {"unlink", HostOp::Unlink},
    {"rename", HostOp::Rename},     {"readlink", HostOp::ReadLink},   {"symlink", HostOp::MakeSymlink},
    {"list", HostOp::List},         {"copydata", HostOp::CopyData},   {"lock", HostOp::Lock},
    {"setmode", HostOp::SetMode},   {"change", HostOp::AnyMutation},
};

struct ErrnoName {
    const char* name;
    int value;
};
// The failures a disk gives that programs must survive; the platform maps each to its Win32 code.
const ErrnoName kErrnos[] = {
    {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EACCES", EACCES}, {"EPERM", EPERM},   {"EIO", EIO},
    {"EROFS", EROFS},   {"EBUSY", EBUSY},   {"ENOENT", ENOENT}, {"EEXIST", EEXIST}, {"ENOTEMPTY", ENOTEMPTY},
};

std::string Names(const char* const* first, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += (i ? ", " : "") + std::string(first[i]);
    return s;
}

std::string OpNames() {
    std::vector<const char*> names;
    for (const auto& o : kOps) names.push_back(o.name);
    return Names(names.data(), names.size());
}

std::string ErrnoNames() {
    std::vector<const char*> names;
    for (const auto& e : kErrnos) names.push_back(e.name);
    return Names(names.data(), names.size());
}

int Fail(CToolContext& ctx, const CArgs& a) {
    const OpName* op = nullptr;
    for (const auto& o : kOps)
        if (a[0] == o.name) op = &o;
    if (!op) return Usage(ctx, "fault fail", "'" + a[0] + "' is not a host call (" + OpNames() + ")");
    const ErrnoName* err = nullptr;
    for (const auto& e : kErrnos)
        if (a[2] == e.name) err = &e;
    if (!err) return Usage(ctx, "fault fail", "'" + a[2] + "' is not an error (" + ErrnoNames() + ")");
    unsigned long long times = 0;
    if (a.Has("--times") && (!core::ParseUnsignedNumber(a.Value("--times"), 1u << 30, times) || times == 0))
        return Usage(ctx, "fault fail", "'" + a.Value("--times") + "' is not a number of failures (1 or more)");
    // "\*" at the end names the folder and everything below it; otherwise the object alone.
    std::u16string path = Wide(a[1]);
    const bool below = path.size() > 2 && path.compare(path.size() - 2, 2, u"\\*") == 0;
    if (below) path.resize(path.size() - 2);
    if (path.find(u'*') != std::u16string::npos)
        return Usage(ctx, "fault fail", "'" + a[1] + "': only a final \\* is a pattern");

    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    std::string host;
    DWORD rc = ERROR_SUCCESS;
    if (!m->Paths().ToHostPath(path, host, &rc)) return Failed(ctx, "fault fail " + a[1], rc);
    std::shared_ptr<core::CFaultPlan> plan = m->Faults();
    if (!plan) plan = std::make_shared<core::CFaultPlan>();
    plan->FailAt(op->op, path, err->value, below, times);
    // Installing again maps the new fault's path; the calls counted so far stay counted.
    m->InstallFaults(plan);
    ctx.Out() << "fault armed: " << op->name << " " << a[1] << " " << err->name;
    if (times) ctx.Out() << " (" << times << (times == 1 ? " time)" : " times)");
    ctx.Out() << "\n";
    return 0;
}

const OpName* FindOp(const std::string& name) {
    for (const auto& o : kOps)
        if (name == o.name) return &o;
    return nullptr;
}

// The plan the machine runs with, made on first use; installing it again maps new paths.
std::shared_ptr<core::CFaultPlan> PlanOf(core::CMachine& m) {
    std::shared_ptr<core::CFaultPlan> plan = m.Faults();
    return plan ? plan : std::make_shared<core::CFaultPlan>();
}

// The object a kill counts under: a Windows path the machine maps, or anywhere.
bool KillPath(CToolContext& ctx, const CArgs& a, size_t at, std::u16string& path, int& rc) {
    if (a.size() <= at) return true;
    path = Wide(a[at]);
    std::string host;
    DWORD error = ERROR_SUCCESS;
    if (ctx.Machine()->Paths().ToHostPath(path, host, &error)) return true;
    rc = Failed(ctx, "fault kill " + a[at], error);
    return false;
}

int Kill(CToolContext& ctx, const CArgs& a) {
    const OpName* op = FindOp(a[0]);
    if (!op) return Usage(ctx, "fault kill", "'" + a[0] + "' is not a host call (" + OpNames() + ")");
    unsigned long long n = 0;
    if (!core::ParseUnsignedNumber(a[1], ~0ull, n) || n == 0)
        return Usage(ctx, "fault kill", "'" + a[1] + "' is not a call number (1 or more)");
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    std::u16string path;
    int rc = 0;
    if (!KillPath(ctx, a, 2, path, rc)) return rc;
    std::shared_ptr<core::CFaultPlan> plan = PlanOf(*m);
    plan->BeforeUnder(op->op, path, n, [] { KillThisProcess(); });
    m->InstallFaults(plan);
    ctx.Out() << "fault armed: the machine's process is killed at " << op->name << " call " << n
              << (path.empty() ? std::string() : " under " + a[2]) << "\n";
    ctx.Out().flush();
    return 0;
}

int Count(CToolContext& ctx, const CArgs& a) {
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    std::shared_ptr<core::CFaultPlan> plan = m->Faults();
    const std::u16string path = a.size() > 0 ? Wide(a[0]) : std::u16string();
    ctx.Out() << (plan ? plan->CountUnder(path) : 0) << "\n";
    return 0;
}

int Clear(CToolContext& ctx, const CArgs&) {
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    m->InstallFaults(nullptr);
    if (files::IFileFaults* switches = files::FileFaults(*m)) switches->ClearAll();
    ctx.Out() << "faults cleared\n";
    return 0;
}

// A share (\\server\share) or drive (D:) of the machine, for the share switches.
int OnShare(CToolContext& ctx, const std::string& verb, const std::string& root,
            const std::function<DWORD(files::IFileFaults&, const std::u16string&)>& set) {
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    files::IFileFaults* switches = files::FileFaults(*m);
    if (!switches) return Failed(ctx, "fault " + verb + " " + root, ERROR_NOT_READY);
    if (DWORD rc = set(*switches, Wide(root))) return Failed(ctx, "fault " + verb + " " + root, rc);
    return 0;
}

int Unreachable(CToolContext& ctx, const CArgs& a) {
    int rc = OnShare(ctx, "unreachable", a[0], [](files::IFileFaults& f, const std::u16string& root) {
        return f.SetUnreachable(root, true);
    });
    if (rc == 0)
        ctx.Out() << a[0] << " is unreachable: calls by path fail with 53, I/O on files open there with 64\n";
    return rc;
}

int Reachable(CToolContext& ctx, const CArgs& a) {
    int rc = OnShare(ctx, "reachable", a[0], [](files::IFileFaults& f, const std::u16string& root) {
        return f.SetUnreachable(root, false);
    });
    if (rc == 0) ctx.Out() << a[0] << " is reachable\n";
    return rc;
}

// A delay in milliseconds of machine time: a day at most, a longer one is a typing mistake.
bool ParseDelay(const std::string& text, DWORD& out) {
    unsigned long long n = 0;
    if (!core::ParseUnsignedNumber(text, 24ull * 3600 * 1000, n)) return false;
    out = static_cast<DWORD>(n);
    return true;
}

int Slow(CToolContext& ctx, const CArgs& a) {
    if (!a.Has("--per-open") && !a.Has("--per-read"))
        return Usage(ctx, "fault slow", "give --per-open MS, --per-read MS or both (0 turns a delay off)");
    DWORD open = 0, read = 0;
    for (const auto& [option, value] : {std::pair{"--per-open", &open}, std::pair{"--per-read", &read}})
        if (a.Has(option) && !ParseDelay(a.Value(option), *value))
            return Usage(ctx, "fault slow",
                         std::string(option) + " wants milliseconds (0 to 86400000), not '" + a.Value(option) + "'");
    int rc = OnShare(ctx, "slow", a[0], [&](files::IFileFaults& f, const std::u16string& root) {
        return f.SetDelays(root, open, read);
    });
    if (rc != 0) return rc;
    if (!open && !read)
        ctx.Out() << a[0] << " answers at once\n";
    else
        ctx.Out() << a[0] << " is slow: " << open << " ms per call by path, " << read
                  << " ms per read (machine time)\n";
    return 0;
}

}  // namespace

void PrintShareFaults(CToolContext& ctx) {
    files::IFileFaults* switches = ctx.Machine() ? files::FileFaults(*ctx.Machine()) : nullptr;
    if (!switches) return;
    for (const files::VolumeFaults& f : switches->FaultsInForce()) {
        std::string state;
        auto add = [&](const std::string& part) { state += (state.empty() ? "" : ", ") + part; };
        if (f.unreachable) add("unreachable");
        if (f.full) add("full");
        if (f.perPathCallMs || f.perReadMs)
            add("slow: " + std::to_string(f.perPathCallMs) + " ms per call by path, " + std::to_string(f.perReadMs) +
                " ms per read (machine time)");
        if (f.slowMs) add(std::to_string(f.slowMs) + " ms per call (real time)");
        ctx.Out() << "Fault:      " << Narrow(f.root) << " " << state << "\n";
    }
}

KAV_TOOL_COMMAND(fault,
                 {"fault",
                  "make host calls fail or the machine die at one, or a share unreachable or slow, until cleared or shut down",
                  {{"fail",
                    "OP PATH ERROR",
                    {{"--times", "N", "only the first N matching calls fail"}},
                    "OP: open, write, rename, unlink, mkdir, copydata, change (any disk change), ...; PATH: the "
                    "object, or with a final \\* the folder and everything below it; ERROR: ENOSPC, EACCES, EIO, ...",
                    "fault fail rename C:\\Users\\alice EACCES --times 1",
                    Fail},
                   {"unreachable",
                    "SHARE",
                    {},
                    "make a share (\\\\server\\share) or drive (D:) unreachable while the machine runs: calls by path "
                    "there fail with 53, I/O on files already open there with 64",
                    "fault unreachable \\\\store\\profiles$",
                    Unreachable},
                   {"reachable", "SHARE", {}, "make the share reachable again", "fault reachable \\\\store\\profiles$",
                    Reachable},
                   {"slow",
                    "SHARE",
                    {{"--per-open", "MS", "each call that names a path there (an open, a query, a listing) waits MS"},
                     {"--per-read", "MS", "each read of a file's data there (a read, a copy's chunk, a clone) waits MS"}},
                    "delay the share's calls in machine time (a virtual clock's delays end as `advance` moves it); "
                    "0 turns a delay off",
                    "fault slow \\\\store\\profiles$ --per-read 300000",
                    Slow},
                   {"kill",
                    "OP N [PATH]",
                    {},
                    "end the machine's process at once, as a kill would (SIGKILL), just before "
                    "its N-th OP call from now on PATH or below it (anywhere without PATH); OP "
                    "as for fail (change: any disk change)",
                    "fault kill change 40 \\\\store\\profiles$\\alice\\KAV_Profile",
                    Kill},
                   {"count",
                    "[PATH]",
                    {},
                    "how many calls the kills armed on PATH (as written there; none: anywhere) "
                    "have counted",
                    "fault count \\\\store\\profiles$\\alice\\KAV_Profile",
                    Count},
                   {"clear", "", {}, "take every fault away, the share switches too", "fault clear", Clear}}});

}  // namespace kav::tool
