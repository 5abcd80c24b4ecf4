"""Serves the web chat pages on localhost and logs what they send.

  web_chat_server.py --log FILE --port-file FILE

Listens on 127.0.0.1 on a free port, which it writes (a decimal number and
a line feed) to the port file once it accepts connections (the file appears
whole: written aside and renamed). GET serves the files beside this script;
POST /event appends its body, a JSON object, as one line to the log file.
Runs until it is ended by a signal.
"""

import argparse
import http.server
import json
import os
import signal
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))
MAX_EVENT = 1 << 20


class Handler(http.server.SimpleHTTPRequestHandler):
    log_path = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=ROOT, **kwargs)

    def do_POST(self):
        if self.path != "/event":
            self.send_error(404)
            return
        length = int(self.headers.get("Content-Length") or 0)
        if length <= 0 or length > MAX_EVENT:
            self.send_error(400)
            return
        try:
            event = json.loads(self.rfile.read(length))
        except ValueError:
            self.send_error(400)
            return
        if not isinstance(event, dict):
            self.send_error(400)
            return
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(event, ensure_ascii=False, separators=(",", ":")) + "\n")
        self.send_response(204)
        self.end_headers()

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, format, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    options = parser.parse_args()
    Handler.log_path = options.log
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    aside = options.port_file + ".tmp"
    with open(aside, "w") as out:
        out.write(f"{server.server_address[1]}\n")
    os.rename(aside, options.port_file)
    try:
        server.serve_forever()
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
