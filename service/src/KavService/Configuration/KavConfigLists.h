// Declaration helpers for the list settings of KavConfig: each list is a string array with its
// own lock; lists of paths also keep an expanded copy (folder variables replaced, sorted).
#pragma once

#define KAV_LIST_SETTING(name)            \
public:                                   \
    CStringArray& Get##name() {           \
        return m_a##name;                 \
    }                                     \
    CCriticalSection& Get##name##Lock() { \
        return m_cs##name;                \
    }                                     \
                                          \
private:                                  \
    CStringArray m_a##name;               \
    CCriticalSection m_cs##name;

#define KAV_EXPANDED_LIST_SETTING(name)   \
    KAV_LIST_SETTING(name)                \
public:                                   \
    CStringArray& Get##name##Expanded() { \
        return m_a##name##Expanded;       \
    }                                     \
                                          \
private:                                  \
    CStringArray m_a##name##Expanded;
