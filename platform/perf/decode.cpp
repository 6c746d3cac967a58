// The decoder of collected performance data: objects, counter definitions, instances and counter
// blocks rendered as text. The data comes from a plug-in and is checked like outside input: every
// length and offset against its container, counts capped, always moving forward.
#include <cstring>
#include <vector>

#include "perf/internal.h"

namespace kav::perf {
namespace {

// Caps on what one collect may describe; real providers stay far below.
constexpr DWORD kMaxObjects = 256;
// Bounds the definitions gathered per object, and with them the work done for each instance, since
// RenderBlock walks them all again for each block.
constexpr DWORD kMaxCounters = 1024;
// Signed like NumInstances, so the comparison is not changed by a conversion of negative counts.
constexpr LONG kMaxInstances = 100000;

std::u16string Num(ULONGLONG v) {
    std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

// An index without a text is shown as its number, for example #9002, so a missing name does not
// stop the decoding.
std::u16string NameOf(const TextTable& names, DWORD index) {
    auto it = names.find(index);
    return it == names.end() ? u"#" + Num(index) : it->second;
}

// Renders the counter values of one block; the block must lie inside [data, end).
DWORD RenderBlock(const BYTE* block, const BYTE* end, const std::vector<PERF_COUNTER_DEFINITION>& counters,
                  const TextTable& names, const std::u16string& indent, std::u16string& text) {
    if (end - block < static_cast<ptrdiff_t>(sizeof(PERF_COUNTER_BLOCK))) return ERROR_INVALID_DATA;
    PERF_COUNTER_BLOCK cb;
    std::memcpy(&cb, block, sizeof(cb));
    // The declared length must cover its own header and stay inside the object. The checks below
    // then measure against this length instead of the larger remaining space.
    if (cb.ByteLength < sizeof(cb) || cb.ByteLength > static_cast<DWORD>(end - block))
        return ERROR_INVALID_DATA;
    for (const auto& c : counters) {
        // The size follows from the counter type, and the definition must agree with it. Counters
        // of other widths, such as text or zero-length ones, make the block invalid.
        DWORD size = (c.CounterType & PERF_SIZE_LARGE) ? 8 : 4;
        // The offset is compared first so that the unsigned subtraction cannot wrap. In a 16-byte
        // block, an 8-byte counter at offset 12 has only 4 bytes left and is refused.
        if (c.CounterSize != size || c.CounterOffset > cb.ByteLength ||
            cb.ByteLength - c.CounterOffset < size)
            return ERROR_INVALID_DATA;
        // Starting from zero lets a 4-byte value fill the low half on little-endian Windows. The
        // raw number is printed; no rate or ratio is computed from it.
        ULONGLONG v = 0;
        std::memcpy(&v, block + c.CounterOffset, size);
        text += indent + NameOf(names, c.CounterNameTitleIndex) + u" = " + Num(v) + u"\n";
    }
    return ERROR_SUCCESS;
}

}  // namespace

// Appends to text while walking, so after an error the text still holds what was rendered before
// the bad spot.
DWORD DecodePerfData(const BYTE* data, DWORD bytes, DWORD objects, const TextTable& names,
                     std::u16string& text) {
    // Null data with zero bytes is accepted: it succeeds for zero objects and fails the first size
    // check otherwise.
    if (!data && bytes) return ERROR_INVALID_PARAMETER;
    if (objects > kMaxObjects) return ERROR_INVALID_DATA;
    const BYTE* at = data;
    const BYTE* end = data + bytes;
    for (DWORD o = 0; o < objects; ++o) {
        if (end - at < static_cast<ptrdiff_t>(sizeof(PERF_OBJECT_TYPE))) return ERROR_INVALID_DATA;
        PERF_OBJECT_TYPE obj;
        // Structures are copied out because the provider's lengths decide where the next one
        // starts, and that need not be an aligned address.
        std::memcpy(&obj, at, sizeof(obj));
        // The lengths must nest: header within definitions, definitions within the object, object
        // within the remaining data. The pointers computed below rely on this. It also makes each
        // object at least one header long, so the walk moves forward.
        if (obj.HeaderLength < sizeof(obj) || obj.DefinitionLength < obj.HeaderLength ||
            obj.TotalByteLength < obj.DefinitionLength ||
            obj.TotalByteLength > static_cast<DWORD>(end - at) || obj.NumCounters > kMaxCounters ||
            obj.NumInstances > kMaxInstances ||
            (obj.NumInstances < 0 && obj.NumInstances != PERF_NO_INSTANCES))
            return ERROR_INVALID_DATA;
        const BYTE* objEnd = at + obj.TotalByteLength;
        // Counter definitions follow the header, each telling its own length.
        std::vector<PERF_COUNTER_DEFINITION> counters;
        const BYTE* def = at + obj.HeaderLength;
        const BYTE* defEnd = at + obj.DefinitionLength;
        for (DWORD c = 0; c < obj.NumCounters; ++c) {
            if (defEnd - def < static_cast<ptrdiff_t>(sizeof(PERF_COUNTER_DEFINITION)))
                return ERROR_INVALID_DATA;
            PERF_COUNTER_DEFINITION cd;
            std::memcpy(&cd, def, sizeof(cd));
            // The minimum length keeps def advancing, and the maximum keeps the next definition
            // from starting beyond defEnd.
            if (cd.ByteLength < sizeof(cd) || cd.ByteLength > static_cast<DWORD>(defEnd - def))
                return ERROR_INVALID_DATA;
            counters.push_back(cd);
            def += cd.ByteLength;
        }
        text += u"Object \"" + NameOf(names, obj.ObjectNameTitleIndex) + u"\" (index " +
                Num(obj.ObjectNameTitleIndex) + u"): " + Num(obj.NumCounters) + u" counters, " +
                (obj.NumInstances == PERF_NO_INSTANCES
                     ? std::u16string(u"no instances")
                     : Num(static_cast<DWORD>(obj.NumInstances)) + u" instances") +
                u"\n";
        const BYTE* cursor = defEnd;
        // An object without instances has one counter block directly after its definitions.
        // PERF_NO_INSTANCES is negative, so the loop below does not run for it, whereas a count of
        // zero renders no block at all.
        if (obj.NumInstances == PERF_NO_INSTANCES) {
            DWORD rc = RenderBlock(cursor, objEnd, counters, names, u"  ", text);
            if (rc != ERROR_SUCCESS) return rc;
        }
        for (LONG i = 0; i < obj.NumInstances; ++i) {
            if (objEnd - cursor < static_cast<ptrdiff_t>(sizeof(PERF_INSTANCE_DEFINITION)))
                return ERROR_INVALID_DATA;
            PERF_INSTANCE_DEFINITION inst;
            std::memcpy(&inst, cursor, sizeof(inst));
            // NameOffset is checked before it is subtracted. The name must lie inside the instance
            // definition and have an even length, as it consists of two-byte characters.
            if (inst.ByteLength < sizeof(inst) || inst.ByteLength > static_cast<DWORD>(objEnd - cursor) ||
                inst.NameOffset > inst.ByteLength || inst.NameLength > inst.ByteLength - inst.NameOffset ||
                (inst.NameLength % 2) != 0)
                return ERROR_INVALID_DATA;
            std::u16string name;
            // Characters are put together from bytes, which needs no alignment. The loop ends at a
            // terminator, because NameLength may count one.
            for (DWORD k = 0; k + 1 < inst.NameLength; k += 2) {
                char16_t ch = static_cast<char16_t>(cursor[inst.NameOffset + k] |
                                                    (cursor[inst.NameOffset + k + 1] << 8));
                if (!ch) break;
                name.push_back(ch);
            }
            text += u"  Instance \"" + name + u"\"\n";
            cursor += inst.ByteLength;
            DWORD rc = RenderBlock(cursor, objEnd, counters, names, u"    ", text);
            if (rc != ERROR_SUCCESS) return rc;
            // The block's first field is its length. RenderBlock has just accepted it as at least
            // a header and no longer than the rest of the object, so the step moves forward and
            // does not pass objEnd.
            DWORD blockLength;
            std::memcpy(&blockLength, cursor, sizeof(blockLength));
            cursor += blockLength;
        }
        // Continues at the declared end of the object, so padding after its last block is skipped.
        at = objEnd;
    }
    return ERROR_SUCCESS;
}

}  // namespace kav::perf
