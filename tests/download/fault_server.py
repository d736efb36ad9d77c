#!/usr/bin/env python3
"""A scripted HTTPS server for the download client's tests (standard library only).

Usage: fault_server.py --cert CERT --key KEY --routes ROUTES --log LOG --port-file PORTFILE
                       [--lifetime SECONDS]

Listens on 127.0.0.1 on an ephemeral port, writes the port into PORTFILE once it listens, and
ends by itself after --lifetime seconds (the tests end it earlier by its process id).

ROUTES is a JSON file, read again for every request, so a test can change it between requests:

    {"routes": {"/manifest.json": [ANSWER, ANSWER, ...], ...}}

The n-th request of a path gets the n-th answer of its list; the last answer repeats. A key
"METHOD /path" (such as "GET /a.zelk") takes the requests of that method, with its own count,
and a key "METHOD /path range=VALUE" (such as "GET /a.zelk range=bytes=0-99") the requests whose
Range header is exactly VALUE, so that one of several parallel requests can be singled out. A
changed table starts every count afresh. A path without a list gets 404. An answer is an object:

    status           HTTP status (default 200)
    headers          [[name, value], ...] sent as they are
    text | hex | file  the body: text, hexadecimal bytes, or the bytes of a file
    serve            a file served like a file server: HEAD gives its length and validators,
                     GET honours "range" (one "bytes=a-b" or "bytes=a-") and "if-range"
    etag, last_modified   validators of a served file (null: not sent)
    ignore_range     serve the whole file with 200 even when a range is asked for
    content_range    the Content-Range value to send instead of the true one
    content_length   the Content-Length value to send instead of the true one ("none": omit
                     it and close the connection after the body)
    extra            this many bytes more than the body (garbage, counted in Content-Length)
    chunked          send the body with chunked transfer coding
    cut_at           send only this many body bytes, then close (a short body)
    reset_at         send this many body bytes, then reset the connection
    stall_at         send this many body bytes, then wait stall_seconds (or until the file
                     stall_release exists), then go on
    drip             [BYTES, SECONDS]: send the body BYTES at a time with a pause of SECONDS
                     after each piece (a slow server)

LOG receives one JSON line per request: {"method", "path", "headers": {lower-case name: value}}.
"""
import argparse
import http.server
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time


def load_routes(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f).get("routes", {})


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FaultServer"
    sys_version = ""

    def log_message(self, fmt, *args):  # quiet: the request log is the record
        pass

    def setup(self):
        self.request.settimeout(30)
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError):
            self.request.close()
            raise
        super().setup()

    def do_GET(self):
        self.answer(with_body=True)

    def do_HEAD(self):
        self.answer(with_body=False)

    # -- one request --------------------------------------------------------------------------

    def answer(self, with_body):
        path = self.path.split("?", 1)[0]
        headers = {k.lower(): v for k, v in self.headers.items()}
        state = self.server.state
        with state["lock"]:
            with open(state["log"], "a", encoding="utf-8") as log:
                log.write(json.dumps({"method": self.command, "path": path,
                                      "headers": headers}) + "\n")
            table = load_routes(state["routes"])
            if table != state["table"]:
                state["table"] = table  # a new table starts its counts afresh
                state["counts"] = {}
            key = self.command + " " + path + " range=" + headers.get("range", "")
            if key not in table:
                key = self.command + " " + path
            if key not in table:
                key = path
            answers = table.get(key)
            n = state["counts"].get(key, 0)
            state["counts"][key] = n + 1
        if not answers:
            self.plain(404, b"not found", with_body)
            return
        reply = answers[min(n, len(answers) - 1)]
        if "serve" in reply:
            self.serve_file(reply, headers, with_body)
            return
        if "text" in reply:
            body = reply["text"].encode("utf-8")
        elif "hex" in reply:
            body = bytes.fromhex(reply["hex"])
        elif "file" in reply:
            with open(reply["file"], "rb") as f:
                body = f.read()
        else:
            body = b""
        self.send(reply, reply.get("status", 200), [], body, with_body)

    def serve_file(self, reply, headers, with_body):
        with open(reply["serve"], "rb") as f:
            data = f.read()
        total = len(data)
        validators = []
        if reply.get("etag") is not None:
            validators.append(("ETag", reply["etag"]))
        if reply.get("last_modified") is not None:
            validators.append(("Last-Modified", reply["last_modified"]))
        status, body, extra = 200, data, list(validators)
        wanted = headers.get("range")
        if_range = headers.get("if-range")
        if if_range is not None and if_range not in (reply.get("etag"), reply.get("last_modified")):
            wanted = None  # a changed file: the whole of it
        if wanted and not reply.get("ignore_range") and with_body:
            start, end = parse_range(wanted, total)
            if start is None or start >= total:
                self.send(reply, 416, [("Content-Range", "bytes */%d" % total)], b"", with_body)
                return
            status, body = 206, data[start:end + 1]
            extra.append(("Content-Range", "bytes %d-%d/%d" % (start, end, total)))
        self.send(reply, reply.get("status", status), extra, body, with_body)

    def send(self, reply, status, extra_headers, body, with_body):
        body = body + b"\xa5" * int(reply.get("extra", 0))
        self.send_response_only(status)
        self.send_header("Date", self.date_time_string())
        sent = {name.lower() for name, _ in reply.get("headers", [])}
        for name, value in extra_headers:
            if name.lower() == "content-range" and "content_range" in reply:
                continue
            if name.lower() not in sent:
                self.send_header(name, value)
        if "content_range" in reply and reply["content_range"] is not None:
            self.send_header("Content-Range", reply["content_range"])
        for name, value in reply.get("headers", []):
            self.send_header(name, value)
        close_after = False
        chunked = reply.get("chunked", False)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            length = reply.get("content_length", str(len(body)))
            if length == "none":
                close_after = True
                self.send_header("Connection", "close")
            else:
                self.send_header("Content-Length", length)
        if "cut_at" in reply or "reset_at" in reply:
            close_after = True
        self.end_headers()
        if not with_body:
            self.wfile.flush()
            return
        self.send_body(reply, body, chunked)
        if close_after:
            self.close_connection = True

    def send_body(self, reply, body, chunked):
        limit = len(body)
        if "cut_at" in reply:
            limit = min(limit, int(reply["cut_at"]))
        if "reset_at" in reply:
            limit = min(limit, int(reply["reset_at"]))
        stall_at = reply.get("stall_at")
        pos = 0
        while pos < limit:
            if stall_at is not None and pos == stall_at:
                self.stall(reply)
                stall_at = None
            stop = limit
            if stall_at is not None and pos < stall_at:
                stop = min(stop, int(stall_at))
            drip = reply.get("drip")
            stop = min(stop, pos + (int(drip[0]) if drip else 65536))
            self.write_piece(body[pos:stop], chunked)
            pos = stop
            if drip:
                time.sleep(float(drip[1]))
        if stall_at is not None and pos == stall_at:
            self.stall(reply)
        if "reset_at" in reply:
            self.reset()
            return
        if "cut_at" in reply:
            self.wfile.flush()
            return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def write_piece(self, piece, chunked):
        if not piece:
            return
        if chunked:
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            self.wfile.write(piece)
        self.wfile.flush()

    def stall(self, reply):
        deadline = time.monotonic() + float(reply.get("stall_seconds", 3600))
        release = reply.get("stall_release")
        while time.monotonic() < deadline:
            if release and os.path.exists(release):
                return
            time.sleep(0.05)

    def reset(self):
        self.wfile.flush()
        # Let the client read what was sent: a reset discards data it has not read yet.
        time.sleep(1.0)
        raw = self.request
        try:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.close_connection = True
        raw.close()

    def plain(self, status, body, with_body):
        self.send_response_only(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if with_body:
            self.wfile.write(body)
        self.wfile.flush()


def parse_range(value, total):
    value = value.strip()
    if not value.startswith("bytes=") or "," in value:
        return None, None
    first, _, last = value[6:].partition("-")
    try:
        start = int(first)
        end = int(last) if last else total - 1
    except ValueError:
        return None, None
    return start, min(end, total - 1)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, state):
        super().__init__(address, Handler)
        self.context = context
        self.state = state

    def get_request(self):
        raw, address = self.socket.accept()
        # The handshake happens in the request's thread, so a slow client holds up no other.
        return self.context.wrap_socket(raw, server_side=True,
                                        do_handshake_on_connect=False), address


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    state = {"routes": args.routes, "log": args.log, "counts": {}, "table": None,
             "lock": threading.Lock()}
    server = Server(("127.0.0.1", 0), context, state)
    # A server the test forgot to end still ends.
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    port = server.server_address[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(port))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
