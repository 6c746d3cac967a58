// Host faults armed on a running machine, so that a script can show how the programs in it
// behave when a disk call fails midway (a full disk while copying, a move refused), or when the
// machine's process is killed at a chosen disk change. The faults live in the machine's fault
// plan (core/faultplan.h) until `fault clear` or the shutdown; a machine run by a host keeps them
// across the commands sent to it.
#include <cerrno>

#include "boot/boot.h"
#include "core/faultplan.h"
#include "core/machineconfig.h"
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
    ctx.Out() << "faults cleared\n";
    return 0;
}

}  // namespace

KAV_TOOL_COMMAND(fault,
                 {"fault",
                  "make host calls of the running machine fail, until cleared or shut down",
                  {{"fail",
                    "OP PATH ERROR",
                    {{"--times", "N", "only the first N matching calls fail"}},
                    "OP: open, write, rename, unlink, mkdir, copydata, change (any disk change), ...; PATH: the "
                    "object, or with a final \\* the folder and everything below it; ERROR: ENOSPC, EACCES, EIO, ...",
                    "fault fail rename C:\\Users\\alice EACCES --times 1",
                    Fail},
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
                   {"clear", "", {}, "take every fault away", "fault clear", Clear}}});

}  // namespace kav::tool
