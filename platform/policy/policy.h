// Public group-policy API of the platform: critical policy sections, policy-applied
// notifications, refresh, and the client-side extension contract (GPO lists and the
// ProcessGroupPolicyEx entry). The policy engine applies machine or user policy on request
// (RefreshPolicy, the machine tool) and runs the registered extensions for a user.
#pragma once

#include <string>
#include <vector>

#include "core/wintypes.h"

// ---- Critical sections and notifications ----------------------------------------------------------
HANDLE WINAPI EnterCriticalPolicySection(BOOL bMachine);
BOOL WINAPI LeaveCriticalPolicySection(HANDLE hSection);
BOOL WINAPI RegisterGPNotification(HANDLE hEvent, BOOL bMachine);
BOOL WINAPI UnregisterGPNotification(HANDLE hEvent);
#define RP_FORCE 1
#define RP_SYNC 2
BOOL WINAPI RefreshPolicy(BOOL bMachine);
BOOL WINAPI RefreshPolicyEx(BOOL bMachine, DWORD dwOptions);

// ---- Client-side extensions ---------------------------------------------------------------------------
typedef enum _GPO_LINK {
    GPLinkUnknown = 0,
    GPLinkMachine,
    GPLinkSite,
    GPLinkDomain,
    GPLinkOrganizationalUnit
} GPO_LINK,
    *PGPO_LINK;

#define GPO_FLAG_DISABLE 0x00000001
#define GPO_FLAG_FORCE 0x00000002

typedef struct _GROUP_POLICY_OBJECTW {
    DWORD dwOptions;
    DWORD dwVersion;
    LPWSTR lpDSPath;
    LPWSTR lpFileSysPath;
    LPWSTR lpDisplayName;
    WCHAR szGPOName[50];
    GPO_LINK GPOLink;
    LPARAM lParam;
    struct _GROUP_POLICY_OBJECTW* pNext;
    struct _GROUP_POLICY_OBJECTW* pPrev;
    LPWSTR lpExtensions;
    LPARAM lParam2;
    LPWSTR lpLink;
} GROUP_POLICY_OBJECTW, *PGROUP_POLICY_OBJECTW;

#define GPO_INFO_FLAG_MACHINE 0x00000001
#define GPO_INFO_FLAG_BACKGROUND 0x00000010
#define GPO_INFO_FLAG_SLOWLINK 0x00000020
#define GPO_INFO_FLAG_VERBOSE 0x00000040
#define GPO_INFO_FLAG_NOCHANGES 0x00000080
#define GPO_INFO_FLAG_LINKTRANSITION 0x00000100
#define GPO_INFO_FLAG_LOGRSOP_TRANSITION 0x00000200
#define GPO_INFO_FLAG_FORCED_REFRESH 0x00000400
#define GPO_INFO_FLAG_SAFEMODE_BOOT 0x00000800
#define GPO_INFO_FLAG_ASYNC_FOREGROUND 0x00001000

typedef UINT_PTR ASYNCCOMPLETIONHANDLE;
typedef DWORD(WINAPI* PFNSTATUSMESSAGECALLBACK)(BOOL bVerbose, LPWSTR lpMessage);
struct IWbemServices;
typedef DWORD(WINAPI* PFNPROCESSGROUPPOLICYEX)(DWORD dwFlags, HANDLE hToken, HKEY hKeyRoot,
                                               PGROUP_POLICY_OBJECTW pDeletedGPOList,
                                               PGROUP_POLICY_OBJECTW pChangedGPOList,
                                               ASYNCCOMPLETIONHANDLE pHandle, BOOL* pbAbort,
                                               PFNSTATUSMESSAGECALLBACK pStatusCallback,
                                               IWbemServices* pWbemServices, HRESULT* pRsopStatus);

namespace kav::core {
class CMachine;
}
namespace kav::policy {

DWORD OnBoot(core::CMachine& machine);
DWORD OnShutdown(core::CMachine& machine);

// One extension run by an apply: its id, the Win32 code it returned (or why it did not run).
struct ExtensionRun {
    std::u16string id;
    DWORD result = ERROR_SUCCESS;
};

// Applies policy on the calling thread (which must belong to the machine): takes the machine's or
// the user's critical policy section, runs the extensions registered under Winlogon\GPExtensions
// that the machine's or the user's policy history lists (for a user: with a token of that user,
// the user's registry root and the history's GPO list), records their status, creates the user's
// policy-result namespace, and signals the registered notifications. userSid is empty for
// machine policy. Win32 code; ERROR_NONE_MAPPED when the user cannot be resolved.
DWORD ApplyPolicy(core::CMachine& machine, bool machinePolicy, const std::u16string& userSid,
                  std::vector<ExtensionRun>* runs = nullptr);

}  // namespace kav::policy
