// Named sections: sharing between processes of a machine and with another Linux process,
// access and alignment errors, and the lifetime rule (a view keeps the section).
#include <cstdio>
#include <cstring>
#include <string>

#include "core/kernel.h"
#include "memory/memory.h"
#include "security/accounts.h"
#include "security/security.h"
#include "testing/machinetest.h"

namespace {

using kav::testing::KavMachineTest;

class SectionTest : public KavMachineTest {
protected:
    // Runs the peer program and returns its output (first line) and exit code.
    std::string Peer(const std::string& args, int* code) {
        std::string cmd = std::string(KAV_SECTION_PEER) + " '" + Machine().Root().string() + "' " + args;
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        char buf[256];
        while (p && std::fgets(buf, sizeof(buf), p)) out += buf;
        int status = p ? ::pclose(p) : -1;
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

TEST_F(SectionTest, SecondCreateReturnsExistingSectionAndOtherProcessSeesWrites) {
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                  TEXT("Global\\KavTestMap"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    auto* view = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::strcpy(view, "counters");

    HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192,
                                      TEXT("Global\\KavTestMap"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    // Another process of the machine opens it by name and reads what the first wrote.
    kav::core::ProcessParams params;
    params.imagePath = u"C:\\Windows\\system32\\reader.exe";
    auto reader = Machine().CreateProcessObject(params);
    RunAsThread([&] {
        kav::core::CThreadScope scope(reader);
        HANDLE r = OpenFileMappingW(FILE_MAP_READ, FALSE, TEXT("Global\\KavTestMap"));
        ASSERT_NE(r, nullptr);
        auto* rv = static_cast<const char*>(MapViewOfFile(r, FILE_MAP_READ, 0, 0, 0));
        ASSERT_NE(rv, nullptr);
        EXPECT_STREQ(rv, "counters");
        EXPECT_WIN32_OK(UnmapViewOfFile(rv));
        EXPECT_WIN32_OK(CloseHandle(r));
    });
    EXPECT_WIN32_OK(UnmapViewOfFile(view));
    CloseHandle(again);
    CloseHandle(h);
}

TEST_F(SectionTest, AnotherLinuxProcessReadsAndWritesTheSection) {
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                  TEXT("Global\\KavPeerMap"));
    ASSERT_NE(h, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::strcpy(view, "written by the service");
    int code = -1;
    EXPECT_EQ(Peer("'Global\\KavPeerMap' read", &code), "written by the service");
    EXPECT_EQ(code, 0);

    Peer("'Global\\KavPeerMap' write 'answer from the tool'", &code);
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(view, "answer from the tool");
    UnmapViewOfFile(view);
    CloseHandle(h);
    // The name goes with the section: the peer no longer finds it.
    EXPECT_EQ(Peer("'Global\\KavPeerMap' read", &code), "open failed 2");
}

// The descriptor travels with the section: another Linux process opening it by name is checked
// against it, and a descriptor replaced later is the one that process sees.
TEST_F(SectionTest, AnotherLinuxProcessIsCheckedAgainstTheDescriptor) {
    std::vector<BYTE> alice;
    ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"alice", u"a", false, &alice), ERROR_SUCCESS);
    ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"bob", u"b", false), ERROR_SUCCESS);
    LPWSTR aliceText = nullptr;
    ASSERT_WIN32_OK(ConvertSidToStringSidW(alice.data(), &aliceText));
    std::u16string sddl = u"D:(A;;GR;;;" + std::u16string(aliceText) + u")";
    LocalFree(aliceText);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, TEXT("Global\\KavGuarded"));
    LocalFree(sd);
    ASSERT_NE(h, nullptr);
    // The layout callers map is unchanged by the descriptor travelling beside it.
    auto* view = static_cast<char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::strcpy(view, "guarded");
    int code = -1;
    EXPECT_EQ(Peer("'Global\\KavGuarded' open bob b", &code), "open failed 5");
    EXPECT_EQ(Peer("'Global\\KavGuarded' open alice a", &code), "opened");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Peer("'Global\\KavGuarded' read", &code), "guarded");

    PSECURITY_DESCRIPTOR everyone = nullptr;
    ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;;GR;;;WD)", SDDL_REVISION_1,
                                                                         &everyone, nullptr));
    ASSERT_WIN32_OK(SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, everyone));
    LocalFree(everyone);
    EXPECT_EQ(Peer("'Global\\KavGuarded' open bob b", &code), "opened");
    UnmapViewOfFile(view);
    CloseHandle(h);
    EXPECT_EQ(Peer("'Global\\KavGuarded' open bob b", &code), "open failed 2");
}

// From a user's session a section is made in the global namespace only with
// SeCreateGlobalPrivilege, which users lack: no user makes first a section a service will make
// there or read from it (the performance provider's). The session's own namespace stays open.
TEST_F(SectionTest, GlobalSectionFromAUserSessionNeedsTheCreateGlobalPrivilege) {
    ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"alice", u"a", false), ERROR_SUCCESS);
    HANDLE hAlice = nullptr;
    ASSERT_WIN32_OK(LogonUserW(u"alice", u".", u"a", LOGON32_LOGON_INTERACTIVE, 0, &hAlice));
    kav::core::KProcess* process = kav::core::CurrentProcess();
    ASSERT_NE(process, nullptr);
    const DWORD nSession = process->m_sessionId;
    const struct {
        const char* name;
        DWORD nSession;
        bool bAsAlice;
        LPCWSTR pszName;
        DWORD rc;
    } cases[] = {
        {"user, session 1, global", 1, true, TEXT("Global\\KavSquat"), ERROR_ACCESS_DENIED},
        {"user, session 1, own session", 1, true, TEXT("Local\\KavSquat"), ERROR_SUCCESS},
        {"service, session 1, global", 1, false, TEXT("Global\\KavSquat"), ERROR_SUCCESS},
        {"user, session 0, global", 0, true, TEXT("Global\\KavSquat"), ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        process->m_sessionId = c.nSession;
        if (c.bAsAlice) ASSERT_WIN32_OK(ImpersonateLoggedOnUser(hAlice));
        HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, c.pszName);
        const DWORD rc = h ? ERROR_SUCCESS : GetLastError();
        if (c.bAsAlice) RevertToSelf();
        process->m_sessionId = nSession;
        EXPECT_EQ(rc, c.rc);
        if (h) CloseHandle(h);
    }
    CloseHandle(hAlice);
}

TEST_F(SectionTest, ViewKeepsSectionAfterLastHandleCloses) {
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, TEXT("Local\\Kept"));
    ASSERT_NE(h, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    view[0] = 'k';
    CloseHandle(h);
    HANDLE again = OpenFileMappingW(FILE_MAP_READ, FALSE, TEXT("Local\\Kept"));
    ASSERT_NE(again, nullptr);
    CloseHandle(again);
    EXPECT_WIN32_OK(UnmapViewOfFile(view));
    EXPECT_WIN32_FAIL(OpenFileMappingW(FILE_MAP_READ, FALSE, TEXT("Local\\Kept")), ERROR_FILE_NOT_FOUND);
}

TEST_F(SectionTest, UnnamedSectionMapsTwiceToSameMemory) {
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536 * 2, nullptr);
    ASSERT_NE(h, nullptr);
    auto* a = static_cast<char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    auto* b = static_cast<char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 65536, 0));
    ASSERT_TRUE(a && b);
    a[65536] = 'x';
    EXPECT_EQ(b[0], 'x');
    UnmapViewOfFile(a);
    UnmapViewOfFile(b);
    CloseHandle(h);
}

TEST_F(SectionTest, BadRequestsFailWithWindowsCodes) {
    HANDLE ro =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, TEXT("ReadOnlyMap"));
    ASSERT_NE(ro, nullptr);
    EXPECT_WIN32_FAIL(MapViewOfFile(ro, FILE_MAP_WRITE, 0, 0, 0), ERROR_ACCESS_DENIED);
    HANDLE rw = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, TEXT("RwMap"));
    HANDLE readOnlyHandle = OpenFileMappingW(FILE_MAP_READ, FALSE, TEXT("RwMap"));
    ASSERT_TRUE(rw && readOnlyHandle);
    EXPECT_WIN32_FAIL(MapViewOfFile(readOnlyHandle, FILE_MAP_WRITE, 0, 0, 0), ERROR_ACCESS_DENIED);
    EXPECT_WIN32_FAIL(MapViewOfFile(rw, FILE_MAP_READ, 0, 100, 0), ERROR_MAPPED_ALIGNMENT);
    EXPECT_WIN32_FAIL(MapViewOfFile(rw, FILE_MAP_READ, 0, 0, 8192), ERROR_ACCESS_DENIED);
    EXPECT_WIN32_FAIL(UnmapViewOfFile(reinterpret_cast<void*>(0x1000)), ERROR_INVALID_ADDRESS);
    EXPECT_WIN32_FAIL(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, TEXT("NoSize")),
                      ERROR_INVALID_PARAMETER);
    EXPECT_WIN32_FAIL(OpenFileMappingW(FILE_MAP_READ, FALSE, TEXT("Missing")), ERROR_FILE_NOT_FOUND);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, TEXT("Taken"));
    EXPECT_WIN32_FAIL(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 10, TEXT("Taken")),
                      ERROR_INVALID_HANDLE);
    CloseHandle(ev);
    CloseHandle(readOnlyHandle);
    CloseHandle(rw);
    CloseHandle(ro);
}

}  // namespace
