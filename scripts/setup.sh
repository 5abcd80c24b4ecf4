#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when some are missing.
# Safe to run again; runs apt-get update only when it has to install.
# Packages named on the command line are added (scripts/fuzz.sh adds clang).
set -euo pipefail

# Build tools, then the libraries listed in README.md.
packages=(
  cmake ninja-build g++ pkg-config openssl python3
  libsqlite3-dev libssl-dev nlohmann-json3-dev libsimdjson-dev libicu-dev libplist-dev libical-dev libx11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-icalendar libfaketime
  libsecret-1-dev libglib2.0-dev dbus gnome-keyring fprintd python3-dbusmock python3-dbus
  # The payment key inside a TPM 2.0; tests and the demo use a software TPM,
  # and read calendars with khal.
  libtss2-dev swtpm tpm2-tools khal
  # The real desktop behind desktop control, and the display its tests make.
  libatspi2.0-dev libxtst-dev libxi-dev libxfixes-dev libxss-dev libgtk-3-dev
  xvfb openbox at-spi2-core dbus-x11 x11-utils imagemagick
  # A clipboard manager and the owner's copy and paste, for the clipboard tests.
  xfce4-settings xclip
  # Screen sharing: the display's clients, screen casts; and the sharers and
  # the other XTest client its tests use.
  libxres-dev libpipewire-0.3-dev x11vnc xdotool
  # A web-rendered chat app for desktop control's tests, benchmark and demo.
  chromium
  # GNOME's compositor without a screen for the Wayland desktop, its X11
  # programs and screen casts, the desktop portal, another clipboard client.
  mutter xwayland pipewire xdg-desktop-portal xdg-desktop-portal-gnome wl-clipboard
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]} (run this script as root to install them)" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
