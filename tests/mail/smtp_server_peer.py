"""Real SMTP clients against an SMTP server that stores each message as a
file in a folder, with every stored file parsed back by the email package.

  smtp_server_peer.py smtplib PORT DIR   several messages on one connection
                                         with dot lines and a RSET
  smtp_server_peer.py many PORT DIR N    N clients at once, one message each
  smtp_server_peer.py huge PORT MB       one message of MB megabytes
  smtp_server_peer.py check DIR SUBJECT BODYFILE   the one file holds that
  smtp_server_peer.py envelope PORT DIR  the envelope is kept in the file,
                                         and commands out of order get 503
  smtp_server_peer.py full PORT DIR MB   a message of MB megabytes into a
                                         folder too small: 452, no file at
                                         all; then a small one is stored
  smtp_server_peer.py idle PORT          a silent client gets 421, then EOF

Prints "ok" and exits 0 when everything stored is what was sent.
"""
import email
import email.policy
import os
import smtplib
import socket
import sys
import threading


def stored(folder):
    out = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out.append((name, email.message_from_bytes(f.read(), policy=email.policy.default)))
    return out


def message(subject, body):
    return ("From: a@b.test\r\nTo: x@y.test\r\nSubject: %s\r\n\r\n%s" % (subject, body)).encode()


def expect(folder, sent):
    """sent: {subject: (recipient, body)}; every file matches one, none missing."""
    files = stored(folder)
    if len(files) != len(sent):
        sys.exit("expected %d files, found %s" % (len(sent), [n for n, _ in files]))
    for name, msg in files:
        subject = msg["Subject"]
        if subject not in sent:
            sys.exit("unexpected message %r in %s" % (subject, name))
        rcpt, body = sent.pop(subject)
        if not name.startswith(rcpt + "-") or not name.endswith(".eml"):
            sys.exit("file %s is not named after %s" % (name, rcpt))
        got = msg.get_content()
        if got.replace("\r\n", "\n") != body.replace("\r\n", "\n"):
            sys.exit("body of %r differs: %r != %r" % (subject, got, body))


def run_smtplib(port, folder):
    bodies = {
        "dots": ".one leading dot\r\n..two\r\n.\r\nend.\r\n",
        "second": "RSET\r\nQUIT\r\n",
        "third": "x" * 900 + "\r\n",
    }
    s = smtplib.SMTP("127.0.0.1", port, timeout=60)
    s.sendmail("a@b.test", ["one@x.test"], message("dots", bodies["dots"]))
    s.sendmail("a@b.test", ["two@x.test"], message("second", bodies["second"]))
    # A transaction given up half-way leaves nothing behind.
    s.mail("a@b.test")
    s.rcpt("gone@x.test")
    s.rset()
    s.sendmail("a@b.test", ["two@x.test"], message("third", bodies["third"]))
    s.quit()
    expect(folder, {
        "dots": ("one@x.test", bodies["dots"]),
        "second": ("two@x.test", bodies["second"]),
        "third": ("two@x.test", bodies["third"]),
    })


def run_many(port, folder, n):
    errors = []

    def one(i):
        try:
            s = smtplib.SMTP("127.0.0.1", port, timeout=120)
            s.sendmail("a@b.test", ["many@x.test"], message("m%d" % i, "body %d\r\n" % i))
            s.quit()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append("%d: %r" % (i, e))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        sys.exit("\n".join(errors))
    expect(folder, {"m%d" % i: ("many@x.test", "body %d\r\n" % i) for i in range(n)})


def run_huge(port, mb):
    line = "y" * 998 + "\r\n"
    chunk = line * 1024
    s = smtplib.SMTP("127.0.0.1", port, timeout=300)
    s.ehlo()
    s.mail("a@b.test")
    s.rcpt("huge@x.test")
    s.putcmd("data")
    code, _ = s.getreply()
    if code != 354:
        sys.exit("DATA got %d" % code)
    s.send(b"Subject: huge\r\n\r\n")
    for _ in range(mb):
        s.send(chunk.encode())
    s.send(b".\r\n")
    code, text = s.getreply()
    if code != 250:
        sys.exit("end of data got %d %r" % (code, text))
    s.quit()


def run_envelope(port, folder):
    s = smtplib.SMTP("127.0.0.1", port, timeout=60)
    s.helo("peer.test")
    # RFC 5321 order: RCPT needs MAIL, DATA needs an accepted RCPT.
    code, text = s.docmd("RCPT TO:<early@x.test>")
    if code != 503:
        sys.exit("RCPT before MAIL got %d %r" % (code, text))
    s.mail("a@b.test")
    code, text = s.docmd("DATA")
    if code != 503 or b"No valid recipients" not in text:
        sys.exit("DATA without RCPT got %d %r" % (code, text))
    s.rset()
    # Bcc recipients are in no header: only the envelope names them.
    s.sendmail("sender@b.test", ["one@x.test", "hidden@x.test"], message("env", "body\r\n"))
    s.quit()
    files = stored(folder)
    if len(files) != 1:
        sys.exit("expected one file, found %s" % [n for n, _ in files])
    name, msg = files[0]
    if not name.startswith("hidden@x.test-"):
        sys.exit("file %s is not named after the last recipient" % name)
    got = (msg.get_all("X-Qordex-Envelope-From"), msg.get_all("X-Qordex-Envelope-To"))
    if got != (["<sender@b.test>"], ["<one@x.test>", "<hidden@x.test>"]):
        sys.exit("envelope %r" % (got,))
    if msg["Subject"] != "env" or msg.get_content().replace("\r\n", "\n") != "body\n":
        sys.exit("message %r" % msg.as_string())


def everything_in(folder):
    return sorted(os.listdir(folder))


def run_full(port, folder, mb):
    line = "z" * 998 + "\r\n"
    big = message("big", line * (1024 * mb))
    s = smtplib.SMTP("127.0.0.1", port, timeout=300)
    try:
        s.sendmail("a@b.test", ["full@x.test"], big)
        sys.exit("a message larger than the disk was accepted")
    except smtplib.SMTPDataError as e:
        if e.smtp_code != 452:
            sys.exit("a full disk got %d %r" % (e.smtp_code, e.smtp_error))
    # Not even a hidden piece stays behind.
    if everything_in(folder):
        sys.exit("left behind: %s" % everything_in(folder))
    # The session goes on, and a message that fits is stored whole.
    s.sendmail("a@b.test", ["small@x.test"], message("small", "fits\r\n"))
    s.quit()
    expect(folder, {"small": ("small@x.test", "fits\r\n")})


def run_idle(port):
    c = socket.create_connection(("127.0.0.1", port), timeout=60)
    f = c.makefile("rb")
    banner = f.readline()
    if not banner.startswith(b"220 "):
        sys.exit("banner %r" % banner)
    # Silent from here on: the server speaks first, then closes.
    line = f.readline()
    if not line.startswith(b"421 ") or b"closing transmission channel" not in line:
        sys.exit("after the silence %r" % line)
    if f.read() != b"":
        sys.exit("the connection stayed open")


def main():
    mode = sys.argv[1]
    if mode == "smtplib":
        run_smtplib(int(sys.argv[2]), sys.argv[3])
    elif mode == "many":
        run_many(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif mode == "huge":
        run_huge(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "envelope":
        run_envelope(int(sys.argv[2]), sys.argv[3])
    elif mode == "full":
        run_full(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif mode == "idle":
        run_idle(int(sys.argv[2]))
    elif mode == "check":
        with open(sys.argv[4], encoding="utf-8") as f:
            body = f.read()
        files = stored(sys.argv[2])
        if len(files) != 1:
            sys.exit("expected one file, found %s" % [n for n, _ in files])
        msg = files[0][1]
        if msg["Subject"] != sys.argv[3]:
            sys.exit("subject %r" % msg["Subject"])
        got = msg.get_content().replace("\r\n", "\n")
        if got.rstrip("\n") != body.replace("\r\n", "\n").rstrip("\n"):
            sys.exit("body %r != %r" % (got, body))
    print("ok")


if __name__ == "__main__":
    main()
