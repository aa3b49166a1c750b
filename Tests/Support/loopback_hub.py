#!/usr/bin/python3
"""A model hub on 127.0.0.1 for tests.

Serves the repositories under --root in the hub's layout:
  GET /api/models/<owner>/<name>/tree/<revision>[/<path>]   JSON listing of one folder
  GET /<owner>/<name>/resolve/<revision>/<path>              the file's bytes
(one tree, whatever the revision)

Behaviour switches live in --rules (a JSON file re-read at every request, written atomically by the
test):
  {"generation": 3, "require_token": "abc" | null,
   "rules": [{"path": "/api/...", "prefix": false, "status": 503, "body": "...",
              "content_type": "application/json", "redirect": "http://...", "stall": false,
              "times": -1}]}
A rule whose path equals (or, with "prefix", starts) the percent-decoded request path answers in
place of the tree; "times" limits how often it fires (-1: always). With "stall" the answer announces
twice the body's length, sends the body and then nothing more until the client goes away (a
download that hangs half-way); with "cut" it closes the connection after the body instead. With
"trickle" (seconds) it sends the body one byte at a time, that long apart (a slow download that
keeps moving); with "redirect" too, the trickled body is that of a 302 to the redirect's address.
"headers" adds headers to a rule's answer, whatever its kind (a redirect's X-Linked-* say, or a
content server's own). With "flip" (an offset) the tree's file is served with that byte's lowest
bit flipped. With "flood" (a byte count) the answer is that many zero bytes, announced in
Content-Length when "announce" is set, else until the connection closes; the bytes actually sent
are logged as {"flood_sent": n}. The bytes of trickled bodies sent are logged as
{"trickle_sent": n} once the answer ends. With "nest" a listing of a folder is answered with one
directory inside it, "<folder>/d" (folders without end), and with a "body" also a file of that name
in it.
A rule with "hold_until" (a file path) answers nothing itself: the request waits until the file
exists (at most a minute), then the later rules and the tree answer it.

Large files as the real hub serves them: with {"linked": [".onnx", ...]} in the rules, a file whose
name ends with one of the suffixes is answered with a 302 (Content-Length 0) to a second server on
another port, carrying the file's size and SHA-256 in X-Linked-Size and X-Linked-Etag, and its
listing entry gains "lfs": {"oid", "size"}. That content server serves GET /cdn/<owner>/<name>/<path>
and obeys the same rules. Every request of either server is appended to --log as one JSON line
{"server": "hub" | "content", "path", "raw_path", "target", "authorization"}.

The server prints its port and the content server's on one line of stdout, then serves until it is
terminated, its parent process is gone, or --idle-timeout seconds pass without a request.
"""
import argparse
import hashlib
import json
import os
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE = {"last": time.monotonic(), "fired": {}, "generation": None}
LOCK = threading.Lock()


def load_rules(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def is_linked(config, path):
    return any(path.endswith(suffix) for suffix in config.get("linked", []))


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def git_blob_id(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def listing(root, repo, folder, config):
    base = os.path.join(root, repo)
    target = os.path.join(base, folder) if folder else base
    if not os.path.isdir(target):
        return None
    entries = []
    for name in sorted(os.listdir(target)):
        full = os.path.join(target, name)
        rel = os.path.relpath(full, base).replace(os.sep, "/")
        if os.path.isdir(full):
            entries.append({"type": "directory", "oid": "0" * 40, "size": 0, "path": rel})
        else:
            size = os.path.getsize(full)
            if is_linked(config, rel):
                # As the hub lists a large file: "oid" is the blob id of its pointer in git.
                sha = sha256_of(full)
                pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:%s\nsize %d\n" % (sha, size)
                entry = {"type": "file", "oid": git_blob_id(pointer.encode()), "size": size, "path": rel,
                         "lfs": {"oid": sha, "size": size, "pointerSize": len(pointer)}}
            else:
                with open(full, "rb") as f:
                    entry = {"type": "file", "oid": git_blob_id(f.read()), "size": size, "path": rel}
            entries.append(entry)
    return entries


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LoopbackHub"

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes; without this each answer waits for a delayed ACK.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def send_bytes(self, status, body, content_type="application/json", extra=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(data)

    def stall(self, body, cut=False, extra=None):
        data = body.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(2 * len(data) + 1))
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        if cut:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.connection.settimeout(0.5)
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            try:
                if not self.connection.recv(1):
                    return  # the client closed the connection
            except socket.timeout:
                STATE["last"] = time.monotonic()
            except OSError:
                return

    def trickle(self, body, interval, extra=None, redirect=None):
        data = body.encode("utf-8")
        self.send_response(302 if redirect else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        if redirect:
            self.send_header("Location", redirect)
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        self.end_headers()
        self.wfile.flush()
        sent = 0
        for i in range(len(data)):
            time.sleep(interval)
            STATE["last"] = time.monotonic()
            try:
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
            except OSError:
                break
            sent += 1
        with LOCK:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({"server": self.server.role, "trickle_sent": sent}) + "\n")

    def flood(self, count, announce, extra=None):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        if announce:
            self.send_header("Content-Length", str(count))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        block = bytes(1 << 16)
        sent = 0
        try:
            self.wfile.flush()
            while sent < count:
                n = min(len(block), count - sent)
                self.connection.sendall(block[:n])
                sent += n
        except OSError:
            pass
        with LOCK:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({"server": self.server.role, "flood_sent": sent}) + "\n")

    def send_file(self, full, flip=None, extra=None):
        size = os.path.getsize(full)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        self.end_headers()
        if flip is not None:
            with open(full, "rb") as f:
                data = bytearray(f.read())
            data[flip] ^= 1
            self.wfile.write(bytes(data))
            return
        with open(full, "rb") as f:
            self.wfile.flush()
            offset = 0
            while offset < size:
                sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, size - offset)
                if sent == 0:
                    break
                offset += sent

    def do_GET(self):
        STATE["last"] = time.monotonic()
        target = self.path
        if target.startswith(("http://", "https://")):  # absolute form, as sent to a proxy
            target = "/" + target.split("://", 1)[1].partition("/")[2]
        raw_path = target.split("?", 1)[0]
        path = urllib.parse.unquote(raw_path)
        auth = self.headers.get("Authorization")
        with LOCK:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({"server": self.server.role, "path": path, "raw_path": raw_path,
                                      "target": self.path, "authorization": auth}) + "\n")
        config = load_rules(self.server.rules_path)
        with LOCK:
            if config.get("generation") != STATE["generation"]:  # new rules: counts start again
                STATE["generation"] = config.get("generation")
                STATE["fired"] = {}

        flip = None
        file_headers = {}
        for index, rule in enumerate(config.get("rules", [])):
            matches = path.startswith(rule["path"]) if rule.get("prefix") else path == rule["path"]
            if not matches:
                continue
            with LOCK:
                fired = STATE["fired"].get(index, 0)
                times = rule.get("times", -1)
                if times >= 0 and fired >= times:
                    continue
                STATE["fired"][index] = fired + 1
            if "hold_until" in rule:
                deadline = time.monotonic() + 60
                while not os.path.exists(rule["hold_until"]) and time.monotonic() < deadline:
                    STATE["last"] = time.monotonic()
                    time.sleep(0.02)
                continue
            extra = rule.get("headers", {})
            if "flip" in rule:
                flip = rule["flip"]
                file_headers = extra
                break
            if rule.get("stall") or rule.get("cut"):
                self.stall(rule.get("body", ""), cut=bool(rule.get("cut")), extra=extra)
            elif "trickle" in rule:
                self.trickle(rule.get("body", ""), rule["trickle"], extra, rule.get("redirect"))
            elif "flood" in rule:
                self.flood(rule["flood"], bool(rule.get("announce")), extra)
            elif rule.get("nest"):
                folder = "/".join(path.lstrip("/").split("/")[6:])
                entries = [{"type": "directory", "path": folder + "/d"}]
                if rule.get("body"):
                    entries.append({"type": "file", "path": folder + "/" + rule["body"], "size": 1})
                self.send_bytes(200, json.dumps(entries), extra=extra)
            elif "redirect" in rule:
                self.send_bytes(rule.get("status", 302), "", extra=dict(extra, Location=rule["redirect"]))
            else:
                self.send_bytes(rule.get("status", 200), rule.get("body", ""),
                                rule.get("content_type", "application/json"), extra)
            return

        parts = path.lstrip("/").split("/")
        root = self.server.root
        if self.server.role == "content":
            full = os.path.join(root, *parts[1:]) if len(parts) >= 4 and parts[0] == "cdn" else None
            if full is None or not os.path.isfile(full):
                self.send_bytes(404, "not found", "text/plain")
            else:
                self.send_file(full, flip, file_headers)
            return

        token = config.get("require_token")
        if token is not None and auth != "Bearer " + token:
            self.send_bytes(401, json.dumps({"error": "Invalid credentials in Authorization header"}))
            return

        if len(parts) >= 6 and parts[0:2] == ["api", "models"] and parts[4] == "tree":
            repo = "/".join(parts[2:4])
            entries = listing(root, repo, "/".join(parts[6:]), config)
            if entries is None:
                self.send_bytes(404, json.dumps({"error": "Entry not found"}))
            else:
                self.send_bytes(200, json.dumps(entries))
            return
        if len(parts) >= 5 and parts[2] == "resolve":
            full = os.path.join(root, parts[0], parts[1], *parts[4:])
            if not os.path.isfile(full):
                self.send_bytes(404, json.dumps({"error": "Entry not found"}))
                return
            rel = "/".join(parts[4:])
            if is_linked(config, rel):
                location = "http://127.0.0.1:%d/cdn/%s/%s/%s?expires=1" % (
                    self.server.content_port, parts[0], parts[1], urllib.parse.quote(rel))
                self.send_bytes(302, b"", "text/plain", {
                    "Location": location, "X-Linked-Size": str(os.path.getsize(full)),
                    "X-Linked-Etag": '"%s"' % sha256_of(full)})
            else:
                self.send_file(full, flip, file_headers)
            return
        self.send_bytes(404, json.dumps({"error": "Not found"}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--rules", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--idle-timeout", type=float, default=300.0)
    args = parser.parse_args()

    servers = []
    for role in ("hub", "content"):
        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        server.role = role
        server.root = args.root
        server.rules_path = args.rules
        server.log_path = args.log
        servers.append(server)
    servers[0].content_port = servers[1].server_address[1]
    server = servers[0]
    threading.Thread(target=servers[1].serve_forever, daemon=True).start()
    parent = os.getppid()
    print(servers[0].server_address[1], servers[1].server_address[1], flush=True)

    def watchdog():
        while True:
            time.sleep(0.5)
            if os.getppid() != parent or time.monotonic() - STATE["last"] > args.idle_timeout:
                servers[1].shutdown()
                server.shutdown()
                return

    threading.Thread(target=watchdog, daemon=True).start()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
