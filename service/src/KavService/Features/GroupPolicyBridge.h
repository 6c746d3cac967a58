// The logon's bridges to group policy: triggering the outside policy engine for a user and the
// history entry of the folder-redirection policy extension. Neither the engine nor the extension
// is part of this system yet; the calls say so instead of reporting work they did not do.
#pragma once

#include "kavplatform.h"

// 0 when the evaluation was triggered; ERROR_FILE_NOT_FOUND while no policy engine is installed.
DWORD VarnelProcessGroupPolicy(const CString& sSID);
// 0 when the history entry was written; ERROR_CALL_NOT_IMPLEMENTED until the extension exists.
DWORD UpdateKavGpCseHistory(const CString& sSID);
