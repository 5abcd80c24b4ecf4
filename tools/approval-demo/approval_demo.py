#!/usr/bin/python3
"""Helpers for the ZelBookingApproval act of the demo.

  approval_demo.py envelope CANONICAL MS_AHEAD
      prints an exact-action envelope for the canonical JSON text that
      expires MS_AHEAD milliseconds from now.
  approval_demo.py owner PROGRAM COMMAND BUTTON < request
      runs PROGRAM COMMAND with the request on standard input and a new
      pseudo-terminal as its controlling terminal, shows what the owner sees
      there, types BUTTON at the prompt, and prints the program's answer and
      exit status.
"""

import fcntl
import hashlib
import json
import os
import pty
import secrets
import select
import subprocess
import sys
import termios
import time


def envelope(canonical, ms_ahead):
    print(json.dumps({
        "canonical": canonical,
        "digest": hashlib.sha256(canonical.encode()).hexdigest(),
        "expiresAt": int(time.time() * 1000) + int(ms_ahead),
        "nonce": secrets.token_hex(32),
        "runId": "demo-run-0001",
    }, sort_keys=True))


def owner(program, command, button):
    request = sys.stdin.buffer.read()
    master, slave = pty.openpty()

    def take_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    child = subprocess.Popen([program, command], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=take_terminal)
    child.stdin.write(request)
    child.stdin.close()
    # The slave stays open here so that the terminal never hangs up on the
    # program between its alerts.
    streams = {child.stdout.fileno(): b"", child.stderr.fileno(): b""}
    screen = answer = b""
    answered = False
    deadline = time.monotonic() + 60
    while streams and time.monotonic() < deadline:
        ready, _, _ = select.select([master] + list(streams), [], [], 0.1)
        for fd in ready:
            data = os.read(fd, 4096)
            if fd == master:
                screen += data
                sys.stdout.write(data.decode(errors="replace").replace("\r", ""))
                sys.stdout.flush()
                if not answered and screen.rstrip(b" ").endswith(b"]:"):
                    os.write(master, button.encode() + b"\n")
                    answered = True
            elif data:
                streams[fd] += data
            else:
                output = streams.pop(fd)
                if fd == child.stdout.fileno():
                    answer = output
                elif output:
                    sys.stdout.write("(standard error: %r)\n" % output)
    status = child.wait(timeout=10)
    if select.select([master], [], [], 0)[0]:
        sys.stdout.write(os.read(master, 4096).decode(errors="replace").replace("\r", ""))
    os.close(master)
    os.close(slave)
    print("\n<- %s   (exit %d)" % (answer.decode(), status))


if __name__ == "__main__":
    if sys.argv[1:2] == ["envelope"] and len(sys.argv) == 4:
        envelope(sys.argv[2], sys.argv[3])
    elif sys.argv[1:2] == ["owner"] and len(sys.argv) == 5:
        owner(*sys.argv[2:5])
    else:
        sys.exit(__doc__)
