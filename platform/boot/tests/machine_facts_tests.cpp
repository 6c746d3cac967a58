// Two machines of one process differ in architecture and in where Windows and programs live; every
// call that reports those facts answers for the machine of the calling thread, and boot refuses a
// configuration that could not describe a machine.
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "boot/boot.h"
#include "core/strings.h"
#include "files/files.h"
#include "security/security.h"
#include "shell/shell.h"
#include "testing/machinetest.h"

using kav::testing::KavMachineTest;
using kav::testing::Narrow;

namespace {

constexpr char16_t kNone[] = u"<none>";

struct Facts {
    std::u16string architecture;  // PROCESSOR_ARCHITECTURE
    WORD processor;
    std::u16string windows, programs, programsX86;  // programsX86 empty: no such folder
    std::u16string processors;                      // "count mask" of the caller's processor group
};

std::u16string Variable(const char16_t* name) {
    WCHAR value[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH);
    return n && n < MAX_PATH ? std::u16string(value, n) : kNone;
}

std::u16string CsidlPath(int csidl) {
    WCHAR path[MAX_PATH];
    return SUCCEEDED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path)) ? path : kNone;
}

std::u16string KnownPath(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, &path))) return kNone;
    std::u16string out = path;
    CoTaskMemFree(path);
    return out;
}

std::u16string Directory(UINT (*call)(LPWSTR, UINT)) {
    WCHAR path[MAX_PATH];
    UINT n = call(path, MAX_PATH);
    return n && n < MAX_PATH ? std::u16string(path, n) : kNone;
}

std::u16string Architecture(void (*call)(LPSYSTEM_INFO)) {
    SYSTEM_INFO si;
    call(&si);
    return kav::core::Utf8To16(std::to_string(si.wProcessorArchitecture));
}

// A group has as many processors as the mask has bits: 64 on x64, 32 on x86.
std::u16string Processors() {
    SYSTEM_INFO si;
    GetNativeSystemInfo(&si);
    char text[64];
    std::snprintf(text, sizeof text, "%lu 0x%llx", static_cast<unsigned long>(si.dwNumberOfProcessors),
                  static_cast<unsigned long long>(si.dwActiveProcessorMask));
    return kav::core::Utf8To16(text);
}

std::u16string ExistingFolder(const std::u16string& path) {
    if (path.empty()) return kNone;
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? path : kNone;
}

// What Windows gives its system folders: users read and run, nobody but SYSTEM and administrators adds.
constexpr char16_t kSystemFolderAces[] =
    u"(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;OICI;0x1200a9;;;BU)"
    u"(A;OICIIO;GA;;;CO)";

// The folder's DACL entries as SDDL, without the DACL's flags.
std::u16string Aces(const std::u16string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return kNone;
    LPWSTR text = nullptr;
    std::u16string aces = kNone;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
        const std::u16string dacl = text;
        aces = dacl.substr(std::min(dacl.find(u'('), dacl.size()));
        LocalFree(text);
    }
    LocalFree(sd);
    return aces;
}

struct ApiRow {
    const char* api;
    std::u16string (*ask)(const Facts&);     // what the call answers on the calling thread's machine
    std::u16string (*expect)(const Facts&);  // what it must answer for a machine with these facts
};

std::u16string OrNone(const std::u16string& s) {
    return s.empty() ? kNone : s;
}

const ApiRow kApis[] = {
    {"GetNativeSystemInfo", [](const Facts&) { return Architecture(GetNativeSystemInfo); },
     [](const Facts& f) { return kav::core::Utf8To16(std::to_string(f.processor)); }},
    {"GetSystemInfo", [](const Facts&) { return Architecture(GetSystemInfo); },
     [](const Facts& f) { return kav::core::Utf8To16(std::to_string(f.processor)); }},
    {"GetNativeSystemInfo processors", [](const Facts&) { return Processors(); },
     [](const Facts& f) { return f.processors; }},
    {"%PROCESSOR_ARCHITECTURE%", [](const Facts&) { return Variable(u"PROCESSOR_ARCHITECTURE"); },
     [](const Facts& f) { return f.architecture; }},
    {"%ProgramFiles%", [](const Facts&) { return Variable(u"ProgramFiles"); },
     [](const Facts& f) { return f.programs; }},
    {"%ProgramFiles(x86)%", [](const Facts&) { return Variable(u"ProgramFiles(x86)"); },
     [](const Facts& f) { return OrNone(f.programsX86); }},
    {"%ProgramW6432%", [](const Facts&) { return Variable(u"ProgramW6432"); },
     [](const Facts& f) { return f.programsX86.empty() ? kNone : f.programs; }},
    {"%CommonProgramFiles%", [](const Facts&) { return Variable(u"CommonProgramFiles"); },
     [](const Facts& f) { return f.programs + u"\\Common Files"; }},
    {"%CommonProgramFiles(x86)%", [](const Facts&) { return Variable(u"CommonProgramFiles(x86)"); },
     [](const Facts& f) { return f.programsX86.empty() ? kNone : f.programsX86 + u"\\Common Files"; }},
    {"%CommonProgramW6432%", [](const Facts&) { return Variable(u"CommonProgramW6432"); },
     [](const Facts& f) { return f.programsX86.empty() ? kNone : f.programs + u"\\Common Files"; }},
    {"%SystemRoot%", [](const Facts&) { return Variable(u"SystemRoot"); },
     [](const Facts& f) { return f.windows; }},
    {"%windir%", [](const Facts&) { return Variable(u"windir"); }, [](const Facts& f) { return f.windows; }},
    {"%SystemDrive%", [](const Facts&) { return Variable(u"SystemDrive"); },
     [](const Facts& f) { return f.windows.substr(0, 2); }},
    {"SHGetFolderPathW(CSIDL_PROGRAM_FILES)", [](const Facts&) { return CsidlPath(CSIDL_PROGRAM_FILES); },
     [](const Facts& f) { return f.programs; }},
    // A 32-bit Windows has one program files folder, which is also the 32-bit one.
    {"SHGetFolderPathW(CSIDL_PROGRAM_FILESX86)",
     [](const Facts&) { return CsidlPath(CSIDL_PROGRAM_FILESX86); },
     [](const Facts& f) { return f.programsX86.empty() ? f.programs : f.programsX86; }},
    {"SHGetFolderPathW(CSIDL_WINDOWS)", [](const Facts&) { return CsidlPath(CSIDL_WINDOWS); },
     [](const Facts& f) { return f.windows; }},
    {"SHGetFolderPathW(CSIDL_SYSTEM)", [](const Facts&) { return CsidlPath(CSIDL_SYSTEM); },
     [](const Facts& f) { return f.windows + u"\\system32"; }},
    {"SHGetKnownFolderPath(FOLDERID_ProgramFiles)",
     [](const Facts&) { return KnownPath(FOLDERID_ProgramFiles); },
     [](const Facts& f) { return f.programs; }},
    {"SHGetKnownFolderPath(FOLDERID_ProgramFilesX86)",
     [](const Facts&) { return KnownPath(FOLDERID_ProgramFilesX86); },
     [](const Facts& f) { return f.programsX86.empty() ? f.programs : f.programsX86; }},
    {"SHGetKnownFolderPath(FOLDERID_Windows)", [](const Facts&) { return KnownPath(FOLDERID_Windows); },
     [](const Facts& f) { return f.windows; }},
    {"GetWindowsDirectoryW", [](const Facts&) { return Directory(GetWindowsDirectoryW); },
     [](const Facts& f) { return f.windows; }},
    {"GetSystemWindowsDirectoryW", [](const Facts&) { return Directory(GetSystemWindowsDirectoryW); },
     [](const Facts& f) { return f.windows; }},
    {"GetSystemDirectoryW", [](const Facts&) { return Directory(GetSystemDirectoryW); },
     [](const Facts& f) { return f.windows + u"\\system32"; }},
    {"GetSystemWow64DirectoryW", [](const Facts&) { return Directory(GetSystemWow64DirectoryW); },
     [](const Facts& f) { return f.programsX86.empty() ? kNone : f.windows + u"\\SysWOW64"; }},
    // The folders boot makes: each configured one is there, the default 32-bit one only on x64.
    {"boot: Windows folder", [](const Facts& f) { return ExistingFolder(f.windows); },
     [](const Facts& f) { return f.windows; }},
    {"boot: System32 folder",
     [](const Facts& f) { return ExistingFolder(f.windows + u"\\System32\\config"); },
     [](const Facts& f) { return f.windows + u"\\System32\\config"; }},
    {"boot: program files folder", [](const Facts& f) { return ExistingFolder(f.programs); },
     [](const Facts& f) { return f.programs; }},
    {"boot: the Windows folder's DACL", [](const Facts& f) { return Aces(f.windows); },
     [](const Facts&) { return std::u16string(kSystemFolderAces); }},
    {"boot: the program files folder's DACL", [](const Facts& f) { return Aces(f.programs); },
     [](const Facts&) { return std::u16string(kSystemFolderAces); }},
    {"boot: 32-bit program files folder", [](const Facts& f) { return ExistingFolder(f.programsX86); },
     [](const Facts& f) { return OrNone(f.programsX86); }},
    {"boot: no default 32-bit folder on x86",
     [](const Facts& f) {
         return f.programsX86.empty() ? ExistingFolder(u"C:\\Program Files (x86)") : kNone;
     },
     [](const Facts&) { return std::u16string(kNone); }},
};

class MachineFactsTest : public KavMachineTest {
protected:
    // Each fact of `facts` as every call above reports it on a thread of `machine`.
    void ExpectFacts(kav::core::CMachine& machine, const Facts& facts) {
        auto process = machine.CreateProcessObject({});
        kav::core::CThreadScope scope(process);
        for (const auto& row : kApis) {
            SCOPED_TRACE(row.api);
            EXPECT_EQ(Narrow(row.ask(facts)), Narrow(row.expect(facts)));
        }
    }
};

TEST_F(MachineFactsTest, EveryCallAnswersForItsOwnMachine) {
    auto pc2 = BootMachine(
        "PC2",
        "[machine]\nArchitecture=x86\nWindowsFolder=D:\\WINNT\\\nProgramFilesFolder=D:\\Apps\\Programs\n"
        "ProcessorCount=40\n"
        "[drives]\nD=pc2-d\n");
    ASSERT_TRUE(pc2);
    auto pc3 = BootMachine("PC3",
                           "[machine]\nArchitecture=x64\nProgramFilesFolder=C:\\Programs\n"
                           "ProgramFilesX86Folder=C:\\Programs32\nWindowsFolder=C:\\Win\n"
                           "ProcessorCount=64\n");
    ASSERT_TRUE(pc3);
    {
        SCOPED_TRACE("PC1, the defaults");
        ExpectFacts(Machine(), {u"AMD64", PROCESSOR_ARCHITECTURE_AMD64, u"C:\\Windows", u"C:\\Program Files",
                                u"C:\\Program Files (x86)", u"2 0x3"});
    }
    {
        SCOPED_TRACE("PC2, x86 on D:");
        ExpectFacts(*pc2, {u"x86", PROCESSOR_ARCHITECTURE_INTEL, u"D:\\WINNT", u"D:\\Apps\\Programs", u"",
                           u"32 0xffffffff"});
    }
    {
        SCOPED_TRACE("PC3, x64 with its own folders");
        ExpectFacts(*pc3, {u"AMD64", PROCESSOR_ARCHITECTURE_AMD64, u"C:\\Win", u"C:\\Programs",
                           u"C:\\Programs32", u"64 0xffffffffffffffff"});
    }
}

// A configuration that names no architecture Windows has, a folder that is no full path, or one
// folder inside another stops the boot, naming the key; a folder that cannot be made as well.
TEST(MachineFactsBootTest, BadFactsStopTheBootNamingTheKey) {
    const struct {
        const char* lines;
        const char* named;  // in the boot's message
    } rows[] = {
        {"Architecture=arm64\n", "Architecture"},
        {"Architecture=X64\n", "Architecture"},
        {"WindowsFolder=Windows\n", "WindowsFolder"},
        {"WindowsFolder=C:\\\n", "WindowsFolder"},
        {"ProgramFilesFolder=\\\\server\\share\\Programs\n", "ProgramFilesFolder"},
        {"ProgramFilesFolder=C:\\Programs\\..\\Windows\n", "ProgramFilesFolder"},
        {"ProgramFilesFolder=C:\\Pro|grams\n", "ProgramFilesFolder"},
        {"ProgramFilesFolder=C:\\Programs.\n", "ProgramFilesFolder"},
        {"ProgramFilesX86Folder=C:\\Program Files\n", "ProgramFilesX86Folder"},
        {"ProgramFilesFolder=C:\\Windows\\Programs\n", "ProgramFilesFolder"},
        {"Architecture=x86\nProgramFilesX86Folder=C:\\Programs32\n", "ProgramFilesX86Folder"},
        {"WindowsFolder=C:\\"
         "0123456789012345678901234567890123456789012345678901234567890123456789"
         "0123456789012345678901234567890123456789012345678901234567890123456789\n",
         "WindowsFolder"},
        // Well formed, but on a drive the machine does not have.
        {"ProgramFilesFolder=Q:\\Programs\n", "Q:\\Programs"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lines);
        auto dir = kav::testing::MakeTempDir("facts");
        std::ofstream(dir / "machine.ini") << "[machine]\nComputerName=PC9\nClock=virtual\n" << row.lines;
        ::testing::internal::CaptureStderr();
        DWORD error = 0;
        auto machine = kav::BootMachine(dir, &error);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(machine) << "booted";
        EXPECT_NE(error, 0u);
        EXPECT_NE(said.find(row.named), std::string::npos) << said;
        if (machine) kav::ShutdownMachine(machine);
        machine.reset();
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
