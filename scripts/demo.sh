#!/usr/bin/env bash
# Installs what is missing, builds, and shows the programs at work on
# synthetic data: the Messages bridge plays the road of one owner message
# through its channel, the stand-in desktop app starts the signed helper and
# talks to the team engine through it, and the model runner answers over
# JSON lines.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
bin=$PWD/build/bin

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo
echo "== ZelIMessageBridge: one owner message, end to end (fixture mode, dry runs) =="
"$bin/zel-bridge-demo" "$bin/ZelIMessageBridge" "$work"

echo
echo "== crew-helper: the signed desktop app starts its helper, which runs the team engine =="
"$PWD/build/Zel.app/Contents/MacOS/Zel" demo

echo
echo "== qx-apple-llm: JSON lines in, JSON lines out =="
requests='{"cmd":"availability"}
{"cmd":"chat","messages":[{"role":"user","content":"hi"}]}
{"cmd":"prewarm"}'
printf '%s\n' "$requests" | sed 's/^/-> /'
printf '%s\n' "$requests" | "$bin/qx-apple-llm" | sed 's/^/<- /'
