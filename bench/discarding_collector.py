#!/usr/bin/env python3
"""A collector for load runs that reads each PUT body in 1 MiB pieces and
throws it away, then answers 200: on a small machine it leaves the cores to
the agent and the probe, where kelvo-collector's HTTP library reads bodies
4 KiB at a time. Prints the batches and bytes it took when stopped.

    bench/discarding_collector.py PORT_FILE
"""
import http.server
import signal
import socketserver
import sys
import threading

counts = {"batches": 0, "bytes": 0}
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # answers "Expect: 100-continue"

    def do_PUT(self):
        left = int(self.headers.get("Content-Length", "0"))
        taken = 0
        while left > 0:
            piece = self.rfile.read(min(left, 1 << 20))
            if not piece:
                break
            left -= len(piece)
            taken += len(piece)
        with lock:
            counts["batches"] += 1
            counts["bytes"] += taken
        body = b"discarded\n"
        self.send_response(200 if left == 0 else 400)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    with open(sys.argv[1], "w") as out:
        out.write("%d\n" % server.server_address[1])
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    server.serve_forever()
    print("discarding collector: %d batches received, %d bytes" % (counts["batches"], counts["bytes"]))


if __name__ == "__main__":
    main()
