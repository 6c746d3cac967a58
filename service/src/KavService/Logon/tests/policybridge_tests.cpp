// The logon's group-policy bridges through the dispatcher: the registered policy engine called
// with a token of the user and its result logged (event 40 for a failure), and the history entry
// of the folder-redirection extension, whole or absent. Neither ever stops the logon.
#include <fstream>
#include <string>
#include <vector>

#include "Logon/tests/dispatch_fixture.h"
#include "Common/KavConstants.h"
#include "Features/GroupPolicyBridge.h"
#include "eventlog/eventlog.h"

namespace {

const char16_t kSid[] = u"S-1-5-21-1000-2000-3000-1105";
const char16_t kEngineKey[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\GPExtensions\\"
    u"{32CBC0C0-A392-4596-894A-3F5BFFDC079C}";
const char16_t kRecordKey[] = u"SOFTWARE\\KavTest\\PolicyEngine";
const char16_t kEngineDll[] = u"C:\\Program Files\\Engine\\engine.dll";

class PolicyBridgeTest : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        m_hSource = RegisterEventSourceW(nullptr, KAV_EVENT_SOURCE);
        KavConfig::GetInstance().SetEventSource(m_hSource);
        CreateDirectoryW(u"C:\\Program Files\\Engine", nullptr);
    }
    void TearDown() override {
        KavConfig::GetInstance().SetEventSource(nullptr);
        DeregisterEventSource(m_hSource);
        DispatchTest::TearDown();
    }
    // The engine registered as its installation registers it, its descriptor naming `image`
    // (none: a registration whose library is not there).
    void RegisterEngine(const char* image) {
        DeleteFileW(kEngineDll);
        if (image) {
            std::string host;
            ASSERT_TRUE(m_machine->Paths().ToHostPath(kEngineDll, host, nullptr));
            std::ofstream(host) << "KAVMODULE 1\n[Module]\nImage=" << image << "\n";
        }
        ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, kEngineKey, u"DllName", kEngineDll, FALSE, FALSE), 0u);
    }
    static DWORD Recorded(const char16_t* name) {
        DWORD value = 0xDEAD, size = sizeof value;
        RegGetValueW(HKEY_LOCAL_MACHINE, kRecordKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
        return value;
    }
    static CString RecordedText(const char16_t* name) {
        CString text;
        GetRegStringData(HKEY_LOCAL_MACHINE, kRecordKey, name, &text, nullptr, FALSE, FALSE);
        return text;
    }
    std::vector<kav::eventlog::EventRecord> Events40() {
        std::vector<kav::eventlog::EventRecord> all, out;
        EXPECT_EQ(kav::eventlog::ReadEventLog(*m_machine, u"Application", all, nullptr), 0u);
        for (const auto& e : all)
            if (e.eventId == 40 && e.source == u"Varnel Kavelin") out.push_back(e);
        return out;
    }

    HANDLE m_hSource = nullptr;
};

struct EngineCase {
    const char* name;
    bool registered;
    const char* image;  // null: the registered library is missing
    DWORD engineResult;
    DWORD code;  // what the bridge answers; 0 and 2 report no event
};

void PrintTo(const EngineCase& c, std::ostream* os) {
    *os << c.name;
}

class EngineResultTest : public PolicyBridgeTest, public ::testing::WithParamInterface<EngineCase> {};

// Each registration as the logon finds it: the engine's result, or the code of the failed load or
// lookup, is logged and, unless nothing is registered, reported as event 40; the logon goes on
// and the library is freed again.
TEST_P(EngineResultTest, IsLoggedAndTheLogonGoesOn) {
    const EngineCase& c = GetParam();
    if (c.registered) RegisterEngine(c.image);
    ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, kRecordKey, u"Result", c.engineResult, FALSE, FALSE), 0u);

    const DWORD nSession = StartSession(u"jdoe", u"CORP");
    EXPECT_CODE(Dispatch(1, nSession), 0);
    EXPECT_TRUE(Registered(nSession));
    EXPECT_EQ(GetModuleHandleW(kEngineDll), nullptr);

    EXPECT_EQ(LogLinesWith(u"DispatchLogonLogoff: Triggered policy evaluation for <S-1-5-21-1000-2000-3000-1105>"),
              c.code == 0 ? 1 : 0);
    const bool bFailure = c.code != 0 && c.code != ERROR_FILE_NOT_FOUND;
    EXPECT_EQ(LogLinesWith(u"DispatchLogonLogoff: Triggering policy evaluation for <"), bFailure ? 1 : 0);
    CString sFailed;
    sFailed.Format(u"DispatchLogonLogoff: Triggering policy evaluation for <%s> failed: 0x%x", kSid, c.code);
    EXPECT_EQ(LogLinesWith(static_cast<LPCWSTR>(sFailed)), bFailure ? 1 : 0);
    const auto events = Events40();
    ASSERT_EQ(events.size(), bFailure ? 1u : 0u);
    if (bFailure) {
        EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(events[0].strings,
                  (std::vector<std::u16string>{u"CORP", u"jdoe", kav::testing::Wide(std::to_string(c.code))}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Registrations, EngineResultTest,
    ::testing::Values(EngineCase{"NothingRegistered", false, nullptr, 0, ERROR_FILE_NOT_FOUND},
                      EngineCase{"EngineSucceeds", true, KAV_POLICY_ENGINE_IMAGE, 0, 0},
                      EngineCase{"EngineFails", true, KAV_POLICY_ENGINE_IMAGE, ERROR_ACCESS_DENIED,
                                 ERROR_ACCESS_DENIED},
                      EngineCase{"LibraryMissing", true, nullptr, 0, ERROR_MOD_NOT_FOUND},
                      EngineCase{"LibraryLacksTheExport", true, KAV_POLICY_ENGINE_NOEXPORT_IMAGE, 0,
                                 ERROR_PROC_NOT_FOUND}),
    [](const ::testing::TestParamInfo<EngineCase>& info) { return std::string(info.param.name); });

// The engine gets flags 0 and an impersonation token of the user, while the service itself no
// longer impersonates: the library runs in the service's own context.
TEST_F(PolicyBridgeTest, EngineGetsAnImpersonationTokenOfTheUser) {
    RegisterEngine(KAV_POLICY_ENGINE_IMAGE);
    const DWORD nSession = StartSession(u"jdoe", u"CORP");
    EXPECT_CODE(Dispatch(1, nSession), 0);
    EXPECT_EQ(Recorded(u"Flags"), 0u);
    EXPECT_EQ(RecordedText(u"TokenUser"), kSid);
    EXPECT_EQ(Recorded(u"TokenType"), static_cast<DWORD>(TokenImpersonation));
    EXPECT_EQ(Recorded(u"ImpersonationLevel"), static_cast<DWORD>(SecurityImpersonation));
    EXPECT_EQ(Recorded(u"CallerImpersonating"), 0u);
}

// The entry the policy engine reads: the ten values in their order, each of its type and data.
TEST_F(PolicyBridgeTest, HistoryEntryHoldsItsValuesExactly) {
    ASSERT_EQ(UpdateKavGpCseHistory(kSid), 0u);
    const DWORD kZero = 0, kVersion = 20002, kOne = 1;
    const struct {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
    } expected[] = {
        {u"DSPath", REG_SZ, {}},
        {u"FileSysPath", REG_SZ, {}},
        {u"DisplayName", REG_SZ, {}},
        {u"Extensions", REG_SZ, {}},
        {u"Link", REG_SZ, {}},
        {u"GPOName", REG_SZ, {}},
        {u"Options", REG_DWORD, {}},
        {u"Version", REG_DWORD, {}},
        {u"GPOLink", REG_DWORD, {}},
        {u"lParam", REG_BINARY, {0, 0, 0, 0}},
    };
    const char16_t* texts[] = {u"LocalGPO",
                               u"C:\\Windows\\system32\\GroupPolicy\\User",
                               u"Local Group Policy",
                               u"[{1E6F7175-113D-4BCE-8470-D44E9702F8CF}{0FD5DCB8-5511-4338-A0B2-8D2E581C2D45}]",
                               u"Local",
                               u"Local Group Policy"};
    const DWORD numbers[] = {kZero, kVersion, kOne};
    HKEY hKey = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, GpCseHistoryKey(kSid), 0, KEY_READ, &hKey), ERROR_SUCCESS);
    DWORD i = 0;
    for (;; ++i) {
        WCHAR name[64];
        DWORD nName = 64, type = 0;
        BYTE data[512];
        DWORD nData = sizeof data;
        if (RegEnumValueW(hKey, i, name, &nName, nullptr, &type, data, &nData) != ERROR_SUCCESS) break;
        ASSERT_LT(i, std::size(expected));
        SCOPED_TRACE(CStringA(name).GetString());
        EXPECT_EQ(std::u16string(name), expected[i].name);
        EXPECT_EQ(type, expected[i].type);
        std::vector<BYTE> want = expected[i].data;
        if (i < 6) {
            const std::u16string text = texts[i];
            want.assign(reinterpret_cast<const BYTE*>(text.c_str()),
                        reinterpret_cast<const BYTE*>(text.c_str() + text.size() + 1));
        } else if (i < 9) {
            want.assign(reinterpret_cast<const BYTE*>(&numbers[i - 6]), reinterpret_cast<const BYTE*>(&numbers[i - 6] + 1));
        }
        EXPECT_EQ(std::vector<BYTE>(data, data + nData), want);
    }
    EXPECT_EQ(i, std::size(expected));
    RegCloseKey(hKey);
}

// A history key the service may not write: no entry is left, the failure is logged and the
// logon still completes.
TEST_F(PolicyBridgeTest, UnwritableHistoryKeyLeavesNoEntry) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;KRSD;;;SY)(A;;KRSD;;;BA)",
                                                                     SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, GpCseHistoryKey(kSid), 0, nullptr, 0, KEY_READ, &sa, &hKey, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(hKey);
    LocalFree(sd);

    EXPECT_CODE(UpdateKavGpCseHistory(kSid), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, GpCseHistoryKey(kSid)));

    // Unwritable at the logon as well: the parent refuses the entry's key.
    const CString sParent = GpCseHistoryKey(kSid).Left(GpCseHistoryKey(kSid).ReverseFind(u'\\'));
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;KR;;;SY)(A;;KR;;;BA)", SDDL_REVISION_1,
                                                                     &sd, nullptr));
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, sParent, 0, WRITE_DAC, &hKey), ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeySecurity(hKey, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
    RegCloseKey(hKey);
    LocalFree(sd);
    const DWORD nSession = StartSession(u"jdoe", u"CORP");
    Dispatch(1, nSession);
    EXPECT_TRUE(Registered(nSession));
    EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, GpCseHistoryKey(kSid)));
    EXPECT_EQ(LogLinesWith(u"DispatchLogonLogoff: Updating Group Policy Extension history for "
                           u"<S-1-5-21-1000-2000-3000-1105> failed: 0x5"),
              2);
}

}  // namespace
