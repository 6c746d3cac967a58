// Temporary profiles and the profile flags: when the managed profile cannot be given, the real
// local profile is moved aside to "<folder>.kav.unmanaged", a fresh profile is built from the
// default user profile and "KAVTmpProfile" in the user's ProfileList entry says so, so that the
// next logon whose store holds the profile, or the logoff, puts the real profile back.
#pragma once

#include "kavplatform.h"

class CImpersonator;
class CTlsUserData;
class KavConfig;

constexpr DWORD KAV_PROFILE_FLAG_TEMPORARY = 0x1;
constexpr DWORD KAV_PROFILE_FLAG_MANDATORY = 0x2;

// The moved-aside name of a local profile folder.
CString UnmanagedProfilePath(const CString& sProfilePath);

// Adds the bits to the user's flags; 87 without a user context.
DWORD SetKavProfileFlags(const CTlsUserData* pTls, DWORD nBits);
// Deletes the flags value (a missing value counts as deleted); 87 without a user context.
DWORD ClearKavProfileFlags(const CTlsUserData* pTls);
// The user's profile in use becomes a temporary one; true when done. bMarkAsOwn marks the
// new profile as one of this system's.
BOOL SwitchToTmpProfile(KavConfig& config, CImpersonator* pImpersonator, CTlsUserData* pTls, BOOL bMarkAsOwn);
// Puts back the profile moved aside for a temporary one, or deletes a temporary profile that had
// none; *pbReverted says whether a temporary profile was undone.
DWORD RevertFromTmpProfile(CTlsUserData* pTls, BOOL* pbReverted);
