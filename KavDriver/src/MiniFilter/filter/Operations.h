// The common operation callbacks of the filter registration: they route each operation to the
// stub-open interception and the file change monitor.
#pragma once

#include "KavJit.h"

FLT_PREOP_CALLBACK_STATUS kavdriver_PreOpCb(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                            PVOID* CompletionContext);
FLT_POSTOP_CALLBACK_STATUS kavdriver_PostOpCb(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                              PVOID CompletionContext, FLT_POST_OPERATION_FLAGS Flags);
