// FormatMessageW and the English system message texts: Win32 codes, the network (NERR) range,
// COM HRESULTs, the NTSTATUS texts reached through ntdll.dll's message table and the event
// message files of the platform's own event sources. Texts are kept
// without their final line break; FORMAT_MESSAGE_FROM_SYSTEM returns them ending in "\r\n".
#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/internal.h"
#include "core/kernel.h"
#include "core/internal.h"
#include "core/text.h"

namespace {

// One row of a message table. The text is a literal with static lifetime, so Find can hand out the
// pointer without copying, and the row type stays simple enough for the tables to be built and
// checked at compile time.
struct Message {
    DWORD id;
    const char16_t* text;
};

// Win32 codes (including RPC and directory-service codes in the same space) and NERR codes.
constexpr Message kSystemMessages[] = {
    {0, u"The operation completed successfully."},
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {4, u"The system cannot open the file."},
    {5, u"Access is denied."},
    {6, u"The handle is invalid."},
    {7, u"The storage control blocks were destroyed."},
    {8, u"Not enough memory resources are available to process this command."},
    {9, u"The storage control block address is invalid."},
    {10, u"The environment is incorrect."},
    {11, u"An attempt was made to load a program with an incorrect format."},
    {12, u"The access code is invalid."},
    {13, u"The data is invalid."},
    {14, u"Not enough memory resources are available to complete this operation."},
    {15, u"The system cannot find the drive specified."},
    {16, u"The directory cannot be removed."},
    {17, u"The system cannot move the file to a different disk drive."},
    {18, u"There are no more files."},
    {19, u"The media is write protected."},
    {20, u"The system cannot find the device specified."},
    {21, u"The device is not ready."},
    {22, u"The device does not recognize the command."},
    {23, u"Data error (cyclic redundancy check)."},
    {24, u"The program issued a command but the command length is incorrect."},
    {25, u"The drive cannot locate a specific area or track on the disk."},
    {26, u"The specified disk or diskette cannot be accessed."},
    {27, u"The drive cannot find the sector requested."},
    {29, u"The system cannot write to the specified device."},
    {30, u"The system cannot read from the specified device."},
    {31, u"A device attached to the system is not functioning."},
    {32, u"The process cannot access the file because it is being used by another process."},
    {33, u"The process cannot access the file because another process has locked a portion of the file."},
    {34, u"The wrong diskette is in the drive.\r\nInsert %2 (Volume Serial Number: %3) into drive %1."},
    {36, u"Too many files opened for sharing."},
    {38, u"Reached the end of the file."},
    {39, u"The disk is full."},
    {50, u"The request is not supported."},
    {51,
     u"Windows cannot find the network path. Verify that the network path is correct and the destination "
     u"computer is not busy or turned off. If Windows still cannot find the network path, contact your "
     u"network "
     u"administrator."},
    {52,
     u"You were not connected because a duplicate name exists on the network. If joining a domain, go to "
     u"System "
     u"in Control Panel to change the computer name and try again. If joining a workgroup, choose another "
     u"workgroup name."},
    {53, u"The network path was not found."},
    {54, u"The network is busy."},
    {55, u"The specified network resource or device is no longer available."},
    {56, u"The network BIOS command limit has been reached."},
    {57, u"A network adapter hardware error occurred."},
    {58, u"The specified server cannot perform the requested operation."},
    {59, u"An unexpected network error occurred."},
    {60, u"The remote adapter is not compatible."},
    {64, u"The specified network name is no longer available."},
    {65, u"Network access is denied."},
    {66, u"The network resource type is not correct."},
    {67, u"The network name cannot be found."},
    {68, u"The name limit for the local computer network adapter card was exceeded."},
    {69, u"The network BIOS session limit was exceeded."},
    {70, u"The remote server has been paused or is in the process of being started."},
    {71,
     u"No more connections can be made to this remote computer at this time because there are already as "
     u"many "
     u"connections as the computer can accept."},
    {80, u"The file exists."},
    {82, u"The directory or file cannot be created."},
    {84, u"Storage to process this request is not available."},
    {85, u"The local device name is already in use."},
    {86, u"The specified network password is not correct."},
    {87, u"The parameter is incorrect."},
    {88, u"A write fault occurred on the network."},
    {89, u"The system cannot start another process at this time."},
    {100, u"Cannot create another system semaphore."},
    {105, u"The previous ownership of this semaphore has ended."},
    {108, u"The disk is in use or locked by another process."},
    {109, u"The pipe has been ended."},
    {110, u"The system cannot open the device or file specified."},
    {111, u"The file name is too long."},
    {112, u"There is not enough space on the disk."},
    {113, u"No more internal file identifiers available."},
    {114, u"The target internal file identifier is incorrect."},
    {117, u"The IOCTL call made by the application program is not correct."},
    {119, u"The system does not support the command requested."},
    {120, u"This function is not supported on this system."},
    {121, u"The semaphore timeout period has expired."},
    {122, u"The data area passed to a system call is too small."},
    {123, u"The filename, directory name, or volume label syntax is incorrect."},
    {124, u"The system call level is not correct."},
    {125, u"The disk has no volume label."},
    {126, u"The specified module could not be found."},
    {127, u"The specified procedure could not be found."},
    {128, u"There are no child processes to wait for."},
    {129, u"The %1 application cannot be run in Win32 mode."},
    {131, u"An attempt was made to move the file pointer before the beginning of the file."},
    {132, u"The file pointer cannot be set on the specified device or file."},
    {144, u"The directory is not a subdirectory of the root directory."},
    {145, u"The directory is not empty."},
    {146, u"The path specified is being used in a substitute."},
    {147, u"Not enough resources are available to process this command."},
    {148, u"The path specified cannot be used at this time."},
    {155, u"Cannot create another thread."},
    {156, u"The recipient process has refused the signal."},
    {157, u"The segment is already discarded and cannot be locked."},
    {158, u"The segment is already unlocked."},
    {159, u"The address for the thread ID is not correct."},
    {160, u"One or more arguments are not correct."},
    {161, u"The specified path is invalid."},
    {162, u"A signal is already pending."},
    {164, u"No more threads can be created in the system."},
    {167, u"Unable to lock a region of a file."},
    {170, u"The requested resource is in use."},
    {173, u"A lock request was not outstanding for the supplied cancel region."},
    {174, u"The file system does not support atomic changes to the lock type."},
    {180, u"The system detected a segment number that was not correct."},
    {182, u"The operating system cannot run %1."},
    {183, u"Cannot create a file when that file already exists."},
    {186, u"The flag passed is not correct."},
    {187, u"The specified system semaphore name was not found."},
    {191, u"Cannot run %1 in Win32 mode."},
    {193, u"%1 is not a valid Win32 application."},
    {203, u"The system could not find the environment option that was entered."},
    {205, u"No process in the command subtree has a signal handler."},
    {206, u"The filename or extension is too long."},
    {208,
     u"The global filename characters, * or ?, are entered incorrectly or too many global filename "
     u"characters "
     u"are specified."},
    {212, u"The segment is locked and cannot be reallocated."},
    {214, u"Too many dynamic-link modules are attached to this program or dynamic-link module."},
    {215, u"Cannot nest calls to LoadModule."},
    {216,
     u"This version of %1 is not compatible with the version of Windows you're running. Check your "
     u"computer's "
     u"system information and then contact the software publisher."},
    {220, u"This file is checked out or locked for editing by another user."},
    {221, u"The file must be checked out before saving changes."},
    {222, u"The file type being saved or retrieved has been blocked."},
    {223, u"The file size exceeds the limit allowed and cannot be saved."},
    {225,
     u"Operation did not complete successfully because the file contains a virus or potentially unwanted "
     u"software."},
    {229, u"The pipe is local."},
    {230, u"The pipe state is invalid."},
    {231, u"All pipe instances are busy."},
    {232, u"The pipe is being closed."},
    {233, u"No process is on the other end of the pipe."},
    {234, u"More data is available."},
    {240, u"The session was canceled."},
    {254, u"The specified extended attribute name was invalid."},
    {255, u"The extended attributes are inconsistent."},
    {258, u"The wait operation timed out."},
    {259, u"No more data is available."},
    {266, u"The copy functions cannot be used."},
    {267, u"The directory name is invalid."},
    {275, u"The extended attributes did not fit in the buffer."},
    {276, u"The extended attribute file on the mounted file system is corrupt."},
    {277, u"The extended attribute table file is full."},
    {278, u"The specified extended attribute handle is invalid."},
    {282, u"The mounted file system does not support extended attributes."},
    {288, u"Attempt to release mutex not owned by caller."},
    {298, u"Too many posts were made to a semaphore."},
    {299, u"Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {300, u"The oplock request is denied."},
    {301, u"An invalid oplock acknowledgment was received by the system."},
    {302, u"The volume is too fragmented to complete this operation."},
    {303, u"The file cannot be opened because it is in the process of being deleted."},
    {317, u"The system cannot find message text for message number 0x%1 in the message file for %2."},
    {376, u"The file is not a cloud file."},
    {402, u"The process is already in background processing mode."},
    {433, u"A device which does not exist was specified."},
    {487, u"Attempt to access invalid address."},
    {534, u"Arithmetic result exceeded 32 bits."},
    {535, u"There is a process on other end of the pipe."},
    {536, u"Waiting for a process to open the other end of the pipe."},
    {735, u"The wait was satisfied by an abandoned mutex."},
    {740, u"The requested operation requires elevation."},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, u"Overlapped I/O event is not in a signaled state."},
    {997, u"Overlapped I/O operation is in progress."},
    {998, u"Invalid access to memory location."},
    {999, u"Error performing inpage operation."},
    {1001, u"Recursion too deep; the stack overflowed."},
    {1002, u"The window cannot act on the sent message."},
    {1003, u"Cannot complete this function."},
    {1004, u"Invalid flags."},
    {1005,
     u"The volume does not contain a recognized file system.\r\nPlease make sure that all required file "
     u"system "
     u"drivers are loaded and that the volume is not corrupted."},
    {1006, u"The volume for a file has been externally altered so that the opened file is no longer valid."},
    {1008, u"An attempt was made to reference a token that does not exist."},
    {1009, u"The configuration registry database is corrupt."},
    {1010, u"The configuration registry key is invalid."},
    {1011, u"The configuration registry key could not be opened."},
    {1012, u"The configuration registry key could not be read."},
    {1013, u"The configuration registry key could not be written."},
    {1014,
     u"One of the files in the registry database had to be recovered by use of a log or alternate copy. The "
     u"recovery was successful."},
    {1015,
     u"The registry is corrupted. The structure of one of the files containing registry data is corrupted, "
     u"or "
     u"the system's memory image of the file is corrupted, or the file could not be recovered because the "
     u"alternate copy or log was absent or corrupted."},
    {1016,
     u"An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or "
     u"write out, or flush, one of the files that contain the system's image of the registry."},
    {1017,
     u"The system has attempted to load or restore a file into the registry, but the specified file is not "
     u"in "
     u"a registry file format."},
    {1018, u"Illegal operation attempted on a registry key that has been marked for deletion."},
    {1019, u"System could not allocate the required space in a registry log."},
    {1020, u"Cannot create a symbolic link in a registry key that already has subkeys or values."},
    {1021, u"Cannot create a stable subkey under a volatile parent key."},
    {1022,
     u"A notify change request is being completed and the information is not being returned in the caller's "
     u"buffer. The caller now needs to enumerate the files to find the changes."},
    {1051, u"A stop control has been sent to a service that other running services are dependent on."},
    {1052, u"The requested control is not valid for this service."},
    {1053, u"The service did not respond to the start or control request in a timely fashion."},
    {1054, u"A thread could not be created for the service."},
    {1055, u"The service database is locked."},
    {1056, u"An instance of the service is already running."},
    {1057,
     u"The account name is invalid or does not exist, or the password is invalid for the account name "
     u"specified."},
    {1058,
     u"The service cannot be started, either because it is disabled or because it has no enabled devices "
     u"associated with it."},
    {1059, u"Circular service dependency was specified."},
    {1060, u"The specified service does not exist as an installed service."},
    {1061, u"The service cannot accept control messages at this time."},
    {1062, u"The service has not been started."},
    {1063, u"The service process could not connect to the service controller."},
    {1064, u"An exception occurred in the service when handling the control request."},
    {1065, u"The database specified does not exist."},
    {1066, u"The service has returned a service-specific error code."},
    {1067, u"The process terminated unexpectedly."},
    {1068, u"The dependency service or group failed to start."},
    {1069, u"The service did not start due to a logon failure."},
    {1070, u"After starting, the service hung in a start-pending state."},
    {1071, u"The specified service database lock is invalid."},
    {1072, u"The specified service has been marked for deletion."},
    {1073, u"The specified service already exists."},
    {1074, u"The system is currently running with the last-known-good configuration."},
    {1075, u"The dependency service does not exist or has been marked for deletion."},
    {1076, u"The current boot has already been accepted for use as the last-known-good control set."},
    {1077, u"No attempts to start the service have been made since the last boot."},
    {1078, u"The name is already in use as either a service name or a service display name."},
    {1079,
     u"The account specified for this service is different from the account specified for other services "
     u"running in the same process."},
    {1083,
     u"The executable program that this service is configured to run in does not implement the service."},
    {1084, u"This service cannot be started in Safe Mode"},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page."},
    {1114, u"A dynamic link library (DLL) initialization routine failed."},
    {1115, u"A system shutdown is in progress."},
    {1150, u"The specified program requires a newer version of Windows."},
    {1157, u"One of the library files needed to run this application cannot be found."},
    {1158,
     u"The current process has used all of its system allowance of handles for Window Manager objects."},
    {1167, u"The device is not connected."},
    {1168, u"Element not found."},
    {1169, u"There was no match for the specified key in the index."},
    {1170, u"The property set specified does not exist on the object."},
    {1200, u"The specified device name is invalid."},
    {1201, u"The device is not currently connected but it is a remembered connection."},
    {1203,
     u"The network path was either typed incorrectly, does not exist, or the network provider is not "
     u"currently "
     u"available. Please try retyping the path or contact your network administrator."},
    {1208, u"An extended error has occurred."},
    {1222, u"The network is not present or not started."},
    {1223, u"The operation was canceled by the user."},
    {1231,
     u"The network location cannot be reached. For information about network troubleshooting, see Windows "
     u"Help."},
    {1232,
     u"The network location cannot be reached. For information about network troubleshooting, see Windows "
     u"Help."},
    {1237, u"The operation could not be completed. A retry should be performed."},
    {1242, u"The service is already registered."},
    {1243, u"The specified service does not exist."},
    {1244, u"The operation being requested was not performed because the user has not been authenticated."},
    {1245,
     u"The operation being requested was not performed because the user has not logged on to the network. "
     u"The "
     u"specified service does not exist."},
    {1247,
     u"An attempt was made to perform an initialization operation when initialization has already been "
     u"completed."},
    {1253, u"The specified user does not have a valid profile."},
    {1287, u"Insufficient information exists to identify the cause of failure."},
    {1300, u"Not all privileges or groups referenced are assigned to the caller."},
    {1301, u"Some mapping between account names and security IDs was not done."},
    {1302, u"No system quota limits are specifically set for this account."},
    {1303, u"No encryption key is available. A well-known encryption key was returned."},
    {1307, u"This security ID may not be assigned as the owner of this object."},
    {1308, u"This security ID may not be assigned as the primary group of an object."},
    {1309,
     u"An attempt has been made to operate on an impersonation token by a thread that is not currently "
     u"impersonating a client."},
    {1310, u"The group may not be disabled."},
    {1311, u"There are currently no logon servers available to service the logon request."},
    {1312, u"A specified logon session does not exist. It may already have been terminated."},
    {1313, u"A specified privilege does not exist."},
    {1314, u"A required privilege is not held by the client."},
    {1315, u"The name provided is not a properly formed account name."},
    {1316, u"The specified account already exists."},
    {1317, u"The specified account does not exist."},
    {1318, u"The specified group already exists."},
    {1319, u"The specified group does not exist."},
    {1320,
     u"Either the specified user account is already a member of the specified group, or the specified group "
     u"cannot be deleted because it contains a member."},
    {1321, u"The specified user account is not a member of the specified group account."},
    {1323, u"Unable to update the password. The value provided as the current password is incorrect."},
    {1326, u"The user name or password is incorrect."},
    {1327,
     u"Account restrictions are preventing this user from signing in. For example: blank passwords aren't "
     u"allowed, sign-in times are limited, or a policy restriction has been enforced."},
    {1331, u"This user can't sign in because this account is currently disabled."},
    {1332, u"No mapping between account names and security IDs was done."},
    {1336, u"The access control list (ACL) structure is invalid."},
    {1337, u"The security ID structure is invalid."},
    {1338, u"The security descriptor structure is invalid."},
    {1340, u"The inherited access control list (ACL) or access control entry (ACE) could not be built."},
    {1341, u"The server is currently disabled."},
    {1343, u"The value provided was an invalid value for an identifier authority."},
    {1344, u"No more memory is available for security information updates."},
    {1345,
     u"The specified attributes are invalid, or incompatible with the attributes for the group as a whole."},
    {1346,
     u"Either a required impersonation level was not provided, or the provided impersonation level is "
     u"invalid."},
    {1347, u"Cannot open an anonymous level security token."},
    {1348, u"The validation information class requested was invalid."},
    {1349, u"The type of the token is inappropriate for its attempted use."},
    {1350, u"Unable to perform a security operation on an object that has no associated security."},
    {1351,
     u"Configuration information could not be read from the domain controller, either because the machine is "
     u"unavailable, or access has been denied."},
    {1352,
     u"The security account manager (SAM) or local security authority (LSA) server was in the wrong state to "
     u"perform the security operation."},
    {1353, u"The domain was in the wrong state to perform the security operation."},
    {1354, u"This operation is only allowed for the Primary Domain Controller of the domain."},
    {1355, u"The specified domain either does not exist or could not be contacted."},
    {1356, u"The specified domain already exists."},
    {1357, u"An attempt was made to exceed the limit on the number of domains per server."},
    {1358,
     u"Unable to complete the requested operation because of either a catastrophic media failure or a data "
     u"structure corruption on the disk."},
    {1359, u"An internal error occurred."},
    {1360,
     u"Generic access types were contained in an access mask which should already be mapped to nongeneric "
     u"types."},
    {1361, u"A security descriptor is not in the right format (absolute or self-relative)."},
    {1362,
     u"The requested action is restricted for use by logon processes only. The calling process has not "
     u"registered as a logon process."},
    {1363, u"Cannot start a new logon session with an ID that is already in use."},
    {1364, u"A specified authentication package is unknown."},
    {1365, u"The logon session is not in a state that is consistent with the requested operation."},
    {1366, u"The logon session ID is already in use."},
    {1367, u"A logon request contained an invalid logon type value."},
    {1368, u"Unable to impersonate using a named pipe until data has been read from that pipe."},
    {1371, u"Cannot perform this operation on built-in accounts."},
    {1376, u"The specified local group does not exist."},
    {1377, u"The specified account name is not a member of the group."},
    {1378, u"The specified account name is already a member of the group."},
    {1379, u"The specified local group already exists."},
    {1380, u"Logon failure: the user has not been granted the requested logon type at this computer."},
    {1387,
     u"A new member could not be added to or removed from the local group because the member does not "
     u"exist."},
    {1388,
     u"A new member could not be added to a local group because the member has the wrong account type."},
    {1392, u"The file or directory is corrupted and unreadable."},
    {1393, u"The disk structure is corrupted and unreadable."},
    {1400, u"Invalid window handle."},
    {1411, u"Class does not exist."},
    {1413, u"Invalid index."},
    {1444, u"An invalid thread identifier was specified."},
    {1450, u"Insufficient system resources exist to complete the requested service."},
    {1460, u"This operation returned because the timeout period expired."},
    {1500, u"The event log file is corrupted."},
    {1501, u"No event log file could be opened, so the event logging service did not start."},
    {1502, u"The event log file is full."},
    {1629, u"Data supplied is of wrong type."},
    {1702, u"The binding handle is invalid."},
    {1717, u"The interface is unknown."},
    {1722, u"The RPC server is unavailable."},
    {1723, u"The RPC server is too busy to complete this operation."},
    {1725, u"There is no remote procedure call active in this thread."},
    {1726, u"The remote procedure call failed."},
    {1784, u"The supplied user buffer is not valid for the requested operation."},
    {1804, u"The specified datatype is invalid."},
    {1812, u"The specified image file did not contain a resource section."},
    {1813, u"The specified resource type cannot be found in the image file."},
    {1814, u"The specified resource name cannot be found in the image file."},
    {1815, u"The specified resource language ID cannot be found in the image file."},
    {1920, u"The file cannot be accessed by the system."},
    {1921, u"The name of the file cannot be resolved by the system."},
    // Network (NERR) codes.
    {2102, u"The workstation driver is not installed."},
    {2103, u"The server could not be located."},
    {2104, u"An internal error occurred. The network cannot access a shared memory segment."},
    {2105, u"A network resource shortage occurred."},
    {2106, u"This operation is not supported on workstations."},
    {2107, u"The device is not connected."},
    {2114, u"The Server service is not started."},
    {2115, u"The queue is empty."},
    {2116, u"The device or directory does not exist."},
    {2117, u"The operation is invalid on a redirected resource."},
    {2118, u"The name has already been shared."},
    {2119, u"The server is currently out of the requested resource."},
    {2121, u"Requested addition of items exceeds the maximum allowed."},
    {2122, u"The Peer service supports only two simultaneous users."},
    {2123, u"The API return buffer is too small."},
    {2127, u"A remote API error occurred."},
    {2131, u"An error occurred when opening or reading the configuration file."},
    {2136, u"A general network error occurred."},
    {2137,
     u"The Workstation service is in an inconsistent state. Restart the computer before restarting the "
     u"Workstation service."},
    {2138, u"The Workstation service has not been started."},
    {2139, u"The requested information is not available."},
    {2140, u"An internal Windows error occurred."},
    {2141, u"The server is not configured for transactions."},
    {2142, u"The requested API is not supported on the remote server."},
    {2143, u"The event name is invalid."},
    {2144, u"The computer name already exists on the network. Change it and restart the computer."},
    {2146, u"The specified component could not be found in the configuration information."},
    {2147, u"The specified parameter could not be found in the configuration information."},
    {2149, u"A line in the configuration file is too long."},
    {2150, u"The printer does not exist."},
    {2151, u"The print job does not exist."},
    {2152, u"The printer destination cannot be found."},
    {2153, u"The printer destination already exists."},
    {2154, u"The printer queue already exists."},
    {2155, u"No more printers can be added."},
    {2156, u"No more print jobs can be added."},
    {2157, u"No more printer destinations can be added."},
    {2158, u"This printer destination is idle and cannot accept control operations."},
    {2159, u"This printer destination request contains an invalid control function."},
    {2160, u"The print processor is not responding."},
    {2161, u"The spooler is not running."},
    {2180, u"The service database is locked."},
    {2181, u"The service table is full."},
    {2182, u"The requested service has already been started."},
    {2183, u"The service does not respond to control actions."},
    {2184, u"The service has not been started."},
    {2185, u"The service name is invalid."},
    {2186, u"The service is not responding to the control function."},
    {2187, u"The service control is busy."},
    {2188, u"The configuration file contains an invalid service program name."},
    {2189, u"The service could not be controlled in its present state."},
    {2190, u"The service ended abnormally."},
    {2191, u"The requested pause, continue, or stop is not valid for this service."},
    {2200, u"This workstation is already logged on to the local-area network."},
    {2201, u"The workstation is not logged on to the local-area network."},
    {2202, u"The user name or group name parameter is invalid."},
    {2203, u"The password parameter is invalid."},
    {2205, u"The logon processor did not add the message alias."},
    {2207, u"The logoff processor did not delete the message alias."},
    {2209, u"Network logons are paused."},
    {2210, u"A centralized logon-server conflict occurred."},
    {2211, u"The server is configured without a valid user path."},
    {2212, u"An error occurred while loading or running the logon script."},
    {2214, u"The logon server was not specified. Your computer will be logged on as STANDALONE."},
    {2215, u"The logon server could not be found."},
    {2216, u"There is already a logon domain for this computer."},
    {2217, u"The logon server could not validate the logon."},
    {2219, u"The security database could not be found."},
    {2220, u"The group name could not be found."},
    {2221, u"The user name could not be found."},
    {2222, u"The resource name could not be found."},
    {2223, u"The group already exists."},
    {2224, u"The account already exists."},
    {2225, u"The resource permission list already exists."},
    {2226, u"This operation is only allowed on the primary domain controller of the domain."},
    {2227, u"The security database has not been started."},
    {2228, u"There are too many names in the user accounts database."},
    {2229, u"A disk I/O failure occurred."},
    {2230, u"The limit of 64 entries per resource was exceeded."},
    {2231, u"Deleting a user with a session is not allowed."},
    {2232, u"The parent directory could not be located."},
    {2233, u"Unable to add to the security database session cache segment."},
    {2234, u"This operation is not allowed on this special group."},
    {2235, u"This user is not cached in user accounts database session cache."},
    {2236, u"The user already belongs to this group."},
    {2237, u"The user does not belong to this group."},
    {2238, u"This user account is undefined."},
    {2239, u"This user account has expired."},
    {2240, u"The user is not allowed to log on from this workstation."},
    {2241, u"The user is not allowed to log on at this time."},
    {2242, u"The password of this user has expired."},
    {2243, u"The password of this user cannot change."},
    {2244, u"This password cannot be used now."},
    {2245,
     u"The password does not meet the password policy requirements. Check the minimum password length, "
     u"password complexity and password history requirements."},
    {2246, u"The password of this user is too recent to change."},
    {2247, u"The security database is corrupted."},
    {2248, u"No updates are necessary to this replicant network/local security database."},
    {2249, u"This replicant database is outdated; synchronization is required."},
    {2250, u"The network connection could not be found."},
    {2251, u"This asg_type is invalid."},
    {2252, u"This device is currently being shared."},
    {2253, u"The user name may not be same as computer name."},
    {2270,
     u"The computer name could not be added as a message alias. The name may already exist on the network."},
    {2271, u"The Messenger service is already started."},
    {2272, u"The Messenger service failed to start."},
    {2273, u"The message alias could not be found on the network."},
    {2274, u"This message alias has already been forwarded."},
    {2275, u"This message alias has been added but is still forwarded."},
    {2276, u"This message alias already exists locally."},
    {2277, u"The maximum number of added message aliases has been exceeded."},
    {2278, u"The computer name could not be deleted."},
    {2279, u"Messages cannot be forwarded back to the same workstation."},
    {2280, u"An error occurred in the domain message processor."},
    {2281, u"The message was sent, but the recipient has paused the Messenger service."},
    {2282, u"The message was sent but not received."},
    {2283, u"The message alias is currently in use. Try again later."},
    {2284, u"The Messenger service has not been started."},
    {2285, u"The name is not on the local computer."},
    {2286, u"The forwarded message alias could not be found on the network."},
    {2287, u"The message alias table on the remote station is full."},
    {2288, u"Messages for this alias are not currently being forwarded."},
    {2289, u"The broadcast message was truncated."},
    {2294, u"This is an invalid device name."},
    {2295, u"A write fault occurred."},
    {2297, u"A duplicate message alias exists on the network."},
    {2299, u"The message alias was not successfully deleted from all networks."},
    {2300, u"This operation is not supported on computers with multiple networks."},
    {2310, u"This shared resource does not exist."},
    {2311, u"This device is not shared."},
    {2312, u"A session does not exist with that computer name."},
    {2314, u"There is not an open file with that identification number."},
    {2315, u"A failure occurred when executing a remote administration command."},
    {2316, u"A failure occurred when opening a remote temporary file."},
    {2317, u"The data returned from a remote administration command has been truncated to 64K."},
    {2318, u"This device cannot be shared as both a spooled and a non-spooled resource."},
    {2319, u"The information in the list of servers may be incorrect."},
    {2320, u"The computer is not active in this domain."},
    {2321, u"The share must be removed from the Distributed File System before it can be deleted."},
    {2331, u"The operation is invalid for this device."},
    {2332, u"This device cannot be shared."},
    {2333, u"This device was not open."},
    {2334, u"This device name list is invalid."},
    {2335, u"The queue priority is invalid."},
    {2337, u"There are no shared communication devices."},
    {2338, u"The queue you specified does not exist."},
    {2340, u"This list of devices is invalid."},
    {2341, u"The requested device is invalid."},
    {2342, u"This device is already in use by the spooler."},
    {2343, u"This device is already in use as a communication device."},
    {2351, u"This computer name is invalid."},
    {2354, u"The string and prefix specified are too long."},
    {2356, u"This path component is invalid."},
    {2357, u"Could not determine the type of input."},
    {2362, u"The buffer for types is not big enough."},
    {2370, u"Profile files cannot exceed 64K."},
    {2371, u"The start offset is out of range."},
    {2372, u"The system cannot delete current connections to network resources."},
    {2373, u"The system was unable to parse the command line in this file."},
    {2374, u"An error occurred while loading the profile file."},
    {2377, u"Log file %1 is full."},
    {2378, u"This log file has changed between reads."},
    {2379, u"Log file %1 is corrupt."},
    {2380, u"The source path cannot be a directory."},
    {2381, u"The source path is illegal."},
    {2382, u"The destination path is illegal."},
    {2383, u"The source and destination paths are on different servers."},
    {2385, u"The Run server you requested is paused."},
    {2389, u"An error occurred when communicating with a Run server."},
    {2391, u"An error occurred when starting a background process."},
    {2392, u"The shared resource you are connected to could not be found."},
    {2400, u"The LAN adapter number is invalid."},
    {2401, u"There are open files on the connection."},
    {2402, u"Active connections still exist."},
    {2403, u"This share name or password is invalid."},
    {2404, u"The device is being accessed by an active process."},
    {2405, u"The drive letter is in use locally."},
    {2430, u"The specified client is already registered for the specified event."},
    {2431, u"The alert table is full."},
    {2432, u"An invalid or nonexistent alert name was raised."},
    {2433, u"The alert recipient is invalid."},
    {2434,
     u"A user's session with this server has been deleted because the user's logon hours are no longer "
     u"valid."},
    {2440, u"The log file does not contain the requested record number."},
    {2450, u"The user accounts database is not configured correctly."},
    {2451, u"This operation is not permitted when the Netlogon service is running."},
    {2452, u"This operation is not allowed on the last administrative account."},
    {2453, u"Could not find domain controller for this domain."},
    {2454, u"Could not set logon information for this user."},
    {2455, u"The Netlogon service has not been started."},
    {2456, u"Unable to add to the user accounts database."},
    {2457, u"This server's clock is not synchronized with the primary domain controller's clock."},
    {2458, u"A password mismatch has been detected."},
    {2460, u"The server identification does not specify a valid server."},
    {2461, u"The session identification does not specify a valid session."},
    {2462, u"The connection identification does not specify a valid connection."},
    {2463, u"There is no space for another entry in the table of available servers."},
    {2464, u"The server has reached the maximum number of sessions it supports."},
    {2465, u"The server has reached the maximum number of connections it supports."},
    {2466, u"The server cannot open more files because it has reached its maximum number."},
    {2467, u"There are no alternate servers registered on this server."},
    {2470, u"Try down-level (remote admin protocol) version of API instead."},
    {2480, u"The UPS driver could not be accessed by the UPS service."},
    {2481, u"The UPS service is not configured correctly."},
    {2482, u"The UPS service could not access the specified Comm Port."},
    {2483, u"The UPS indicated a line fail or low battery situation. Service not started."},
    {2484, u"The UPS service failed to perform a system shut down."},
    {2503, u"The workstation failed to boot."},
    {2504, u"The file below is corrupt."},
    {2505, u"No loader is specified in the boot-block definition file."},
    {2507, u"A disk I/O error occurred."},
    {2508, u"Image parameter substitution failed."},
    {2509, u"Too many image parameters cross disk sector boundaries."},
    {2511, u"Remote boot will be restarted later."},
    {2512, u"The call to the Remoteboot server failed."},
    {2513, u"Cannot connect to the Remoteboot server."},
    {2514, u"Cannot open image file on the Remoteboot server."},
    {2515, u"Connecting to the Remoteboot server..."},
    {2516, u"Connecting to the Remoteboot server..."},
    {2517, u"Remote boot service was stopped; check the error log for the cause of the problem."},
    {2518, u"Remote boot startup failed; check the error log for the cause of the problem."},
    {2519, u"A second connection to a Remoteboot resource is not allowed."},
    {2550, u"The browser service was configured with MaintainServerList=No."},
    {2610, u"Service failed to start since none of the network adapters started with this service."},
    {2611, u"Service failed to start due to bad startup information in the registry."},
    {2612, u"Service failed to start because its database is absent or corrupt."},
    {2613, u"Service failed to start because RPLFILES share is absent."},
    {2614, u"Service failed to start because RPLUSER group is absent."},
    {2615, u"Cannot enumerate service records."},
    {2616, u"Workstation record information has been corrupted."},
    {2617, u"Workstation record was not found."},
    {2618, u"Workstation name is in use by some other workstation."},
    {2662, u"There is no DFS name whose entry path matches the input Entry Path."},
    {2663, u"A root or link with the given name already exists."},
    {2665, u"The server share specified is already shared in the DFS."},
    {2666, u"The indicated server share does not support the indicated DFS namespace."},
    {2667, u"The operation is not valid on this portion of the namespace."},
    {2668, u"The operation is not valid on this portion of the namespace."},
    {2669, u"The operation is ambiguous because the link has multiple servers."},
    {2670, u"Unable to create a link."},
    {2671, u"The server is not DFS Aware."},
    {2672, u"The specified rename target path is invalid."},
    {2673, u"The specified DFS link is offline."},
    {2674, u"The specified server is not a server for this link."},
    {2675, u"A cycle in the DFS name was detected."},
    {2676, u"The operation is not supported on a server-based DFS."},
    {2677, u"This link is already supported by the specified server-share."},
    {2678, u"Can't remove the last server-share supporting this root or link."},
    {2679, u"The operation is not supported for an inter-DFS link."},
    {2680, u"The internal state of the DFS Service has become inconsistent."},
    {2681, u"The DFS Service has been installed on the specified server."},
    {2682, u"The DFS data being reconciled is identical."},
    {2683, u"The DFS root cannot be deleted. Uninstall DFS if required."},
    {2684, u"A child or parent directory of the share is already in a DFS."},
    {2690, u"DFS internal error."},
    {2691, u"This machine is already joined to a domain."},
    {2692, u"This machine is not currently joined to a domain."},
    {2693, u"This machine is a domain controller and cannot be unjoined from a domain."},
    {2694, u"The destination domain controller does not support creating machine accounts in OUs."},
    {2695, u"The specified workgroup name is invalid."},
    {2696,
     u"The specified computer name is incompatible with the default language used on the domain controller."},
    {2697,
     u"The specified computer account could not be found. Contact an administrator to verify the account is "
     u"in "
     u"the domain. If the account has been deleted unjoin, reboot, and rejoin the domain."},
    {2698, u"This version of Windows cannot be joined to a domain."},
    {2701, u"The password must change at the next logon."},
    {2702, u"The account is locked out."},
    {2703, u"The password is too long."},
    {2704, u"The password does not meet the complexity policy."},
    {2705, u"The password does not meet the requirements of the password filter DLLs."},
    // Resources, reparse points, clusters, sessions and the directory service.
    {4307, u"The container is not empty."},
    {4309, u"The resource is disabled."},
    {4312, u"The object identifier does not represent a valid object."},
    {4350, u"This file is currently not available for use on this computer."},
    {4390, u"The file or directory is not a reparse point."},
    {4391, u"The reparse point attribute cannot be set because it conflicts with an existing attribute."},
    {4392, u"The data present in the reparse point buffer is invalid."},
    {4393, u"The tag present in the reparse point buffer is invalid."},
    {4394,
     u"There is a mismatch between the tag specified in the request and the tag present in the reparse "
     u"point."},
    {5010, u"The object already exists."},
    {5023, u"The group or resource is not in the correct state to perform the requested operation."},
    {7001, u"The specified session name is invalid."},
    {7007, u"A close operation is pending on the session."},
    {7022, u"The specified session cannot be found."},
    {8203, u"The attribute syntax specified to the directory service is invalid."},
    {8204, u"The specified directory service attribute or value does not exist."},
    {8224, u"An operations error occurred."},
    {8240, u"There is no such object on the server."},
    {8242, u"An invalid dn syntax has been specified."},
    {8250, u"The server is not operational."},
    {8254, u"The search filter cannot be recognized."},
};

// COM HRESULTs the system meets. Win32 codes wrapped as HRESULTs (facility 7) use the Win32 texts.
constexpr Message kHresultMessages[] = {
    {0x8000000A, u"The data necessary to complete this operation is not yet available."},
    {0x80004001, u"Not implemented"},
    {0x80004002, u"No such interface supported"},
    {0x80004003, u"Invalid pointer"},
    {0x80004004, u"Operation aborted"},
    {0x80004005, u"Unspecified error"},
    {0x8000FFFF, u"Catastrophic failure"},
    {0x80010001, u"Call was rejected by callee."},
    {0x80010105, u"The server threw an exception."},
    {0x80010106, u"Cannot change thread mode after it is set."},
    {0x80010108, u"The object invoked has disconnected from its clients."},
    {0x8001010E, u"The application called an interface that was marshalled for a different thread."},
    {0x80010119,
     u"Security must be initialized before any interfaces are marshalled or unmarshalled. It cannot be "
     u"changed once initialized."},
    {0x8001011B, u"There is no call context for this thread."},
    {0x80020005, u"Type mismatch."},
    {0x80020008, u"Bad variable type."},
    {0x8002000B, u"Invalid index."},
    {0x8002000D, u"Memory is locked."},
    {0x80040110, u"Class does not support aggregation (or class object is remote)"},
    {0x80040111, u"ClassFactory cannot supply requested class"},
    {0x80040154, u"Class not registered"},
    {0x800401F0, u"CoInitialize has not been called."},
    {0x800401F1, u"CoInitialize has already been called."},
    {0x800401F3, u"Invalid class string"},
    {0x800401FD, u"Object is not connected to server"},
    {0x80080005, u"Server execution failed"},
};

// NTSTATUS texts, served from ntdll.dll's message table as on Windows.
constexpr Message kNtStatusMessages[] = {
    {0x80000005, u"{Buffer Overflow}\r\nThe data was too large to fit into the specified buffer."},
    {0x80000006, u"{No More Files}\r\nNo more files were found which match the file name pattern."},
    {0x8000001A, u"{No More Entries}\r\nNo more entries are available from an enumeration operation."},
    {0xC0000001, u"{Operation Failed}\r\nThe requested operation was unsuccessful."},
    {0xC0000002, u"{Not Implemented}\r\nThe requested operation is not implemented."},
    {0xC0000005, u"The instruction at 0x%p referenced memory at 0x%p. The memory could not be %s."},
    {0xC0000008, u"An invalid HANDLE was specified."},
    {0xC000000D, u"An invalid parameter was passed to a service or function."},
    {0xC000000F, u"{File Not Found}\r\nThe file %hs does not exist."},
    {0xC0000011,
     u"The end-of-file marker has been reached. There is no valid data in the file beyond this marker."},
    {0xC0000017,
     u"{Not Enough Quota}\r\nNot enough virtual memory or paging file quota is available to complete the "
     u"specified operation."},
    {0xC0000022,
     u"{Access Denied}\r\nA process has requested access to an object, but has not been granted those "
     u"access rights."},
    {0xC0000023,
     u"{Buffer Too Small}\r\nThe buffer is too small to contain the entry. No information has been "
     u"written to the buffer."},
    {0xC0000033, u"Object Name invalid."},
    {0xC0000034, u"Object Name not found."},
    {0xC0000035, u"Object Name already exists."},
    {0xC000003A, u"{Path Not Found}\r\nThe path %hs does not exist."},
    {0xC0000043, u"A file cannot be opened because the share access flags are incompatible."},
    {0xC0000056, u"A non close operation has been requested of a file object with a delete pending."},
    {0xC0000061, u"A required privilege is not held by the client."},
    {0xC0000064, u"The specified account does not exist."},
    {0xC000006D,
     u"The attempted logon is invalid. This is either due to a bad username or authentication "
     u"information."},
    {0xC0000073, u"None of the information to be translated has been translated."},
    {0xC000007F, u"An operation failed because the disk was full."},
    {0xC000009A, u"Insufficient system resources exist to complete the API."},
    {0xC00000BA,
     u"The file that was specified as a target is a directory and the caller specified that it could be "
     u"anything but a directory."},
    {0xC00000BB, u"The request is not supported."},
    {0xC00000BE, u"The network path cannot be located."},
    {0xC00000CC,
     u"{Network Name Not Found}\r\nThe specified share name cannot be found on the remote server."},
    {0xC00000E5, u"An internal error occurred."},
    {0xC0000101, u"Indicates that the directory trying to be deleted is not empty."},
    {0xC0000103, u"A requested opened file is not a directory."},
    {0xC0000120, u"The I/O request was canceled."},
    {0xC0000225, u"The object was not found."},
    {0xC01C0007,
     u"The filter is not ready for attachment to volumes because it has not finished initializing "
     u"(FltStartFiltering has not been called)."},
    {0xC01C000F, u"Do not attach the filter to the volume at this time."},
    {0xC01C0013, u"The requested instance was not found."},
};

// Directory-service HRESULTs, from activeds.dll's message table.
constexpr Message kDirectoryMessages[] = {
    {0x00005011, u"During a query, one or more errors occurred."},
    {0x00005012, u"The search operation has reached the last row."},
    {0x00005013, u"The search operation has reached the last column for the current row."},
    {0x80005000, u"An invalid directory pathname was passed"},
    {0x80005001, u"An unknown directory domain object was requested"},
    {0x80005005, u"The specified directory property has not been set"},
    {0x8000500D, u"The directory property cannot be found in the cache."},
};

// WMI status codes, from wmiutils.dll's message table.
constexpr Message kWmiMessages[] = {
    {0x00040004, u"Timed out"},         {0x00040005, u"No more data"},  {0x80041001, u"Generic failure"},
    {0x80041002, u"Not found"},         {0x80041003, u"Access denied"}, {0x80041008, u"Invalid parameter"},
    {0x8004100E, u"Invalid namespace"}, {0x80041010, u"Invalid class"}, {0x80041015, u"Transport failure"},
    {0x80041017, u"Invalid query"},     {0x80041033, u"Shutting down"},
};

// Message files of the platform's own event sources (the service control manager, the profile
// service), for the events they report.
constexpr Message kNetEventMessages[] = {
    {7000, u"The %1 service failed to start due to the following error: %n%2"},
    {7031, u"The %1 service terminated unexpectedly.  It has done this %2 time(s)."},
    {7034, u"The %1 service terminated unexpectedly.  It has done this %2 time(s)."},
};
// This text mixes %n escapes with the inserts %1 and %2. The first make line breaks without
// needing arguments, while the inserts make FormatMessageW demand arguments unless inserts are
// ignored.
constexpr Message kProfileServiceMessages[] = {
    {1530,
     u"Windows detected your registry file is still in use by other applications or services. The file "
     u"will be unloaded now. The applications or services that hold your registry file may not function "
     u"properly afterwards. %n%n DETAIL - %n user %1, %2"},
};

// The table is taken by reference to an array, so its length N comes from the type. Passing a bare
// pointer would not compile, which keeps the check tied to the full table.
template <size_t N>
constexpr bool SortedById(const Message (&table)[N]) {
    // Ids compare as unsigned DWORDs, so success codes such as 0x00005011 come before failure
    // codes such as 0x80005000. Two equal neighbours still count as sorted. Find would then return
    // the first of them, while the map filled in ModuleTables would keep the last, so ids should
    // stay unique.
    return std::is_sorted(table, table + N, [](const Message& a, const Message& b) { return a.id < b.id; });
}
// A row added out of order stops the build here. Without the check, the binary search in Find
// could miss entries that are present, and the caller would report an unknown message. A new table
// that is searched with Find belongs in this condition as well.
static_assert(SortedById(kSystemMessages) && SortedById(kHresultMessages) && SortedById(kNtStatusMessages) &&
                  SortedById(kDirectoryMessages) && SortedById(kWmiMessages) &&
                  SortedById(kNetEventMessages) && SortedById(kProfileServiceMessages),
              "message tables are searched by id");

// Returns null when the id has no row, so callers can try one table after another. It relies on
// the order that the static_assert above enforces.
const char16_t* Find(const Message* table, size_t count, DWORD id) {
    const Message* end = table + count;
    // lower_bound gives the first row whose id is not below the wanted one, which is not yet a
    // match. In kSystemMessages a search for 28 stops at the row for 29.
    const Message* m = std::lower_bound(table, end, id, [](const Message& a, DWORD v) { return a.id < v; });
    // The end test must come first, since an id above the last row leaves m one past the table and
    // reading m->id there would be invalid. The id comparison then rejects a near miss such as 28
    // against 29.
    return m != end && m->id == id ? m->text : nullptr;
}

// Takes its argument by value and changes the copy one UTF-16 unit at a time, so the length stays
// the same. RegisterMessageTable and ModuleMessage both build their map keys through it, which
// makes module names match whatever their case.
std::u16string Lower(std::u16string s) {
    for (auto& c : s) c = kav::ToLowerW(c);
    return s;
}

// Both slash kinds count as separators, and the last one wins: "C:\Windows\System32\ntdll.dll"
// gives "ntdll.dll". A name without a separator comes back unchanged, and one that ends in a
// separator gives an empty string.
std::u16string BaseName(const std::u16string& path) {
    size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Holds the texts that are found by module name. The constructor copies the built-in tables in,
// and RegisterMessageTable later adds or replaces whole modules while other threads may be
// formatting messages.
struct ModuleTables {
    // Guards byModule once the object is built. The constructor fills the map without it, because
    // Modules() does not hand the object to any thread before construction has ended.
    std::mutex lock;
    // The inner texts are complete messages. Those copied from the constant tables get their
    // closing "\r\n" when they are filled in, so ModuleMessage passes them on unchanged.
    std::map<std::u16string, std::map<DWORD, std::u16string>> byModule;  // key lower-cased

    // Fill uses the names as keys just as they are written, so they must be in lower case here. A
    // capital letter would create an entry that the lower-cased lookup in ModuleMessage cannot
    // reach.
    ModuleTables() {
        Fill(u"ntdll.dll", kNtStatusMessages, 0, 0xFFFFFFFF);
        // netmsg.dll has no table of its own. It gets the rows of kSystemMessages whose ids lie
        // from NERR_BASE to NERR_MAX, so a network text is written once and is found both through
        // the system and through this module.
        Fill(u"netmsg.dll", kSystemMessages, NERR_BASE, NERR_MAX);
        Fill(u"activeds.dll", kDirectoryMessages, 0, 0xFFFFFFFF);
        Fill(u"wmiutils.dll", kWmiMessages, 0, 0xFFFFFFFF);
        Fill(u"netevent.dll", kNetEventMessages, 0, 0xFFFFFFFF);
        Fill(u"profsvc.dll", kProfileServiceMessages, 0, 0xFFFFFFFF);
    }
    // Copies the rows whose id lies between first and last, both ends included. The bounds 0 and
    // 0xFFFFFFFF therefore take a table whole, as they span the full DWORD range.
    template <size_t N>
    void Fill(const std::u16string& module, const Message (&table)[N], DWORD first, DWORD last) {
        // The index operator creates the module's entry at once, even if no row passes the range
        // test. From then on ModuleMessage answers for that module from this map and no longer
        // asks DescriptorMessage.
        auto& out = byModule[module];
        for (const auto& m : table)
            if (m.id >= first && m.id <= last) out[m.id] = std::u16string(m.text) + u"\r\n";
    }
};

// The tables are built on the first call, and C++ makes other threads wait until that is finished.
// Building on demand also lets RegisterMessageTable run during static initialisation of another
// source file, and means the built-in texts are in place before a registration replaces any of
// them.
ModuleTables& Modules() {
    static ModuleTables tables;
    return tables;
}

// Looks up the message table of the module behind `module` (null: the process's own image).
bool ModuleMessage(HMODULE module, DWORD id, std::u16string& text) {
    WCHAR path[MAX_PATH + 1];
    // One element more than MAX_PATH is offered so that a path of exactly MAX_PATH characters and
    // its terminator fit.
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH + 1);
    // 0 means the call failed. A truncated path makes the call return the full buffer size,
    // MAX_PATH + 1, so anything above MAX_PATH is refused too; the base name taken from a cut path
    // could be wrong and pick another module's texts.
    if (n == 0 || n > MAX_PATH) return false;
    // Just the file name identifies the module. Two modules with the same file name in different
    // directories therefore share one table, and the path's case does not matter.
    std::u16string name = Lower(BaseName(std::u16string(path, n)));
    ModuleTables& t = Modules();
    // The lock stays held until the function returns, including the DescriptorMessage call below.
    // std::mutex cannot be locked twice by one thread, so code reached from there must not come
    // back to RegisterMessageTable or to a module lookup.
    std::lock_guard<std::mutex> g(t.lock);
    auto table = t.byModule.find(name);
    // A module without a registered table is passed on with its handle, and the answer of
    // DescriptorMessage is final for this lookup.
    if (table == t.byModule.end()) return kav::core::DescriptorMessage(module, id, text);
    auto m = table->second.find(id);
    // Once a module has a table, that table alone decides. An id missing from it fails here
    // without asking DescriptorMessage, so a registered table has to carry all the messages the
    // module should offer.
    if (m == table->second.end()) return false;
    // The text is copied while the lock is held. A reference into the map could be left dangling
    // when RegisterMessageTable clears the module's table on another thread.
    text = m->second;
    return true;
}

// ---- Insert processing ---------------------------------------------------------------------

constexpr int kMaxInserts = 99;

// One parsed insert, filled by ParseInsert. The number counts from 1 as in the message text and
// lies between 1 and 99 after a successful parse; the initial 0 means that nothing has been parsed
// yet.
struct Insert {
    int number = 0;
    std::u16string spec;  // printf conversion without '%', "s" by default
};

// Accepts ASCII digits alone. Other Unicode digits stay ordinary text, which matters because the
// parser turns a digit into a number by subtracting u'0'.
bool IsDigit(WCHAR c) {
    return c >= u'0' && c <= u'9';
}

// Parses "%N" or "%N!spec!" at text[i] (just after '%'); advances i past it.
bool ParseInsert(const std::u16string& text, size_t& i, Insert& out) {
    // Refuses anything that is not an insert and leaves i and out untouched, so the caller can
    // treat the same character as an escape. A leading 0 is refused because %0 ends the message,
    // which also keeps the insert number from being 0.
    if (i >= text.size() || !IsDigit(text[i]) || text[i] == u'0') return false;
    // One or two digits are read and no more, so the number cannot exceed 99. "%12" is insert 12,
    // while "%123" is insert 12 followed by the plain character 3.
    int n = text[i++] - u'0';
    if (i < text.size() && IsDigit(text[i])) n = n * 10 + (text[i++] - u'0');
    out.number = n;
    out.spec = u"s";
    // An exclamation mark right after the number may open a printf spec. For "%1!08lx!" the spec
    // becomes "08lx" and i ends up past the second mark.
    if (i < text.size() && text[i] == u'!') {
        size_t close = text.find(u'!', i + 1);
        // Without a closing mark the spec stays "s" and i stays on the exclamation mark, which is
        // then printed as text. "Hello %1!" therefore prints the argument and then "!".
        if (close != std::u16string::npos) {
            out.spec = text.substr(i + 1, close - i - 1);
            i = close + 1;
        }
    }
    return true;
}

// Each star in a spec takes one further argument, the width or the precision, ahead of the value.
// "*.*s" gives 2, so its value sits two slots after the one that the insert number names.
int StarCount(const std::u16string& spec) {
    return static_cast<int>(std::count(spec.begin(), spec.end(), u'*'));
}

// The ways a value can be pulled out of a va_list. Pointer also serves for strings, characters and
// the shorter integers, since these fill a whole slot.
enum class ArgKind { Pointer, Int64, Double };

// Chooses how ReadVaArguments must fetch the value of a spec: ".2f" gives Double, "I64u" gives
// Int64, and "s" or "08lx" gives Pointer. An empty spec, as in "%1!!", is handled first because
// back() needs at least one character.
ArgKind KindOf(const std::u16string& spec) {
    if (spec.empty()) return ArgKind::Pointer;
    WCHAR conv = spec.back();
    // The conversion letter is the last character of the spec, after flags, width and size prefix.
    // It is tested before the size prefixes, so a floating-point letter decides whatever stands in
    // front of it.
    if (std::u16string(u"eEfFgGaA").find(conv) != std::u16string::npos) return ArgKind::Double;
    if (spec.find(u"I64") != std::u16string::npos || spec.find(u"ll") != std::u16string::npos)
        return ArgKind::Int64;
    return ArgKind::Pointer;
}

// Reads a va_list's arguments into pointer-sized slots, typed by the inserts that use them
// (ints travel in full slots on this ABI; doubles are carried as their bits).
std::vector<ULONG_PTR> ReadVaArguments(const std::u16string& text, va_list* args) {
    // Index 0 stands for insert 1. The extra room covers stars on a high number: insert 99 with
    // both a width and a precision star has its value at index 99 - 1 + 2 = 100, within the 102
    // entries. Slots that no insert claims stay Pointer, which also suits the ints that stars
    // read.
    std::vector<ArgKind> kinds(kMaxInserts + 3, ArgKind::Pointer);
    int highest = 0;
    // This first pass just collects types. The arguments of a va_list can be read in order alone
    // and need the right type each time, while a text may name its inserts in any order, such as
    // "%2 ... %3 ... %1".
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'%') continue;
        size_t j = i + 1;
        Insert ins;
        if (!ParseInsert(text, j, ins)) {
            // In "100%%1" the two percent signs form one escape and the 1 is plain text. Moving
            // just one character would make the second percent sign and the 1 look like insert 1,
            // and an argument that the caller did not pass would be read.
            ++i;  // skips escapes such as %% so their second char is not read as a new sequence
            continue;
        }
        int stars = StarCount(ins.spec);
        // The type belongs to the value's slot, which lies behind the slots of its stars. For
        // "%1!*.*s!" the entries 0 and 1 are the width and precision and entry 2 is the string. If
        // several inserts lead to the same slot, the last one in the text sets its type.
        kinds[ins.number - 1 + stars] = KindOf(ins.spec);
        // Stars count towards the number of arguments to read. "%1!*.*s! %4" gives 1 + 2 = 3 for
        // the first insert and 4 for the second, so four values are read.
        highest = std::max(highest, ins.number + stars);
        // j is already past the insert, and the loop's own increment adds one. Stepping back by
        // one here keeps the next character from being skipped.
        i = j - 1;
    }
    std::vector<ULONG_PTR> values;
    va_list ap;
    // Works on a copy, so reading does not move the caller's own list forward. The copy must be
    // closed with va_end before the function returns.
    va_copy(ap, *args);
    for (int k = 0; k < highest; ++k) {
        // Each slot up to the highest is fetched, even those that no insert names, because a later
        // argument can be reached just by passing the earlier ones. A text with "%3" alone still
        // reads three values. va_arg must be given the type the caller passed, so a double has to
        // be fetched as a double before its bits are stored.
        if (kinds[k] == ArgKind::Double)
            values.push_back(static_cast<ULONG_PTR>(std::bit_cast<ULONGLONG>(va_arg(ap, double))));
        else if (kinds[k] == ArgKind::Int64)
            values.push_back(static_cast<ULONG_PTR>(va_arg(ap, ULONGLONG)));
        else
            values.push_back(va_arg(ap, ULONG_PTR));
    }
    va_end(ap);
    return values;
}

// Tells FormatMessageW whether arguments are needed at all. It follows the same pairing of
// characters as ParseInsert and Expand, and the three must agree. Otherwise a text could be
// expanded with inserts for which no arguments were collected.
bool HasInserts(const std::u16string& text) {
    // The bound is written as i + 1 < size so that it also holds for an empty text, where size() -
    // 1 would wrap round to a huge number. A lone percent sign at the very end is not examined, as
    // nothing can follow it.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'%') continue;
        // A digit other than 0 is enough, since the spec does not matter here. %0 is left out
        // because it is the end mark and takes no argument.
        if (IsDigit(text[i + 1]) && text[i + 1] != u'0') return true;
        // Skips the second character of an escape, so the 1 in "50%%1" is not taken for an insert
        // number.
        ++i;
    }
    return false;
}

// Expands the message definition: inserts, escapes (%n %r %t %0 %% %. %! %space) and line
// breaks according to the width in the low byte of the flags.
std::u16string Expand(const std::u16string& text, DWORD flags, const ULONG_PTR* args, size_t argCount) {
    // Ignoring inserts affects inserts alone. Escapes such as %n and %t are still converted, and
    // the line-width rules still apply.
    const bool ignoreInserts = flags & FORMAT_MESSAGE_IGNORE_INSERTS;
    // Three cases follow from this byte. 0 keeps the line breaks of the text, 255 (the full mask)
    // turns them into spaces without wrapping, and a value between them is the column at which
    // lines are wrapped. In the last two cases a break requested with %n survives.
    const DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
    std::u16string out;
    // The wrapping step further down treats spaces as places where it may break and must tell them
    // from breaks that have to stay. A single code unit lets find_first_of stop at either kind.
    const char16_t kHardBreak = 0xE000;  // private-use marker for %n while wrapping
    bool done = false;
    for (size_t i = 0; i < text.size() && !done; ++i) {
        WCHAR c = text[i];
        if (c == u'\r' || c == u'\n') {
            // "\r\n" counts as one break, and a lone "\r" or "\n" counts as one as well. With
            // width 0 they all leave as "\r\n", so "a\nb" becomes "a\r\nb". This applies to the
            // message definition, not to line breaks inside argument values, which are appended as
            // they are formatted.
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            if (width == 0)
                out += u"\r\n";
            else
                out += u' ';
            continue;
        }
        if (c != u'%') {
            out += c;
            continue;
        }
        // A percent sign with nothing after it is dropped, and expansion ends there.
        if (i + 1 >= text.size()) break;
        WCHAR e = text[i + 1];
        Insert ins;
        size_t j = i + 1;
        if (ParseInsert(text, j, ins)) {
            if (ignoreInserts) {
                // Copies the insert exactly as written, from its percent sign to the end of its
                // spec. "%1!08lx!" stays whole, so the result can be used as a message definition
                // in a second call with arguments.
                out.append(text, i, j - i);
            } else {
                // Insert numbers start at 1 and slots at 0, so %3 begins at slot 2.
                size_t first = static_cast<size_t>(ins.number - 1);
                std::u16string spec = u"%" + ins.spec;
                // The formatter receives the slots from the insert's own position onwards along
                // with how many remain, not one value, because stars in the spec take the next
                // slots in turn. With five slots, %3 passes the address of slot 2 and a count of
                // 3. An insert beyond the available slots passes null and 0.
                kav::AppendFormatArray(out, spec.c_str(), first < argCount ? args + first : nullptr,
                                       first < argCount ? argCount - first : 0);
            }
            // The loop increment moves on to j, the first character behind the insert and its
            // spec.
            i = j - 1;
            continue;
        }
        // Consumes the character after the percent sign, so whatever the switch does with it, the
        // loop will not print it again.
        ++i;
        switch (e) {
            case u'0':
                done = true;  // ends the message, with no line break after it
                break;
            case u'n':
                // When no wrapping follows, the break can be written straight away. Otherwise the
                // marker takes its place, and the wrapping loop turns it into "\r\n" and starts a
                // new column count.
                if (width == 0 || width == FORMAT_MESSAGE_MAX_WIDTH_MASK)
                    out += u"\r\n";
                else
                    out += kHardBreak;
                break;
            case u'r':
                out += u'\r';
                break;
            case u't':
                out += u'\t';
                break;
            case u'b':
                // When lines are wrapped, this space is an ordinary separator like the one from "%
                // ". It can become a line break or merge with its neighbours.
                out += u' ';
                break;
            default:
                out += e;  // %% %. %! %space and anything else: the character itself
                break;
        }
    }
    // In these two modes %n has already been written as "\r\n", so the text is finished and its
    // runs of spaces are kept as they are.
    if (width == 0 || width == FORMAT_MESSAGE_MAX_WIDTH_MASK) return out;
    // Word-wrap to `width` columns; hard breaks (%n) are kept.
    std::u16string wrapped;
    // Counts the UTF-16 units already on the current line. 0 means the line is empty, which
    // decides both whether a separating space is due and whether a break would be of any use.
    size_t column = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        // Ends the line whatever its length and resets the count, so two markers in a row leave an
        // empty line between them.
        if (out[pos] == kHardBreak) {
            wrapped += u"\r\n";
            column = 0;
            ++pos;
            continue;
        }
        // A word runs up to the next space or marker, or to the end of the text. Leading spaces
        // give a word of length 0, which adds nothing; the skip at the bottom of the loop then
        // moves past them, so each pass makes progress.
        size_t end = out.find_first_of(std::u16string(u" ") + kHardBreak, pos);
        if (end == std::u16string::npos) end = out.size();
        size_t word = end - pos;
        // The 1 is the space that would join the word to the line. With width 10, "alpha beta
        // gamma" gives 5 + 1 + 4 = 10 for "beta", which still fits, then 10 + 1 + 5 = 16 for
        // "gamma", which starts a new line. A word longer than the width is not split: it goes on
        // an empty line and runs over.
        if (column > 0 && column + 1 + word > width) {
            wrapped += u"\r\n";
            column = 0;
        } else if (column > 0) {
            // The separator is written just before a word that follows on the same line, so a
            // wrapped line does not end in a space.
            wrapped += u' ';
            ++column;
        }
        wrapped.append(out, pos, word);
        column += word;
        // The spaces after the word are then skipped, since their job is taken over by the single
        // separator or the line break. "a  b" comes out as "a b", and spaces at the end of the
        // text disappear.
        pos = end;
        while (pos < out.size() && out[pos] == u' ') ++pos;
    }
    return wrapped;
}

// The tables hold English texts alone, so just a neutral or English language can be served, with
// any sublanguage. Language 0 asks for no particular language and is accepted.
bool LanguageAvailable(DWORD languageId) {
    if (languageId == 0) return true;
    // The primary language is the low ten bits of a language id. 0x0409 and 0x0809 both give 9,
    // which is English, while 0x0407 gives 7 and is refused.
    WORD primary = PRIMARYLANGID(static_cast<LANGID>(languageId));
    // The size test looks at the full DWORD, because the cast above drops the high word. Without
    // it 0x10409 would pass as English.
    return languageId <= 0xFFFF && (primary == LANG_NEUTRAL || primary == LANG_ENGLISH);
}

}  // namespace

namespace kav {

// Finds the text of a Win32 code or an HRESULT and returns it without a closing line break.
// NTSTATUS values are not searched here: 0xC0000022 gives an empty string and has to be asked for
// through the ntdll.dll module.
std::u16string SystemMessageText(DWORD id) {
    if (const char16_t* t = Find(kSystemMessages, std::size(kSystemMessages), id)) return t;
    // The plain tables come before the unwrapping below, so an HRESULT with a row of its own would
    // keep its own text. A wrapped code such as 0x80070005 matches neither table, and its low word
    // 5 then gives "Access is denied."
    if (const char16_t* t = Find(kHresultMessages, std::size(kHresultMessages), id)) return t;
    // HRESULT_FROM_WIN32 values carry the Win32 code in their low word.
    if ((id & 0xFFFF0000u) == 0x80070000u)
        if (const char16_t* t = Find(kSystemMessages, std::size(kSystemMessages), id & 0xFFFF)) return t;
    // An empty string means that there is no text, and FormatMessageW tests for exactly that. A
    // table row must therefore not have an empty text, or it would be reported as missing.
    return {};
}

// Makes the names with built-in message tables known to the machine as modules. A name that the
// machine already knows is left alone, so a fuller registration made earlier is kept. The list
// repeats the names in the ModuleTables constructor, and a module added there needs adding here
// too.
void RegisterMessageModules(core::CMachine& machine) {
    for (const char16_t* name :
         {u"ntdll.dll", u"netmsg.dll", u"activeds.dll", u"wmiutils.dll", u"netevent.dll", u"profsvc.dll"})
        if (!machine.FindBuiltinModule(name)) machine.RegisterBuiltinModule(name, {});
}

// Sets the complete message table of one module. The name may be a full path in any case, since it
// is reduced to the same lower-case key that ModuleMessage uses. Texts are stored as given; unlike
// the built-in ones they get no "\r\n" added, so the caller supplies the line ending it wants.
void RegisterMessageTable(const std::u16string& moduleName,
                          const std::vector<std::pair<DWORD, std::u16string>>& messages) {
    ModuleTables& t = Modules();
    std::lock_guard<std::mutex> g(t.lock);
    // Creates the entry if the module is new. Even with an empty list of messages the module then
    // counts as having a table, and its lookups no longer reach DescriptorMessage.
    auto& table = t.byModule[Lower(BaseName(moduleName))];
    // The new list replaces the old one and is not merged with it. Registering a table for
    // "ntdll.dll" would remove all the built-in NTSTATUS texts.
    table.clear();
    // If the list repeats an id, the later text wins.
    for (const auto& m : messages) table[m.first] = m.second;
}

}  // namespace kav

// Works in four steps: fetch the message definition, collect the arguments, expand the text, and
// deliver it. Each failure returns 0 with the last error set and, in the fixed-buffer case, with
// the buffer untouched. A message that expands to nothing also returns 0, but without an error
// being set here.
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) {
    const bool allocate = dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER;
    const bool fromString = dwFlags & FORMAT_MESSAGE_FROM_STRING;
    const bool fromModule = dwFlags & FORMAT_MESSAGE_FROM_HMODULE;
    const bool fromSystem = dwFlags & FORMAT_MESSAGE_FROM_SYSTEM;
    // In allocate mode lpBuffer is really the address of the caller's pointer. It is cleared
    // before any check, so after a failure the caller holds null and not an old value that it
    // might free.
    if (allocate && lpBuffer) *reinterpret_cast<LPWSTR*>(lpBuffer) = nullptr;
    // A string source stands alone and needs lpSource. Module and system may be combined, and at
    // least one source has to be chosen. A null lpSource is allowed for a module, where it stands
    // for the process's own image.
    if (!lpBuffer || (fromString && (fromModule || fromSystem)) ||
        (!fromString && !fromModule && !fromSystem) || (fromString && !lpSource)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    std::u16string text;
    if (fromString) {
        text = static_cast<LPCWSTR>(lpSource);
    } else {
        // The language matters just for texts that come from the tables. A caller's own string is
        // used whatever language id is passed.
        if (!LanguageAvailable(dwLanguageId)) {
            SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
            return 0;
        }
        // The module is searched first, so its text wins over a system text with the same id. The
        // system tables are the fallback when both flags are given.
        bool found =
            fromModule && ModuleMessage(static_cast<HMODULE>(const_cast<void*>(lpSource)), dwMessageId, text);
        if (!found && fromSystem) {
            text = kav::SystemMessageText(dwMessageId);
            found = !text.empty();
            // The constant tables are stored without a line break, so it is added here. Texts from
            // ModuleMessage skip this step, as they already carry whatever ending they were stored
            // with.
            if (found) text += u"\r\n";
        }
        if (!found) {
            // This replaces any error left by the module lookup, so callers see one code for a
            // missing text whichever source was searched.
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
    }

    std::vector<ULONG_PTR> values;
    const ULONG_PTR* args = nullptr;
    size_t argCount = 0;
    // Arguments are required just when the text uses them. System text 193, "%1 is not a valid
    // Win32 application.", fails with ERROR_INVALID_PARAMETER if Arguments is null and inserts are
    // not ignored. Code that prints arbitrary error codes should therefore pass
    // FORMAT_MESSAGE_IGNORE_INSERTS.
    if (!(dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) && HasInserts(text)) {
        if (!Arguments) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
            // With this flag the parameter is not a va_list at all but the address of an array of
            // pointer-sized values, hence the cast. The array is used in place and not copied.
            args = reinterpret_cast<const ULONG_PTR*>(Arguments);
            // The real length is unknown, so this is the largest that could be needed: insert 99
            // with two stars reaches slot 101. It is not a promise that the slots exist. The
            // caller must supply each value that the text's inserts and stars refer to.
            argCount = kMaxInserts + 2;  // the caller's array is as long as its highest insert
        } else {
            values = ReadVaArguments(text, Arguments);
            // args points into values, so the vector must stay alive and unchanged until Expand
            // has run. That is why it is declared outside this block.
            args = values.data();
            argCount = values.size();
        }
    }
    // When inserts are ignored or the text has none, args is null and argCount is 0, and Expand
    // does not read them.
    std::u16string out = Expand(text, dwFlags, args, argCount);

    if (allocate) {
        // In allocate mode nSize is the least number of characters to allocate, not a limit. Ten
        // characters of text with nSize 0 allocate 11, and with nSize 64 they allocate 64.
        size_t chars = std::max<size_t>(out.size() + 1, nSize);
        // Fixed local memory makes the handle usable directly as a pointer. Ownership passes to
        // the caller, who must release it with LocalFree.
        auto mem = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, chars * sizeof(WCHAR)));
        if (!mem) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        // The extra unit copies the terminator, which c_str() guarantees. If nSize asked for more
        // room, the rest of the block is left uninitialised.
        std::memcpy(mem, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
        *reinterpret_cast<LPWSTR*>(lpBuffer) = mem;
    } else {
        // The text is delivered whole or not at all, never cut short. System message 5 has 17
        // characters plus "\r\n", so it needs nSize of at least 20 with the terminator and returns
        // 19.
        if (out.size() + 1 > nSize) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(lpBuffer, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
    }
    // Counts UTF-16 units without the terminator, in both delivery modes.
    return static_cast<DWORD>(out.size());
}
