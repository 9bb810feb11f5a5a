# A FogBugz for the tracker tests: /api.xml, GET /api.asp?cmd=..., and the form POST of a new case
# (python3-multipart); the case's fields and files go to OUTDIR/case.json.
# fogbugz_fake.py PORTFILE OUTDIR [nospam]   nospam: the project has no area "not spam"
import http.server, io, json, os, sys, urllib.parse
import multipart

portfile, outdir = sys.argv[1], sys.argv[2]
nospam = len(sys.argv) > 3 and sys.argv[3] == "nospam"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path == "/api.xml":
            return self.answer("<response><version>8</version><minversion>1</minversion><url>api.asp?</url></response>")
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        cmd = q.get("cmd")
        if cmd == "logon":
            if (q.get("email"), q.get("password")) != ("reporter", "s3cret"):
                return self.answer('<response><error code="1">Incorrect password or username</error></response>')
            return self.answer("<response><token>tok123</token></response>")
        if q.get("token") != "tok123":
            return self.answer('<response><error code="3">Not logged on</error></response>')
        areas = [("Misc", "Quellmark")] + ([] if nospam else [("not spam", "Quellmark")]) + [("Misc", "Other")]
        lists = {
            "listProjects": "<projects><project><sProject>Quellmark</sProject></project>"
                            "<project><sProject>Other</sProject></project></projects>",
            "listAreas": "<areas>" + "".join("<area><sArea>%s</sArea><sProject>%s</sProject></area>" % a
                                             for a in areas) + "</areas>",
            "listCategories": "<categories><category><sCategory>Bug</sCategory></category></categories>",
            "listPriorities": "<priorities><priority><sPriority>Must Fix</sPriority></priority></priorities>",
            "listPeople": "<people><person><sFullName>Alice Admin</sFullName></person></people>",
            "logoff": "<ok/>",
        }
        self.answer("<response>%s</response>" % lists.get(cmd, "<error>unknown</error>"))

    def do_POST(self):
        length = int(self.headers["Content-Length"])
        body = self.rfile.read(length)
        rec = {"fields": {}, "files": {}}

        def on_field(f):
            rec["fields"][f.field_name.decode()] = (f.value or b"").decode("latin-1")

        def on_file(f):
            f.file_object.seek(0)
            rec["files"][f.field_name.decode()] = [f.file_name.decode(), f.file_object.read().decode("latin-1")]

        multipart.parse_form({"Content-Type": self.headers["Content-Type"], "Content-Length": str(length)},
                             io.BytesIO(body), on_field, on_file)
        with open(os.path.join(outdir, "case.json"), "w") as f:
            json.dump(rec, f)
        self.answer('<response><case ixBug="7" operations="edit"></case></response>')

    def answer(self, text):
        body = ('<?xml version="1.0" encoding="UTF-8"?>' + text).encode()
        self.send_response(200)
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
