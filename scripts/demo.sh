#!/usr/bin/env bash
# Builds agent-vantrel and runs its main job on the embedded defaults: an
# entry is recorded and recalled through a daemon that the first command
# starts on its own, with the built-in model and a state file in a temporary
# directory. The daemon is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target agent-vantrel
bin="$PWD/build/agent-vantrel"

work=$(mktemp -d)
export AGENT_VANTREL_SOCKET="$work/agent-vantrel.sock"
export AGENT_VANTREL_STORE="$work/agent-vantrel-state.json"
export AGENT_VANTREL_SCOPE="repo:$work"
stop() {
  if [ -f "$AGENT_VANTREL_SOCKET.pid" ]; then
    kill "$(tr -d '[:space:]' < "$AGENT_VANTREL_SOCKET.pid")" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT

"$bin" --version
echo "\$ agent-vantrel record decision 'Use SQLite for the cache: one file, no server to run'"
"$bin" record decision "Use SQLite for the cache: one file, no server to run"
echo "\$ agent-vantrel recall 'which database does the cache use?'"
"$bin" recall "which database does the cache use?"
