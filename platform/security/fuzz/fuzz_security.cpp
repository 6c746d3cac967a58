// libFuzzer target for the security area's parsers of outside input: self-relative descriptors,
// ACLs and SDDL text. Whatever parses must serialise and parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "security/internal.h"

using namespace kav::security;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes bytes(data, data + size);
    Sd sd;
    if (ParseSdBytes(bytes, sd) == ERROR_SUCCESS) {
        Sd again;
        if (ParseSdBytes(SerializeSd(sd), again) != ERROR_SUCCESS) abort();
        std::u16string text;
        SdToSddl(sd,
                 OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                     SACL_SECURITY_INFORMATION,
                 text);
        if (sd.dacl) InheritAcl(*sd.dacl, true, sd.owner, sd.group, MappingFor(ObjectKind::Directory));
    }
    Acl acl;
    if (ParseAcl(data, size, acl) == ERROR_SUCCESS) SerializeAcl(acl);
    std::u16string text(reinterpret_cast<const char16_t*>(data), size / 2);
    if (SddlToSd(text, sd) == ERROR_SUCCESS) SerializeSd(sd);
    return 0;
}
