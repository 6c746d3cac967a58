// File nodes: the state every open of one file in this process shares (share modes, delete
// pending), by device and inode, their memory used again for the next files opened.
#include <atomic>

#include "files/internal.h"

namespace kav::files {

namespace {
// Held by the table alone: no open has the node and none can take it but through the table's lock.
bool Unused(const std::shared_ptr<FileNode>& node) {
    if (node.use_count() != 1) return false;
    // The last open's changes to the node came before its release of it.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}
// A node no open holds is as a new one: the next open of its file starts from nothing.
void Reset(FileNode& node) {
    node.state.store(0, std::memory_order_relaxed);
}
}  // namespace

namespace {
constexpr size_t kNodeSlots = 8192;  // the whole table's least size; a part sweeps when half of its is used
}  // namespace

// Keeps the nodes opens hold, in a table four times their number at least, and puts the others
// aside. Under lock.
void CFileSystem::NodePart::Sweep() {
    constexpr size_t keep = 4096 / kNodeParts;  // as many as the part's opens between two sweeps take
    slots.Rebuild(
        [&](NodeSlot& slot) {
            if (!Unused(slot.node)) return true;
            if (spares.size() < keep) spares.push_back(std::move(slot.node));
            return false;
        },
        [](size_t held) {
            size_t size = kNodeSlots / kNodeParts;
            while (size < 4 * held) size *= 2;
            return size;
        });
}

std::shared_ptr<FileNode> CFileSystem::Node(uint64_t dev, uint64_t ino) {
    NodePart& part = NodePartOf(dev, ino);
    std::lock_guard<kav::core::CSpinLock> g(part.lock);
    if (!part.slots.Size()) part.slots.Reset(kNodeSlots / kNodeParts);
    const FileKey key{dev, ino};
    if (2 * (part.slots.Count() + 1) > part.slots.Size() && !part.slots.Find(key)) part.Sweep();
    bool added = false;
    NodeSlot& slot = part.slots.Add(key, added);
    if (!added) {
        if (Unused(slot.node)) Reset(*slot.node);
        return slot.node;
    }
    if (part.spares.empty()) {
        slot.node = std::make_shared<FileNode>();
    } else {
        slot.node = std::move(part.spares.back());
        part.spares.pop_back();
        Reset(*slot.node);
    }
    return slot.node;
}

}  // namespace kav::files
