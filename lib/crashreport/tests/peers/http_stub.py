# A web server for the upload tests (127.0.0.1, an ephemeral port). It reads exactly
# Content-Length bytes, parses a multipart body with python3-multipart and writes what it got to
# OUTDIR/<n>.json (one file per request).
# http_stub.py PORTFILE OUTDIR MODE [ARG]
#   ok: 200 "<r>done &amp;lt;</r>"   basic: 401 until "Basic user:pw"   digest: 401 until a valid
#   Digest (MD5, qop=auth) for user/pw   redirect: 302 to ARG
import base64, hashlib, http.server, io, json, os, socket, sys
import multipart

portfile, outdir, mode = sys.argv[1], sys.argv[2], sys.argv[3]
arg = sys.argv[4] if len(sys.argv) > 4 else ""
NONCE = "dcd98b7102dd2f0e8b11d0f600bfb0c093"
count = [0]


def digest_ok(header):
    if not header.startswith("Digest "):
        return False
    params = {}
    for part in header[7:].split(","):
        k, _, v = part.strip().partition("=")
        params[k] = v.strip('"')
    md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
    ha1 = md5("user:stub:pw")
    ha2 = md5("POST:" + params.get("uri", ""))
    want = md5(":".join([ha1, NONCE, params.get("nc", ""), params.get("cnonce", ""), "auth", ha2]))
    return params.get("response") == want and params.get("username") == "user"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self):
        n = count[0]
        count[0] += 1
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        # Nothing may follow the announced length.
        self.connection.settimeout(0.3)
        extra = b""
        try:
            extra = self.connection.recv(65536)
        except socket.timeout:
            pass
        record = {"method": self.command, "path": self.path, "length": length, "received": len(body),
                  "extra": len(extra), "authorization": self.headers.get("Authorization", ""),
                  "from": self.headers.get("From", ""), "fields": {}, "files": {}}
        ctype = self.headers.get("Content-Type", "")
        if ctype.startswith("multipart/form-data"):
            def on_field(f):
                # The parts name their charset: UTF-8 (Base64) or ISO-8859-1 (8bit).
                value = f.value or b""
                try:
                    text = value.decode("utf-8")
                except UnicodeDecodeError:
                    text = value.decode("latin-1")
                record["fields"][f.field_name.decode()] = text

            def on_file(f):
                f.file_object.seek(0)
                record["files"][f.field_name.decode()] = [f.file_name.decode(), f.file_object.read().decode("latin-1")]

            try:
                multipart.parse_form({"Content-Type": ctype, "Content-Length": str(length)}, io.BytesIO(body),
                                     on_field, on_file)
            except Exception as e:
                record["error"] = str(e)
        with open(os.path.join(outdir, "%d.json" % n), "w") as f:
            json.dump(record, f)
        auth = record["authorization"]
        if mode == "basic" and auth != "Basic " + base64.b64encode(b"user:pw").decode():
            return self.answer(401, b"no", [("WWW-Authenticate", 'Basic realm="stub"')])
        if mode == "digest" and not digest_ok(auth):
            return self.answer(401, b"no", [("WWW-Authenticate",
                                             'Digest realm="stub", qop="auth", nonce="%s", opaque="xyz"' % NONCE)])
        if mode == "redirect":
            return self.answer(302, b"", [("Location", arg)])
        self.answer(200, b"<r>done &amp;lt;</r>", [])

    def answer(self, status, body, headers):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
