"""Hostile clients for the servers of qordex-cli, on 127.0.0.1.

Texts on the command line take Python escapes ("GET / HTTP/1.0\\r\\n\\r\\n").
An expected answer of "#N" means any N bytes.

  resets PORT COUNT REQUEST EXPECT
      COUNT connections that end with a reset: most at once, before the
      server could take them; every tenth after the server answered.  After
      every 50 a normal client must get EXPECT.  Prints "served N of M".
  burst PORT COUNT REQUEST EXPECT SECONDS
      COUNT connections opened at once; each sends REQUEST (when not empty)
      and waits for EXPECT.  Prints "answered N of COUNT" once all are
      answered or SECONDS passed.
  flood PORT PREFIX REQUEST CAP TOKEN
      Sends PREFIX, then REQUEST again and again without reading, until the
      server stops taking them (no progress for 2 s) or CAP bytes went out.
      Prints "sent BYTES", then waits for SIGUSR1; then it reads, completes
      the last request and prints "replies N of M": the count of TOKEN in
      everything read (TOKEN "=GREETING" checks that GREETING and then an
      exact echo of what was sent came; "-" reads nothing more).
"""

import resource
import select
import signal
import socket
import struct
import sys
import time


def text(arg):
    return arg.encode().decode("unicode_escape").encode("latin-1")


def answered(expect, got):
    if expect.startswith(b"#"):
        return len(got) >= int(expect[1:])
    return got.startswith(expect)


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def normal_client(port, request, expect):
    s = connect(port)
    try:
        if request:
            s.sendall(request)
        got = b""
        while not answered(expect, got):
            piece = s.recv(4096)
            if not piece:
                break
            got += piece
        return answered(expect, got)
    except OSError:
        return False
    finally:
        s.close()


def resets(port, count, request, expect):
    served = normals = 0
    for i in range(1, count + 1):
        try:
            s = connect(port)
        except OSError as e:
            sys.exit("no server after %d resets: %s" % (i - 1, e))
        if i % 10 == 0:
            # Taken and answered first, then reset.
            try:
                if request:
                    s.sendall(request)
                s.recv(1)
            except OSError:
                pass
        reset(s)
        if i % 50 == 0:
            normals += 1
            served += normal_client(port, request, expect)
    print("served %d of %d" % (served, normals), flush=True)


def burst(port, count, request, expect, seconds):
    raise_fd_limit()
    sel = select.epoll()
    socks = {}
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        socks[s.fileno()] = [s, b"", False]  # socket, received, request sent
        sel.register(s.fileno(), select.EPOLLOUT | select.EPOLLIN)
    done = 0
    deadline = time.monotonic() + seconds
    while done < count and time.monotonic() < deadline:
        for fd, ev in sel.poll(0.2):
            entry = socks[fd]
            s = entry[0]
            if ev & select.EPOLLOUT and not entry[2]:
                entry[2] = True
                if request:
                    try:
                        s.send(request)
                    except OSError:
                        pass
                sel.modify(fd, select.EPOLLIN)
                continue
            if ev & (select.EPOLLIN | select.EPOLLHUP | select.EPOLLERR):
                try:
                    piece = s.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    piece = b""
                entry[1] += piece
                if answered(expect, entry[1]) or not piece:
                    done += answered(expect, entry[1])
                    sel.unregister(fd)
                    if not piece and not answered(expect, entry[1]):
                        print("closed unanswered: %r" % entry[1], file=sys.stderr)
    print("answered %d of %d" % (done, count), flush=True)
    for entry in socks.values():
        entry[0].close()


def flood(port, prefix, request, cap, token):
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
    s = connect(port)
    s.setblocking(False)
    if prefix:
        s.setblocking(True)
        s.sendall(prefix)
        s.setblocking(False)
    block = request * max(1, 65536 // len(request))
    sent = 0
    last = time.monotonic()
    while sent < cap and time.monotonic() - last < 2:
        _, writable, _ = select.select([], [s], [], 0.2)
        if not writable:
            continue
        try:
            off = sent % len(request)
            n = s.send(block[off:] if off else block)
        except BlockingIOError:
            continue
        except OSError:
            break  # the server ended the connection
        sent += n
        last = time.monotonic()
    print("sent %d" % sent, flush=True)
    signal.sigwait([signal.SIGUSR1])
    if token == b"-":
        print("replies 0 of 0", flush=True)
        return
    # The last request is completed, and everything is read.
    rest = request[sent % len(request):] if sent % len(request) else b""
    total = sent + len(rest)
    wanted = total // len(request)
    got = bytearray()
    last = time.monotonic()
    echo = token.startswith(b"=")
    greeting = token[1:] if echo else b""
    while time.monotonic() - last < 20:
        if echo and len(got) >= len(greeting) + total:
            break
        if not echo and got.count(token) >= wanted:
            break
        readable, writable, _ = select.select([s], [s] if rest else [], [], 0.2)
        if writable and rest:
            n = s.send(rest)
            rest = rest[n:]
            last = time.monotonic()
        if readable:
            try:
                piece = s.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                break
            if not piece:
                break
            got += piece
            last = time.monotonic()
    if echo:
        stream = greeting + (request * (total // len(request) + 1))[:total]
        print("replies %d of %d" % (wanted if bytes(got) == stream else 0, wanted), flush=True)
    else:
        print("replies %d of %d" % (got.count(token), wanted), flush=True)
    s.close()


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    a = sys.argv[3:]
    if mode == "resets":
        resets(port, int(a[0]), text(a[1]), text(a[2]))
    elif mode == "burst":
        burst(port, int(a[0]), text(a[1]), text(a[2]), float(a[3]))
    elif mode == "flood":
        flood(port, text(a[0]), text(a[1]), int(a[2]), text(a[3]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
