// The profile copy engine: every folder tree and every file moved between the user store and a
// local profile, either way or inside the store. Walks never follow junctions or directory
// symbolic links (a profile holds a junction loop below its local application data); copies
// keep the source's times and attributes. The first failure of a walk is its result, so a
// caller never takes a partial copy for a complete one.
#pragma once

#include <vector>

#include "kavplatform.h"
#include "Common/CallSwitches.h"
#include "Common/FileReplacement.h"
#include "MiniFilter/lib/kavdriver.h"

class CImpersonator;
class CTlsUserData;
class IAclCollector;

// Tries a sharing violation gets at most: an hour of one-second pauses. A configured count above
// it, or below one, is held to the range, so the counter never wraps.
constexpr LONG KAV_COPY_MAX_TRIES = 3600;

// Copies sSource's tree into sDestination (created with its parents unless it is a drive root).
// A file is copied when the destination is missing or older by last-write time; bMirror deletes
// destination entries the source lacks (bMirrorExclusionCheck spares excluded ones); pJitContext
// marks a streamed user, whose files from the store's profile mirror become stubs; bSetFileTimes
// stamps the top folder's files with the source's three times. Uses the calling thread's user
// context when there is one (counters, streaming, large-file links). Returns 0 only when every
// entry was handled; otherwise the first failure met, the rest of the walk still done except
// after a failed file copy, which ends the walk at once.
// Switches of the copies below, named at each call.
inline constexpr BOOL kMakeMirror = TRUE, kNoMirror = FALSE;
inline constexpr BOOL kMirrorExclusionCheck = TRUE, kNoMirrorExclusionCheck = FALSE;
inline constexpr BOOL kRewriteDesktopIniOwner = TRUE, kKeepDesktopIniOwner = FALSE;
inline constexpr BOOL kReplaceStubs = TRUE, kKeepStubs = FALSE;
inline constexpr BOOL kMoveFiles = TRUE, kCopyFiles = FALSE;
inline constexpr BOOL kSetFileTimes = TRUE, kKeepFileTimes = FALSE;
inline constexpr BOOL kForceCopy = TRUE, kCopyIfOutOfSync = FALSE;  // CopyFileWithRetries

DWORD CopyDirectory(CString sSource, CString sDestination, BOOL bMirror, BOOL bMirrorExclusionCheck,
                    BOOL bRewriteDesktopIniOwner, CString sOwner, BOOL bLogErrors, BOOL bLogInfo,
                    KavJitContext* pJitContext, BOOL bReplaceStubs, BOOL bMoveFiles, BOOL bSetFileTimes,
                    CImpersonator* pImpersonator);

// One entry of a folder as a listing found it: what a walk's decisions read of it.
struct ListedEntry {
    CString sName;
    DWORD nAttributes = 0;
    FILETIME ftLastWrite{};
    DWORD nTag = 0;  // the reparse tag of a reparse point
};

// What a walk knows of the folders it synced before (the logon's record of the store's state).
// Each folder the walk enters is put to Before first. Unchanged: neither side changed since the
// last sync; the walk neither lists nor compares the folder and enters the subfolders Before
// names. LocalAsLeft: only the source changed; *pLocal holds the destination's entries as the
// last sync left them, which the walk takes for the destination's listing. After follows each
// folder the walk entered and did not find unchanged, once its subfolders are done too, with the
// destination's entries as the walk left them (null when it cannot tell). sRelative is the
// folder's path below the walk's top ("" for the top itself). *pbDestinationFolder: Before's own
// look found the destination a folder that is neither junction nor link, which then stands for
// the walk's look at it.
class IKnownFolders {
public:
    enum class Seen { Changed, Unchanged, LocalAsLeft };
    virtual Seen Before(const CString& sRelative, const CString& sSource, const CString& sDestination,
                        std::vector<CString>* pSubfolders, std::vector<ListedEntry>* pLocal,
                        bool* pbDestinationFolder) = 0;
    virtual void After(const CString& sRelative, const CString& sDestination,
                       const std::vector<ListedEntry>* pLeft) = 0;

protected:
    ~IKnownFolders() = default;
};

// The logon's copies of the store's profile mirror and pending area (CopyDirectory with no owner
// rewrite, no file times) that leaves the top folder's NTUSER.DAT* alone on both sides: the hive
// is refreshed (or, after offline use, kept) by its own copy, never by the folder copy.
struct ProfileCopyOptions {
    BOOL bMirror = FALSE;
    BOOL bMirrorExclusionCheck = FALSE;
    BOOL bLogErrors = FALSE;
    BOOL bLogInfo = FALSE;
    BOOL bReplaceStubs = FALSE;
    IKnownFolders* pKnown = nullptr;
};
DWORD CopyProfileFolderLeavingHive(CString sSource, CString sDestination, const ProfileCopyOptions& copy,
                                   KavJitContext* pJitContext, CImpersonator* pImpersonator);
// The same walk copying every file whatever the times, each copy stamped with its source's times;
// no logon exclusions, large-file links, streaming or counters.
DWORD CopyDirectory_IgnoringTimestamp(CString sSource, CString sDestination, BOOL bMirror,
                                      BOOL bMirrorExclusionCheck, BOOL bRewriteDesktopIniOwner, CString sOwner,
                                      BOOL bLogErrors, BOOL bLogInfo);
// Copies what the exclusion lists do not exclude (also below an excluded folder), recording
// security with pAcl when given. A failed entry does not stop the walk; the first is the result.
DWORD CopyNonExcludedFiles(CString sSource, CString sDestination, BOOL bLogErrors, BOOL bLogInfo,
                           IAclCollector* pAcl);
// Copies or moves one file. Without bForce a current destination is left alone (0). With
// pRequestContext the file the driver request holds open is filled instead. A sharing violation
// is retried once a second (LoadRetries tries); a read-only or hidden destination that denies
// access loses those two attributes once and is tried again.
DWORD CopyFileWithRetries(CString sCopyFrom, CString sCopyTo, BOOL bLogErrors, BOOL bLogInfo, BOOL bForce,
                          BOOL bMoveFiles, KavJitRequestContext* pRequestContext, IAclCollector* pAcl);
// CopyFileWithRetries for a walk that already holds the source's find data, has made or found the
// destination's folder and decided to copy: no comparison, no folder test, the copy forced; a copy
// lands as `landing` says (a move keeps the file's own times).
DWORD CopyKnownFile(const CString& sCopyFrom, const CString& sCopyTo, BOOL bLogErrors, BOOL bLogInfo,
                    BOOL bMoveFiles, const WIN32_FIND_DATAW& source, const CopyLanding& landing);
// One file of a caller's own walk, which holds the source's find data, has made or found the
// destination's folder and knows what the folder holds under the name: pDestination is the
// destination's find data, or null when it is absent; bIntoFolderBeingBuilt when that folder lies
// in a CNewFolderBuild (the copy then goes straight under its name). Copied as
// CopyFileWithRetries copies without force (only over an older destination, with its retries),
// without a look of its own.
inline constexpr BOOL kIntoFolderBeingBuilt = TRUE, kIntoFolderInPlace = FALSE;
DWORD CopyWalkedFile(const CString& sCopyFrom, const CString& sCopyTo, const WIN32_FIND_DATAW& source,
                     const WIN32_FIND_DATAW* pDestination, BOOL bIntoFolderBeingBuilt, BOOL bLogErrors,
                     BOOL bLogInfo);
// Whether a copy should go ahead, times not compared: yes when the destination is missing or
// both exist; 87 for an empty path or no answer, else a lookup's code (*pbProceed then FALSE).
DWORD ShouldWeProceedWithCopying(const CString& sSource, const CString& sDestination, BOOL* pbProceed,
                                 BOOL bLogErrors, BOOL bLogIndexDat);
// Makes sDestination a file symbolic link to sSource when its profile-relative path matches one
// of the patterns (relative to pTls's local profile); stops pImpersonator around the link (made
// with the service's own rights). 0 with *pbLinked false without a user context, when nothing
// matches or the link fails (the file is then copied); 1920, nothing made, when a folder on its
// way is a junction or link.
DWORD CreateSymbolicLinkForLargeFile(const CTlsUserData* pTls, const CString& sSource,
                                     const CString& sDestination, const CStringArray& patterns,
                                     CImpersonator* pImpersonator, BOOL* pbLinked);
// Deletes the large-file links of pTls's local profile (symbolic links only: a file the patterns
// match that was copied in full is profile data), never past a junction or link of the profile
// (1920). 0, 87 without a context, 167, or the last failure.
DWORD DeleteSymbolLinkForLargeFile(const CTlsUserData* pTls);
