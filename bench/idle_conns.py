#!/usr/bin/env python3
"""Opens N idle TLS connections to host:port, holds them, and prints the
server's resident memory (VmRSS of --pid) before and while they are open."""
import argparse
import asyncio
import resource
import ssl


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("n", type=int)
    ap.add_argument("--hold", type=float, default=2.0)
    ap.add_argument("--pid", type=int, required=True)
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, a.n + 1024)), hard))
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    before = rss_kb(a.pid)
    conns, failed = [], 0
    sem = asyncio.Semaphore(200)

    async def one():
        nonlocal failed
        async with sem:
            try:
                r, w = await asyncio.wait_for(
                    asyncio.open_connection(a.host, a.port, ssl=ctx), 10)
                # An idle HTTP/2 connection: the preface and an empty SETTINGS frame.
                if w.get_extra_info("ssl_object").selected_alpn_protocol() == "h2":
                    w.write(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
                    await w.drain()
                conns.append((r, w))
            except Exception:
                failed += 1

    await asyncio.gather(*(one() for _ in range(a.n)))
    await asyncio.sleep(a.hold)
    during = rss_kb(a.pid)
    print(f"idle_rss_kb={before} open={len(conns)} failed={failed} rss_with_conns_kb={during} "
          f"rss_with_conns_mb={during / 1024:.1f}")
    for _, w in conns:
        w.close()


asyncio.run(main())
