// The wire protocol between the kavjit driver and its clients: the message header, the codes and
// every fixed layout, little-endian, as both sides read and write them. Only fixed-width types, so
// the driver (kernel declarations) and the client library (user declarations) include it alike.
// Strings are UTF-16LE; every byte count is checked against the real message length by the reader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavjit {

// Marks a buffer as a protocol message, in both directions.
constexpr uint32_t kMessageSignature = 0x544A564Bu;  // "KVJT"
// The newest protocol; a client asking for more gets this one, one asking for less gets its own.
constexpr uint32_t kProtocolVersion = 5;
// Session-create layouts changed at this version (a change semaphore was added).
constexpr uint32_t kChangeSemaphoreVersion = 5;

// Owner codes: the port a message arrives on decides its owner.
constexpr uint8_t kOwnerProfile = 'K';
constexpr uint8_t kOwnerSharing = 'D';
constexpr uint8_t kOwnerAny = 0xFF;

enum MessageCode : uint32_t {
    kCodeNone = 0,
    kCodeAttach = 1,
    kCodeDetach = 2,
    kCodeSessionCreate = 3,
    kCodeSessionDelete = 4,
    kCodeGetRequest = 5,
    kCodeFetchReply = 6,
    kCodeStoreKey = 7,
    kCodeGetKey = 8,
    kCodeFileChangeLog = 9,  // driver's answer only
    kCodeGetRequestWithHandle = 10,
    kCodeRegChangeLog = 11,  // driver's answer only
    kCodeRegMonitor = 12,
    kCodeLast = kCodeRegMonitor,
};

struct MessageHeader {
    uint32_t length;     // total length of the message in bytes
    uint32_t signature;  // kMessageSignature
    uint32_t version;
    uint32_t code;
    uint32_t sessionId;
    uint32_t status;  // NTSTATUS, in answers and in the fetch reply
};
static_assert(sizeof(MessageHeader) == 24);

// The answer of codes 1, 3, 4 and 12; bytes 24 to 35 are padding.
constexpr uint32_t kShortAnswerLength = 36;

// Code 1. The volume name is a drive letter with its colon.
struct AttachMessage {
    MessageHeader header;
    uint32_t nameBytes;
    char16_t name[1];
};
static_assert(offsetof(AttachMessage, name) == 28);

// Code 3 from a client speaking version 5 or more.
struct SessionCreateMessage {
    MessageHeader header;
    uint64_t requestSemaphore;  // handle in the client's process
    uint64_t changeSemaphore;   // handle or 0
    uint32_t pathBytes;         // including the terminating zero
    char16_t path[1];           // NT device path of the folder, ending in "\"
};
static_assert(offsetof(SessionCreateMessage, pathBytes) == 40);
static_assert(offsetof(SessionCreateMessage, path) == 44);

// Code 3 from a client speaking a version below 5; 4-byte packing puts the path at 36.
#pragma pack(push, 4)
struct SessionCreateMessageV4 {
    MessageHeader header;
    uint64_t requestSemaphore;
    uint32_t pathBytes;
    char16_t path[1];
};
#pragma pack(pop)
static_assert(offsetof(SessionCreateMessageV4, pathBytes) == 32);
static_assert(offsetof(SessionCreateMessageV4, path) == 36);

// Codes 5 and 10 ask with a header only. The fetch request answered to code 10; the answer to
// code 5 lacks `stubHandle`, its path starting at offset 40.
struct FetchRequest {
    MessageHeader header;  // code 5
    uint32_t nodesMade;    // cache nodes the session has created so far
    uint32_t nodeId;       // the request's identity; the reply carries it
    uint32_t pathBytes;    // no terminating zero
    uint32_t dataBytes;    // pathBytes + 2 + reparse data length
    uint64_t stubHandle;   // in the client's process; all ones when the open failed
    char16_t path[1];      // then the stub's reparse data
};
static_assert(offsetof(FetchRequest, stubHandle) == 40);
static_assert(offsetof(FetchRequest, path) == 48);
constexpr uint32_t kFetchRequestFixedBytes = 48;  // header and the fields before the path (code 10)
constexpr uint32_t kFetchRequestNoHandleBytes = 40;
constexpr uint32_t kRequestAllocationExtra = 56;  // what a request is allocated beyond its data

// Code 6: the header's status is the fill's result.
struct FetchReply {
    MessageHeader header;
    uint32_t nodeId;
    uint32_t nameBytes;  // not read by the driver
    char16_t name[1];    // not read by the driver
};
static_assert(offsetof(FetchReply, nodeId) == 24);
static_assert(offsetof(FetchReply, name) == 32);

// Codes 7 and 8 (and the answer to 8).
constexpr uint32_t kKeyMaterialBytes = 512;
struct KeyMessage {
    MessageHeader header;
    uint8_t key[kKeyMaterialBytes];
    uint32_t nameBytes;  // not read by the driver: the name must hold its zero within the message
    char16_t name[1];
};
static_assert(offsetof(KeyMessage, key) == 24);
static_assert(offsetof(KeyMessage, nameBytes) == 536);
static_assert(offsetof(KeyMessage, name) == 540);
constexpr uint32_t kGetKeyMinimumOutput = 544;
// Key records the driver keeps per owner; a store of a new name beyond them is refused with
// STATUS_INSUFFICIENT_RESOURCES (storing a name already kept still succeeds). The profile
// service stores one name per profile folder it streams, and those records live until the
// driver unloads: a host serving a thousand users at once, each with a folder of their own,
// fits four times over, while a client that stores names without end pins no more than about
// 2.5 MB of the driver's non-paged pool (records with names of ordinary path length).
constexpr uint32_t kMaxKeysPerOwner = 4096;

// Code 12.
struct RegMonitorMessage {
    MessageHeader header;
    uint8_t enable;  // 1 on, 0 off
    uint8_t reserved[3];
    uint32_t rootBytes;  // including the terminating zero
    char16_t root[1];    // the user's SID as text
};
static_assert(offsetof(RegMonitorMessage, rootBytes) == 28);
static_assert(offsetof(RegMonitorMessage, root) == 32);

// The answer of codes 9 and 11: records back to back from offset 40.
struct ChangeLogAnswer {
    MessageHeader header;  // length = the output buffer's size
    uint32_t reserved1;
    uint32_t pendingBytes;  // record bytes still queued when the answer ran out of space
    uint32_t copiedBytes;   // total length of the records in this answer
    uint32_t reserved2;
};
static_assert(sizeof(ChangeLogAnswer) == 40);

#pragma pack(push, 1)
struct FileChangeRecord {
    uint32_t recordLength;  // 40 + nameBytes + newNameBytes
    uint32_t type;
    uint64_t time;
    uint64_t fileId;
    uint32_t attributes;
    uint16_t nameBytes;     // including the terminating zero
    uint16_t newNameBytes;  // including its terminating zero, 0 when none
    // the name, then the new name (renames only)
};
static_assert(sizeof(FileChangeRecord) == 32);

struct RegChangeRecord {
    uint32_t recordLength;  // 32 + nameBytes + newNameBytes
    uint32_t type;
    uint64_t time;
    uint32_t keyId;
    uint16_t nameBytes;
    uint16_t newNameBytes;
    // the key path below the user's SID, then the new name (renames only)
};
static_assert(sizeof(RegChangeRecord) == 24);
#pragma pack(pop)

// The smallest message of each client code: what its handler reads unconditionally.
constexpr uint32_t MinimumMessageBytes(uint32_t code) {
    switch (code) {
        case kCodeAttach: return offsetof(AttachMessage, name);
        case kCodeSessionCreate: return offsetof(SessionCreateMessageV4, path);  // the layout decides more
        case kCodeFetchReply: return offsetof(FetchReply, nameBytes);
        case kCodeStoreKey:
        case kCodeGetKey: return offsetof(KeyMessage, name) + sizeof(char16_t);  // at least the name's zero
        case kCodeRegMonitor: return offsetof(RegMonitorMessage, root);
        default: return sizeof(MessageHeader);
    }
}

}  // namespace kavjit
