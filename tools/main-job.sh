#!/usr/bin/env bash
# The main job on the embedded default roots: builds the system, sets up the three machines PC1,
# PC2 and PC3 with their shared user store on first use (tools/main-job-setup.sh, which completes
# an interrupted set-up), runs the PC1 script (tools/main-job.kav), shows the user store's
# contents, then runs the PC2 script (tools/main-job-pc2.kav) and the PC3 script
# (tools/main-job-pc3.kav: a streamed logon).
# Usage: tools/main-job.sh [root]   (default: ./machine-root; it holds PC1/, PC2/, PC3/, store/,
# directory/)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$here/machine-root}
case $root in /*) ;; *) root=$PWD/$root ;; esac
build=$here/build-release
log_dir='C:\Windows\System32\Logfiles\KavService'
where() {
    echo "main job: machine roots $root/PC1, $root/PC2 and $root/PC3, user store $root/store"
    echo "main job: build folder $build (build log: $build/build.log)"
    echo "main job: service log $log_dir in each machine, $root/PC1/drives/C/Windows/System32/Logfiles/KavService" \
         "on this host (PC2 and PC3 likewise)"
    echo "main job: the whole history: kavmachine --root $root/PC1 kavservice log --all (every line, each" \
         "setting included), kavmachine --root $root/PC1 events"
}
where
echo "main job: building the system (Release) in $build"
mkdir -p "$build"
if ! cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAV_BUILD_TESTS=OFF \
        > "$build/build.log" 2>&1; then
    cat "$build/build.log"
    echo "main job: configuring the build in $build failed (log: $build/build.log); the roots" \
         "in $root were not touched." >&2
    exit 1
fi
# Ninja's progress lines, one per finished step, so a long first build is not silence; the full
# output stays in the build log.
set +e
ninja -C "$build" -j "$(nproc)" 2>&1 | tee -a "$build/build.log" |
    grep --line-buffered -E '^\[[0-9]+/[0-9]+\]|^ninja: no work'
built=${PIPESTATUS[0]}
set -e
if [ "$built" -ne 0 ]; then
    grep -E -A5 '^FAILED|error:' "$build/build.log" | head -40 >&2
    echo "main job: the build in $build failed (log: $build/build.log); the roots in $root" \
         "were not touched." >&2
    exit 1
fi
tool=$build/tools/kavmachine/kavmachine
"$here/tools/main-job-setup.sh" "$tool" "$root"
if ! "$tool" --root "$root/PC1" script "$here/tools/main-job.kav"; then
    echo "main job: the PC1 script failed on the machine root $root/PC1 (see the error above);" \
         "run tools/main-job.sh again once it is corrected." >&2
    exit 1
fi
echo "main job: the user store after alice's logoff from PC1 ($root/store/alice):"
(cd "$root/store" && find alice -maxdepth 3 | sort) || true
if ! "$tool" --root "$root/PC2" script "$here/tools/main-job-pc2.kav"; then
    echo "main job: the PC2 script failed on the machine root $root/PC2 (see the error above):" \
         "what alice wrote on PC1 did not reach her session on PC2." >&2
    exit 1
fi
if ! "$tool" --root "$root/PC3" script "$here/tools/main-job-pc3.kav"; then
    echo "main job: the PC3 script failed on the machine root $root/PC3 (see the error above):" \
         "alice's streamed logon there did not leave stubs that fill from the user store." >&2
    exit 1
fi
echo "main job: done."
where
