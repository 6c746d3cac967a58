// The folder exclusion and inclusion lists in force at a logon, kept in the user's own hive so
// that the next logon, on any machine, can tell a folder that was only excluded from one that
// folder redirection moved away. Each operation runs as the user through the caller's
// impersonator and needs the user's context.
#pragma once

#include "kavplatform.h"

class CImpersonator;
class CTlsUserData;

// The key below the user's hive root (HKEY_USERS\<SID>).
extern const WCHAR FOLDER_REDIRECTION_KEY[];
extern const WCHAR FOLDER_REDIRECTION_EXCLUDED[];
extern const WCHAR FOLDER_REDIRECTION_INCLUDED[];
// The one-time record in the user's store folder, read when the hive has none and then deleted.
extern const WCHAR FOLDER_REDIRECTION_INI[];

// Empties both lists, then fills them as profile-relative paths; the store file is read only
// when the key is missing.
DWORD ReadFolderRedirectionSettings(CImpersonator* pImpersonator, const CTlsUserData* pTls,
                                    CStringArray& exclusions, CStringArray& inclusions);
// Reads the store file's two sections and deletes the file, also when reading failed.
DWORD ReadFRSettingsFromINIFile(const CTlsUserData* pTls, CStringArray& exclusions, CStringArray& inclusions);
// Writes the configured lists as written (profile variables kept); write failures are only logged.
DWORD SaveFolderRedirectionSettings(CImpersonator* pImpersonator, const CTlsUserData* pTls);
