// The folder walks of the copy engine: the time-stamp copy (with logon exclusions, streaming
// stubs, large-file links, counters), the copy that ignores times, and the copy of what the
// exclusion lists keep. Each folder level copies its files, cleans up a mirror, then descends.
// The siblings whole-file copies are written under (Common/FileReplacement.h) are never copied:
// a walk deletes those it meets in a folder it writes, and the logon's walks of the store those
// a killed writer left there. A folder new at the destination is built under its sibling name
// and renamed into place once (CNewFolderBuild), its files copied straight.
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CopyEngine/CopyEngine.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileReplacement.h"
#include "Common/FileTimes.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Configuration/PathExclusion.h"
#include "Configuration/PolicyReaders.h"
#include "CopyEngine/KavDriverClient.h"
#include "CopyEngine/internal.h"
#include "Trace/QtfTrace.h"

using namespace copyengine;

namespace {

// Message GUID of this file's trace sites.
const GUID kTraceGuid = {0x6b2d94e1, 0x3a57, 0x4c0f, {0x9e, 0x48, 0x17, 0xd2, 0x60, 0xab, 0x35, 0xc9}};
enum : USHORT { TRACE_STUB_FAILED = 10 };
constexpr BYTE TRACE_LEVEL = 9;

void TraceStubFailure(const CString& sPath, DWORD rc) {
    QTF_SITE(QTF_ERROR, TRACE_LEVEL, kTraceGuid, TRACE_STUB_FAILED, QtfWideArgText(sPath.GetString()),
             QtfWideArgBytes(sPath.GetString()), &rc, static_cast<ULONG>(sizeof(rc)));
}

// Compared in place: a walk asks for every file it meets.
bool StartsWithNoCase(LPCWSTR pszText, int nLength, const CString& sPrefix) {
    return nLength >= sPrefix.GetLength() && _wcsnicmp(pszText, sPrefix, sPrefix.GetLength()) == 0;
}

bool StartsWithNoCase(const CString& sText, const CString& sPrefix) {
    return StartsWithNoCase(sText, sText.GetLength(), sPrefix);
}

bool IsDriveRoot(const CString& sFolder) {
    return sFolder.GetLength() == 2 && sFolder[1] == ':';
}

// The first failure of a walk is kept; later outcomes never hide it.
class CWalkStatus {
public:
    void Note(DWORD rc) {
        if (m_rc == ERROR_SUCCESS) m_rc = rc;
    }
    DWORD Get() const { return m_rc; }

private:
    DWORD m_rc = ERROR_SUCCESS;
};

// Entry names of one source folder for the mirror clean-up, compared as the file system does.
struct NoCaseLess {
    bool operator()(const CString& a, const CString& b) const { return a.CompareNoCase(b) < 0; }
};
using NameSet = std::set<CString, NoCaseLess>;

// A destination folder's entries as one enumeration found them, in its order, found again by
// name as the file system compares names. A refresh decides every file from the two folders'
// listings: a look-up of its own per file would list the folder again (the platform answers a
// single name from its folder's listing), so a folder of n files cost n listings.
class CDestinationListing {
public:
    struct Entry : ListedEntry {
        bool bInSource = false;  // the source folder has an entry of this name and kind
        bool bReplaced = false;  // the walk copied over it or removed it
    };
    // True when the whole folder was read: a folder that cannot be listed, or whose listing
    // breaks off, is left to the per-entry look-ups (they meet and report what failed).
    bool Read(const CString& sFolder);
    // The folder's entries as the known folders hold them, in place of a read.
    void Take(std::vector<ListedEntry> entries);
    // The entry when it is a file (a folder of that name is no file to compare).
    static const Entry* AsFile(const Entry* pEntry) {
        return pEntry && !(pEntry->nAttributes & FILE_ATTRIBUTE_DIRECTORY) ? pEntry : nullptr;
    }
    const Entry* Find(LPCWSTR pszName) const;
    // The source has an entry of this one's name (`pEntry`, found here): the mirror clean-up
    // keeps it when it is of the source's kind.
    void MarkInSource(const Entry* pEntry, bool bFolder) {
        if (pEntry && ((pEntry->nAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == bFolder)
            Own(pEntry).bInSource = true;
    }
    void Update(const Entry* pEntry, const MirroredFileFacts& facts) {
        Entry& entry = Own(pEntry);
        entry.nAttributes = facts.nAttributes;
        entry.ftLastWrite = facts.ftLastWrite;
    }
    void MarkReplaced(LPCWSTR pszName) {
        if (const Entry* pEntry = Find(pszName)) Own(pEntry).bReplaced = true;
    }
    const std::vector<Entry>& Entries() const { return m_entries; }

private:
    // An entry Find handed out, to change.
    Entry& Own(const Entry* pEntry) { return m_entries[static_cast<size_t>(pEntry - m_entries.data())]; }
    struct KeyHash {
        size_t operator()(const CString& s) const {
            return std::hash<std::u16string_view>()(
                std::u16string_view(s.GetString(), static_cast<size_t>(s.GetLength())));
        }
    };
    // Lower-cased as CString::CompareNoCase folds, the comparison the mirror's names use, in a
    // key kept for the look-ups: a walk looks up every source name, and the key's room stays.
    const CString& Key(LPCWSTR pszName) const {
        m_key = pszName;
        return m_key.MakeLower();
    }
    std::vector<Entry> m_entries;
    std::unordered_map<CString, size_t, KeyHash> m_index;
    mutable CString m_key;
};

bool CDestinationListing::Read(const CString& sFolder) {
    WIN32_FIND_DATAW data{};
    CFindHandle hFind;
    DWORD rc = FindFirstFileAPIWrapper(sFolder + TEXT("\\*.*"), &data, hFind.Receive(), kMissingIsSuccess,
                                       kQuietFailure);
    // Only a drive root lists no "." and "..": empty, it has nothing to find.
    if (rc == ERROR_FILE_NOT_FOUND) return IsDriveRoot(sFolder);
    if (rc != ERROR_SUCCESS) return false;
    do {
        if (IsDots(data.cFileName)) continue;
        m_index.emplace(Key(data.cFileName), m_entries.size());
        m_entries.push_back(
            {{CString(data.cFileName), data.dwFileAttributes, data.ftLastWriteTime, data.dwReserved0}, false, false});
    } while (FindNextFileW(hFind.Get(), &data));
    return GetLastError() == ERROR_NO_MORE_FILES;
}

void CDestinationListing::Take(std::vector<ListedEntry> entries) {
    m_entries.reserve(entries.size());
    m_index.reserve(entries.size());
    for (ListedEntry& entry : entries) {
        m_index.emplace(Key(entry.sName), m_entries.size());
        m_entries.push_back({std::move(entry), false, false});
    }
}

const CDestinationListing::Entry* CDestinationListing::Find(LPCWSTR pszName) const {
    const auto found = m_index.find(Key(pszName));
    return found == m_index.end() ? nullptr : &m_entries[found->second];
}

enum class WalkKind { ByTimestamp, IgnoringTimestamp };

struct WalkOptions {
    WalkKind kind;
    LPCWSTR pszPrefix;  // log prefix: the operation's name and ": "
    BOOL bMirror;
    BOOL bMirrorExclusionCheck;
    BOOL bRewriteDesktopIniOwner;
    CString sOwner;
    BOOL bLogErrors;
    BOOL bLogInfo;
    KavJitContext* pJitContext;
    BOOL bReplaceStubs;
    BOOL bMoveFiles;
    CImpersonator* pImpersonator;
    // The top folder's hive files (NTUSER.DAT*) are neither copied nor cleaned up: the hive has
    // a copy of its own, which may keep the local one on purpose (offline changes).
    BOOL bLeaveTopHive = FALSE;
    // The source is the store or its pending area read under the store lock: no writer of it is
    // running, so a sibling found there was left by a killed one and goes.
    BOOL bCleanSourceLeftovers = FALSE;
    IKnownFolders* pKnown = nullptr;
};

// What a level knows of a subfolder's destination before it enters it.
struct DestinationHint {
    bool bParentFresh = false;   // the parent was made by this walk: nothing is there
    bool bParentBuilt = false;   // the parent lies in a folder this walk builds (CNewFolderBuild)
    bool bParentListed = false;  // the parent was listed: pListed is what held the name
    const CDestinationListing::Entry* pListed = nullptr;
    // The parent was as the last sync left it: the known folders look at this one first, and
    // only a folder they find changed is looked at as the walk looks.
    bool bParentUnchanged = false;
};

class CDirectoryWalk {
public:
    explicit CDirectoryWalk(const WalkOptions& options) : m_o(options), m_pTls(g_pTlsUserData) {}
    // nSourceAttributes: the source folder's attributes as its parent's enumeration found them,
    // or 0 for the top folder, whose destination may need parents made first.
    DWORD Folder(CString sSource, CString sDestination, BOOL bSetFileTimes, DWORD nSourceAttributes = 0,
                 const DestinationHint& hint = {});

private:
    struct Level {
        CString sSource;
        CString sDestination;
        BOOL bSetFileTimes;
        // The destination folder was made by this walk: every file in it is missing.
        bool bFresh;
        bool bTop;
        CWalkStatus status;
        std::vector<std::pair<CString, DWORD>> subfolders;  // name, attributes
        // The source's names for the mirror clean-up of a folder not listed (a listed one marks
        // its entries instead).
        NameSet folderNames;
        NameSet fileNames;
        // The two folders with their backslash: each entry's paths take one concatenation.
        CString sSourcePrefix;
        CString sDestinationPrefix;
        // The current entry's paths: the prefixes above, each entry's name written after them.
        CString sFrom;
        CString sTo;
        // The large-file patterns, copied under their lock for the level's first file that asks:
        // a settings reload is seen from the next folder on.
        bool bLargeFilePatternsRead = false;
        CStringArray largeFilePatterns;
        // The logon exclusion check setting, read likewise at the level's first entry.
        bool bExclusionCheckRead = false;
        LONG nExclusionCheck = 0;
        // Streaming, decided at the level's first file to stream: whether the source folder is
        // the store's mirror of the destination (its files become stubs), and the streaming
        // exclusions, copied under their lock as the large-file patterns are.
        bool bStreamingRead = false;
        bool bSourceIsStoreMirror = false;
        CStringArray streamingExclusions;
        // A folder found, not made: what it held before this level's copies, read once, or
        // bListed false when it could not be read whole.
        bool bListed = false;
        CDestinationListing destination;
        // The current entry's name in that listing, looked up once for the mark and the decision.
        const CDestinationListing::Entry* pListed = nullptr;
        // The destination lies in a folder built under its sibling name (this level's own build or
        // an ancestor's): sDestination is where it is built, and its copies go straight.
        bool bBuilt = false;
        std::unique_ptr<CNewFolderBuild> pBuild;
        // The folder's path below the top; whether the known folders were asked about it, and
        // found it unchanged.
        CString sRelative;
        bool bKnownAsked = false;
        bool bUnchanged = false;
        // Their look found the destination a folder, neither junction nor link.
        bool bDestinationFolder = false;
        // Only the source changed since the last sync: the destination's entries as that sync left
        // them stand for a read of it.
        bool bLocalKnown = false;
        std::vector<ListedEntry> knownLocal;
        // What the walk leaves in the destination, for the known folders: the listing's entries it
        // did not replace, then these (files copied, folders made). bLeftUnknown when it did what
        // it cannot describe (a link or stub made, a removal that failed).
        std::vector<ListedEntry> landed;
        bool bLeftUnknown = false;
        // The current file's destination as LookAgain read it, for its copy: not opened again.
        std::optional<ReplacedFile> replaced;
    };
    DWORD MakeDestination(Level& level, DWORD nSourceAttributes, const DestinationHint& hint);
    DWORD MakeNewDestination(Level& level, DWORD nSourceAttributes, bool* pbTaken);
    bool MayBuild(Level& level);
    DWORD BeginBuild(Level& level, DWORD nSourceAttributes);
    DWORD MakeNewTop(Level& level);
    DWORD Fill(Level& level);
    bool FillUnchanged(Level& level);
    void Land(Level& level, LPCWSTR pszName, DWORD nAttributes, const FILETIME& ftLastWrite) const;
    void Removed(Level& level, const CString& sPath, DWORD rc) const;
    bool Left(const Level& level, std::vector<ListedEntry>* pLeft) const;
    DWORD Publish(Level& level, DWORD rcFill);
    bool LogonExclusionsApply(Level& level, const CString& sTo);
    void TakeSourceAttributes(Level& level, DWORD nSourceAttributes);
    bool IsLeftHive(const Level& level, LPCWSTR pszName) const;
    // Each returns 0 to go on, else the code that ends the folder's call.
    DWORD Entry(Level& level, const WIN32_FIND_DATAW& data);
    DWORD File(Level& level, const WIN32_FIND_DATAW& data, const CString& sFrom, const CString& sTo);
    DWORD FileIgnoringTimestamp(Level& level, const WIN32_FIND_DATAW& data, const CString& sFrom,
                                const CString& sTo);
    DWORD StreamOrCopy(Level& level, const WIN32_FIND_DATAW& data, const CString& sFrom, const CString& sTo);
    DWORD ReadStreaming(Level& level) const;
    DWORD CopyAndStamp(Level& level, const WIN32_FIND_DATAW& data, const CString& sFrom, const CString& sTo,
                       BOOL bStamp);
    bool ExcludedAtLogon(Level& level, const WIN32_FIND_DATAW& data, const CString& sFrom,
                         const CString& sTo);
    DWORD LargeFileLinked(Level& level, const CString& sFrom, const CString& sTo, bool* pbLinked);
    void RewriteDesktopIniOwner(LPCWSTR pszName, const CString& sTo);
    DWORD LookAgain(Level& level, const CString& sTo, MirroredFileFacts* pFacts,
                    const CDestinationListing::Entry** ppFound) const;
    DWORD RemoveLeftover(const CString& sPath, bool bFolder) const;
    // sTo lies in the thread's local profile while that is being made (marked unfinished).
    bool IntoProfileBeingMade(const CString& sTo) const;
    DWORD MirrorCleanUp(Level& level);
    CString Prefixed(LPCWSTR pszText) const { return CString(m_o.pszPrefix) + pszText; }

    const WalkOptions& m_o;
    CTlsUserData* m_pTls;
    int m_nTopSourceLength = -1;
};

bool CDirectoryWalk::IntoProfileBeingMade(const CString& sTo) const {
    if (!m_pTls || !m_pTls->m_bProfileBeingMade) return false;
    const CString& sProfile = m_pTls->m_sProfilePath;
    const int nLength = sProfile.GetLength();
    return nLength > 0 && sTo.GetLength() > nLength && sTo[nLength] == TEXT('\\') &&
           sTo.Left(nLength).CompareNoCase(sProfile) == 0;
}

// Whether a copy refused for access was refused its source: a symbolic link whose file the
// thread's identity may not open for reading. Asked only after a refusal.
bool LinkDeniesReading(const WIN32_FIND_DATAW& data, CString sFrom) {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || data.dwReserved0 != IO_REPARSE_TAG_SYMLINK)
        return false;
    AddLongPathPrefix(sFrom);
    HANDLE h = CreateFileW(sFrom, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_ACCESS_DENIED;
}

// The refusal of a destination folder that is a junction or link.
DWORD RefuseLink(const CString& sDestination, LPCWSTR pszPrefix, BOOL bLogErrors) {
    if (bLogErrors)
        LogError(CString(pszPrefix) + TEXT("Destination folder <") + sDestination +
                 TEXT("> is a junction or symbolic link. Not copying into it."));
    return ERROR_CANT_ACCESS_FILE;
}

// A folder below the top that already exists in the destination may be a junction or link that
// someone planted there (the store and the profile are the user's to write): copying into it
// would write wherever it points, so the level is refused and the walk goes on elsewhere.
DWORD RefuseLinkedDestination(const CString& sDestination, LPCWSTR pszPrefix, BOOL bLogErrors) {
    BOOL bLink = FALSE;
    DWORD rc = IsDirectoryJunctionOrSymlink(sDestination, &bLink, kMissingIsError, bLogErrors, kQuietInfo);
    if (rc != ERROR_SUCCESS) return rc;
    return bLink ? RefuseLink(sDestination, pszPrefix, bLogErrors) : ERROR_SUCCESS;
}

// One new folder below a parent made or found; *pbTaken when the name was taken since the look
// (made since, or a link planted there), which then gets the checks of a folder found.
DWORD CDirectoryWalk::MakeNewDestination(Level& level, DWORD nSourceAttributes, bool* pbTaken) {
    DWORD rc = CreateNewDirectoryAPIWrapper(level.sDestination, m_o.bLogErrors, FALSE);
    *pbTaken = rc == ERROR_ALREADY_EXISTS;
    if (rc == ERROR_SUCCESS) TakeSourceAttributes(level, nSourceAttributes);
    return rc;
}

// Creates the destination folder unless it exists; a new folder takes the source's attributes.
DWORD CDirectoryWalk::MakeDestination(Level& level, DWORD nSourceAttributes, const DestinationHint& hint) {
    if (IsDriveRoot(level.sDestination)) return ERROR_SUCCESS;
    bool bTaken = false;
    // A folder in a build is part of it: never built on its own.
    level.bBuilt = hint.bParentBuilt;
    // The known folders' look at it is the walk's.
    if (level.bDestinationFolder) return ERROR_SUCCESS;
    if (nSourceAttributes && hint.bParentListed && hint.pListed &&
        (hint.pListed->nAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // The parent's listing found the folder, with what a look of its own would find.
        return IsLinkedFolder(hint.pListed->nAttributes, hint.pListed->nTag)
                   ? RefuseLink(level.sDestination, m_o.pszPrefix, m_o.bLogErrors)
                   : ERROR_SUCCESS;
    }
    if (nSourceAttributes && (hint.bParentFresh || (hint.bParentListed && !hint.pListed))) {
        // In a folder this walk made, or whose listing lacks the name, the folder is new: no
        // probe first.
        if (MayBuild(level)) return BeginBuild(level, nSourceAttributes);
        DWORD rc = MakeNewDestination(level, nSourceAttributes, &bTaken);
        if (!bTaken) return rc;
    }
    if (IsDirectoryExistent(level.sDestination, nullptr))
        return nSourceAttributes ? RefuseLinkedDestination(level.sDestination, m_o.pszPrefix, m_o.bLogErrors)
                                 : ERROR_SUCCESS;
    if (!nSourceAttributes) return MakeNewTop(level);
    // Below the top the parent was just made or found: one folder, attributes already known.
    if (MayBuild(level)) return BeginBuild(level, nSourceAttributes);
    DWORD rc = MakeNewDestination(level, nSourceAttributes, &bTaken);
    return bTaken ? RefuseLinkedDestination(level.sDestination, m_o.pszPrefix, m_o.bLogErrors) : rc;
}

// The top folder, missing with its parents perhaps.
DWORD CDirectoryWalk::MakeNewTop(Level& level) {
    if (MayBuild(level)) return BeginBuild(level, 0);
    level.bFresh = true;
    return CreateDirectoryTreeWithAttributes(level.sDestination, level.sSource, m_o.bLogErrors, FALSE, nullptr);
}

// A new folder is built under its sibling name unless the walk judges entries by their final
// paths (streaming stubs and large-file links by their place in the profile, the logon's
// exclusions), moves its files (a move is one rename already), or writes into a profile being
// made, whose copies go straight anyway.
bool CDirectoryWalk::MayBuild(Level& level) {
    if (level.bBuilt) return false;
    if (m_o.pJitContext || m_o.pImpersonator || m_o.bMoveFiles) return false;
    if (IntoProfileBeingMade(level.sDestinationPrefix)) return false;
    return m_o.kind != WalkKind::ByTimestamp || !LogonExclusionsApply(level, level.sDestination);
}

// nSourceAttributes 0: the top folder (BeginTop).
DWORD CDirectoryWalk::BeginBuild(Level& level, DWORD nSourceAttributes) {
    auto pBuild = std::make_unique<CNewFolderBuild>();
    DWORD rc = nSourceAttributes ? pBuild->Begin(level.sDestination, nSourceAttributes)
                                 : pBuild->BeginTop(level.sDestination, level.sSource, m_o.bLogErrors);
    if (rc != ERROR_SUCCESS) {
        if (m_o.bLogErrors)
            LogError(Prefixed(TEXT("Making the new folder <")) + pBuild->Path() + TEXT("> for <") +
                     level.sDestination + TEXT("> failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    level.bFresh = level.bBuilt = true;
    level.sDestination = pBuild->Path();
    level.sDestinationPrefix = level.sDestination + TEXT("\\");
    level.sTo = level.sDestinationPrefix;
    level.pBuild = std::move(pBuild);
    return ERROR_SUCCESS;
}

// A build takes its name whatever its walk met, as a folder copied in place keeps the copies
// made before a failure.
DWORD CDirectoryWalk::Publish(Level& level, DWORD rcFill) {
    if (!level.pBuild) return rcFill;
    DWORD rc = level.pBuild->Publish();
    if (rc != ERROR_SUCCESS && m_o.bLogErrors)
        LogError(Prefixed(TEXT("Renaming the new folder <")) + level.sDestination +
                 TEXT("> into place failed with: ") + GetErrorMessageText(rc));
    return rcFill != ERROR_SUCCESS ? rcFill : rc;
}

void CDirectoryWalk::TakeSourceAttributes(Level& level, DWORD nSourceAttributes) {
    level.bFresh = true;
    const DWORD nAttributes = nSourceAttributes & COPYABLE_ATTRIBUTES;
    if (nAttributes) SetFileAttributesAPIWrapper(level.sDestination, nAttributes, m_o.bLogErrors, FALSE);
}

DWORD CDirectoryWalk::Folder(CString sSource, CString sDestination, BOOL bSetFileTimes,
                             DWORD nSourceAttributes, const DestinationHint& hint) {
    sSource.TrimRight(TEXT('\\'));
    sDestination.TrimRight(TEXT('\\'));
    Level level{sSource, sDestination, bSetFileTimes, false, nSourceAttributes == 0, {}, {}, {}, {},
                sSource + TEXT("\\"), sDestination + TEXT("\\")};
    level.sFrom = level.sSourcePrefix;
    level.sTo = level.sDestinationPrefix;
    if (m_nTopSourceLength < 0) m_nTopSourceLength = sSource.GetLength();
    if (sSource.GetLength() > m_nTopSourceLength) level.sRelative = sSource.Mid(m_nTopSourceLength + 1);
    if (hint.bParentUnchanged && FillUnchanged(level)) return level.status.Get();
    if (DWORD rc = MakeDestination(level, nSourceAttributes, hint); rc != ERROR_SUCCESS) return rc;
    const DWORD rc = Publish(level, Fill(level));
    // A built folder is stamped where it now is; the folders inside it kept their stamps.
    if (rc == ERROR_SUCCESS && m_o.pKnown && !level.bUnchanged) {
        std::vector<ListedEntry> left;
        m_o.pKnown->After(level.sRelative, sDestination, Left(level, &left) ? &left : nullptr);
    }
    return rc;
}

void CDirectoryWalk::Land(Level& level, LPCWSTR pszName, DWORD nAttributes, const FILETIME& ftLastWrite) const {
    if (!m_o.pKnown) return;
    if (level.bListed) level.destination.MarkReplaced(pszName);
    level.landed.push_back({CString(pszName), nAttributes, ftLastWrite, 0});
}

void CDirectoryWalk::Removed(Level& level, const CString& sPath, DWORD rc) const {
    if (!m_o.pKnown) return;
    if (rc != ERROR_SUCCESS)
        level.bLeftUnknown = true;
    else if (level.bListed)
        level.destination.MarkReplaced(sPath.GetString() + level.sDestinationPrefix.GetLength());
}

// Stubs, moves and rewritten desktop.ini files land with times and attributes of their own.
bool CDirectoryWalk::Left(const Level& level, std::vector<ListedEntry>* pLeft) const {
    if (level.bLeftUnknown || !(level.bFresh || level.bListed) || m_o.pJitContext || m_o.bMoveFiles ||
        m_o.bRewriteDesktopIniOwner || m_o.kind != WalkKind::ByTimestamp)
        return false;
    pLeft->clear();
    if (level.bListed) {
        pLeft->reserve(level.destination.Entries().size() + level.landed.size());
        for (const CDestinationListing::Entry& entry : level.destination.Entries())
            if (!entry.bReplaced) pLeft->push_back(entry);
    }
    pLeft->insert(pLeft->end(), level.landed.begin(), level.landed.end());
    return true;
}

// A folder whose two sides are as the last sync left them: only its subfolders are entered.
bool CDirectoryWalk::FillUnchanged(Level& level) {
    std::vector<CString> subfolders;
    if (!m_o.pKnown || level.bKnownAsked) return false;
    level.bKnownAsked = true;
    const IKnownFolders::Seen seen =
        m_o.pKnown->Before(level.sRelative, level.sSource, level.sDestination, &subfolders, &level.knownLocal,
                           &level.bDestinationFolder);
    level.bLocalKnown = seen == IKnownFolders::Seen::LocalAsLeft;
    if (seen != IKnownFolders::Seen::Unchanged) return false;
    level.bUnchanged = true;
    DestinationHint below;
    below.bParentUnchanged = true;
    for (const CString& sName : subfolders)
        level.status.Note(Folder(level.sSourcePrefix + sName, level.sDestinationPrefix + sName, FALSE,
                                 FILE_ATTRIBUTE_DIRECTORY, below));
    return true;
}

// The level's entries, then its subfolders; each returns 0 to go on, else the code that ends the
// level.
DWORD CDirectoryWalk::Fill(Level& level) {
    if (FillUnchanged(level)) return level.status.Get();
    const CString& sSource = level.sSource;
    if (level.bFresh) {
        // Made by this walk after all: nothing the known folders held is there.
        level.bLocalKnown = false;
    } else if (level.bLocalKnown) {
        level.destination.Take(std::move(level.knownLocal));
        level.bListed = true;
    } else {
        level.bListed = level.destination.Read(level.sDestination);
    }
    {
        WIN32_FIND_DATAW data{};
        CFindHandle hFind;
        DWORD rc = FindFirstFileAPIWrapper(sSource + TEXT("\\*.*"), &data, hFind.Receive(), FALSE, m_o.bLogErrors);
        if (rc != ERROR_SUCCESS) return rc;
        do {
            if (IsDots(data.cFileName)) continue;
            rc = Entry(level, data);
            if (rc != ERROR_SUCCESS) return rc;
        } while (FindNextFileW(hFind.Get(), &data));
        // An enumeration cut short leaves entries uncopied: that is a failure, not the end.
        if (DWORD rcNext = GetLastError(); rcNext != ERROR_NO_MORE_FILES) level.status.Note(rcNext);
    }
    // A folder this walk made holds only what it copied: nothing to clean up.
    if (m_o.bMirror && !level.bFresh) {
        DWORD rc = MirrorCleanUp(level);
        if (rc != ERROR_SUCCESS) return rc;
    }
    for (const auto& [sName, nAttributes] : level.subfolders) {
        DestinationHint below;
        below.bParentFresh = level.bFresh;
        below.bParentBuilt = level.bBuilt;
        below.bParentListed = level.bListed;
        if (level.bListed) below.pListed = level.destination.Find(sName);
        level.status.Note(
            Folder(level.sSourcePrefix + sName, level.sDestinationPrefix + sName, FALSE, nAttributes, below));
    }
    return level.status.Get();
}

bool CDirectoryWalk::IsLeftHive(const Level& level, LPCWSTR pszName) const {
    return m_o.bLeaveTopHive && level.bTop && StartsWithNoCase(pszName, TEXT("NTUSER.DAT"));
}

// The entry's name is kept as a string of its own only where it outlives the find data.
DWORD CDirectoryWalk::Entry(Level& level, const WIN32_FIND_DATAW& data) {
    SetChildName(level.sFrom, level.sSourcePrefix.GetLength(), data.cFileName);
    SetChildName(level.sTo, level.sDestinationPrefix.GetLength(), data.cFileName);
    const CString& sFrom = level.sFrom;
    const CString& sTo = level.sTo;
    const bool bFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (IsReplacementName(data.cFileName)) {
        if (m_o.bCleanSourceLeftovers) RemoveLeftover(sFrom, bFolder);
        return ERROR_SUCCESS;
    }
    if (!bFolder && IsLeftHive(level, data.cFileName)) return ERROR_SUCCESS;
    if (m_o.kind == WalkKind::ByTimestamp && ExcludedAtLogon(level, data, sFrom, sTo)) return ERROR_SUCCESS;
    level.pListed = level.bListed ? level.destination.Find(data.cFileName) : nullptr;
    if (m_o.bMirror) {
        if (level.bListed)
            level.destination.MarkInSource(level.pListed, bFolder);
        else
            (bFolder ? level.folderNames : level.fileNames).insert(CString(data.cFileName));
    }
    if (!bFolder) {
        return m_o.kind == WalkKind::ByTimestamp ? File(level, data, sFrom, sTo)
                                                 : FileIgnoringTimestamp(level, data, sFrom, sTo);
    }
    if (!IsLinkedFolder(data)) {
        level.subfolders.emplace_back(data.cFileName, data.dwFileAttributes);
        // A folder found stays as it is; one missing is made below with the source's attributes.
        if (!level.pListed || !(level.pListed->nAttributes & FILE_ATTRIBUTE_DIRECTORY))
            Land(level, data.cFileName, FILE_ATTRIBUTE_DIRECTORY | (data.dwFileAttributes & COPYABLE_ATTRIBUTES),
                 FILETIME{});
        if (m_o.kind == WalkKind::ByTimestamp && m_pTls && m_pTls->m_bCountCopies) ++m_pTls->m_nFoldersCopied;
    } else if (m_o.bLogInfo) {
        LogInfo(LOG_CLASS_FS_ACTIONS, Prefixed(TEXT("Source file <")) + sFrom +
                                          (data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT
                                               ? TEXT("> is a mount point. Ignoring...")
                                               : TEXT("> is a symbolic link. Ignoring...")));
    }
    return ERROR_SUCCESS;
}

// Only destinations inside the local profiles folder are tested; a failed test copies the item.
bool CDirectoryWalk::LogonExclusionsApply(Level& level, const CString& sTo) {
    KavConfig& config = KavConfig::GetInstance();
    if (!level.bExclusionCheckRead) {
        level.nExclusionCheck = config.GetLogonExclusionCheck();
        level.bExclusionCheckRead = true;
    }
    if (level.nExclusionCheck == 0 || !m_pTls) return false;
    const CString sProfiles = config.GetProfilesDirectory();
    return !sProfiles.IsEmpty() && StartsWithNoCase(sTo, sProfiles);
}

bool CDirectoryWalk::ExcludedAtLogon(Level& level, const WIN32_FIND_DATAW& data, const CString& sFrom,
                                     const CString& sTo) {
    if (!LogonExclusionsApply(level, sTo)) return false;
    const LONG nCheck = level.nExclusionCheck;
    int bExcluded = 0;
    if (IsFSPathExcludedForLogon(m_pTls, sTo, data.dwFileAttributes, &bExcluded, m_o.bLogErrors,
                                 m_o.bLogInfo) != ERROR_SUCCESS ||
        !bExcluded)
        return false;
    if (m_o.bLogInfo)
        LogInfo(LOG_CLASS_FS_ACTIONS,
                Prefixed(TEXT("sDestObject file <")) + sTo + TEXT("> is excluded. Ignoring..."));
    if (nCheck == 2) {
        LogInfo(LOG_CLASS_FS_ACTIONS,
                Prefixed(TEXT("sDestObject file <")) + sTo +
                    TEXT("> is excluded. Trying to delete corresponding source file <") + sFrom +
                    TEXT("> in userstore..."));
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            DeleteDirectory(sFrom, kMissingIsSuccess, kWholeFolder, m_o.bLogErrors, m_o.bLogInfo,
                            kLiveHiveToo);
        else
            DeleteAnyFile(sFrom, kMissingIsSuccess, m_o.bLogErrors, m_o.bLogInfo, nullptr, 1);
    }
    return true;
}

DWORD CDirectoryWalk::File(Level& level, const WIN32_FIND_DATAW& data, const CString& sFrom, const CString& sTo) {
    if (m_pTls && m_pTls->m_bCountCopies) {
        ++m_pTls->m_nFilesCopied;
        m_pTls->m_nBytesCopied += (static_cast<UINT64>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    // A folder this walk made holds nothing yet: every file is missing there, so out of date.
    // Otherwise the comparison decides, from the two listings where the destination was read.
    BOOL bOutOfSync = level.bFresh;
    DWORD rc = ERROR_SUCCESS;
    level.replaced.reset();
    if (level.bListed) {
        const CDestinationListing::Entry* pFound = CDestinationListing::AsFile(level.pListed);
        const MirroredFileFacts source{data.dwFileAttributes, data.ftLastWriteTime};
        MirroredFileFacts destination{};
        if (pFound) destination = {pFound->nAttributes, pFound->ftLastWrite};
        if (pFound && level.bLocalKnown &&
            (CompareFileTime(&source.ftLastWrite, &destination.ftLastWrite) == 1 ||
             (destination.nAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
            // A file rewritten in place since the last sync moved no folder's stamp: what would
            // replace it is decided on the file as it is now.
            rc = LookAgain(level, sTo, &destination, &pFound);
        }
        if (rc == ERROR_SUCCESS)
            DecideMirroredFileOutOfSync(sFrom, sTo, source, pFound ? &destination : nullptr, &bOutOfSync,
                                        m_o.bLogInfo, m_o.pJitContext != nullptr, m_o.bReplaceStubs);
    } else if (!level.bFresh) {
        rc = CheckIfMirroredFilesOutOfSync(sFrom, sTo, &bOutOfSync, m_o.bLogErrors, m_o.bLogInfo,
                                           m_o.pJitContext != nullptr, m_o.bReplaceStubs, nullptr);
    }
    level.status.Note(rc);
    if (rc != ERROR_SUCCESS || !bOutOfSync) {
        if (!m_o.pJitContext) RewriteDesktopIniOwner(data.cFileName, sTo);
        return ERROR_SUCCESS;
    }
    bool bLinked = false;
    rc = LargeFileLinked(level, sFrom, sTo, &bLinked);
    level.bLeftUnknown |= bLinked;
    if (rc != ERROR_SUCCESS || bLinked) return rc;
    if (m_o.pJitContext) return StreamOrCopy(level, data, sFrom, sTo);
    rc = CopyAndStamp(level, data, sFrom, sTo, level.bSetFileTimes);
    if (rc == ERROR_ACCESS_DENIED && LinkDeniesReading(data, sFrom)) {
        // The store is the user's to write: a link there to a file closed to the user brings
        // nothing in, and the rest goes on. The folder is compared again at the next sync.
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                   Prefixed(TEXT("Source file <")) + sFrom +
                       TEXT("> is a link to a file the user may not read (") + GetErrorMessageText(rc) +
                       TEXT("). Not copied."));
        level.bLeftUnknown = true;
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) {
        // The file and the cause: the caller sees only the code that ended the walk.
        if (m_o.bLogErrors)
            LogWithCodeText(
                LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                Prefixed(TEXT("Copying <")) + sFrom + TEXT("> to <") + sTo + TEXT("> failed with: "), rc);
        return rc;
    }
    // A copy lands with the source's last-write time and attributes; a linked source's copy may not.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        level.bLeftUnknown = true;
    else
        Land(level, data.cFileName, data.dwFileAttributes, data.ftLastWriteTime);
    RewriteDesktopIniOwner(data.cFileName, sTo);
    return ERROR_SUCCESS;
}

// The listing's entry takes what the look found; *ppFound null when it found no file. The look is
// the one open the file's replacement makes of it, kept for the copy; a file whose descriptor the
// walk may not read is looked at by name, and its copy then meets the refusal as before.
DWORD CDirectoryWalk::LookAgain(Level& level, const CString& sTo, MirroredFileFacts* pFacts,
                                const CDestinationListing::Entry** ppFound) const {
    CString sLong = sTo;
    AddLongPathPrefix(sLong);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ReplacedFile& look = level.replaced.emplace();
    DWORD rc = LookAtReplaced(sLong, &look);
    if (rc == ERROR_SUCCESS && look.bFound) {
        data.dwFileAttributes = look.info.dwFileAttributes;
        data.ftLastWriteTime = look.info.ftLastWriteTime;
    } else if (rc == ERROR_SUCCESS) {
        data.dwFileAttributes = INVALID_FILE_ATTRIBUTES;
    } else {
        level.replaced.reset();
        if (rc != ERROR_ACCESS_DENIED) return rc;
        if (!GetFileAttributesExW(sLong, GetFileExInfoStandard, &data)) {
            rc = GetLastError();
            if (!IsMissingCode(rc)) return rc;
            data.dwFileAttributes = INVALID_FILE_ATTRIBUTES;
        }
    }
    if (data.dwFileAttributes == INVALID_FILE_ATTRIBUTES || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // Not what the record held though the folder's stamp did not move: recorded no further.
        level.bLeftUnknown = true;
        *ppFound = nullptr;
        if (data.dwFileAttributes != INVALID_FILE_ATTRIBUTES) level.replaced.reset();
        return ERROR_SUCCESS;
    }
    *pFacts = {data.dwFileAttributes, data.ftLastWriteTime};
    level.destination.Update(*ppFound, *pFacts);
    return ERROR_SUCCESS;
}

DWORD CDirectoryWalk::FileIgnoringTimestamp(Level& level, const WIN32_FIND_DATAW& data, const CString& sFrom,
                                            const CString& sTo) {
    BOOL bProceed = TRUE;
    DWORD rc = ERROR_SUCCESS;
    if (level.bListed) {
        // Both listed or the destination missing: either way the copy goes ahead.
        if (const CDestinationListing::Entry* pFound = CDestinationListing::AsFile(level.pListed);
            pFound && m_o.bLogInfo)
            LogProceedingTimes(sFrom, sTo, data.ftLastWriteTime, pFound->ftLastWrite);
    } else if (!level.bFresh) {
        rc = ShouldWeProceedWithCopying(sFrom, sTo, &bProceed, m_o.bLogErrors, m_o.bLogInfo);
    }
    level.status.Note(rc);
    if (rc == ERROR_SUCCESS && bProceed) {
        rc = CopyAndStamp(level, data, sFrom, sTo, TRUE);
        if (rc != ERROR_SUCCESS) return rc;
    }
    RewriteDesktopIniOwner(data.cFileName, sTo);
    return ERROR_SUCCESS;
}

// A failed copy ends the folder's call. A copy takes the source's times before it takes its
// name; a moved file is stamped where it lands, a failed stamp noted and the walk going on.
DWORD CDirectoryWalk::CopyAndStamp(Level& level, const WIN32_FIND_DATAW& data, const CString& sFrom,
                                   const CString& sTo, BOOL bStamp) {
    CopyLanding landing;
    landing.pTimes = bStamp ? &data : nullptr;
    // Nothing to replace where the folder is new or its listing lacks the name: no look for it.
    landing.bIntoNewFolder = level.bFresh || (level.bListed && !level.pListed);
    landing.bFolderBeingBuilt = level.bBuilt || (level.bFresh && IntoProfileBeingMade(sTo));
    if (level.replaced) landing.pReplaced = &*level.replaced;
    DWORD rc = CopyKnownFile(sFrom, sTo, m_o.bLogErrors, m_o.bLogInfo, m_o.bMoveFiles, data, landing);
    if (rc != ERROR_SUCCESS) return rc;
    if (bStamp && m_o.bMoveFiles)
        level.status.Note(SetFileTimeAPIWrapper(sTo, ToQuad(data.ftCreationTime), ToQuad(data.ftLastAccessTime),
                                                ToQuad(data.ftLastWriteTime), m_o.bLogErrors, m_o.bLogInfo));
    return ERROR_SUCCESS;
}

// A streamed user's file from the store's profile mirror becomes a stub; files of another origin
// and those the streaming exclusions name are copied in full.
DWORD CDirectoryWalk::StreamOrCopy(Level& level, const WIN32_FIND_DATAW& data, const CString& sFrom,
                                   const CString& sTo) {
    if (!m_pTls) {
        // Neither the store path nor the profile-relative path can be formed without the user.
        level.status.Note(ERROR_INVALID_PARAMETER);
        return ERROR_SUCCESS;
    }
    if (!level.bStreamingRead)
        if (DWORD rc = ReadStreaming(level)) return rc;
    // The exclusions name paths below the profile folder.
    const int nSkip = std::min(m_pTls->m_sProfilePath.GetLength() + 1, sTo.GetLength());
    LPCWSTR pszRelative = sTo.GetString() + nSkip;
    bool bStreamable = level.bSourceIsStoreMirror;
    for (INT_PTR i = 0; i < level.streamingExclusions.GetSize() && bStreamable; ++i) {
        const CString& sExclusion = level.streamingExclusions[i];
        if (!sExclusion.IsEmpty() && StartsWithNoCase(pszRelative, sTo.GetLength() - nSkip, sExclusion))
            bStreamable = false;
    }
    if (!bStreamable) {
        LogInfo(LOG_CLASS_FS_ACTIONS,
                Prefixed(TEXT("Destination file <")) + sTo + TEXT("> will coping without streaming."));
        return CopyAndStamp(level, data, sFrom, sTo, level.bSetFileTimes);
    }
    DWORD rc = CallCreateReparseTaggedFile(sTo, &data, m_o.pJitContext);
    if (rc != ERROR_SUCCESS) {
        TraceStubFailure(sTo, rc);
        level.status.Note(rc);
    }
    return ERROR_SUCCESS;
}

// The store's mirror of a destination folder is the store's profile folder with the destination's
// path below the local profile; the file names that follow are the same on both sides.
DWORD CDirectoryWalk::ReadStreaming(Level& level) const {
    KavConfig& config = KavConfig::GetInstance();
    if (!CopyLockedList(level.streamingExclusions, *config.GetStreamingExclusionListExpanded(),
                        config.GetStreamingExclusionListLock()))
        return ERROR_LOCK_FAILED;
    CString sRelative = level.sDestinationPrefix;
    sRelative.Replace(m_pTls->m_sProfilePath, TEXT(""));
    level.bSourceIsStoreMirror =
        level.sSourcePrefix.CompareNoCase(m_pTls->m_sUserStoreDir + TEXT("\\KAV_Profile") + sRelative) == 0;
    level.bStreamingRead = true;
    return ERROR_SUCCESS;
}

DWORD CDirectoryWalk::LargeFileLinked(Level& level, const CString& sFrom, const CString& sTo,
                                      bool* pbLinked) {
    *pbLinked = false;
    if (!m_o.pImpersonator) return ERROR_SUCCESS;
    if (!level.bLargeFilePatternsRead) {
        KavConfig& config = KavConfig::GetInstance();
        if (!CopyLockedList(level.largeFilePatterns, *config.GetLargeFileHandlingListExpanded(),
                            config.GetLargeFileHandlingListLock()))
            return ERROR_LOCK_FAILED;
        level.bLargeFilePatternsRead = true;
    }
    const CStringArray& patterns = level.largeFilePatterns;
    if (patterns.GetSize() == 0) return ERROR_SUCCESS;
    BOOL bLinked = FALSE;
    const DWORD rc =
        CreateSymbolicLinkForLargeFile(m_pTls, sFrom, sTo, patterns, m_o.pImpersonator, &bLinked);
    *pbLinked = bLinked != FALSE;
    return rc;
}

void CDirectoryWalk::RewriteDesktopIniOwner(LPCWSTR pszName, const CString& sTo) {
    static const CString sDesktopIni(TEXT("desktop.ini"));
    if (!m_o.bRewriteDesktopIniOwner || sDesktopIni.CompareNoCase(pszName) != 0) return;
    CString sValue;
    if (ReadINIValue(sTo, TEXT("DeleteOnCopy"), TEXT("Owner"), &sValue, FALSE, FALSE) != ERROR_SUCCESS ||
        sValue.IsEmpty())
        return;
    CString sLong = sTo;
    AddLongPathPrefix(sLong);
    if (WritePrivateProfileStringW(TEXT("DeleteOnCopy"), TEXT("Owner"), m_o.sOwner, sLong)) {
        if (m_o.bLogInfo)
            LogInfo(LOG_CLASS_FS_ACTIONS,
                    Prefixed(TEXT("Rewrote the key <Owner> in file <")) + sTo + TEXT(">."));
    } else if (m_o.bLogErrors) {
        LogError(Prefixed(TEXT("Rewriting the key <Owner> in file <")) + sTo + TEXT("> failed with: ") +
                 GetErrorMessageText(GetLastError()));
    }
}

DWORD CDirectoryWalk::RemoveLeftover(const CString& sPath, bool bFolder) const {
    DWORD rc = bFolder ? RemoveBuildLeftover(sPath) : RemoveReplacementLeftover(sPath);
    if (rc != ERROR_SUCCESS) {
        if (m_o.bLogErrors)
            LogError(Prefixed(TEXT("Removing the leftover <")) + sPath + TEXT("> of a copy failed with: ") +
                     GetErrorMessageText(rc));
    } else if (m_o.bLogInfo) {
        LogInfo(LOG_CLASS_FS_ACTIONS,
                Prefixed(TEXT("Removed the leftover <")) + sPath + TEXT("> of a copy that did not end."));
    }
    return rc;
}

// Deletes what the destination folder has and the source folder had not, and the leftovers of
// copies into it that did not end. Entries the exclusion test keeps, or cannot decide on, stay;
// only entries the source lacks are put to it. A folder listed before the copies is judged on
// that listing: the copies add only names the source has, and delete none that it lacks.
DWORD CDirectoryWalk::MirrorCleanUp(Level& level) {
    std::vector<std::pair<CString, bool>> extra;
    std::vector<std::pair<CString, bool>> leftovers;
    auto judge = [&](LPCWSTR pszName, DWORD nAttributes, bool bInSource) {
        const bool bFolder = (nAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (IsReplacementName(pszName)) {
            leftovers.emplace_back(level.sDestinationPrefix + pszName, bFolder);
            return;
        }
        if (bInSource || (!bFolder && IsLeftHive(level, pszName))) return;
        const CString sPath = level.sDestinationPrefix + pszName;
        if (m_o.bMirrorExclusionCheck) {
            int bExcluded = 0;
            if (IsFSPathExcluded(sPath, bFolder, nAttributes, &bExcluded, nullptr, nullptr, nullptr,
                                 m_o.bLogErrors, m_o.bLogInfo) != ERROR_SUCCESS ||
                bExcluded)
                return;
        }
        extra.emplace_back(sPath, bFolder);
    };
    if (level.bListed) {
        for (const CDestinationListing::Entry& entry : level.destination.Entries())
            judge(entry.sName, entry.nAttributes, entry.bInSource);
    } else {
        // The enumeration ends with this block, before the deletions: deleting while it is open
        // could make it skip or repeat entries.
        WIN32_FIND_DATAW data{};
        CFindHandle hFind;
        DWORD rc = FindFirstFileAPIWrapper(level.sDestination + TEXT("\\*.*"), &data, hFind.Receive(), FALSE,
                                           m_o.bLogErrors);
        if (rc != ERROR_SUCCESS) return rc;
        do {
            if (IsDots(data.cFileName)) continue;
            const bool bFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            const NameSet& names = bFolder ? level.folderNames : level.fileNames;
            judge(data.cFileName, data.dwFileAttributes, names.count(CString(data.cFileName)) != 0);
        } while (FindNextFileW(hFind.Get(), &data));
    }
    for (const auto& [sPath, bFolder] : extra) {
        const DWORD rc =
            bFolder ? DeleteDirectory(sPath, kMissingIsError, kWholeFolder, m_o.bLogErrors, m_o.bLogInfo, kLiveHiveToo)
                    : DeleteAnyFile(sPath, kMissingIsError, m_o.bLogErrors, m_o.bLogInfo, nullptr, 1);
        Removed(level, sPath, rc);
    }
    for (const auto& [sPath, bFolder] : leftovers) Removed(level, sPath, RemoveLeftover(sPath, bFolder));
    return ERROR_SUCCESS;
}

// The walk of CopyNonExcludedFiles: everything the exclusion test keeps, below excluded folders too.
class CNonExcludedWalk {
public:
    CNonExcludedWalk(BOOL bLogErrors, BOOL bLogInfo, IAclCollector* pAcl)
        : m_bLogErrors(bLogErrors), m_bLogInfo(bLogInfo), m_pAcl(pAcl) {}
    DWORD Folder(CString sSource, CString sDestination, bool bTop = true);

private:
    BOOL m_bLogErrors;
    BOOL m_bLogInfo;
    IAclCollector* m_pAcl;
};

DWORD CNonExcludedWalk::Folder(CString sSource, CString sDestination, bool bTop) {
    sSource.TrimRight(TEXT('\\'));
    sDestination.TrimRight(TEXT('\\'));
    BOOL bLink = FALSE;
    DWORD rc = IsDirectoryJunctionOrSymlink(sSource, &bLink, kMissingIsError, m_bLogErrors, m_bLogInfo);
    if (rc != ERROR_SUCCESS) return rc;
    if (bLink) return ERROR_SUCCESS;
    if (!bTop && IsDirectoryExistent(sDestination, nullptr)) {
        rc = RefuseLinkedDestination(sDestination, TEXT("CopyNonExcludedFiles: "), m_bLogErrors);
        if (rc != ERROR_SUCCESS) return rc;
    }
    WIN32_FIND_DATAW data{};
    CFindHandle hFind;
    rc = FindFirstFileAPIWrapper(sSource + TEXT("\\*.*"), &data, hFind.Receive(), FALSE, m_bLogErrors);
    if (rc != ERROR_SUCCESS) return rc;
    CWalkStatus status;
    std::vector<CString> subfolders;
    do {
        if (IsDots(data.cFileName)) continue;
        const CString sFrom = sSource + TEXT("\\") + data.cFileName;
        const CString sTo = sDestination + TEXT("\\") + data.cFileName;
        const bool bFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (IsReplacementName(data.cFileName)) continue;
        int bExcluded = 0;
        rc = IsFSPathExcluded(sFrom, bFolder, data.dwFileAttributes, &bExcluded, nullptr, nullptr, nullptr,
                              m_bLogErrors, m_bLogInfo);
        // An entry that cannot be judged is not copied: the copy is then incomplete.
        status.Note(rc);
        if (rc != ERROR_SUCCESS) continue;
        if (!bFolder) {
            if (!bExcluded)
                status.Note(CopyFileWithRetries(sFrom, sTo, m_bLogErrors, m_bLogInfo, kCopyIfOutOfSync,
                                                kCopyFiles, nullptr, m_pAcl));
            continue;
        }
        if (IsLinkedFolder(data)) {
            if (m_bLogInfo)
                LogInfo(LOG_CLASS_FS_ACTIONS, CString(TEXT("CopyNonExcludedFiles: Source file <")) + sFrom +
                                                  (data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT
                                                       ? TEXT("> is a mount point. Ignoring...")
                                                       : TEXT("> is a symbolic link. Ignoring...")));
            continue;
        }
        if (!bExcluded) {
            rc = CreateDirectoryTreeWithAttributes(sTo, sFrom, m_bLogErrors, FALSE, m_pAcl);
            status.Note(rc);
            if (rc != ERROR_SUCCESS) continue;
        }
        subfolders.push_back(data.cFileName);
    } while (FindNextFileW(hFind.Get(), &data));
    if (DWORD rcNext = GetLastError(); rcNext != ERROR_NO_MORE_FILES) status.Note(rcNext);
    hFind.Close();
    for (const CString& sName : subfolders)
        status.Note(Folder(sSource + TEXT("\\") + sName, sDestination + TEXT("\\") + sName, false));
    return status.Get();
}

}  // namespace

DWORD CopyDirectory(CString sSource, CString sDestination, BOOL bMirror, BOOL bMirrorExclusionCheck,
                    BOOL bRewriteDesktopIniOwner, CString sOwner, BOOL bLogErrors, BOOL bLogInfo,
                    KavJitContext* pJitContext, BOOL bReplaceStubs, BOOL bMoveFiles, BOOL bSetFileTimes,
                    CImpersonator* pImpersonator) {
    if (sSource.IsEmpty() || sDestination.IsEmpty()) return ERROR_INVALID_PARAMETER;
    const WalkOptions options{WalkKind::ByTimestamp, TEXT("CopyDirectory: "), bMirror, bMirrorExclusionCheck,
                              bRewriteDesktopIniOwner, sOwner, bLogErrors, bLogInfo, pJitContext, bReplaceStubs,
                              bMoveFiles, pImpersonator};
    return CDirectoryWalk(options).Folder(sSource, sDestination, bSetFileTimes);
}

DWORD CopyProfileFolderLeavingHive(CString sSource, CString sDestination, const ProfileCopyOptions& copy,
                                   KavJitContext* pJitContext, CImpersonator* pImpersonator) {
    if (sSource.IsEmpty() || sDestination.IsEmpty()) return ERROR_INVALID_PARAMETER;
    WalkOptions options{WalkKind::ByTimestamp,
                        TEXT("CopyDirectory: "),
                        copy.bMirror,
                        copy.bMirrorExclusionCheck,
                        FALSE,
                        CString(),
                        copy.bLogErrors,
                        copy.bLogInfo,
                        pJitContext,
                        copy.bReplaceStubs,
                        FALSE,
                        pImpersonator};
    options.bLeaveTopHive = TRUE;
    options.bCleanSourceLeftovers = TRUE;
    options.pKnown = copy.pKnown;
    return CDirectoryWalk(options).Folder(sSource, sDestination, FALSE);
}

DWORD CopyDirectory_IgnoringTimestamp(CString sSource, CString sDestination, BOOL bMirror,
                                      BOOL bMirrorExclusionCheck, BOOL bRewriteDesktopIniOwner, CString sOwner,
                                      BOOL bLogErrors, BOOL bLogInfo) {
    if (sSource.IsEmpty() || sDestination.IsEmpty()) return ERROR_INVALID_PARAMETER;
    const WalkOptions options{WalkKind::IgnoringTimestamp, TEXT("CopyDirectory_IgnoringTimestamp: "), bMirror,
                              bMirrorExclusionCheck, bRewriteDesktopIniOwner, sOwner, bLogErrors, bLogInfo,
                              nullptr, FALSE, FALSE, nullptr};
    return CDirectoryWalk(options).Folder(sSource, sDestination, FALSE);
}

DWORD CopyNonExcludedFiles(CString sSource, CString sDestination, BOOL bLogErrors, BOOL bLogInfo,
                           IAclCollector* pAcl) {
    if (sSource.IsEmpty() || sDestination.IsEmpty()) return ERROR_INVALID_PARAMETER;
    return CNonExcludedWalk(bLogErrors, bLogInfo, pAcl).Folder(sSource, sDestination);
}
