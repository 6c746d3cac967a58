// Registry change observers for platform areas (the kernel's registry callbacks): every change
// is reported on the changing thread, after it is made (a rename also before it), with the key's
// full name ("\REGISTRY\USER\<SID>\...") and a key object id stable while the key exists.
#pragma once

#include <functional>
#include <string>

#include "core/winerror.h"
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
    SetSecurity,
    PreRenameKey,  // before the rename: keyName is still the old name
};

struct RegChangeInfo {
    RegChangeOp op;
    std::u16string keyName;    // full name of the key changed (for CreateKey/DeleteKey: that key)
    ULONGLONG keyId;           // stable object id of the key
    std::u16string valueName;  // SetValue/DeleteValue
    LSTATUS status = ERROR_SUCCESS;  // the operation's result; a refused change reports its error
    DWORD disposition = 0;           // CreateKey: REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY
    std::u16string newName;          // PreRenameKey/RenameKey: the key's new last name
};

// Called with the registry lock held: an observer may use the registry API on its own thread
// but must not wait for another thread that does.
using RegObserver = std::function<void(const RegChangeInfo&)>;

// Returns a cookie for RemoveRegistryObserver; 0 when the machine has no registry.
ULONGLONG AddRegistryObserver(core::CMachine& machine, RegObserver observer);
void RemoveRegistryObserver(core::CMachine& machine, ULONGLONG cookie);

}  // namespace kav::registry
