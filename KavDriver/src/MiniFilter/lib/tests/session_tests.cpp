// Folder sessions and the registry monitor through the library's internals: what the driver
// refuses reaches the caller, and the session-create layout follows the agreed version.
#include "support/kavlib_fixture.h"

#include "kernel/cmcallback.h"

#ifndef STATUS_DUPLICATE_OBJECTID
#define STATUS_DUPLICATE_OBJECTID ((NTSTATUS)0xC000022AL)
#endif

namespace kavlib::testing {
namespace {

class FolderSessionTest : public KavLibTest {
protected:
    void SetUp() override {
        KavLibTest::SetUp();
        AsService([&] { m_semaphore = CreateSemaphoreW(nullptr, 0, 30, nullptr); });
        ASSERT_NE(m_semaphore, nullptr);
    }
    void TearDown() override {
        for (KavJitContext* context : m_contexts) AsService([&] { KAVJIT_FreeContext(context); });
        if (m_semaphore) AsService([&] { CloseHandle(m_semaphore); });
        KavLibTest::TearDown();
    }
    KavJitContext* NewContext() {
        KavJitContext* context = nullptr;
        AsService([&] { EXPECT_EQ(KAVJIT_CreateContext(&context, u"CONTOSO\\alice"), ERROR_SUCCESS); });
        if (context) m_contexts.push_back(context);
        return context;
    }
    DWORD Start(const char16_t* folder, KavJitContext* context, HANDLE changes = nullptr) {
        DWORD result = ~0u;
        AsService([&] { result = KAVJIT_FolderStartEx(folder, m_semaphore, changes, context); });
        return result;
    }
    DWORD Stop(KavJitContext* context) {
        DWORD result = ~0u;
        AsService([&] { result = KAVJIT_FolderStop(context); });
        return result;
    }
    DWORD Reg(KavJitContext* context, bool on) {
        DWORD result = ~0u;
        AsService([&] { result = on ? KAVJIT_RegStart(context, kSid) : KAVJIT_RegStop(context, kSid); });
        return result;
    }

    static constexpr const char16_t* kSid = u"S-1-5-21-1-2-3-1001";
    HANDLE m_semaphore = nullptr;
    std::vector<KavJitContext*> m_contexts;
};

TEST_F(FolderSessionTest, RefusedStartsAndStopsAreReported) {
    Connect();
    const DWORD duplicate = static_cast<DWORD>(STATUS_DUPLICATE_OBJECTID);
    const DWORD unknown = static_cast<DWORD>(STATUS_INVALID_PARAMETER);
    KavJitContext* a = NewContext();
    ASSERT_EQ(Start(u"C:\\Users\\a", a), ERROR_SUCCESS);
    EXPECT_NE(a->sessionId, 0u);

    const struct {
        const char16_t* folder;
        DWORD result;
    } kCases[] = {
        {u"C:\\Users\\a\\", duplicate},  // the same device path: the backslash is always added
        {u"c:\\users\\A", duplicate},
        {u"C:\\Users\\a\\Documents", duplicate},
        {u"C:\\Users", duplicate},
        {u"C:\\Users\\ab", ERROR_SUCCESS},  // a name boundary apart
        {u"C", static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
    };
    for (const auto& c : kCases) {
        KavJitContext* other = NewContext();
        EXPECT_EQ(Start(c.folder, other), c.result) << std::string(c.folder, c.folder + std::char_traits<char16_t>::length(c.folder));
        EXPECT_EQ(other->sessionId != 0, c.result == ERROR_SUCCESS);
    }
    // A session the driver cannot reference the semaphore of.
    KavJitContext* noSemaphore = NewContext();
    DWORD result = ~0u;
    AsService([&] { result = KAVJIT_FolderStart(u"C:\\Users\\z", nullptr, noSemaphore); });
    EXPECT_EQ(result, static_cast<DWORD>(STATUS_INVALID_HANDLE));

    EXPECT_EQ(Stop(a), ERROR_SUCCESS);
    EXPECT_EQ(Stop(a), unknown) << "a session stopped twice";
    EXPECT_EQ(Stop(noSemaphore), unknown) << "a context without a session";
    // The folder is free again.
    EXPECT_EQ(Start(u"C:\\Users\\a\\", NewContext()), ERROR_SUCCESS);
}

TEST_F(FolderSessionTest, AtVersion4TheSessionHasNoChangeSemaphore) {
    Connect(4);
    HANDLE changes = nullptr;
    AsService([&] { changes = CreateSemaphoreW(nullptr, 0, 1, nullptr); });
    KavJitContext* context = NewContext();
    ASSERT_EQ(Start(u"C:\\Users\\a", context, changes), ERROR_SUCCESS);
    EXPECT_NE(context->sessionId, 0u);
    EXPECT_EQ(Stop(context), ERROR_SUCCESS);
    AsService([&] { CloseHandle(changes); });
}

TEST_F(FolderSessionTest, RegistryMonitorFailuresAreReported) {
    Connect();
    KavJitContext* context = NewContext();
    EXPECT_EQ(Reg(context, true), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "no session to monitor";
    ASSERT_EQ(Start(u"C:\\Users\\a", context), ERROR_SUCCESS);

    // Another routine holds the driver's altitude: the driver cannot register its own.
    UNICODE_STRING altitude = RTL_CONSTANT_STRING(u"360000");
    LARGE_INTEGER cookie{};
    auto ignore = [](PVOID, PVOID, PVOID) -> NTSTATUS { return STATUS_SUCCESS; };
    ASSERT_EQ(CmRegisterCallbackEx(ignore, &altitude, nullptr, nullptr, &cookie, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Reg(context, true), static_cast<DWORD>(STATUS_FLT_INSTANCE_ALTITUDE_COLLISION));
    ASSERT_EQ(CmUnRegisterCallback(cookie), STATUS_SUCCESS);

    EXPECT_EQ(Reg(context, true), ERROR_SUCCESS);
    EXPECT_EQ(Reg(context, false), ERROR_SUCCESS);
    DWORD result = ~0u;
    AsService([&] { result = KAVJIT_RegStart(nullptr, kSid); });
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Stop(context), ERROR_SUCCESS);
}

}  // namespace
}  // namespace kavlib::testing
