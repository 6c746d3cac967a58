// An open-addressed table of slots held in one array, for the platform's caches keyed by small
// values (a file's device and inode): a look-up is a hash and a few neighbouring slots, no node
// to follow and no allocation per entry, where a node-based map took an allocation per file and
// a pointer chase per look-up on every open of a copy. Linear probing; the caller decides when it
// grows (Rebuild) or starts again (Reset), so each cache keeps its own bound. No locking: each
// table is guarded by its owner's lock.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace kav::core {

// `Traits` says how slots hold keys:
//   using Key = ...;
//   static size_t Hash(const Key&);
//   static bool Free(const Slot&);                // a default-made slot is free
//   static bool Holds(const Slot&, const Key&);   // a slot not free
//   static void Claim(Slot&, const Key&);         // the caller completes the slot before the
//                                                 // table's next call
//   static Key KeyOf(const Slot&);                // a slot not free
template <class Slot, class Traits>
class CSlotTable {
public:
    using Key = typename Traits::Key;

    size_t Size() const { return m_slots.size(); }
    size_t Count() const { return m_count; }

    // Every slot free, `size` of them (a power of two).
    void Reset(size_t size) {
        if (size == m_slots.size()) {
            for (Slot& s : m_slots) s = Slot{};
        } else {
            m_slots.assign(size, Slot{});
        }
        m_count = 0;
    }

    // The slot holding `key`, or null.
    Slot* Find(const Key& key) {
        if (m_slots.empty()) return nullptr;
        Slot& s = Locate(key);
        return Traits::Free(s) ? nullptr : &s;
    }

    // The slot holding `key`, else a free one claimed for it (`added` true). The table must have
    // a free slot left beside the one taken: the caller grows it first (Count() against Size()).
    Slot& Add(const Key& key, bool& added) {
        Slot& s = Locate(key);
        added = Traits::Free(s);
        if (added) {
            Traits::Claim(s, key);
            ++m_count;
        }
        return s;
    }

    // Moves the slots `keep` accepts into a table of `sizeFor(kept)` slots (a power of two,
    // more than the kept ones); `keep` may take what it wants from a slot it refuses. Every slot
    // is offered once, in the table's order.
    template <class Keep, class SizeFor>
    void Rebuild(Keep keep, SizeFor sizeFor) {
        m_moving.clear();
        for (Slot& s : m_slots) {
            if (Traits::Free(s)) continue;
            if (keep(s)) m_moving.push_back(std::move(s));
            s = Slot{};
        }
        const size_t size = sizeFor(m_moving.size());
        if (size != m_slots.size()) m_slots.assign(size, Slot{});
        for (Slot& s : m_moving) {
            Locate(Traits::KeyOf(s)) = std::move(s);
        }
        m_count = m_moving.size();
        m_moving.clear();
    }

private:
    // The slot holding `key` or the free one where it goes. The table is not empty and not full.
    Slot& Locate(const Key& key) {
        const size_t mask = m_slots.size() - 1;
        for (size_t i = Traits::Hash(key) & mask;; i = (i + 1) & mask) {
            Slot& s = m_slots[i];
            if (Traits::Free(s) || Traits::Holds(s, key)) return s;
        }
    }

    std::vector<Slot> m_slots;
    size_t m_count = 0;
    std::vector<Slot> m_moving;  // kept between rebuilds: a rebuild allocates no room it had
};

}  // namespace kav::core
