// The logon's bridges to group policy: triggering the outside policy engine for a user and the
// history entry of the folder-redirection policy extension. Calling a registered engine is not
// built yet; the call says so instead of reporting work it did not do.
#pragma once

#include "kavplatform.h"

// ERROR_FILE_NOT_FOUND while no policy engine is registered; ERROR_CALL_NOT_IMPLEMENTED for a
// registered one, which this system cannot call yet.
DWORD VarnelProcessGroupPolicy(const CString& sSID);
// The machine key of the user's history entry that names the folder-redirection extension.
CString GpCseHistoryKey(const CString& sSID);
// 0 when the whole history entry was written; otherwise the first failure, the entry removed.
DWORD UpdateKavGpCseHistory(const CString& sSID);
