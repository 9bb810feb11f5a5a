# A Mantis for the tracker tests: SOAP calls POSTed to /api/soap/mantisconnect.php/<command>, read
# with xml.etree; the created issue and attachments go to OUTDIR as JSON.
# mantis_fake.py PORTFILE OUTDIR
import base64, http.server, json, os, sys
import xml.etree.ElementTree as ET

portfile, outdir = sys.argv[1], sys.argv[2]
count = [0]
PREFIX = "/api/soap/mantisconnect.php/"


def local(tag):
    return tag.split("}")[-1]


def items(*rows):
    return "".join("<item>" + "".join("<%s>%s</%s>" % (k, v, k) for k, v in r) + "</item>" for r in rows)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        command = self.path[len(PREFIX):] if self.path.startswith(PREFIX) else ""
        root = ET.fromstring(body)
        call = [e for e in root.iter() if local(e.tag) == command][0]
        args = {local(e.tag): (e.text or "") for e in call}
        if "username" in args and (args["username"], args.get("password")) != ("reporter", "s3cret"):
            return self.answer(500, "<SOAP-ENV:Fault><faultcode>Client</faultcode>"
                                    "<faultstring>Access denied</faultstring></SOAP-ENV:Fault>")
        result = {
            "mc_version": "2.25.4",
            "mc_projects_get_user_accessible": items([("id", "3"), ("name", "Quellmark")]),
            "mc_enum_access_levels": items([("id", "25"), ("name", "reporter")], [("id", "55"), ("name", "developer")]),
            "mc_project_get_categories": "<item>General</item><item>Crash</item>",
            "mc_project_get_versions": items([("id", "1"), ("name", "1.0")]),
            "mc_project_get_users": items([("id", "12"), ("name", "alice")]),
            "mc_enum_priorities": items([("id", "20"), ("name", "low")], [("id", "30"), ("name", "normal")]),
            "mc_enum_severities": items([("id", "70"), ("name", "crash")]),
        }.get(command)
        if command == "mc_project_get_users" and "access" not in args:
            result = ""
        if command == "mc_issue_add":
            rec = {}
            for e in root.iter():
                name = local(e.tag)
                if name in ("summary", "category", "os", "description", "version"):
                    rec[name] = e.text or ""
            for ref in ("project", "handler", "priority", "severity"):
                for e in root.iter():
                    if local(e.tag) == ref and e.get("id"):
                        rec[ref + "_id"] = [c.text for c in e if local(c.tag) == "id"][0]
            self.save("issue", rec)
            result = "17"
        if command == "mc_issue_attachment_add":
            self.save("attachment", {"issue_id": args.get("issue_id"), "name": args.get("name"),
                                     "file_type": args.get("file_type"),
                                     "content": base64.b64decode(args.get("content", "")).decode("latin-1")})
            result = "5"
        if result is None:
            return self.answer(500, "<faultstring>unknown call %s</faultstring>" % command)
        self.answer(200, "<ns1:%sResponse><return>%s</return></ns1:%sResponse>" % (command, result, command))

    def save(self, kind, rec):
        with open(os.path.join(outdir, "%d-%s.json" % (count[0], kind)), "w") as f:
            json.dump(rec, f)
        count[0] += 1

    def answer(self, status, inner):
        body = ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="env" xmlns:ns1="ns1">'
                "<SOAP-ENV:Body>" + inner + "</SOAP-ENV:Body></SOAP-ENV:Envelope>").encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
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
