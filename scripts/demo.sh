#!/usr/bin/env bash
# Builds agent-vantrel and runs it on the embedded defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target agent-vantrel
bin=build/agent-vantrel
"$bin" --version
"$bin" --help
