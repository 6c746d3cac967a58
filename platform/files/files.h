// Public Win32 file-system API of the platform: files, folders, find, copy/move, volumes,
// reparse points, the private-profile (INI) API and the C runtime's wide file functions.
// Paths follow Windows rules: drive letters, UNC shares, \\?\ and NT forms, names without case.
#pragma once

#include <cstdio>

#include "core/rights.h"
#include "core/wintypes.h"

#ifndef ERROR_REQUEST_ABORTED
// The guard lets a definition from the core headers stand, so including this header after them
// can't redefine the macro.
#define ERROR_REQUEST_ABORTED 1235L
#endif
#ifndef ERROR_NOT_A_REPARSE_POINT
#define ERROR_NOT_A_REPARSE_POINT 4390L
#endif

// Each bit names a kind of access that this open tolerates from other opens, and 0 shares nothing.
// HoldOpen passes its shareMode straight into the open request, so these bits decide which opens
// collide with a hold.
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

// The dispositions are plain numbers from 1 to 5, not bits, and can't be combined: CREATE_NEW |
// CREATE_ALWAYS is 3, which is OPEN_EXISTING.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

// The attribute values end at 0x00004000 and the FILE_FLAG_ values start at 0x00100000, so both
// kinds fit in the one dwFlagsAndAttributes argument of CreateFileW without overlapping.
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
// Says that no other attribute is set, so it carries meaning only when used alone.
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800
#define FILE_ATTRIBUTE_OFFLINE 0x00001000
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000

#define FILE_FLAG_WRITE_THROUGH 0x80000000
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_RANDOM_ACCESS 0x10000000
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
// A holder that dies can't do this delete at its close. NoteDeleteOnClose therefore records the
// file's device and inode numbers with its host path, and FinishDeletesOnClose completes the
// delete at a later boot if nobody holds the file.
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000
// Under Win32 rules a folder can't be opened without this flag. HoldOpen passes it, so its path
// may name a folder as well as a file.
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000
// Opens the link itself instead of its target. The reparse-point control codes below need such a
// handle, or they would act on whatever the link leads to.
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000
#define FILE_FLAG_OPEN_NO_RECALL 0x00100000

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
// This is also a legal low half of a position: at 0x1FFFFFFFF the low half is 0xFFFFFFFF. A caller
// of SetFilePointer must check the last error before treating it as a failure.
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001

// ---- Records ---------------------------------------------------------------------------
typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The size is (nFileSizeHigh << 32) + nFileSizeLow, widened to 64 bits before the shift. A 5
    // GiB file has high 1 and low 0x40000000. The high half comes first, so the pair can't be read
    // as one little-endian 64-bit number.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;  // reparse tag when FILE_ATTRIBUTE_REPARSE_POINT is set
    DWORD dwReserved1;
    // Holds one name without its folder; the caller must join it to the folder searched before
    // opening the file.
    WCHAR cFileName[MAX_PATH];
    // Room for an 8.3 name: 8 + 1 + 3 characters and a null take 13 of the 14 places. It is empty
    // when the file has no separate short name.
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel } GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    // Counts the names that lead to the same data, so deleting one name frees the data only when
    // no other is left. FinishNotedDelete applies the same rule with st.links <= 1 before it
    // removes store entries.
    DWORD nNumberOfLinks;
    // The two index halves identify a file only together with dwVolumeSerialNumber, as another
    // volume may use the same index.
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *PBY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

typedef enum _FILE_INFO_BY_HANDLE_CLASS {
    // The class passed to the by-handle calls decides which record the untyped buffer must hold,
    // here FILE_BASIC_INFO. A mismatch compiles without a warning because the buffer is an LPVOID.
    FileBasicInfo = 0,
    FileStandardInfo = 1,
    FileNameInfo = 2,
    FileRenameInfo = 3,
    FileDispositionInfo = 4,
    FileAllocationInfo = 5,
    FileEndOfFileInfo = 6,
    FileStreamInfo = 7,
    FileCompressionInfo = 8,
    FileAttributeTagInfo = 9,
    FileIdBothDirectoryInfo = 10,
    FileIdBothDirectoryRestartInfo = 11,
    FileIoPriorityHintInfo = 12,
    FileRemoteProtocolInfo = 13,
    FileFullDirectoryInfo = 14,
    FileFullDirectoryRestartInfo = 15,
    FileStorageInfo = 16,
    FileAlignmentInfo = 17,
    FileIdInfo = 18,
    MaximumFileInfoByHandleClass
} FILE_INFO_BY_HANDLE_CLASS;

typedef struct _FILE_BASIC_INFO {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    // Four 8-byte times and this DWORD make 36 bytes, which 8-byte alignment pads to 40. Pass
    // sizeof as the buffer size, not the sum of the fields.
    DWORD FileAttributes;
} FILE_BASIC_INFO, *PFILE_BASIC_INFO;

typedef struct _FILE_STANDARD_INFO {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    DWORD NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFO, *PFILE_STANDARD_INFO;

typedef struct _FILE_NAME_INFO {
    DWORD FileNameLength;  // bytes
    // The name runs on past the declared array and need not end in a null, so its end comes from
    // FileNameLength. "a.txt" has length 10 and needs 4 + 10 = 14 bytes.
    WCHAR FileName[1];
} FILE_NAME_INFO, *PFILE_NAME_INFO;

// FileRenameInfo: the handle (opened with DELETE) takes FileName, a full path or one relative to the
// current folder; RootDirectory must be null, and a stream's new name (":name") is not taken.
typedef struct _FILE_RENAME_INFO {
    // ReplaceIfExists covers just the first byte of Flags. Zero the record before setting it, or
    // the other three bytes keep stale bits that a reader of Flags would see.
    union {
        BOOLEAN ReplaceIfExists;
        DWORD Flags;
    };
    HANDLE RootDirectory;
    DWORD FileNameLength;  // bytes, without a terminating null
    // With 8-byte handles the name starts at offset 20: 4 bytes of union, 4 of padding, 8 of
    // handle and 4 of length. A 10-character path thus needs 20 + 20 = 40 bytes, more than sizeof
    // the record.
    WCHAR FileName[1];
} FILE_RENAME_INFO, *PFILE_RENAME_INFO;

typedef struct _FILE_DISPOSITION_INFO {
    // The value sets or clears a pending delete on the open file; the name goes when the handles
    // close, not at this call. The handle needs DELETE access.
    BOOLEAN DeleteFile;
} FILE_DISPOSITION_INFO, *PFILE_DISPOSITION_INFO;

typedef struct _FILE_END_OF_FILE_INFO {
    // An absolute size in bytes, so unlike SetEndOfFile the result doesn't depend on where the
    // file pointer stands.
    LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFO, *PFILE_END_OF_FILE_INFO;

typedef struct _FILE_ATTRIBUTE_TAG_INFO {
    DWORD FileAttributes;
    // Has a meaning only when FileAttributes contains FILE_ATTRIBUTE_REPARSE_POINT; test that bit
    // first.
    DWORD ReparseTag;
} FILE_ATTRIBUTE_TAG_INFO, *PFILE_ATTRIBUTE_TAG_INFO;

typedef struct _FILE_ID_128 {
    BYTE Identifier[16];
} FILE_ID_128, *PFILE_ID_128;

typedef struct _FILE_ID_INFO {
    // This serial is 64 bits wide, while the one in BY_HANDLE_FILE_INFORMATION is a DWORD. Compare
    // identities taken from the same kind of record.
    ULONGLONG VolumeSerialNumber;
    FILE_ID_128 FileId;
} FILE_ID_INFO, *PFILE_ID_INFO;

typedef enum _FILE_INFO_BY_NAME_CLASS {
    FileStatByNameInfo,
    FileStatLxByNameInfo,
    FileCaseSensitiveByNameInfo,
    // The value 3 comes from its position, so the entries above must stay even though
    // GetFileInformationByName doesn't serve them; removing one would renumber this class.
    FileStatBasicByNameInfo,
    MaximumFileInfoByNameClass
} FILE_INFO_BY_NAME_CLASS, *PFILE_INFO_BY_NAME_CLASS;

typedef struct _FILE_STAT_BASIC_INFORMATION {
    LARGE_INTEGER FileId;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG FileAttributes;
    ULONG ReparseTag;
    ULONG NumberOfLinks;
    ULONG DeviceType;
    ULONG DeviceCharacteristics;
    ULONG Reserved;
    LARGE_INTEGER VolumeSerialNumber;
    FILE_ID_128 FileId128;
} FILE_STAT_BASIC_INFORMATION, *PFILE_STAT_BASIC_INFORMATION;
#ifndef FILE_DEVICE_DISK
#define FILE_DEVICE_DISK 0x00000007
#endif

// ---- Files ---------------------------------------------------------------------------------
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// On a synchronous disk read, success with a count of 0 means end of file, so a loop that tests
// only the return value doesn't end.
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
// Moving beyond the end is allowed and doesn't grow the file by itself; a later write or
// SetEndOfFile does.
BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod);
// With lpDistanceToMoveHigh the two parts form one signed 64-bit distance, so its sign lies in the
// high part. Moving back 10 needs low -10 and high -1; with high 0 the same low part means forward
// 4294967286. On return the high part of the new position replaces the input.
DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod);
// Cuts or extends the file at the current pointer, so position the handle first.
BOOL WINAPI SetEndOfFile(HANDLE hFile);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
// A failure value of 0xFFFFFFFF can also be the low half of a real size, so the last error must
// settle which it is; GetFileSizeEx has no such ambiguity.
DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
DWORD WINAPI GetFileType(HANDLE hFile);
BOOL WINAPI GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                        LPFILETIME lpLastWriteTime);
BOOL WINAPI SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                        const FILETIME* lpLastWriteTime);
// Failure is 0xFFFFFFFF, which has the FILE_ATTRIBUTE_DIRECTORY bit set too. Test for failure
// before testing bits, or a missing file looks like a folder.
DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
// Replaces the settable attributes instead of adding to them. To add FILE_ATTRIBUTE_READONLY, read
// the current value and or the bit into it.
BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);
BOOL WINAPI GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                 LPVOID lpFileInformation);
// Without opening the file: one look at it, as GetFileAttributesExW takes. FileStatBasicByNameInfo
// only; a link answers for itself, never for its target.
BOOL WINAPI GetFileInformationByName(PCWSTR FileName, FILE_INFO_BY_NAME_CLASS FileInformationClass,
                                     PVOID FileInfoBuffer, ULONG FileInfoBufferSize);
BOOL WINAPI GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation);
BOOL WINAPI GetFileInformationByHandleEx(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                         LPVOID lpFileInformation, DWORD dwBufferSize);
BOOL WINAPI SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                       LPVOID lpFileInformation, DWORD dwBufferSize);
// Success returns the length without the null, a short buffer the size needed with it.
// \\?\C:\a.txt has 12 characters: a 12-character buffer gives 13, a 13-character one gives 12. A
// result not below cchFilePath therefore means that there is no usable path.
DWORD WINAPI GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath, DWORD dwFlags);
#define FILE_NAME_NORMALIZED 0x0
#define VOLUME_NAME_DOS 0x0

// ---- Native query subset -------------------------------------------------------------------
typedef struct _IO_STATUS_BLOCK {
    // Status and Pointer share storage, and Status covers just 4 bytes of it, so Pointer has no
    // meaning after a query has stored a status.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// These numbers don't match FILE_INFO_BY_HANDLE_CLASS: 4 is FileBasicInformation here but
// FileDispositionInfo there. Casting one enum to the other selects a different record.
typedef enum _FILE_INFORMATION_CLASS {
    FileDirectoryInformation = 1,
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileInternalInformation = 6,
    FileEaInformation = 7,
    FileAccessInformation = 8,
    FileNameInformation = 9,
    FileRenameInformation = 10,
    FileLinkInformation = 11,
    FileDispositionInformation = 13,
    FilePositionInformation = 14,
    FileModeInformation = 16,
    FileAllInformation = 18,
    FileAllocationInformation = 19,
    FileEndOfFileInformation = 20,
    FileNetworkOpenInformation = 34,
    FileAttributeTagInformation = 35,
} FILE_INFORMATION_CLASS;

typedef struct _FILE_BASIC_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;

typedef struct _FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;

typedef struct _FILE_INTERNAL_INFORMATION {
    LARGE_INTEGER IndexNumber;
} FILE_INTERNAL_INFORMATION, *PFILE_INTERNAL_INFORMATION;

typedef struct _FILE_ACCESS_INFORMATION {
    ACCESS_MASK AccessFlags;
} FILE_ACCESS_INFORMATION, *PFILE_ACCESS_INFORMATION;

typedef struct _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

typedef struct _FILE_NAME_INFORMATION {
    // Counted in bytes, so divide by sizeof(WCHAR) for characters.
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_NAME_INFORMATION, *PFILE_NAME_INFORMATION;

typedef struct _FILE_NETWORK_OPEN_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG FileAttributes;
} FILE_NETWORK_OPEN_INFORMATION, *PFILE_NETWORK_OPEN_INFORMATION;

typedef struct _FILE_ATTRIBUTE_TAG_INFORMATION {
    ULONG FileAttributes;
    ULONG ReparseTag;
} FILE_ATTRIBUTE_TAG_INFORMATION, *PFILE_ATTRIBUTE_TAG_INFORMATION;

// Cancels the synchronous operation the thread waits in (a held open); ERROR_NOT_FOUND when none.
BOOL WINAPI CancelSynchronousIo(HANDLE hThread);

// Returns a status, not a BOOL: success is 0 and errors are negative, so testing it like the Win32
// calls inverts the result.
NTSTATUS WINAPI NtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                       PVOID FileInformation, ULONG Length,
                                       FILE_INFORMATION_CLASS FileInformationClass);

// ---- Find ----------------------------------------------------------------------------------
HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
// FALSE with ERROR_NO_MORE_FILES is the normal end of a search; another error means that the
// listing is incomplete.
BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
// Find handles end here, not in CloseHandle.
BOOL WINAPI FindClose(HANDLE hFindFile);

// ---- Named streams ("name:stream", "name:stream:$DATA"; "name::$DATA" is the unnamed one) ---------
typedef enum _STREAM_INFO_LEVELS { FindStreamInfoStandard, FindStreamInfoMaxInfoLevel } STREAM_INFO_LEVELS;

typedef struct _WIN32_FIND_STREAM_DATA {
    LARGE_INTEGER StreamSize;
    WCHAR cStreamName[MAX_PATH + 36];  // ":name:$DATA", the unnamed stream "::$DATA"
} WIN32_FIND_STREAM_DATA, *PWIN32_FIND_STREAM_DATA;

// The streams of a file, the unnamed one first; closed with FindClose. ERROR_HANDLE_EOF when
// there is none (a folder) or no more.
HANDLE WINAPI FindFirstStreamW(LPCWSTR lpFileName, STREAM_INFO_LEVELS InfoLevel, LPVOID lpFindStreamData,
                               DWORD dwFlags);
BOOL WINAPI FindNextStreamW(HANDLE hFindStream, LPVOID lpFindStreamData);

// ---- Folders, delete, copy, move -----------------------------------------------------------
BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName);
BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);

#define COPY_FILE_FAIL_IF_EXISTS 0x00000001
#define COPY_FILE_RESTARTABLE 0x00000002
#define COPY_FILE_OPEN_SOURCE_FOR_WRITE 0x00000004
#define COPY_FILE_ALLOW_DECRYPTED_DESTINATION 0x00000008
#define COPY_FILE_COPY_SYMLINK 0x00000800
#define COPY_FILE_NO_BUFFERING 0x00001000
#define PROGRESS_CONTINUE 0
// Of the callback's results, CANCEL gives up and deletes the destination, STOP gives up but leaves
// it for a restart, and QUIET goes on copying without further callbacks.
#define PROGRESS_CANCEL 1
#define PROGRESS_STOP 2
#define PROGRESS_QUIET 3
#define CALLBACK_CHUNK_FINISHED 0x00000000
#define CALLBACK_STREAM_SWITCH 0x00000001
typedef DWORD(CALLBACK* LPPROGRESS_ROUTINE)(LARGE_INTEGER TotalFileSize, LARGE_INTEGER TotalBytesTransferred,
                                            LARGE_INTEGER StreamSize, LARGE_INTEGER StreamBytesTransferred,
                                            DWORD dwStreamNumber, DWORD dwCallbackReason, HANDLE hSourceFile,
                                            HANDLE hDestinationFile, LPVOID lpData);
BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
// pbCancel is looked at while the copy runs, so another thread can stop it by setting the flag;
// the variable must live until the call returns.
BOOL WINAPI CopyFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                        LPPROGRESS_ROUTINE lpProgressRoutine, LPVOID lpData, LPBOOL pbCancel,
                        DWORD dwCopyFlags);

#define MOVEFILE_REPLACE_EXISTING 0x00000001
// Across volumes a move becomes a copy followed by a delete, so it is no longer a single step and
// can leave the source behind.
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH 0x00000008
BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
#define REPLACEFILE_WRITE_THROUGH 0x00000001
#define REPLACEFILE_IGNORE_MERGE_ERRORS 0x00000002
#define REPLACEFILE_IGNORE_ACL_ERRORS 0x00000004
// The replacement takes the replaced file's name and keeps its attributes, creation time and
// security descriptor; with a backup name the replaced file moves there first.
BOOL WINAPI ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName, LPCWSTR lpBackupFileName,
                         DWORD dwReplaceFlags, LPVOID lpExclude, LPVOID lpReserved);

// ---- Path names ----------------------------------------------------------------------------
DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart);
// With uUnique 0 the call finds an unused name and creates an empty file to reserve it. With
// another value it just builds the name, which may already exist. The buffer takes no size
// argument and must hold MAX_PATH characters.
UINT WINAPI GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName);
DWORD WINAPI GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer);
DWORD WINAPI GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer);
DWORD WINAPI QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax);

// ---- Volumes -------------------------------------------------------------------------------
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001
#define FILE_CASE_PRESERVED_NAMES 0x00000002
#define FILE_UNICODE_ON_DISK 0x00000004
#define FILE_PERSISTENT_ACLS 0x00000008
#define FILE_SUPPORTS_SPARSE_FILES 0x00000040
#define FILE_SUPPORTS_REPARSE_POINTS 0x00000080
#define FILE_SUPPORTS_OBJECT_IDS 0x00010000
BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                PULARGE_INTEGER lpTotalNumberOfBytes,
                                PULARGE_INTEGER lpTotalNumberOfFreeBytes);
BOOL WINAPI GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                  LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                  LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                                  DWORD nFileSystemNameSize);
// A volume name has the form \\?\Volume{GUID}\: 11 + 36 + 2 = 49 characters, so the buffer needs
// 50 with the null.
HANDLE WINAPI FindFirstVolumeW(LPWSTR lpszVolumeName, DWORD cchBufferLength);
BOOL WINAPI FindNextVolumeW(HANDLE hFindVolume, LPWSTR lpszVolumeName, DWORD cchBufferLength);
// Volume searches have their own close call; FindClose is for file and stream searches.
BOOL WINAPI FindVolumeClose(HANDLE hFindVolume);
BOOL WINAPI GetVolumePathNamesForVolumeNameW(LPCWSTR lpszVolumeName, LPWCH lpszVolumePathNames,
                                             DWORD cchBufferLength, PDWORD lpcchReturnLength);
BOOL WINAPI GetVolumeNameForVolumeMountPointW(LPCWSTR lpszVolumeMountPoint, LPWSTR lpszVolumeName,
                                              DWORD cchBufferLength);
BOOL WINAPI GetVolumePathNameW(LPCWSTR lpszFileName, LPWSTR lpszVolumePathName, DWORD cchBufferLength);

// ---- Device control: reparse points, sparse files, object ids ------------------------------
#define FSCTL_GET_OBJECT_ID 0x0009009C
#define FSCTL_SET_REPARSE_POINT 0x000900A4
#define FSCTL_GET_REPARSE_POINT 0x000900A8
#define FSCTL_DELETE_REPARSE_POINT 0x000900AC
#define FSCTL_CREATE_OR_GET_OBJECT_ID 0x000900C0
#define FSCTL_SET_SPARSE 0x000900C4
#define FSCTL_DUPLICATE_EXTENTS_TO_FILE 0x00098344

#define IO_REPARSE_TAG_MOUNT_POINT 0xA0000003L
#define IO_REPARSE_TAG_SYMLINK 0xA000000CL
#define IsReparseTagMicrosoft(tag) (((tag)&0x80000000) != 0)
// Both tags above begin with hex A, which is 8 + 2, so they pass this test and the Microsoft one.
// A surrogate tag marks a file that stands for another name.
#define IsReparseTagNameSurrogate(tag) (((tag)&0x20000000) != 0)
#define SYMLINK_FLAG_RELATIVE 0x00000001
// The limit covers header and data together, so the data behind the 8-byte header can take at most
// 16384 - 8 = 16376 bytes.
#define MAXIMUM_REPARSE_DATA_BUFFER_SIZE (16 * 1024)
#define REPARSE_DATA_BUFFER_HEADER_SIZE 8
#define REPARSE_GUID_DATA_BUFFER_HEADER_SIZE 24

typedef struct _REPARSE_DATA_BUFFER {
    ULONG ReparseTag;
    USHORT ReparseDataLength;
    USHORT Reserved;
    union {
        struct {
            USHORT SubstituteNameOffset;  // bytes into PathBuffer
            USHORT SubstituteNameLength;
            USHORT PrintNameOffset;
            USHORT PrintNameLength;
            // This field moves PathBuffer to offset 20, while the mount-point form has it at 16.
            // Choose the union member by ReparseTag, or names are read 4 bytes off.
            ULONG Flags;
            WCHAR PathBuffer[1];
        } SymbolicLinkReparseBuffer;
        struct {
            USHORT SubstituteNameOffset;
            USHORT SubstituteNameLength;
            USHORT PrintNameOffset;
            USHORT PrintNameLength;
            WCHAR PathBuffer[1];
        } MountPointReparseBuffer;
        struct {
            UCHAR DataBuffer[1];
        } GenericReparseBuffer;
    };
} REPARSE_DATA_BUFFER, *PREPARSE_DATA_BUFFER;

typedef struct _REPARSE_GUID_DATA_BUFFER {
    DWORD ReparseTag;
    WORD ReparseDataLength;
    WORD Reserved;
    // Tags without the Microsoft bit use this form. The GUID tells their owners apart and makes
    // the header 8 + 16 = 24 bytes.
    GUID ReparseGuid;
    struct {
        BYTE DataBuffer[1];
    } GenericReparseBuffer;
} REPARSE_GUID_DATA_BUFFER, *PREPARSE_GUID_DATA_BUFFER;

typedef struct _FILE_OBJECTID_BUFFER {
    BYTE ObjectId[16];
    union {
        struct {
            BYTE BirthVolumeId[16];
            BYTE BirthObjectId[16];
            BYTE DomainId[16];
        };
        // Overlays the three 16-byte ids as one block of 48 bytes.
        BYTE ExtendedInfo[48];
    };
} FILE_OBJECTID_BUFFER, *PFILE_OBJECTID_BUFFER;

typedef struct _FILE_SET_SPARSE_BUFFER {
    BOOLEAN SetSparse;
} FILE_SET_SPARSE_BUFFER, *PFILE_SET_SPARSE_BUFFER;

typedef struct _DUPLICATE_EXTENTS_DATA {
    // This is the source file; the control call itself goes to the target's handle.
    HANDLE FileHandle;
    LARGE_INTEGER SourceFileOffset;
    LARGE_INTEGER TargetFileOffset;
    LARGE_INTEGER ByteCount;
} DUPLICATE_EXTENTS_DATA, *PDUPLICATE_EXTENTS_DATA;

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);

#define SYMBOLIC_LINK_FLAG_DIRECTORY 0x1
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
// Returns a one-byte BOOLEAN, so test for nonzero. The target need not exist, which is why the
// caller must say through dwFlags whether it is a folder.
BOOLEAN WINAPI CreateSymbolicLinkW(LPCWSTR lpSymlinkFileName, LPCWSTR lpTargetFileName, DWORD dwFlags);

// ---- Private profile (INI) files -----------------------------------------------------------
DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
// The result is unsigned: a stored -1 comes back as 4294967295 unless the caller casts it to INT.
UINT WINAPI GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName);
// The names come back one after another, each with its null, and an extra null ends the list. A
// return of nSize - 2 signals that the buffer cut it short.
DWORD WINAPI GetPrivateProfileSectionNamesW(LPWSTR lpszReturnBuffer, DWORD nSize, LPCWSTR lpFileName);
DWORD WINAPI GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize,
                                       LPCWSTR lpFileName);
BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                       LPCWSTR lpFileName);
// Not a Win32 call: several values of one file set together. The file is left as the same
// WritePrivateProfileStringW calls in this order would leave it, replaced once instead of once
// per value. A null key deletes its section, a null string its key.
struct PROFILE_VALUE_W {
    // The record holds plain pointers and owns no text, so the strings must outlive the call that
    // receives it.
    LPCWSTR lpAppName;
    LPCWSTR lpKeyName;
    LPCWSTR lpString;
};
// Order matters: deleting section S and then setting S/x leaves S with x alone, while the reverse
// order leaves no S.
BOOL WINAPI WritePrivateProfileValuesW(const PROFILE_VALUE_W* pValues, DWORD nValues, LPCWSTR lpFileName);

// ---- C runtime wide file functions -----------------------------------------------------------
// Streams opened here carry the Windows text/binary rules (CRLF translation in text mode,
// "ccs=UTF-8"/"ccs=UTF-16LE" encodings); fread/fwrite/fclose work on them as usual.
FILE* _wfopen(const WCHAR* filename, const WCHAR* mode);
// WCHAR overloads of the wide-character stream functions (the host's versions take wchar_t).
WCHAR* fgetws(WCHAR* str, int numChars, FILE* stream);
// Adds no line end of its own; a \n in the text becomes CRLF when the stream is in text mode.
int fputws(const WCHAR* str, FILE* stream);
