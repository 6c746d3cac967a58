// Registry callbacks as a driver registers them: what a routine is told of the changes an
// emulated user process makes in its own hive (class, key name, disposition, the changer's
// process), the order of routines by altitude, and the key-object-id routines.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/kernel.h"
#include "kernel/fltkernel.h"
#include "logon/logon.h"
#include "security/accounts.h"
#include "security/security.h"
#include "testing/machinetest.h"

namespace kav::kernel {
namespace {

// One callback invocation as Callback recorded it. Callback fills it by position, so the order of
// the fields matters: a new one in the middle shifts every initializer after it.
struct Seen {
    REG_NOTIFY_CLASS cls;
    NTSTATUS status;  // post classes
    std::u16string key;
    // Stays 0 when the key object could not be resolved, which is why the first test also checks
    // for a nonzero id.
    ULONG_PTR id;
    ULONG disposition;  // post create
    std::u16string extra;  // value name, or the new name of a rename
    DWORD processId;
    int routine;
};

// The context pointer handed to CmRegisterCallbackEx and given back to Callback on every
// notification. It must stay in place until its cookie is unregistered; the lock and the vector
// are borrowed from the fixture.
struct Routine {
    // Tells the routines apart in m_seen and also picks the lookup: 1 uses the plain key-object-id
    // routine, any other value the Ex one.
    int tag;
    LARGE_INTEGER cookie{};
    std::mutex* lock;
    std::vector<Seen>* seen;
};

// Length counts bytes and the buffer need not be terminated, so the text is cut by length: 14
// bytes give 7 characters. A null string or buffer gives an empty text.
std::u16string Text(const UNICODE_STRING* s) {
    return s && s->Buffer ? std::u16string(s->Buffer, s->Length / sizeof(WCHAR)) : std::u16string();
}

// The class arrives as the pointer value of argument1 and decides what argument2 points to. The
// pre-rename class brings its own structure; the classes handled in the other branch bring
// REG_POST_OPERATION_INFORMATION. STATUS_SUCCESS is returned in each case, so the routine observes
// and blocks nothing.
NTSTATUS Callback(PVOID context, PVOID argument1, PVOID argument2) {
    auto* routine = static_cast<Routine*>(context);
    auto cls = static_cast<REG_NOTIFY_CLASS>(reinterpret_cast<ULONG_PTR>(argument1));
    Seen s{cls, STATUS_SUCCESS, {}, 0, 0, {}, 0, routine->tag};
    // Taken here and not from the arguments: the notification runs in the context of the process
    // making the change, so the current process is the changer.
    s.processId = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
    PVOID object = nullptr;
    if (cls == RegNtPreRenameKey) {
        auto* info = static_cast<REG_RENAME_KEY_INFORMATION*>(argument2);
        object = info->Object;
        s.extra = Text(info->NewName);
    } else {
        auto* post = static_cast<REG_POST_OPERATION_INFORMATION*>(argument2);
        object = post->Object;
        s.status = post->Status;
        // The post structure points back to the pre-operation one. Its Disposition is a pointer to
        // the result, which holds a value once the create is done.
        if (cls == RegNtPostCreateKeyEx)
            s.disposition = *static_cast<REG_CREATE_KEY_INFORMATION_V1*>(post->PreInformation)->Disposition;
        if (cls == RegNtPostSetValueKey)
            s.extra = Text(static_cast<REG_SET_VALUE_KEY_INFORMATION*>(post->PreInformation)->ValueName);
    }
    PCUNICODE_STRING name = nullptr;
    // Both lookups must give the same id and name. The name from the Ex routine belongs to the
    // caller until released, so it is copied to the record first.
    if (routine->tag == 1) {
        if (CmCallbackGetKeyObjectID(&routine->cookie, object, &s.id, &name) == STATUS_SUCCESS) s.key = Text(name);
    } else if (CmCallbackGetKeyObjectIDEx(&routine->cookie, object, &s.id, &name, 0) == STATUS_SUCCESS) {
        s.key = Text(name);
        CmCallbackReleaseKeyObjectIDEx(name);
    }
    // Notifications arrive on the thread that makes the change, so the shared vector is guarded
    // against routines running on several threads.
    std::lock_guard<std::mutex> g(*routine->lock);
    routine->seen->push_back(s);
    return STATUS_SUCCESS;
}

class RegistryCallbackTest : public kav::testing::KavMachineTest {
protected:
    // UNICODE_STRING lengths are in bytes, hence the factor of two: "360000" gives 12. The cookie
    // is written into the routine itself, where Callback reads it for its lookups.
    NTSTATUS Register(Routine& routine, const char16_t* altitude) {
        UNICODE_STRING a{static_cast<USHORT>(std::char_traits<char16_t>::length(altitude) * 2),
                         static_cast<USHORT>(std::char_traits<char16_t>::length(altitude) * 2),
                         const_cast<PWSTR>(altitude)};
        return CmRegisterCallbackEx(Callback, &a, nullptr, &routine, &routine.cookie, nullptr);
    }

    // Alice logged on, and a process of hers.
    std::shared_ptr<core::KProcess> AliceProcess(std::u16string* sid) {
        // EXPECT and not ASSERT throughout this helper: a fatal assertion returns void, which a
        // function with a result cannot do.
        EXPECT_EQ(security::CreateLocalAccount(Machine(), u"alice", u"Alice#pw1", false), ERROR_SUCCESS);
        logon::LogonRequest request;
        request.user = u"alice";
        request.trusted = true;
        DWORD session = 0;
        EXPECT_EQ(logon::Logon(Machine(), request, &session), ERROR_SUCCESS);
        core::ProcessParams params{u"C:\\app.exe", u"app.exe"};
        params.sessionId = session;
        EXPECT_EQ(logon::SessionToken(Machine(), session, params.token), ERROR_SUCCESS);
        // The SID is left untouched if the session is not listed, so callers check it for being
        // empty before building a key path from it.
        for (const auto& info : logon::ListSessions(Machine()))
            if (info.id == session) *sid = info.userSid;
        return Machine().CreateProcessObject(params);
    }

    // Shared by all routines of a test, so the position in m_seen also shows in which order
    // different routines ran.
    std::mutex m_lock;
    std::vector<Seen> m_seen;
};

TEST_F(RegistryCallbackTest, RoutinesSeeAUserProcessChangingItsHive) {
    std::u16string sid;
    auto alice = AliceProcess(&sid);
    ASSERT_FALSE(sid.empty());
    Routine routine{1, {}, &m_lock, &m_seen};
    ASSERT_EQ(Register(routine, u"360000"), STATUS_SUCCESS);

    std::thread t([&] {
        // Puts this thread into Alice's process, so that HKEY_CURRENT_USER is her hive and her
        // process id is the one reported. A failing ASSERT in here leaves just the lambda; the
        // count of records checked later shows the missing steps.
        core::CThreadScope scope(alice);
        HKEY key = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Watched", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, &disposition),
                  ERROR_SUCCESS);
        DWORD one = 1;
        ASSERT_EQ(RegSetValueExW(key, u"Setting", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one),
                  ERROR_SUCCESS);
        // The second create of the same path finds the key there, so its record must say opened,
        // not created.
        HKEY again = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Watched", 0, nullptr, 0, KEY_READ, nullptr, &again,
                                  &disposition),
                  ERROR_SUCCESS);
        // With no subkey given, the key behind the handle itself is renamed, while the second
        // handle to it is still open.
        ASSERT_EQ(RegRenameKey(key, nullptr, u"Renamed"), ERROR_SUCCESS);
        RegCloseKey(again);
        RegCloseKey(key);
    });
    t.join();
    ASSERT_EQ(CmUnRegisterCallback(routine.cookie), STATUS_SUCCESS);

    const std::u16string key = u"\\REGISTRY\\USER\\" + sid + u"\\Software\\Watched";
    // One row per expected record, in order. The rename appears twice, before it under the old
    // name and after it under the new one. Closing the two handles adds no row.
    struct Expected {
        REG_NOTIFY_CLASS cls;
        std::u16string key;
        ULONG disposition;
        std::u16string extra;
    } const expected[] = {
        {RegNtPostCreateKeyEx, key, REG_CREATED_NEW_KEY, u""},
        {RegNtPostSetValueKey, key, 0, u"Setting"},
        {RegNtPostCreateKeyEx, key, REG_OPENED_EXISTING_KEY, u""},
        {RegNtPreRenameKey, key, 0, u"Renamed"},
        {RegNtPostRenameKey, u"\\REGISTRY\\USER\\" + sid + u"\\Software\\Renamed", 0, u""},
    };
    ASSERT_EQ(m_seen.size(), std::size(expected));
    for (size_t i = 0; i < m_seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m_seen[i].cls, expected[i].cls);
        EXPECT_EQ(m_seen[i].key, expected[i].key);
        EXPECT_EQ(m_seen[i].disposition, expected[i].disposition);
        EXPECT_EQ(m_seen[i].extra, expected[i].extra);
        EXPECT_EQ(m_seen[i].status, STATUS_SUCCESS);
        EXPECT_EQ(m_seen[i].processId, alice->Id());
        EXPECT_EQ(m_seen[i].id, m_seen[0].id);  // one key throughout, renamed or not
        EXPECT_NE(m_seen[i].id, 0u);
    }

    // Unregistered: nothing more arrives.
    m_seen.clear();
    HKEY key2 = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\After", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key2,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key2);
    EXPECT_TRUE(m_seen.empty());
}

// Priority follows the altitude and not the order of registration: the routine registered second
// must run first.
TEST_F(RegistryCallbackTest, RoutinesRunFromTheHighestAltitudeAndAltitudesAreUnique) {
    Routine low{1, {}, &m_lock, &m_seen}, high{2, {}, &m_lock, &m_seen}, clash{3, {}, &m_lock, &m_seen};
    ASSERT_EQ(Register(low, u"320000"), STATUS_SUCCESS);
    // Altitudes compare as decimal numbers, so the fraction puts this one just above 320000 and
    // does not collide with it.
    ASSERT_EQ(Register(high, u"320000.5"), STATUS_SUCCESS);
    EXPECT_EQ(Register(clash, u"320000"), STATUS_FLT_INSTANCE_ALTITUDE_COLLISION);
    EXPECT_EQ(Register(clash, u"32x"), STATUS_INVALID_PARAMETER);

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ordered", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // An empty subkey name deletes the key the handle refers to; the handle still has to be
    // closed.
    ASSERT_EQ(RegDeleteKeyW(key, u""), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(CmUnRegisterCallback(low.cookie), STATUS_SUCCESS);
    EXPECT_EQ(CmUnRegisterCallback(high.cookie), STATUS_SUCCESS);
    EXPECT_EQ(CmUnRegisterCallback(high.cookie), STATUS_INVALID_PARAMETER);

    // Two operations times two routines: the create seen by 2 then 1, the delete seen by 2 then 1.
    ASSERT_EQ(m_seen.size(), 4u);
    EXPECT_EQ(m_seen[0].routine, 2);
    EXPECT_EQ(m_seen[1].routine, 1);
    EXPECT_EQ(m_seen[2].cls, RegNtPostDeleteKey);
    EXPECT_EQ(m_seen[2].routine, 2);
    // The plain and the Ex key-object-id routines agree.
    for (const auto& s : m_seen) {
        // Holds for the delete records too: the name and id of the key can still be resolved in
        // the notification after its deletion.
        EXPECT_EQ(s.key, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Ordered");
        EXPECT_EQ(s.id, m_seen[0].id);
    }
    // Outside a notification there is no key object to resolve.
    ULONG_PTR id = 0;
    PCUNICODE_STRING name = nullptr;
    EXPECT_EQ(CmCallbackGetKeyObjectID(&low.cookie, &id, &id, &name), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kav::kernel
