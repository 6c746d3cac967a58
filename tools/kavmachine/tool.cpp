// The tool context and the command table.
#include "tool.h"

#include <iostream>

#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "core/strings.h"

namespace kav::tool {

std::u16string Wide(const std::string& s) { return core::Utf8To16(s); }
std::string Narrow(const std::u16string& s) { return core::Utf16To8(s); }

CToolContext::CToolContext(std::filesystem::path root, std::ostream& out, std::ostream& err)
    : m_root(std::move(root)), m_out(out), m_err(err) {}

CToolContext::~CToolContext() { Shutdown(); }

core::CMachine* CToolContext::Machine() {
    if (m_machine) return m_machine.get();
    DWORD error = 0;
    m_machine = kav::BootMachine(m_root, &error);
    if (!m_machine) {
        m_err << "kavmachine: cannot boot the machine at " << m_root << ": error " << error << "\n";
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
    if (!m_machine) return;
    m_scope.reset();
    kav::ShutdownMachine(m_machine);
    m_process.reset();
    m_machine.reset();
}

static std::vector<ToolCommand>& Table() {
    static std::vector<ToolCommand> table;
    return table;
}

bool RegisterCommand(ToolCommand command) {
    Table().push_back(std::move(command));
    return true;
}

const std::vector<ToolCommand>& Commands() { return Table(); }

int RunCommand(CToolContext& ctx, const std::vector<std::string>& words) {
    for (const auto& c : Table()) {
        if (c.name == words[0]) {
            std::vector<std::string> args(words.begin() + 1, words.end());
            return c.run(ctx, args);
        }
    }
    ctx.Err() << "kavmachine: unknown command '" << words[0] << "' (see --help)\n";
    return 2;
}

std::vector<std::string> SplitLine(const std::string& line) {
    std::vector<std::string> words;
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
    if (any) words.push_back(cur);
    return words;
}

}  // namespace kav::tool
