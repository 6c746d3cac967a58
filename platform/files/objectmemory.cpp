// The memory the create path uses again: the blocks of file objects and the room of their
// strings, kept by each thread for its next opens. A copy opens two files and lets both go for
// every file it copies, with paths of much the same length each time, so an open takes its
// object and the room of its paths and descriptor from the last ones closed.
#include <memory>

#include "files/internal.h"

namespace kav::files {

namespace {

// The strings of closed file objects: a walk result and a new file's descriptor are written
// into room already made.
struct ObjectRooms {
    static constexpr int kKept = 2;  // a copy's source and target
    int count = 0;
    std::u16string path[kKept];
    std::string host[kKept];
    std::vector<BYTE> sd;
};
using KeptRooms = kav::core::ThreadKept<ObjectRooms>;

}  // namespace

std::shared_ptr<CFileObject> NewFileObject() {
    return std::allocate_shared<CFileObject>(
        kav::core::KeptBlockAllocator<CFileObject, struct FileObjectBlocks>());
}

void KeepObjectRooms(std::u16string& path, std::string& host, std::vector<BYTE>& sd) {
    ObjectRooms* const rooms = KeptRooms::IfMade();
    if (!rooms) return;
    if (rooms->count < ObjectRooms::kKept && path.capacity() > std::u16string().capacity() &&
        host.capacity() > std::string().capacity()) {
        rooms->path[rooms->count] = std::move(path);
        rooms->host[rooms->count++] = std::move(host);
    }
    if (sd.capacity() > rooms->sd.capacity()) rooms->sd = std::move(sd);
}

void TakePathRooms(Resolved& r) {
    ObjectRooms* const rooms = KeptRooms::Get();  // made by the thread's first open
    // A kept result whose open failed still holds its rooms.
    if (!rooms || !rooms->count || r.path.capacity() > std::u16string().capacity()) return;
    --rooms->count;
    r.path = std::move(rooms->path[rooms->count]);
    r.host = std::move(rooms->host[rooms->count]);
    r.path.clear(), r.host.clear();
}

void TakeDescriptorRoom(std::vector<BYTE>& sd) {
    if (ObjectRooms* rooms = KeptRooms::IfMade()) {
        sd = std::move(rooms->sd);
        sd.clear();
    }
}

}  // namespace kav::files
