#!/usr/bin/env python3
"""A loopback web server for the http resource provider's tests.

usage: http_resource_server.py ROOT PORT_FILE LOG_FILE

Listens on 127.0.0.1 (a port the system picks, written to PORT_FILE once the
server accepts connections) and serves the files below ROOT. Each request is
appended to LOG_FILE as one line: METHOD PATH RANGE IF-NONE-MATCH ("-" for a
missing header). The first path segment picks the behaviour:

  /files/NAME               HEAD, GET, single byte ranges (206), ETag and 304
  /norange/NAME             ignores "Range": 200 with the whole file (or 304)
  /badrange/KIND/NAME       206 with a wrong Content-Range; KIND is
                            shifted (starts one byte after the asked offset),
                            backwards (last < first), pastend (last >= size),
                            missing (no Content-Range at all)
  /nolength/NAME            no Content-Length: HEAD without one, GET read to close
  /status/CODE/ANY          answers CODE with a short body
  /endless/ANY              a chunked body that never ends (a chunk every
                            10 ms until the client goes away)

Anything else, and files that do not exist, answer 404. The server runs
until it is terminated.
"""
import hashlib
import http.server
import os
import re
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    log_file = None

    def log_message(self, format, *args):
        pass

    def record(self):
        line = "%s %s %s %s\n" % (self.command, self.path, self.headers.get("Range", "-"), self.headers.get("If-None-Match", "-"))
        with open(self.log_file, "a") as fh:
            fh.write(line)

    def answer(self, code, body=b"", headers=(), send_body=True, length=True):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if send_body and self.command != "HEAD":
            self.wfile.write(body)

    def read_file(self, name):
        path = os.path.normpath(os.path.join(self.root, urllib.parse.unquote(name).lstrip("/")))
        if not path.startswith(os.path.abspath(self.root) + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as fh:
            return fh.read()

    def requested_range(self, size):
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if not match:
            return None
        first, last = int(match.group(1)), int(match.group(2))
        return first, min(last, size - 1)

    def serve(self):
        self.record()
        parts = self.path.split("/", 2)
        kind = parts[1] if len(parts) > 1 else ""
        rest = parts[2] if len(parts) > 2 else ""

        if kind == "status":
            code = int(rest.split("/", 1)[0])
            self.answer(code, b"status %d" % code)
            return

        if kind == "endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"1\r\nx\r\n")
                    self.wfile.flush()
                    time.sleep(0.01)
            except OSError:
                self.close_connection = True
            return

        if kind == "badrange":
            how, _, rest = rest.partition("/")
        data = self.read_file(rest)
        if data is None or kind not in ("files", "norange", "badrange", "nolength"):
            self.answer(404, b"not found")
            return

        etag = '"%s"' % hashlib.sha1(data).hexdigest()
        if kind == "nolength":
            self.answer(200, data, length=False)
            return
        if kind in ("files", "norange") and self.headers.get("If-None-Match") == etag:
            self.answer(304, headers=[("ETag", etag)], send_body=False)
            return

        ranged = self.requested_range(len(data)) if kind != "norange" else None
        if ranged is None:
            self.answer(200, data, headers=[("ETag", etag)])
            return
        first, last = ranged
        if first >= len(data):
            self.answer(416, b"", headers=[("Content-Range", "bytes */%d" % len(data))])
            return
        body = data[first:last + 1]
        content_range = "bytes %d-%d/%d" % (first, last, len(data))
        if kind == "badrange":
            if how == "shifted":
                body = data[first + 1:last + 2]
                content_range = "bytes %d-%d/%d" % (first + 1, first + len(body), len(data))
            elif how == "backwards":
                content_range = "bytes %d-%d/%d" % (last, first, len(data))
            elif how == "pastend":
                content_range = "bytes %d-%d/%d" % (first, last + len(data), len(data))
            elif how == "missing":
                content_range = None
        headers = [("ETag", etag)]
        if content_range:
            headers.append(("Content-Range", content_range))
        self.answer(206, body, headers=headers)

    do_GET = serve
    do_HEAD = serve


def main(argv):
    root, port_file, log_file = argv
    Handler.root = os.path.abspath(root)
    Handler.log_file = log_file
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(port_file + ".tmp", "w") as fh:
        fh.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
