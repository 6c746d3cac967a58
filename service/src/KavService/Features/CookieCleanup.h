// The logoff's clean-up of browser cookie files: every cookie file that the browser's own index
// does not list is deleted in the local profile and in the user store, so that cookies the
// browser dropped do not roam for ever. Two indexes: the legacy per-folder "Index.dat" and the
// cache database of later browsers. Whatever cannot be read whole deletes nothing.
#pragma once

#include <vector>

#include "kavplatform.h"
#include "Features/CookieIndex.h"

class KavUserStore;

// The legacy road for one cookie folder (relative to the local profile folder). 0 without an
// index; an index that cannot be read whole is logged, deletes nothing and gives its code;
// otherwise the code of the folder's listing. pStore may be null (local files only).
DWORD SyncCookieFiles(const CString& sCookieFolder, const CString& sLocalProfile, KavUserStore* pStore);

// The cache-database road for the cache folder (relative to the local profile folder). 0, 2
// when neither database file exists, else the Win32 or (negative) engine code of the step that
// failed. A partition's folders are cleaned only when the database has a cookie container for
// it and every such container was read to the end.
DWORD SyncCookieFilesWebcache(const CString& sCacheFolder, const CString& sLocalProfile,
                              KavUserStore* pStore);

// The relative cookie folders of one partition ("" for the normal one, "\\Low") that exist as
// folders in the local profile, appended in order.
void GetCookieFolders(CStringArray* pFolders, const CString& sSuffix, const CString& sLocalProfile);

// One cookie container of the cache database.
struct CookieContainer {
    CString sTable;  // "Container_<id>"
    CString sName;
    CString sPartition;
};

// The rows of the container list named "Cookies", in table order.
JET_ERR GetCookieFilesTables(JET_SESID sesid, JET_INSTANCE instance, JET_DBID dbid, LPCWSTR pszTable,
                             std::vector<CookieContainer>* pContainers);
// Every file name of one container; a name that cannot be read whole fails the container.
JET_ERR GetCookieFileNames(JET_SESID sesid, JET_DBID dbid, const CString& sTable, CCookieNameList* pNames);
// The engine's own text for a code.
CString GetJetErrorText(JET_SESID sesid, JET_INSTANCE instance, JET_ERR code);

// Deletes, in each folder of the list, every file the list does not name but "container.dat".
// Each folder is matched against the whole list: a name listed once keeps its file in every
// folder. A folder that cannot be listed is passed over.
void DeleteUnmatchedCookieFiles(const CStringArray& folders, const CCookieNameList& names,
                                const CString& sLocalProfile, KavUserStore* pStore);
