// libFuzzer target for the WQL parser and evaluator: any text must parse or fail with
// WBEM_E_INVALID_QUERY, and a parsed query must evaluate against an instance without crashing.
#include <cstdlib>

#include "wmi/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    kav::wmi::WqlQuery query;
    HRESULT hr = kav::wmi::ParseWql(text, query);
    if (hr != S_OK && hr != WBEM_E_INVALID_QUERY) abort();
    if (FAILED(hr)) return 0;
    auto target = std::make_shared<kav::wmi::CInstance>();
    target->className = u"Win32_Process";
    target->Set(u"Name", kav::wmi::CValue::MakeString(u"explorer.exe"));
    target->Set(u"SessionId", kav::wmi::CValue::MakeInt(1));
    kav::wmi::CInstance event;
    event.className = u"__InstanceCreationEvent";
    event.Set(u"TargetInstance", kav::wmi::CValue::MakeObject(target));
    kav::wmi::Matches(query.where.get(), event);
    kav::wmi::Matches(query.where.get(), *target);
    kav::wmi::IsaClass(query.where.get());
    return 0;
}
