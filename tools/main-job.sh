#!/usr/bin/env bash
# The main job on the embedded default machine root: builds the system, creates the machine
# on first use and runs the main scenario script against it.
# Usage: tools/main-job.sh [machine-root]   (default: ./machine-root)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$here/machine-root}
build=$here/build-release
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAV_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j "$(nproc)"
tool=$build/tools/kavmachine/kavmachine
if [ ! -f "$root/machine.ini" ]; then
    "$tool" --root "$root" create --name PC1 --domain corp.example.test
fi
"$tool" --root "$root" script "$here/tools/main-job.kav"
