#!/usr/bin/python3
"""Traffic for the side-by-side runs: a server and the clients that load it.

  traffic.py serve ADDR                 until killed: TCP downloads on 8080, UDP transfers
                                        on 9000, UDP echo on 9001, a UDP sink on 9002
  traffic.py download ADDR BYTES [LOG]  one TCP download; LOG gets "seconds bytes" lines
  traffic.py count LOG                  logs the bytes arriving on standard input
  traffic.py requests ADDR COUNT BYTES  COUNT short TCP requests, one connection each
  traffic.py udp ADDR BYTES RATE        a UDP transfer of BYTES at RATE bytes per second
  traffic.py flows ADDR COUNT SECONDS COUNTER
                                        COUNT concurrent UDP flows sending for SECONDS
  traffic.py rtt ADDR COUNT             COUNT UDP round trips to the echo port; the median
  traffic.py hold-serve ADDR PORT       until killed: accepts TCP connections on PORT and
                                        reads and drops what they send
  traffic.py hold ADDR PORT COUNT SECONDS
                                        keeps COUNT TCP connections to PORT open for SECONDS,
                                        one byte on each of them every second


  traffic.py bulk ADDR BYTES            one TCP download read into a fixed buffer, so the
                                        client costs little more than the kernel's copy
  traffic.py sink ADDR PORT LOG         takes one TCP connection on PORT, reads it to its end
                                        and logs "seconds bytes" lines of what arrived
  traffic.py upload ADDR PORT BYTES     sends BYTES on one TCP connection to PORT

TCP requests are one line, "<bytes>\n" (or an HTTP "GET /<bytes>"); the server answers
with that many bytes and closes. Every client prints one JSON line: its pid and what it
measured (the payload bytes it moved, datagrams per second, round-trip time).
"""
import json
import os
import resource
import socket
import socketserver
import statistics
import sys
import threading
import time

TCP_PORT = 8080
UDP_PORT = 9000
ECHO_PORT = 9001
SINK_PORT = 9002
CHUNK = 64 * 1024
DATAGRAM = 1200


class Download(socketserver.BaseRequestHandler):
    def handle(self):
        line = b""
        while not line.endswith(b"\n"):
            piece = self.request.recv(64)
            if not piece:
                return
            line += piece
        if line.startswith(b"GET /"):
            # Enough HTTP for curl: "GET /<bytes> ...", answered by HTTP/1.0 with a length.
            while not line.endswith(b"\r\n\r\n"):
                piece = self.request.recv(1024)
                if not piece:
                    return
                line += piece
            left = int(line.split()[1][1:])
            self.request.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % left)
        else:
            left = int(line)
        block = b"\0" * CHUNK
        while left > 0:
            sent = self.request.send(block[: min(left, CHUNK)])
            left -= sent


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 1024


def udp_source(addr):
    """Answers "<bytes> <rate>" with that many bytes of datagrams, paced, then "end",
    all from the port asked."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((addr, UDP_PORT))
    while True:
        request, peer = sock.recvfrom(256)
        total, rate = (int(x) for x in request.split())

        def stream(total=total, rate=rate, peer=peer):
            start = time.monotonic()
            sent = 0
            payload = b"\1" * DATAGRAM
            while sent < total:
                size = min(DATAGRAM, total - sent)
                sock.sendto(payload[:size], peer)
                sent += size
                ahead = sent / rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
            for _ in range(3):
                sock.sendto(b"end", peer)

        threading.Thread(target=stream, daemon=True).start()


def udp_echo(addr):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((addr, ECHO_PORT))
    while True:
        data, peer = sock.recvfrom(2048)
        sock.sendto(data, peer)


def serve(addr):
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # never read: arrivals are dropped
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sink.bind((addr, SINK_PORT))
    threading.Thread(target=udp_source, args=(addr,), daemon=True).start()
    threading.Thread(target=udp_echo, args=(addr,), daemon=True).start()
    with Server((addr, TCP_PORT), Download) as server:
        server.serve_forever()


def report(**fields):
    print(json.dumps(dict(pid=os.getpid(), **fields)), flush=True)


def fetch(addr, size, log=None):
    start = time.monotonic()
    request = b"%d\n" % size
    got = 0
    with socket.create_connection((addr, TCP_PORT)) as sock:
        sock.sendall(request)
        next_mark = 0.0
        while True:
            data = sock.recv(CHUNK)
            if not data:
                break
            got += len(data)
            if log is not None:
                now = time.monotonic() - start
                if now >= next_mark:
                    log.write("%.3f %d\n" % (now, got))
                    next_mark = now + 0.1
    if log is not None:
        log.write("%.3f %d\n" % (time.monotonic() - start, got))
    return got, len(request), time.monotonic() - start


def count(log_path):
    """Reads standard input to its end, logging "seconds bytes" after every read."""
    start = time.monotonic()
    got = 0
    lines = []
    while True:
        data = sys.stdin.buffer.raw.read(CHUNK)
        if not data:
            break
        got += len(data)
        lines.append("%.4f %d\n" % (time.monotonic() - start, got))
    with open(log_path, "w") as log:
        log.writelines(lines)
    report(bytes_in=got, bytes_out=0, seconds=time.monotonic() - start)


def download(addr, size, log_path=None):
    log = open(log_path, "w") if log_path else None
    got, sent, seconds = fetch(addr, size, log)
    if log:
        log.close()
    report(bytes_in=got, bytes_out=sent, seconds=seconds)


def requests(addr, count, size):
    got = sent = 0
    start = time.monotonic()
    for _ in range(count):
        g, s, _ = fetch(addr, size)
        got += g
        sent += s
    report(bytes_in=got, bytes_out=sent, seconds=time.monotonic() - start)


def udp(addr, size, rate):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.settimeout(3)
    request = b"%d %d" % (size, rate)
    start = time.monotonic()
    # Connected, as DNS and QUIC clients are: the answers come from the port asked.
    sock.connect((addr, UDP_PORT))
    sock.send(request)
    got = 0
    try:
        while True:
            data = sock.recv(4096)
            if data == b"end":
                break
            got += len(data)
    except socket.timeout:
        pass
    report(bytes_in=got, bytes_out=len(request), seconds=time.monotonic() - start)


def read_counter(path):
    with open(path) as f:
        return int(f.read())


def flows(addr, count, seconds, counter):
    """Opens COUNT UDP flows (distinct source ports) to the sink port with one datagram
    each, then sends 64-byte datagrams round robin for SECONDS as fast as one thread
    can. Reports the datagrams that left, read from COUNTER (the interface's tx_packets
    file), per second."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (count + 256, count + 256))
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setblocking(False)
        s.connect((addr, SINK_PORT))
        socks.append(s)
    payload = b"d" * 64
    # Opens the flows in batches, each batch waiting until its first datagrams have
    # left (at most 5 s per batch and 30 s in all), so that new flows do not overflow
    # a queue; how many leave per second is the rate new flows are admitted.
    opened = time.monotonic()
    first_mark = read_counter(counter)
    for first in range(0, count, 500):
        batch = socks[first:first + 500]
        mark = read_counter(counter)
        for s in batch:
            try:
                s.send(payload)
            except OSError:
                pass
        deadline = min(time.monotonic() + 5, opened + 30)
        while read_counter(counter) - mark < len(batch) and time.monotonic() < deadline:
            time.sleep(0.001)
    admitted = read_counter(counter) - first_mark
    new_flows_per_second = admitted / (time.monotonic() - opened)
    time.sleep(0.5)
    sent = refused = 0
    before = read_counter(counter)
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        for s in socks:
            try:
                s.send(payload)
                sent += 1
            except OSError:  # a full socket buffer, or a queue that dropped the datagram
                refused += 1
    elapsed = time.monotonic() - start
    left = read_counter(counter) - before
    report(flows=count, sent=sent, refused=refused, seconds=elapsed, per_second=left / elapsed,
           admitted=admitted, new_flows_per_second=new_flows_per_second)


def rtt(addr, count):
    """COUNT round trips to the echo port, one at a time; the reply is awaited by polling
    without sleeping, so the probe's own wake-ups add nothing to the time."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setblocking(False)
    sock.connect((addr, ECHO_PORT))
    times = []
    lost = 0
    for i in range(count):
        start = time.perf_counter()
        sock.send(b"p%d" % i)
        while True:
            try:
                sock.recv(2048)
                times.append((time.perf_counter() - start) * 1e6)
                break
            except BlockingIOError:
                if time.perf_counter() - start > 1:
                    lost += 1
                    break
    report(rtt_us=statistics.median(times) if times else None, lost=lost, samples=len(times))


def hold_serve(addr, port):
    import selectors
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((addr, port))
    listener.listen(4096)
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    while True:
        for key, _ in selector.select():
            if key.fileobj is listener:
                conn, _ = listener.accept()
                conn.setblocking(False)
                selector.register(conn, selectors.EVENT_READ)
                continue
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:
                selector.unregister(key.fileobj)
                key.fileobj.close()


def hold(addr, port, count, seconds):
    """Opens COUNT connections, then sends one byte on each every second for SECONDS, so
    each is a socket that carries traffic all along. Reports once all are open, and how
    many were open at the end."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (count + 256, count + 256))
    socks = [socket.create_connection((addr, port)) for _ in range(count)]
    report(open=len(socks))
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for s in socks:
            s.send(b"h")
        time.sleep(1)
    report(connections=len(socks), seconds=seconds)
    for s in socks:
        s.close()


def bulk(addr, size):
    """One download of SIZE bytes as fast as it comes: read with recv_into into one
    4 MiB buffer, so that Python's own cost per byte stays small next to the transfer."""
    buffer = bytearray(4 << 20)
    view = memoryview(buffer)
    request = b"%d\n" % size
    got = 0
    with socket.create_connection((addr, TCP_PORT)) as sock:
        start = time.monotonic()
        sock.sendall(request)
        while True:
            n = sock.recv_into(view)
            if n == 0:
                break
            got += n
        seconds = time.monotonic() - start
    report(bytes_in=got, bytes_out=len(request), seconds=seconds)


def sink(addr, port, log_path):
    """The receiving end of an upload: what arrived when is measured where it arrives."""
    with socket.create_server((addr, port), reuse_port=False) as server:
        connection, _ = server.accept()
    start = time.monotonic()
    got = 0
    lines = []
    with connection:
        while True:
            data = connection.recv(CHUNK)
            if not data:
                break
            got += len(data)
            lines.append("%.4f %d\n" % (time.monotonic() - start, got))
    with open(log_path, "w") as log:
        log.writelines(lines)


def upload(addr, port, size):
    start = time.monotonic()
    sent = 0
    block = b"\0" * CHUNK
    with socket.create_connection((addr, port)) as sock:
        while sent < size:
            sent += sock.send(block[: min(size - sent, CHUNK)])
    report(bytes_in=0, bytes_out=sent, seconds=time.monotonic() - start)


def main(argv):
    mode = argv[1]
    if mode == "serve":
        serve(argv[2])
    elif mode == "download":
        download(argv[2], int(argv[3]), argv[4] if len(argv) > 4 else None)
    elif mode == "count":
        count(argv[2])
    elif mode == "requests":
        requests(argv[2], int(argv[3]), int(argv[4]))
    elif mode == "udp":
        udp(argv[2], int(argv[3]), int(argv[4]))
    elif mode == "flows":
        flows(argv[2], int(argv[3]), float(argv[4]), argv[5])
    elif mode == "rtt":
        rtt(argv[2], int(argv[3]))
    elif mode == "hold-serve":
        hold_serve(argv[2], int(argv[3]))
    elif mode == "hold":
        hold(argv[2], int(argv[3]), int(argv[4]), float(argv[5]))


    elif mode == "bulk":
        bulk(argv[2], int(argv[3]))
    elif mode == "sink":
        sink(argv[2], int(argv[3]), argv[4])
    elif mode == "upload":
        upload(argv[2], int(argv[3]), int(argv[4]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
