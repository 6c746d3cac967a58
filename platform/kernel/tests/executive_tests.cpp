// The kernel subset a driver calls: dispatcher objects and waits on the machine clock, objects
// referenced from user handles, locks, pool, Rtl helpers and what is reported absent.
#include <gtest/gtest.h>

#include <cstring>

#include "kavplatform.h"
#include "kernel/fltobjects.h"
#include "testing/machinetest.h"

using kav::testing::KavMachineTest;
using kav::testing::Narrow;

namespace {

class KernelTest : public KavMachineTest {};

// Stored little-endian as 54 65 73 74, so the tag reads in order in memory.
constexpr ULONG kTag = 0x74736554;  // "Test"

// Kernel timeouts count 100-nanosecond units, and a negative value means relative to now: 30
// seconds become -300000000. A positive value would be taken as an absolute time.
LARGE_INTEGER Relative(LONGLONG seconds) {
    LARGE_INTEGER t;
    t.QuadPart = -seconds * 10000000;
    return t;
}

}  // namespace

// Walks the checks made when a handle is turned into an object pointer, then uses the pointer
// after its handle is closed.
TEST_F(KernelTest, SemaphoreReferencedFromAUserHandleChecksTypeAndRights) {
    HANDLE sem = CreateSemaphoreW(nullptr, 0, 2, nullptr);
    ASSERT_NE(sem, nullptr);
    HANDLE syncOnly = nullptr;
    // This duplicate carries the right to wait but not SEMAPHORE_MODIFY_STATE. It serves the
    // access cases below and later stands for the user side, as it stays open when sem is closed.
    ASSERT_WIN32_OK(
        DuplicateHandle(GetCurrentProcess(), sem, GetCurrentProcess(), &syncOnly, SYNCHRONIZE, FALSE, 0));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Case {
        HANDLE handle;
        POBJECT_TYPE type;
        KPROCESSOR_MODE mode;
        NTSTATUS expected;
    } cases[] = {
        {sem, *ExSemaphoreObjectType, UserMode, STATUS_SUCCESS},
        {syncOnly, *ExSemaphoreObjectType, UserMode, STATUS_ACCESS_DENIED},
        {syncOnly, *ExSemaphoreObjectType, KernelMode, STATUS_SUCCESS},  // kernel callers are trusted
        {event, *ExSemaphoreObjectType, UserMode, STATUS_OBJECT_TYPE_MISMATCH},
        {reinterpret_cast<HANDLE>(0x7ffc), *ExSemaphoreObjectType, UserMode, STATUS_INVALID_HANDLE},
        {nullptr, *ExSemaphoreObjectType, UserMode, STATUS_INVALID_HANDLE},
    };
    // Every case asks for the same access, so the handle, the type and the mode alone decide the
    // result. The object is cleared each round, which lets the check tell a refused call from one
    // that handed something out.
    for (const auto& c : cases) {
        PVOID object = nullptr;
        EXPECT_EQ(
            ObReferenceObjectByHandle(c.handle, SEMAPHORE_MODIFY_STATE, c.type, c.mode, &object, nullptr),
            c.expected);
        EXPECT_EQ(object != nullptr, c.expected == STATUS_SUCCESS);
        // Each successful call took a reference of its own; without this the semaphore would be
        // kept alive past the test.
        if (object) ObDereferenceObject(object);
    }
    PKSEMAPHORE s = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(sem, SEMAPHORE_MODIFY_STATE, *ExSemaphoreObjectType, UserMode,
                                        reinterpret_cast<PVOID*>(&s), nullptr),
              STATUS_SUCCESS);
    // The reference outlives the handle; a release wakes the user side's waiter.
    CloseHandle(sem);
    // The result is the count before the release, so the three calls give 0, 1 and 2. The limit is
    // 2, so the third adds nothing.
    EXPECT_EQ(KeReleaseSemaphore(s, 0, 1, FALSE), 0);
    EXPECT_EQ(KeReleaseSemaphore(s, 0, 1, FALSE), 1);
    EXPECT_EQ(KeReleaseSemaphore(s, 0, 1, FALSE), 2);  // past the limit: refused, count kept
    EXPECT_EQ(KeReadStateSemaphore(s), 2);
    // Polling through the other handle succeeds because the count set through the pointer is above
    // zero: both reach the same semaphore.
    EXPECT_EQ(WaitForSingleObject(syncOnly, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    ObDereferenceObject(s);
    CloseHandle(syncOnly);
    CloseHandle(event);
}

// Time moves here when the test advances the machine clock, so the 30-second timeout can be
// checked to the millisecond without really waiting.
TEST_F(KernelTest, WaitsTimeOutOnTheMachineClock) {
    // The two kinds differ in what a satisfied wait does: the notification event stays set, the
    // synchronization event is reset by the wait it satisfies.
    KEVENT events[2];
    KeInitializeEvent(&events[0], NotificationEvent, FALSE);
    KeInitializeEvent(&events[1], SynchronizationEvent, FALSE);
    PVOID objects[2] = {&events[0], &events[1]};
    // Passed to the thread by address. The result starts as STATUS_PENDING so that a wait that
    // never returned cannot be taken for a timeout.
    struct Wait {
        PVOID* objects;
        NTSTATUS result;
    } wait{objects, STATUS_PENDING};
    HANDLE waiter = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* w = static_cast<Wait*>(p);
            LARGE_INTEGER timeout = Relative(30);
            w->result = KeWaitForMultipleObjects(2, w->objects, WaitAny, Executive, KernelMode, FALSE,
                                                 &timeout, nullptr);
            return 0;
        },
        &wait, 0, nullptr);
    ASSERT_NE(waiter, nullptr);
    // The clock may move only once the thread is in its wait. A relative timeout counts from the
    // start of the wait, so an earlier advance would be lost and the thread would stay blocked.
    EXPECT_TRUE(Clock().WaitForTimedWaiters(1, 30000));
    // One millisecond short of the 30000: the thread must still be waiting. The single millisecond
    // added after the poll completes the timeout.
    Clock().AdvanceMs(29999);
    EXPECT_EQ(WaitForSingleObject(waiter, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    Clock().AdvanceMs(1);
    EXPECT_EQ(WaitForSingleObject(waiter, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(waiter);
    NTSTATUS result = wait.result;
    EXPECT_EQ(result, STATUS_TIMEOUT);
    // A signalled object answers at once with its index; a synchronization event resets.
    KeSetEvent(&events[1], 0, FALSE);
    // A zero timeout polls: the wait answers with the present state and does not block. A null
    // pointer, as used further down, means no timeout at all.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_1);
    // The wait that returned STATUS_WAIT_1 consumed the signal, so the state reads 0 and the next
    // poll times out.
    EXPECT_EQ(KeReadStateEvent(&events[1]), 0);
    EXPECT_EQ(KeWaitForSingleObject(&events[1], Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeSetEvent(&events[0], 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&events[0], Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&events[0]), 1);  // notification events stay set
}

// The thread handle and the thread object are separate: the handle is checked against both handle
// tables and closed, then the object is waited on by pointer.
TEST_F(KernelTest, SystemThreadRunsInTheSystemProcessAndCanBeWaitedFor) {
    struct Seen {
        HANDLE pid;
        BOOLEAN system;
    } seen{};
    HANDLE thread = nullptr;
    // With no process handle given, the thread belongs to the system process. It writes into a
    // local of this test, so the test must not read that local or return before the thread has
    // ended.
    ASSERT_EQ(PsCreateSystemThread(
                  &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID context) {
                      auto* s = static_cast<Seen*>(context);
                      s->pid = PsGetCurrentProcessId();
                      s->system = PsIsSystemThread(PsGetCurrentThread());
                  },
                  &seen),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    // A kernel handle: the user side's table does not have it.
    EXPECT_EQ(ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, UserMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    ASSERT_EQ(ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    // Closing the handle does not end the thread or the object: the reference taken above keeps it
    // there to be waited on.
    EXPECT_EQ(ZwClose(thread), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    ObDereferenceObject(object);
    // Read after the wait has returned, when the thread can no longer be writing to it.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(seen.pid), Machine().SystemProcess()->Id());
    EXPECT_TRUE(seen.system);
}

// This thread takes each lock and a second one tries them, first while they are held and again
// after every release. The second attempt shows that no hold was left behind.
TEST_F(KernelTest, LocksExcludeAsDocumented) {
    EX_PUSH_LOCK push;
    FltInitializePushLock(&push);
    FltAcquirePushLockShared(&push);
    FltAcquirePushLockShared(&push);  // shared owners share
    FAST_MUTEX fast;
    ExInitializeFastMutex(&fast);
    ExAcquireFastMutex(&fast);
    ERESOURCE resource;
    ExInitializeResourceLite(&resource);
    // The resource counts its owner's acquisitions: one exclusive and one shared here need two
    // releases below.
    ASSERT_TRUE(ExAcquireResourceExclusiveLite(&resource, TRUE));
    EXPECT_TRUE(ExAcquireResourceSharedLite(&resource, TRUE));  // the exclusive owner may recurse
    // Ownership is per thread, so the attempts have to come from another one. Both forms return at
    // once when refused; a blocking acquire would hang here.
    RunAsThread([&] {
        EXPECT_FALSE(ExTryToAcquireFastMutex(&fast));
        EXPECT_FALSE(ExAcquireResourceSharedLite(&resource, FALSE));
    });
    // One release for each of the two shared acquisitions. With one left over, the exclusive
    // acquire below would not get the lock.
    FltReleasePushLock(&push);
    FltReleasePushLock(&push);
    ExReleaseFastMutex(&fast);
    ExReleaseResourceLite(&resource);
    ExReleaseResourceLite(&resource);
    RunAsThread([&] {
        // The exclusive acquire has no form that gives up, so this is done after both shared
        // owners are gone.
        FltAcquirePushLockExclusive(&push);
        FltReleasePushLock(&push);
        EXPECT_TRUE(ExTryToAcquireFastMutex(&fast));
        ExReleaseFastMutex(&fast);
        EXPECT_TRUE(ExAcquireResourceSharedLite(&resource, FALSE));
        ExReleaseResourceLite(&resource);
    });
    // Deleted last, when no thread holds the resource any more.
    EXPECT_EQ(ExDeleteResourceLite(&resource), STATUS_SUCCESS);
    FltDeletePushLock(&push);
}

// Covers two ways to get memory: pool blocks, which come zeroed, and a lookaside list, which hands
// a freed block out again.
TEST_F(KernelTest, PoolAndLookasideListsHandOutZeroedOrReusedBlocks) {
    auto* block = static_cast<BYTE*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTag));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0);
    // An event inside a pool block goes with the block.
    KeInitializeEvent(reinterpret_cast<PKEVENT>(block), NotificationEvent, TRUE);
    ExFreePoolWithTag(block, kTag);
    // A block is either paged or non-paged. Asking for both is a contradiction and gives null, not
    // one of the two.
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_PAGED, 8, kTag), nullptr);  // two kinds
    NPAGED_LOOKASIDE_LIST list;
    // No allocate or free routine is given, so the list uses its default ones for its 32-byte
    // entries.
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, kTag, 0);
    PVOID first = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, first);
    // The block just freed is kept by the list and comes back for the next request, so the address
    // is the same.
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), first);
    // Returned before the list is deleted: deleting frees the entries the list holds, not those
    // still handed out.
    ExFreeToNPagedLookasideList(&list, first);
    ExDeleteNPagedLookasideList(&list);
}

TEST_F(KernelTest, RtlHelpersAndAccountLookup) {
    UNICODE_STRING a, b;
    RtlInitUnicodeString(&a, u"\\Device\\HarddiskVolume1\\Users");
    RtlInitUnicodeString(&b, u"\\DEVICE\\harddiskvolume1");
    // The first argument is the prefix and the last one asks to ignore case. The two spell the
    // device differently, so the same pair matches with TRUE and not with FALSE.
    EXPECT_TRUE(RtlPrefixUnicodeString(&b, &a, TRUE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&b, &a, FALSE));
    // Ignoring case, b equals the start of a, so the longer string compares greater.
    EXPECT_GT(RtlCompareUnicodeString(&a, &b, TRUE), 0);
    WCHAR buffer[8];
    UNICODE_STRING small;
    // The capacity is 16 bytes while the source has 29 characters, or 58 bytes. The append is
    // refused as a whole: nothing is cut to fit and the length stays 0.
    RtlInitEmptyUnicodeString(&small, buffer, sizeof(buffer));
    EXPECT_EQ(RtlAppendUnicodeStringToString(&small, &a), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.Length, 0);

    ULONG sidSize = 0, domainSize = 0;
    SID_NAME_USE use;
    // A device path is no account name. The lookup reports that it is not mapped, which differs
    // from the answer for a buffer that is too small.
    EXPECT_EQ(SecLookupAccountName(&a, &sidSize, nullptr, &use, &domainSize, nullptr), STATUS_NONE_MAPPED);
    UNICODE_STRING admins;
    RtlInitUnicodeString(&admins, u"Administrators");
    // First of two calls: with no buffer it fails but stores the size needed in sidSize, and the
    // second call gets a buffer of that size.
    ASSERT_EQ(SecLookupAccountName(&admins, &sidSize, nullptr, &use, &domainSize, nullptr),
              STATUS_BUFFER_TOO_SMALL);
    std::vector<BYTE> sid(sidSize);
    ASSERT_EQ(SecLookupAccountName(&admins, &sidSize, sid.data(), &use, &domainSize, nullptr),
              STATUS_SUCCESS);
    EXPECT_TRUE(RtlValidSid(sid.data()));
    UNICODE_STRING text{};
    // TRUE makes the routine allocate the text's buffer, which then has to be given back with
    // RtlFreeUnicodeString.
    ASSERT_EQ(RtlConvertSidToUnicodeString(&text, sid.data(), TRUE), STATUS_SUCCESS);
    // The well-known SID of the built-in Administrators group: 32 is the built-in domain, 544 the
    // group in it.
    EXPECT_EQ(Narrow(std::u16string(text.Buffer, text.Length / 2)), "S-1-5-32-544");
    RtlFreeUnicodeString(&text);

    // A descriptor built the way a driver builds its port's.
    std::vector<BYTE> acl(64);
    // 64 bytes are enough: the ACL header takes 8 and the one entry 24, made of 8 for its header
    // and mask and 16 for a SID with two subauthorities.
    ASSERT_EQ(RtlCreateAcl(reinterpret_cast<PACL>(acl.data()), 64, ACL_REVISION), STATUS_SUCCESS);
    ASSERT_EQ(
        RtlAddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, GENERIC_ALL, sid.data()),
        STATUS_SUCCESS);
    SECURITY_DESCRIPTOR sd;
    ASSERT_EQ(RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    // The descriptor keeps a pointer to the ACL and not its contents, so the vector has to outlive
    // it.
    ASSERT_EQ(RtlSetDaclSecurityDescriptor(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE),
              STATUS_SUCCESS);
    EXPECT_TRUE(RtlValidSecurityDescriptor(&sd));
}

// Drivers look optional routines up by name and do without those that give null. Each lookup is
// also tried with a name that exists, so that a lookup failing for every name would not pass.
TEST_F(KernelTest, AbsentFacilitiesAreReportedAbsent) {
    EXPECT_NE(FltGetRoutineAddress("FltCreateFileEx2"), nullptr);
    for (const char* name :
         {"FltSetTransactionContext", "FltGetTransactionContext", "FltEnlistInTransaction"})
        EXPECT_EQ(FltGetRoutineAddress(name), nullptr) << name;
    UNICODE_STRING routine;
    RtlInitUnicodeString(&routine, u"IoGetTransactionParameterBlock");
    EXPECT_EQ(MmGetSystemRoutineAddress(&routine), nullptr);
    RtlInitUnicodeString(&routine, u"RtlGetVersion");
    EXPECT_NE(MmGetSystemRoutineAddress(&routine), nullptr);
    // The trace facility's device is not there, so a driver's registration leaves tracing off.
    UNICODE_STRING device;
    RtlInitUnicodeString(&device, u"\\Device\\TraceFacility");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &device, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    EXPECT_EQ(ZwCreateFile(&h, 0, &oa, &io, nullptr, 0, FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                           nullptr, 0),
              STATUS_OBJECT_NAME_NOT_FOUND);
    BYTE wnode[64] = {};
    // Any failing status will do here; the test does not fix which one.
    EXPECT_FALSE(NT_SUCCESS(IoWMIWriteEvent(wnode)));
    // The first member is the structure's size, which the caller fills in before the call.
    RTL_OSVERSIONINFOW version{sizeof(version)};
    EXPECT_EQ(RtlGetVersion(&version), STATUS_SUCCESS);
    // The version reported follows the machine's configuration, so the test compares with that and
    // not with a fixed number.
    EXPECT_EQ(version.dwMajorVersion, Machine().Config().OsMajor());
}

// Follows one file through a kernel handle and its file object: created, queried, compared with
// the user side's view, then deleted by the user side while the kernel still has it open.
TEST_F(KernelTest, FilesOpenedByTheKernelAnswerQueriesUntilDeleted) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\??\\C:\\kernel.txt");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    PFILE_OBJECT fo = nullptr;
    // FILE_CREATE demands that the name is new. Sharing delete access is what lets the user side
    // delete the file later while this open lasts. The call yields two things to give back, the
    // handle and the referenced file object.
    ASSERT_EQ(FltCreateFileEx2(nullptr, nullptr, &h, &fo, GENERIC_READ | GENERIC_WRITE, &oa, &io, nullptr,
                               FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                               FILE_NON_DIRECTORY_FILE, nullptr, 0, 0, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(io.Information, static_cast<ULONG_PTR>(FILE_CREATED));
    // The same name again: it exists now.
    HANDLE again = nullptr;
    EXPECT_EQ(FltCreateFile(nullptr, nullptr, &again, GENERIC_READ, &oa, &io, nullptr, 0, FILE_SHARE_READ,
                            FILE_CREATE, 0, nullptr, 0, 0),
              STATUS_OBJECT_NAME_COLLISION);
    FILE_STANDARD_INFORMATION standard{};
    ULONG returned = 0;
    ASSERT_EQ(
        FltQueryInformationFile(nullptr, fo, &standard, sizeof(standard), FileStandardInformation, &returned),
        STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof(standard));
    EXPECT_EQ(standard.NumberOfLinks, 1u);
    FILE_INTERNAL_INFORMATION internal{};
    // The count of bytes returned is optional, and null is passed here.
    ASSERT_EQ(
        FltQueryInformationFile(nullptr, fo, &internal, sizeof(internal), FileInternalInformation, nullptr),
        STATUS_SUCCESS);
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE user = CreateFileW(u"C:\\kernel.txt", FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(user, INVALID_HANDLE_VALUE);
    ASSERT_WIN32_OK(GetFileInformationByHandle(user, &info));
    CloseHandle(user);
    // Win32 splits the 64-bit file index into two halves; joined again, it must equal the number
    // the kernel reports.
    EXPECT_EQ(static_cast<ULONGLONG>(internal.IndexNumber.QuadPart),
              (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
    FILE_OBJECTID_BUFFER id{};
    // The first control code gives the file an id if it has none; the second just reads it, so
    // equal bytes show that the id was stored with the file.
    EXPECT_EQ(
        FltFsControlFile(nullptr, fo, FSCTL_CREATE_OR_GET_OBJECT_ID, nullptr, 0, &id, sizeof(id), &returned),
        STATUS_SUCCESS);
    FILE_OBJECTID_BUFFER same{};
    EXPECT_EQ(FltFsControlFile(nullptr, fo, FSCTL_GET_OBJECT_ID, nullptr, 0, &same, sizeof(same), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(id.ObjectId, same.ObjectId, sizeof(id.ObjectId)), 0);
    ASSERT_WIN32_OK(DeleteFileW(u"C:\\kernel.txt"));
    // The file object is still valid, but the file behind it is gone: the query reports that and
    // does not answer with old data.
    EXPECT_EQ(
        FltQueryInformationFile(nullptr, fo, &standard, sizeof(standard), FileStandardInformation, nullptr),
        STATUS_FILE_DELETED);
    EXPECT_EQ(FltClose(h), STATUS_SUCCESS);
    // The first close removed the handle, so its value no longer names anything. The file object
    // has a reference of its own and is released separately.
    EXPECT_EQ(FltClose(h), STATUS_INVALID_HANDLE);
    ObDereferenceObject(fo);
}

// The reverse of referencing by handle: a new handle is made from an object pointer, after the
// first handle is closed.
TEST_F(KernelTest, ObjectOpenedByPointerIntoTheCallersProcess) {
    HANDLE sem = CreateSemaphoreW(nullptr, 0, 5, nullptr);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(sem, SEMAPHORE_MODIFY_STATE, *ExSemaphoreObjectType, UserMode,
                                        &object, nullptr),
              STATUS_SUCCESS);
    CloseHandle(sem);
    HANDLE reopened = nullptr;
    ASSERT_EQ(ObOpenObjectByPointer(object, 0, nullptr, SEMAPHORE_ALL_ACCESS, *ExSemaphoreObjectType,
                                    UserMode, &reopened),
              STATUS_SUCCESS);
    // The type is checked against the object here as well. The refused call gets the closed
    // handle's variable for its output, and nothing is left to close.
    EXPECT_EQ(ObOpenObjectByPointer(object, 0, nullptr, SYNCHRONIZE, *ExEventObjectType, UserMode, &sem),
              STATUS_OBJECT_TYPE_MISMATCH);
    LONG previous = -1;
    // The release goes through the new handle and the count is then read through the pointer; 0
    // before and 2 after show one and the same semaphore.
    ASSERT_WIN32_OK(ReleaseSemaphore(reopened, 2, &previous));
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(KeReadStateSemaphore(static_cast<PKSEMAPHORE>(object)), 2);
    CloseHandle(reopened);
    ObDereferenceObject(object);
}

namespace {

struct Counted {
    int value;
};
// A sum of values, not a count of calls. The contexts weigh 1, 10 and 100, so the total tells
// which ones were cleaned up: 10 means just the refused one, 111 all three.
int g_cleanups = 0;
VOID CleanupCounted(PFLT_CONTEXT context, FLT_CONTEXT_TYPE) {
    g_cleanups += static_cast<Counted*>(context)->value;
}

// Lists the context types the filter may allocate, closed by the FLT_CONTEXT_END entry. A type not
// listed, such as the transaction context tried below, cannot be allocated.
const FLT_CONTEXT_REGISTRATION kContexts[] = {
    {FLT_STREAM_CONTEXT, 0, CleanupCounted, sizeof(Counted), kTag, nullptr, nullptr, nullptr},
    {FLT_STREAMHANDLE_CONTEXT, 0, CleanupCounted, sizeof(Counted), kTag, nullptr, nullptr, nullptr},
    {FLT_CONTEXT_END, 0, nullptr, 0, 0, nullptr, nullptr, nullptr}};

// Opens the file, or makes it if it does not exist, and returns the file object or null on
// failure. On success the caller has to close the handle and dereference the file object.
PFILE_OBJECT OpenByKernel(const char16_t* name, HANDLE* handle) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    PFILE_OBJECT fo = nullptr;
    NTSTATUS st =
        FltCreateFileEx2(nullptr, nullptr, handle, &fo, GENERIC_READ, &oa, &io, nullptr, 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF, 0, nullptr, 0, 0, nullptr);
    return NT_SUCCESS(st) ? fo : nullptr;
}

}  // namespace

// Stream contexts belong to the file, shared by its opens; stream-handle contexts to one open.
TEST_F(KernelTest, ContextsFollowStreamsAndOpens) {
    DRIVER_OBJECT driver{};
    std::u16string driverName = u"\\Driver\\ContextTest";
    // The lengths are in bytes without the terminator. The name points into the local string,
    // which therefore has to live as long as the driver object is used.
    driver.DriverName = UNICODE_STRING{static_cast<USHORT>(driverName.size() * 2),
                                       static_cast<USHORT>(driverName.size() * 2), driverName.data()};
    FLT_REGISTRATION reg{};
    reg.Size = sizeof(reg);
    reg.Version = FLT_REGISTRATION_VERSION;
    reg.ContextRegistration = kContexts;
    PFLT_FILTER filter = nullptr;
    // The order is fixed: the filter is registered, then started, and then an instance is attached
    // to the volume. Contexts are set through that instance.
    ASSERT_EQ(FltRegisterFilter(&driver, &reg, &filter), STATUS_SUCCESS);
    ASSERT_EQ(FltStartFiltering(filter), STATUS_SUCCESS);
    UNICODE_STRING c;
    RtlInitUnicodeString(&c, u"\\??\\C:");
    PFLT_VOLUME volume = nullptr;
    ASSERT_EQ(FltGetVolumeFromName(filter, &c, &volume), STATUS_SUCCESS);
    PFLT_INSTANCE instance = nullptr;
    ASSERT_EQ(FltAttachVolume(filter, volume, nullptr, &instance), STATUS_SUCCESS);

    WCHAR guidBuffer[64];
    UNICODE_STRING guid{0, sizeof(guidBuffer), guidBuffer};
    ULONG needed = 0;
    ASSERT_EQ(FltGetVolumeGuidName(volume, &guid, &needed), STATUS_SUCCESS);
    WCHAR win32Guid[64];
    ASSERT_WIN32_OK(GetVolumeNameForVolumeMountPointW(u"C:\\", win32Guid, 64));
    // "\\?\Volume{...}\" in Win32, "\??\Volume{...}" in the kernel's namespace.
    std::u16string expected = u"\\??\\" + std::u16string(win32Guid).substr(4);
    // The Win32 form ends in a backslash that the kernel's name does not have.
    expected.pop_back();
    EXPECT_EQ(Narrow(std::u16string(guid.Buffer, guid.Length / 2)), Narrow(expected));
    // Room for two characters: the call fails but still reports the full size needed, in bytes.
    UNICODE_STRING tiny{0, 4, guidBuffer};
    EXPECT_EQ(FltGetVolumeGuidName(volume, &tiny, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, expected.size() * 2);

    HANDLE h1 = nullptr, h2 = nullptr;
    PFILE_OBJECT first = OpenByKernel(u"\\??\\C:\\shared.txt", &h1);
    PFILE_OBJECT second = OpenByKernel(u"\\??\\C:\\SHARED.TXT", &h2);
    ASSERT_TRUE(first && second);
    // Each open has a file object of its own, while FsContext is the same for both as they name
    // one file, spelt in different case.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->FsContext, second->FsContext);

    Counted* stream = nullptr;
    ASSERT_EQ(FltAllocateContext(filter, FLT_STREAM_CONTEXT, sizeof(Counted), NonPagedPool,
                                 reinterpret_cast<PFLT_CONTEXT*>(&stream)),
              STATUS_SUCCESS);
    stream->value = 1;
    // Setting the context takes a reference for the stream, so the one from the allocation can be
    // dropped right after. The pointer stays valid for the comparisons below because the stream
    // holds it.
    ASSERT_EQ(FltSetStreamContext(instance, first, FLT_SET_CONTEXT_KEEP_IF_EXISTS, stream, nullptr),
              STATUS_SUCCESS);
    FltReleaseContext(stream);
    Counted* seen = nullptr;
    // Set through the first open and found through the second, because it belongs to the stream.
    // The reference gained here is given back further down.
    ASSERT_EQ(FltGetStreamContext(instance, second, reinterpret_cast<PFLT_CONTEXT*>(&seen)), STATUS_SUCCESS);
    EXPECT_EQ(seen, stream);
    // Keep-if-exists hands back the one already there, referenced.
    Counted* other = nullptr;
    ASSERT_EQ(FltAllocateContext(filter, FLT_STREAM_CONTEXT, sizeof(Counted), NonPagedPool,
                                 reinterpret_cast<PFLT_CONTEXT*>(&other)),
              STATUS_SUCCESS);
    other->value = 10;
    Counted* existing = nullptr;
    EXPECT_EQ(FltSetStreamContext(instance, second, FLT_SET_CONTEXT_KEEP_IF_EXISTS, other,
                                  reinterpret_cast<PFLT_CONTEXT*>(&existing)),
              STATUS_FLT_CONTEXT_ALREADY_DEFINED);
    EXPECT_EQ(existing, stream);
    FltReleaseContext(existing);
    // The refused context was not attached, so the allocation's reference is its last one and the
    // cleanup runs here.
    FltReleaseContext(other);
    EXPECT_EQ(g_cleanups, 10);  // the refused one went with its last reference
    FltReleaseContext(seen);

    Counted* handle = nullptr;
    ASSERT_EQ(FltAllocateContext(filter, FLT_STREAMHANDLE_CONTEXT, sizeof(Counted), NonPagedPool,
                                 reinterpret_cast<PFLT_CONTEXT*>(&handle)),
              STATUS_SUCCESS);
    handle->value = 100;
    ASSERT_EQ(FltSetStreamHandleContext(instance, first, FLT_SET_CONTEXT_REPLACE_IF_EXISTS, handle, nullptr),
              STATUS_SUCCESS);
    FltReleaseContext(handle);
    PFLT_CONTEXT none = nullptr;
    // The context was set on the first open; the second, though of the same file, has none.
    EXPECT_EQ(FltGetStreamHandleContext(instance, second, &none), STATUS_NOT_FOUND);
    EXPECT_EQ(FltAllocateContext(filter, FLT_TRANSACTION_CONTEXT, 8, NonPagedPool, &none),
              STATUS_FLT_CONTEXT_ALLOCATION_NOT_FOUND);

    // Unregistering tears the instance down and releases what it held.
    FltUnregisterFilter(filter);
    // The 10 from before plus 1 for the stream's context and 100 for the handle's. Both files are
    // still open at this point, so it is the unregistering that released them and not a close.
    EXPECT_EQ(g_cleanups, 111);
    FltClose(h1);
    FltClose(h2);
    ObDereferenceObject(first);
    ObDereferenceObject(second);
}
