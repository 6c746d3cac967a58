// KavService commands: put the program's files into the machine (the program image, its UI
// resource library and the performance provider, as module descriptors naming the built shared
// objects) and print the service's text log.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/core.h"
#include "files/files.h"
#include "tool.h"

namespace kav::tool {
namespace {

const char16_t kInstallDir[] = u"C:\\Program Files\\Varnel\\KavService";
const char16_t kLogDir[] = u"C:\\Windows\\System32\\Logfiles\\KavService";

// The built image beside the tool's own build tree, unless the command names one.
std::string DefaultImage(const std::string& name) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "";
    auto candidate = exe.parent_path().parent_path().parent_path() / "service" / name;
    return std::filesystem::exists(candidate, ec) ? candidate.string() : "";
}

void CreateFolders(const std::u16string& folder) {
    for (size_t pos = folder.find(u'\\', 3);; pos = folder.find(u'\\', pos + 1)) {
        CreateDirectoryW(folder.substr(0, pos).c_str(), nullptr);
        if (pos == std::u16string::npos) break;
    }
}

bool WriteDescriptor(const std::u16string& path, const std::string& text) {
    CreateFolders(path.substr(0, path.find_last_of(u'\\')));
    HANDLE f =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
    return ok && written == text.size();
}

int Setup(CToolContext& ctx, const std::vector<std::string>& args) {
    std::string image = DefaultImage("libKavService.so"), perf = DefaultImage("libkavPerf.so");
    bool withUI = true, withDescription = true;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--image" && i + 1 < args.size())
            image = args[++i];
        else if (args[i] == "--perf" && i + 1 < args.size())
            perf = args[++i];
        else if (args[i] == "--no-ui")
            withUI = false;
        else if (args[i] == "--no-description")
            withDescription = false;
        else {
            ctx.Err() << "usage: kavservice setup [--image SO] [--perf SO] [--no-ui] [--no-description]\n";
            return 2;
        }
    }
    if (image.empty()) {
        ctx.Err() << "kavservice setup: the KavService image was not found; give --image\n";
        return 2;
    }
    if (!ctx.Machine()) return 1;
    std::u16string dir = kInstallDir;
    bool ok = WriteDescriptor(dir + u"\\KavService.exe", "KAVMODULE 1\n[Module]\nImage=" + image +
                                                             "\n[Version]\nFileVersion=7.17.0.1\n");
    if (ok && withUI)
        ok = WriteDescriptor(
            dir + u"\\resource\\en\\KavServiceUI.dll",
            std::string("KAVMODULE 1\n[Strings]\n1=Varnel Kav Service\n") +
                (withDescription ? "2=Keeps user profiles in the user store and brings them to every "
                                   "machine the user logs on to.\n"
                                 : ""));
    if (ok && !perf.empty())
        ok = WriteDescriptor(dir + u"\\kavperf.dll", "KAVMODULE 1\n[Module]\nImage=" + perf + "\n");
    if (!ok) {
        ctx.Err() << "kavservice setup: cannot write the program files: error " << GetLastError() << "\n";
        return 1;
    }
    ctx.Out() << "KavService files placed in " << Narrow(dir) << "\n";
    return 0;
}

// The text of the service's UTF-16LE log (or configuration log) as UTF-8 with "\n" line ends;
// false with a message when there is none.
bool ReadLogText(bool config, std::string* text, std::string* why) {
    WIN32_FIND_DATAW data;
    std::u16string pattern = std::u16string(kLogDir) + (config ? u"\\*_kv_config.log" : u"\\*_kv.log");
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        pattern = std::u16string(kLogDir) + (config ? u"\\KavServiceConfig.log" : u"\\KavService.log");
        find = FindFirstFileW(pattern.c_str(), &data);
    }
    if (find == INVALID_HANDLE_VALUE) {
        *why = "no log file in " + Narrow(kLogDir);
        return false;
    }
    FindClose(find);
    std::u16string path = std::u16string(kLogDir) + u"\\" + data.cFileName;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        *why = "cannot open " + Narrow(path) + ": error " + std::to_string(GetLastError());
        return false;
    }
    std::string bytes;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) bytes.append(buf, n);
    CloseHandle(f);
    size_t start = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF ? 2 : 0;
    std::u16string wide((bytes.size() - start) / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[start + 2 * i]) |
                                        (static_cast<unsigned char>(bytes[start + 2 * i + 1]) << 8));
    for (size_t pos; (pos = wide.find(u'\r')) != std::u16string::npos;) wide.erase(pos, 1);
    *text = Narrow(wide);
    return true;
}

int PrintLog(CToolContext& ctx, bool config) {
    std::string text, why;
    if (!ReadLogText(config, &text, &why)) {
        ctx.Err() << "kavservice log: " << why << "\n";
        return 1;
    }
    ctx.Out() << text;
    if (!text.empty() && text.back() != '\n') ctx.Out() << "\n";
    return 0;
}

// Waits (real time) until the service's log holds the text: the service writes its log in batches.
int WaitLog(CToolContext& ctx, const std::string& needle, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        std::string text, why;
        if (ReadLogText(false, &text, &why) && text.find(needle) != std::string::npos) {
            ctx.Out() << "log holds: " << needle << "\n";
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ctx.Err() << "kavservice wait-log: not in the log after " << seconds << " s: " << needle << "\n";
    return 1;
}

int KavServiceCommand(CToolContext& ctx, const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "setup") return Setup(ctx, args);
    if (!args.empty() && args[0] == "log") {
        if (!ctx.Machine()) return 1;
        return PrintLog(ctx, args.size() > 1 && args[1] == "--config");
    }
    if (args.size() >= 2 && args[0] == "wait-log") {
        if (!ctx.Machine()) return 1;
        return WaitLog(ctx, args[1], args.size() > 2 ? std::atoi(args[2].c_str()) : 30);
    }
    ctx.Err() << "usage: kavservice setup [--image SO] [--perf SO] [--no-ui] [--no-description] | log "
                 "[--config] | wait-log TEXT [SECONDS]\n";
    return 2;
}

}  // namespace

KAV_TOOL_COMMAND(kavservice, "kavservice",
                 "kavservice setup [--image SO] [--perf SO] [--no-ui] [--no-description] | log [--config] | "
                 "wait-log TEXT [SECONDS]",
                 "place the KavService program in the machine, print its text log or wait for a line in it",
                 KavServiceCommand);

}  // namespace kav::tool
