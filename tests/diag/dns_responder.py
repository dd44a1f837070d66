"""A DNS responder for the tests: it answers every query with the bytes it
was given, including messages that no real server sends.

    dns_responder.py udp|tcp|both [options] [REPLY_HEX ...]

It listens on 127.0.0.1 (port 0), prints "port N" and then, for every query,
"query HEX" ("both": "query udp HEX" or "query tcp HEX").  Every REPLY_HEX is
sent in order for each query.  "both" listens for UDP and TCP on one port,
as a server does; its TCP answers are the --tcp replies.

  --stray HEX   (udp) first send HEX from another socket, another port
  --drip        (tcp) send one byte per write
  --cut N       (tcp) send only the first N bytes (prefix included), then close
  --reset       (tcp) end with a reset instead of a close after --cut
  --prefix N    (tcp) announce N bytes instead of the reply's length
  --silent      read the queries, answer nothing
  --tcp HEX     (both) a reply over TCP; the REPLY_HEX go over UDP
  --echo-id     every reply carries the query's ID, as clients that check it want
"""

import socket
import struct
import sys
import threading


def main():
    args = sys.argv[1:]
    kind = args.pop(0)
    stray = None
    drip = False
    cut = None
    reset = False
    prefix = None
    silent = False
    replies = []
    tcp_replies = []
    echo_id = False

    def shaped(reply, query):
        return query[:2] + reply[2:] if echo_id and len(query) >= 2 else reply
    while args:
        a = args.pop(0)
        if a == "--stray":
            stray = bytes.fromhex(args.pop(0))
        elif a == "--drip":
            drip = True
        elif a == "--cut":
            cut = int(args.pop(0))
        elif a == "--reset":
            reset = True
        elif a == "--prefix":
            prefix = int(args.pop(0))
        elif a == "--silent":
            silent = True
        elif a == "--echo-id":
            echo_id = True
        elif a == "--tcp":
            tcp_replies.append(bytes.fromhex(args.pop(0)))
        else:
            replies.append(bytes.fromhex(a))

    def serve_udp(sock, replies, tag):
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind(("127.0.0.1", 0))
        while True:
            query, peer = sock.recvfrom(65535)
            print("query", tag + query.hex(), flush=True)
            if silent:
                continue
            if stray is not None:
                other.sendto(stray, peer)
            for r in replies:
                sock.sendto(shaped(r, query), peer)

    def serve_tcp(sock, replies, tag):
        while True:
            conn, _ = sock.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            data = b""
            while len(data) < 2 or len(data) < 2 + struct.unpack(">H", data[:2])[0]:
                chunk = conn.recv(65535)
                if not chunk:
                    break
                data += chunk
            print("query", tag + data[2:].hex(), flush=True)
            if not silent:
                out = b""
                for r in replies:
                    n = len(r) if prefix is None else prefix
                    out += struct.pack(">H", n) + shaped(r, data[2:])
                if cut is not None:
                    out = out[:cut]
                try:
                    if drip:
                        for i in range(len(out)):
                            conn.sendall(out[i:i + 1])
                    else:
                        conn.sendall(out)
                except OSError:
                    pass
            if reset:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
            elif cut is not None:
                conn.close()
            else:
                # The client closes first once it has its answer.
                try:
                    while conn.recv(65535):
                        pass
                except OSError:
                    pass
                conn.close()

    def tcp_socket(port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", port))
        sock.listen(8)
        return sock

    if kind == "udp":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        print("port", sock.getsockname()[1], flush=True)
        serve_udp(sock, replies, "")
    elif kind == "tcp":
        sock = tcp_socket(0)
        print("port", sock.getsockname()[1], flush=True)
        serve_tcp(sock, replies, "")
    else:
        # The UDP port first, then TCP on the same number (free or not).
        for _ in range(50):
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.bind(("127.0.0.1", 0))
            try:
                tcp = tcp_socket(udp.getsockname()[1])
                break
            except OSError:
                udp.close()
        print("port", udp.getsockname()[1], flush=True)
        threading.Thread(target=serve_udp, args=(udp, replies, "udp "), daemon=True).start()
        serve_tcp(tcp, tcp_replies, "tcp ")


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError):
        pass
