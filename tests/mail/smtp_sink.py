#!/usr/bin/python3
"""An SMTP server that keeps what it receives, for the client's tests.

Usage: smtp_sink.py PORT OUTDIR [USER PASSWORD] [FLAG...]

Listens on 127.0.0.1:PORT with aiosmtpd and prints "READY" once it takes
connections.  Each accepted message is written to OUTDIR as N.json (the
envelope) and N.eml (the bytes between DATA and the final dot, unstuffed).
With USER and PASSWORD, AUTH PLAIN and LOGIN are offered without TLS and
those credentials are the only ones accepted.  Flags:
  --refuse=ADDR     RCPT TO for ADDR gets "550 5.1.1 <ADDR>: no such user"
  --starttls-first  AUTH gets "530 5.7.0 Must issue a STARTTLS command first"
  --slow-dot=S      the answer to the final dot comes after S seconds
  --close-at-dot    the connection is dropped instead of answering the dot
Runs until killed.
"""
import asyncio
import json
import os
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Keep:
    def __init__(self, outdir, flags):
        self.outdir = outdir
        self.count = 0
        self.refuse = [f.split("=", 1)[1] for f in flags if f.startswith("--refuse=")]
        self.slow = [float(f.split("=", 1)[1]) for f in flags if f.startswith("--slow-dot=")]
        self.close = "--close-at-dot" in flags

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse:
            return "550 5.1.1 <%s>: no such user" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.close:
            server.transport.close()
            return "250 never heard"
        if self.slow:
            await asyncio.sleep(self.slow[0])
        self.count += 1
        base = os.path.join(self.outdir, str(self.count))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".json", "w") as f:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                       "authenticated": bool(session.authenticated)}, f)
        return "250 Message accepted for delivery"


class StartTlsFirst(SMTP):
    async def smtp_AUTH(self, arg):
        await self.push("530 5.7.0 Must issue a STARTTLS command first")


class Factory(Controller):
    def __init__(self, handler, smtp_class, **kwargs):
        self.smtp_class = smtp_class
        super().__init__(handler, **kwargs)

    def factory(self):
        return self.smtp_class(self.handler, **self.SMTP_kwargs)


def main():
    port = int(sys.argv[1])
    outdir = sys.argv[2]
    flags = [a for a in sys.argv[3:] if a.startswith("--")]
    words = [a for a in sys.argv[3:] if not a.startswith("--")]
    kwargs = {}
    if len(words) >= 2:
        user = words[0].encode()
        password = words[1].encode()

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user
                  and auth_data.password == password)
            return AuthResult(success=ok, handled=False)

        kwargs = {"authenticator": authenticator, "auth_require_tls": False}
    smtp_class = StartTlsFirst if "--starttls-first" in flags else SMTP
    controller = Factory(Keep(outdir, flags), smtp_class, hostname="127.0.0.1", port=port,
                         **kwargs)
    controller.start()
    print("READY", flush=True)
    try:
        while True:
            time.sleep(1)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
