// Access of the package SIDs to their app-container folders in the local profile, which a copied
// profile lacks, and the browser generation test the logoff's cookie clean-up depends on.
#pragma once

#include "kavplatform.h"

// Grant the browser's (or the Start menu host's) package full access to its "ac" folder below
// sProfilePath, inherited and protected. The switches act only when exactly 1. 0; 1 when the
// folder is missing; else AddACEs' code.
DWORD ResetSecurityForIE_AC(const CString& sProfilePath, DWORD bLogFailure, DWORD bLogProgress);
DWORD ResetSecurityForRS1StartMenu(const CString& sProfilePath, DWORD bLogFailure, DWORD bLogProgress);
// True when the installed browser's major version is above 9.
BOOL IsInternetExplorer10OrLater();
