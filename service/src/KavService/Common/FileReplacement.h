// Files replaced whole: a copy is written under a sibling name in its destination's folder, given
// its times, attributes and the replaced file's security there, and only then takes the
// destination's name by one rename. A process killed at any instant leaves the old file or the
// new one under that name, never a part; what it leaves is the sibling, which every walk of the
// copy engine passes over and cleans. A folder new at its destination is built whole under such a
// sibling name and renamed into place (CNewFolderBuild). Paths here are in their long form (the
// wrappers' callers).
#pragma once

#include <string_view>

#include "kavplatform.h"

// The siblings' names end so; every writer of a whole file in a profile or the store uses it.
#define KAV_REPLACEMENT_SUFFIX TEXT(".kav.new")

// Whether a name (without its folder) is such a sibling, never a profile file of its own.
BOOL IsReplacementName(LPCWSTR pszName);
// Whether any name along sPath is such a sibling: what lies there is not published yet.
BOOL IsInReplacement(const CString& sPath);
// The sibling sPath is written under: the name with the suffix, or for a name too long to take
// it, a short name made from a hash of it. The same destination always has the same sibling, so
// the next copy of a file writes over what a killed copy of it left.
CString ReplacementPathOf(const CString& sPath);

// A file's owner, group and access list as one read of its descriptor gave them.
class CDescriptor {
public:
    CDescriptor() = default;
    ~CDescriptor() {
        if (m_p) LocalFree(m_p);
    }
    CDescriptor(const CDescriptor&) = delete;
    CDescriptor& operator=(const CDescriptor&) = delete;
    PSECURITY_DESCRIPTOR* Receive() { return &m_p; }
    PSECURITY_DESCRIPTOR Get() const { return m_p; }
    PSID m_pOwner = nullptr;
    PSID m_pGroup = nullptr;
    PACL m_pDacl = nullptr;

private:
    PSECURITY_DESCRIPTOR m_p = nullptr;
};

// The file a copy would replace, read through one open that neither fills a stub nor blocks anyone:
// what it is now (attributes, times) and what its replacement takes from it (descriptor, creation
// time). A caller that must look at the destination before it decides on the copy hands this to
// the copy (CopyLanding::pReplaced), which then opens it no more.
struct ReplacedFile {
    bool bFound = false;  // false: nothing is there (the look found no file of that name)
    BY_HANDLE_FILE_INFORMATION info{};
    CDescriptor sd;
};
// 0 with bFound false when there is no such file.
DWORD LookAtReplaced(const CString& sPath, ReplacedFile* pFile);

// What a copy takes beyond its data (the attributes are the source's, as a copy's are).
struct CopyLanding {
    // The three times the copy takes; without, the source's last-write and last-access times
    // and the creation time of the file it replaces, which an overwrite in place keeps.
    const WIN32_FIND_DATAW* pTimes = nullptr;
    // The caller made the destination's folder itself: nothing is there to replace, and no look
    // for it is spent.
    BOOL bIntoNewFolder = FALSE;
    // With bIntoNewFolder: the folder is in no one's use yet (a local profile still marked
    // unfinished, which a killed logon leaves to the next one to make again, or a CNewFolderBuild).
    // A cut file there is never used, so the copy goes straight under its name and spares the rename.
    BOOL bFolderBeingBuilt = FALSE;
    // The file replaced, as the caller looked at it just before (LookAtReplaced): not read again.
    const ReplacedFile* pReplaced = nullptr;
};

// Copies sSource over sDestination whole. The replaced file's owner, group and access list go
// to the copy (an administrator's list on a stored file survives every copy); when they cannot
// be read or set the copy fails and the destination stays as it was. With bFailIfExists an
// existing destination gives 80. The sibling is removed on every failure the process lives to see;
// a copy into a folder being built (landing.bFolderBeingBuilt) leaves nothing under the name.
DWORD CopyFileReplacing(const CString& sSource, const CString& sDestination, BOOL bFailIfExists,
                        const CopyLanding& landing);
// Moves sSource over sDestination: one rename on the same volume; across volumes a replacing
// copy, then the source is deleted.
DWORD MoveFileReplacing(const CString& sSource, const CString& sDestination);
// Writes sText (UTF-16LE, after a byte-order mark when asked) to the sibling, flushes it and
// renames it over sFile: a failed or killed write never leaves half a file under the name.
inline constexpr BOOL kWithByteOrderMark = TRUE, kNoByteOrderMark = FALSE;
DWORD WriteTextReplacing(const CString& sFile, const CString& sText, BOOL bByteOrderMark);
// The same from a caller's own buffer, which a large text need not be copied out of.
DWORD WriteTextReplacing(const CString& sFile, std::u16string_view text, BOOL bByteOrderMark);
// Deletes a sibling a killed writer left (whatever its attributes); 0 also when it is gone.
DWORD RemoveReplacementLeftover(const CString& sPath);
// Deletes a sibling folder a killed CNewFolderBuild left, with all it holds; 0 also when it is gone.
DWORD RemoveBuildLeftover(const CString& sFolder);

// A folder that is not at its destination yet is built whole under its sibling name and takes its
// name by one rename: a kill leaves no folder under the name or the whole one, and its files need
// no sibling and rename each (a rename costs about as much as the rest of a small file's copy).
// What a killed build leaves is a sibling folder: every walk of the copy engine and the folder
// handler passes over it, a mirror deletes it, and the next build of the folder removes it first.
class CNewFolderBuild {
public:
    CNewFolderBuild() = default;
    CNewFolderBuild(const CNewFolderBuild&) = delete;
    CNewFolderBuild& operator=(const CNewFolderBuild&) = delete;
    // A build never published is removed.
    ~CNewFolderBuild();
    // Makes the sibling of sFinal (whose parent exists) with the copyable part of nAttributes,
    // after removing one a killed build left; Path() is then where the folder's content goes.
    DWORD Begin(const CString& sFinal, DWORD nAttributes);
    // Begin for a walk's top folder, whose parents may be missing: they are made in place (with
    // the matching source folders' attributes) and the folder takes sSource's attributes.
    DWORD BeginTop(const CString& sFinal, const CString& sSource, BOOL bLogFailure);
    const CString& Path() const { return m_sBuild; }
    // Renames the build to its final name; 183 when the name was taken meanwhile (whatever took
    // it is left alone; the build goes with this object). The rename is recorded as the service's
    // own change where the thread records them (a streamed session's change list then names the
    // build's content by its final names).
    DWORD Publish();

private:
    CString m_sFinal;
    CString m_sBuild;
    bool m_bPending = false;
};
