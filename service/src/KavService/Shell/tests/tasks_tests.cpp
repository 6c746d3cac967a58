// Tasks and logon/logoff timings: ids, the state machine under cancel and completion, the
// enumeration of queued resets, and the one-day expiry of both lists with the virtual clock.
#include "Shell/tests/shell_fixture.h"

#include "SessionState/LogonLogoffTimes.h"
#include "Shell/KavResetProfileTask.h"
#include "Shell/KavRoamingStatsTask.h"

namespace {

// Drives the global task list and the global list of logon/logoff records through their own calls
// and checks what stays in them. NewReset queues reset tasks, which the tests then start, cancel
// or complete and look up by id or by enumeration. Expiry takes two steps in order: the virtual
// clock is advanced, then a flush call drops what is old enough. Both lists outlive a test, so
// TearDown empties them, under their locks, before the base fixture goes.
class TaskTest : public ShellTest {
protected:
    void TearDown() override {
        {
            CSingleLock lock(&g_csTaskList, TRUE);
            g_oTaskList.RemoveAll();
        }
        {
            CSingleLock lock(&g_csLogonLogoffTimes, TRUE);
            g_oLogonLogoffTimesList.RemoveAll();
        }
        ShellTest::TearDown();
    }
    // EXPECT, not ASSERT, since gtest's ASSERT macros need a function returning void. The caller's
    // reference keeps the task readable after a flush has dropped it from the list.
    CPtr<KavTask> NewReset(const CString& sSID) {
        CPtr<KavTask> task(new KavResetProfileTask(KAV_RESET_MODE_MANAGED, sSID, TEXT("old")));
        EXPECT_EQ(task->AddToTaskList(), ERROR_SUCCESS);
        return task;
    }
};

TEST_F(TaskTest, IdsRiseAndLookupsFindOnlyListedTasks) {
    CPtr<KavTask> a = NewReset(TEXT("S-1")), b = NewReset(TEXT("S-2"));
    EXPECT_EQ(b->GetId(), a->GetId() + 1);
    CPtr<KavTask> found;
    GetKavTask(a->GetId(), &found);
    EXPECT_EQ(found.Get(), a.Get());
    // found still holds a here, so the empty result shows that a miss clears the output pointer.
    GetKavTask(0xFFFF, &found);
    EXPECT_FALSE(found);
}

TEST_F(TaskTest, CancelAndCompletionKeepTheFirstEnd) {
    CPtr<KavTask> task = NewReset(TEXT("S-1"));
    ASSERT_EQ(task->Start(nullptr), 1u);
    EXPECT_EQ(task->GetState(), KAV_TASK_RUNNING);
    EXPECT_EQ(task->Start(nullptr), 0u);  // no longer queued
    ASSERT_EQ(task->Cancel(), ERROR_SUCCESS);
    task->SetCompletedStatus(5);  // the worker finishing later does not change a cancelled task
    EXPECT_EQ(task->GetState(), KAV_TASK_CANCELLED);
    EXPECT_EQ(task->GetStatus(), 0u);

    CPtr<KavTask> done = NewReset(TEXT("S-2"));
    done->SetCompletedStatus(87);  // completed straight from queued
    // Cancelling a task that has already ended reports success but leaves its state and its 87
    // alone.
    EXPECT_EQ(done->Cancel(), ERROR_SUCCESS);
    EXPECT_EQ(done->GetState(), KAV_TASK_COMPLETED);
    EXPECT_EQ(done->GetStatus(), 87u);
}

TEST_F(TaskTest, EnumerationYieldsQueuedResetsNewestFirst) {
    CList<CPtr<KavResetProfileTask>> tasks(10);
    EXPECT_FALSE(EnumerateProfileResetTasks(tasks));
    CPtr<KavTask> older = NewReset(TEXT("S-1"));
    CPtr<KavTask> running = NewReset(TEXT("S-1"));
    running->Start(nullptr);
    // A queued task of another kind: the enumeration must skip it, as it skips the running reset,
    // which leaves two of the four listed tasks.
    CPtr<KavTask> stats(new KavRoamingStatsTask(CPtr<CNonKavSessionData>(), 0, TEXT("C:\\Users\\x")));
    stats->AddToTaskList();
    CPtr<KavTask> newer = NewReset(TEXT("S-1"));
    ASSERT_TRUE(EnumerateProfileResetTasks(tasks));
    ASSERT_EQ(tasks.GetCount(), 2);
    EXPECT_EQ(static_cast<KavTask*>(tasks.GetHead().Get()), newer.Get());
    EXPECT_EQ(static_cast<KavTask*>(tasks.GetTail().Get()), older.Get());
}

TEST_F(TaskTest, EndedTasksExpireOneDayAfterTheirEnd) {
    CPtr<KavTask> queued = NewReset(TEXT("S-1"));
    CPtr<KavTask> first = NewReset(TEXT("S-2")), second = NewReset(TEXT("S-3"));
    first->Cancel();
    second->SetCompletedStatus(0);
    // 86400 seconds are exactly one day, which is still kept; the further 1000 ms below cross the
    // limit, so the age has to exceed a day.
    Clock().AdvanceMs(86400ull * 1000);
    FlushStaleTasks();
    CPtr<KavTask> found;
    GetKavTask(first->GetId(), &found);
    EXPECT_TRUE(found) << "ended exactly a day ago: kept";
    Clock().AdvanceMs(1000);
    FlushStaleTasks();
    found.Reset();
    GetKavTask(first->GetId(), &found);
    EXPECT_FALSE(found);
    GetKavTask(second->GetId(), &found);
    EXPECT_FALSE(found);
    GetKavTask(queued->GetId(), &found);
    EXPECT_TRUE(found) << "queued tasks never expire";
}

TEST_F(TaskTest, RoamingStatsWalkCountsFilesFoldersAndBytesButNotLinks) {
    CreateDirectoryW(TEXT("C:\\Prof"), nullptr);
    CreateDirectoryW(TEXT("C:\\Prof\\Docs"), nullptr);
    CreateDirectoryW(TEXT("C:\\Prof\\Docs\\Deep"), nullptr);
    WriteTestFile(TEXT("C:\\Prof\\a.txt"), "12345");
    WriteTestFile(TEXT("C:\\Prof\\Docs\\Deep\\b.txt"), "1234567890");
    ASSERT_TRUE(
        CreateSymbolicLinkW(TEXT("C:\\Prof\\Link"), TEXT("C:\\Prof\\Docs"), SYMBOLIC_LINK_FLAG_DIRECTORY));
    CPtr<KavRoamingStatsTask> task(
        new KavRoamingStatsTask(CPtr<CNonKavSessionData>(), 1, TEXT("C:\\Prof\\")));
    EXPECT_EQ(CountProfileTree(task), ERROR_SUCCESS);
    // Docs and Deep make 2 folders, the root not being counted, and 5 + 10 bytes make 15.
    // Following Link would reach b.txt a second time and give 3 files and 25 bytes.
    EXPECT_EQ(task->m_nFiles, 2);
    EXPECT_EQ(task->m_nFolders, 2);
    EXPECT_EQ(task->m_nBytes, 15);

    CPtr<KavRoamingStatsTask> missing(
        new KavRoamingStatsTask(CPtr<CNonKavSessionData>(), 1, TEXT("C:\\Nowhere")));
    // A profile folder that does not exist counts as empty, not as an error.
    EXPECT_EQ(CountProfileTree(missing), ERROR_SUCCESS);
    EXPECT_EQ(missing->m_nFiles, 0);
}

TEST_F(TaskTest, LogoffStampsTheNewestRecordOfItsSessionAndRecordsExpireAfterADay) {
    CPtr<CLogonLogoffTimes> older(new CLogonLogoffTimes), newer(new CLogonLogoffTimes),
        open(new CLogonLogoffTimes);
    older->m_nSessionID = newer->m_nSessionID = 2;
    open->m_nSessionID = 3;
    AddLogonLogoffTimes(older);
    AddLogonLogoffTimes(newer);
    AddLogonLogoffTimes(open);
    CPtr<CLogonLogoffTimes> found;
    GetLogonLogoffTimesForSession(2, &found);
    EXPECT_EQ(found.Get(), newer.Get());
    found.Reset();
    GetLogonLogoffTimesForSession(9, &found);
    EXPECT_FALSE(found);

    // Both records of session 2 need an end time: with only the newer one stamped, the last lookup
    // for that session would find the older one.
    newer->m_oLogoffEnd = older->m_oLogoffEnd = _time64(nullptr);
    Clock().AdvanceMs(86400ull * 1000);
    FlushStaleTimestamps();
    GetLogonLogoffTimesForSession(2, &found);
    EXPECT_TRUE(found) << "a day exactly: kept";
    Clock().AdvanceMs(1000);
    FlushStaleTimestamps();
    found.Reset();
    GetLogonLogoffTimesForSession(2, &found);
    EXPECT_FALSE(found);
    GetLogonLogoffTimesForSession(3, &found);
    EXPECT_EQ(found.Get(), open.Get()) << "a logoff that never completed is never dropped";
}

}  // namespace
