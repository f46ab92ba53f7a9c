#!/usr/bin/python3
"""A stand-in for the local backend `vantrel-backend`, for the supervision tests. The program
starts it with its own environment, so a test configures it through the program's:

  STANDIN_STATE_DIR      a folder; each start appends "{pid} {QV_LOCAL_DATABASE_URL or -}" to
                         its file `starts`, which also counts the runs
  STANDIN_DIE_TIMES      the first k runs exit at once with code 3; later runs stay up
  STANDIN_EXIT_AFTER_MS  every run that stays up exits (code 4) this long after it started
  STANDIN_HEALTH         the body of GET /api/health (default: a healthy Postgres reply)
  STANDIN_HEALTH_STATUS  its status (default 200)

It listens on 127.0.0.1:$QV_BACKEND_PORT and answers every other path 404. Its first two lines
of output say which run it is and the log it was told of (QV_SIDECAR_LOG).
"""
import http.server
import json
import os
import sys
import threading
from pathlib import Path

HEALTHY = {"db": "postgres", "db_url_set": True, "db_live": {"ok": True}, "version": "standin"}


def main():
    state = Path(os.environ["STANDIN_STATE_DIR"])
    starts = state / "starts"
    with open(starts, "a") as f:
        f.write(f"{os.getpid()} {os.environ.get('QV_LOCAL_DATABASE_URL', '-')}\n")
    runs = len(starts.read_text().splitlines())
    print(f"standin sidecar run {runs} (pid {os.getpid()})", flush=True)
    print(f"standin sidecar log {os.environ.get('QV_SIDECAR_LOG', '-')}", flush=True)
    if runs <= int(os.environ.get("STANDIN_DIE_TIMES", "0")):
        sys.exit(3)
    exit_after = os.environ.get("STANDIN_EXIT_AFTER_MS")
    if exit_after:
        threading.Timer(int(exit_after) / 1000, lambda: os._exit(4)).start()

    body = os.environ.get("STANDIN_HEALTH", json.dumps(HEALTHY)).encode()
    status = int(os.environ.get("STANDIN_HEALTH_STATUS", "200"))

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *args):
            pass

        def do_GET(self):
            found = self.path == "/api/health"
            reply = body if found else b"not found"
            self.send_response(status if found else 404)
            self.send_header("content-length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    server = http.server.HTTPServer(("127.0.0.1", int(os.environ["QV_BACKEND_PORT"])), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
