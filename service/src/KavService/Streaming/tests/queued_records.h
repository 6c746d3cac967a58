// The change records queued for one session, held back from the session's consumer so that a
// test reads them as queued: the session is registered with a fresh streaming state and the
// change-record lock is held while the helper lives.
#pragma once

#include <vector>

#include "Common/tests/common_fixture.h"
#include "SessionState/UserDataList.h"
#include "Streaming/DriverChangeRecord.h"

class CQueuedRecords {
public:
    CQueuedRecords(DWORD nSession, const CString& sProfile) : m_hold(&CJitThreadInfo::ChangeRecordLock(), TRUE) {
        FILETIME t{1, 2};
        m_nKey = GetUserDataList().AddSessionData(TEXT("CORP"), TEXT("jdoe"), TEXT("S-1-5-21-1-2-3-1001"), nSession,
                                                  sProfile, TEXT("C:\\Store\\jdoe"), TEXT(""), t, 0, &m_dir);
        m_jit = new CJitThreadInfo;
        m_jit->SetSemaphores(CreateSemaphoreW(nullptr, 0, 30, nullptr), CreateSemaphoreW(nullptr, 0, 1, nullptr),
                             CreateSemaphoreW(nullptr, 0, 1, nullptr));
        if (m_dir) GetUserDataList().SetJitDataForProfileKey(m_dir->m_nKey, m_jit);
    }
    ~CQueuedRecords() {
        Take();
        m_hold.Unlock();
        m_jit->StopDriverChangeLogThread();
        if (m_dir) GetUserDataList().SetJitDataForProfileKey(m_dir->m_nKey, nullptr);
        if (m_nKey) GetUserDataList().RemoveSessionData(m_nKey, 0, TRUE);
        CommonTest::CloseEndedServiceThreads();
    }
    CQueuedRecords(const CQueuedRecords&) = delete;
    CQueuedRecords& operator=(const CQueuedRecords&) = delete;

    // Removes and returns what the queue holds.
    std::vector<CPtr<DriverChangeLogRecord>> Take() {
        std::vector<CPtr<DriverChangeLogRecord>> taken;
        while (!m_jit->m_oChangeRecords.IsEmpty()) taken.push_back(m_jit->m_oChangeRecords.RemoveHead());
        return taken;
    }

private:
    CSingleLock m_hold;
    DWORD m_nKey = 0;
    CPtr<CProfileDirData> m_dir;
    CPtr<CJitThreadInfo> m_jit;
};
