// The library as the platform loads it: its export table, connecting (versions, the one
// connection, accounts the port refuses, a driver that is not there), device paths and the small
// helpers.
#include "support/kavlib_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace kavlib::testing {
namespace {

using InitFn = DWORD(LPCWSTR, DWORD, DWORD*);
using DeInitFn = DWORD();
using CreateContextFn = DWORD(KavJitContext**, LPCWSTR);
using FreeContextFn = void(KavJitContext*);

constexpr DWORD kConnectionCountLimit = 1238;  // ERROR_CONNECTION_COUNT_LIMIT

class ConnectionTest : public KavLibTest {
protected:
    CPlugin LoadIn(Client& client) {
        HMODULE module = nullptr;
        client.Run([&] { module = LoadLibraryW(u"kavdriver.dll"); });
        EXPECT_NE(module, nullptr);
        return CPlugin(module);
    }
    DWORD Init(LPCWSTR volume, DWORD version, DWORD* negotiated = nullptr) {
        DWORD result = ~0u, ignored = 0;
        AsService([&] {
            result = Plugin().At<InitFn>(KAVJIT_ORDINAL_INIT_ON_START)(volume, version, negotiated ? negotiated : &ignored);
        });
        return result;
    }
    DWORD DeInit() {
        DWORD result = ~0u;
        AsService([&] { result = Plugin().At<DeInitFn>(KAVJIT_ORDINAL_DEINIT_ON_STOP)(); });
        return result;
    }
    DWORD CreateAndFreeContext(const char16_t* name) {
        DWORD result = ~0u;
        AsService([&] {
            KavJitContext* context = nullptr;
            result = Plugin().At<CreateContextFn>(KAVJIT_ORDINAL_CREATE_CONTEXT)(&context, name);
            EXPECT_EQ(context != nullptr, result == ERROR_SUCCESS);
            if (context) Plugin().At<FreeContextFn>(KAVJIT_ORDINAL_FREE_CONTEXT)(context);
        });
        return result;
    }
};

// The ordinals are the service's contract.
TEST_F(ConnectionTest, EveryOrdinalIsBoundToTheExportOfItsName) {
    static const char* const kNames[] = {
        "KAVJIT_InitOnStart", "KAVJIT_DeInitOnStop", "KAVJIT_FolderStart", "KAVJIT_FolderStop",
        "KAVJIT_GetRequestContext", "KAVJIT_ReleaseRequestContext", "KAVJIT_CreateReparseTaggedFile",
        "KAVJIT_CreateContext", "KAVJIT_FreeContext", "KAVJIT_VerifyReparseData", "GetErrorText",
        "KAVJIT_GetRequestFileName", "KAVJIT_GetRequestOrigName", "KAVJIT_GetRequestCode",
        "KAVJIT_CreateReparseTaggedFileEx", "KAVJIT_GetChangeContextBuffer", "KAVJIT_ChangeLogBytesRemaining",
        "KAVJIT_Terminate", "KAVJIT_CreateSemaphore", "KAVJIT_WaitForSemaphore",
        "KAVJIT_CreateReparseTaggedFileEx2", "KAVJIT_InitOnDropvaleStart", "KAVJIT_CloseHandle",
        "KAVJIT_DeleteReparseTag", "KAVJIT_DevicePathToDrivePath", "KAVJIT_FolderStartEx",
        "KAVJIT_RequestChangeLog", "KAVJIT_CopyFile", "KAVJIT_CopyFileEx", "KAVJIT_CopyFileByContext",
        "KAVJIT_GetRequestContextWithHandle", "KAVJIT_DeleteReparseTagByContext", "KAVJIT_IsRequestFolder",
        "KAVJIT_RegStart", "KAVJIT_RegStop", "KAVJIT_GetRegChangeContextBuffer", "KAVJIT_RequestRegChangeLog",
        "KAVJIT_GetRequestFileHandle", "KAVJIT_ReadChangeRecord",
    };
    const CPlugin& plugin = Plugin();
    AsService([&] {
        for (WORD ordinal = 1; ordinal <= std::size(kNames); ++ordinal) {
            const char* name = kNames[ordinal - 1];
            FARPROC byName = GetProcAddress(plugin.Module(), name);
            EXPECT_NE(byName, nullptr) << name;
            EXPECT_EQ(GetProcAddress(plugin.Module(), MAKEINTRESOURCEA(ordinal)), byName) << ordinal << " " << name;
        }
        EXPECT_EQ(GetProcAddress(plugin.Module(), MAKEINTRESOURCEA(std::size(kNames) + 1)), nullptr);
        // The library's internals stay inside it.
        for (const char* internal : {"KAVJIT_GetHmac", "SendMessageToDriverEx", "KAVJITLIB_QueryDriver"})
            EXPECT_EQ(GetProcAddress(plugin.Module(), internal), nullptr) << internal;
    });
}

TEST_F(ConnectionTest, TheVersionAskedForIsAgreedUpToTheNewest) {
    const struct {
        DWORD asked, agreed;
    } kCases[] = {{3, 3}, {4, 4}, {5, 5}, {9, 5}};
    for (const auto& c : kCases) {
        DWORD agreed = 0;
        EXPECT_EQ(Init(u"C:", c.asked, &agreed), ERROR_SUCCESS) << c.asked;
        EXPECT_EQ(agreed, c.agreed) << c.asked;
        EXPECT_EQ(DeInit(), ERROR_SUCCESS) << c.asked;
    }
}

TEST_F(ConnectionTest, ASecondConnectionIsRefusedAndTheFirstKeepsWorking) {
    ASSERT_EQ(Init(u"C:", 5), ERROR_SUCCESS);
    EXPECT_EQ(Init(u"C:", 5), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DWORD result = ~0u, ignored = 0;
    AsService([&] { result = Plugin().At<InitFn>(KAVJIT_ORDINAL_INIT_ON_DROPVALE_START)(u"C:", 5, &ignored); });
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Another process of the same account has its own library, but the port takes one client.
    auto second = NewClient();
    CPlugin other = LoadIn(*second);
    second->Run([&] { result = other.At<InitFn>(KAVJIT_ORDINAL_INIT_ON_START)(u"C:", 5, &ignored); });
    EXPECT_EQ(result, kConnectionCountLimit);
    second->Run([&] { result = other.At<DeInitFn>(KAVJIT_ORDINAL_DEINIT_ON_STOP)(); });
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "the refused connect left a port open";

    EXPECT_EQ(CreateAndFreeContext(u"alice"), ERROR_SUCCESS);
    EXPECT_EQ(DeInit(), ERROR_SUCCESS);
}

// The agreed version belongs to the owner: a profile client at 4 keeps 4 while the file-sharing
// account, connecting after it, gets 5; the driver's answers to the first still carry 4, which
// the library checks on every reply (a folder session's start and stop).
TEST_F(ConnectionTest, AClientAtVersion4KeepsItAndAnotherAccountGets5) {
    DWORD agreed = 0;
    ASSERT_EQ(Init(u"C:", 4, &agreed), ERROR_SUCCESS);
    EXPECT_EQ(agreed, 4u);

    auto second = NewClient();
    CPlugin other = LoadIn(*second);
    DWORD result = ~0u, ignored = 0;
    second->Run([&] { result = other.At<InitFn>(KAVJIT_ORDINAL_INIT_ON_START)(u"C:", 4, &ignored); });
    EXPECT_EQ(result, kConnectionCountLimit);

    auto sharing = NewClient(kavjit::testing::kSharingService);
    CPlugin plugin = LoadIn(*sharing);
    agreed = 0;
    sharing->Run([&] { result = plugin.At<InitFn>(KAVJIT_ORDINAL_INIT_ON_DROPVALE_START)(u"C:", 5, &agreed); });
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(agreed, 5u);

    using StartFn = DWORD(LPCWSTR, HANDLE, KavJitContext*);
    using StopFn = DWORD(KavJitContext*);
    AsService([&] {
        KavJitContext* context = nullptr;
        ASSERT_EQ(Plugin().At<CreateContextFn>(KAVJIT_ORDINAL_CREATE_CONTEXT)(&context, u"CONTOSO\\alice"),
                  ERROR_SUCCESS);
        HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 30, nullptr);
        EXPECT_EQ(Plugin().At<StartFn>(KAVJIT_ORDINAL_FOLDER_START)(u"C:\\Users\\alice", semaphore, context),
                  ERROR_SUCCESS);
        EXPECT_EQ(Plugin().At<StopFn>(KAVJIT_ORDINAL_FOLDER_STOP)(context), ERROR_SUCCESS);
        CloseHandle(semaphore);
        Plugin().At<FreeContextFn>(KAVJIT_ORDINAL_FREE_CONTEXT)(context);
    });
    sharing->Run([&] { result = plugin.At<DeInitFn>(KAVJIT_ORDINAL_DEINIT_ON_STOP)(); });
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(DeInit(), ERROR_SUCCESS);
}

// Another instance holds the driver's instance name on the volume: the driver fails the attach
// message with the name collision, which reaches the library as the send's result and is passed
// on as the filter manager's HRESULT; the port stays open until the caller de-initialises, as
// after any failed send, and once the name is free a connect works again.
TEST_F(ConnectionTest, AnInstanceNameCollisionFailsTheConnectAndUndoesIt) {
    ASSERT_EQ(Init(u"C:", 5), ERROR_SUCCESS);
    auto* kernel = kav::kernel::KernelOf(Machine());
    ASSERT_NE(kernel, nullptr);
    PFLT_VOLUME volume = kernel->VolumeByName(u"C:");
    kav::kernel::InstanceList attached;
    kernel->Chain(volume, attached);
    ASSERT_FALSE(attached.empty());
    PFLT_FILTER filter = attached.items[0]->filter;
    attached.Release();
    ASSERT_EQ(DeInit(), ERROR_SUCCESS);
    ASSERT_TRUE(Instances().empty());

    UNICODE_STRING name = RTL_CONSTANT_STRING(u"KAVJIT Instance");
    PFLT_INSTANCE foreign = nullptr;
    ASSERT_EQ(FltAttachVolume(filter, volume, &name, &foreign), STATUS_SUCCESS);
    constexpr DWORD kNameCollision = 0x801F0012;  // ERROR_FLT_INSTANCE_NAME_COLLISION
    EXPECT_EQ(Init(u"C:", 5), kNameCollision);
    EXPECT_EQ(Instances(), std::vector<std::u16string>{u"KAVJIT Instance"}) << "only the other one";
    EXPECT_EQ(Init(u"C:", 5), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "initialised until de-initialised";
    EXPECT_EQ(DeInit(), ERROR_SUCCESS);
    ASSERT_EQ(FltDetachVolume(filter, volume, &name), STATUS_SUCCESS);

    EXPECT_EQ(Init(u"C:", 5), ERROR_SUCCESS);
    EXPECT_EQ(CreateAndFreeContext(u"alice"), ERROR_SUCCESS);
    EXPECT_EQ(DeInit(), ERROR_SUCCESS);
}

TEST_F(ConnectionTest, AnotherAccountIsRefusedWithAccessDeniedAfterItsRetries) {
    auto other = NewClient(u"qvrOther");
    CPlugin plugin = LoadIn(*other);
    DWORD result = ~0u, ignored = 0;
    RunThroughRetries(*other, [&] { result = plugin.At<InitFn>(KAVJIT_ORDINAL_INIT_ON_START)(u"C:", 5, &ignored); });
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    other->Run([&] { result = plugin.At<DeInitFn>(KAVJIT_ORDINAL_DEINIT_ON_STOP)(); });
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The file-sharing service is the driver's other client, on its own port under its own account.
TEST_F(ConnectionTest, EachOwnerConnectsThroughItsOwnPortAndAccount) {
    ASSERT_EQ(Init(u"C:", 5), ERROR_SUCCESS);
    auto sharing = NewClient(kavjit::testing::kSharingService);
    CPlugin plugin = LoadIn(*sharing);
    DWORD result = ~0u, agreed = 0;
    sharing->Run([&] { result = plugin.At<InitFn>(KAVJIT_ORDINAL_INIT_ON_DROPVALE_START)(u"C:", 4, &agreed); });
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(agreed, 4u);
    sharing->Run([&] { result = plugin.At<DeInitFn>(KAVJIT_ORDINAL_DEINIT_ON_STOP)(); });
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(DeInit(), ERROR_SUCCESS);

    // The profile service's account is not admitted to the other port.
    RunThroughRetries(*m_client, [&] {
        result = Plugin().At<InitFn>(KAVJIT_ORDINAL_INIT_ON_DROPVALE_START)(u"C:", 5, &agreed);
    });
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(ConnectionTest, WithTheDriverStoppedTheConnectFailsWith2AndMayBeTriedAgain) {
    StopDriver();
    const CPlugin& plugin = Plugin();
    DWORD result = ~0u, ignored = 0;
    RunThroughRetries(*m_client, [&] { result = plugin.At<InitFn>(KAVJIT_ORDINAL_INIT_ON_START)(u"C:", 5, &ignored); });
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    RestartDriver();
    EXPECT_EQ(Init(u"C:", 5), ERROR_SUCCESS);
}

TEST_F(ConnectionTest, AConnectWithoutAVolumeStaysInitialisedUntilDeInit) {
    EXPECT_EQ(Init(nullptr, 5), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Init(u"C:", 5), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(DeInit(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "no port was open";
    EXPECT_EQ(Init(u"C:", 5), ERROR_SUCCESS);
}

TEST_F(ConnectionTest, AfterDeInitContextsAreRefusedAndANewConnectWorks) {
    EXPECT_EQ(CreateAndFreeContext(u"alice"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_EQ(Init(u"C:", 5), ERROR_SUCCESS);
    EXPECT_EQ(CreateAndFreeContext(u"alice"), ERROR_SUCCESS);
    EXPECT_EQ(DeInit(), ERROR_SUCCESS);
    EXPECT_EQ(CreateAndFreeContext(u"alice"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Init(u"C:", 5), ERROR_SUCCESS);
    EXPECT_EQ(CreateAndFreeContext(u"alice"), ERROR_SUCCESS);
}

TEST_F(ConnectionTest, DevicePathsBecomeDrivePaths) {
    ASSERT_EQ(Init(u"C:", 5), ERROR_SUCCESS);
    const std::u16string c = Device(u"C:"), d = Device(u"D:");
    std::u16string lower = c;
    for (auto& ch : lower) ch = ch >= u'A' && ch <= u'Z' ? ch + 32 : ch;
    const struct {
        std::u16string device;
        DWORD capacity;
        DWORD result;
        std::u16string drive;
    } kCases[] = {
        {c + u"\\x\\y.txt", 64, ERROR_SUCCESS, u"C:\\x\\y.txt"},
        {lower + u"\\Users\\A", 64, ERROR_SUCCESS, u"C:\\Users\\A"},
        {d + u"\\data", 64, ERROR_SUCCESS, u"D:\\data"},
        {c + u"\\", 64, ERROR_SUCCESS, u"C:\\"},
        {c + u"0\\x", 64, ERROR_NOT_FOUND, u""},  // another volume whose name begins alike
        {c, 64, ERROR_NOT_FOUND, u""},
        {u"\\Device\\Nowhere\\x", 64, ERROR_NOT_FOUND, u""},
        {c + u"\\x\\y.txt", 11, ERROR_SUCCESS, u"C:\\x\\y.txt"},  // exactly room for the terminator
        {c + u"\\x\\y.txt", 10, ERROR_INVALID_PARAMETER, u""},
    };
    using Fn = DWORD(LPCWSTR, DWORD, LPWSTR, DWORD);
    for (const auto& k : kCases) {
        WCHAR out[64] = {};
        DWORD result = ~0u;
        AsService([&] {
            result = Plugin().At<Fn>(KAVJIT_ORDINAL_DEVICE_PATH_TO_DRIVE_PATH)(
                k.device.c_str(), static_cast<DWORD>(k.device.size() * 2), out, k.capacity);
        });
        EXPECT_EQ(result, k.result) << std::string(k.device.begin(), k.device.end());
        if (k.result == ERROR_SUCCESS) {
            EXPECT_EQ(std::u16string(out), k.drive);
        }
    }
    DWORD result = ~0u;
    AsService([&] { result = Plugin().At<Fn>(KAVJIT_ORDINAL_DEVICE_PATH_TO_DRIVE_PATH)(c.c_str(), 20, nullptr, 64); });
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ConnectionTest, TheWaitEndsOnTheEventFirstThenOnTheSemaphore) {
    using CreateFn = HANDLE(HANDLE*, HANDLE*);
    using WaitFn = DWORD(HANDLE, HANDLE);
    using HandleFn = BOOL(HANDLE);
    const CPlugin& plugin = Plugin();
    AsService([&] {
        HANDLE semaphore = nullptr, event = nullptr;
        ASSERT_EQ(plugin.At<CreateFn>(KAVJIT_ORDINAL_CREATE_SEMAPHORE)(&semaphore, &event), semaphore);
        ASSERT_NE(semaphore, nullptr);
        ASSERT_NE(event, nullptr);
        auto wait = plugin.At<WaitFn>(KAVJIT_ORDINAL_WAIT_FOR_SEMAPHORE);
        ASSERT_TRUE(ReleaseSemaphore(semaphore, 2, nullptr));
        EXPECT_TRUE(plugin.At<HandleFn>(KAVJIT_ORDINAL_TERMINATE)(event));
        EXPECT_EQ(wait(event, semaphore), 0u);  // the event, auto-reset
        EXPECT_EQ(wait(event, semaphore), 1u);
        EXPECT_EQ(wait(event, semaphore), 1u);
        EXPECT_EQ(WaitForSingleObject(semaphore, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        // Counts far beyond any number of requests are taken.
        EXPECT_TRUE(ReleaseSemaphore(semaphore, 0x7FFFFFFF, nullptr));
        auto close = plugin.At<HandleFn>(KAVJIT_ORDINAL_CLOSE_HANDLE);
        EXPECT_FALSE(close(nullptr));
        EXPECT_FALSE(close(INVALID_HANDLE_VALUE));
        EXPECT_TRUE(close(semaphore));
        EXPECT_TRUE(close(event));
    });
}

TEST_F(ConnectionTest, ErrorTextsAreAllocatedForTheCaller) {
    using Fn = DWORD(DWORD, LPWSTR*);
    const CPlugin& plugin = Plugin();
    AsService([&] {
        LPWSTR text = nullptr;
        const DWORD chars = plugin.At<Fn>(KAVJIT_ORDINAL_GET_ERROR_TEXT)(ERROR_ACCESS_DENIED, &text);
        ASSERT_GT(chars, 0u);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(wcslen(text), chars);
        LocalFree(text);
        text = nullptr;
        EXPECT_EQ(plugin.At<Fn>(KAVJIT_ORDINAL_GET_ERROR_TEXT)(0x20001234, &text), 0u);
        EXPECT_EQ(text, nullptr);
    });
}

}  // namespace
}  // namespace kavlib::testing
