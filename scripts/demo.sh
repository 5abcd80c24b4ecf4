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

# ---- ZelBookingApproval: one owner decision per run ----
echo
echo "== ZelBookingApproval: check, a refused approval, a booking added to the calendar =="
approval_demo=(/usr/bin/python3 tools/approval-demo/approval_demo.py)
approval_env=(env HOME="$work/approval" XDG_DATA_HOME="$work/approval/data")
mkdir -p "$work/approval"

echo "-> ZelBookingApproval check"
echo "<- $("${approval_env[@]}" "$bin/ZelBookingApproval" check)   (exit $?)"

canonical='{"action":"book","currency":"USD","dueNowMinor":0,"merchant":"Hotel Verde","origin":"https://book.example.com/room/7","pageFingerprint":"demo","totalMinor":12345}'
envelope=$("${approval_demo[@]}" envelope "$canonical" 60000)
echo
echo "-> ZelBookingApproval approve  (the exact booking, expiring in a minute; this machine has no Touch ID)"
echo "   $envelope"
set +e
answer=$(printf '%s' "$envelope" | "${approval_env[@]}" "$bin/ZelBookingApproval" approve)
status=$?
set -e
echo "<- $answer   (exit $status)"

booking='{"confirmationNumber":"HV-20250314-7","item":"Room 7, two nights","merchant":"Hotel Verde","start":"2025-03-14T15:00:00-04:00"}'
echo
echo "-> ZelBookingApproval calendar  $booking"
echo "   (the owner answers the alert at a terminal: Add to Calendar)"
printf '%s' "$booking" | "${approval_env[@]}" "${approval_demo[@]}" owner "$bin/ZelBookingApproval" calendar "Add to Calendar"
echo
for event in "$work"/approval/data/calendars/default/*.ics; do
  echo "== the event file it left: ${event#"$work"/approval/} =="
  # The zone's daylight-saving history is long; show its start and end.
  tr -d '\r' < "$event" | awk '
    /^BEGIN:(STANDARD|DAYLIGHT)$/ { inRule = 1; rules++; next }
    /^END:(STANDARD|DAYLIGHT)$/ { inRule = 0; next }
    inRule { next }
    /^END:VTIMEZONE$/ { print "  … " rules " daylight-saving rules of the zone …" }
    { print }'
done

# ---- the approval road with the owner's desktop services ----
echo
echo "== The approval road with the desktop's services: keyring, notification, review, fingerprint =="
if [ -x /usr/libexec/fprintd ] && command -v gnome-keyring-daemon dbus-daemon >/dev/null &&
    /usr/bin/python3 -c 'import dbus, dbusmock' 2>/dev/null; then
  # Private buses: gnome-keyring, a notification server and fprintd with
  # libfprint's virtual reader; all of them stop when the act ends.
  mkdir -p "$work/road"
  /usr/bin/python3 tools/owner-services/approval_road.py "$bin" "$work/road"
else
  echo "(skipped: gnome-keyring, fprintd or python3-dbusmock missing; scripts/setup.sh installs them)"
fi

# ---- desktop control on a real desktop ----
echo
echo "== desktop control: a GTK chat app, then a web chat page in Chromium, under Xvfb, driven through the helper's socket =="
/usr/bin/python3 -B tools/desktop-session/desktop_demo.py "$PWD/build" "$work" "$PWD/build/desktop-control.png"

# ---- desktop control on a GNOME Wayland desktop ----
echo
echo "== desktop control: the GTK chat app as a Wayland window under headless mutter, through the helper's socket =="
mkdir -p "$work/wayland"
/usr/bin/python3 -B tools/desktop-session/wayland_demo.py "$PWD/build" "$work/wayland"
