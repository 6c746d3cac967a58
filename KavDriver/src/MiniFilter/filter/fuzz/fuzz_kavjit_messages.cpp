// libFuzzer target for the driver's message handling: any bytes sent to either port, with a
// separate output buffer or in place, must be answered with a status and leave the driver's
// state whole. The driver's sources run without a machine: no volume can be attached and no
// client handle resolves, so attach and session create fail past their checks, while the key
// store and the dispatcher's bounds are exercised in full.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../KavJit.h"
#include "../KavJitSession.h"

namespace {

bool Initialize() {
    g_Kav.PoolType = NonPagedPoolNx;
    for (ULONG owner = 0; owner < KAV_OWNER_COUNT; ++owner) {
        g_Kav.Version[owner] = kavjit::kProtocolVersion;
        g_Kav.NotInitialized[owner] = TRUE;
    }
    FltInitializePushLock(&g_Kav.SessionListLock);
    FltInitializePushLock(&g_Kav.InstanceLock);
    FltInitializePushLock(&g_Kav.SessionTableLock);
    FltInitializePushLock(&g_Kav.KeyStoreLock);
    BOOLEAN created = FALSE;
    return NT_SUCCESS(KAVRequest_CreateSessionTable(&created));
}

}  // namespace

// Input: one byte of options (bit 0: the sharing port; bit 1: answer in place; the rest: the
// output buffer's size in 8-byte steps), then the message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Initialize();
    if (!ready || size < 1) return 0;
    const UCHAR owner = (data[0] & 1) ? kavjit::kOwnerSharing : kavjit::kOwnerProfile;
    const bool inPlace = (data[0] & 2) != 0;
    std::vector<uint8_t> in(data + 1, data + size);
    std::vector<uint8_t> out(inPlace ? 0 : size_t(data[0] >> 2) * 8);
    PVOID outBuffer = inPlace ? in.data() : out.data();
    ULONG outLength = ULONG(inPlace ? in.size() : out.size());
    ULONG returned = 0xFFFFFFFF;
    NTSTATUS status;
    {
        kav::kernel::CUserBuffers buffers(in.data(), in.size(), outBuffer, outLength);
        status = kavdriver_DispatchMessage(owner, in.empty() ? nullptr : in.data(), ULONG(in.size()), outBuffer,
                                           outLength, &returned);
    }
    // An answer never claims more than the output buffer.
    if (returned > outLength) abort();
    if (status == STATUS_PENDING) abort();
    // The table the fuzzer started with is still there, and still holds no session.
    if (!g_Kav.SessionTable || !IsListEmpty(g_Kav.SessionTable)) abort();
    return 0;
}
