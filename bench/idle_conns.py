#!/usr/bin/env python3
"""Opens N kept-alive TLS connections to host:port, holds them idle, and prints
the resident memory of the server's processes (VmRSS summed over --pid) before
and while they are all open.

Each connection makes one request (GET /health) right after the handshake and
reads its answer, then stays quiet. So that a server with idle time-outs (the
daemon closes a connection that sends no request within 5 s of its handshake,
and an idle one after its read time-out) keeps every connection while the rest
are being opened, each one repeats the request every --refresh seconds: a
kept-alive connection of a portal's pool or of a polling device looks like
that. The figure is taken only once every connection is open, and the line
says how many were still open then (held=); a server that dropped some is
measured over fewer connections, and the line shows it.

--mix half: every other connection offers only ALPN h2 (preface, SETTINGS and
the request as one stream), the others only http/1.1. --mix h1: all http/1.1.
--mix h2: all h2. The connections are opened by --procs processes, so that
opening 10,000 takes seconds, not the better part of a minute."""
import argparse
import asyncio
import multiprocessing as mp
import random
import resource
import ssl
import struct
import time

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def rss_kb(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def context(protos):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(protos)
    return ctx


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def h2_get_health(stream, host):
    # HPACK: :method GET, :scheme https (static entries 2 and 7), :path and
    # :authority as literals with an indexed name (4 and 1), not indexed.
    block = b"\x82\x87" + b"\x04\x07/health" + b"\x01" + bytes([len(host)]) + host.encode()
    return h2_frame(0x1, 0x5, stream, block)  # HEADERS, END_STREAM | END_HEADERS


class Conn:
    def __init__(self, r, w, h2, host):
        self.r, self.w, self.h2, self.host = r, w, h2, host
        self.stream = 1
        self.alive = True

    async def request(self):
        if self.h2:
            out = h2_get_health(self.stream, self.host)
            if self.stream == 1:
                out = H2_PREFACE + h2_frame(0x4, 0, 0) + out
            self.w.write(out)
            await self.w.drain()
            await self._h2_answer(self.stream)
            self.stream += 2
        else:
            self.w.write(f"GET /health HTTP/1.1\r\nHost: {self.host}\r\n\r\n".encode())
            await self.w.drain()
            head = await self.r.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            await self.r.readexactly(length)

    async def _h2_answer(self, stream):
        while True:
            hdr = await self.r.readexactly(9)
            length = int.from_bytes(hdr[:3], "big")
            kind, flags = hdr[3], hdr[4]
            sid = int.from_bytes(hdr[5:9], "big") & 0x7FFFFFFF
            await self.r.readexactly(length)
            if kind == 0x4 and not flags & 0x1:  # SETTINGS: acknowledge
                self.w.write(h2_frame(0x4, 0x1, 0))
            if kind == 0x7:  # GOAWAY
                raise ConnectionError("goaway")
            if sid == stream and kind in (0x0, 0x1) and flags & 0x1:
                return


async def open_share(host, port, count, first, mix, refresh, opened, stop):
    h2ctx, h1ctx = context(["h2"]), context(["http/1.1"])
    conns, keepers, failed = [], [], 0
    sem = asyncio.Semaphore(100)

    def wants_h2(i):
        return mix == "h2" or (mix == "half" and i % 2 == 0)

    async def one(i):
        nonlocal failed
        async with sem:
            try:
                r, w = await asyncio.wait_for(
                    asyncio.open_connection(host, port, ssl=h2ctx if wants_h2(i) else h1ctx), 10)
                h2 = w.get_extra_info("ssl_object").selected_alpn_protocol() == "h2"
                c = Conn(r, w, h2, host)
                await asyncio.wait_for(c.request(), 10)
                conns.append(c)
                keepers.append(asyncio.ensure_future(keep(c)))
            except Exception:
                failed += 1

    async def keep(c):
        # Repeats the request every `refresh` seconds, at a random phase.
        await asyncio.sleep(random.uniform(0, refresh))
        while True:
            try:
                await asyncio.wait_for(c.request(), 10)
            except Exception:
                c.alive = False
                return
            await asyncio.sleep(refresh)

    await asyncio.gather(*(one(first + i) for i in range(count)))
    opened.put((len(conns), failed))
    while not stop.is_set():
        await asyncio.sleep(0.05)
    held = sum(1 for c in conns if c.alive and not c.r.at_eof())
    for k in keepers:
        k.cancel()
    for c in conns:
        c.w.close()
    await asyncio.sleep(0.2)
    return held, sum(1 for c in conns if c.h2)


def child(host, port, count, first, mix, refresh, opened, stop, result):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
    result.put(asyncio.run(open_share(host, port, count, first, mix, refresh, opened, stop)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("n", type=int)
    ap.add_argument("--hold", type=float, default=2.0, help="seconds of quiet once all are open")
    ap.add_argument("--pid", required=True, help="a pid or a comma-separated list")
    ap.add_argument("--mix", choices=["half", "h1", "h2"], default="half")
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--refresh", type=float, default=10.0)
    a = ap.parse_args()
    pids = [int(p) for p in a.pid.split(",") if p]
    before = rss_kb(pids)
    opened, result, stop = mp.Queue(), mp.Queue(), mp.Event()
    share = [a.n // a.procs + (1 if i < a.n % a.procs else 0) for i in range(a.procs)]
    procs, first = [], 0
    for i, count in enumerate(share):
        p = mp.Process(target=child, args=(a.host, a.port, count, first, a.mix, a.refresh, opened, stop, result))
        p.start()
        procs.append(p)
        first += count
    t0 = time.monotonic()
    opens = [opened.get() for _ in procs]
    took = time.monotonic() - t0
    time.sleep(a.hold)
    during = rss_kb(pids)
    stop.set()
    results = [result.get() for _ in procs]
    for p in procs:
        p.join()
    held = sum(h for h, _ in results)
    print(f"mix={a.mix} rss_before_kb={before} open={sum(o for o, _ in opens)} "
          f"h2={sum(n for _, n in results)} failed={sum(f for _, f in opens)} held={held} "
          f"open_s={took:.1f} rss_with_conns_kb={during} rss_with_conns_mb={during / 1024:.1f} "
          f"per_conn_b={(during - before) * 1024 // max(1, held)}")


if __name__ == "__main__":
    main()
