# A mail server for the reporter's tests (aiosmtpd on 127.0.0.1, an ephemeral port).
# smtp_peer.py PORTFILE OUTDIR [--starttls CERT KEY] [--implicit CERT KEY] [--auth LOGIN|PLAIN]
# Each message goes to OUTDIR/<n>.eml, its envelope to OUTDIR/<n>.env; logins to OUTDIR/auth.
import asyncio, os, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

portfile, outdir = sys.argv[1], sys.argv[2]
args = sys.argv[3:]
tls_context = None
implicit_context = None
mechanism = None
while args:
    if args[0] == "--starttls":
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(args[1], args[2])
        args = args[3:]
    elif args[0] == "--implicit":
        implicit_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        implicit_context.load_cert_chain(args[1], args[2])
        args = args[3:]
    elif args[0] == "--auth":
        mechanism = args[1]
        args = args[2:]
    else:
        sys.exit("unknown argument " + args[0])


class Handler:
    async def handle_DATA(self, server, session, envelope):
        n = len([f for f in os.listdir(outdir) if f.endswith(".eml")])
        with open(os.path.join(outdir, "%d.env" % n), "w") as f:
            f.write(envelope.mail_from + "\n" + "\n".join(envelope.rcpt_tos) + "\n")
        with open(os.path.join(outdir, "%d.eml" % n), "wb") as f:
            f.write(envelope.original_content)
        return "250 OK"


def authenticator(server, session, envelope, mech, data):
    if isinstance(data, LoginPassword):
        with open(os.path.join(outdir, "auth"), "ab") as f:
            f.write(mech.encode() + b" " + data.login + b" " + data.password + b"\n")
        return AuthResult(success=data.login == "reporter".encode() and data.password == "s3cret".encode())
    return AuthResult(success=False)


def factory():
    kw = {}
    if mechanism:
        excluded = [m for m in ("LOGIN", "PLAIN") if m != mechanism]
        kw = dict(authenticator=authenticator, auth_require_tls=False, auth_exclude_mechanism=excluded)
    return SMTP(Handler(), tls_context=tls_context, require_starttls=False, **kw)


loop = asyncio.new_event_loop()
server = loop.run_until_complete(loop.create_server(factory, host="127.0.0.1", port=0, ssl=implicit_context))
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.sockets[0].getsockname()[1]))
os.rename(portfile + ".tmp", portfile)
loop.run_forever()
