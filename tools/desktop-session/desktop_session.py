"""A private X desktop for tests, the demo and the benchmark.

Starts, in this order: Xvfb on a free display, a private session bus, the
accessibility bus (turned on, as the owner would in the desktop's settings),
and the openbox window manager; then starts programs on request. Everything
it started, and everything those started, ends when its standard input
closes or a SIGTERM, SIGINT or SIGHUP arrives: it is the subreaper of the
whole tree, so even daemons that detach are its children at the end.

Speaks JSON lines. The first line out is
  {"display": ":N", "bus": <session bus address>, "home": <private home>}
or {"error": <text>} (then it has already cleaned up and exits 1).
Then, per line in:
  {"run": [argv...], "env": {...}}   starts a program in the session
                                     (its output goes to /dev/null),
                                     answers {"pid": n}
  {"stop": pid}                      ends that program and every process it
                                     started (a browser's helpers, also those
                                     that left its process tree), {"stopped": pid}
Anything else answers {"error": <text>}.

Programs get a minimal environment: the display, the session bus, a private
HOME and XDG runtime directory, GSETTINGS_BACKEND=memory and C.UTF-8, plus
the "env" of the request; each runs in a process session of its own.
"""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
SCREEN = "1280x800x24"
START_LIMIT = 15.0  # seconds for each piece to come up
STOP_GRACE = 3.0  # seconds between SIGTERM and SIGKILL at the end
A11Y_BUS = ["--dest=org.a11y.Bus", "/org/a11y/bus"]

libc = ctypes.CDLL(None, use_errno=True)


class Stopped(Exception):
    """A signal asked the session to end."""


def on_signal(number, frame):
    raise Stopped()


def die_with_parent():
    # Runs in each direct child before exec: it must not outlive us.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def live_processes():
    """Each live process's pid, with its parent and process session."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            found[int(entry)] = (int(fields[1]), int(fields[3]))
    return found


def descendants(of=None):
    """Every live process below `of` (default: this one; orphans come back to us as subreaper)."""
    parents = {pid: parent for pid, (parent, _) in live_processes().items()}
    me = of if of is not None else os.getpid()
    found = []
    for pid in parents:
        seen = set()
        p = pid
        while p in parents and p not in seen and p > 1:
            seen.add(p)
            p = parents[p]
            if p == me:
                found.append(pid)
                break
    return found


def session_members(sid):
    """Every live process of the process session `sid`."""
    return [pid for pid, (_, session) in live_processes().items() if session == sid]


def alive_process(pid):
    """Whether `pid` still runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_everything():
    for sig, grace in ((signal.SIGTERM, STOP_GRACE), (signal.SIGKILL, STOP_GRACE)):
        pids = descendants()
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline and descendants():
            reap()
            time.sleep(0.02)
    reap()
    # The last zombies: wait for every child there still is.
    while True:
        try:
            os.wait()
        except ChildProcessError:
            break


class Session:
    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="qx-desktop-")
        self.runtime = os.path.join(self.home, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.display = None
        self.bus = None
        self.started = None  # monotonic time the X server started

    def environment(self, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "GSETTINGS_BACKEND": "memory",
            "LANG": "C.UTF-8",
        }
        if self.display:
            env["DISPLAY"] = self.display
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        env.update(extra or {})
        return env

    def spawn(self, argv, extra=None, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        return subprocess.Popen(argv, env=self.environment(extra), stdin=subprocess.DEVNULL,
                                preexec_fn=die_with_parent, **kwargs)

    def quiet_run(self, argv):
        try:
            result = subprocess.run(argv, env=self.environment(), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    timeout=5)
        except subprocess.TimeoutExpired:
            return None
        return result.stdout.decode(errors="replace") if result.returncode == 0 else None

    def start_x(self):
        read, write = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", SCREEN,
                    "-nolisten", "tcp", "-noreset"], pass_fds=(write,))
        os.close(write)
        number = read_line(read, START_LIMIT)
        if not number.strip().isdigit():
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.strip()
        self.started = time.monotonic()

    def start_bus(self):
        read, write = os.pipe()
        self.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                    f"--print-address={write}"], pass_fds=(write,))
        os.close(write)
        address = read_line(read, START_LIMIT).strip()
        if not address:
            raise RuntimeError("the session bus did not start")
        self.bus = address

    def start_accessibility(self):
        ask = ["dbus-send", "--session", "--print-reply", "--reply-timeout=2000"] + A11Y_BUS
        wait_for(lambda: self.quiet_run(ask + ["org.a11y.Bus.GetAddress"]),
                 "the accessibility bus did not start")
        enabled = self.quiet_run(ask + ["org.freedesktop.DBus.Properties.Set",
                                        "string:org.a11y.Status", "string:IsEnabled",
                                        "variant:boolean:true"])
        if enabled is None:
            raise RuntimeError("the accessibility bus could not be turned on")

    def start_window_manager(self):
        # openbox may fail to open a display that has only just started:
        # start it again until it manages the screen.
        for _ in range(3):
            wm = self.spawn(["openbox", "--sm-disable"])
            deadline = time.monotonic() + START_LIMIT / 3
            while time.monotonic() < deadline and wm.poll() is None:
                check = self.quiet_run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])
                if check and "window id" in check:
                    return
                time.sleep(0.05)
            if wm.poll() is None:
                wm.kill()
            wm.wait()
        raise RuntimeError("openbox did not start")

    def start(self):
        self.start_x()
        self.start_bus()
        self.start_accessibility()
        self.start_window_manager()

    def answer(self, request):
        if isinstance(request, dict) and isinstance(request.get("run"), list):
            extra = request.get("env") or {}
            program = self.spawn([str(a) for a in request["run"]],
                                 {str(k): str(v) for k, v in extra.items()},
                                 start_new_session=True)
            return {"pid": program.pid}
        if isinstance(request, dict) and isinstance(request.get("stop"), int):
            pid = request["stop"]
            if pid not in descendants():
                return {"error": "not a program of this session"}
            self.stop_tree(pid)
            return {"stopped": pid}
        return {"error": "unknown request"}

    def stop_tree(self, pid):
        """Ends `pid` and what it started, then any of those still there after a grace.

        What it started: its descendants, and what left its tree but stayed in its
        process session (a daemon forked twice, as a browser's crash handler)."""
        tree = sorted(set([pid] + descendants(pid) + session_members(pid)))
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for member in tree:
                try:
                    os.kill(member, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + STOP_GRACE
            while time.monotonic() < deadline:
                reap()
                alive = [m for m in tree if alive_process(m)]
                if not alive:
                    return
                time.sleep(0.02)
            tree = [m for m in tree if alive_process(m)]

    def close(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        end_everything()
        shutil.rmtree(self.home, ignore_errors=True)


def read_line(fd, limit):
    """One line from a pipe a starting daemon writes, within `limit` seconds."""
    deadline = time.monotonic() + limit
    data = b""
    os.set_blocking(fd, False)
    try:
        while b"\n" not in data and time.monotonic() < deadline:
            try:
                chunk = os.read(fd, 4096)
            except BlockingIOError:
                time.sleep(0.01)
                continue
            if not chunk:
                break
            data += chunk
    finally:
        os.close(fd)
    return data.decode(errors="replace").split("\n", 1)[0]


def wait_for(probe, failure):
    deadline = time.monotonic() + START_LIMIT
    while time.monotonic() < deadline:
        if probe():
            return
        time.sleep(0.05)
    raise RuntimeError(failure)


def say(message):
    sys.stdout.write(json.dumps(message, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def take_charge():
    """Makes this process the subreaper of everything it starts, ended by signals cleanly."""
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, on_signal)


def main():
    take_charge()
    session = Session()
    try:
        try:
            session.start()
        except (RuntimeError, OSError) as error:
            say({"error": str(error)})
            return 1
        say({"display": session.display, "bus": session.bus, "home": session.home})
        for line in sys.stdin:
            try:
                request = json.loads(line)
            except ValueError:
                request = None
            try:
                say(session.answer(request))
            except OSError as error:
                say({"error": str(error)})
        return 0
    except (Stopped, BrokenPipeError):
        return 0
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
