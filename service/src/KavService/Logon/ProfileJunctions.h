// The junctions every local profile carries: folders under the legacy names of the language's UI
// resource library, each leading to one of the profile's folders. A profile assembled from the
// store or a template has none, so the logon and the template set-up make them.
#pragma once

#include "kavplatform.h"

class CImpersonator;
class CTlsUserData;

// Makes the whole set (hResources holds the names, sTemplate lends attributes to missing
// targets). With an impersonator the folder lists of the previous logon are read first; without
// one every missing target that is not excluded now counts as redirected. Every row is tried;
// the result is the code of the last step that gave one and serves only for logging.
DWORD CreateV2ProfileJunctions(HMODULE hResources, const CString& sProfile, const CString& sTemplate,
                               BOOL bLogErrors, BOOL bLogInfo, CImpersonator* pImpersonator,
                               const CTlsUserData* pTls);
// A missing target is made only when it is excluded now or was at the previous logon; otherwise
// it is taken to be redirected and no junction is made (result 0).
DWORD CreateV2ProfileTargetAndJunction(const CString& sJunction, const CString& sTarget, const CString& sTemplate,
                                       const CStringArray& savedExclusions, const CStringArray& savedInclusions);
// A missing target is always made; an empty sTemplate means it copies no attributes.
DWORD CreateV2ProfileTargetAndJunction(const CString& sJunction, const CString& sTarget, const CString& sTemplate);
// One junction folder: hidden, system, not indexed, Everyone denied listing it. An existing
// junction or link is left as it is.
DWORD CreateV2ProfileJunction(const CString& sJunction, const CString& sTarget, BOOL bLogErrors, BOOL bLogInfo);
// Whether the profile folder sPath was excluded by the saved lists (profile-relative entries).
DWORD WasFSDirExcluded(const CString& sPath, const CStringArray& exclusions, const CStringArray& inclusions,
                       BOOL* pbWasExcluded);
