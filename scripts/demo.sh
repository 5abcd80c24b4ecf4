#!/usr/bin/env bash
# Installs what is missing, builds, and shows the programs at work.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
bin=build/bin

echo
echo "== ZelIMessageBridge: the command line =="
echo "\$ ZelIMessageBridge            (no command)"
set +e
"$bin/ZelIMessageBridge"
echo "exit status $?"
echo "\$ QX_ZEL_IMESSAGE_LIVE_READ=1 ZelIMessageBridge --stdio --state-dir <empty directory>"
state=$(mktemp -d)
QX_ZEL_IMESSAGE_LIVE_READ=1 "$bin/ZelIMessageBridge" --stdio --state-dir "$state/pilot"
echo "exit status $?"
rm -rf "$state"
set -e

echo
echo "== Bridge records =="
"$bin/zel-records-demo"
