// kavmachine: creates and drives emulated machines. One command from the command line,
// or a script (a file or standard input), one command a line.
#include <fstream>
#include <iostream>

#include "tool.h"

namespace {

void Usage(std::ostream& out) {
    out << "usage: kavmachine --root DIR COMMAND [ARGS...]\n"
           "       kavmachine --root DIR script FILE|-\n\ncommands:\n";
    for (const auto& c : kav::tool::Commands()) out << "  " << c.usage << "\n      " << c.help << "\n";
}

int RunScript(kav::tool::CToolContext& ctx, std::istream& in) {
    std::string line;
    int last = 0;
    while (std::getline(in, line)) {
        auto words = kav::tool::SplitLine(line);
        if (words.empty()) continue;
        ctx.Out() << "> " << line << "\n";
        last = kav::tool::RunCommand(ctx, words);
        if (last != 0) {
            ctx.Err() << "kavmachine: command failed with exit code " << last << ": " << line << "\n";
            return last;
        }
    }
    return last;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path root;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (a == "-h" || a == "--help") {
            Usage(std::cout);
            return 0;
        } else {
            words.push_back(a);
        }
    }
    if (root.empty() || words.empty()) {
        Usage(std::cerr);
        return 2;
    }
    kav::tool::CToolContext ctx(root, std::cout, std::cerr);
    int rc;
    if (words[0] == "script") {
        if (words.size() != 2) {
            Usage(std::cerr);
            return 2;
        }
        if (words[1] == "-") {
            rc = RunScript(ctx, std::cin);
        } else {
            std::ifstream in(words[1]);
            if (!in) {
                std::cerr << "kavmachine: cannot read " << words[1] << "\n";
                return 2;
            }
            rc = RunScript(ctx, in);
        }
    } else {
        rc = kav::tool::RunCommand(ctx, words);
    }
    ctx.Shutdown();
    return rc;
}
