// FormatMessageW: the system texts of the codes the system logs, inserts and escapes, buffer rules,
// and message tables of modules.
#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>

#include "core/core.h"
#include "core/text.h"
#include "testing/machinetest.h"

namespace {

std::string U8(const std::u16string& s) {
    return kav::Utf16ToUtf8(s);
}

// FROM_SYSTEM | IGNORE_INSERTS into a buffer; "" with the error code on failure.
std::u16string SystemText(DWORD code, DWORD* error = nullptr) {
    WCHAR buf[1024];
    SetLastError(0);
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             buf, 1024, nullptr);
    if (error) *error = n ? 0 : GetLastError();
    return std::u16string(buf, n);
}

std::u16string FromString(DWORD flags, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    WCHAR buf[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | flags, format, 0, 0, buf, 512, &args);
    va_end(args);
    return std::u16string(buf, n);
}

TEST(ErrorText, SystemTextsOfLoggedCodes) {
    const struct {
        DWORD code;
        const char16_t* text;
    } cases[] = {
        {0, u"The operation completed successfully."},
        {2, u"The system cannot find the file specified."},
        {3, u"The system cannot find the path specified."},
        {5, u"Access is denied."},
        {6, u"The handle is invalid."},
        {8, u"Not enough memory resources are available to process this command."},
        {32, u"The process cannot access the file because it is being used by another process."},
        {53, u"The network path was not found."},
        {87, u"The parameter is incorrect."},
        {122, u"The data area passed to a system call is too small."},
        {183, u"Cannot create a file when that file already exists."},
        {234, u"More data is available."},
        {259, u"No more data is available."},
        {1009, u"The configuration registry database is corrupt."},
        {1060, u"The specified service does not exist as an installed service."},
        {1168, u"Element not found."},
        {1332, u"No mapping between account names and security IDs was done."},
        {1355, u"The specified domain either does not exist or could not be contacted."},
        {1702, u"The binding handle is invalid."},
        {2221, u"The user name could not be found."},
        {2453, u"Could not find domain controller for this domain."},
        {0x80070005, u"Access is denied."},  // HRESULT_FROM_WIN32 uses the Win32 text
        {0x80004005, u"Unspecified error"},
        {0x80040154, u"Class not registered"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(U8(SystemText(c.code)), U8(std::u16string(c.text) + u"\r\n")) << c.code;
}

TEST(ErrorText, EveryCodeTheSystemLogsHasText) {
    const DWORD codes[] = {0,    1,    2,    3,    5,    6,    7,    8,    11,   13,   14,   18,   23,   29,
                           32,   53,   87,   121,  122,  158,  161,  167,  183,  234,  259,  998,  1009, 1060,
                           1073, 1150, 1168, 1253, 1287, 1300, 1332, 1337, 1355, 1359, 1629, 1702, 1784, 1920,
                           4309, 4350, 5023, 7007, 2102, 2123, 2220, 2221, 2224, 2310, 2351, 2453};
    for (DWORD code : codes) {
        std::u16string text = SystemText(code);
        ASSERT_GT(text.size(), 2u) << code;
        EXPECT_EQ(text.substr(text.size() - 2), u"\r\n") << code;
        EXPECT_EQ(kav::SystemMessageText(code) + u"\r\n", text) << code;
    }
}

TEST(ErrorText, UnknownCodesFailWith317) {
    for (DWORD code :
         {DWORD(2100), DWORD(2999), DWORD(2500), DWORD(65000), DWORD(0x80041001), DWORD(0xC0000022)}) {
        DWORD error = 0;
        EXPECT_TRUE(SystemText(code, &error).empty()) << code;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND)) << code;
    }
    EXPECT_TRUE(kav::SystemMessageText(2100).empty());
}

// Statuses a driver or a network redirector answers reach callers as the Win32 codes Windows
// gives for them, not as 317.
TEST(ErrorText, NtStatusesMapToTheirWin32Codes) {
    const struct {
        NTSTATUS status;
        ULONG code;
    } cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_INVALID_USER_BUFFER, ERROR_INVALID_USER_BUFFER},
        {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
        {STATUS_NETWORK_BUSY, ERROR_NETWORK_BUSY},
        {STATUS_UNEXPECTED_NETWORK_ERROR, ERROR_UNEXP_NET_ERR},
        {STATUS_NETWORK_ACCESS_DENIED, ERROR_NETWORK_ACCESS_DENIED},
    };
    for (const auto& c : cases) EXPECT_EQ(RtlNtStatusToDosError(c.status), c.code) << std::hex << c.status;
}

TEST(ErrorText, SystemTextWithInsertsNeedsArgumentsOrIgnoreInserts) {
    EXPECT_EQ(SystemText(193), u"%1 is not a valid Win32 application.\r\n");
    WCHAR buf[128];
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 193, 0, buf, 128, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(u"C:\\x.exe")};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, 193, 0, buf,
                             128, reinterpret_cast<va_list*>(args));
    EXPECT_EQ(std::u16string(buf, n), u"C:\\x.exe is not a valid Win32 application.\r\n");
}

TEST(ErrorText, InsertsAndEscapesFromString) {
    const struct {
        const char* what;
        std::u16string actual, expected;
    } cases[] = {
        {"default s", FromString(0, u"User %1 in %2.", u"alice", u"CORP"), u"User alice in CORP."},
        {"reordered and repeated", FromString(0, u"%2-%1-%2", u"a", u"b"), u"b-a-b"},
        {"printf specs", FromString(0, u"%1!d! %2!08X! %3!S!", -7, 0xBEEFu, "narrow"), u"-7 0000BEEF narrow"},
        {"64-bit insert", FromString(0, u"%1!I64u!/%2", 12345678901ull, u"x"), u"12345678901/x"},
        {"star width", FromString(0, u"[%1!*s!]", 5, u"ab"), u"[   ab]"},
        {"escapes", FromString(0, u"100%% done%.%!%n next"), u"100% done.!\r\n next"},
        {"%0 stops", FromString(0, u"no break%0 ignored"), u"no break"},
        {"line breaks kept", FromString(0, u"a\r\nb\r\n"), u"a\r\nb\r\n"},
        {"ignore inserts", FromString(FORMAT_MESSAGE_IGNORE_INSERTS, u"%1 and %2!d! %n"),
         u"%1 and %2!d! \r\n"},
        {"max width: breaks become spaces", FromString(FORMAT_MESSAGE_MAX_WIDTH_MASK, u"a\r\nb%nc"),
         u"a b\r\nc"},
        {"wrap", FromString(10, u"one two three four"), u"one two\r\nthree four"},
        {"double-digit insert", FromString(0, u"%10", 1, 2, 3, 4, 5, 6, 7, 8, 9, u"ten"), u"ten"},
    };
    for (const auto& c : cases) EXPECT_EQ(U8(c.actual), U8(c.expected)) << c.what;
}

TEST(ErrorText, BufferRules) {
    WCHAR small[5];
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, small, 5, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    LPWSTR allocated = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                             ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPWSTR>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::u16string(allocated, n), u"Access is denied.\r\n");
    EXPECT_EQ(allocated[n], 0);
    EXPECT_EQ(LocalFree(allocated), nullptr);

    allocated = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 2500, 0,
                             reinterpret_cast<LPWSTR>(&allocated), 0, nullptr),
              0u);
    EXPECT_EQ(allocated, nullptr);  // cleared on failure

    WCHAR buf[64];
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5,
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 64, nullptr),
              19u);
    SetLastError(0);
    EXPECT_EQ(
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, MAKELANGID(0x07, 0x01), buf, 64, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));
    SetLastError(0);
    EXPECT_EQ(
        FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_SYSTEM, u"x", 5, 0, buf, 64, nullptr),
        0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

class ModuleMessages : public kav::testing::KavMachineTest {};

TEST_F(ModuleMessages, ModuleTableThenSystemFallback) {
    WCHAR path[MAX_PATH];
    DWORD len = GetModuleFileNameW(nullptr, path, MAX_PATH);
    ASSERT_GT(len, 0u);
    kav::RegisterMessageTable(std::u16string(path, len), {{0xC0001000, u"Profile %1 loaded.\r\n"}});
    WCHAR buf[128];
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(u"alice")};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, 0xC0001000,
                             0, buf, 128, reinterpret_cast<va_list*>(args));
    EXPECT_EQ(std::u16string(buf, n), u"Profile alice loaded.\r\n");

    // Not in the module: 317 alone, the system text when FROM_SYSTEM is also given.
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, nullptr, 5, 0, buf, 128, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buf, 128,
                       nullptr);
    EXPECT_EQ(std::u16string(buf, n), u"Access is denied.\r\n");
    kav::RegisterMessageTable(std::u16string(path, len), {});
}

// A plug-in's descriptor carries its message table: the event log's readers format from it.
TEST_F(ModuleMessages, DescriptorMessagesSection) {
    std::string host = HostPath(u"C:\\Program Files\\Kav\\kavmsg.exe");
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host) << "KAVMODULE 1\n[Messages]\n1000=Session ready.\n2000=User %1 redirected.\n";
    HMODULE module = LoadLibraryExW(u"C:\\Program Files\\Kav\\kavmsg.exe", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    WCHAR buf[128];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module, 1000, 0, buf,
                             128, nullptr);
    EXPECT_EQ(std::u16string(buf, n), u"Session ready.\r\n");
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(u"bob")};
    n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, 2000, 0, buf, 128,
                       reinterpret_cast<va_list*>(args));
    EXPECT_EQ(std::u16string(buf, n), u"User bob redirected.\r\n");
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, module, 1001, 0, buf, 128, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    FreeLibrary(module);
}

TEST_F(ModuleMessages, MessageOnlySystemModules) {
    kav::RegisterMessageModules(Machine());
    const struct {
        const char16_t* module;
        DWORD id;
        const char16_t* text;
    } cases[] = {
        {u"ntdll.dll", static_cast<DWORD>(STATUS_INVALID_PARAMETER),
         u"An invalid parameter was passed to a service or function.\r\n"},
        {u"ntdll.dll", static_cast<DWORD>(STATUS_ACCESS_DENIED),
         u"{Access Denied}\r\nA process has requested access to an object, but has not been granted those "
         u"access "
         u"rights.\r\n"},
        {u"netmsg.dll", NERR_UserNotFound, u"The user name could not be found.\r\n"},
        {u"activeds.dll", static_cast<DWORD>(E_ADS_PROPERTY_NOT_FOUND),
         u"The directory property cannot be found in the cache.\r\n"},
        {u"wmiutils.dll", static_cast<DWORD>(WBEM_E_INVALID_NAMESPACE), u"Invalid namespace\r\n"},
    };
    for (const auto& c : cases) {
        HMODULE module = LoadLibraryExW(c.module, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr) << U8(c.module);
        WCHAR buf[256];
        DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module, c.id, 0,
                                 buf, 256, nullptr);
        EXPECT_EQ(U8(std::u16string(buf, n)), U8(c.text)) << U8(c.module) << " " << std::hex << c.id;
        FreeLibrary(module);
    }
    // netmsg.dll has only the network range.
    HMODULE netmsg = LoadLibraryExW(u"netmsg.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    WCHAR buf[64];
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, netmsg, ERROR_ACCESS_DENIED, 0, buf, 64, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    FreeLibrary(netmsg);
}

}  // namespace
