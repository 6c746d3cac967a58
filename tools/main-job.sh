#!/usr/bin/env bash
# The main job on the embedded default machine root: builds the system, creates the machine
# and installs the service on first use, then runs the main scenario script against it.
# Usage: tools/main-job.sh [machine-root]   (default: ./machine-root)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$here/machine-root}
build=$here/build-release
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAV_BUILD_TESTS=OFF >/dev/null
mkdir -p "$build"
if ! ninja -C "$build" -j "$(nproc)" > "$build/build.log" 2>&1; then
    cat "$build/build.log"
    exit 1
fi
tool=$build/tools/kavmachine/kavmachine
if [ ! -f "$root/machine.ini" ]; then
    "$tool" --root "$root" create --name PC1 --domain corp.example.test
    "$tool" --root "$root" script "$here/tools/main-job-setup.kav"
fi
"$tool" --root "$root" script "$here/tools/main-job.kav"
