// Substitution of the user, operating-system and environment variables in configured texts.
#pragma once

#include "kavplatform.h"

// Lower-cases the text, fills %username%/%userdomain% from the thread's user context, the
// operating-system variables and the process environment. 0, 87 without a result, or the error.
DWORD ExpandEnvironmentStringsAPIWrapper(CString sText, CString* psResult, int bLogFailure);
// Lower-cases the text and replaces !qvr_osbitness!, !qvr_profilever! and !qvr_osname!.
void ReplaceOSVariables(CString& sText);
