// WMI: configured vendor classes through the locator, missing namespaces, the machine switch,
// the WQL subset, Win32_Process with creation events, and the per-user policy namespaces.
#include <thread>

#include "testing/machinetest.h"
#include "wmi/internal.h"
#include "wmi/wmi.h"

using namespace kav;
using kav::testing::KavMachineTest;

namespace {

struct Bstr {
    explicit Bstr(const char16_t* s) : p(SysAllocString(s)) {}
    ~Bstr() { SysFreeString(p); }
    operator BSTR() const { return p; }
    BSTR p;
};

class WmiTest : public KavMachineTest {
protected:
    std::string MachineConfigText() override {
        return "[wmi]\n"
               "Instance=ROOT\\Varnel|Varnel_KplInfo|Key=1;Enabled=false\n"
               "Instance=ROOT\\Varnel|Varnel_KplInfo|Key=0;Enabled=true\n"
               "Instance=ROOT\\Varnel\\DesktopInformation|Varnel_virtualDesktopInfo|IsAssigned=true;"
               "IsVirtualMachine=true;OSChangesPersist=false;Name='desk 1';Pool=null\n"
               "Instance=broken line without separators\n"
               "Win32_ComputerSystem.Model=Virtual Machine\n";
    }
    void SetUp() override {
        KavMachineTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        KavMachineTest::TearDown();
    }

    HRESULT Connect(const char16_t* ns, IWbemServices** services) {
        IWbemLocator* locator = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                      reinterpret_cast<void**>(&locator));
        if (FAILED(hr)) return hr;
        hr = locator->ConnectServer(Bstr(ns), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services);
        locator->Release();
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(
                CoSetProxyBlanket(*services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                  RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
                S_OK);
        }
        return hr;
    }

    // Runs a query and returns every result object.
    std::vector<IWbemClassObject*> Query(IWbemServices* services, const char16_t* wql) {
        IEnumWbemClassObject* e = nullptr;
        std::vector<IWbemClassObject*> out;
        HRESULT hr = services->ExecQuery(Bstr(u"WQL"), Bstr(wql),
                                         WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &e);
        EXPECT_EQ(hr, S_OK) << kav::testing::Narrow(wql);
        if (FAILED(hr)) return out;
        for (;;) {
            IWbemClassObject* obj = nullptr;
            ULONG n = 0;
            hr = e->Next(WBEM_INFINITE, 1, &obj, &n);
            if (n == 0) break;
            out.push_back(obj);
        }
        EXPECT_EQ(hr, WBEM_S_FALSE);
        e->Release();
        return out;
    }
};

TEST_F(WmiTest, VendorClassValuesThroughTheLocator) {
    IWbemServices* services = nullptr;
    ASSERT_EQ(Connect(u"ROOT\\Varnel", &services), S_OK);
    auto rows = Query(services, u"Select * from Varnel_KplInfo");
    ASSERT_EQ(rows.size(), 2u);
    VARIANT v;
    CIMTYPE type = 0;
    ASSERT_EQ(rows[1]->Get(u"Key", 0, &v, &type, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 0);
    EXPECT_EQ(type, CIM_SINT32);
    ASSERT_EQ(rows[1]->Get(u"Enabled", 0, &v, &type, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_BOOL);
    EXPECT_EQ(v.boolVal, VARIANT_TRUE);
    EXPECT_EQ(rows[0]->Get(u"Missing", 0, &v, nullptr, nullptr), WBEM_E_NOT_FOUND);
    for (auto* r : rows) r->Release();
    services->Release();

    ASSERT_EQ(Connect(u"\\\\.\\root\\varnel\\DesktopInformation", &services), S_OK);
    rows = Query(services, u"SELECT * FROM Varnel_virtualDesktopInfo");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0]->Get(u"OSChangesPersist", 0, &v, nullptr, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_BOOL);
    EXPECT_EQ(v.boolVal, VARIANT_FALSE);
    ASSERT_EQ(rows[0]->Get(u"Name", 0, &v, nullptr, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(v.bstrVal), u"desk 1");
    VariantClear(&v);
    ASSERT_EQ(rows[0]->Get(u"Pool", 0, &v, nullptr, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_NULL);
    rows[0]->Release();
    services->Release();

    // The locator exists, the namespace does not.
    EXPECT_EQ(Connect(u"ROOT\\Missing", &services), WBEM_E_INVALID_NAMESPACE);
}

// The product UUID is the machine's own: as configured (shaped or not), else one derived from the
// computer name, the same at every query and different on another machine.
TEST_F(WmiTest, ProductUuidComesFromTheMachine) {
    IWbemServices* services = nullptr;
    ASSERT_EQ(Connect(u"ROOT\\CIMV2", &services), S_OK);
    auto uuid = [&] {
        std::u16string text = u"<none>";
        auto rows = Query(services, u"SELECT UUID FROM Win32_ComputerSystemProduct");
        EXPECT_EQ(rows.size(), 1u);
        for (auto* row : rows) {
            VARIANT v;
            if (row->Get(u"UUID", 0, &v, nullptr, nullptr) == S_OK && v.vt == VT_BSTR) text = v.bstrVal;
            VariantClear(&v);
            row->Release();
        }
        return text;
    };
    const std::u16string derived = uuid();
    ASSERT_EQ(derived.size(), 36u);
    for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(derived[i], u'-') << i;
    EXPECT_EQ(uuid(), derived);
    Machine().Config().Set("machine", "ComputerName", "PC2");
    EXPECT_NE(uuid(), derived);
    for (const char* configured : {"4C4C4544-0042-3510-8052-B4C04F564433", "Not Settable"}) {
        Machine().Config().Set("machine", "ProductUuid", configured);
        EXPECT_EQ(uuid(), kav::testing::Wide(configured));
    }
    services->Release();
}

TEST_F(WmiTest, SwitchMakesWmiUnavailable) {
    auto pc2 = BootMachine("PC2", "[wmi]\nAvailable=0\n");
    ASSERT_TRUE(pc2);
    core::CThreadScope scope(pc2->SystemProcess());
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IWbemLocator* locator = nullptr;
    EXPECT_TRUE(FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                        reinterpret_cast<void**>(&locator))));
    EXPECT_EQ(locator, nullptr);
    CoUninitialize();
}

TEST_F(WmiTest, WqlSubset) {
    auto instance = std::make_shared<wmi::CInstance>();
    instance->className = u"Win32_Process";
    instance->Set(u"Name", wmi::CValue::MakeString(u"Explorer.EXE"));
    instance->Set(u"SessionId", wmi::CValue::MakeInt(2));
    instance->Set(u"Flag", wmi::CValue::MakeBool(true));
    instance->Set(u"Gone", wmi::CValue{});
    wmi::CInstance event;
    event.className = u"__InstanceCreationEvent";
    event.Set(u"TargetInstance", wmi::CValue::MakeObject(instance));

    struct Case {
        const char16_t* where;
        bool matches;
    };
    const Case cases[] = {
        {u"Name = 'explorer.exe' AND SessionId = 2", true},
        {u"Name = \"explorer.exe\" AND SessionId = 3", false},
        {u"SessionId = '2'", true},
        {u"Name <> 'x' and not (SessionId != 2)", true},
        {u"Flag = TRUE OR SessionId = 9", true},
        {u"Gone IS NULL AND Name IS NOT NULL", true},
        {u"Gone = 'x'", false},
        {u"Missing = 1", false},
        // A backslash takes the next character as it is, so a quote cannot end the literal.
        {u"Name = 'Explorer.EXE\\' OR SessionId = 2'", false},
        {u"Name = 'Explorer\\.EXE'", true},
    };
    for (const auto& c : cases) {
        wmi::WqlQuery q;
        ASSERT_EQ(wmi::ParseWql(std::u16string(u"SELECT * FROM Win32_Process WHERE ") + c.where, q), S_OK)
            << kav::testing::Narrow(c.where);
        EXPECT_EQ(wmi::Matches(q.where.get(), *instance), c.matches) << kav::testing::Narrow(c.where);
    }

    wmi::WqlQuery q;
    ASSERT_EQ(wmi::ParseWql(
                  u"SELECT TargetInstance  FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance isa "
                  u"'Win32_Process' and TargetInstance.Name = 'explorer.exe' AND "
                  u"TargetInstance.SessionId = 2",
                  q),
              S_OK);
    EXPECT_EQ(q.withinSeconds, 1u);
    EXPECT_EQ(wmi::IsaClass(q.where.get()), u"Win32_Process");
    EXPECT_TRUE(wmi::Matches(q.where.get(), event));

    for (const char16_t* bad :
         {u"", u"SELECT", u"SELECT * FROM", u"SELECT * FROM X WHERE", u"SELECT * FROM X WHERE a =",
          u"SELECT * FROM X WHERE a = 'open", u"SELECT * FROM X WHERE (a = 1", u"DELETE FROM X",
          u"SELECT * FROM X WHERE a = 1 extra", u"SELECT * FROM X WHERE a ; 1",
          u"SELECT * FROM X WHERE a = 'open\\'", u"SELECT * FROM X WHERE a = 'open\\"}) {
        wmi::WqlQuery bq;
        EXPECT_EQ(wmi::ParseWql(bad, bq), WBEM_E_INVALID_QUERY) << kav::testing::Narrow(bad);
    }
    std::u16string deep =
        u"SELECT * FROM X WHERE " + std::u16string(200, u'(') + u"a = 1" + std::u16string(200, u')');
    EXPECT_EQ(wmi::ParseWql(deep, q), WBEM_E_INVALID_QUERY);
}

TEST_F(WmiTest, ProcessesAndCreationEvents) {
    core::ProcessParams params;
    params.imagePath = u"C:\\Windows\\explorer.exe";
    params.sessionId = 2;
    auto first = Machine().CreateProcessObject(params);

    IWbemServices* services = nullptr;
    ASSERT_EQ(Connect(u"ROOT\\CIMV2", &services), S_OK);
    auto rows = Query(services, u"SELECT * FROM Win32_Process where Name = 'explorer.exe' AND SessionId = 2");
    ASSERT_EQ(rows.size(), 1u);
    VARIANT v;
    ASSERT_EQ(rows[0]->Get(u"ProcessId", 0, &v, nullptr, nullptr), S_OK);
    EXPECT_EQ(static_cast<DWORD>(v.lVal), first->Id());
    rows[0]->Release();

    rows = Query(services, u"SELECT * FROM Win32_ComputerSystem");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0]->Get(u"Model", 0, &v, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::u16string(v.bstrVal), u"Virtual Machine");
    VariantClear(&v);
    rows[0]->Release();

    IEnumWbemClassObject* events = nullptr;
    ASSERT_EQ(
        services->ExecNotificationQuery(
            Bstr(u"WQL"),
            Bstr(
                u"SELECT TargetInstance  FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance isa "
                u"'Win32_Process' and TargetInstance.Name = 'explorer.exe' AND TargetInstance.SessionId = 3"),
            WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &events),
        S_OK);
    IWbemClassObject* event = nullptr;
    ULONG n = 0;
    EXPECT_EQ(events->Next(0, 1, &event, &n), WBEM_S_TIMEDOUT);
    EXPECT_EQ(n, 0u);

    params.sessionId = 3;
    std::shared_ptr<core::KProcess> second;
    // The process starts while Next polls: the event comes with the next poll, a WITHIN second
    // later on the machine clock.
    std::thread starter([&] {
        ASSERT_TRUE(Machine().Clock().WaitForTimedWaiters(1, 10000));
        second = Machine().CreateProcessObject(params);
        Machine().Clock().AdvanceMs(1000);
    });
    ASSERT_EQ(events->Next(WBEM_INFINITE, 1, &event, &n), WBEM_S_NO_ERROR);
    starter.join();
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(event->Get(u"TargetInstance", 0, &v, nullptr, nullptr), S_OK);
    ASSERT_EQ(v.vt, VT_UNKNOWN);
    IWbemClassObject* target = nullptr;
    ASSERT_EQ(v.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&target)), S_OK);
    VariantClear(&v);
    ASSERT_EQ(target->Get(u"ProcessId", 0, &v, nullptr, nullptr), S_OK);
    EXPECT_EQ(static_cast<DWORD>(v.lVal), second->Id());
    target->Release();
    event->Release();
    events->Release();

    EXPECT_EQ(services->ExecNotificationQuery(Bstr(u"WQL"), Bstr(u"SELECT * FROM __InstanceCreationEvent"), 0,
                                              nullptr, &events),
              WBEM_E_INVALID_QUERY);
    EXPECT_EQ(services->ExecQuery(Bstr(u"SQL"), Bstr(u"SELECT * FROM Win32_Process"), 0, nullptr, &events),
              WBEM_E_INVALID_QUERY_TYPE);
    services->Release();
}

// A notification wait's limit is machine time: ten minutes pass on the virtual clock in a moment,
// and a shorter advance does not end it.
TEST_F(WmiTest, NotificationTimeOutRunsOnTheMachineClock) {
    IWbemServices* services = nullptr;
    ASSERT_EQ(Connect(u"ROOT\\CIMV2", &services), S_OK);
    IEnumWbemClassObject* events = nullptr;
    ASSERT_EQ(services->ExecNotificationQuery(
                  Bstr(u"WQL"),
                  Bstr(u"SELECT TargetInstance FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance isa "
                       u"'Win32_Process' and TargetInstance.Name = 'never.exe'"),
                  WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &events),
              S_OK);
    constexpr DWORD kLimitMs = 10 * 60 * 1000;
    const ULONGLONG start = Clock().TickCount64();
    std::thread advancer([&] {
        ASSERT_TRUE(Clock().WaitForTimedWaiters(1, 10000));
        Clock().AdvanceInSteps(static_cast<LONGLONG>(kLimitMs) * 10000, 1000 * 10000LL, 1000);
    });
    IWbemClassObject* event = nullptr;
    ULONG n = 0;
    EXPECT_EQ(events->Next(static_cast<long>(kLimitMs), 1, &event, &n), WBEM_S_TIMEDOUT);
    EXPECT_EQ(n, 0u);
    EXPECT_GE(Clock().TickCount64() - start, kLimitMs);
    advancer.join();
    events->Release();
    services->Release();
}

TEST_F(WmiTest, PolicyNamespacesListAndDelete) {
    ASSERT_EQ(wmi::CreateNamespace(Machine(), u"ROOT\\RSOP\\USER\\S_1_5_21_1_2_3_1001"), S_OK);
    ASSERT_EQ(wmi::CreateNamespace(Machine(), u"ROOT\\RSOP\\USER\\S_1_5_21_1_2_3_1002"), S_OK);
    IWbemServices* services = nullptr;
    ASSERT_EQ(Connect(u"ROOT\\RSOP\\USER", &services), S_OK);
    auto rows = Query(services, u"SELECT * FROM __namespace where Name = 'S_1_5_21_1_2_3_1001'");
    ASSERT_EQ(rows.size(), 1u);
    rows[0]->Release();
    EXPECT_EQ(services->DeleteInstance(Bstr(u"__Namespace.Name='S_1_5_21_1_2_3_1001'"), 0, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(services->DeleteInstance(Bstr(u"__Namespace.Name='S_1_5_21_1_2_3_1001'"), 0, nullptr, nullptr),
              WBEM_E_NOT_FOUND);
    EXPECT_EQ(services->DeleteInstance(Bstr(u"no path"), 0, nullptr, nullptr), WBEM_E_INVALID_OBJECT_PATH);
    EXPECT_TRUE(Query(services, u"SELECT * FROM __namespace where Name = 'S_1_5_21_1_2_3_1001'").empty());
    services->Release();
    // Created namespaces survive a restart of the machine; deleted ones stay deleted.
    core::CMachineConfig saved;
    ASSERT_EQ(saved.Load(Root() / "machine.ini"), ERROR_SUCCESS);
    EXPECT_TRUE(saved.Has("wmi-namespaces", "ROOT\\RSOP\\USER\\S_1_5_21_1_2_3_1002"));
    EXPECT_FALSE(saved.Has("wmi-namespaces", "ROOT\\RSOP\\USER\\S_1_5_21_1_2_3_1001"));
}

// A namespace instance names itself by __PATH (server, namespace, key) and __RELPATH, and
// DeleteInstance takes either; a path naming another namespace deletes there.
TEST_F(WmiTest, NamespaceInstancesHaveAPathDeleteInstanceTakes) {
    ASSERT_EQ(wmi::CreateNamespace(Machine(), u"ROOT\\RSOP\\USER\\S_1_5_21_1_2_3_1001"), S_OK);
    ASSERT_EQ(wmi::CreateNamespace(Machine(), u"ROOT\\RSOP\\USER\\S_1_5_21_1_2_3_1002"), S_OK);
    IWbemServices* services = nullptr;
    ASSERT_EQ(Connect(u"ROOT\\RSOP\\USER", &services), S_OK);
    auto rows = Query(services, u"SELECT * FROM __namespace where Name = 'S_1_5_21_1_2_3_1001'");
    ASSERT_EQ(rows.size(), 1u);
    VARIANT path, rel;
    VariantInit(&path);
    VariantInit(&rel);
    ASSERT_EQ(rows[0]->Get(u"__PATH", 0, &path, nullptr, nullptr), S_OK);
    ASSERT_EQ(rows[0]->Get(u"__RELPATH", 0, &rel, nullptr, nullptr), S_OK);
    rows[0]->Release();
    ASSERT_EQ(path.vt, VT_BSTR);
    ASSERT_EQ(rel.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(rel.bstrVal), u"__NAMESPACE.Name=\"S_1_5_21_1_2_3_1001\"");
    const std::u16string full(path.bstrVal);
    EXPECT_EQ(full.rfind(u"\\\\", 0), 0u) << std::string(full.begin(), full.end());
    EXPECT_NE(full.find(u"\\ROOT\\RSOP\\USER:__NAMESPACE.Name=\"S_1_5_21_1_2_3_1001\""), std::u16string::npos);
    EXPECT_EQ(services->DeleteInstance(path.bstrVal, 0, nullptr, nullptr), S_OK);
    EXPECT_TRUE(Query(services, u"SELECT * FROM __namespace where Name = 'S_1_5_21_1_2_3_1001'").empty());
    VariantClear(&path);
    VariantClear(&rel);
    services->Release();

    // From the root namespace, a full path still deletes in the namespace it names.
    ASSERT_EQ(Connect(u"ROOT", &services), S_OK);
    EXPECT_EQ(services->DeleteInstance(Bstr(u"\\\\.\\ROOT\\RSOP\\USER:__NAMESPACE.Name=\"S_1_5_21_1_2_3_1002\""),
                                       0, nullptr, nullptr),
              S_OK);
    services->Release();
    ASSERT_EQ(Connect(u"ROOT\\RSOP\\USER", &services), S_OK);
    EXPECT_TRUE(Query(services, u"SELECT * FROM __namespace where Name = 'S_1_5_21_1_2_3_1002'").empty());
    services->Release();
}

}  // namespace
