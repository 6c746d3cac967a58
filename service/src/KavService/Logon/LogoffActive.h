// The logoff-in-progress flag: REG_DWORD "KAVProcessLogoffActive" in the user's ProfileList entry,
// 1 while a logoff of the user writes the profile back. A logon waits while it is set; a logoff
// reads and sets it as one step under g_csLogoffActive.
#pragma once

#include "kavplatform.h"

// A missing key or value reads as 0 (result 0). 87 without pnValue.
DWORD LogoffActive(const CString& sSID, DWORD* pnValue, BOOL bLogFailure);
// Writes the value, creating the key when needed.
DWORD LogoffActive(const CString& sSID, DWORD nValue, BOOL bLogFailure);
// Under g_csLogoffActive: reads the flag into *pnWasActive and sets it to 1. A failed read sets
// nothing and returns its code.
DWORD BeginLogoffActive(const CString& sSID, DWORD* pnWasActive);
