// The registry monitor. Until it is built the switch answers STATUS_NOT_IMPLEMENTED.
#include "RegMonitor.h"

NTSTATUS KAVRequest_EnableRegFilter(UCHAR, PVOID, ULONG, PVOID, ULONG, PULONG Returned) {
    if (Returned) *Returned = 0;
    return STATUS_NOT_IMPLEMENTED;
}
