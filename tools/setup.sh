#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
    build-essential cmake ninja-build ccache python3 xz-utils \
    libgtest-dev libgmock-dev libbenchmark-dev \
    libssl-dev libxml2-dev libxslt1-dev \
    libhivex-bin attr \
    libhivex-dev clang libclang-rt-14-dev \
    >/dev/null
