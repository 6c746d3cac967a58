// Host faults armed on a running machine, so that a script can show how the programs in it
// behave when a disk call fails midway (a full disk while copying, a move refused). The faults
// live in the machine's fault plan (core/faultplan.h) until `fault clear` or the shutdown; a
// machine run by a host keeps them across the commands sent to it.
#include <cerrno>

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
                   {"clear", "", {}, "take every fault away", "fault clear", Clear}}});

}  // namespace kav::tool
