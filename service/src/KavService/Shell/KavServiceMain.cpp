// The exported entry point of the KavService program image.
#include "Shell/ProgramEntry.h"

extern "C" __attribute__((visibility("default"))) int wmain(int argc, WCHAR** argv) {
    return KavServiceMain(argc, argv);
}
