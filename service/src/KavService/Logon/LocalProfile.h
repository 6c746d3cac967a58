// The least of the local-profile operations of logon processing that the profile reset needs:
// locating the roaming and the local profile, deleting and creating a local profile. The
// logon/logoff subsystem replaces them.
#pragma once

#include "kavplatform.h"

DWORD QueryRoamingProfile(BOOL, BOOL bTSSession, CString sUser, CString sDomain, CString* psPath, BOOL, BOOL);
DWORD QueryLocalProfile(CString sUser, CString sDomain, CString sSID, CString* psProfilePath, BOOL* pbFound,
                        BOOL* pbManaged, BOOL* pbUsedOffline, BOOL);
DWORD DeleteLocalProfile(CString sProfilePath, CString sSID, BOOL, BOOL, BOOL);
DWORD CreateLocalProfile(CString sProfilePath, CString sSID, BOOL);
