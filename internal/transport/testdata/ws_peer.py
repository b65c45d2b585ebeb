#!/usr/bin/python3
"""An independent WebSocket peer for the carrier tests (Debian's python3-websockets).

client: connects, then runs the actions given, printing one JSON line per event.
server: a stand-in hub for the dialers; prints {"port": N} first.
With --inner, a TLS session of Python's own (ssl.MemoryBIO) runs inside the
WebSocket's binary messages: the client side against our listener, the server
side as a hub for our dialer.
"""
import argparse
import asyncio
import hashlib
import http
import json
import ssl
import sys

import websockets
import websockets.client
import websockets.exceptions
import websockets.server


def say(**kw):
    print(json.dumps(kw), flush=True)


def pattern(n):
    return bytes((i * 7 + i // 4096) & 0xFF for i in range(n))


class InnerTLS:
    """A TLS session over a WebSocket's binary messages."""

    def __init__(self, ws, ctx, server_side, server_hostname=None):
        self.ws = ws
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.incoming, self.outgoing, server_side=server_side,
                                server_hostname=server_hostname)

    async def flush(self):
        data = self.outgoing.read()
        if data:
            await self.ws.send(data)

    async def feed(self):
        msg = await self.ws.recv()
        self.incoming.write(msg if isinstance(msg, bytes) else msg.encode())

    async def handshake(self):
        while True:
            try:
                self.obj.do_handshake()
                await self.flush()
                return
            except ssl.SSLWantReadError:
                await self.flush()
                await self.feed()

    async def read(self, n):
        out = b""
        while len(out) < n:
            try:
                out += self.obj.read(n - len(out))
            except ssl.SSLWantReadError:
                await self.flush()
                await self.feed()
        return out

    async def write(self, data):
        self.obj.write(data)
        await self.flush()


def tls_context(args, server):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER if server else ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    if args.cert:
        ctx.load_cert_chain(args.cert, args.key)
    if args.ca:
        ctx.load_verify_locations(args.ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
    if not server:
        ctx.check_hostname = bool(args.sni)
    if args.alpn:
        ctx.set_alpn_protocols([args.alpn])
    return ctx


async def run_actions(args, ws, inner):
    for action in args.actions:
        kind, _, arg = action.partition(":")
        try:
            if kind == "binary":
                data = pattern(int(arg))
                if inner:
                    await inner.write(data)
                else:
                    await ws.send(data)
                say(sent=len(data))
            elif kind == "text":
                await ws.send(arg)
                say(sent_text=arg)
            elif kind == "recv":
                n = int(arg)
                if inner:
                    got = await inner.read(n)
                else:
                    got = b""
                    while len(got) < n:
                        msg = await ws.recv()
                        got += msg if isinstance(msg, bytes) else msg.encode()
                say(recv=len(got), sha=hashlib.sha256(got).hexdigest())
            elif kind == "wait_close":
                try:
                    while True:
                        await ws.recv()
                except websockets.exceptions.ConnectionClosed as e:
                    say(closed=e.code, reason=e.reason)
            elif kind == "close":
                await ws.close(code=int(arg or 1000))
                say(closed_by_us=int(arg or 1000))
        except websockets.exceptions.ConnectionClosed as e:
            say(closed=e.code, reason=e.reason)
            return


async def client(args):
    kwargs = dict(compression=None, max_size=args.max_size, open_timeout=10, close_timeout=1)
    if args.subprotocol is not None:
        kwargs["subprotocols"] = [args.subprotocol] if args.subprotocol else None
    if args.origin:
        kwargs["origin"] = args.origin
    if args.connect:
        host, _, port = args.connect.rpartition(":")
        kwargs["host"], kwargs["port"] = host, int(port)
    if args.url.startswith("wss:"):
        kwargs["ssl"] = tls_context(args, False)
        kwargs["server_hostname"] = args.sni
    try:
        ws = await websockets.client.connect(args.url, **kwargs)
    except websockets.exceptions.InvalidStatusCode as e:
        say(status=e.status_code)
        return
    except Exception as e:  # noqa: BLE001 - report whatever ended the dial
        say(error=type(e).__name__, text=str(e))
        return
    say(open=True, subprotocol=ws.subprotocol)
    inner = None
    if args.inner:
        ctx = tls_context(args, False)
        inner = InnerTLS(ws, ctx, False, args.inner_sni or None)
        try:
            await inner.handshake()
        except websockets.exceptions.ConnectionClosed as e:
            say(closed=e.code, reason=e.reason, during="handshake")
            return
        except ssl.SSLError as e:
            say(tls_error=str(e))
            return
        banner = await inner.read(19)
        say(banner=banner.decode(errors="replace"), alpn=inner.obj.selected_alpn_protocol())
    await run_actions(args, ws, inner)
    await ws.close()


async def server(args):
    ctx = tls_context(args, True) if args.cert and not args.inner else None

    async def process_request(path, headers):
        if args.mode.startswith("status:"):
            return http.HTTPStatus(int(args.mode[7:])), [("Content-Length", "8")], b"refused\n"
        if args.mode == "redirect":
            return http.HTTPStatus.FOUND, [("Location", "https://elsewhere.test/"), ("Content-Length", "0")], b""
        return None

    def select_subprotocol(client_offers, server_offers):
        if args.mode == "nosubprotocol":
            return None
        return client_offers[0] if client_offers else None

    async def handler(ws, path=None):
        say(request_host=ws.request_headers.get("Host"), path=ws.path, subprotocol=ws.subprotocol)
        if args.inner:
            ictx = tls_context(args, True)
            inner = InnerTLS(ws, ictx, True)
            try:
                await inner.handshake()
            except Exception as e:  # noqa: BLE001
                say(tls_error=str(e))
                return
            await inner.write(args.banner.encode())
            await run_actions(args, ws, inner)
            await asyncio.sleep(5)
            return
        await run_actions(args, ws, None)
        try:
            await ws.wait_closed()
        finally:
            say(closed=ws.close_code, reason=ws.close_reason)

    srv = await websockets.server.serve(handler, "127.0.0.1", 0, ssl=ctx, compression=None,
                                        process_request=process_request, select_subprotocol=select_subprotocol,
                                        subprotocols=["korvane.v1", "korvane-ws-inner.v1"], max_size=args.max_size)
    say(port=srv.sockets[0].getsockname()[1])
    await asyncio.sleep(args.lifetime)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("role", choices=["client", "server"])
    p.add_argument("--url", default="")
    p.add_argument("--connect", default="", help="host:port to connect to instead of the URL's")
    p.add_argument("--ca")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--sni", default=None)
    p.add_argument("--alpn")
    p.add_argument("--subprotocol", default=None)
    p.add_argument("--origin")
    p.add_argument("--max-size", type=int, default=16 * 1024 * 1024)
    p.add_argument("--inner", action="store_true")
    p.add_argument("--inner-sni", default="")
    p.add_argument("--mode", default="echo")
    p.add_argument("--banner", default="KORVANE-WS-INNER-1\n")
    p.add_argument("--lifetime", type=float, default=20)
    p.add_argument("actions", nargs="*")
    args = p.parse_intermixed_args()
    asyncio.run(client(args) if args.role == "client" else server(args))


if __name__ == "__main__":
    sys.exit(main())
