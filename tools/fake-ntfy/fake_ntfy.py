#!/usr/bin/python3
"""A stand-in ntfy server for tests: plain HTTP on a loopback port.

Prints "READY <port>" once it listens. Commands on stdin, one a line:
  ANSWER <how>   the next request gets <how>: "<status>", "429 <retry-after>"
                 or "hang" (no answer until the server ends), or
                 "delay <seconds>" (200 that much later); "OK" back
  ALWAYS <how>   every request with no answer queued gets <how> from now on
                 ("ALWAYS 200" restores the default); "OK" back
  REQUESTS       every request since the last REQUESTS as "REQUEST <json>"
                 lines ({"path", "headers", "body", "answer", "at"}), then "END";
                 "at" is when the request arrived, CLOCK_MONOTONIC seconds
Requests with no answer queued get 200 unless ALWAYS said otherwise. Exits when stdin closes.
"""

import http.server
import json
import sys
import threading
import time

lock = threading.Lock()
answers = []
default_answer = ["200"]
requests = []
ending = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        at = time.clock_gettime(time.CLOCK_MONOTONIC)
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        with lock:
            how = answers.pop(0) if answers else default_answer[0]
            requests.append({"path": self.path, "headers": {k: v for k, v in self.headers.items()},
                             "body": body, "answer": how, "at": at})
        if how == "hang":
            ending.wait()
            return
        parts = how.split()
        if parts[0] == "delay":
            if ending.wait(float(parts[1])):
                return
            parts = ["200"]
        status = int(parts[0])
        reply = json.dumps({"id": "x", "event": "message"} if status == 200 else
                           {"code": status * 100, "http": status, "error": "stand-in"}).encode()
        self.send_response(status)
        if len(parts) > 1:
            self.send_header("Retry-After", parts[1])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY %d" % server.server_address[1], flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command.startswith("ANSWER "):
            with lock:
                answers.append(command[7:])
            print("OK", flush=True)
        elif command.startswith("ALWAYS "):
            with lock:
                default_answer[0] = command[7:]
            print("OK", flush=True)
        elif command == "REQUESTS":
            with lock:
                taken = list(requests)
                requests.clear()
            for r in taken:
                print("REQUEST " + json.dumps(r), flush=True)
            print("END", flush=True)
        else:
            print("ERROR unknown command", flush=True)
    ending.set()
    server.shutdown()


if __name__ == "__main__":
    main()
