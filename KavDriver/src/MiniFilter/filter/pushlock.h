// A push lock held for a scope, so that a raise from a probe of a client's buffer cannot leave
// it held.
#pragma once

#include "kernel/fltkernel.h"

class CPushLockHold {
public:
    CPushLockHold(EX_PUSH_LOCK& lock, bool exclusive) : m_lock(lock) {
        if (exclusive)
            FltAcquirePushLockExclusive(&m_lock);
        else
            FltAcquirePushLockShared(&m_lock);
    }
    ~CPushLockHold() { FltReleasePushLock(&m_lock); }
    CPushLockHold(const CPushLockHold&) = delete;
    CPushLockHold& operator=(const CPushLockHold&) = delete;

private:
    EX_PUSH_LOCK& m_lock;
};
