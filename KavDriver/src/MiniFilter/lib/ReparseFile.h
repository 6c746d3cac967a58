// Stub-file steps shared by the fill by path and the fill through a fetch request.
#pragma once

#include "kavplatform.h"

namespace kavlib {

// The fill: copies pszSource into the open stub from its current position in chunks of cbChunk
// bytes, sets the end of file where the copy ended (a source that shrank leaves no old bytes),
// and gives the stub the source's times and attributes. 0 only when all of that succeeded; the
// caller removes the tag only then. The stub keeps its tag in every case.
DWORD CopyIntoStub(HANDLE hStub, LPCWSTR pszSource, DWORD cbChunk);

// Ends a fill that CopyIntoStub completed: the file is whole, so it no longer needs the sparse
// mark, and the tag goes. The result is the tag removal's.
DWORD FinishFill(HANDLE hStub);

// The sparse mark off a file the fill made whole; a failure is only traced.
void ClearSparse(HANDLE hStub);

}  // namespace kavlib
