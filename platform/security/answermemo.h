// The answers to a thread's last few questions about descriptors (access checks, descriptors
// inherited, descriptors known valid or known by digest). A tree's files and a hive's keys carry
// a handful of distinct descriptors, and a copy asks about two in turn (the source file's, the
// target folder's), so the two answered last are tried first and a full miss scans a few slots.
// Kept per thread (core's ThreadKept), so no lock: one memo serves one thread.
#pragma once

#include <array>
#include <cstddef>

namespace kav::security {

template <class T, size_t N = 16>
class CAnswerMemo {
public:
    // The first answer `match` accepts, or null; the one found is tried first next time.
    template <class Match>
    T* Find(Match match) {
        for (size_t r : m_recent)
            if (r < m_used && match(m_slots[r])) return Touch(r);
        for (size_t i = 0; i < m_used; ++i)
            if (i != m_recent[0] && i != m_recent[1] && match(m_slots[i])) return Touch(i);
        return nullptr;
    }
    // A slot for a new answer, taken from the oldest one once all are used.
    T& Add() {
        const size_t i = m_next;
        m_next = (m_next + 1) % N;
        if (m_used < N) ++m_used;
        return *Touch(i);
    }
    // Forgets every answer and lets go of what they held.
    void Clear() {
        m_slots = {};
        m_used = m_next = 0, m_recent = {};
    }

private:
    T* Touch(size_t i) {
        if (m_recent[0] != i) m_recent = {i, m_recent[0]};
        return &m_slots[i];
    }

    std::array<T, N> m_slots{};
    size_t m_used = 0, m_next = 0;
    std::array<size_t, 2> m_recent{};
};

}  // namespace kav::security
