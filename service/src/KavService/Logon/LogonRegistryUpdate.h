// The user's hive is already loaded when the logon runs (another session of the user, or a hive
// Windows has not released yet): the local file cannot be replaced, so the stored keys written
// since the live hive was taken are merged into it in place.
#pragma once

#include "kavplatform.h"

class CTlsUserData;

// Merges the hive file (the logon's copy of the stored hive) into HKEY_USERS\<SID> of pTls's
// user. The reference is the time the live hive was loaded: stored keys written
// after it replace the live ones, older ones are left alone. When that time cannot be read the
// update is skipped and its read error returned. 87 without a user name and SID; the mount's or
// unmount's code; difference and merge failures are only logged.
DWORD UpdateLocalRegistry(const CTlsUserData* pTls, const CString& sHiveFile);
// When the user's live hive was loaded, from the user's ProfileList entry.
DWORD GetUserHiveLoadTime(const CString& sSID, FILETIME* pftLoaded);
