"""Stand-in team engine: one JSON object per line in, one per line out.

crew-helper starts it as `python3.11 -B -s team_engine.py --data DIR
--generation N` with an environment built from scratch. It answers every
request with {"echo": request} unless the request's "op" asks otherwise:

  env       {"env": {...}}: its whole environment
  register  records itself in the owned-process registry, {"registered": pid}
  garbage   a line that is not JSON (the helper must stop)
  big       {"blob": "x" * size}: an answer of about "size" bytes
  native    sends {"token": QX_NATIVE_MUSE_TOKEN, "request": request["request"]} to the
            desktop bridge socket QX_NATIVE_MUSE_SOCKET and answers {"native": <reply text>,
            "seconds": <time taken>}; "token" overrides the token, "raw" sends that text
            instead, "padTo" pads the request to exactly that many bytes, "keepOpen" never
            half-closes, "trickle" sends one byte every that many seconds until the
            helper answers or ends; a socket error is a failed request:
            {"native": null, "error": "<what>"}
  exit      ends without answering (the helper must stop)

On start it writes its pid to DIR/engine-started, so a test can tell whether
and when it was launched.
"""

import json
import os
import select
import socket
import struct
import sys
import time


def start_time(pid):
    """The process's start as (seconds, microseconds) since 1970, as the helper reads it."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = int(fields[19])  # field 22, counting from the state as field 3
    hz = os.sysconf("SC_CLK_TCK")
    with open("/proc/stat") as system:
        boot = next(int(line.split()[1]) for line in system if line.startswith("btime "))
    return boot + ticks // hz, (ticks % hz) * 1000000 // hz


def register():
    pid, parent = os.getpid(), os.getppid()
    sec, usec = start_time(pid)
    parent_sec, parent_usec = start_time(parent)
    line = json.dumps({"pid": pid, "startSec": sec, "startUsec": usec, "parentPid": parent,
                       "parentStartSec": parent_sec, "parentStartUsec": parent_usec})
    path = os.environ["QX_TEAM_OWNED_REGISTRY"]
    descriptor = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    with os.fdopen(descriptor, "a") as registry:
        registry.write(line + "\n")
    return {"registered": pid}


# How long one connection may take, and how long to keep trying to connect
# while the helper's backlog is full.
TIMEOUT = 20
CONNECT_RETRY_SECONDS = 20


def connect(path):
    """A connected socket. The connect itself blocks (a full backlog makes a
    non-blocking connect fail at once), bounded by the send time-out, and is
    tried again while the backlog stays full."""
    deadline = time.monotonic() + CONNECT_RETRY_SECONDS
    while True:
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", 1, 0))
        try:
            connection.connect(path)
        except (BlockingIOError, InterruptedError, TimeoutError):
            connection.close()
            if time.monotonic() > deadline:
                raise
            continue
        except OSError:
            connection.close()
            raise
        connection.settimeout(TIMEOUT)
        return connection


def native(request):
    path = os.environ.get("QX_NATIVE_MUSE_SOCKET")
    if not path:
        return {"native": None}
    if "raw" in request:
        payload = request["raw"].encode()
    else:
        message = {"token": request.get("token", os.environ.get("QX_NATIVE_MUSE_TOKEN")),
                   "request": request.get("request", {})}
        payload = json.dumps(message, separators=(",", ":")).encode()
        if "padTo" in request:
            message["pad"] = ""
            bare = len(json.dumps(message, separators=(",", ":")).encode())
            message["pad"] = "x" * (int(request["padTo"]) - bare)
            payload = json.dumps(message, separators=(",", ":")).encode()
    started = time.monotonic()
    try:
        with connect(path) as connection:
            if "trickle" in request:
                # One byte at a time until the helper answers or ends.
                for byte in payload:
                    connection.sendall(bytes([byte]))
                    if select.select([connection], [], [], float(request["trickle"]))[0]:
                        break
            else:
                connection.sendall(payload)
                if not request.get("keepOpen"):
                    connection.shutdown(socket.SHUT_WR)
            reply = b""
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                reply += chunk
    except OSError as error:
        return {"native": None, "error": type(error).__name__ + ": " + str(error),
                "seconds": time.monotonic() - started}
    return {"native": reply.decode(errors="replace"), "seconds": time.monotonic() - started}


def answer(request):
    op = request.get("op") if isinstance(request, dict) else None
    if op == "env":
        return {"env": dict(os.environ)}
    if op == "register":
        return register()
    if op == "native":
        return native(request)
    if op == "big":
        return {"blob": "x" * int(request.get("size", 0))}
    return {"echo": request}


def main():
    arguments = sys.argv[1:]
    data = arguments[arguments.index("--data") + 1] if "--data" in arguments else None
    if data:
        with open(os.path.join(data, "engine-started"), "w") as marker:
            marker.write(str(os.getpid()))
    for line in sys.stdin:
        request = json.loads(line)
        op = request.get("op") if isinstance(request, dict) else None
        if op == "exit":
            return
        if op == "garbage":
            sys.stdout.write("this is not json\n")
        else:
            sys.stdout.write(json.dumps(answer(request), separators=(",", ":")) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
