#!/usr/bin/env python3
"""Opens N idle TLS connections to host:port, holds them, and prints the
resident memory of the server's processes (VmRSS summed over --pid) before and
while they are open.

--mix half: every other connection offers only ALPN h2 (and sends the preface
and an empty SETTINGS frame), the others only http/1.1. --mix h1: all
http/1.1. --mix h2: all h2."""
import argparse
import asyncio
import resource
import ssl

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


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


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("n", type=int)
    ap.add_argument("--hold", type=float, default=2.0)
    ap.add_argument("--pid", required=True, help="a pid or a comma-separated list")
    ap.add_argument("--mix", choices=["half", "h1", "h2"], default="half")
    a = ap.parse_args()
    pids = [int(p) for p in a.pid.split(",") if p]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, a.n + 1024)), hard))
    h2ctx, h1ctx = context(["h2"]), context(["http/1.1"])
    before = rss_kb(pids)
    conns, failed, h2n = [], 0, 0
    sem = asyncio.Semaphore(200)

    def wants_h2(i):
        return a.mix == "h2" or (a.mix == "half" and i % 2 == 0)

    async def one(i):
        nonlocal failed, h2n
        async with sem:
            try:
                r, w = await asyncio.wait_for(
                    asyncio.open_connection(a.host, a.port, ssl=h2ctx if wants_h2(i) else h1ctx), 10)
                if w.get_extra_info("ssl_object").selected_alpn_protocol() == "h2":
                    h2n += 1
                    w.write(H2_PREFACE)
                    await w.drain()
                conns.append((r, w))
            except Exception:
                failed += 1

    await asyncio.gather(*(one(i) for i in range(a.n)))
    await asyncio.sleep(a.hold)
    during = rss_kb(pids)
    print(f"mix={a.mix} rss_before_kb={before} open={len(conns)} h2={h2n} failed={failed} "
          f"rss_with_conns_kb={during} rss_with_conns_mb={during / 1024:.1f} "
          f"per_conn_b={(during - before) * 1024 // max(1, len(conns))}")
    for _, w in conns:
        w.close()
    await asyncio.sleep(0.5)


asyncio.run(main())
