#!/usr/bin/env python3
"""A loopback SMTP server for the tests of the SMTP client and the notification block.

Listens on 127.0.0.1 (port 0 picks a free one), prints the port on the first line of standard output,
and writes each accepted message to <outdir>/<n>.eml with <n>.json beside it (sender, recipients,
whether the session was TLS and authenticated, and the AUTH mechanism used).

  smtpd.py --outdir DIR [--port N] [--tls none|starttls|implicit] [--cert C --key K]
           [--user U --password P] [--mechs CRAM-MD5,LOGIN,PLAIN]
"""
import argparse
import asyncio
import hmac
import json
import warnings
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, MISSING


class Handler:
    def __init__(self, args):
        self.args = args
        self.count = 0
        self.mech = {}

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.args.outdir, str(self.count))
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        meta = {
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "auth": bool(session.authenticated),
            "mechanism": self.mech.get(id(session), ""),
        }
        with open(base + ".json", "w") as f:
            json.dump(meta, f)
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 OK"

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == self.args.user
              and auth_data.password.decode() == self.args.password)
        if ok:
            self.mech[id(session)] = mechanism
        return AuthResult(success=ok, handled=False,
                          message=None if ok else "535 5.7.8 Username and Password not accepted")

    async def auth_CRAM__MD5(self, server, args):
        challenge = b"<1896.697170952@vaxo.test>"
        resp = await server.challenge_auth(challenge)
        if resp is MISSING:
            return AuthResult(success=False)
        user, _, digest = resp.partition(b" ")
        want = hmac.new(self.args.password.encode(), challenge, "md5").hexdigest().encode()
        ok = user.decode() == self.args.user and hmac.compare_digest(digest, want)
        if ok:
            self.mech[id(server.session)] = "CRAM-MD5"
        return AuthResult(success=ok, handled=False,
                          message=None if ok else "535 5.7.8 Username and Password not accepted")


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--outdir", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls", default="none")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--mechs", default="CRAM-MD5,LOGIN,PLAIN")
    args = p.parse_args()

    ctx = None
    if args.tls != "none":
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
    handler = Handler(args)
    wanted = set(args.mechs.split(","))
    exclude = [m for m in ("CRAM-MD5", "LOGIN", "PLAIN") if m not in wanted]
    kw = {}
    if args.user:
        kw.update(auth_required=True, auth_require_tls=args.tls == "starttls",  # implicit TLS: the whole session is TLS
                  authenticator=handler.authenticator, auth_exclude_mechanism=exclude)

    def factory():
        warnings.simplefilter("ignore")  # aiosmtpd's own deprecation notes
        return SMTP(handler, hostname="vaxo.test", ident="vaxo test smtpd",
                    tls_context=ctx if args.tls == "starttls" else None,
                    require_starttls=args.tls == "starttls", **kw)

    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, "127.0.0.1", args.port,
                                      ssl=ctx if args.tls == "implicit" else None)
    port = server.sockets[0].getsockname()[1]
    print(port, flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
