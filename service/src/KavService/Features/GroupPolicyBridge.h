// The logon's bridges to group policy: triggering the outside policy engine for a user (its
// registered library loaded, its export called with a token of the user, the library freed) and
// the history entry that makes the policy engine run the folder-redirection extension.
#pragma once

#include "kavplatform.h"

// The outside policy engine's library, loaded for one call. Owns the module; the destructor
// frees a library still loaded.
class VarnelGpCse {
public:
    VarnelGpCse() = default;
    ~VarnelGpCse() { UnLoadGPCseDll(); }
    VarnelGpCse(const VarnelGpCse&) = delete;
    VarnelGpCse& operator=(const VarnelGpCse&) = delete;

    // 0, or the code of the failed step: the registration (2 when absent), the load, the export's
    // lookup (a library without the export stays loaded until unloading).
    DWORD LoadGPCseDll();
    // The export's result; 87 without an export, the low 16 bits of a failed COM initialisation.
    DWORD ProcessGroupPolicy(HANDLE hToken);
    void UnLoadGPCseDll();

private:
    typedef DWORD (*PFN_PROCESS_GROUP_POLICY)(DWORD dwFlags, HANDLE hToken);
    HMODULE m_hModule = nullptr;
    PFN_PROCESS_GROUP_POLICY m_pfnProcess = nullptr;
};

// The DACL of the token handed to the engine: LocalSystem, Network Service and the user, each with
// all access; null when a SID or the list cannot be built. The caller frees it with LocalFree.
PACL BuildVarnelCseACL(const CString& sSID);
// Runs the registered policy engine for the RPC client of the calling thread, whose SID is sSID.
// ERROR_FILE_NOT_FOUND when no engine is registered; the thread is never left impersonating.
DWORD VarnelProcessGroupPolicy(const CString& sSID);
// The machine key of the user's history entry that names the folder-redirection extension.
CString GpCseHistoryKey(const CString& sSID);
// 0 when the whole history entry was written; otherwise the first failure, the entry removed.
DWORD UpdateKavGpCseHistory(const CString& sSID);
