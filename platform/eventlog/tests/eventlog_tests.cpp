// Event log: reports round-trip through the machine's Application log with every field,
// damaged lines are skipped without losing the rest, and bad calls fail as on Windows. A source
// registered under the System log writes there; message texts come from the source's file.
#include <filesystem>
#include <fstream>

#include "core/kernel.h"
#include "eventlog/eventlog.h"
#include "registry/registry.h"
#include "security/security.h"
#include "testing/machinetest.h"

namespace {

using kav::eventlog::EventRecord;
using kav::eventlog::ReadEventLog;

class EventLogTest : public kav::testing::KavMachineTest {
protected:
    std::vector<EventRecord> Read(size_t* skipped = nullptr) {
        std::vector<EventRecord> records;
        EXPECT_CODE(ReadEventLog(Machine(), u"Application", records, skipped), ERROR_SUCCESS);
        return records;
    }
};

TEST_F(EventLogTest, ReportedEventsReadBackWithAllFields) {
    HANDLE source = RegisterEventSourceW(nullptr, TEXT("Kav Test"));
    ASSERT_NE(source, nullptr);
    PSID sid = nullptr;
    ASSERT_WIN32_OK(ConvertStringSidToSidW(TEXT("S-1-5-21-1-2-3-1001"), &sid));
    LPCWSTR strings[] = {TEXT("first\twith tab"), TEXT("line\nbreak \\ backslash"), TEXT("")};
    BYTE data[] = {0x00, 0xFF, 0x10};
    Clock().AdvanceMs(5000);
    EXPECT_WIN32_OK(ReportEventW(source, EVENTLOG_ERROR_TYPE, 3, 26, sid, 3, sizeof(data), strings, data));
    EXPECT_WIN32_OK(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 7, nullptr, 0, 0, nullptr, nullptr));
    LocalFree(sid);
    EXPECT_WIN32_OK(DeregisterEventSource(source));

    auto records = Read();
    ASSERT_EQ(records.size(), 2u);
    const auto& r = records[0];
    EXPECT_EQ(r.recordNumber, 1u);
    EXPECT_EQ(r.type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(r.category, 3);
    EXPECT_EQ(r.eventId, 26u);
    EXPECT_EQ(r.source, u"Kav Test");
    EXPECT_EQ(r.computer, u"PC1");
    EXPECT_EQ(r.userSid, u"S-1-5-21-1-2-3-1001");
    ASSERT_EQ(r.strings.size(), 3u);
    EXPECT_EQ(r.strings[0], u"first\twith tab");
    EXPECT_EQ(r.strings[1], u"line\nbreak \\ backslash");
    EXPECT_EQ(r.strings[2], u"");
    EXPECT_EQ(r.data, std::vector<BYTE>(data, data + 3));
    EXPECT_EQ(r.timeWritten, kav::core::NowFileTime());
    EXPECT_EQ(records[1].eventId, 7u);
    EXPECT_TRUE(records[1].strings.empty());
}

TEST_F(EventLogTest, DamagedLinesAreSkippedAndTheRestKept) {
    HANDLE source = RegisterEventSourceW(nullptr, TEXT("Kav Test"));
    LPCWSTR one[] = {TEXT("kept")};
    EXPECT_WIN32_OK(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
    {
        std::ofstream log(Root() / "eventlog" / "Application.evt", std::ios::app);
        log << "garbage without fields\n"
            << "1\t4\t0\t9\tsrc\tPC1\t\t999\tclaims too many strings\t\n"  // count does not match
            << "1\t4\t0\t9\tsrc\tPC1\t\t0\tzz\n"                           // bad hex
            << "1\t4\t0\t9\tsrc\tPC1\t\t1\tbad escape \\q\t\n"
            << "\t\t\t\n";
    }
    EXPECT_WIN32_OK(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 2, nullptr, 1, 0, one, nullptr));
    DeregisterEventSource(source);
    size_t skipped = 0;
    auto records = Read(&skipped);
    EXPECT_EQ(skipped, 5u);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].eventId, 1u);
    EXPECT_EQ(records[1].eventId, 2u);
    EXPECT_EQ(records[1].recordNumber, 2u);
}

TEST_F(EventLogTest, BadCallsFailWithWindowsCodes) {
    EXPECT_WIN32_FAIL(RegisterEventSourceW(nullptr, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_WIN32_FAIL(RegisterEventSourceW(TEXT("\\\\OTHERPC"), TEXT("X")), RPC_S_SERVER_UNAVAILABLE);
    HANDLE local = RegisterEventSourceW(TEXT("\\\\pc1"), TEXT("X"));
    ASSERT_NE(local, nullptr);
    EXPECT_WIN32_FAIL(ReportEventW(local, 0x40, 0, 1, nullptr, 0, 0, nullptr, nullptr),
                      ERROR_INVALID_PARAMETER);
    EXPECT_WIN32_FAIL(ReportEventW(local, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, nullptr, nullptr),
                      ERROR_INVALID_PARAMETER);
    std::u16string huge(40000, u'x');
    LPCWSTR big[] = {huge.c_str()};
    EXPECT_WIN32_FAIL(ReportEventW(local, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, big, nullptr),
                      ERROR_INVALID_PARAMETER);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_WIN32_FAIL(ReportEventW(event, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr),
                      ERROR_INVALID_HANDLE);
    EXPECT_WIN32_FAIL(DeregisterEventSource(event), ERROR_INVALID_HANDLE);
    CloseHandle(event);
    DeregisterEventSource(local);
    EXPECT_TRUE(Read().empty());
}

TEST_F(EventLogTest, SourcesWriteToTheLogTheyAreRegisteredUnder) {
    // Registered under System by the registry; the service control manager is System's by default.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Kav Driver", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    struct Case {
        const char16_t* source;
        const char16_t* log;
    };
    const Case cases[] = {{u"Kav Driver", u"System"},
                          {u"kav driver", u"System"},
                          {u"Service Control Manager", u"System"},
                          {u"Never Registered", u"Application"}};
    for (const auto& c : cases) {
        HANDLE source = RegisterEventSourceW(nullptr, c.source);
        ASSERT_NE(source, nullptr);
        EXPECT_WIN32_OK(
            ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
        DeregisterEventSource(source);
    }
    std::vector<EventRecord> system, application;
    ASSERT_EQ(ReadEventLog(Machine(), u"System", system), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(ReadEventLog(Machine(), u"Application", application), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(system.size(), 3u);
    ASSERT_EQ(application.size(), 1u);
    EXPECT_EQ(application[0].source, u"Never Registered");
    // Records before this boot's first report: none, the machine is new.
    EXPECT_EQ(kav::eventlog::RecordsBeforeBoot(Machine(), u"System"), 0u);
}

TEST_F(EventLogTest, MessageTextFromTheSourcesMessageFile) {
    EventRecord r;
    r.source = u"Service Control Manager";
    r.eventId = 7034;
    r.strings = {u"Probe"};  // the second insert is missing: it reads as empty, not past the end
    std::u16string text;
    EXPECT_EQ(kav::eventlog::FormatEventMessage(u"System", r, text), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(text, u"The Probe service terminated unexpectedly.  It has done this  time(s).");
    r.eventId = 1;
    EXPECT_EQ(kav::eventlog::FormatEventMessage(u"System", r, text),
              static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    r.source = u"Never Registered";
    EXPECT_EQ(kav::eventlog::FormatEventMessage(u"Application", r, text),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // A source registered with its own message file, a plug-in whose descriptor holds the texts,
    // named as REG_SZ or as REG_EXPAND_SZ.
    std::ofstream(HostPath(u"C:\\Windows\\messages.dll"), std::ios::binary)
        << "KAVMODULE 1\n[Messages]\n100=Probe %1 ran.\n";
    const struct {
        DWORD type;
        const char16_t* file;
    } registrations[] = {{REG_SZ, u"C:\\Windows\\messages.dll"}, {REG_EXPAND_SZ, u"%SystemRoot%\\messages.dll"}};
    for (const auto& reg : registrations) {
        const std::u16string file = reg.file;
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Probe",
                                  u"EventMessageFile", reg.type, file.c_str(),
                                  static_cast<DWORD>((file.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        r.source = u"Probe";
        r.eventId = 100;
        r.strings = {u"one"};
        EXPECT_EQ(kav::eventlog::FormatEventMessage(u"Application", r, text), static_cast<DWORD>(ERROR_SUCCESS))
            << reg.type;
        EXPECT_EQ(text, u"Probe one ran.");
    }
}

// A project program registered as a source's message file carries its texts in its descriptor.
TEST_F(EventLogTest, MessageTextFromAProgramsDescriptor) {
    std::string host = HostPath(u"C:\\Program Files\\Kav\\Kav.exe");
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host) << "KAVMODULE 1\n[Messages]\n1000=The session's shell is ready.\n";
    const std::u16string file = u"C:\\Program Files\\Kav\\Kav.exe";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Kav",
                              u"EventMessageFile", REG_SZ, file.c_str(), static_cast<DWORD>((file.size() + 1) * 2)),
              ERROR_SUCCESS);
    EventRecord r;
    r.source = u"Kav";
    r.eventId = 1000;
    std::u16string text;
    EXPECT_EQ(kav::eventlog::FormatEventMessage(u"Application", r, text), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(text, u"The session's shell is ready.");
}

}  // namespace
