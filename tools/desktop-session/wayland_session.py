"""A private GNOME Wayland desktop for tests, the demo and the benchmark.

The Wayland sibling of desktop_session.py, speaking the same JSON lines and
ending everything it started the same way. Starts, in this order: a private
session bus, the accessibility bus (turned on), a PipeWire daemon (mutter's
screen casts need one), and GNOME's compositor without a screen:
  mutter --headless --wayland --virtual-monitor 1280x800 --wayland-display NAME
with XWayland for X11 programs unless --no-x11 is given.

  wayland_session.py [--no-x11] [--portal]

--portal lets the session bus start the desktop portal (xdg-desktop-portal
with its GNOME backend) on demand, as a GNOME session does; without it the
bus knows no service but the accessibility bus, so that no portal runs.

The first line out is
  {"wayland": NAME, "display": ":N" or null, "xauthority": PATH or null,
   "bus": <session bus address>, "runtime": <XDG_RUNTIME_DIR>, "home": <private home>}
or {"error": <text>}. Then {"run": ...} and {"stop": ...} as desktop_session.py.

Programs get the Wayland display, the runtime directory, XWayland's display
and its authority file, XDG_SESSION_TYPE=wayland and XDG_CURRENT_DESKTOP=GNOME
on top of the environment desktop_session.py gives.
"""

import json
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_session as base  # noqa: E402

MONITOR = "1280x800"
WAYLAND_NAME = "wayland-qx"
MUTTER_NAMES = ["org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.IdleMonitor",
                "org.gnome.Mutter.ScreenCast"]
XWAYLAND_LINE = re.compile(r"Using public X11 display (:\d+)")
A11Y_SERVICE = "/usr/share/dbus-1/services/org.a11y.Bus.service"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir={runtime}</listen>
  <auth>EXTERNAL</auth>
  {services}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class WaylandSession(base.Session):
    def __init__(self, x11=True, portal=False):
        super().__init__()
        self.x11 = x11
        self.portal = portal
        self.wayland = None
        self.xauthority = None

    def environment(self, extra=None):
        env = super().environment()
        env.pop("DISPLAY", None)
        env["XDG_SESSION_TYPE"] = "wayland"
        env["XDG_CURRENT_DESKTOP"] = "GNOME"
        if self.wayland:
            env["WAYLAND_DISPLAY"] = self.wayland
        if self.display:
            env["DISPLAY"] = self.display
        if self.xauthority:
            env["XAUTHORITY"] = self.xauthority
        env.update(extra or {})
        return env

    def start_bus(self):
        # Only the accessibility bus is activatable unless the portal is wanted.
        if self.portal:
            services = "<standard_session_servicedirs />"
        else:
            directory = os.path.join(self.home, "dbus-services")
            os.mkdir(directory)
            with open(A11Y_SERVICE) as source, \
                    open(os.path.join(directory, "org.a11y.Bus.service"), "w") as copy:
                copy.write(source.read())
            services = f"<servicedir>{directory}</servicedir>"
        config = os.path.join(self.home, "session-bus.conf")
        with open(config, "w") as out:
            out.write(BUS_CONFIG.format(runtime=self.runtime, services=services))
        read, write = os.pipe()
        self.spawn(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile",
                    f"--print-address={write}"], pass_fds=(write,))
        os.close(write)
        address = base.read_line(read, base.START_LIMIT).strip()
        if not address:
            raise RuntimeError("the session bus did not start")
        self.bus = address

    def start_pipewire(self):
        self.spawn(["pipewire"])
        socket = os.path.join(self.runtime, "pipewire-0")
        base.wait_for(lambda: os.path.exists(socket), "pipewire did not start")

    def start_compositor(self):
        argv = ["mutter", "--headless", "--wayland", "--virtual-monitor", MONITOR,
                "--wayland-display", WAYLAND_NAME]
        if not self.x11:
            argv.append("--no-x11")
        mutter = self.spawn(argv, stderr=subprocess.PIPE)
        found = threading.Event()

        # mutter names XWayland's display only in its messages; the rest of
        # them is dropped.
        def listen():
            for raw in mutter.stderr:
                match = XWAYLAND_LINE.search(raw.decode(errors="replace"))
                if match and not found.is_set():
                    self.display = match.group(1)
                    found.set()

        threading.Thread(target=listen, daemon=True).start()
        socket = os.path.join(self.runtime, WAYLAND_NAME)
        base.wait_for(lambda: os.path.exists(socket) or mutter.poll() is not None,
                      "mutter did not start")
        if mutter.poll() is not None:
            raise RuntimeError("mutter did not start")
        self.wayland = WAYLAND_NAME
        # Nobody has touched the session since the compositor started.
        self.started = time.monotonic()
        for name in MUTTER_NAMES:
            base.wait_for(lambda: self.has_name(name), f"mutter did not offer {name}")
        if self.x11:
            if not found.wait(base.START_LIMIT):
                raise RuntimeError("mutter did not start XWayland")
            base.wait_for(self.find_xauthority, "XWayland has no authority file")
            # Ready once mutter manages XWayland's screen.
            base.wait_for(lambda: "window id" in (self.quiet_run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]) or ""),
                "mutter does not manage XWayland")

    def find_xauthority(self):
        for name in os.listdir(self.runtime):
            if name.startswith(".mutter-Xwaylandauth."):
                self.xauthority = os.path.join(self.runtime, name)
                return True
        return False

    def has_name(self, name):
        answer = self.quiet_run(["dbus-send", "--session", "--print-reply",
                                 "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.NameHasOwner", f"string:{name}"])
        return answer is not None and "boolean true" in answer

    def publish_environment(self):
        # Services the bus starts on demand (the portal) reach the compositor,
        # as a GNOME session tells its bus.
        names = ["WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE",
                 "XDG_CURRENT_DESKTOP"]
        env = self.environment()
        pairs = ",".join(f"{name},{env[name]}" for name in names if name in env)
        answer = self.quiet_run(["dbus-send", "--session", "--print-reply",
                                 "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.UpdateActivationEnvironment",
                                 f"dict:string:string:{pairs}"])
        if answer is None:
            raise RuntimeError("the session bus did not take the environment")

    def start(self):
        self.start_bus()
        self.start_accessibility()
        self.start_pipewire()
        self.start_compositor()
        self.publish_environment()

    def announce(self):
        return {"wayland": self.wayland, "display": self.display,
                "xauthority": self.xauthority, "bus": self.bus,
                "runtime": self.runtime, "home": self.home}


def main():
    base.take_charge()
    session = WaylandSession(x11="--no-x11" not in sys.argv[1:],
                             portal="--portal" in sys.argv[1:])
    try:
        try:
            session.start()
        except (RuntimeError, OSError) as error:
            base.say({"error": str(error)})
            return 1
        base.say(session.announce())
        for line in sys.stdin:
            try:
                request = json.loads(line)
            except ValueError:
                request = None
            try:
                base.say(session.answer(request))
            except OSError as error:
                base.say({"error": str(error)})
        return 0
    except (base.Stopped, BrokenPipeError):
        return 0
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
