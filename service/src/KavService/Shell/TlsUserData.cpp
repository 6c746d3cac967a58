// The per-thread user context and its thread-local pointer.
#include "Shell/TlsUserData.h"

thread_local constinit CTlsUserData* g_pTlsUserData = nullptr;

CTlsUserData::CTlsUserData() : m_nFlags(TLS_FLAG_LOGON_DIRECTION) {}
