// The class library's synchronisation wrappers over the Win32 objects: CCriticalSection, CMutex,
// CEvent and the scoped CSingleLock.
#pragma once

#include "core/core.h"

// Gives critical sections, mutexes and events one Lock/Unlock interface, so that CSingleLock can
// hold any of them for a scope. Lock returns nonzero once the object is acquired. The kernel
// objects share one wait in CKernelSyncObject and differ in how they are created and unlocked.
// CSingleLock records whether its own Lock succeeded and unlocks on that basis.
class CSyncObject {
public:
    virtual ~CSyncObject() = default;
    virtual BOOL Lock(DWORD timeout = INFINITE) = 0;
    virtual BOOL Unlock() = 0;
};

class CCriticalSection : public CSyncObject {
public:
    CCriticalSection() { InitializeCriticalSection(&m_sect); }
    ~CCriticalSection() override { DeleteCriticalSection(&m_sect); }
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    // A critical section cannot time out: any timeout waits until it is owned.
    BOOL Lock() {
        EnterCriticalSection(&m_sect);
        return TRUE;
    }
    BOOL Lock(DWORD timeout) override { return Lock(); }
    BOOL Unlock() override {
        LeaveCriticalSection(&m_sect);
        return TRUE;
    }
    operator CRITICAL_SECTION*() { return &m_sect; }

    CRITICAL_SECTION m_sect;
};

// Kernel-object wrappers own their handle; Lock waits on it.
class CKernelSyncObject : public CSyncObject {
public:
    ~CKernelSyncObject() override {
        if (m_hObject) CloseHandle(m_hObject);
    }
    BOOL Lock(DWORD timeout = INFINITE) override {
        DWORD r = WaitForSingleObject(m_hObject, timeout);
        // An abandoned mutex counts as acquired: its owner thread ended without releasing it, and
        // the wait has passed ownership to this thread. A timeout or a failed wait gives FALSE.
        return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    }
    operator HANDLE() const { return m_hObject; }
    HANDLE m_hObject = nullptr;
};

class CMutex : public CKernelSyncObject {
public:
    explicit CMutex(BOOL initiallyOwn = FALSE, LPCWSTR name = nullptr, LPSECURITY_ATTRIBUTES sa = nullptr) {
        m_hObject = CreateMutexW(sa, initiallyOwn, name);
    }
    BOOL Unlock() override { return ReleaseMutex(m_hObject); }
};

class CEvent : public CKernelSyncObject {
public:
    explicit CEvent(BOOL initiallyOwn = FALSE, BOOL manualReset = FALSE, LPCWSTR name = nullptr,
                    LPSECURITY_ATTRIBUTES sa = nullptr) {
        // The initial state comes first in this constructor but after manualReset in the call.
        m_hObject = CreateEventW(sa, manualReset, initiallyOwn, name);
    }
    BOOL SetEvent() { return ::SetEvent(m_hObject); }
    BOOL ResetEvent() { return ::ResetEvent(m_hObject); }
    BOOL PulseEvent() { return ::PulseEvent(m_hObject); }
    // There is no ownership to give back; the event's state is left alone.
    BOOL Unlock() override { return TRUE; }
};

// Holds a sync object for a scope; unlocks on destruction if still locked.
class CSingleLock {
public:
    explicit CSingleLock(CSyncObject* object, BOOL initialLock = FALSE) : m_object(object) {
        if (initialLock) Lock();
    }
    ~CSingleLock() { Unlock(); }
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;

    BOOL Lock(DWORD timeout = INFINITE) {
        // Locking again while held returns TRUE without a second acquire, so one Unlock balances
        // it. A null object gives FALSE.
        if (!m_object || m_locked) return m_locked;
        m_locked = m_object->Lock(timeout);
        return m_locked;
    }
    BOOL Unlock() {
        // If the object refuses to unlock, the lock still counts as held.
        if (m_object && m_locked) m_locked = !m_object->Unlock();
        return !m_locked;
    }
    BOOL IsLocked() const { return m_locked; }

private:
    // Borrowed, not owned: the object must outlive this lock, whose destructor uses it.
    CSyncObject* m_object;
    BOOL m_locked = FALSE;
};
