// NetworkDetection: the process-wide answer to whether a LAN connection is alive and a domain
// controller can be found. Positive answers stand until a failure is flagged; negative ones are
// re-tested by unforced calls at most every 120 s after the last test that found the LAN alive.
#pragma once

#include "kavplatform.h"

class NetworkDetection {
public:
    static NetworkDetection& GetInstance();
    BOOL CheckForNetwork(BOOL bForce);
    void FlagNetworkIssue();

    int m_bNetworkAvailable = 0;
    int64_t m_tLastCheck = 0;
};

// Fills the array with the name of one domain controller of the computer's domain, or leaves it empty.
void EnumerateDCs(CStringArray& controllers);
