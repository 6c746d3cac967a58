// The folder-redirection record.
#include "Logon/FolderRedirectionRecord.h"

const WCHAR FOLDER_REDIRECTION_KEY[] = TEXT("Software\\Varnel\\KavService\\FolderRedirection\\Settings");
const WCHAR FOLDER_REDIRECTION_EXCLUDED[] = TEXT("KAV Excluded Directories");
const WCHAR FOLDER_REDIRECTION_INCLUDED[] = TEXT("KAV Included Directories");
const WCHAR FOLDER_REDIRECTION_INI[] = TEXT("KAVFRSettings.ini");

DWORD ReadFolderRedirectionSettings(CImpersonator*, CStringArray& exclusions, CStringArray& inclusions) {
    exclusions.RemoveAll();
    inclusions.RemoveAll();
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD ReadFRSettingsFromINIFile(CStringArray&, CStringArray&) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD SaveFolderRedirectionSettings(CImpersonator*) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
