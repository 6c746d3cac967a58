// The user filter: whether a logging-on or logging-off user is managed. Exclusion wins over
// everything, administrators are skipped unless ProcessAdmins is on, and an empty ProcessedGroups
// list admits every user. Runs while the thread impersonates the user.
#pragma once

#include "kavplatform.h"

// nKind 1 logon, 0 logoff (selects the log class of the decision lines). *pnProcessed is 1 or 0;
// a non-zero result always comes with 0. 87 without pnProcessed.
DWORD CheckIfUserNeedsToBeProcessed(DWORD nKind, BOOL bLogFailure, BOOL bLogDecision, DWORD* pnProcessed);
// Whether the token belongs to one group of the list; nValueWhenEmpty answers for an empty list.
// Groups that do not exist are skipped; 1 when the list's lock cannot be taken.
DWORD CheckUserExistsInGroup(const CStringArray& groups, CCriticalSection& lock, LPCWSTR pszListName,
                             HANDLE hToken, DWORD nKind, BOOL bLogFailure, BOOL bLogDecision, DWORD* pnMember,
                             DWORD nValueWhenEmpty);
