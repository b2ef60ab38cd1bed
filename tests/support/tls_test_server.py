#!/usr/bin/env python3
"""TLS servers on 127.0.0.1 for the tests of a TLS channel, one port per server certificate.

    tls_test_server.py PKI_DIR READY_FILE

PKI_DIR is made by tests/support/test-pki. Each port serves its certificate (good, untrusted,
expired, wrongname, wildcard, chained, store) with TLS 1.2 or 1.3, or good.pem with TLS 1.3 only
(tls13). Once every port listens, READY_FILE receives one line "KIND PORT" per server. Runs until
killed.

The popcut port (good.pem) is a POP3 server over implicit TLS that cuts each of its replies into
two records: the greeting, then after a line (STAT) "+OK 2 320", after another (LIST) a listing
of two messages, then a forged record. Connection n cuts at 1 + (n // 2) % (L - 1), L being the
listing's length (the others' cuts capped at their own length - 1), the two records in one write
for even n, 50 ms apart for odd n.

After the handshake the server sends "* ready KIND\\r\\n" in the same write as its last handshake
message (so that a client finds application data behind the handshake), then obeys commands,
one per line, in records it cuts itself (OpenSSL over memory buffers: every byte of the wire is
ours):
    ECHO TEXT             TEXT CR LF back, in one record
    RECORDS N SIZE MODE   N records of SIZE bytes, byte i of the whole being chr(33 + i % 90);
                          MODE "joined": all in one write; "bytes": one byte per write;
                          "split": writes of 7 bytes, so that record headers are cut
    CLOSE                 close_notify, then the TCP close
    DROP                  the TCP close without close_notify
    HALFDROP              "partial" in one record, half of a second record, then the TCP close
    CORRUPT               "good" in one record, then a record with a flipped byte
    STALL                 nothing for 3 s, then "awake"
"""
import os
import random
import socket
import ssl
import sys
import threading
import time

KINDS = ("good", "untrusted", "expired", "wrongname", "wildcard", "chained", "store", "tls13",
         "popcut")
CAP_S = 20  # longest wait for a client's bytes


def context(pki, kind):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3 if kind == "tls13" else ssl.TLSVersion.TLSv1_2
    cert = "good" if kind in ("tls13", "popcut") else kind
    ctx.load_cert_chain(os.path.join(pki, cert + ".pem"), os.path.join(pki, "leaf.key"))
    return ctx


class Session:
    def __init__(self, sock, ctx):
        self.sock = sock
        self.sock.settimeout(CAP_S)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.text = b""

    def pull(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.incoming.write(data)

    def push(self, data=b"", step=0):
        data += self.outgoing.read()
        if step == 0:
            self.sock.sendall(data)
            return
        for i in range(0, len(data), step):
            self.sock.sendall(data[i:i + step])
            time.sleep(0.001)

    def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                return
            except ssl.SSLWantReadError:
                self.push()
                self.pull()

    def line(self):
        while b"\n" not in self.text:
            try:
                self.text += self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.push()
                self.pull()
        line, _, self.text = self.text.partition(b"\n")
        return line.rstrip(b"\r").decode("latin-1")

    def record(self, data):
        self.tls.write(data)
        return self.outgoing.read()


def serve(session, kind):
    session.handshake()
    session.tls.write(("* ready %s\r\n" % kind).encode())
    session.push()
    while True:
        words = session.line().split(" ")
        command = words[0]
        if command == "ECHO":
            session.tls.write((" ".join(words[1:]) + "\r\n").encode())
            session.push()
        elif command == "RECORDS":
            count, size, mode = int(words[1]), int(words[2]), words[3]
            pattern = bytes(33 + i % 90 for i in range(count * size))
            for i in range(count):
                session.tls.write(pattern[i * size:(i + 1) * size])
            session.push(step={"joined": 0, "bytes": 1, "split": 7}[mode])
        elif command == "CLOSE":
            try:
                session.tls.unwrap()
            except ssl.SSLWantReadError:
                pass
            session.push()
            return
        elif command == "DROP":
            return
        elif command == "HALFDROP":
            wire = session.record(b"partial") + session.record(b"never whole")
            session.sock.sendall(wire[:len(wire) - 10])
            time.sleep(0.05)
            return
        elif command == "CORRUPT":
            good = session.record(b"good")
            bad = bytearray(session.record(b"bad record"))
            bad[-3] ^= 0x40
            session.sock.sendall(good + bytes(bad))
            time.sleep(0.05)
            return
        elif command == "STALL":
            time.sleep(3)
            session.tls.write(b"awake\r\n")
            session.push()
        else:
            session.tls.write(("? %s\r\n" % command).encode())
            session.push()


POP_REPLIES = (b"+OK ready\r\n", b"+OK 2 320\r\n",
               b"+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n")


def serve_popcut(session, number):
    at = 1 + (number // 2) % (len(POP_REPLIES[-1]) - 1)

    def send_cut(text):
        cut = min(at, len(text) - 1)
        first = session.record(text[:cut])
        second = session.record(text[cut:])
        if number % 2 == 0:
            session.sock.sendall(first + second)
        else:
            session.sock.sendall(first)
            time.sleep(0.05)
            session.sock.sendall(second)

    session.handshake()
    session.push()  # the last handshake flight
    send_cut(POP_REPLIES[0])
    for reply in POP_REPLIES[1:]:
        session.line()
        send_cut(reply)
    session.sock.sendall(b"\x17\x03\x03\x00\x20" + b"Z" * 32)
    session.line()


def handle(conn, ctx, kind, number):
    try:
        if kind == "popcut":
            serve_popcut(Session(conn, ctx), number)
        else:
            serve(Session(conn, ctx), kind)
    except (EOFError, OSError, ssl.SSLError, ValueError, IndexError):
        pass
    finally:
        conn.close()


def listen():
    for _ in range(200):
        port = random.randint(20000, 32000)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        s.listen(16)
        return s, port
    raise SystemExit("no free port in 20000-32000")


def accept_loop(listener, ctx, kind):
    number = 0
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn, ctx, kind, number), daemon=True).start()
        number += 1


def main():
    pki, ready = sys.argv[1], sys.argv[2]
    lines = []
    for kind in KINDS:
        listener, port = listen()
        ctx = context(pki, kind)
        threading.Thread(target=accept_loop, args=(listener, ctx, kind), daemon=True).start()
        lines.append("%s %d\n" % (kind, port))
    with open(ready + ".tmp", "w") as f:
        f.writelines(lines)
    os.rename(ready + ".tmp", ready)
    threading.Event().wait()


if __name__ == "__main__":
    main()
