// KavService commands: put the program's files into the machine (the program image with its
// event message texts, its UI resource library, the performance provider with its counter texts,
// KavEvent and the folder-redirection extension with its policy-engine registration, as module
// descriptors naming the built shared objects) and print the service's text log, by default this
// boot's lines with the settings left at their defaults summarised.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "files/files.h"
#include "registry/registry.h"
#include "services/services.h"
#include "tool.h"

namespace kav::tool {
namespace {

const char16_t kInstallDir[] = u"C:\\Program Files\\Varnel\\KavService";
const char16_t kLogDir[] = u"C:\\Windows\\System32\\Logfiles\\KavService";
// The English legacy folder names the service gives the profile junctions.
const char kJunctionNames[] =
    "3=Application Data\n4=Cookies\n5=PrintHood\n6=My Documents\n7=Local Settings\n8=NetHood\n9=Recent\n"
    "10=SendTo\n11=Start Menu\n12=Templates\n13=Temporary Internet Files\n14=History\n15=Programs\n"
    "16=My Pictures\n17=My Music\n18=My Videos\n";

// The folder-redirection extension: its registration with the policy engine, which loads it by
// DllName for every user whose policy history lists its id.
const char16_t kGpCseKey[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\GPExtensions\\"
    u"{1E6F7175-113D-4BCE-8470-D44E9702F8CF}";
// Message texts of the event source "Varnel Kavelin" (the service program's descriptor): KavEvent's
// 1000 and the folder-redirection extension's 2000-2007; %1... are each event's insertion strings.
// Events without a text show as such.
const char kEventMessages[] =
    "[Messages]\n"
    "1000=The session's shell has started and is ready for input. The event's data is the session id.\n"
    "2000=Folder redirection started for user %2 of domain %1.\n"
    "2001=Folder redirection ended for user %2 of domain %1.\n"
    "2002=Folder redirection could not identify the user of the policy run: %1 %2\n"
    "2003=Folder redirection for user %2 of domain %1 found no local profile folder: %3 %4\n"
    "2005=Folder redirection for user %2 of domain %1 could not load the shell's known-folder functions: %3 %4\n"
    "2006=Folder redirection for user %2 of domain %1 failed: %3 %4\n"
    "2007=The folder %1 of user %3 of domain %2 was not redirected: %4 %5\n";

DWORD SetValue(HKEY key, const char16_t* name, DWORD type, const void* data, DWORD bytes) {
    return static_cast<DWORD>(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes));
}

DWORD RegisterGpCse(const std::u16string& library) {
    HKEY key = nullptr;
    DWORD rc = static_cast<DWORD>(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kGpCseKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    if (rc != ERROR_SUCCESS) return rc;
    const std::u16string name = u"Varnel Kav folder redirection", entry = u"ProcessGroupPolicyEx";
    auto text = [&](const char16_t* value, const std::u16string& data) {
        if (rc == ERROR_SUCCESS)
            rc = SetValue(key, value, REG_SZ, data.c_str(), static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
    };
    auto number = [&](const char16_t* value, DWORD data) {
        if (rc == ERROR_SUCCESS) rc = SetValue(key, value, REG_DWORD, &data, sizeof(data));
    };
    text(nullptr, name);
    text(u"DllName", library);
    text(u"ProcessGroupPolicyEx", entry);
    number(u"NoMachinePolicy", 1);
    number(u"NoUserPolicy", 0);
    RegCloseKey(key);
    return rc;
}

// The driver client library's descriptor as this build made it (its image and its ordinals).
bool ReadHostText(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !text->empty();
}

int Setup(CToolContext& ctx, const CArgs& a) {
    std::string image = a.Value("--image", BuiltFile("service/libKavService.so"));
    std::string perf = a.Value("--perf", BuiltFile("service/libkavPerf.so"));
    std::string perfTexts = a.Value("--perf-texts", BuiltFile("service/kavperf.ini"));
    std::string sessionReady = a.Value("--kavevent", BuiltFile("service/libKavEvent.so"));
    std::string driverLib = a.Value("--kavdriver", BuiltFile("KavDriver/kavdriver.dll.kavmodule"));
    std::string gpcse = a.Value("--gpcse", BuiltFile("service/libkavgpcse.so"));
    std::string cpsSchema = a.Value("--cps-schema", BuiltFile("service/CPSValidationSchema.xsd"));
    bool withUI = !a.Has("--no-ui"), withDescription = !a.Has("--no-description");
    if (image.empty())
        return Usage(ctx, "kavservice setup",
                     "the KavService image was not found beside the tool; give --image");
    std::string perfTextsText;
    if (!perf.empty() && !perfTexts.empty() && !ReadHostText(perfTexts, &perfTextsText))
        return Usage(ctx, "kavservice setup", "cannot read the counter text file " + perfTexts);
    std::string driverLibText;
    if (!driverLib.empty() && !ReadHostText(driverLib, &driverLibText))
        return Usage(ctx, "kavservice setup", "cannot read the kavdriver descriptor " + driverLib);
    std::string cpsSchemaText;
    if (!cpsSchema.empty() && !ReadHostText(cpsSchema, &cpsSchemaText))
        return Usage(ctx, "kavservice setup", "cannot read the cross-platform validation schema " + cpsSchema);
    if (!ctx.Machine()) return 1;
    std::u16string dir = kInstallDir;
    // The program is the event source's message file: its descriptor carries the message texts.
    bool ok = WriteMachineFile(dir + u"\\KavService.exe", "KAVMODULE 1\n[Module]\nImage=" + image +
                                                                "\n[Version]\nFileVersion=7.17.0.1\n" +
                                                                kEventMessages);
    if (ok && !sessionReady.empty())
        ok = WriteMachineFile(dir + u"\\KavEvent.exe", "KAVMODULE 1\n[Module]\nImage=" + sessionReady + "\n");
    if (ok && withUI)
        ok = WriteMachineFile(
            dir + u"\\resource\\en\\KavServiceUI.dll",
            std::string("KAVMODULE 1\n[Strings]\n1=Varnel Kav Service\n") +
                (withDescription ? "2=Keeps user profiles in the user store and brings them to every "
                                   "machine the user logs on to.\n"
                                 : "") +
                kJunctionNames);
    if (ok && !perf.empty()) ok = WriteMachineFile(dir + u"\\kavperf.dll", "KAVMODULE 1\n[Module]\nImage=" + perf + "\n");
    // The provider's installation hands its counter texts, beside it, to the performance library.
    if (ok && !perfTextsText.empty()) ok = WriteMachineFile(dir + u"\\kavperf.ini", perfTextsText);
    // The service loads the driver client library by name: the program's own folder comes first.
    if (ok && !driverLibText.empty()) ok = WriteMachineFile(dir + u"\\kavdriver.dll", driverLibText);
    // Definition files that name no schema of their own are validated against this one.
    if (ok && !cpsSchemaText.empty()) ok = WriteMachineFile(dir + u"\\CPSValidationSchema.xsd", cpsSchemaText);
    if (ok && !gpcse.empty()) ok = WriteMachineFile(dir + u"\\kavgpcse.dll", "KAVMODULE 1\n[Module]\nImage=" + gpcse + "\n");
    if (!ok)
        return Failed(ctx, "kavservice setup: cannot write the program files in " + Narrow(dir),
                      GetLastError());
    if (!gpcse.empty())
        if (DWORD rc = RegisterGpCse(dir + u"\\kavgpcse.dll"))
            return Failed(ctx, "kavservice setup: cannot register the folder-redirection extension", rc);
    ctx.Out() << "KavService files placed in " << Narrow(dir)
              << (driverLibText.empty() ? " (without the driver client library kavdriver.dll)" : "") << "\n";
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
        *why = "cannot open " + Narrow(path) + ": error " + ErrorText(GetLastError());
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

// A log line reads "YYYY-MM-DD;HH:MM:SS.mmm;TYPE;MACHINE;USER;SESSION;THREAD;MESSAGE", stamped
// with the machine's local time.
constexpr size_t kStampLength = 23;
constexpr size_t kLogFields = 7;

// The fields before the message ("" for a line that is not a log entry) and the message.
bool SplitLogLine(const std::string& line, std::string* head, std::string* message) {
    size_t pos = 0;
    for (size_t field = 0; field < kLogFields; ++field) {
        pos = line.find(';', pos);
        if (pos == std::string::npos) return false;
        ++pos;
    }
    *head = line.substr(0, pos);
    *message = line.substr(pos);
    return true;
}

// The boot instant in the log's stamp form, so this boot's lines compare greater or equal.
// The tick count runs from the machine's creation, before any service wrote a line.
std::string BootStamp() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULONGLONG boot = ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
                     GetTickCount64() * 10000;  // 100 ns units
    FILETIME utc{static_cast<DWORD>(boot), static_cast<DWORD>(boot >> 32)}, local{};
    SYSTEMTIME t{};
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &t)) return "";
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u;%02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

bool IsDefaultSetting(const std::string& message) {
    return message.starts_with("ReadPolicy: Configuration value ") &&
           (message.find(" set neither in policy nor in INI file. Defaulting to: ") != std::string::npos ||
            message.find(" is configured neither in policy nor in INI file. Using an empty list.") !=
                std::string::npos);
}

// Lines a policy read writes between its settings; they neither end nor join a summary.
bool IsPolicyReadLine(const std::string& message) {
    return message.starts_with("ReadPolicy: ") || message.starts_with("====") ||
           message.ends_with(": reading policy...") || message.starts_with("Current Windows Version: ") ||
           message.starts_with("Verbose log mode: ");
}

// True when the machine has no streaming driver service: the service's "Unable to start KAV
// driver" error is then the expected state, not a fault.
bool DriverMissing() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return false;
    SC_HANDLE driver = OpenServiceW(scm, u"kavjit", SERVICE_QUERY_STATUS);
    bool missing = !driver && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    if (driver) CloseServiceHandle(driver);
    CloseServiceHandle(scm);
    return missing;
}

// What `kavservice log` prints: every line, or this boot's lines with each policy read's
// default settings folded into one line (the policy read runs on one thread; lines other
// threads write meanwhile pass through).
struct LogView {
    bool all = false;
    bool sinceBoot = false;
    std::string bootStamp;
    bool driverMissing = false;
};

std::vector<std::string> ShapeLog(const std::string& text, const LogView& view) {
    std::vector<std::string> out;
    struct Summary {
        size_t at;  // index in `out` of its line
        std::string head, thread;
        size_t defaults = 0, set = 0;
    };
    std::vector<Summary> open;  // one per thread with a policy read in progress
    auto close = [&](size_t i) {
        const Summary& s = open[i];
        out[s.at] = s.head + "ReadPolicy: " + std::to_string(s.defaults) +
                    (s.defaults == 1 ? " setting" : " settings") + " at their defaults (kavservice log --all lists them); " + std::to_string(s.set) +
                    " set by policy or INI file" + (s.set ? ":" : ".");
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    };
    bool inRun = !view.sinceBoot;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        std::string head, message;
        bool entry = SplitLogLine(line, &head, &message);
        // Continuation lines go with the entry they follow.
        if (view.sinceBoot && entry && line.size() >= kStampLength)
            inRun = line.compare(0, kStampLength, view.bootStamp) >= 0;
        if (!inRun) continue;
        if (view.all || !entry) {
            out.push_back(line);
            continue;
        }
        std::string thread = head.substr(head.rfind(';', head.size() - 2) + 1);
        size_t mine = open.size();
        for (size_t i = 0; i < open.size(); ++i)
            if (open[i].thread == thread) mine = i;
        if (IsDefaultSetting(message)) {
            if (mine == open.size()) {
                open.push_back({out.size(), head, thread});
                out.emplace_back();
            }
            ++open[mine].defaults;
            continue;
        }
        if (mine < open.size() && message.starts_with("ReadPolicy: Configuration value read from"))
            ++open[mine].set;
        if (mine < open.size() && !IsPolicyReadLine(message)) close(mine);
        out.push_back(line);
        if (view.driverMissing && message.find("Unable to start KAV driver") != std::string::npos)
            out.push_back("    (expected on this machine: the streaming driver kavjit is not installed here "
                          "(`kavjit install` installs it), so the service cannot start it and streamed users "
                          "get temporary profiles)");
    }
    while (!open.empty()) close(open.size() - 1);
    return out;
}

int PrintLog(CToolContext& ctx, bool config, const LogView& view) {
    std::string text, why;
    if (!ReadLogText(config, &text, &why)) {
        ctx.Err() << "kavservice log: " << why << "\n";
        return 1;
    }
    for (const auto& line : ShapeLog(text, view)) ctx.Out() << line << "\n";
    return 0;
}

// Waits (real time) until the service's log holds the text: the service writes its log in batches.
// With a boot stamp only lines of this boot count, so an earlier boot's line does not answer.
int WaitLog(CToolContext& ctx, const std::string& needle, int seconds, const std::string& bootStamp) {
    LogView view;
    view.all = true;
    view.sinceBoot = !bootStamp.empty();
    view.bootStamp = bootStamp;
    for (int i = 0; i < seconds * 10; ++i) {
        std::string text, why;
        bool found = false;
        if (ReadLogText(false, &text, &why))
            for (const auto& line : ShapeLog(text, view)) found = found || line.find(needle) != std::string::npos;
        if (found) {
            ctx.Out() << "log holds: " << needle << "\n";
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ctx.Err() << "kavservice wait-log: not in the log after " << seconds << " s: " << needle << "\n";
    return 1;
}

int Log(CToolContext& ctx, const CArgs& a) {
    LogView view;
    view.all = a.Has("--all");
    view.sinceBoot = a.Has("--since");
    if (view.sinceBoot && a.Value("--since") != "boot")
        return Usage(ctx, "kavservice log", "--since wants boot, not '" + a.Value("--since") + "'");
    if (!ctx.Machine()) return 1;
    if (view.sinceBoot) view.bootStamp = BootStamp();
    view.driverMissing = !view.all && DriverMissing();
    return PrintLog(ctx, a.Has("--config"), view);
}

int WaitLogCommand(CToolContext& ctx, const CArgs& a) {
    unsigned long long seconds = 30;
    // A day at most: a longer wait is a typing mistake, not a test.
    if (a.size() > 1 && !core::ParseUnsignedNumber(a[1], 86400, seconds))
        return Usage(ctx, "kavservice wait-log", "'" + a[1] + "' is not a number of seconds (0 to 86400)");
    if (a.Has("--since") && a.Value("--since") != "boot")
        return Usage(ctx, "kavservice wait-log", "--since wants boot, not '" + a.Value("--since") + "'");
    if (!ctx.Machine()) return 1;
    return WaitLog(ctx, a[0], static_cast<int>(seconds), a.Has("--since") ? BootStamp() : std::string());
}

}  // namespace

KAV_TOOL_COMMAND(
    kavservice, {"kavservice",
                 "place the KavService program in the machine, print its text log or wait for a line in it",
                 {{"setup",
                   "",
                   {{"--image", "SO", "the service's built shared object (found beside the tool)"},
                    {"--perf", "SO", "the performance provider's shared object"},
                    {"--perf-texts", "FILE", "the provider's counter text file kavperf.ini (found beside the tool)"},
                    {"--kavevent", "SO", "the session-ready event utility KavEvent (found beside the tool)"},
                    {"--kavdriver", "FILE", "the driver client library's module descriptor (found beside the tool)"},
                    {"--gpcse", "SO", "the folder-redirection extension's shared object (found beside the tool)"},
                    {"--cps-schema", "FILE", "the cross-platform definition schema CPSValidationSchema.xsd (found beside the tool)"},
                    {"--no-ui", "", "leave out the UI resource library"},
                    {"--no-description", "", "leave the description string out of it"}},
                   "",
                   "kavservice setup",
                   Setup},
                  {"log",
                   "",
                   {{"--config", "", "the configuration log instead"},
                    {"--since", "boot", "only the lines this boot wrote"},
                    {"--all", "", "every line as written, settings at their defaults included"}},
                   "print the log; the settings a policy read left at their defaults show as one line",
                   "kavservice log --since boot",
                   Log},
                  {"wait-log",
                   "TEXT [SECONDS]",
                   {{"--since", "boot", "only lines this boot wrote count"}},
                   "wait (real time, 30 s unless given) for TEXT in the log",
                   "kavservice wait-log \"service started\" 60",
                   WaitLogCommand}}});

}  // namespace kav::tool
