#!/usr/bin/python3
"""An independent HTTP/2 peer for the split HTTPS tests (Debian's python3-h2).

client MODE: connects to our server with a client certificate and prints one
JSON line per event it sees.
  mismatch    opens a download, then two uploads whose DATA disagree with
              their content-length (short, then long)
  getbody     a download GET whose headers do not end the stream
  early       an upload to no session whose body waits for the answer
  trickle     opens a download, then an upload whose body (ten pieces of
              100 bytes, "a" to "j") comes a piece every 0.3 s
  resetflood  opens and at once resets streams, many times over
  headerstall begins a header block and never finishes it
  zerowindow  asks with a stream window of 0 for an answer with a body
  burst       --count HEADERS+RST_STREAM pairs as fast as it can, then
              waits for the hub to end the connection
  announce    opens a download, then a second connection whose first
              request says it carries that session's uploads (a GET of an
              upload's path); prints "announced" and waits for the hub to
              end it; then the same on a third connection, for the session
              now gone
A client that waits for the hub to end its connection prints "eof" with the
seconds it waited, or "open" when the hub kept it for 30 s.
server MODE: a stand-in hub for our dialer; prints {"port": N} first.
  ctype       answers the download 200 with the wrong content type
  redirect    answers the download 302 with a Location
  http1       offers only HTTP/1.1 and answers its GET 404
"""
import argparse
import json
import socket
import ssl
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings


def say(**kw):
    print(json.dumps(kw), flush=True)


def pump(sock, conn):
    data = conn.data_to_send()
    if data:
        sock.sendall(data)


def events(sock, conn, until, limit=200):
    """Reads until `until(event)` holds for one event or the peer leaves."""
    for _ in range(limit):
        data = sock.recv(65536)
        if not data:
            say(event="eof")
            return None
        try:
            evs = conn.receive_data(data)
        except h2.exceptions.ProtocolError as e:
            say(event="protocol_error", what=str(e))
            return None
        pump(sock, conn)
        for ev in evs:
            if isinstance(ev, h2.events.ResponseReceived):
                hs = {k.decode(): v.decode() for k, v in ev.headers}
                say(event="response", stream=ev.stream_id, status=int(hs[":status"]))
            elif isinstance(ev, h2.events.StreamReset):
                say(event="reset", stream=ev.stream_id, code=int(ev.error_code))
            elif isinstance(ev, h2.events.ConnectionTerminated):
                say(event="goaway", code=int(ev.error_code))
            if until(ev):
                return ev
    return None


def await_end(sock):
    """Reads (and counts) until the hub ends the connection."""
    start = time.monotonic()
    received = 0
    sock.settimeout(30)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                break
            received += len(data)
    except socket.timeout:
        say(event="open", received=received)
        return
    except OSError:
        pass
    say(event="eof", after=round(time.monotonic() - start, 3), received=received)


def frame(kind, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload


def connect(args):
    ctx = ssl.create_default_context(cafile=args.ca)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", args.port))
    sock = ctx.wrap_socket(raw, server_hostname=args.host)
    sock.settimeout(10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
    if args.mode == "zerowindow":
        conn.local_settings = h2.settings.Settings(client=True, initial_values={
            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    conn.initiate_connection()
    pump(sock, conn)
    return sock, conn


def client(args):
    sock, conn = connect(args)

    def head(method, path, extra=()):
        return [(":method", method), (":scheme", "https"), (":authority", args.host), (":path", path),
                ("x-korvane-split-version", "1")] + list(extra)

    base = "/korvane-split/v1/" + "A" * 21 + "w"
    ended = lambda sid: lambda ev: isinstance(ev, (h2.events.StreamReset, h2.events.StreamEnded,
                                                   h2.events.ResponseReceived)) and ev.stream_id == sid
    if args.mode == "mismatch":
        conn.send_headers(1, head("GET", base), end_stream=True)
        pump(sock, conn)
        events(sock, conn, ended(1))
        upload = [("content-type", "application/korvane-split")]
        # Fewer bytes than declared, then more.
        for sid, declared, sent in ((3, 10, 5), (5, 3, 6)):
            conn.send_headers(sid, head("POST", base + "/0", upload + [("content-length", str(declared))]))
            conn.send_data(sid, b"x" * sent, end_stream=True)
            pump(sock, conn)
            events(sock, conn, lambda ev, sid=sid: isinstance(ev, (h2.events.StreamReset, h2.events.ResponseReceived))
                   and ev.stream_id == sid)
    elif args.mode == "getbody":
        conn.send_headers(1, head("GET", base), end_stream=False)
        pump(sock, conn)
        events(sock, conn, ended(1))
    elif args.mode == "early":
        conn.send_headers(1, head("POST", base + "/0", [("content-type", "application/korvane-split"),
                                                         ("content-length", "1")]))
        pump(sock, conn)
        events(sock, conn, lambda ev: isinstance(ev, h2.events.StreamReset) and ev.stream_id == 1)
    elif args.mode == "trickle":
        conn.send_headers(1, head("GET", base), end_stream=True)
        pump(sock, conn)
        events(sock, conn, ended(1))
        conn.send_headers(3, head("POST", base + "/0", [("content-type", "application/korvane-split"),
                                                         ("content-length", "1000")]))
        pump(sock, conn)
        for i in range(10):
            time.sleep(0.3)
            conn.send_data(3, bytes([ord("a") + i]) * 100, end_stream=i == 9)
            pump(sock, conn)
        events(sock, conn, ended(3))
    elif args.mode == "announce":
        conn.send_headers(1, head("GET", base), end_stream=True)
        pump(sock, conn)
        events(sock, conn, ended(1))
        for last in (False, True):
            usock, uconn = connect(args)
            uconn.send_headers(1, head("GET", base + "/0"), end_stream=True)
            pump(usock, uconn)
            events(usock, uconn, ended(1))
            if not last:
                say(event="announced")
            await_end(usock)
    elif args.mode == "headerstall":
        # HEADERS without END_HEADERS (":method: GET"); the CONTINUATION
        # never comes.
        sock.sendall(frame(1, 0, 1, b"\x82"))
        await_end(sock)
    elif args.mode == "zerowindow":
        conn.send_headers(1, head("GET", "/elsewhere"), end_stream=True)
        pump(sock, conn)
        await_end(sock)
    elif args.mode == "burst":
        # The same request each time, as a literal the hub need not index.
        block = b"\x82\x87\x84" + b"\x01" + bytes([len(args.host)]) + args.host.encode()
        out = bytearray()
        try:
            for i in range(args.count):
                sid = 2 * i + 1
                out += frame(1, 0x5, sid, block) + frame(3, 0, sid, struct.pack(">I", 8))
                if len(out) >= 65536:
                    sock.sendall(out)
                    out.clear()
            sock.sendall(out)
        except OSError as e:
            # The hub ended the connection before the burst was out.
            say(event="eof", what=str(e), received=0)
            return
        await_end(sock)
    elif args.mode == "resetflood":
        sid = 1
        try:
            for _ in range(3000):
                conn.send_headers(sid, head("GET", "/elsewhere"), end_stream=True)
                conn.reset_stream(sid)
                sid += 2
                if sid % 64 == 1:
                    pump(sock, conn)
            pump(sock, conn)
        except (OSError, h2.exceptions.ProtocolError) as e:
            say(event="send_failed", what=str(e))
        try:
            events(sock, conn, lambda ev: isinstance(ev, h2.events.ConnectionTerminated), limit=10000)
        except OSError as e:
            # The hub ended the connection while our answer to its frames
            # was still going out: the end the test waits for.
            say(event="eof", what=str(e))
    say(event="done")


def server(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(args.cert, args.key)
    ctx.load_verify_locations(args.ca)
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.set_alpn_protocols(["http/1.1"] if args.mode == "http1" else ["h2"])
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4)
    say(port=lsock.getsockname()[1])
    raw, _ = lsock.accept()
    sock = ctx.wrap_socket(raw, server_side=True)
    sock.settimeout(10)
    if args.mode == "http1":
        req = b""
        while b"\r\n\r\n" not in req:
            data = sock.recv(4096)
            if not data:
                break
            req += data
        say(event="request", line=req.split(b"\r\n", 1)[0].decode())
        sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        # Hold the connection until the client has read the answer and closed,
        # so that a client which drops its connection early cannot see the 404.
        try:
            while sock.recv(4096):
                pass
        except (OSError, ssl.SSLError):
            pass
        sock.close()
        return
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
    conn.initiate_connection()
    pump(sock, conn)
    ev = events(sock, conn, lambda ev: isinstance(ev, h2.events.RequestReceived))
    if ev is None:
        return
    hs = {k.decode(): v.decode() for k, v in ev.headers}
    say(event="request", method=hs[":method"], path=hs[":path"], authority=hs.get(":authority", ""))
    if args.mode == "ctype":
        answer = [(":status", "200"), ("x-korvane-split-version", "1"), ("content-type", "text/plain")]
    else:
        answer = [(":status", "302"), ("location", "https://elsewhere.test/")]
    conn.send_headers(ev.stream_id, answer, end_stream=args.mode == "redirect")
    pump(sock, conn)
    try:
        events(sock, conn, lambda ev: isinstance(ev, (h2.events.StreamReset, h2.events.ConnectionTerminated)))
    except OSError:
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("role", choices=["client", "server"])
    p.add_argument("mode")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--host", default="hub.test")
    p.add_argument("--count", type=int, default=37000)
    args = p.parse_args()
    (client if args.role == "client" else server)(args)


if __name__ == "__main__":
    sys.exit(main())
