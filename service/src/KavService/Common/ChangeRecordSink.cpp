// The registered change-record sink.
#include "Common/ChangeRecordSink.h"

#include <atomic>

namespace {
constinit std::atomic<IChangeRecordSink*> s_pSink{nullptr};
}  // namespace

void SetChangeRecordSink(IChangeRecordSink* pSink) {
    s_pSink.store(pSink, std::memory_order_release);
}

DriverChangeLogRecord* CreateChangeRecord(const CTlsUserData& user, UINT nType, const CString& sPath1,
                                          const CString& sPath2) {
    IChangeRecordSink* pSink = s_pSink.load(std::memory_order_acquire);
    return pSink ? pSink->CreateRecord(user, nType, sPath1, sPath2) : nullptr;
}

void AddChangeRecord(const CTlsUserData& user, DriverChangeLogRecord* pRecord) {
    if (!pRecord) return;
    if (IChangeRecordSink* pSink = s_pSink.load(std::memory_order_acquire)) pSink->AddRecord(user, pRecord);
}
