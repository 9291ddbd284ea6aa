#!/usr/bin/env python3
"""A mail server for tests: aiosmtpd on 127.0.0.1 with STARTTLS and AUTH
required, writing each delivered message to the spool folder as N.eml.

  smtp_server.py PORT CERT KEY USER PASSWORD SPOOL [--implicit-tls | --plain]

--plain offers neither TLS nor AUTH.

Prints "ready" once it listens; runs until SIGTERM."""

import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def main():
    port, cert, key, user, password, spool = sys.argv[1:7]
    implicit = "--implicit-tls" in sys.argv[7:]
    plain = "--plain" in sys.argv[7:]
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    counter = {"n": len(os.listdir(spool))}
    lock = threading.Lock()

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            with lock:
                counter["n"] += 1
                name = os.path.join(spool, "%04d.eml" % counter["n"])
            with open(name + ".part", "wb") as f:
                f.write(("X-Envelope-From: %s\r\nX-Envelope-To: %s\r\n" %
                         (envelope.mail_from, ",".join(envelope.rcpt_tos))).encode())
                f.write(envelope.original_content)
            os.rename(name + ".part", name)
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        return AuthResult(success=ok)

    kwargs = dict(hostname="127.0.0.1", port=int(port), authenticator=authenticator,
                  auth_required=True, auth_require_tls=True)
    if plain:
        kwargs = dict(hostname="127.0.0.1", port=int(port))
    elif implicit:
        kwargs["ssl_context"] = context
        # aiosmtpd counts only STARTTLS as TLS when it offers AUTH; this
        # connection is TLS from its first byte.
        kwargs["auth_require_tls"] = False
        # The controller's own readiness check would speak plain SMTP.
        kwargs["server_hostname"] = "localhost"
    else:
        kwargs["tls_context"] = context
        kwargs["require_starttls"] = True
    controller = Controller(Handler(), **kwargs)
    controller.start()
    print("ready", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
