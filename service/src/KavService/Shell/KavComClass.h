// IKavComIdl, the management interface for the broker service, and KavComClass, which implements
// it: version and activity, what the service knows of a session, settings, phase times, profile
// statistics, the health of the user's store, and the asynchronous reset and statistics tasks.
#pragma once

#include "kavplatform.h"

// {395A5B85-C76F-4653-A755-52F08757B159}
extern const IID IID_IKavComIdl;

// Six phase ends as time() values, in the order the query names them.
struct KavPhaseTimes {
    // Position is the only label these six values have, so filling and reading code must agree on
    // indexes 0 to 5; moving a phase silently changes its meaning for callers.
    LONGLONG nTimes[6];
};
// Counters of a profile copy or a profile folder walk.
struct KavProfileStats {
    DWORD nFiles;
    DWORD nFolders;
    // Needs 64 bits because a DWORD would wrap at 4,294,967,296 bytes, just 4 GiB. The two DWORD
    // counts before it fill 8 bytes, so it sits at offset 8 without padding.
    ULONGLONG nBytes;
};

// Callers bind to these methods by vtable slot, so their order and signatures are a binary
// contract: reordering or inserting one makes existing clients call the wrong method. Each method
// here returns an HRESULT and also ends with pResult, which keeps the outcome of the operation
// apart from that of the COM call. Long work is split in two: one method hands out a task id, and
// a later one takes that id and fetches the result.
interface IKavComIdl : public IUnknown {
    STDMETHOD(QueryKavInfo)(BSTR* pVersion, LONG* pActive, DWORD* pResult) = 0;
    STDMETHOD(QuerySessionInfo)(DWORD nSessionId, LONG* pState, DWORD* pResult) = 0;
    STDMETHOD(QueryTaskStatus)(DWORD nTaskId, LONG* pState, DWORD* pResult) = 0;
    STDMETHOD(CancelTask)(DWORD nTaskId, DWORD* pResult) = 0;
    STDMETHOD(ResetProfile)
    (LONG nMode, BSTR bstrSid, BSTR bstrBackupName, DWORD* pTaskId, DWORD* pResult) = 0;
    STDMETHOD(ResetProfileResult)
    (DWORD nTaskId, DWORD* pStatus, BSTR* pBackupPath, VARIANT* pRestored, VARIANT* pFailed,
     DWORD* pResult) = 0;
    STDMETHOD(QueryLogonTimes)(DWORD nSessionId, KavPhaseTimes* pTimes, DWORD* pResult) = 0;
    STDMETHOD(QueryLogoffTimes)(DWORD nSessionId, KavPhaseTimes* pTimes, DWORD* pResult) = 0;
    STDMETHOD(QueryKavConfigSettings)
    (VARIANT* pSections, VARIANT* pNames, VARIANT* pValues, DWORD* pResult) = 0;
    STDMETHOD(QueryKavConfigSettingsForSession)
    (DWORD nSessionId, VARIANT* pSections, VARIANT* pNames, VARIANT* pValues, DWORD* pResult) = 0;
    STDMETHOD(QueryKavProfileStats)
    (DWORD nSessionId, KavProfileStats* pMirror, KavProfileStats* pPending, DWORD* pResult) = 0;
    STDMETHOD(HealthCheck)
    (DWORD nSessionId, BSTR* pStorePath, ULONGLONG* pFreeToCaller, ULONGLONG* pTotal, ULONGLONG* pTotalFree,
     VARIANT* pFolderNames, VARIANT* pFolderPaths, VARIANT* pFoldersFreeToCaller, VARIANT* pFoldersTotal,
     VARIANT* pFoldersTotalFree, DWORD* pResult) = 0;
    STDMETHOD(QueryRoamingProfileStats)(DWORD nSessionId, LONG nSelector, DWORD* pTaskId, DWORD* pResult) = 0;
    STDMETHOD(QueryRoamingProfileStatsResult)
    (DWORD nTaskId, DWORD* pStatus, BSTR* pPath, KavProfileStats* pStats, DWORD* pResult) = 0;
};

// Holds no field but the reference count, so nothing is remembered in the object from one call to
// the next; a task is found again by the id the caller passes in.
class KavComClass final : public IKavComIdl {
public:
    // IUnknown is never access-checked: a refused caller could otherwise neither release what it
    // holds nor learn why, and objects would leak.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // Under COM rules a BSTR handed out here belongs to the caller, who releases it with
    // SysFreeString.
    HRESULT STDMETHODCALLTYPE QueryKavInfo(BSTR* pVersion, LONG* pActive, DWORD* pResult) override;
    HRESULT STDMETHODCALLTYPE QuerySessionInfo(DWORD nSessionId, LONG* pState, DWORD* pResult) override;
    // Takes the id given out through pTaskId by ResetProfile or QueryRoamingProfileStats, so a
    // client can poll before it asks for the result.
    HRESULT STDMETHODCALLTYPE QueryTaskStatus(DWORD nTaskId, LONG* pState, DWORD* pResult) override;
    HRESULT STDMETHODCALLTYPE CancelTask(DWORD nTaskId, DWORD* pResult) override;
    // The two BSTRs are inputs and stay the caller's property. The backup name is a wish: the
    // reset replaces an empty or unusable one with a time stamp, so the final path has to be read
    // from ResetProfileResult.
    HRESULT STDMETHODCALLTYPE ResetProfile(LONG nMode, BSTR bstrSid, BSTR bstrBackupName, DWORD* pTaskId,
                                           DWORD* pResult) override;
    HRESULT STDMETHODCALLTYPE ResetProfileResult(DWORD nTaskId, DWORD* pStatus, BSTR* pBackupPath,
                                                 VARIANT* pRestored, VARIANT* pFailed,
                                                 DWORD* pResult) override;
    HRESULT STDMETHODCALLTYPE QueryLogonTimes(DWORD nSessionId, KavPhaseTimes* pTimes,
                                              DWORD* pResult) override;
    HRESULT STDMETHODCALLTYPE QueryLogoffTimes(DWORD nSessionId, KavPhaseTimes* pTimes,
                                               DWORD* pResult) override;
    // The caller owns the contents of the VARIANTs it gets back and frees each with VariantClear.
    HRESULT STDMETHODCALLTYPE QueryKavConfigSettings(VARIANT* pSections, VARIANT* pNames, VARIANT* pValues,
                                                     DWORD* pResult) override;
    HRESULT STDMETHODCALLTYPE QueryKavConfigSettingsForSession(DWORD nSessionId, VARIANT* pSections,
                                                               VARIANT* pNames, VARIANT* pValues,
                                                               DWORD* pResult) override;
    HRESULT STDMETHODCALLTYPE QueryKavProfileStats(DWORD nSessionId, KavProfileStats* pMirror,
                                                   KavProfileStats* pPending, DWORD* pResult) override;
    HRESULT STDMETHODCALLTYPE HealthCheck(DWORD nSessionId, BSTR* pStorePath, ULONGLONG* pFreeToCaller,
                                          ULONGLONG* pTotal, ULONGLONG* pTotalFree, VARIANT* pFolderNames,
                                          VARIANT* pFolderPaths, VARIANT* pFoldersFreeToCaller,
                                          VARIANT* pFoldersTotal, VARIANT* pFoldersTotalFree,
                                          DWORD* pResult) override;
    // Starts the work and returns an id; path and counters are collected with
    // QueryRoamingProfileStatsResult.
    HRESULT STDMETHODCALLTYPE QueryRoamingProfileStats(DWORD nSessionId, LONG nSelector, DWORD* pTaskId,
                                                       DWORD* pResult) override;
    HRESULT STDMETHODCALLTYPE QueryRoamingProfileStatsResult(DWORD nTaskId, DWORD* pStatus, BSTR* pPath,
                                                             KavProfileStats* pStats,
                                                             DWORD* pResult) override;

private:
    // Starts at 0, so a new object has no owner until its creator calls AddRef or QueryInterface;
    // a Release before that would take the count to -1. The volatile LONG type is what the
    // Interlocked functions work on.
    volatile LONG m_nRefCount = 0;
};
