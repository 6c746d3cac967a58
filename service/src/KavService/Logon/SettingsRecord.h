// The settings record KAVSettings.ini left beside the user's stored profile at every logoff: which
// configuration, service version and Windows wrote the profile last, and for whom.
#pragma once

#include "kavplatform.h"

class CImpersonator;
class CTlsUserData;

// For the user of pTls, as that user. 0 once the record was produced (a
// failed copy to the store is only logged); 87 without impersonator or context; 1 when the local
// profile folder is missing.
DWORD WriteFeaturesToINIFile(CImpersonator* pImpersonator, const CTlsUserData* pTls);
