// COM: apartment rules, process security, automation types, and a local server in one emulated
// process called from another (delivery on the server's STA thread with the caller's token).
#include <atomic>
#include <thread>

#include "com/com.h"
#include "com/tests/testservice.h"
#include "registry/registry.h"
#include "services/services.h"
#include "security/accounts.h"
#include "security/security.h"
#include "testing/machinetest.h"

using namespace kav;
using kav::testing::KavMachineTest;

namespace {

// Adds nothing to the base fixture. It keeps the tests that need no server apart from
// LocalServerTest, so they do not run its group and account setup.
class ComTest : public KavMachineTest {};

// Apartment state belongs to a thread and is counted, so the checks run on a thread of their own
// and in a fixed order. Each expected code depends on the balance of CoInitializeEx and
// CoUninitialize calls before it.
TEST_F(ComTest, ApartmentRules) {
    RunAsThread([] {
        // The null out-pointer is reported even though this thread has not initialised COM yet, so
        // that check comes before the apartment check.
        EXPECT_EQ(CoCreateInstance(IID_IUnknown, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
        void* p = nullptr;
        EXPECT_EQ(CoCreateInstance(IID_IUnknown, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        // S_OK and S_FALSE both add to the count; a refused change of mode does not and must not
        // be balanced. The count is 2 here, 1 after the next CoUninitialize and 0 after the
        // second, which is why the later switch to multithreaded returns S_OK and not S_FALSE.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        // Still initialised once: the mode is kept until the last CoUninitialize.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // Security is process-wide and set once.
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
                  S_OK);
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
                  RPC_E_TOO_LATE);
        const CLSID unknown = {0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
        EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
        IUnknown* ctx = nullptr;
        // No incoming call is being served on this thread, so there is no call context to hand
        // out. CTestCall::WhoCalls makes the same request from inside a call and gets one.
        EXPECT_EQ(CoGetCallContext(IID_IServerSecurity, reinterpret_cast<void**>(&ctx)), RPC_E_CALL_COMPLETE);
        CoUninitialize();
    });
}

TEST_F(ComTest, BstrVariantSafeArray) {
    BSTR s = SysAllocString(TEXT("profile"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 7u);
    // Seven UTF-16 units of two bytes each make 14. The terminator at s[7] is present but counted
    // in neither length.
    EXPECT_EQ(SysStringByteLen(s), 14u);
    EXPECT_EQ(s[7], 0);
    // The explicit length carries the inner null: the stored length is 3, where a scan for the
    // terminator would stop at 1.
    BSTR embedded = SysAllocStringLen(TEXT("a\0b"), 3);
    EXPECT_EQ(SysStringLen(embedded), 3u);
    EXPECT_EQ(SysStringLen(nullptr), 0u);

    VARIANT v, copy;
    // Both variants need VariantInit first: VariantCopy clears its destination, and clearing an
    // uninitialised one could free a garbage pointer.
    VariantInit(&v);
    VariantInit(&copy);
    v.vt = VT_BSTR;
    // From here the variant owns the string. VariantClear(&v) frees it, so s gets no SysFreeString
    // of its own and must not be used after that call. The copy holds a separate allocation, hence
    // the differing pointers.
    v.bstrVal = s;
    ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
    EXPECT_NE(copy.bstrVal, s);
    EXPECT_EQ(std::u16string(copy.bstrVal), u"profile");
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(VariantClear(&copy), S_OK);

    // Three elements from lower bound 1 give valid indexes 1 to 3, so a put at 4 is refused.
    // Dimensions are also numbered from 1, so asking this vector for dimension 2 is a bad index.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 1, 3);
    ASSERT_NE(psa, nullptr);
    LONG lo = 0, hi = 0;
    EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lo), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(psa, 1, &hi), S_OK);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 3);
    EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lo), DISP_E_BADINDEX);
    LONG index = 3;
    // The array stores its own copy of the string, and SafeArrayGetElement hands out another. The
    // test therefore frees both back and embedded itself, and destroying the array frees only the
    // stored copy.
    EXPECT_EQ(SafeArrayPutElement(psa, &index, embedded), S_OK);
    index = 4;
    EXPECT_EQ(SafeArrayPutElement(psa, &index, embedded), DISP_E_BADINDEX);
    index = 3;
    BSTR back = nullptr;
    EXPECT_EQ(SafeArrayGetElement(psa, &index, &back), S_OK);
    EXPECT_EQ(SysStringLen(back), 3u);
    SysFreeString(back);
    void* data = nullptr;
    // Access takes a lock, and a locked array refuses to be destroyed and stays intact. The
    // matching unaccess has to come before the destroy that succeeds.
    ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    SysFreeString(embedded);

    // Each bound is an element count followed by a lower bound: the first dimension runs 0 to 1,
    // the second 10 to 12 (10 + 3 - 1). The index {1, 12} used below is therefore the last cell,
    // where a mistake in the offset would show.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 10}};
    SAFEARRAY* grid = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(grid, nullptr);
    LONG at[2] = {1, 12};
    LONG value = 42, out = 0;
    EXPECT_EQ(SafeArrayPutElement(grid, at, &value), S_OK);
    EXPECT_EQ(SafeArrayGetElement(grid, at, &out), S_OK);
    EXPECT_EQ(out, 42);
    EXPECT_EQ(SafeArrayGetUBound(grid, 2, &hi), S_OK);
    EXPECT_EQ(hi, 12);
    EXPECT_EQ(SafeArrayDestroy(grid), S_OK);
}

TEST_F(ComTest, GuidStrings) {
    const GUID g = {0x984D2CB6, 0x4977, 0x4648, {0x9F, 0xD3, 0x8B, 0x77, 0x12, 0x00, 0xD8, 0xEA}};
    // 32 hex digits, 4 hyphens and 2 braces are 38 characters, plus the terminator makes 39.
    // StringFromGUID2 counts the terminator in its result too.
    WCHAR text[39];
    ASSERT_EQ(StringFromGUID2(g, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{984D2CB6-4977-4648-9FD3-8B771200D8EA}");
    GUID back{};
    EXPECT_EQ(CLSIDFromString(TEXT("{984d2cb6-4977-4648-9fd3-8b771200d8ea}"), &back), S_OK);
    EXPECT_TRUE(back == g);
    // In order: no braces, one digit short, a plus sign in place of the first hyphen, and a last
    // digit that is not hexadecimal. The streamed text names the failing string.
    for (const char16_t* bad :
         {u"984D2CB6-4977-4648-9FD3-8B771200D8EA", u"{984D2CB6-4977-4648-9FD3-8B771200D8E}",
          u"{984D2CB6+4977-4648-9FD3-8B771200D8EA}", u"{984D2CB6-4977-4648-9FD3-8B771200D8EG}"})
        EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING) << kav::testing::Narrow(bad);
}

// ---- A local server -------------------------------------------------------------------------------

const CLSID CLSID_TestServer = {0x6A1F3C10, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
const IID IID_ITestCall = {0x6A1F3C11, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

}  // namespace

// Outside the anonymous namespace on purpose: an interface with internal linkage and one final
// implementer lets the optimiser prove every ITestCall* is a CTestCall and call its methods
// directly, bypassing the vtable; a client holds a proxy (a row of generic thunks), not a
// CTestCall, so the direct call would land on the proxy's memory. With external linkage another
// translation unit may implement the interface, and calls stay virtual, as COM requires.
// Several arguments of mixed kinds so that the proxy's register and stack replay is exercised.
interface ITestCall : public IUnknown {
    STDMETHOD(WhoCalls)(DWORD* threadId, BOOL* callerInGroup, BOOL* impersonating) = 0;
    STDMETHOD(Sum)(LONG a, double b, LONG c, LONG d, LONG e, LONG f, LONG g, LONGLONG* out) = 0;
};

namespace {

// State shared by the fixture, the factory and the objects it creates, which hold it by reference,
// so it must outlive them. groupSid is filled in SetUp before any server or client thread starts
// and is only read afterwards. The counters are atomic because overlapping calls would touch them
// from several threads.
struct ServerState {
    std::vector<BYTE> groupSid;
    std::atomic<int> active{0}, maxActive{0};
};

// An object starts with no references; the QueryInterface in CTestFactory::CreateInstance takes
// the first one. The Release that brings the count back to zero deletes it, so it must live on the
// heap.
class CTestCall final : public ITestCall {
public:
    explicit CTestCall(ServerState& state) : m_state(state) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_ITestCall) {
            *ppv = static_cast<ITestCall*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because m_refs no longer exists once the object has deleted
        // itself.
        ULONG left = --m_refs;
        if (!left) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE WhoCalls(DWORD* threadId, BOOL* inGroup, BOOL* impersonating) override {
        int now = ++m_state.active;
        int seen = m_state.maxActive;
        // Raises maxActive to now without losing a higher value stored by another thread. A failed
        // exchange reloads seen: with now = 2 and seen = 1 it tries to store 2, but if another
        // call has just stored 3, seen becomes 3 and the loop ends.
        while (now > seen && !m_state.maxActive.compare_exchange_weak(seen, now)) {
        }
        *threadId = GetCurrentThreadId();
        IServerSecurity* ctx = nullptr;
        HRESULT hr = CoGetCallContext(IID_IServerSecurity, reinterpret_cast<void**>(&ctx));
        if (FAILED(hr)) return hr;
        // Puts the caller's token on this thread. Without it OpenThreadToken would find no thread
        // token, and the group check would not be answered for the caller.
        hr = ctx->ImpersonateClient();
        *impersonating = ctx->IsImpersonating();
        HANDLE token = nullptr;
        if (SUCCEEDED(hr) && OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token)) {
            CheckTokenMembership(token, m_state.groupSid.data(), inGroup);
            CloseHandle(token);
        }
        // The thread goes on to serve other calls, so it drops this caller's token before
        // returning. The context must still be held at this point, so its Release comes after.
        ctx->RevertToSelf();
        ctx->Release();
        --m_state.active;
        return hr;
    }
    // The mix of arguments reaches every part of ThunkFrame: this, a, c, d, e and f fill the six
    // general registers, b travels in a vector register, and g and out are left for the stack.
    HRESULT STDMETHODCALLTYPE Sum(LONG a, double b, LONG c, LONG d, LONG e, LONG f, LONG g,
                                  LONGLONG* out) override {
        *out = a + static_cast<LONGLONG>(b) + c + d + e + f + g;
        return S_OK;
    }

private:
    ServerState& m_state;
    std::atomic<ULONG> m_refs{0};
};

class CTestFactory final : public IClassFactory {
public:
    explicit CTestFactory(ServerState& state) : m_state(state) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // Never deletes: the factory is a local of the test that declares it. m_refs starts at 1 for
    // that test, so a count of 1 at the end means every other reference was given back.
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        // The new object has zero references. A successful QueryInterface makes that 1 and leaves
        // the object to the caller; after a failure nobody holds a reference that could release
        // it, so it is deleted directly.
        auto* obj = new CTestCall(m_state);
        HRESULT hr = obj->QueryInterface(riid, ppv);
        if (FAILED(hr)) delete obj;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return E_NOTIMPL; }
    std::atomic<ULONG> m_refs{1};

private:
    ServerState& m_state;
};

// Gives the machine a group, Brokers, with one member, broker. A membership check then tells a
// call made as broker from one answered with the server's own SYSTEM identity.
class LocalServerTest : public KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        ASSERT_EQ(security::CreateLocalGroup(Machine(), u"Brokers"), ERROR_SUCCESS);
        ASSERT_EQ(security::CreateLocalAccount(Machine(), u"broker", u"", false), ERROR_SUCCESS);
        ASSERT_EQ(security::AddLocalGroupMember(Machine(), u"Brokers", u"broker"), ERROR_SUCCESS);
        DWORD sidSize = 0, domainSize = 0;
        SID_NAME_USE use;
        // The null buffers make this call fail on purpose; it only reports the sizes needed, so
        // its result is not checked. The second lookup fills the buffers.
        LookupAccountNameW(nullptr, TEXT("Brokers"), nullptr, &sidSize, nullptr, &domainSize, &use);
        m_state.groupSid.resize(sidSize);
        std::vector<WCHAR> domain(domainSize + 1);
        ASSERT_WIN32_OK(LookupAccountNameW(nullptr, TEXT("Brokers"), m_state.groupSid.data(), &sidSize,
                                           domain.data(), &domainSize, &use));
    }

    // A process of the machine running as `account` (null: SYSTEM).
    std::shared_ptr<core::KProcess> MakeProcess(const char16_t* account) {
        core::ProcessParams params;
        params.imagePath = u"C:\\Windows\\system32\\test.exe";
        if (account) {
            std::shared_ptr<core::KObject> token;
            // EXPECT and not ASSERT, because ASSERT returns without a value and this function has
            // to return a process.
            EXPECT_EQ(security::CreateAccountToken(Machine(), account, 1, 2 /* interactive */, false, token),
                      ERROR_SUCCESS);
            params.token = token;
        }
        return Machine().CreateProcessObject(params);
    }

    ServerState m_state;
};

// Two emulated processes share the test's real one, and a thread joins either through
// CThreadScope. The server thread registers the class and pumps messages, four client threads call
// it, and only after they are joined is the server told to quit and its registration checked to be
// gone.
TEST_F(LocalServerTest, CallRunsOnServerApartmentWithCallersGroups) {
    auto server = MakeProcess(nullptr);
    auto client = MakeProcess(u"broker");
    CTestFactory factory(m_state);
    std::atomic<DWORD> serverThreadId{0};
    std::atomic<bool> registered{false};

    std::thread serverThread([&] {
        core::CThreadScope scope(server);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        DWORD cookie = 0;
        ASSERT_EQ(CoRegisterClassObject(CLSID_TestServer, &factory, CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
                  S_OK);
        // Stored before registered is set. The main thread starts the clients only after seeing
        // that flag, so they compare against the real id and not 0.
        serverThreadId = GetCurrentThreadId();
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before clients are told
        EXPECT_EQ(CoResumeClassObjects(), S_OK);
        registered = true;
        // Calls from other apartments reach a single-threaded apartment through this loop, so it
        // must run for as long as clients hold references. WM_QUIT makes GetMessageW return 0 and
        // ends it; an error, -1, ends it as well.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Suspending first stops new activations before the registration goes. Revocation happens
        // on the thread that registered the class, and a cookie works only once.
        EXPECT_EQ(CoSuspendClassObjects(), S_OK);
        EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
        EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
        CoUninitialize();
    });
    while (!registered) std::this_thread::yield();

    // Several client threads at once: the STA serves them one at a time.
    std::vector<std::thread> clients;
    // A failed ASSERT in a client leaves only that thread's lambda. The increment is the lambda's
    // last step, so a total of 4 shows that every client got to the end.
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            core::CThreadScope scope(client);
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            ITestCall* call = nullptr;
            ASSERT_EQ(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestCall,
                                       reinterpret_cast<void**>(&call)),
                      S_OK);
            DWORD tid = 0;
            // Both flags start at the value that would fail the test, so they pass only if the
            // server wrote through the caller's addresses.
            BOOL inGroup = FALSE, impersonating = FALSE;
            EXPECT_EQ(call->WhoCalls(&tid, &inGroup, &impersonating), S_OK);
            EXPECT_EQ(tid, serverThreadId.load());
            EXPECT_NE(tid, GetCurrentThreadId());
            EXPECT_TRUE(inGroup);
            EXPECT_TRUE(impersonating);
            LONGLONG sum = 0;
            EXPECT_EQ(call->Sum(1, 2.0, 3, 4, 5, 6, 7, &sum), S_OK);
            EXPECT_EQ(sum, 28);
            IUnknown* unk = nullptr;
            // The proxy answers only for IUnknown and its own IID, so this query crosses to
            // CTestCall::QueryInterface in the server's apartment and its refusal comes back
            // unchanged.
            EXPECT_EQ(call->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&unk)), E_NOINTERFACE);
            // Dropping the last proxy reference releases the server's object inside the server's
            // apartment. That needs the server's loop still running, and it comes before this
            // thread leaves COM.
            call->Release();
            CoUninitialize();
            ++ok;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 4);
    // Two overlapping WhoCalls would have raised this to 2.
    EXPECT_EQ(m_state.maxActive.load(), 1);

    // The server process as SYSTEM is not in the group: the answer above came from the caller.
    BOOL systemInGroup = TRUE;
    {
        // The inner block makes the test thread part of the server process for this check only.
        // With a null token the check uses the process's identity, since the thread impersonates
        // nobody.
        core::CThreadScope scope(server);
        CheckTokenMembership(nullptr, m_state.groupSid.data(), &systemInGroup);
    }
    EXPECT_FALSE(systemInGroup);

    // Posted only after the clients are joined, because their calls and final releases are
    // delivered by the loop this ends. The factory's count is read after the join, when the server
    // thread can no longer change it.
    PostThreadMessageW(serverThreadId, WM_QUIT, 0, 0);
    serverThread.join();
    EXPECT_EQ(factory.m_refs.load(), 1u);

    // Revoked: a class with no AppID cannot be started.
    core::CThreadScope scope(client);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IUnknown* unk = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&unk)),
              REGDB_E_CLASSNOTREG);
    CoUninitialize();
}

// Server and client are one process and one multithreaded apartment here. The same activation
// fails while the registration is suspended and succeeds once it is resumed.
TEST_F(LocalServerTest, SuspendedRegistrationIsNotFound) {
    auto server = MakeProcess(nullptr);
    CTestFactory factory(m_state);
    core::CThreadScope scope(server);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestServer, &factory, CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
              S_OK);
    IUnknown* unk = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&unk)),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoResumeClassObjects(), S_OK);
    ITestCall* call = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestCall,
                               reinterpret_cast<void**>(&call)),
              S_OK);
    // Reaching a local server fixed the process's security with the defaults.
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              RPC_E_TOO_LATE);
    // An MTA server is served by a worker of its process, still with the caller's context.
    DWORD tid = 0;
    // Starts as TRUE so that FALSE proves the server wrote it: the caller is SYSTEM, which is not
    // in Brokers.
    BOOL inGroup = TRUE, impersonating = FALSE;
    EXPECT_EQ(call->WhoCalls(&tid, &inGroup, &impersonating), S_OK);
    EXPECT_NE(tid, GetCurrentThreadId());
    EXPECT_TRUE(impersonating);
    EXPECT_FALSE(inGroup);
    call->Release();
    // The factory is a local, so the registration must be revoked before the test returns.
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    CoUninitialize();
}

// Activation starts the service named by the class's AppID and waits for its class object.
TEST_F(LocalServerTest, LocalServiceIsStartedByActivation) {
    // The name matches the file at the end of the service's image path below, so starting the
    // service runs the test's server binary.
    Machine().MapModule(u"comsvc.exe", KAV_TESTCOMSVC_PATH);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    // Demand start, and the test never starts it itself: the service can only be running later
    // because activation started it. The path is quoted because it contains a space.
    SC_HANDLE svc =
        CreateServiceW(scm, u"ComTestSvc", u"COM test service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"\"C:\\Program Files\\Kav\\comsvc.exe\"",
                       nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(svc, nullptr);
    const std::u16string appId = u"{6A1F3C32-1111-4222-8333-444455556666}";
    const std::u16string clsidKey = u"CLSID\\{6A1F3C30-1111-4222-8333-444455556666}";
    // First link of the chain activation follows: class to AppID, AppID key to LocalService,
    // LocalService to the service. Sizes are in bytes with the terminator: (38 + 1) * 2 = 78 here,
    // (10 + 1) * 2 = 22 for ComTestSvc.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, clsidKey.c_str(), u"AppID", REG_SZ, appId.c_str(),
                              static_cast<DWORD>((appId.size() + 1) * 2)),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, (u"AppID\\" + appId).c_str(), u"LocalService", REG_SZ,
                              u"ComTestSvc", 22),
              ERROR_SUCCESS);

    auto client = MakeProcess(u"broker");
    std::u16string brokerSid;
    {
        core::CThreadScope scope(client);
        HANDLE token = nullptr;
        ASSERT_WIN32_OK(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        // Receives a TOKEN_USER and the SID it points to, so the buffer must stay alive until the
        // SID has been converted. 16 bytes for the structure and at most 68 for a SID fit easily.
        BYTE buffer[256];
        DWORD size = 0;
        LPWSTR text = nullptr;
        ASSERT_WIN32_OK(GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size));
        ASSERT_WIN32_OK(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
        brokerSid = text;
        LocalFree(text);
        CloseHandle(token);

        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ITestService* service = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_TestService, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestService,
                                   reinterpret_cast<void**>(&service)),
                  S_OK);
        DWORD tid = 0, pid = 0;
        BSTR caller = nullptr;
        // The service reports the caller as it sees it. The pid shows the call left this process,
        // and the SID shows broker's identity went with it. The returned string belongs to the
        // client, which frees it.
        EXPECT_EQ(service->WhereAndWho(&tid, &pid, &caller), S_OK);
        EXPECT_NE(pid, GetCurrentProcessId());
        EXPECT_NE(tid, GetCurrentThreadId());
        ASSERT_NE(caller, nullptr);
        EXPECT_EQ(std::u16string(caller), brokerSid);
        SysFreeString(caller);
        service->Release();
        CoUninitialize();
    }
    SERVICE_STATUS status{};
    // The stop may still be pending when this returns, so the loop polls for up to 500 * 10 ms = 5
    // seconds, and not at all if status already says stopped.
    EXPECT_WIN32_OK(ControlService(svc, SERVICE_CONTROL_STOP, &status));
    // Until the server has stopped, its registration may still answer (disconnected).
    for (int i = 0; i < 500 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_WIN32_OK(QueryServiceStatus(svc, &status));
    }
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);

    // A class whose AppID names no service that can start fails as a server that did not run.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, (u"AppID\\" + appId).c_str(), u"LocalService", REG_SZ,
                              u"NoSuch", 14),
              ERROR_SUCCESS);
    core::CThreadScope scope(client);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IUnknown* unk = nullptr;
    // The class is still registered, so the error is a failed server start and not
    // REGDB_E_CLASSNOTREG. This holds only because the first service has stopped; its registration
    // could otherwise answer.
    EXPECT_EQ(CoCreateInstance(CLSID_TestService, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&unk)),
              CO_E_SERVER_EXEC_FAILURE);
    CoUninitialize();
}

// The class named by InprocServer32 loads into the caller: calls are direct, with no call context.
TEST_F(LocalServerTest, InprocServerFromTheRegistryIsCalledDirectly) {
    Machine().MapModule(u"comsvc.dll", KAV_TESTCOMSVC_PATH);
    const std::u16string key = u"CLSID\\{6A1F3C30-1111-4222-8333-444455556666}\\InprocServer32";
    // A null value name writes the key's default value, which is where the module is named. The
    // size is (10 + 1) * 2 = 22 bytes.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, u"comsvc.dll", 22),
              ERROR_SUCCESS);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ITestService* service = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestService, nullptr, CLSCTX_INPROC_SERVER, IID_ITestService,
                               reinterpret_cast<void**>(&service)),
              S_OK);
    DWORD tid = 0, pid = 0;
    BSTR caller = nullptr;
    // The method that succeeded through the service now reports that there is no call to ask
    // about. The thread and process ids are filled in all the same, and both are the caller's own.
    EXPECT_EQ(service->WhereAndWho(&tid, &pid, &caller), RPC_E_CALL_COMPLETE);
    EXPECT_EQ(tid, GetCurrentThreadId());
    EXPECT_EQ(pid, GetCurrentProcessId());
    service->Release();
    IUnknown* unk = nullptr;
    // This test registers only an in-process server, with no AppID, so a request limited to local
    // servers finds nothing.
    EXPECT_EQ(CoCreateInstance(CLSID_TestService, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&unk)),
              REGDB_E_CLASSNOTREG);
    CoUninitialize();
}

}  // namespace
