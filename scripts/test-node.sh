#!/usr/bin/env bash
# Tests the Node client (clients/node) and the remote viewer
# (examples/remote-viewer) against the helpers built in BUILD_DIR:
# inputrelay-record for the exact messages and ends, inputrelay on private
# Xvfb servers and a headless sway for real input, and a headless Chromium for
# the viewer.
#
# Usage: scripts/test-node.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:?usage: scripts/test-node.sh BUILD_DIR}" && pwd)
bash scripts/install-deps.sh $(cat scripts/packages.txt)

# Node comes from outside Debian's archive (bookworm's is 18): it must be there.
if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)' 2>/dev/null; then
  echo "test-node.sh: needs Node 20 or later with npm on PATH" >&2
  exit 1
fi
for program in inputrelay inputrelay-record test/e2e/e2e-observer test/e2e/e2e-textsink; do
  [ -x "$build/$program" ] || { echo "test-node.sh: $build/$program is not built" >&2; exit 1; }
done
export INPUTRELAY_BUILD_DIR=$build

(
  cd clients/node
  npm ci --no-audit --no-fund --loglevel=error
  npm run --silent build
  node --test --test-concurrency=1 test/*.test.mjs
)
(
  cd examples/remote-viewer
  npm ci --no-audit --no-fund --loglevel=error
  node --test --test-concurrency=1 test/*.test.mjs
)
