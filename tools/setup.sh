#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need (tools/packages.txt).
set -euo pipefail
# Package installation needs root; ask for it only when we are not.
if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" "$@"; fi
export DEBIAN_FRONTEND=noninteractive
here=$(cd "$(dirname "$0")" && pwd)
apt-get update -qq
apt-get install -y -qq --no-install-recommends $(grep -v '^#' "$here/packages.txt") >/dev/null
