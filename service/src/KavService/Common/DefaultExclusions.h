// DefaultExclusions: the built-in table of recommended exclusions, two registry rows and thirty
// profile-folder rows, selected by name from the two default lists of the configuration.
#pragma once

#include "kavplatform.h"

class DefaultExclusions {
public:
    // Looks a row key up (exact, case-sensitive); false when the key is unknown.
    BOOL Lookup(const CString& sKey, CString& sPath) const;

private:
    friend const DefaultExclusions& GetDefaultRegistryExclusions();
    friend const DefaultExclusions& GetDefaultDirectoryExclusions();
    struct Row {
        LPCWSTR key;
        LPCWSTR path;
    };
    DefaultExclusions(const Row* rows, size_t count) : m_rows(rows), m_count(count) {}
    const Row* m_rows;
    size_t m_count;
};

const DefaultExclusions& GetDefaultRegistryExclusions();
const DefaultExclusions& GetDefaultDirectoryExclusions();
