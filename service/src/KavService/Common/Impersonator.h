// CImpersonator: scope guard that impersonates the RPC client of the calling thread or a given
// token, marks the thread's user context as impersonating (the log then never flushes on this
// thread), and reverts at the latest when it goes out of scope. A failed revert ends the process.
#pragma once

#include "kavplatform.h"

class CImpersonator {
public:
    // The guard never owns or closes the token; null means the thread's RPC client.
    CImpersonator(HANDLE hToken, BOOL bLogFailure, BOOL bLogSuccess);
    ~CImpersonator();
    CImpersonator(const CImpersonator&) = delete;
    CImpersonator& operator=(const CImpersonator&) = delete;

    void SetToken(HANDLE hToken, BOOL bLogFailure, BOOL bLogSuccess);
    DWORD ImpersonateClientStart();
    // 0, or no return at all: a thread that cannot return to its own identity must not go on.
    DWORD ImpersonateClientStop();
    BOOL IsActive() const { return m_bActive != 0; }

private:
    int m_bActive = 0;
    BOOL m_bLogFailure;
    BOOL m_bLogSuccess;
    HANDLE m_hToken;
};

// The thread's own identity for the lifetime of the guard, its impersonation given back after.
class CAsService {
public:
    CAsService() {
        if (OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &m_hToken)) {
            RevertToSelf();
        } else {
            m_hToken = nullptr;
        }
    }
    ~CAsService() {
        if (!m_hToken) return;
        SetThreadToken(nullptr, m_hToken);
        CloseHandle(m_hToken);
    }
    CAsService(const CAsService&) = delete;
    CAsService& operator=(const CAsService&) = delete;

private:
    HANDLE m_hToken = nullptr;
};
