"""The demo's desktop-control act: a real GTK chat app under Xvfb, driven by
the stand-in engine through the signed helper's socket.

  desktop_demo.py BUILD_DIR WORK_DIR SCREENSHOT.png

Makes a private desktop (desktop_session.py), starts the stand-in chat app in
it as "com.meta.endo", waits until nobody has touched the display for 20
seconds (the owner counts as away only then), starts the signed helper as
the stand-in desktop app would, and has the stand-in engine ask the helper's
socket for the state, a snapshot, a paste of a two-line message and Return.
Then it saves a screenshot of the display with the message sent. Where
Chromium is installed it does the same on a web-rendered chat app, as the
owner's real ones are: the web chat page (tools/web-chat) in a Chromium app
window as "com.anysphere.sand", its composer an editable div, and saves a
second screenshot beside the first (<name>-web.png). Prints a clear line and
exits 0 when no display can be made here.
"""

import json
import os
import secrets
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_session  # noqa: E402

BUNDLE = "com.meta.endo"
NAME = "Muse"
WEB_BUNDLE = "com.anysphere.sand"
WEB_NAME = "Grok Bot"
WEB_CHAT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "web-chat")
BROWSERS = ("/usr/bin/chromium", "/usr/bin/chromium-browser")
PAGE_LIMIT = 180  # seconds for the browser to show the page on a loaded machine
AWAY = 20.5  # seconds without input before the owner counts as away
GENERATION = 7
MESSAGE = "Table for two at 8?\r\nI can book it when you say GO."


class Helper:
    """`Zel run-helper` on pipes: this script speaks as the desktop app."""

    def __init__(self, zel, data_dir, env):
        self.token = secrets.token_hex(32)
        self.process = subprocess.Popen([zel, "run-helper"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env)
        self.count = 0
        self.send({"protocolVersion": 1, "token": self.token, "generation": GENERATION,
                   "dataDir": data_dir, "ownedRegistry": os.path.join(data_dir, "owned.jsonl"),
                   "instanceId": secrets.token_hex(16), "parentPid": self.process.pid})
        self.ready = self.receive()

    def send(self, message):
        self.process.stdin.write((json.dumps(message) + "\n").encode())
        self.process.stdin.flush()

    def receive(self):
        line = self.process.stdout.readline()
        return json.loads(line) if line else None

    def native(self, request):
        """One desktop-control request, asked by the engine through the socket."""
        self.count += 1
        self.send({"protocolVersion": 1, "token": self.token, "requestId": f"d{self.count}",
                   "generation": GENERATION,
                   "request": {"operation": "team.ask", "op": "native", "request": request}})
        answer = self.receive()
        return json.loads(answer["result"]["native"])

    def close(self):
        self.process.stdin.close()
        return self.process.wait(timeout=30)


def show(request, answer, note=""):
    print("   -> " + json.dumps(request, ensure_ascii=False))
    print("   <- " + json.dumps(answer, ensure_ascii=False) + (f"   ({note})" if note else ""))


def find(nodes, role, title):
    return next((n for n in nodes if n["r"] == role and n["t"] == title), None)


def aimed(cmd, node, window, bundle=BUNDLE):
    return {"cmd": cmd, "bundle": bundle, "path": node["p"], "window": window,
            "expect": {"r": node["r"], "t": node["t"]}}


def sent(log, text):
    try:
        with open(log) as lines:
            return any(json.loads(l).get("text") == text for l in lines)
    except OSError:
        return False


def send_message(helper, editor, window, bundle, log, notes, seconds):
    """Pastes MESSAGE into the editor and sends it with Return through the
    helper; prints the app's log once it shows the message sent (or after
    `seconds`). True when it was sent."""
    paste = dict(aimed("paste", editor, window, bundle), text=MESSAGE)
    show(paste, helper.native(paste), notes[0])
    send = dict(aimed("key_return", editor, window, bundle), expectedText=MESSAGE)
    show(send, helper.native(send), notes[1])
    delivered = MESSAGE.replace("\r\n", "\n")
    deadline = time.monotonic() + seconds
    while not sent(log, delivered) and time.monotonic() < deadline:
        time.sleep(0.05)
    print(f"   the {notes[2]}'s log: " + (open(log).read().strip() if os.path.exists(log) else "(none)"))
    return sent(log, delivered)


def screenshot_to(path, env, what):
    shot = subprocess.run(["import", "-window", "root", path],
                          env=dict(env), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if shot.returncode == 0:
        print(f"   screenshot of {what} after the send: {path}")
    else:
        print("   (no screenshot: ImageMagick's import failed)")


def main():
    build, work, screenshot = sys.argv[1:4]
    desktop_session.take_charge()
    session = desktop_session.Session()
    try:
        try:
            session.start()
        except (RuntimeError, OSError) as error:
            print(f"(skipped: no X display can be made here: {error}; the act needs Xvfb, "
                  "openbox, at-spi2-core and dbus, which scripts/setup.sh installs)")
            return 0
        return act(session, build, work, screenshot)
    except desktop_session.Stopped:
        return 1
    finally:
        session.close()


def act(session, build, work, screenshot):
    data = os.path.join(work, "data")
    os.makedirs(os.path.join(data, "orchestrator", "materials"), mode=0o700)
    consent = {"schemaVersion": 1, "enabled": True, "authorizationGeneration": GENERATION,
               "desktopControl": True}
    fd = os.open(os.path.join(data, "team-consent.json"), os.O_WRONLY | os.O_CREAT, 0o600)
    with os.fdopen(fd, "w") as out:
        json.dump(consent, out)
    log = os.path.join(work, "chat.log")
    session.spawn([os.path.join(build, "bin", "qx-chat-app"), "--id", BUNDLE, "--name", NAME],
                  {"QX_CHAT_APP_LOG": log})
    print(f"   a private display {session.display}: Xvfb, openbox, the session and accessibility"
          " buses, and the stand-in chat app as " + BUNDLE)

    env = dict(os.environ)
    env.update({"DISPLAY": session.display, "DBUS_SESSION_BUS_ADDRESS": session.bus,
                "XDG_DATA_DIRS": os.path.join(build, "share"),
                "XDG_DATA_HOME": os.path.join(work, "no-entries")})
    env.pop("AT_SPI_BUS_ADDRESS", None)
    wait = AWAY - (time.monotonic() - session.started)
    if wait > 0:
        print(f"   waiting {wait:.0f} s: the owner counts as away after 20 s without input")
        time.sleep(wait)

    helper = Helper(os.path.join(build, "Zel.app", "Contents", "MacOS", "Zel"), data, env)
    if not helper.ready or not helper.ready.get("ready"):
        print("   the helper did not start")
        return 1
    status = 0
    try:
        state = {"cmd": "state", "bundle": BUNDLE}
        show(state, helper.native(state))
        snapshot = {"cmd": "snapshot", "bundle": BUNDLE}
        answer = helper.native(snapshot)
        nodes = answer.get("nodes", [])
        window = nodes[0]["wk"] if nodes else None
        show(snapshot, {"ok": answer.get("ok"), "nodes": f"<{len(nodes)} nodes>",
                        "w0": {k: nodes[0].get(k) for k in ("r", "t", "wk", "wf")} if nodes else None})
        editor = find(nodes, "AXTextArea", "Message")
        if not editor:
            print("   the chat app's editor is not in the snapshot")
            return 1
        delivered = send_message(helper, editor, window, BUNDLE, log,
                                 ("pasted through the X clipboard, which is restored",
                                  "Return posted through XTest", "chat app"), 5)
        time.sleep(0.3)  # let the window repaint
        screenshot_to(screenshot, env, "the chat app")
        status = 0 if delivered else 1
        if status == 0:
            status = web_act(session, helper, work, env,
                             os.path.splitext(screenshot)[0] + "-web.png")
    finally:
        print(f"   helper exit status {helper.close()}")
    return status


def web_act(session, helper, work, env, screenshot):
    """The same on the web chat page in a Chromium app window, where Chromium is installed."""
    browser = next((path for path in BROWSERS if os.access(path, os.X_OK)), None)
    print()
    if not browser:
        print("   (the web-rendered chat app is skipped: Chromium is not installed; "
              "scripts/setup.sh installs it)")
        return 0
    log = os.path.join(work, "web-chat.log")
    port_file = os.path.join(work, "web-chat.port")
    session.spawn(["/usr/bin/python3", "-B", os.path.join(WEB_CHAT, "web_chat_server.py"),
                   "--log", log, "--port-file", port_file])
    deadline = time.monotonic() + 30
    while not os.path.exists(port_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    if not os.path.exists(port_file):
        print("   the web chat server did not start")
        return 1
    with open(port_file) as f:
        port = f.read().strip()
    with open(os.path.join(WEB_CHAT, "chromium.flags")) as f:
        flags = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    url = f"http://127.0.0.1:{port}/chat.html?composer=textbox&messages=6&name=Grok%20Bot"
    session.spawn([browser] + flags + [f"--user-data-dir={os.path.join(work, 'chromium')}",
                                       f"--class={WEB_BUNDLE}", f"--app={url}"])
    print(f"   Chromium shows the web chat page in an app window as {WEB_BUNDLE}: its composer"
          " an editable div (role textbox, aria-multiline), its Send button an icon")

    snapshot = {"cmd": "snapshot", "bundle": WEB_BUNDLE}
    deadline = time.monotonic() + PAGE_LIMIT
    nodes, editor = [], None
    while time.monotonic() < deadline:
        answer = helper.native(snapshot)
        nodes = answer.get("nodes", [])
        editor = next((n for n in nodes if n["r"] == "AXTextArea"), None)
        if editor:
            break
        time.sleep(0.5)
    if not editor:
        print("   the page's composer never showed in a snapshot")
        return 1
    window = nodes[0]["wk"]
    show(snapshot, {"ok": True, "nodes": f"<{len(nodes)} nodes>",
                    "w0": {k: nodes[0].get(k) for k in ("r", "t", "wk", "wf")},
                    "composer": {k: editor.get(k) for k in ("r", "ph", "v")}})
    delivered = send_message(helper, editor, window, WEB_BUNDLE, log,
                             ("its lines become paragraphs; the draft reads back whole",
                              "the page sends on Return", "page"), 10)
    time.sleep(0.5)  # let the page repaint
    screenshot_to(screenshot, env, "the web chat app")
    return 0 if delivered else 1


if __name__ == "__main__":
    sys.exit(main())
