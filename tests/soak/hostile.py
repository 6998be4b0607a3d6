"""Clients that misbehave, a new one every 0.3 to 1 s by turns: headers sent
a line a second, HTTP/2 streams whose body never ends, chunked bodies whose
first chunk-size line never ends, clients that leave mid-request. Each notes
how it was let go."""
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions

from . import HOSTILE_PREFIX


class Hostile:
    """The hostile clients of a run and how each ended."""

    def __init__(self, soak):
        self.soak = soak
        self.stack = soak.stack
        self.rnd = soak.rnd
        self.entries = []  # dicts: kind, path, outcome, held, status
        self.threads = []

    def hostile_driver(self):
        kinds = [self.slow_headers, self.h2_stream_left_open, self.leave_mid_request_h1, self.leave_mid_request_h2,
                 self.broken_chunked]
        n = 0
        # Hostile clients stay connected through the shutdown; each stops
        # watching at SIGTERM.
        while not self.soak.stop_extra.wait(self.rnd.uniform(0.3, 1.0)):
            n += 1
            t = threading.Thread(target=self.hostile_run, args=(kinds[n % len(kinds)], n), daemon=True)
            t.start()
            self.threads.append(t)

    def hostile_run(self, fn, n):
        entry = {"kind": fn.__name__, "path": f"{HOSTILE_PREFIX}{n}", "status": None, "outcome": None, "held": None}
        with self.soak.lock:
            self.entries.append(entry)
        try:
            fn(entry)
        except (OSError, h2.exceptions.ProtocolError) as e:
            entry["outcome"] = entry["outcome"] or type(e).__name__

    def slow_headers(self, entry):
        # A header section sent a few bytes a second, never finished.
        sock = self.stack.tls("http/1.1")
        sock.sendall(f"GET {entry['path']} HTTP/1.1\r\nhost: 127.0.0.1\r\n".encode())
        t = time.monotonic()
        sock.settimeout(1)
        while time.monotonic() - t < 30 and not self.soak.after_sigterm():
            try:
                sock.sendall(b"x-slow: a\r\n")
                if sock.recv(65536) == b"":
                    entry["outcome"] = "closed"
                    break
            except TimeoutError:
                continue
            except OSError as e:
                entry["outcome"] = type(e).__name__
                break
        let_go(entry, t, sock)

    def h2_stream_left_open(self, entry):
        # A PUT whose body never comes in full; the connection stays up.
        sock = self.stack.tls("h2")
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        hdrs = [(":method", "PUT"), (":scheme", "https"), (":authority", "127.0.0.1"), (":path", entry["path"]),
                ("authorization", "Bearer " + self.stack.portal_token), ("content-length", "100")]
        conn.send_headers(1, hdrs)
        conn.send_data(1, b'{"tenant":')
        sock.sendall(conn.data_to_send())
        t = time.monotonic()
        sock.settimeout(0.5)
        while time.monotonic() - t < 30 and not self.soak.after_sigterm():
            try:
                data = sock.recv(65536)
            except TimeoutError:
                continue
            if not data:
                entry["outcome"] = "connection closed"
                break
            done = False
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    entry["status"] = int(dict(ev.headers)[b":status"])
                elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                    entry["outcome"] = "answered" if entry["status"] else "rst_stream"
                    done = True
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    entry["outcome"] = "goaway"
                    done = True
            sock.sendall(conn.data_to_send())
            if done:
                break
        let_go(entry, t, sock)

    def broken_chunked(self, entry):
        # A chunked body whose first chunk-size line never ends: up to 4 MiB
        # of chunk extension, which must be neither kept nor waited for.
        sock = self.stack.tls("http/1.1")
        sock.sendall(f"PUT {entry['path']} HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {self.stack.portal_token}\r\n"
                     "content-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n10;ext=".encode())
        filler, sent, data = b"a" * 16384, 0, b""
        t = time.monotonic()
        sock.settimeout(0.2)
        while time.monotonic() - t < 30 and not self.soak.after_sigterm():
            if sent < 4 << 20:
                try:
                    sock.sendall(filler)
                    sent += len(filler)
                except TimeoutError:
                    pass  # not read any more: fine, as long as it ends
                except OSError as e:
                    entry["outcome"] = type(e).__name__
                    break
            try:
                chunk = sock.recv(65536)
            except TimeoutError:
                continue
            except OSError as e:
                entry["outcome"] = type(e).__name__
                break
            if not chunk:
                entry["outcome"] = "closed"
                break
            data += chunk
            if b"\r\n\r\n" in data:
                entry["outcome"] = "answered"
                break
        if data.startswith(b"HTTP/1.1 "):
            entry["status"] = int(data[9:12])
        entry["sent"] = sent
        let_go(entry, t, sock)

    def leave_mid_request_h1(self, entry):
        sock = self.stack.tls("http/1.1")
        sock.sendall(f"GET {entry['path']} HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {self.stack.portal_token}\r\n\r\n"
                     .encode())
        time.sleep(self.rnd.uniform(0.2, 1.5))
        entry["outcome"] = "left"
        sock.close()

    def leave_mid_request_h2(self, entry):
        sock = self.stack.tls("h2")
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "GET"), (":scheme", "https"), (":authority", "127.0.0.1"),
                              (":path", entry["path"]), ("authorization", "Bearer " + self.stack.portal_token)],
                          end_stream=True)
        sock.sendall(conn.data_to_send())
        time.sleep(self.rnd.uniform(0.2, 1.5))
        if self.rnd.random() < 0.5:
            conn.reset_stream(1, error_code=8)  # CANCEL, the connection stays
            sock.sendall(conn.data_to_send())
            time.sleep(0.5)
        entry["outcome"] = "left"
        sock.close()


def let_go(entry, since, sock):
    """Notes how long the client was held since it misbehaved and, when the
    daemon did not end it, whether it gave up watching or the run ended."""
    entry["held"] = time.monotonic() - since
    entry["outcome"] = entry["outcome"] or ("held" if entry["held"] >= 30 else "at shutdown")
    sock.close()
