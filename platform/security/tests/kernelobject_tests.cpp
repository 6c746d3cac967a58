// Security of named kernel objects: the descriptor each gets at creation, the access check on
// every open by name (Open* and a create of an existing name), the per-type generic mappings the
// granted handle carries, and reading and replacing the descriptor through a handle.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "memory/memory.h"
#include "security/accounts.h"
#include "security/internal.h"
#include "security/security.h"
#include "testing/machinetest.h"

using namespace kav::security;
using kav::testing::KavMachineTest;
using kav::testing::Narrow;

namespace {

enum class Kind { Event, Section };
enum class Caller { Creator, Alice, Bob };

class KernelObjectSecurityTest : public KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        ASSERT_EQ(CreateLocalAccount(Machine(), u"alice", u"a", false, &m_alice), ERROR_SUCCESS);
        ASSERT_EQ(CreateLocalAccount(Machine(), u"bob", u"b", false, &m_bob), ERROR_SUCCESS);
        ASSERT_WIN32_OK(LogonUserW(u"alice", u".", u"a", LOGON32_LOGON_INTERACTIVE, 0, &m_aliceToken));
        ASSERT_WIN32_OK(LogonUserW(u"bob", u".", u"b", LOGON32_LOGON_INTERACTIVE, 0, &m_bobToken));
    }
    void TearDown() override {
        RevertToSelf();
        for (HANDLE h : m_handles) CloseHandle(h);
        CloseHandle(m_aliceToken);
        CloseHandle(m_bobToken);
        KavMachineTest::TearDown();
    }
    // "{alice}" and "{bob}" in an SDDL string become the accounts' SIDs.
    std::u16string Sddl(std::u16string text) const {
        for (auto [tag, sid] : {std::pair{u"{alice}", &m_alice}, std::pair{u"{bob}", &m_bob}})
            for (size_t at; (at = text.find(tag)) != std::u16string::npos;)
                text.replace(at, std::char_traits<char16_t>::length(tag), SidString(*sid));
        return text;
    }
    void Become(Caller who) {
        RevertToSelf();
        if (who == Caller::Alice) ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_aliceToken));
        if (who == Caller::Bob) ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_bobToken));
    }
    // Creates the object (sddl empty: the creator's default descriptor); the handle stays open.
    HANDLE Create(Kind kind, const char16_t* name, const std::u16string& sddl) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!sddl.empty())
            EXPECT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(
                Sddl(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr));
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        HANDLE h = kind == Kind::Event ? CreateEventW(sd ? &sa : nullptr, TRUE, FALSE, name)
                                       : CreateFileMappingW(INVALID_HANDLE_VALUE, sd ? &sa : nullptr,
                                                            PAGE_READWRITE, 0, 4096, name);
        LocalFree(sd);
        if (h) m_handles.push_back(h);
        return h;
    }
    // Opens by name: ERROR_SUCCESS (handle kept in *out or closed) or the open's error.
    DWORD Open(Kind kind, const char16_t* name, DWORD access, HANDLE* out = nullptr) {
        HANDLE h =
            kind == Kind::Event ? OpenEventW(access, FALSE, name) : OpenFileMappingW(access, FALSE, name);
        if (!h) return GetLastError();
        if (out) {
            *out = h;
            m_handles.push_back(h);
        } else {
            CloseHandle(h);
        }
        return ERROR_SUCCESS;
    }
    std::string DaclText(HANDLE h) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        PACL dacl = nullptr;
        DWORD rc = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &sd);
        if (rc) return "<error " + std::to_string(rc) + ">";
        LPWSTR text = nullptr;
        ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr);
        std::string s = Narrow(text);
        LocalFree(text);
        LocalFree(sd);
        return s;
    }

    Bytes m_alice, m_bob;
    HANDLE m_aliceToken = nullptr, m_bobToken = nullptr;
    std::vector<HANDLE> m_handles;
};

struct OpenCase {
    const char* label;
    Kind kind;
    Caller creator;
    const char16_t* sddl;  // empty: the creator's default descriptor
    Caller opener;
    DWORD access;
    DWORD expected;
};

class KernelObjectOpenTest : public KernelObjectSecurityTest,
                             public ::testing::WithParamInterface<OpenCase> {};

TEST_P(KernelObjectOpenTest, OpenByNameIsCheckedAgainstTheDescriptor) {
    const OpenCase& c = GetParam();
    const char16_t* name = u"Global\\KavSecuredObject";
    Become(c.creator);
    ASSERT_TRUE(Create(c.kind, name, c.sddl));
    Become(c.opener);
    EXPECT_EQ(Open(c.kind, name, c.access), c.expected);
}

// Events read as EVENT_QUERY_STATE (1), write as EVENT_MODIFY_STATE (2), execute as SYNCHRONIZE;
// sections read as SECTION_QUERY|SECTION_MAP_READ, write as SECTION_MAP_WRITE.
const OpenCase kOpenCases[] = {
    {"EventAllowedUser", Kind::Event, Caller::Creator, u"D:(A;;GA;;;{alice})", Caller::Alice,
     EVENT_ALL_ACCESS, 0},
    {"EventOtherUser", Kind::Event, Caller::Creator, u"D:(A;;GA;;;{alice})", Caller::Bob, SYNCHRONIZE, 5},
    {"EventReadOnlyGrantsQuery", Kind::Event, Caller::Creator, u"D:(A;;GR;;;WD)", Caller::Bob,
     EVENT_QUERY_STATE, 0},
    {"EventReadOnlyRefusesModify", Kind::Event, Caller::Creator, u"D:(A;;GR;;;WD)", Caller::Bob,
     EVENT_MODIFY_STATE, 5},
    {"EventReadDoesNotWait", Kind::Event, Caller::Creator, u"D:(A;;GR;;;WD)", Caller::Bob, SYNCHRONIZE, 5},
    {"EventExecuteWaits", Kind::Event, Caller::Creator, u"D:(A;;GX;;;WD)", Caller::Bob, SYNCHRONIZE, 0},
    {"EventNullDaclAdmitsAll", Kind::Event, Caller::Alice, u"D:NO_ACCESS_CONTROL", Caller::Bob,
     EVENT_ALL_ACCESS, 0},
    {"EventEmptyDaclAdmitsNone", Kind::Event, Caller::Alice, u"D:", Caller::Alice, SYNCHRONIZE, 5},
    {"EventDefaultAdmitsCreator", Kind::Event, Caller::Alice, u"", Caller::Alice, EVENT_ALL_ACCESS, 0},
    {"EventDefaultRefusesOthers", Kind::Event, Caller::Alice, u"", Caller::Bob, SYNCHRONIZE, 5},
    {"SectionReadOnlyMapsRead", Kind::Section, Caller::Creator, u"D:(A;;GR;;;WD)", Caller::Bob, FILE_MAP_READ,
     0},
    {"SectionReadOnlyRefusesWrite", Kind::Section, Caller::Creator, u"D:(A;;GR;;;WD)", Caller::Bob,
     FILE_MAP_WRITE, 5},
    {"SectionDenyComesFirst", Kind::Section, Caller::Creator, u"D:(D;;GW;;;{bob})(A;;GA;;;WD)", Caller::Bob,
     FILE_MAP_WRITE, 5},
    {"SectionDenyLeavesRead", Kind::Section, Caller::Creator, u"D:(D;;GW;;;{bob})(A;;GA;;;WD)", Caller::Bob,
     FILE_MAP_READ, 0},
    {"SectionDenyLeavesOthers", Kind::Section, Caller::Creator, u"D:(D;;GW;;;{bob})(A;;GA;;;WD)",
     Caller::Alice, FILE_MAP_ALL_ACCESS, 0},
    {"SectionDefaultRefusesOthers", Kind::Section, Caller::Alice, u"", Caller::Bob, FILE_MAP_READ, 5},
    {"SectionGenericReadOfOwnDefault", Kind::Section, Caller::Bob, u"", Caller::Bob, GENERIC_READ, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, KernelObjectOpenTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The other kinds each map generic rights their own way: execute is SYNCHRONIZE for all three,
// read is the query right (1), write the modify right (2), except a mutex, which has none.
struct MappingCase {
    const char* label;
    const char16_t* sddl;
    DWORD mutex, semaphore, timer;  // the right asked of each; granted unless `granted` is false
    bool granted;
};

class KernelObjectMappingTest : public KernelObjectSecurityTest,
                                public ::testing::WithParamInterface<MappingCase> {};

TEST_P(KernelObjectMappingTest, GenericRightsMapByType) {
    const MappingCase& c = GetParam();
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE objects[] = {CreateMutexW(&sa, FALSE, u"Global\\KavMappedMutex"),
                        CreateSemaphoreW(&sa, 0, 1, u"Global\\KavMappedSemaphore"),
                        CreateWaitableTimerW(&sa, TRUE, u"Global\\KavMappedTimer")};
    LocalFree(sd);
    for (HANDLE h : objects) ASSERT_TRUE(h);
    Become(Caller::Bob);
    HANDLE opened[] = {OpenMutexW(c.mutex, FALSE, u"Global\\KavMappedMutex"),
                       OpenSemaphoreW(c.semaphore, FALSE, u"Global\\KavMappedSemaphore"),
                       OpenWaitableTimerW(c.timer, FALSE, u"Global\\KavMappedTimer")};
    const char* kinds[] = {"mutex", "semaphore", "timer"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(opened[i] != nullptr, c.granted) << kinds[i];
        if (opened[i]) CloseHandle(opened[i]);
    }
    RevertToSelf();
    for (HANDLE h : objects) CloseHandle(h);
}

const MappingCase kMappingCases[] = {
    {"ExecuteWaits", u"D:(A;;GX;;;WD)", SYNCHRONIZE, SYNCHRONIZE, SYNCHRONIZE, true},
    {"ReadQueries", u"D:(A;;GR;;;WD)", MUTEX_MODIFY_STATE, 0x0001, TIMER_QUERY_STATE, true},
    {"ReadDoesNotModify", u"D:(A;;GR;;;WD)", SYNCHRONIZE, SEMAPHORE_MODIFY_STATE, TIMER_MODIFY_STATE, false},
    {"WriteModifies", u"D:(A;;GW;;;WD)", READ_CONTROL, SEMAPHORE_MODIFY_STATE, TIMER_MODIFY_STATE, true},
    {"WriteDoesNotQuery", u"D:(A;;GW;;;WD)", MUTEX_MODIFY_STATE, 0x0001, TIMER_QUERY_STATE, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, KernelObjectMappingTest, ::testing::ValuesIn(kMappingCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A handle is used only for what it was granted: signalling needs the modify right, waiting
// needs SYNCHRONIZE; generic requests count through the type's mapping.
TEST_F(KernelObjectSecurityTest, HandlesAreUsedOnlyForWhatTheyWereGranted) {
    ASSERT_TRUE(Create(Kind::Event, u"Global\\KavUseEvent", u"D:(A;;GA;;;WD)"));
    HANDLE sem = CreateSemaphoreW(nullptr, 0, 4, u"Global\\KavUseSemaphore");
    ASSERT_TRUE(sem);
    m_handles.push_back(sem);
    HANDLE waitOnly = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\KavUseEvent");
    HANDLE signalOnly = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\KavUseEvent");
    HANDLE genericWrite = OpenEventW(GENERIC_WRITE, FALSE, u"Global\\KavUseEvent");
    HANDLE semQuery = OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Global\\KavUseSemaphore");
    for (HANDLE h : {waitOnly, signalOnly, genericWrite, semQuery}) {
        ASSERT_TRUE(h);
        m_handles.push_back(h);
    }
    SetLastError(0);
    EXPECT_FALSE(SetEvent(waitOnly));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(ResetEvent(waitOnly));
    EXPECT_EQ(WaitForSingleObject(signalOnly, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(ReleaseSemaphore(semQuery, 1, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Nothing was signalled by the refused calls.
    EXPECT_EQ(WaitForSingleObject(waitOnly, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(semQuery, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(SetEvent(signalOnly));
    EXPECT_TRUE(ResetEvent(genericWrite));
    EXPECT_TRUE(SetEvent(genericWrite));
    EXPECT_EQ(WaitForSingleObject(waitOnly, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
    EXPECT_EQ(WaitForSingleObject(semQuery, 0), WAIT_OBJECT_0);
}

// A create of a name that exists asks for all access, as an open would, and fails with 5 where
// the descriptor does not grant it; the object is left as it was.
TEST_F(KernelObjectSecurityTest, CreateOfAnExistingNameIsCheckedToo) {
    ASSERT_TRUE(Create(Kind::Event, u"Global\\KavShared", u"D:(A;;GR;;;WD)"));
    ASSERT_TRUE(Create(Kind::Section, u"Global\\KavSharedMap", u"D:(A;;GR;;;WD)"));
    Become(Caller::Bob);
    SetLastError(0);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\KavShared"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Global\\KavSharedMap"),
        nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Asking only for what the descriptor grants succeeds on the existing event.
    HANDLE h = CreateEventExW(nullptr, u"Global\\KavShared", 0, EVENT_QUERY_STATE);
    ASSERT_TRUE(h);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(h);
}

// The handle carries the access the generic request mapped to, so a view needs what it was given.
TEST_F(KernelObjectSecurityTest, GenericRequestsMapThroughTheSectionMapping) {
    ASSERT_TRUE(Create(Kind::Section, u"Global\\KavMapped", u"D:(A;;GA;;;WD)"));
    Become(Caller::Bob);
    HANDLE read = nullptr, write = nullptr;
    ASSERT_EQ(Open(Kind::Section, u"Global\\KavMapped", GENERIC_READ, &read), 0u);
    ASSERT_EQ(Open(Kind::Section, u"Global\\KavMapped", GENERIC_WRITE, &write), 0u);
    void* v = MapViewOfFile(read, FILE_MAP_READ, 0, 0, 0);
    EXPECT_NE(v, nullptr);
    if (v) UnmapViewOfFile(v);
    EXPECT_EQ(MapViewOfFile(read, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // GENERIC_WRITE maps to SECTION_MAP_WRITE only: no read view.
    EXPECT_EQ(MapViewOfFile(write, FILE_MAP_READ, 0, 0, 0), nullptr);
}

// Owner and DACL read back as assigned; a new DACL set through the handle decides the next open;
// reading needs READ_CONTROL and replacing needs WRITE_DAC on the handle.
TEST_F(KernelObjectSecurityTest, DescriptorReadAndReplacedThroughTheHandle) {
    Become(Caller::Alice);
    HANDLE ev = Create(Kind::Event, u"Global\\KavRoundTrip", u"");
    ASSERT_TRUE(ev);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetSecurityInfo(ev, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &sd),
              0u);
    ASSERT_TRUE(owner);
    EXPECT_EQ(
        Narrow(SidString(Bytes(static_cast<BYTE*>(owner), static_cast<BYTE*>(owner) + GetLengthSid(owner)))),
        Narrow(SidString(m_alice)));
    LocalFree(sd);

    PSECURITY_DESCRIPTOR grant = nullptr;
    ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        Sddl(u"D:(A;;0x100001;;;{bob})(A;;GA;;;{alice})").c_str(), SDDL_REVISION_1, &grant, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_WIN32_OK(GetSecurityDescriptorDacl(grant, &present, &dacl, &defaulted));
    ASSERT_EQ(
        SetSecurityInfo(ev, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
        0u);
    LocalFree(grant);
    EXPECT_EQ(DaclText(ev), Narrow(Sddl(u"D:(A;;0x100001;;;{bob})(A;;GA;;;{alice})")));

    Become(Caller::Bob);
    HANDLE waitOnly = nullptr;
    ASSERT_EQ(Open(Kind::Event, u"Global\\KavRoundTrip", SYNCHRONIZE, &waitOnly), 0u);
    EXPECT_EQ(Open(Kind::Event, u"Global\\KavRoundTrip", EVENT_MODIFY_STATE), 5u);
    EXPECT_EQ(DaclText(waitOnly), "<error 5>");
    EXPECT_EQ(SetSecurityInfo(waitOnly, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr),
              5u);

    // The same descriptor through the kernel-object calls: copy it out of one object into another.
    Become(Caller::Alice);
    DWORD needed = 0;
    EXPECT_FALSE(GetKernelObjectSecurity(ev, DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buffer(needed);
    ASSERT_WIN32_OK(GetKernelObjectSecurity(ev, DACL_SECURITY_INFORMATION, buffer.data(), needed, &needed));
    HANDLE other = Create(Kind::Section, u"Global\\KavRoundTripMap", u"");
    ASSERT_TRUE(other);
    ASSERT_WIN32_OK(SetKernelObjectSecurity(other, DACL_SECURITY_INFORMATION, buffer.data()));
    Become(Caller::Bob);
    EXPECT_EQ(Open(Kind::Section, u"Global\\KavRoundTripMap", SECTION_QUERY), 0u);
    EXPECT_EQ(Open(Kind::Section, u"Global\\KavRoundTripMap", SECTION_MAP_WRITE), 5u);
}


// Private namespaces: Alice's process makes one bound to her SID; Bob, in his own process, can
// neither make it first, nor open it, nor reach the names made in it.
class PrivateNamespaceTest : public KernelObjectSecurityTest {
protected:
    void SetUp() override {
        KernelObjectSecurityTest::SetUp();
        for (auto [token, process] : {std::pair{m_aliceToken, &m_aliceProcess}, std::pair{m_bobToken, &m_bobProcess}}) {
            kav::core::ProcessParams params;
            params.sessionId = 1;
            params.token = kav::core::ReferenceAnyHandle(token);
            *process = Machine().CreateProcessObject(params);
        }
    }
    // Runs body on a thread of the process, which keeps its handles between calls.
    static void InProcess(const std::shared_ptr<kav::core::KProcess>& process, const std::function<void()>& body) {
        kav::core::CThreadScope scope(process);
        body();
    }
    HANDLE Boundary(const Bytes& sid) {
        HANDLE b = CreateBoundaryDescriptorW(u"KavTest", 0);
        EXPECT_TRUE(b);
        EXPECT_WIN32_OK(AddSIDToBoundaryDescriptor(&b, const_cast<BYTE*>(sid.data())));
        return b;
    }
    HANDLE MakeNamespace(const Bytes& sid, const char16_t* sddl, const char16_t* prefix) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_WIN32_OK(
            ConvertStringSecurityDescriptorToSecurityDescriptorW(Sddl(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr));
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        HANDLE b = Boundary(sid);
        HANDLE ns = CreatePrivateNamespaceW(&sa, b, prefix);
        const DWORD rc = ns ? 0 : GetLastError();
        DeleteBoundaryDescriptor(b);
        LocalFree(sd);
        SetLastError(rc);
        return ns;
    }

    std::shared_ptr<kav::core::KProcess> m_aliceProcess, m_bobProcess;
};

TEST_F(PrivateNamespaceTest, OnlyTheBoundarysAccountMakesOrOpensItAndNamesInItAreItsOwn) {
    // Bob plants the names first, bare and under the prefix, and tries to make Alice's namespace.
    HANDLE bobsPlain = nullptr, bobsPrefixed = nullptr;
    InProcess(m_bobProcess, [&] {
        bobsPlain = CreateEventW(nullptr, FALSE, FALSE, u"Global\\KavPrivate");
        bobsPrefixed = CreateEventW(nullptr, FALSE, FALSE, u"Ns\\KavPrivate");
        EXPECT_EQ(MakeNamespace(m_alice, u"D:(A;;GA;;;WD)", u"Ns"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        HANDLE b = Boundary(m_alice);
        EXPECT_EQ(OpenPrivateNamespaceW(b, u"Ns"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        DeleteBoundaryDescriptor(b);
    });
    ASSERT_TRUE(bobsPlain && bobsPrefixed);

    InProcess(m_aliceProcess, [&] {
        HANDLE ns = MakeNamespace(m_alice, u"D:(A;;GA;;;{alice})", u"Ns");
        ASSERT_TRUE(ns);
        HANDLE ev = CreateEventW(nullptr, FALSE, TRUE, u"Ns\\KavPrivate");
        ASSERT_TRUE(ev);
        EXPECT_EQ(GetLastError(), 0u) << "Bob's names are not in Alice's namespace";
        EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
        // A second make of the same boundary fails; an open gives the same names.
        EXPECT_EQ(MakeNamespace(m_alice, u"D:(A;;GA;;;{alice})", u"Other"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        HANDLE b = Boundary(m_alice);
        HANDLE opened = OpenPrivateNamespaceW(b, u"Again");
        ASSERT_TRUE(opened);
        HANDLE same = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Again\\KavPrivate");
        ASSERT_TRUE(same);
        EXPECT_TRUE(ClosePrivateNamespace(opened, 0));
        EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Again\\KavPrivate"), nullptr);
        // Bob's process may not open it, even knowing its boundary; a boundary of his own SID
        // is another namespace.
        InProcess(m_bobProcess, [&] {
            HANDLE bb = Boundary(m_alice);
            EXPECT_EQ(OpenPrivateNamespaceW(bb, u"Ns"), nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            DeleteBoundaryDescriptor(bb);
            HANDLE own = MakeNamespace(m_bob, u"D:(A;;GA;;;{bob})", u"Ns");
            ASSERT_TRUE(own);
            HANDLE mine = CreateEventW(nullptr, FALSE, FALSE, u"Ns\\KavPrivate");
            EXPECT_EQ(GetLastError(), 0u);
            CloseHandle(mine);
            EXPECT_TRUE(ClosePrivateNamespace(own, PRIVATE_NAMESPACE_FLAG_DESTROY));
        });
        // Destroyed, a namespace cannot be opened; what was made in it lives on.
        EXPECT_TRUE(ClosePrivateNamespace(ns, PRIVATE_NAMESPACE_FLAG_DESTROY));
        EXPECT_EQ(OpenPrivateNamespaceW(b, u"Ns"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        EXPECT_TRUE(SetEvent(same));
        EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
        DeleteBoundaryDescriptor(b);
        CloseHandle(same);
        CloseHandle(ev);
    });
}

}  // namespace
