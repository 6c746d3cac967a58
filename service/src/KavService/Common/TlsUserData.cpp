// The per-thread user context, its thread-local pointer and the scope without own change records.
#include "Common/TlsUserData.h"

thread_local constinit CTlsUserData* g_pTlsUserData = nullptr;

CTlsUserData::CTlsUserData() : m_nFlags(TLS_FLAG_LOGON_DIRECTION) {}

CNoOwnChangeRecords::CNoOwnChangeRecords() : m_bSaved(g_pTlsUserData && g_pTlsUserData->m_bRecordOwnChanges) {
    if (m_bSaved) g_pTlsUserData->m_bRecordOwnChanges = 0;
}

CNoOwnChangeRecords::~CNoOwnChangeRecords() {
    if (m_bSaved) g_pTlsUserData->m_bRecordOwnChanges = 1;
}
