// Parsing, checking and replay of the pending area's change list.
#include "UserStore/ChangeItemList.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"

namespace {

// Turns deletions and renames into text lines, turns such text back into entries, and carries the
// entries out on a folder. Both directions share one table: FormatChangeLine goes from kind to
// code and format, ParseChangeLine from code to kind. ParseChangeText cuts a text into lines and
// hands each ended line to ParseChangeLine; ProcessChangedItemList then takes the entries, checks
// them against the disk and passes them to ReplayOne. CheckProfileRelativePath guards writing and
// parsing alike but sees text alone, so links are looked for at replay. Nothing is remembered
// between calls: a caller resumes by passing the end offset back as the next base.
struct KindText {
    DWORD nKind;
    const WCHAR* pszCode;
    // Holds one %s for a deletion and two for a rename; FormatChangeLine chooses its arguments by
    // IsRename, so the two must agree.
    const WCHAR* pszFormat;  // the line; deletions leave the second field empty
};
// The asymmetric endings are the format every machine sharing a store writes and reads.
const KindText kKinds[] = {
    {CHANGE_ITEM_DELETE_FILE, TEXT("DF"), TEXT("DF>%s>>\n")},
    {CHANGE_ITEM_DELETE_FOLDER, TEXT("DD"), TEXT("DD>%s>>\n")},
    {CHANGE_ITEM_RENAME_FILE, TEXT("RF"), TEXT("RF>%s>%s\n")},
    {CHANGE_ITEM_RENAME_FOLDER, TEXT("RD"), TEXT("RD>%s>%s>\n")},
};

const KindText* FindKind(DWORD nKind) {
    for (const KindText& k : kKinds)
        if (k.nKind == nKind) return &k;
    return nullptr;
}

// The comparison is case-sensitive: "df" is an unknown code and its line is set aside.
const KindText* FindCode(const CString& sCode) {
    for (const KindText& k : kKinds)
        if (sCode.Compare(k.pszCode) == 0) return &k;
    return nullptr;
}

bool IsRename(DWORD nKind) {
    return nKind == CHANGE_ITEM_RENAME_FILE || nKind == CHANGE_ITEM_RENAME_FOLDER;
}

// Views need not end in a null, so the compare is bounded by length; equal sizes are required
// first, or "CON" would match the start of "CONSOLE".
bool SameNoCase(std::u16string_view name, std::u16string_view other) {
    return name.size() == other.size() && _wcsnicmp(name.data(), other.data(), name.size()) == 0;
}

// Reserved device names, which Windows takes as devices in any folder and with any extension.
bool IsDeviceName(std::u16string_view name) {
    // Cuts at the first dot, not the last: "NUL.tar.gz" becomes "NUL", and "CON .txt" becomes "CON
    // " and then, once its blank is trimmed, "CON".
    name = name.substr(0, name.find(u'.'));
    while (!name.empty() && name.back() == u' ') name.remove_suffix(1);
    for (std::u16string_view device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
        if (SameNoCase(name, device)) return true;
    return name.size() == 4 && (SameNoCase(name.substr(0, 3), u"COM") || SameNoCase(name.substr(0, 3), u"LPT")) &&
           name[3] >= u'0' && name[3] <= u'9';
}

// The empty test must stay first, since back() on an empty view is undefined.
bool IsBadComponent(std::u16string_view name) {
    if (name.empty()) return true;  // "a\\b", a leading or a trailing backslash
    // Windows drops trailing dots and blanks from a name, so ". " and "..." would become "." or "..".
    if (name.back() == u'.' || name.back() == u' ') return true;
    return IsDeviceName(name);
}

void LogSetAside(const CString& sLine, const WCHAR* pszWhy) {
    LogMessage(
        LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
        CString(TEXT("LoadChangeItemList: Set aside the change line <")) + sLine + TEXT(">: ") + pszWhy);
}

// Rebuilds the line without its closing '>' and line feed, for example "DF>a.txt", for the log and
// the set-aside list.
CString EntryText(const CChangeItemEntry& e) {
    const KindText* k = FindKind(e.nKind);
    CString s = k ? k->pszCode : TEXT("?");
    s += TEXT(">") + e.sFirstPath;
    if (IsRename(e.nKind)) s += TEXT(">") + e.sSecondPath;
    return s;
}

DWORD ReplayOne(const CChangeItemEntry& e, const CString& sBase) {
    CString sPath = sBase + TEXT("\\") + e.sFirstPath;
    switch (e.nKind) {
        case CHANGE_ITEM_DELETE_FILE:
            LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("Deleting file '%s'"), sPath.GetString()));
            return DeleteAnyFile(sPath, kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1);
        case CHANGE_ITEM_DELETE_FOLDER:
            LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("Deleting folder '%s'"), sPath.GetString()));
            return DeleteDirectory(sPath, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess,
                                   kLiveHiveToo);
        // Both rename kinds land here; ParseChangeLine sets no kind outside the table.
        default: {
            // A rename whose source has gone (renamed again, deleted) has nothing left to do.
            if (!IsFileExistent(sPath, nullptr) && !IsDirectoryExistent(sPath, nullptr)) return ERROR_SUCCESS;
            CString sNew = sBase + TEXT("\\") + e.sSecondPath;
            LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("Moving '%s' to '%s'"), sPath.GetString(), sNew.GetString()));
            // The base and its backslash come first, so a backslash is always found; for a new
            // path of "b.txt" the parent is the base itself.
            CString sParent = sNew.Left(sNew.ReverseFind(TEXT('\\')));
            DWORD rc = CreateDirectoryTreeWithAttributes(sParent, CString(), TRUE, FALSE, nullptr);
            if (rc != ERROR_SUCCESS) return rc;
            return MoveFileAPIWrapperEx(sPath, sNew, MOVEFILE_REPLACE_EXISTING, TRUE, FALSE, nullptr);
        }
    }
}

}  // namespace

DWORD CheckProfileRelativePath(std::u16string_view path) {
    // A first bound on the path alone. FormatChangeLine still measures the whole line, because
    // code and separators take room too: a "DF" line adds 6 characters, leaving 993 for its path.
    if (path.empty() || path.size() >= static_cast<size_t>(CHANGE_LINE_MAX_CHARS)) return ERROR_INVALID_NAME;
    // Control characters, '"', '*', '/', ':', '<', '>', '?' (all below 0x40) and '|'. ':' covers
    // drive paths ("C:x", "C:\\x") and alternate streams ("a.txt:s"); an empty first name covers
    // rooted, UNC and device-namespace forms ("\\x", "\\\\srv\\s", "\\\\?\\", "\\\\.\\"). One pass: the
    // record of the store's state checks every folder's path at each logon.
    constexpr uint64_t kRefused = 0xffffffffULL | 1ULL << '"' | 1ULL << '*' | 1ULL << '/' | 1ULL << ':' |
                                  1ULL << '<' | 1ULL << '>' | 1ULL << '?';
    size_t nStart = 0;
    // Runs one step past the end so that the last component is checked like the others; the end
    // test comes first, so path[i] is not read there. For "docs\a.txt" it checks "docs" at 4 and
    // "a.txt" at 10. The mask has one bit per character below 0x40, which also keeps the shift
    // under 64.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == u'\\') {
            if (IsBadComponent(path.substr(nStart, i - nStart))) return ERROR_INVALID_NAME;
            nStart = i + 1;
        } else if (path[i] < 0x40 ? (kRefused >> path[i]) & 1 : path[i] == u'|') {
            return ERROR_INVALID_NAME;
        }
    }
    return ERROR_SUCCESS;
}

DWORD CheckProfileRelativePath(const CString& sPath) {
    return CheckProfileRelativePath(std::u16string_view(sPath.GetString(), static_cast<size_t>(sPath.GetLength())));
}

DWORD FormatChangeLine(DWORD nKind, const CString& sFirst, const CString& sSecond, CString* psLine) {
    const KindText* k = FindKind(nKind);
    if (!k || !psLine || CheckProfileRelativePath(sFirst) != ERROR_SUCCESS) return ERROR_INVALID_PARAMETER;
    // The second path is checked for renames only; for deletions it is ignored and never written.
    if (IsRename(nKind) && CheckProfileRelativePath(sSecond) != ERROR_SUCCESS) return ERROR_INVALID_PARAMETER;
    CString sLine;
    if (IsRename(nKind))
        sLine.Format(k->pszFormat, sFirst.GetString(), sSecond.GetString());
    else
        sLine.Format(k->pszFormat, sFirst.GetString());
    // The length counts the line feed here, while ParseChangeLine measures without it. The longest
    // line, 999 characters, reaches the parser as 998 and passes its test.
    if (sLine.GetLength() > CHANGE_LINE_MAX_CHARS) return ERROR_INVALID_PARAMETER;
    *psLine = sLine;
    return ERROR_SUCCESS;
}

DWORD ParseChangeLine(const CString& sLine, CChangeItemEntry* pEntry) {
    if (sLine.GetLength() >= CHANGE_LINE_MAX_CHARS) return ERROR_INVALID_DATA;
    // Fields are the non-empty runs between '>' characters, as the list has always been read.
    std::vector<CString> fields;
    int nPos = 0;
    // Tokenize skips runs of '>' and sets the position to -1 once no field is left. "DF>a.txt>>"
    // therefore gives "DF" and "a.txt", and "RD>a>b>" gives three fields, so the differing line
    // endings need no handling.
    for (CString s = sLine.Tokenize(TEXT(">"), nPos); nPos >= 0; s = sLine.Tokenize(TEXT(">"), nPos))
        fields.push_back(s);
    if (fields.empty()) return ERROR_INVALID_DATA;
    const KindText* k = FindCode(fields[0]);
    if (!k) return ERROR_INVALID_DATA;
    size_t nWanted = IsRename(k->nKind) ? 3 : 2;
    // The count must match exactly: "DF>a>b" is refused rather than deleting "a", and "RF>a>" has
    // no new path.
    if (fields.size() != nWanted) return ERROR_INVALID_DATA;
    if (CheckProfileRelativePath(fields[1]) != ERROR_SUCCESS) return ERROR_INVALID_DATA;
    if (nWanted == 3 && CheckProfileRelativePath(fields[2]) != ERROR_SUCCESS) return ERROR_INVALID_DATA;
    // The entry is written only after all checks have passed, so a refused line leaves it
    // untouched.
    pEntry->nKind = k->nKind;
    pEntry->sFirstPath = fields[1];
    pEntry->sSecondPath = nWanted == 3 ? fields[2] : CString();
    return ERROR_SUCCESS;
}

void ParseChangeText(const std::u16string& text, DWORD nBaseOffset, std::vector<CChangeItemEntry>* pEntries,
                     std::vector<CString>* pSetAside, DWORD* pnEndOffset) {
    size_t nStart = 0;
    while (nStart < text.size()) {
        size_t nEnd = text.find(u'\n', nStart);
        bool bCut = nEnd == std::u16string::npos;
        if (bCut) nEnd = text.size();
        CString sLine(reinterpret_cast<const WCHAR*>(text.data() + nStart), static_cast<int>(nEnd - nStart));
        CChangeItemEntry entry;
        // A line without an end is not even parsed, since "DF>Desk" cut from "DF>Desktop" would
        // pass as a valid line.
        DWORD rc = bCut ? ERROR_INVALID_DATA : ParseChangeLine(sLine, &entry);
        if (rc == ERROR_SUCCESS) {
            // Offsets count bytes while nStart counts 2-byte units: after a first line of 11 units
            // at base 0, the second line has offset 22.
            entry.nLineOffset = nBaseOffset + static_cast<DWORD>(nStart * sizeof(char16_t));
            pEntries->push_back(entry);
        } else {
            LogSetAside(sLine,
                        bCut ? TEXT("the line has no end") : TEXT("not a change line of a profile path"));
            if (pSetAside) pSetAside->push_back(sLine);
        }
        // Steps over the line feed; a cut line ends at the text's end, which ends the loop.
        nStart = bCut ? nEnd : nEnd + 1;
    }
    // Covers set-aside lines as well, so a caller resuming from here does not read them again.
    if (pnEndOffset) *pnEndOffset = nBaseOffset + static_cast<DWORD>(text.size() * sizeof(char16_t));
}

DWORD ProcessChangedItemList(std::vector<CChangeItemEntry>& list, const CString& sBase,
                             std::vector<CString>* pSetAside) {
    DWORD rcFirst = ERROR_SUCCESS;
    for (const CChangeItemEntry& e : list) {
        // Each entry is checked right before its own replay, not all in advance, so the check sees
        // the folders as earlier entries left them. A rename needs both paths checked, as either
        // could lead outside the base.
        bool bRefused =
            CheckNoLinkOnTheWay(sBase, e.sFirstPath) != ERROR_SUCCESS ||
            (IsRename(e.nKind) && CheckNoLinkOnTheWay(sBase, e.sSecondPath) != ERROR_SUCCESS);
        if (bRefused) {
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                       CString(TEXT("ProcessChangedItemList: Set aside <")) + EntryText(e) +
                           TEXT(">: a path of it passes a junction or link below <") + sBase + TEXT(">"));
            if (pSetAside) pSetAside->push_back(EntryText(e));
            continue;
        }
        DWORD rc = ReplayOne(e, sBase);
        if (rc != ERROR_SUCCESS) {
            LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("Error occurred processing change file. Operation: '%s'. Error: '%s'"),
                                 EntryText(e).GetString(), GetErrorMessageText(rc).GetString()));
            // Keeps the first error but goes on with the loop, so one failed entry does not hold
            // back later ones.
            if (rcFirst == ERROR_SUCCESS) rcFirst = rc;
        }
    }
    // The list is emptied even after a failure; a caller who wants to retry has to parse the text
    // again.
    list.clear();
    return rcFirst;
}
