// Registry change observers for platform areas (the filter manager's registry callbacks):
// every change is reported on the changing thread, after it is made, with the key's full
// name ("\REGISTRY\USER\<SID>\...") and a key object id stable while the key exists.
#pragma once

#include <functional>
#include <string>

#include "core/wintypes.h"

namespace kav::core {
class CMachine;
}

namespace kav::registry {

enum class RegChangeOp {
    CreateKey,
    DeleteKey,
    SetValue,
    DeleteValue,
    SetInformation,
    RenameKey,
    SetSecurity
};

struct RegChangeInfo {
    RegChangeOp op;
    std::u16string keyName;    // full name of the key changed (for CreateKey/DeleteKey: that key)
    ULONGLONG keyId;           // stable object id of the key
    std::u16string valueName;  // SetValue/DeleteValue
};

// Called with the registry lock held: an observer may use the registry API on its own thread
// but must not wait for another thread that does.
using RegObserver = std::function<void(const RegChangeInfo&)>;

// Returns a cookie for RemoveRegistryObserver; 0 when the machine has no registry.
ULONGLONG AddRegistryObserver(core::CMachine& machine, RegObserver observer);
void RemoveRegistryObserver(core::CMachine& machine, ULONGLONG cookie);

}  // namespace kav::registry
