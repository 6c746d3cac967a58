// The pending area's change list: the deletions and renames made while the store's profile mirror
// must not change, one line each in ItemChanges.txt, and their replay onto a profile folder.
// Users' machines write the file, so every line is checked before it may act: a line that does
// not pass is set aside (kept and logged), never replayed and never allowed to stop the rest.
#pragma once

#include <string_view>
#include <vector>

#include "kavplatform.h"

enum : DWORD {
    CHANGE_ITEM_DELETE_FILE = 0,
    CHANGE_ITEM_DELETE_FOLDER = 1,
    CHANGE_ITEM_RENAME_FILE = 2,
    CHANGE_ITEM_RENAME_FOLDER = 3,
};

// Longest line in characters, line feed included: readers of the list have always taken lines
// through a 1000-character buffer, so a longer line could never be replayed anywhere.
constexpr int CHANGE_LINE_MAX_CHARS = 999;

struct CChangeItemEntry {
    DWORD nKind = 0;
    CString sFirstPath;     // the deleted item, or the old path of a rename
    CString sSecondPath;    // the new path of a rename; empty for deletions
    DWORD nLineOffset = 0;  // byte offset of the line in the change file
};

// 0 when the text is a path below a profile folder that names only that folder's own entries;
// ERROR_INVALID_NAME for empty, rooted, drive, UNC, device-namespace and stream forms, "." and
// ".." (also as Windows would trim them: ". ", ".. ."), reserved device names (NUL, CON.txt ...),
// wildcards, control characters and '/' (Windows would take it as a separator).
DWORD CheckProfileRelativePath(std::u16string_view path);
DWORD CheckProfileRelativePath(const CString& sPath);

// 0 and the line, line feed included; 87 for an unknown kind, a path that fails the check or a
// line longer than readers take. The text never holds '>' or a line feed of its own: both are
// refused by the check.
DWORD FormatChangeLine(DWORD nKind, const CString& sFirst, const CString& sSecond, CString* psLine);

// One line without its line feed: 0 and the entry (offset left as it was); ERROR_INVALID_DATA for
// anything but a well-formed line of a known kind with checked paths.
DWORD ParseChangeLine(const CString& sLine, CChangeItemEntry* pEntry);

// Splits the list's text (UTF-16 code units as read, starting at byte offset nBaseOffset) into
// entries. Lines that do not parse go to pSetAside with the reason logged once per line. A last
// line without its line feed is a writer's cut-off append: it is set aside and not replayed,
// since a cut path could name another item. *pnEndOffset is the byte offset after the text.
void ParseChangeText(const std::u16string& text, DWORD nBaseOffset, std::vector<CChangeItemEntry>* pEntries,
                     std::vector<CString>* pSetAside, DWORD* pnEndOffset);

// Replays the entries in order onto sBase (without trailing backslash) and empties the list.
// Every entry is tried; the result is the first failure (a later success must not hide it), 0
// when all succeeded. An entry that would pass through a reparse point is set aside (logged,
// added to pSetAside when given) and counts as no failure: it can never succeed.
DWORD ProcessChangedItemList(std::vector<CChangeItemEntry>& list, const CString& sBase,
                             std::vector<CString>* pSetAside = nullptr);
