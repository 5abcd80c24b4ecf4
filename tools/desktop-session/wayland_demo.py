"""The demo's desktop-control act on a GNOME Wayland desktop: the GTK chat
app as a Wayland-native window under headless mutter, driven by the stand-in
engine through the signed helper's socket.

  wayland_demo.py BUILD_DIR WORK_DIR

Makes a private GNOME Wayland desktop (wayland_session.py), starts the
stand-in chat app in it as "com.meta.endo", waits until nobody has touched
the session for 20 seconds, starts the signed helper as the stand-in desktop
app would, and has the stand-in engine ask the helper's socket whether it is
trusted; then, with wl-copy, puts the owner's own text on the clipboard and
has the engine ask for the state, a snapshot, a paste of a two-line message
and Return. Last it shows the chat app's log and what the clipboard holds
(wl-paste): the owner's text again. Prints a
clear line and exits 0 when no such desktop can be made here.
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_demo  # noqa: E402
import desktop_session  # noqa: E402
import wayland_session  # noqa: E402

OWNER_TEXT = "the owner's own clipboard"


def paste_text(env):
    try:
        answer = subprocess.run(["wl-paste", "--no-newline"], env=env, capture_output=True,
                                timeout=10)
    except subprocess.TimeoutExpired:
        return None
    return answer.stdout.decode(errors="replace") if answer.returncode == 0 else None


def main():
    build, work = sys.argv[1:3]
    desktop_session.take_charge()
    session = wayland_session.WaylandSession()
    try:
        try:
            session.start()
        except (RuntimeError, OSError) as error:
            print(f"(skipped: no GNOME Wayland desktop can be made here: {error}; the act needs "
                  "mutter, xwayland, pipewire, at-spi2-core, dbus and wl-clipboard, which "
                  "scripts/setup.sh installs)")
            return 0
        return act(session, build, work)
    except desktop_session.Stopped:
        return 1
    finally:
        session.close()


def act(session, build, work):
    data = os.path.join(work, "data")
    os.makedirs(os.path.join(data, "orchestrator", "materials"), mode=0o700)
    consent = {"schemaVersion": 1, "enabled": True,
               "authorizationGeneration": desktop_demo.GENERATION, "desktopControl": True}
    fd = os.open(os.path.join(data, "team-consent.json"), os.O_WRONLY | os.O_CREAT, 0o600)
    with os.fdopen(fd, "w") as out:
        json.dump(consent, out)
    log = os.path.join(work, "chat.log")
    session.spawn([os.path.join(build, "bin", "qx-chat-app"), "--id", desktop_demo.BUNDLE,
                   "--name", desktop_demo.NAME], {"QX_CHAT_APP_LOG": log, "GDK_BACKEND": "wayland"})
    print(f"   a private GNOME Wayland desktop {session.wayland}: headless mutter with XWayland "
          f"{session.display}, PipeWire, the session and accessibility buses; the stand-in chat "
          f"app as {desktop_demo.BUNDLE}, a Wayland window")

    env = dict(os.environ)
    for name in ("DISPLAY", "XAUTHORITY", "AT_SPI_BUS_ADDRESS", "GDK_BACKEND"):
        env.pop(name, None)
    ours = session.environment()
    for name in ("WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                 "XAUTHORITY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"):
        if name in ours:
            env[name] = ours[name]
    env["XDG_DATA_DIRS"] = os.path.join(build, "share") + ":/usr/share"
    env["XDG_DATA_HOME"] = os.path.join(work, "no-entries")
    wait = desktop_demo.AWAY - (time.monotonic() - session.started)
    if wait > 0:
        print(f"   waiting {wait:.0f} s: the owner counts as away after 20 s without input")
        time.sleep(wait)

    helper = desktop_demo.Helper(os.path.join(build, "Zel.app", "Contents", "MacOS", "Zel"),
                                 data, env)
    if not helper.ready or not helper.ready.get("ready"):
        print("   the helper did not start")
        return 1
    status = 0
    try:
        trusted = {"cmd": "trusted"}
        desktop_demo.show(trusted, helper.native(trusted),
                          "accessibility on and the compositor's input session granted")
        # Another program holds the clipboard (once the session has a
        # keyboard: without one no Wayland program can own the clipboard).
        session.spawn(["wl-copy", "--foreground", OWNER_TEXT])
        deadline = time.monotonic() + 10
        while paste_text(env) != OWNER_TEXT and time.monotonic() < deadline:
            time.sleep(0.1)
        print(f"   wl-copy holds the clipboard: {json.dumps(paste_text(env))}")
        state = {"cmd": "state", "bundle": desktop_demo.BUNDLE}
        desktop_demo.show(state, helper.native(state))
        snapshot = {"cmd": "snapshot", "bundle": desktop_demo.BUNDLE}
        answer = helper.native(snapshot)
        nodes = answer.get("nodes", [])
        window = nodes[0]["wk"] if nodes else None
        desktop_demo.show(snapshot, {
            "ok": answer.get("ok"), "nodes": f"<{len(nodes)} nodes>",
            "w0": {k: nodes[0].get(k) for k in ("r", "t", "wk", "wf")} if nodes else None},
            "a Wayland window is at 0,0 with a number of the helper's own")
        editor = desktop_demo.find(nodes, "AXTextArea", "Message")
        if not editor:
            print("   the chat app's editor is not in the snapshot")
            return 1
        paste = dict(desktop_demo.aimed("paste", editor, window), text=desktop_demo.MESSAGE)
        desktop_demo.show(paste, helper.native(paste),
                          "pasted with Control-V through the input session's clipboard")
        send = dict(desktop_demo.aimed("key_return", editor, window),
                    expectedText=desktop_demo.MESSAGE)
        desktop_demo.show(send, helper.native(send), "Return through the input session")
        delivered = desktop_demo.MESSAGE.replace("\r\n", "\n")
        deadline = time.monotonic() + 5
        while not desktop_demo.sent(log, delivered) and time.monotonic() < deadline:
            time.sleep(0.05)
        print("   the chat app's log: " +
              (open(log).read().strip() if os.path.exists(log) else "(none)"))
        print("   the clipboard afterwards (wl-paste): " + json.dumps(paste_text(env)))
        status = 0 if desktop_demo.sent(log, delivered) else 1
    finally:
        print(f"   helper exit status {helper.close()}")
    return status


if __name__ == "__main__":
    sys.exit(main())
