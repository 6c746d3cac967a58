// The tool context, the command table with its argument checking and help, scripts, and the
// helpers every command shares (numbers, error texts, aligned columns).
#include "tool.h"

#include <exception>
#include <fstream>
#include <iostream>

#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "core/strings.h"
#include "files/files.h"

namespace kav::tool {

std::u16string Wide(const std::string& s) { return core::Utf8To16(s); }
std::string Narrow(const std::u16string& s) { return core::Utf16To8(s); }

std::string BuiltFile(const std::string& relative) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "";
    // The tool is <build>/tools/kavmachine/kavmachine.
    auto candidate = exe.parent_path().parent_path().parent_path() / relative;
    return std::filesystem::exists(candidate, ec) ? candidate.string() : "";
}

bool WriteMachineFile(const std::u16string& path, const std::string& text) {
    const std::u16string folder = path.substr(0, path.find_last_of(u'\\'));
    for (size_t pos = folder.find(u'\\', 3);; pos = folder.find(u'\\', pos + 1)) {
        CreateDirectoryW(folder.substr(0, pos).c_str(), nullptr);
        if (pos == std::u16string::npos) break;
    }
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    DWORD rc = ok ? (written == text.size() ? ERROR_SUCCESS : ERROR_WRITE_FAULT) : GetLastError();
    CloseHandle(f);
    SetLastError(rc);
    return rc == ERROR_SUCCESS;
}

// ---- context ----------------------------------------------------------------------------------

CToolContext::CToolContext(std::filesystem::path root, std::ostream& out, std::ostream& err)
    : m_root(std::move(root)), m_out(out), m_err(err) {}

CToolContext::CToolContext(const CToolContext& booted, std::ostream& out, std::ostream& err)
    : m_root(booted.m_root), m_out(out), m_err(err), m_machine(booted.m_machine), m_process(booted.m_process),
      m_view(true) {}

CToolContext::~CToolContext() { Shutdown(); }

core::CMachine* CToolContext::Machine() {
    if (m_machine || m_view) return m_machine.get();
    DWORD error = 0;
    m_machine = kav::BootMachine(m_root, &error);
    if (!m_machine) {
        m_err << "kavmachine: cannot boot the machine at " << m_root.string() << ": error "
              << ErrorText(error);
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
            m_err << "; another process holds this machine (a running kavmachine?)";
        m_err << "\n";
        return nullptr;
    }
    core::ProcessParams params;
    params.imagePath = u"C:\\Windows\\system32\\kavmachine.exe";
    params.commandLine = u"kavmachine.exe";
    m_process = m_machine->CreateProcessObject(params);
    m_scope = std::make_unique<core::CThreadScope>(m_process);
    return m_machine.get();
}

void CToolContext::Shutdown() {
    if (m_view) {
        m_process.reset();
        m_machine.reset();
        return;
    }
    if (!m_machine) return;
    // The holding processes' handles are the machine's objects: closed while it is up.
    ReleaseHolds();
    m_scope.reset();
    kav::ShutdownMachine(m_machine);
    m_process.reset();
    m_machine.reset();
}

std::string CArgs::Value(const std::string& option, const std::string& fallback) const {
    auto it = opts.find(option);
    return it == opts.end() ? fallback : it->second;
}

// ---- shared helpers -----------------------------------------------------------------------------

std::string ErrorText(DWORD code) {
    WCHAR buf[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             buf, 512, nullptr);
    std::string text = n ? Narrow(std::u16string(buf, n)) : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return std::to_string(code) + (text.empty() ? "" : " (" + text + ")");
}

int Failed(CToolContext& ctx, const std::string& what, DWORD code) {
    ctx.Err() << what << ": error " << ErrorText(code) << "\n";
    return 1;
}

int Usage(CToolContext& ctx, const std::string& command, const std::string& message) {
    ctx.Err() << command << ": " << message << "\n";
    return 2;
}

size_t TextWidth(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;  // continuation bytes take no column
    return n;
}

std::string Column(const std::string& s, size_t width) {
    size_t w = TextWidth(s);
    return s + std::string(w < width ? width - w : 1, ' ');
}

// ---- the table ------------------------------------------------------------------------------------

static std::vector<ToolCommand>& Table() {
    static std::vector<ToolCommand> table;
    return table;
}

bool RegisterCommand(ToolCommand command) {
    Table().push_back(std::move(command));
    return true;
}

const std::vector<ToolCommand>& Commands() { return Table(); }

bool RunsBesideOthers(const std::vector<std::string>& words) {
    return !words.empty() && words[0] == "advance";
}

namespace {

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing past U+10FFFF.
bool ValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        unsigned cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

const ToolCommand* FindCommand(const std::string& name) {
    for (const auto& c : Table())
        if (c.name == name) return &c;
    return nullptr;
}

struct ArgSlot {
    std::string name;
    bool optional = false;
    bool rest = false;
};

std::vector<ArgSlot> Slots(const std::string& spec) {
    std::vector<ArgSlot> slots;
    for (const auto& word : SplitLine(spec)) {
        ArgSlot s;
        s.name = word;
        if (s.name.size() > 2 && s.name.front() == '[' && s.name.back() == ']') {
            s.optional = true;
            s.name = s.name.substr(1, s.name.size() - 2);
        }
        if (s.name.size() > 3 && s.name.compare(s.name.size() - 3, 3, "...") == 0) {
            s.rest = true;
            s.name.resize(s.name.size() - 3);
        }
        slots.push_back(s);
    }
    return slots;
}

std::string VerbLine(const ToolCommand& c, const VerbSpec& v) {
    std::string line = c.name;
    if (!v.name.empty()) line += " " + v.name;
    if (!v.args.empty()) line += " " + v.args;
    // Many options would hide the arguments; help lists them one a line.
    if (v.options.size() > 3) return line + " [OPTIONS]";
    for (const auto& o : v.options) line += " [" + o.name + (o.value.empty() ? "" : " " + o.value) + "]";
    return line;
}

const OptionSpec* FindOption(const VerbSpec& v, const std::string& word) {
    for (const auto& o : v.options)
        if (o.name == word) return &o;
    return nullptr;
}

bool LooksLikeOption(const std::string& word) {
    return word.size() > 2 && word[0] == '-' && word[1] == '-';
}

// Checks words against the verb's declaration; false with a message for the user.
bool ParseArgs(const VerbSpec& v, const std::vector<std::string>& words, size_t first, CArgs& out,
               std::string& error) {
    std::vector<ArgSlot> slots = Slots(v.args);
    size_t fixed = 0;
    for (const auto& s : slots) fixed += !s.rest;
    bool optionsEnd = false;
    for (size_t i = first; i < words.size(); ++i) {
        const std::string& w = words[i];
        bool rawNow = v.rawRest && out.pos.size() >= fixed;
        if (!optionsEnd && !rawNow && w == "--") {
            optionsEnd = true;
            continue;
        }
        const OptionSpec* o = optionsEnd || rawNow ? nullptr : FindOption(v, w);
        if (o || (!optionsEnd && !rawNow && LooksLikeOption(w))) {
            if (!o) {
                error = "unknown option " + w;
                return false;
            }
            if (out.Has(w)) {
                error = "option " + w + " given twice";
                return false;
            }
            if (o->value.empty()) {
                out.opts[w] = "";
            } else {
                if (i + 1 >= words.size()) {
                    error = "option " + w + " needs " + o->value;
                    return false;
                }
                out.opts[w] = words[++i];
            }
            continue;
        }
        out.pos.push_back(w);
    }
    size_t required = 0, capacity = 0;
    bool unbounded = false;
    for (const auto& s : slots) {
        if (s.rest)
            unbounded = true;
        else
            ++capacity;
        if (!s.optional) ++required;
    }
    if (out.pos.size() < required) {
        // Name the first slot without a word: slots fill left to right, optional ones last.
        size_t have = out.pos.size(), seen = 0;
        for (const auto& s : slots) {
            if (s.optional) continue;
            if (seen++ == have) {
                error = "missing " + s.name;
                return false;
            }
        }
        error = "missing arguments";
        return false;
    }
    if (!unbounded && out.pos.size() > capacity) {
        error = "unexpected argument '" + out.pos[capacity] + "'";
        return false;
    }
    return true;
}

void PrintVerb(std::ostream& out, const ToolCommand& c, const VerbSpec& v) {
    out << "  " << VerbLine(c, v) << "\n";
    if (!v.help.empty()) out << "      " << v.help << "\n";
    for (const auto& o : v.options)
        out << "      " << Column(o.name + (o.value.empty() ? "" : " " + o.value), 22) << o.help << "\n";
    if (!v.example.empty()) out << "      example: kavmachine --root DIR " << v.example << "\n";
}

}  // namespace

void PrintUsage(std::ostream& out) {
    out << "usage: kavmachine --root DIR COMMAND [ARGS...]\n"
           "       kavmachine help [COMMAND]      COMMAND --help\n\ncommands:\n";
    for (const auto& c : Table()) out << "  " << Column(c.name, 18) << c.help << "\n";
}

int PrintHelp(std::ostream& out, std::ostream& err, const std::string& command) {
    const ToolCommand* c = FindCommand(command);
    if (!c) {
        err << "kavmachine: unknown command '" << command << "' (see kavmachine help)\n";
        return 2;
    }
    out << c->name << ": " << c->help << "\n\nusage:\n";
    for (const auto& v : c->verbs) PrintVerb(out, *c, v);
    return 0;
}

bool IsHelpRequest(const std::vector<std::string>& words) {
    if (words.empty()) return false;
    if (words[0] == "help") return true;
    // "COMMAND --help" or "COMMAND VERB --help"; a --help inside a program's own command line
    // (run, runas) is that program's.
    const ToolCommand* c = FindCommand(words[0]);
    if (!c || words.size() < 2) return false;
    if (words[1] == "--help") return true;
    bool verbs = !(c->verbs.size() == 1 && c->verbs[0].name.empty());
    return verbs && words.size() > 2 && words[2] == "--help";
}

int AnswerHelp(std::ostream& out, std::ostream& err, const std::vector<std::string>& words) {
    if (words[0] != "help") return PrintHelp(out, err, words[0]);
    if (words.size() == 2 && words[1] == "--help") return PrintHelp(out, err, "help");
    if (words.size() == 1) {
        PrintUsage(out);
        return 0;
    }
    if (words.size() > 2) {
        err << "help: unexpected argument '" << words[2] << "'\n";
        return 2;
    }
    return PrintHelp(out, err, words[1]);
}

// ---- the machine root ----------------------------------------------------------------------------

namespace {

// Host path names a Linux file system takes: no name longer than 255 bytes.
constexpr size_t kMaxNameBytes = 255;

// Only create makes a machine: any other command on a folder without one would otherwise make a
// machine wherever --root points. Says what is wrong and how to go on; empty when fine.
std::string RootProblem(const std::filesystem::path& root, const std::vector<std::string>& words) {
    for (const auto& part : root)
        if (part.native().size() > kMaxNameBytes)
            return "the machine root " + root.string() + " has a folder name longer than " +
                   std::to_string(kMaxNameBytes) + " bytes";
    std::error_code ec;
    std::filesystem::path prefix;
    for (const auto& part : root) {
        prefix /= part;
        if (std::filesystem::exists(prefix, ec) && !std::filesystem::is_directory(prefix, ec))
            return prefix == root ? "the machine root " + root.string() + " is a file, not a folder"
                                  : "the machine root " + root.string() + " cannot be a folder: " + prefix.string() +
                                        " is a file, not a folder";
    }
    if (words[0] == "create" || words[0] == "script" || words[0] == "help") return "";
    if (!std::filesystem::exists(root / "machine.ini", ec))
        return "there is no machine at " + root.string() + " (no machine.ini); create one with: kavmachine --root '" +
               root.string() + "' create";
    return "";
}

}  // namespace

int RunCommand(CToolContext& ctx, const std::vector<std::string>& words) {
    if (words.empty()) return 0;
    if (IsHelpRequest(words)) return AnswerHelp(ctx.Out(), ctx.Err(), words);
    const ToolCommand* c = FindCommand(words[0]);
    if (!c) {
        ctx.Err() << "kavmachine: unknown command '" << words[0] << "' (see kavmachine help)\n";
        return 2;
    }
    if (std::string problem = RootProblem(ctx.Root(), words); !problem.empty()) {
        ctx.Err() << "kavmachine: " << problem << "\n";
        return 1;
    }
    // A running host owns the machine: the command runs there. A script reads its lines here and
    // sends each; boot starts or stops the host.
    if (ctx.m_useHost && !ctx.IsBooted() && c->name != "script" && c->name != "boot")
        if (std::optional<int> rc = ForwardToHost(ctx, words)) return *rc;
    const VerbSpec* verb = nullptr;
    size_t first = 1;
    if (c->verbs.size() == 1 && c->verbs[0].name.empty()) {
        verb = &c->verbs[0];
    } else {
        std::string names;
        for (const auto& v : c->verbs) names += (names.empty() ? "" : ", ") + v.name;
        if (words.size() < 2) return Usage(ctx, c->name, "missing what to do: one of " + names);
        for (const auto& v : c->verbs)
            if (v.name == words[1]) verb = &v;
        if (!verb) return Usage(ctx, c->name, "unknown subcommand '" + words[1] + "': one of " + names);
        first = 2;
    }
    CArgs args;
    std::string error;
    std::string label = c->name + (verb->name.empty() ? "" : " " + verb->name);
    // Names and data reach the machine as UTF-16; a malformed byte would turn into U+FFFD silently.
    for (size_t i = first; i < words.size(); ++i)
        if (!ValidUtf8(words[i]))
            return Usage(ctx, label,
                         "argument " + std::to_string(i - first + 1) + " is not valid UTF-8 text");
    if (!ParseArgs(*verb, words, first, args, error)) {
        ctx.Err() << label << ": " << error << "\nusage: kavmachine " << VerbLine(*c, *verb)
                  << "\n(kavmachine help " << c->name << " for more)\n";
        return 2;
    }
    // The last resort: every parser checks its input, but an exception from deeper down must
    // still end as a message and an exit code, never an abort that leaves the machine unflushed.
    try {
        return verb->run(ctx, args);
    } catch (const std::exception& e) {
        ctx.Err() << label << ": internal error: " << e.what() << "\n";
        return 1;
    }
}

// ---- scripts ----------------------------------------------------------------------------------------

bool SplitLine(const std::string& line, std::vector<std::string>& words, std::string* error) {
    words.clear();
    std::string cur;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && c == '#' && cur.empty() && !any) {
            break;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (any) words.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur.push_back(c);
            any = true;
        }
    }
    if (quoted) {
        if (error) *error = "unbalanced quote: a \" opens a word that never ends";
        return false;
    }
    if (any) words.push_back(cur);
    return true;
}

std::vector<std::string> SplitLine(const std::string& line) {
    std::vector<std::string> words;
    SplitLine(line, words, nullptr);
    return words;
}

int RunScript(CToolContext& ctx, const std::function<bool(std::string&)>& next, const std::string& name) {
    // Scripts nest (a line may be `script other.kav`); a script reaching itself must end.
    constexpr int kMaxScriptDepth = 16;
    if (ctx.m_scriptDepth >= kMaxScriptDepth) {
        ctx.Err() << "script: " << name << ": scripts nest deeper than " << kMaxScriptDepth
                  << " (does it run itself?)\n";
        return 2;
    }
    ++ctx.m_scriptDepth;
    std::string line;
    size_t number = 0;
    int rc = 0;
    while (rc == 0 && !kav::ShutdownRequested() && next(line)) {
        ++number;
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        std::vector<std::string> words;
        std::string error;
        if (!SplitLine(line, words, &error)) {
            ctx.Err() << name << ":" << number << ": " << error << ": " << line << "\n";
            rc = 2;
            break;
        }
        if (words.empty()) continue;
        ctx.Out() << "> " << line << "\n";
        rc = RunCommand(ctx, words);
        // An operator or a program reading the output sees each command's result as it ends.
        ctx.Out().flush();
        if (rc != 0)
            ctx.Err() << name << ":" << number << ": command failed with exit code " << rc << ": " << line
                      << "\n";
    }
    --ctx.m_scriptDepth;
    return rc;
}

int RunScriptFile(CToolContext& ctx, const std::string& file) {
    if (file == "-") {
        if (ctx.m_stdinLines) return RunScript(ctx, ctx.m_stdinLines, "<stdin>");
        return RunScript(ctx, [](std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); },
                         "<stdin>");
    }
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) {
        ctx.Err() << "script: " << file << " is a folder, not a script file\n";
        return 2;
    }
    std::ifstream in(file);
    if (!in) {
        ctx.Err() << "script: cannot read " << file << ": "
                  << (std::filesystem::exists(file, ec) ? "not readable" : "no such file") << "\n";
        return 2;
    }
    return RunScript(ctx, [&in](std::string& line) { return static_cast<bool>(std::getline(in, line)); }, file);
}

namespace {

int Help(CToolContext& ctx, const CArgs& a) {
    if (a.size() == 0) {
        PrintUsage(ctx.Out());
        return 0;
    }
    return PrintHelp(ctx.Out(), ctx.Err(), a[0]);
}

int Script(CToolContext& ctx, const CArgs& a) {
    return RunScriptFile(ctx, a[0]);
}

}  // namespace

KAV_TOOL_COMMAND(help, {"help",
                        "show the commands, or one command's arguments, options and an example",
                        {{"", "[COMMAND]", {}, "", "help reg", Help}}});
KAV_TOOL_COMMAND(script, {"script",
                          "run commands from a file (one a line) or standard input (-)",
                          {{"",
                            "FILE",
                            {},
                            "stops at the first failing line and names it as FILE:LINE",
                            "script setup.kav",
                            Script}}});

}  // namespace kav::tool
