// The local profile of the logging-on user: its ProfileList entry (where Windows' profile service
// finds the folder and whether the profile is one of ours), the choice of a new folder name, the
// creation of folder and entry, and the set-up decision of the logon that keeps, creates, imports,
// migrates or replaces the local profile. Runs on the user's logon or logoff thread while the
// user's dispatch event is held.
#pragma once

#include "kavplatform.h"
#include "Logon/ProfileDeletion.h"
#include "UserStore/KavUserStore.h"

class ACLController;
class CImpersonator;
class CTlsUserData;
class KavConfig;

// The ProfileList key of HKEY_LOCAL_MACHINE; one subkey per user SID.
#define KAV_PROFILE_LIST_KEY TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList")

// Values of this system in a ProfileList entry.
constexpr DWORD KAV_PROFILE_VERSION = 2;  // "KAVProfileVersion": its presence marks the profile as ours

// Origins of a profile founded in the user store (WriteOriginOfProfileToINIFile).
enum : DWORD {
    KAV_ORIGIN_LOCAL = 0,
    KAV_ORIGIN_ROAMING = 1,
    KAV_ORIGIN_TEMPLATE = 2,
    KAV_ORIGIN_DEFAULT_USER = 3,
};

// Profile-origin bits in CTlsUserData::m_nFlags, set by SetupLocalProfile.
constexpr DWORD KAV_ORIGIN_LOCAL_DELETED = 0x20;
constexpr DWORD KAV_ORIGIN_LOCAL_BACKED_UP = 0x40;
constexpr DWORD KAV_ORIGIN_LOCAL_EXISTED = 0x80;
constexpr DWORD KAV_ORIGIN_ROAMING_FOUND = 0x100;
constexpr DWORD KAV_ORIGIN_TEMPLATE_OVERRODE = 0x200;
constexpr DWORD KAV_ORIGIN_ROAMING_NOT_MIGRATED = 0x400;

// The store lookup's answer, as the logon passes it to SetupLocalProfile.
enum : DWORD {
    KAV_STORE_HAS_PROFILE = 0,
    KAV_STORE_WITHOUT_PROFILE = 1,
    KAV_STORE_UNREACHABLE = 2,
};

// A profile reset of the user pending at this logon. The service shell owns the task list, which
// sits above the logon, so it hands the set-up this view of the task.
class ILocalProfileReset {
public:
    // Puts the folders the reset kept aside back into pTls's new local profile; 0 or a Win32 code.
    virtual DWORD RestoreResetKavProfileFolders(CImpersonator* pImpersonator, CTlsUserData* pTls) = 0;

protected:
    ~ILocalProfileReset() = default;
};

// Reads and repairs the user's ProfileList entry. *psProfilePath gets the existing folder, or the
// name for a new one (*pbExists 0). A folder the entry marks as unfinished is emptied and its name
// given for the new profile. pbUsedOffline may be null. 87 for an empty user or SID or a missing
// required output; 1253 when no free folder name is left.
DWORD QueryLocalProfile(CString sUser, CString sDomain, CString sSID, CString* psProfilePath, BOOL* pbExists,
                        BOOL* pbIsOwn, BOOL* pbUsedOffline);
// Creates the folder (an existing one keeps its contents), gives it the user's protected access
// list (ProtectUserFolder) and writes a fresh ProfileList entry; bMarkAsOwn also marks it ours
// (SetProfileTypeKAV with pTls).
// A folder it makes is marked unfinished in the entry, on disk, before it exists; the mark stays
// until MarkLocalProfileComplete.
DWORD CreateLocalProfile(CString sProfilePath, CString sSID, BOOL bMarkAsOwn, const CTlsUserData* pTls);
// True when the user's ProfileList entry marks its folder as a profile still being made.
BOOL IsLocalProfileIncomplete(const CString& sSID);
// Takes the unfinished mark away once the profile holds all it should, and writes the entry to
// disk; nothing to do without a mark. 0 or a Win32 code.
DWORD MarkLocalProfileComplete(const CString& sSID);
// The stored hive as this machine last copied it down or saved it, recorded in the user's
// ProfileList entry (the machine's, so read and written as the service whatever the thread
// impersonates). A missing or malformed record is unknown. Writing an unknown stamp removes the
// record; failures are logged and returned.
StoredHiveStamp ReadStoredHiveStamp(const CString& sSID);
DWORD WriteStoredHiveStamp(const CString& sSID, const StoredHiveStamp& stamp);

// The access list Windows gives a folder of one user (a profile, the user's store folder):
// SYSTEM, the administrators and the user (sSID) with full control of it and of everything below
// it, nothing inherited from the folder it lies in (the profiles directory lets every user read).
// What below it inherits takes the list at once; entries of its own stay.
DWORD ProtectUserFolder(CString sFolder, CString sSID, BOOL bLogFailure);
// At a managed logon, as the service: a profile folder without that list (made or taken over by
// earlier versions, or its list changed since) gets it, and the hive files (NTUSER.DAT*) lose
// entries of their own, inheriting the folder's list only. A folder that holds the list keeps
// its other explicit entries. Failures are logged; the first one is the result.
DWORD SecureLocalProfile(CString sProfilePath, CString sSID);
// Marks the user's profile as ours and records the store folder of pTls, the user's context (none
// without a context or a folder).
DWORD SetProfileTypeKAV(CString sSID, BOOL bUsedOffline, BOOL bLogFailure, BOOL bLogSuccess,
                        const CTlsUserData* pTls);

// Switches of SetupLocalProfile, named at each call.
inline constexpr BOOL kTemplateValid = TRUE, kNoValidTemplate = FALSE;
inline constexpr BOOL kRoamingHasProfile = TRUE, kNoRoamingProfile = FALSE;
inline constexpr BOOL kMandatory = TRUE, kNotMandatory = FALSE;

// The logon's decision on the local profile, for the user of pTls, the thread's context (user,
// SID, local folder, store folder). pnStoreState is a KAV_STORE_* value in and out. pReset is the
// user's pending profile reset or null; the set-up keeps no reference to it. pCollector may be
// null. Sets the profile-origin bits of pTls. 0, 87 for a missing required
// argument, 5023 for a foreign local profile refused by the conflict setting, or the failing
// step's code.
DWORD SetupLocalProfile(KavConfig& settings, CImpersonator* pImpersonator, CTlsUserData* pTls,
                        BOOL bTemplateValid, BOOL bRoamingHasProfile, BOOL bMandatory, CString sRoamingPath,
                        BOOL* pbLocalExists, BOOL* pbLocalIsOwn, DWORD* pnStoreState, BOOL* pbRoamingImported,
                        ILocalProfileReset* pReset, ACLController* pCollector);
// Records in the store folder's UserProfileOrigin.ini where a newly founded store profile came
// from (nOrigin a KAV_ORIGIN_* value) and reports the matching event. Failures are only logged.
void WriteOriginOfProfileToINIFile(CImpersonator* pImpersonator, const CTlsUserData* pTls, DWORD nOrigin,
                                   CString sSourcePath);
