// KvCompatibility.ini in the user's store folder: which versions of the service wrote the stored
// hive, from which machine, and which features have been used with the stored profile. Machines
// with different versions share one store, so a profile that used a feature this version does
// not know is refused rather than damaged.
#pragma once

#include "kavplatform.h"

// This version, as the file's version keys name it.
constexpr int KAV_COMPAT_VERSION_MAJOR = 7;
constexpr int KAV_COMPAT_VERSION_MINOR = 17;

// Records this version and this machine as the last writer of the stored hive whose last-write
// time is ftHive.
DWORD WriteVersionUpdateTimeStamp(const CString& sStorePath, const FILETIME& ftHive);
// bClear FALSE: the PendingAreaUsed feature is written; TRUE: it is removed.
DWORD SetPendingAreaUsedFeature(const CString& sStorePath, BOOL bClear);
// 1 compatible, 0 an unknown feature was used (logged when bReport). Version differences are
// only logged. Never fails: an unreadable file counts as one without entries.
BOOL CheckKvCompatibility(const CString& sStorePath, const FILETIME& ftHive, BOOL bReport);
