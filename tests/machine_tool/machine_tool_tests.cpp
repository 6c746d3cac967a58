// The machine tool as an administrator uses it: every command refuses missing, extra, malformed
// and out-of-range arguments with a message and a non-zero exit (never an abort), every command
// has help with an example, scripts name their failing line, and local users can be managed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/machinetest.h"
#include "testing/toolrun.h"

namespace {

using Result = kav::testing::ToolResult;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One machine for the whole suite: the refusals below must not change it.
class MachineToolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new std::filesystem::path(kav::testing::MakeTempDir("tooltest"));
        Result r = Run("create --virtual-clock");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*s_dir);
        delete s_dir;
    }
    static Result Run(const std::string& args, const std::string& input = "") {
        return kav::testing::RunTool(KAV_MACHINE_TOOL, *s_dir / "pc", args, input);
    }
    static std::filesystem::path Dir() { return *s_dir; }

    static std::filesystem::path* s_dir;
};
std::filesystem::path* MachineToolTest::s_dir = nullptr;

struct BadUsage {
    const char* args;  // shell-quoted; @DIR@ is a host folder
    int status;        // 2: refused before acting, 1: the action failed
    const char* says;  // part of the message
};

void PrintTo(const BadUsage& c, std::ostream* os) {
    *os << c.args;
}

class BadUsageTest : public MachineToolTest, public ::testing::WithParamInterface<BadUsage> {};

TEST_P(BadUsageTest, RefusedWithAMessage) {
    std::string args = GetParam().args;
    for (size_t pos; (pos = args.find("@DIR@")) != std::string::npos;) args.replace(pos, 5, Dir().string());
    Result r = Run(args);
    EXPECT_EQ(r.status, GetParam().status) << args << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, GetParam().says)) << args << "\n" << r.out;
}

const std::string kLongName(257, 'n');

INSTANTIATE_TEST_SUITE_P(
    EveryCommand, BadUsageTest,
    ::testing::Values(
        // the command table itself
        BadUsage{"frobnicate", 2, "unknown command 'frobnicate'"},
        BadUsage{"help frobnicate", 2, "unknown command"},
        BadUsage{"reg", 2, "reg: missing what to do: one of query"},
        BadUsage{"policy", 2, "policy: missing what to do"}, BadUsage{"wmi", 2, "wmi: missing what to do"},
        BadUsage{"perf", 2, "perf: missing what to do"},
        BadUsage{"reg frob KEY", 2, "unknown subcommand 'frob'"},
        BadUsage{"terminal-service sideways", 2, "unknown subcommand"},
        BadUsage{"sessions extra", 2, "unexpected argument 'extra'"},
        BadUsage{"events a b", 2, "unexpected argument 'b'"},
        BadUsage{"info --verbose", 2, "unknown option --verbose"},
        // numbers
        BadUsage{"advance", 2, "advance: missing SECONDS"},
        BadUsage{"advance abc", 2, "'abc' is not a whole number"},
        BadUsage{"advance -5", 2, "is not a whole number"},
        BadUsage{"advance 1 2", 2, "unexpected argument '2'"},
        BadUsage{"advance 99999999999999999999", 2, "is not a whole number"},
        BadUsage{"logoff 4294967296", 2, "session id 4294967296 is out of range"},
        BadUsage{"runas 18446744073709551617 type 'C:\\x'", 2, "is out of range"},
        BadUsage{"kavservice wait-log text soon", 2, "'soon' is not a number of seconds"},
        BadUsage{"kavservice log --since yesterday", 2, "--since wants boot, not 'yesterday'"},
        BadUsage{"kavservice wait-log text 5 --since now", 2, "--since wants boot, not 'now'"},
        BadUsage{"kavservice log --since", 2, "--since"},
        BadUsage{"create --os abc", 2, "--os wants MAJOR.MINOR"},
        BadUsage{"create --os 10.0.99999999999", 2, "--os wants"},
        // registry
        BadUsage{"reg set 'HKLM\\SOFTWARE\\T' v REG_QWORD 18446744073709551616", 2, "is not REG_QWORD data"},
        BadUsage{"reg set 'HKLM\\SOFTWARE\\T' v REG_DWORD 0x100000000", 2, "is not REG_DWORD data"},
        BadUsage{"reg set 'HKLM\\SOFTWARE\\T' v REG_DWORD -1", 2, "is not REG_DWORD data"},
        BadUsage{"reg set 'HKLM\\SOFTWARE\\T' v REG_BINARY 0G", 2, "is not REG_BINARY data"},
        BadUsage{"reg set 'HKLM\\SOFTWARE\\T' v REG_WHATEVER 1", 2, "unknown value type"},
        BadUsage{"reg set 'HKLM\\SOFTWARE\\T' v REG_SZ", 2, "reg set: missing DATA"},
        BadUsage{"reg query 'NOWHERE\\X'", 2, "does not start with a root key"},
        BadUsage{"reg query 'HKLM\\SOFTWARE\\NoSuchKey'", 1,
                 "reg query HKLM\\SOFTWARE\\NoSuchKey: error 2 (The system cannot find the file specified.)"},
        BadUsage{"reg import '@DIR@'", 2, "is a folder, not a .reg file"},
        BadUsage{"reg import '@DIR@/none.reg'", 1, "none.reg: error 2"},
        BadUsage{"policy set machine K V REG_DWORD 4294967296", 2, "is not a REG_DWORD number"},
        BadUsage{"policy apply sideways", 2, "apply 'machine' or 'user USER'"},
        BadUsage{"policy apply machine extra", 2, "unexpected argument 'extra'"},
        // scripts
        BadUsage{"script '@DIR@'", 2, "is a folder, not a script file"},
        BadUsage{"script '@DIR@/none.kav'", 2, "no such file"}, BadUsage{"script", 2, "script: missing FILE"},
        // users and sessions
        BadUsage{"user add", 2, "user add: missing NAME"}, BadUsage{"user add alice", 2, "missing PASSWORD"},
        BadUsage{"user add alice pw extra", 2, "unexpected argument 'extra'"},
        BadUsage{"user add alice pw --admn", 2, "unknown option --admn"},
        BadUsage{"user add .. pw", 2, "only periods and spaces"},
        BadUsage{"user add 'con' pw", 2, "a device name"},
        BadUsage{"user add LPT1.txt pw", 2, "a device name"},
        BadUsage{"user add \"$(printf 'a\\001b')\" pw", 2, "control character"},
        BadUsage{"user add 'a*b' pw", 2, "holds one of"},
        BadUsage{"user add \"$(printf 'ok\\377')\" pw", 2, "argument 1 is not valid UTF-8 text"},
        BadUsage{"reg set 'HKLM\\SOFTWARE\\T' v REG_SZ \"$(printf '\\355\\240\\200')\"", 2,
                 "argument 4 is not valid UTF-8"},
        BadUsage{"user delete nobody", 1,
                 "user delete nobody: error 2221 (The user name could not be found.)"},
        BadUsage{"user delete Administrator", 1, "error 1371"},
        BadUsage{"user leave Guest Administrators", 1, "error 1377"},
        BadUsage{"user join Guest NoSuchGroup", 1, "error 2220"},
        BadUsage{"logon alice pw --remote", 2, "option --remote needs CLIENT"},
        BadUsage{"logon alice pw --remote A --ica B", 2, "not both"},
        BadUsage{"logon nobody wrong", 1, "logon nobody: error 1326"},
        BadUsage{"runas alice", 2, "missing COMMAND"},
        BadUsage{"runas alice write 'C:\\x'", 2, "missing arguments"},
        BadUsage{"runas alice type a b", 2, "unexpected argument 'b'"},
        BadUsage{"runas alice grant 'C:\\x' S-1-5-18", 2, "missing arguments"},
        BadUsage{"runas alice grant 'C:\\x' S-1-5-18 lots", 2, "'lots' is not an access mask"},
        BadUsage{"runas alice acl 'C:\\x' more", 2, "unexpected argument 'more'"},
        BadUsage{"runas alice reg", 2, "missing arguments"},
        BadUsage{"hold at-logoff alice", 2, "missing PATH"},
        BadUsage{"hold at-logoff nobody 'C:\\x'", 1, "hold at-logoff nobody: error 1312"},
        BadUsage{"hold release 'C:\\x'", 1, "hold release C:\\x: error 1168"},
        BadUsage{"hold open", 2, "hold open: missing PATH"},
        BadUsage{"hold open 'C:\\x' --access bogus", 2, "--access wants read, write, delete, all or a mask"},
        BadUsage{"hold open 'C:\\x' --access read,,write", 2, "--access wants"},
        BadUsage{"hold open 'C:\\x' --share sometimes", 2, "--share wants none, read, write, delete"},
        BadUsage{"hold open 'C:\\nowhere\\x' --create", 1, "hold open C:\\nowhere\\x: error 3"},
        BadUsage{"hold open 'C:\\x' --as nobody", 1, "hold open C:\\x --as nobody: error 1312"},
        BadUsage{"hold hive nobody", 1, "hold hive nobody: error 1312"},
        BadUsage{"domain-user add", 2, "domain-user add: missing NAME"},
        BadUsage{"domain-user add 'a*b' pw", 2, "holds one of"},
        BadUsage{"domain-user add bob pw --rid 12", 2, "'12' is not a RID"},
        BadUsage{"domain-user add bob pw --rid 0x100000000", 2, "is not a RID"},
        BadUsage{"domain-user add bob pw --directory '@DIR@/dir'", 1, "not joined to a domain"},
        // services, programs, configuration
        BadUsage{"service", 2, "missing what to do"},
        BadUsage{"service install Svc", 2, "missing IMAGE_PATH"},
        BadUsage{"service install Svc img --auto --disabled", 2, "give one of"},
        BadUsage{"service install Svc img --account", 2, "option --account needs ACCOUNT"},
        BadUsage{"service query NoSuchSvc", 1, "service query NoSuchSvc: error 1060"},
        BadUsage{"program add relative.exe /bin/true", 2, "is not a full Windows file path"},
        BadUsage{"config get machine", 2, "missing KEY"}, BadUsage{"run", 2, "missing PROGRAM"},
        BadUsage{"wmi query 'root\\cimv2' 'SELECT * FROM Win32_NoSuchClass'", 1,
                 "0x80041010 (Invalid class)"},
        // host faults and security
        BadUsage{"fault fail explode 'C:\\x' EIO", 2, "'explode' is not a host call (open, "},
        BadUsage{"fault fail rename 'C:\\x' EWHATEVER", 2, "'EWHATEVER' is not an error (ENOSPC, "},
        BadUsage{"fault fail rename 'C:\\x' EIO --times 0", 2, "'0' is not a number of failures"},
        BadUsage{"fault fail rename 'C:\\x' EIO --times many", 2, "'many' is not a number of failures"},
        BadUsage{"fault fail rename 'C:\\a*\\b' EIO", 2, "only a final \\* is a pattern"},
        BadUsage{"fault fail rename 'Q:\\x' EIO", 1, "fault fail Q:\\x: error 3"},
        BadUsage{"fault unreachable '\\\\nohost\\x'", 1, "fault unreachable \\\\nohost\\x: error 67"},
        BadUsage{"fault reachable 'Q:'", 1, "fault reachable Q:: error 67"},
        BadUsage{"fault slow '\\\\nohost\\x' --per-read 5", 1, "error 67"},
        BadUsage{"fault slow 'C:'", 2, "give --per-open MS, --per-read MS or both"},
        BadUsage{"fault slow 'C:' --per-read soon", 2, "--per-read wants milliseconds (0 to 86400000), not 'soon'"},
        BadUsage{"fault slow 'C:' --per-open 86400001", 2, "--per-open wants milliseconds"},
        BadUsage{"clock offset", 2, "clock offset: missing MINUTES"},
        BadUsage{"clock offset ahead", 2, "'ahead' is not a number of minutes from -527040 to +527040"},
        BadUsage{"clock offset 527041", 2, "is not a number of minutes"},
        BadUsage{"clock offset +-5", 2, "is not a number of minutes"},
        BadUsage{"advance 5 --step 0", 2, "--step wants milliseconds (1 or more), not '0'"},
        BadUsage{"security show 'C:\\NoSuchFile'", 1, "security show C:\\NoSuchFile: error 2"},
        BadUsage{"security show 'HKLM\\SOFTWARE\\NoSuchKey'", 1, "error 2"},
        BadUsage{"security grant 'C:\\Users' S-1-5-11", 2, "missing MASK"},
        BadUsage{"security grant 'C:\\Users' S-1-5-11 lots", 2, "'lots' is not an access mask"},
        BadUsage{"security grant 'C:\\Users' S-1-5-11 0", 2, "'0' is not an access mask"},
        BadUsage{"security grant 'C:\\Users' not-a-sid 0x1", 1, "security grant not-a-sid: error 1337"},
        // event filters
        BadUsage{"events --id abc", 2, "--id wants an event id"},
        BadUsage{"events --type loud", 2, "--type wants error"},
        BadUsage{"events --since yesterday", 2, "--since wants boot or a UTC time"},
        BadUsage{"events --since 2026-02-30", 2, "--since wants"},
        BadUsage{"events --log Security", 2, "--log wants"},
        BadUsage{"events Src --source Src", 2, "give the source once"}));

TEST_F(MachineToolTest, LongUserNameRefused) {
    Result r = Run("user add " + kLongName + " pw");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, "longer than 256 characters")) << r.out;
    // A name of the longest allowed length is a user like any other.
    r = Run("user add " + kLongName.substr(1) + " pw");
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(MachineToolTest, OptionsAfterThePasswordAreOptions) {
    Result r = Run("user add opal S3cret --admin");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "user opal created (administrator)")) << r.out;
    r = Run("script -", "logon opal S3cret --remote LAPTOP7\nsessions\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "logged on in session")) << r.out;
    EXPECT_TRUE(Contains(r.out, "LAPTOP7")) << r.out;
    // "--" ends the options: a password may start with dashes.
    ASSERT_EQ(Run("user add dash -- --pw").status, 0);
    EXPECT_EQ(Run("script -", "logon dash -- --pw\n").status, 0);
}

TEST_F(MachineToolTest, EveryCommandHasHelpWithAnExample) {
    Result all = Run("help");
    ASSERT_EQ(all.status, 0) << all.out;
    std::set<std::string> names;
    std::istringstream lines(all.out.substr(all.out.find("commands:")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line))
        if (line.size() > 2) names.insert(line.substr(2, line.find(' ', 2) - 2));
    for (const char* expected :
         {"reg", "user", "logon", "advance", "wmi", "perf", "policy", "script", "service", "hold", "fault", "clock"})
        EXPECT_TRUE(names.count(expected)) << expected << " missing from\n" << all.out;
    // Both spellings of every command's help in two scripts (a tool process per request would
    // make this the slowest test under the sanitizers): each answer follows its echoed line.
    std::string helpScript, dashScript;
    for (const auto& name : names) {
        helpScript += "help " + name + "\n";
        dashScript += name + " --help\n";
    }
    Result help = Run("script -", helpScript);
    Result dash = Run("script -", dashScript);
    ASSERT_EQ(help.status, 0) << help.out;
    ASSERT_EQ(dash.status, 0) << dash.out;
    auto answers = [](const std::string& out) {
        std::vector<std::string> parts;
        for (size_t at = out.find("> "); at != std::string::npos;) {
            size_t body = out.find('\n', at) + 1;
            size_t next = out.find("\n> ", body);
            parts.push_back(out.substr(body, next == std::string::npos ? std::string::npos : next + 1 - body));
            at = next == std::string::npos ? next : next + 1;
        }
        return parts;
    };
    std::vector<std::string> h = answers(help.out), d = answers(dash.out);
    ASSERT_EQ(h.size(), names.size()) << help.out;
    ASSERT_EQ(d.size(), names.size()) << dash.out;
    size_t i = 0;
    for (const auto& name : names) {
        EXPECT_TRUE(Contains(h[i], "usage:")) << name << "\n" << h[i];
        EXPECT_TRUE(Contains(h[i], "example: kavmachine")) << name << "\n" << h[i];
        EXPECT_EQ(d[i], h[i]) << name;
        ++i;
    }
    // Options are listed with what they take.
    Result logon = Run("help logon");
    EXPECT_TRUE(Contains(logon.out, "--remote CLIENT")) << logon.out;
    // The administrator's fault verbs, each with what it takes.
    const struct {
        const char* command;
        std::vector<const char*> lines;
    } verbs[] = {
        {"hold", {"hold open PATH [OPTIONS]", "--share LIST", "--as USER", "--create", "hold hive USER", "hold release"}},
        {"fault", {"fault unreachable SHARE", "fault reachable SHARE", "fault slow SHARE [--per-open MS] [--per-read MS]"}},
        {"clock", {"clock offset MINUTES"}},
        {"advance", {"advance SECONDS [--step MS]"}},
    };
    for (const auto& v : verbs) {
        Result r = Run(std::string("help ") + v.command);
        for (const char* line : v.lines) EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
    }
}

TEST_F(MachineToolTest, ScriptsSkipTheByteOrderMarkAndNameTheFailingLine) {
    auto script = Dir() / "bom.kav";
    std::ofstream(script, std::ios::binary) << "\xEF\xBB\xBFinfo\n# a comment\nadvance nope\ninfo\n";
    Result r = Run("script '" + script.string() + "'");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, "Computer:")) << r.out;  // the first line ran despite the mark
    EXPECT_TRUE(Contains(r.out, script.string() + ":3: command failed with exit code 2: advance nope"))
        << r.out;

    std::ofstream(script, std::ios::binary) << "info\nuser add \"half pw\n";
    r = Run("script '" + script.string() + "'");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, script.string() + ":2: unbalanced quote")) << r.out;

    // A NUL in a name can only come from a file; it is refused like any control character.
    r = Run("script -", std::string("user add a\0b pw\n", 15));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, "control character")) << r.out;
    EXPECT_TRUE(Contains(r.out, "<stdin>:1:")) << r.out;
}

TEST_F(MachineToolTest, UsersListDeletePasswordAndGroups) {
    ASSERT_EQ(Run("user add carol First1").status, 0);
    Result r = Run("user list");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "carol               enabled   Users")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Guest               disabled")) << r.out;

    ASSERT_EQ(Run("user join carol Administrators").status, 0);
    r = Run("user list");
    EXPECT_TRUE(Contains(r.out, "carol               enabled   Users,Administrators") ||
                Contains(r.out, "carol               enabled   Administrators,Users"))
        << r.out;
    EXPECT_TRUE(Contains(Run("user join carol Administrators").out, "error 1378"));  // already a member
    EXPECT_TRUE(Contains(Run("user add CAROL other").out,
                         "user add CAROL: error 2224 (The account already exists.)"));
    ASSERT_EQ(Run("user leave carol Administrators").status, 0);
    r = Run("user list");
    EXPECT_TRUE(Contains(r.out, "carol               enabled   Users\n")) << r.out;

    ASSERT_EQ(Run("user password carol Second2").status, 0);
    r = Run("script -", "logon carol First1\n");
    EXPECT_TRUE(Contains(r.out, "error 1326")) << r.out;
    r = Run("script -", "logon carol Second2\nlogoff carol\n");
    EXPECT_EQ(r.status, 0) << r.out;

    ASSERT_EQ(Run("user delete carol").status, 0);
    EXPECT_FALSE(Contains(Run("user list").out, "carol"));
    EXPECT_TRUE(Contains(Run("logon carol Second2").out, "error 1326"));
}

// Two machines of one domain share the directory one of them started: a user added on either
// logs on at both, and names and RIDs stay unique across them.
TEST(MachineToolDomain, DirectoryUsersAreSharedByTheDomainsMachines) {
    auto dir = kav::testing::MakeTempDir("domainuser");
    auto run = [&](const char* pc, const std::string& args, const std::string& input = "") {
        return kav::testing::RunTool(KAV_MACHINE_TOOL, dir / pc, args, input);
    };
    for (const char* pc : {"PC1", "PC2"})
        ASSERT_EQ(run(pc, std::string("create --virtual-clock --domain corp.example.test --name ") + pc).status, 0);
    Result r = run("PC1", "domain-user add bob Secret2 --directory '" + (dir / "directory").string() + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "machine joined to CORP (corp.example.test)")) << r.out;
    EXPECT_TRUE(Contains(r.out, "domain user CORP\\bob created (S-1-5-21-")) << r.out;
    r = run("PC2", "domain-user add carol Third3 --rid 1500 --directory '" + (dir / "directory").string() + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "-1500)")) << r.out;

    const struct {
        const char* pc;
        const char* args;
        int status;
        const char* says;
    } rows[] = {
        {"PC2", "domain-user add BOB other", 1, "domain-user add BOB: error 1316"},
        {"PC1", "domain-user add dave pw --rid 1500", 1, "error 183"},
        {"PC2", "logon CORP\\bob wrong", 1, "error 1326"},
    };
    for (const auto& row : rows) {
        r = run(row.pc, row.args);
        EXPECT_EQ(r.status, row.status) << row.args << "\n" << r.out;
        EXPECT_TRUE(Contains(r.out, row.says)) << row.args << "\n" << r.out;
    }
    for (const char* pc : {"PC1", "PC2"}) {
        r = run(pc, "script -", "logon CORP\\bob Secret2\nlogoff bob\nlogon CORP\\carol Third3\nsessions\nlogoff carol\n");
        EXPECT_EQ(r.status, 0) << pc << "\n" << r.out;
        EXPECT_TRUE(Contains(r.out, "CORP\\carol")) << r.out;
    }
    // The next free RID follows the highest in use; passwords are never kept in clear.
    r = run("PC1", "domain-user add erin Fifth5");
    EXPECT_TRUE(Contains(r.out, "-1501)")) << r.out;
    std::ifstream in(dir / "directory" / "directory.ini");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(Contains(text.str(), "Secret2")) << text.str();
    EXPECT_TRUE(Contains(text.str(), "passwordHash=")) << text.str();
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

TEST_F(MachineToolTest, ColumnsStayAlignedWithNonAsciiNames) {
    ASSERT_EQ(Run("user add Jürgen pw").status, 0);
    Result r = Run("user list");
    // "Jürgen" is six characters and eight bytes; its state column starts where the others' do.
    EXPECT_TRUE(Contains(r.out, "Jürgen              enabled")) << r.out;
}

TEST_F(MachineToolTest, WmiAnswersServicesAndProfilesAndSelectsNames) {
    Result r = Run(
        "script -",
        "user add wendy pw\nlogon wendy pw\n"
        "service install Probe C:\\Tools\\probe.exe --disabled --display \"Probe Service\"\n"
        "wmi query root\\cimv2 \"SELECT Name FROM Win32_Service\"\n"
        "wmi query root\\cimv2 \"SELECT LocalPath, Loaded FROM Win32_UserProfile WHERE Special = FALSE\"\n"
        "wmi query root\\cimv2 \"SELECT * FROM Win32_Service WHERE Name = 'Probe'\"\n");
    ASSERT_EQ(r.status, 0) << r.out;
    // Only the names: no class header and no other property.
    EXPECT_TRUE(Contains(r.out, "FROM Win32_Service\"\nProbe\n> ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "C:\\Users\\wendy  TRUE\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Win32_Service\n  Name = Probe\n")) << r.out;
    for (const char* line :
         {"  DisplayName = Probe Service\n", "  State = Stopped\n", "  StartMode = Disabled\n",
          "  Started = FALSE\n", "  PathName = C:\\Tools\\probe.exe\n"})
        EXPECT_TRUE(Contains(r.out, line)) << line << r.out;
    // After logoff the profile is still listed, no longer loaded.
    r = Run(
        "wmi query root\\\\cimv2 'SELECT LocalPath, Loaded FROM Win32_UserProfile WHERE Special = FALSE'");
    EXPECT_TRUE(Contains(r.out, "C:\\Users\\wendy  FALSE\n")) << r.out;
}

// The service control manager's events go to the System log with their message text; filters
// take the source without case, the id, the type, the log and a time or this boot.
TEST(MachineToolEvents, SystemLogMessagesAndFilters) {
    auto dir = kav::testing::MakeTempDir("toolevents");
    auto run = [&](const std::string& args) {
        return kav::testing::RunTool(KAV_MACHINE_TOOL, dir / "pc", args);
    };
    ASSERT_EQ(run("create --virtual-clock").status, 0);
    // An automatic service whose image is missing fails at every boot, with a 7000 event.
    ASSERT_EQ(run("service install Broken 'C:\\nope.exe' --auto").status, 0);
    Result first = run("events --log System");
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_TRUE(Contains(first.out, "System #1 ")) << first.out;
    EXPECT_TRUE(Contains(first.out, "Error Service Control Manager 7000: \"Broken\"")) << first.out;
    EXPECT_TRUE(Contains(first.out, "\n    The Broken service failed to start due to the following error: "))
        << first.out;
    EXPECT_FALSE(Contains(run("events --log application").out, "Service Control Manager"));

    // This boot's events only: the first boot's records are left out.
    Result boot = run("events --since boot");
    ASSERT_EQ(boot.status, 0) << boot.out;
    EXPECT_TRUE(Contains(boot.out, "Service Control Manager 7000")) << boot.out;
    EXPECT_FALSE(Contains(boot.out, "System #1 ")) << boot.out;

    struct Filter {
        const char* args;
        bool listed;
    };
    const Filter filters[] = {{"events 'service control MANAGER'", true},
                              {"events --source 'Service Control Manager' --id 7000 --type ERROR", true},
                              {"events --id 7001", false},
                              {"events --type warning", false},
                              {"events --source KavService", false},
                              {"events --since 2020-01-01", true},
                              {"events --since 2099-01-01T00:00:00Z", false}};
    for (const auto& f : filters) {
        Result r = run(f.args);
        EXPECT_EQ(r.status, 0) << f.args << "\n" << r.out;
        EXPECT_EQ(Contains(r.out, "Service Control Manager 7000"), f.listed) << f.args << "\n" << r.out;
    }
    std::filesystem::remove_all(dir);
}

// `create` where no machine folder can be, and `config` where there is no machine: a message
// naming the place, no abort, nothing written.
TEST(MachineToolCreate, RootThatCannotBeAFolder) {
    auto dir = kav::testing::MakeTempDir("toolcreate");
    std::ofstream(dir / "plain-file") << "not a folder\n";
    const std::string longName(300, 'x');  // over the host's 255-byte limit for one name
    struct Case {
        std::filesystem::path root;
        const char* command;
        int status;
        const char* says;
    };
    const Case cases[] = {{dir / "plain-file", "create", 1, "is a file, not a folder"},
                          {dir / longName / "pc", "create", 1, "longer than 255 bytes"},
                          {dir, "config set machine ComputerName PC9", 1, "no machine at"}};
    for (const auto& c : cases) {
        Result r = kav::testing::RunTool(KAV_MACHINE_TOOL, c.root, c.command);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(Contains(r.out, c.says)) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "machine.ini"));
    std::filesystem::remove_all(dir);
}

// A second tool on a machine another one holds: error 32 with its text and what it means.
TEST(MachineToolLock, HeldMachineIsNamed) {
    auto dir = kav::testing::MakeTempDir("toollock");
    const std::filesystem::path root = dir / "pc";
    ASSERT_EQ(kav::testing::RunTool(KAV_MACHINE_TOOL, root, "create").status, 0);
    // The holder boots on its first line and keeps the machine while its script input stays open.
    const auto holderOut = dir / "holder.txt";
    std::string cmd = std::string(KAV_MACHINE_TOOL) + " --root '" + root.string() + "' script - > '" +
                      holderOut.string() + "' 2>&1";
    FILE* holder = popen(cmd.c_str(), "w");
    ASSERT_NE(holder, nullptr);
    std::fputs("info\n", holder);
    std::fflush(holder);
    // Wait until it has booted: its answer to `info` is in its output.
    bool booted = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !booted && std::chrono::steady_clock::now() < deadline;) {
        std::ifstream in(holderOut);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        booted = Contains(text, "Computer:");
        if (!booted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Result second = booted ? kav::testing::RunTool(KAV_MACHINE_TOOL, root, "info") : Result{};
    pclose(holder);
    ASSERT_TRUE(booted);
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_TRUE(Contains(second.out, "cannot boot the machine at " + root.string() + ": error 32 (")) << second.out;
    EXPECT_TRUE(Contains(second.out, "another process holds this machine")) << second.out;
    std::filesystem::remove_all(dir);
}

}  // namespace
