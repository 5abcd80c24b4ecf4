"""Casts the screen of a headless GNOME compositor (mutter) into PipeWire, as
GNOME's remote desktop and screen sharing do, until it is ended.

Started in a private desktop session next to `pipewire` and `mutter
--headless`: waits for mutter's ScreenCast service on the session bus, makes
a session recording its monitor and starts it. Prints "casting <node id>"
once the stream is in PipeWire. On SIGTERM (or when mutter goes) the cast
ends with this process: mutter stops a session whose caller left the bus.
"""

import signal
import sys
import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.gnome.Mutter.ScreenCast"
START_LIMIT = 30.0


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    deadline = time.monotonic() + START_LIMIT
    while True:
        try:
            cast = dbus.Interface(bus.get_object(SERVICE, "/org/gnome/Mutter/ScreenCast"),
                                  SERVICE)
            session_path = cast.CreateSession({})
            break
        except dbus.DBusException:
            if time.monotonic() > deadline:
                print("no screen cast service", flush=True)
                return 1
            time.sleep(0.2)
    session = dbus.Interface(bus.get_object(SERVICE, session_path), SERVICE + ".Session")
    stream_path = session.RecordMonitor("", {})
    loop = GLib.MainLoop()

    def added(node):
        print(f"casting {int(node)}", flush=True)

    bus.add_signal_receiver(added, "PipeWireStreamAdded", SERVICE + ".Stream",
                            path=stream_path)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    session.Start()
    loop.run()
    try:
        session.Stop()
    except dbus.DBusException:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
