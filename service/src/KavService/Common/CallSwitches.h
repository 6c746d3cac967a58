// Names for the BOOL switches of the common services' calls, so that a call says what it asks
// for: DeleteDirectory(sFolder, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess,
// kLiveHiveToo) instead of a row of TRUE and FALSE. Each name is the value of one parameter; the
// layers above name their own switches beside their calls' declarations.
#pragma once

#include "kavplatform.h"

// What a call logs: its failures, its successes, its findings, its progress.
inline constexpr BOOL kLogFailure = TRUE, kQuietFailure = FALSE;
inline constexpr BOOL kLogSuccess = TRUE, kQuietSuccess = FALSE;
inline constexpr BOOL kLogInfo = TRUE, kQuietInfo = FALSE;
inline constexpr BOOL kLogProgress = TRUE, kQuietProgress = FALSE;
inline constexpr BOOL kLogMissing = TRUE, kQuietMissing = FALSE;  // CreateFileAPIWrapper
inline constexpr BOOL kLogResult = TRUE, kQuietResult = FALSE;    // UserIsMemberOfGroup

// Whether a missing object counts as success (deletions, opens, link tests).
inline constexpr BOOL kMissingIsSuccess = TRUE, kMissingIsError = FALSE;

// DeleteDirectory.
inline constexpr BOOL kContentsOnly = TRUE, kWholeFolder = FALSE;
inline constexpr BOOL kSpareLiveHive = TRUE, kLiveHiveToo = FALSE;

// CreateJunctionPoint: whether the junction's folder is made first.
inline constexpr BOOL kCreateFolder = TRUE, kFolderExists = FALSE;

// AddACEs.
inline constexpr BOOL kTrusteeSids = TRUE, kTrusteeNames = FALSE;
inline constexpr BOOL kReplaceDacl = TRUE, kMergeDacl = FALSE;
inline constexpr BOOL kProtectDacl = TRUE, kInheritingDacl = FALSE;

// SetPrivilege.
inline constexpr BOOL kEnable = TRUE, kDisable = FALSE;

// UserIsMemberOfGroup: whether the test runs during a logon.
inline constexpr BOOL kAtLogon = TRUE, kNotAtLogon = FALSE;

// CheckIfMirroredFilesOutOfSync.
inline constexpr BOOL kDeleteOlderDestination = TRUE, kKeepOlderDestination = FALSE;
inline constexpr BOOL kStubIsOutOfSync = TRUE, kStubByTimes = FALSE;

// SyncFileTimes.
inline constexpr BOOL kAllThreeTimes = TRUE, kLastWriteTimeOnly = FALSE;

// TouchFile.
inline constexpr BOOL kCreateIfMissing = TRUE, kExistingOnly = FALSE;

// The time-stamp walk CopyDirectory(source, destination, check, ...).
inline constexpr BOOL kCheckDestination = TRUE, kNoDestinationCheck = FALSE;
