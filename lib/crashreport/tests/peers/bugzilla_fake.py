# A Bugzilla for the tracker tests: XML-RPC at /xmlrpc.cgi (Python's xmlrpc.server) with two
# products; created bugs and attachments go to OUTDIR as JSON.
# bugzilla_fake.py PORTFILE OUTDIR [noother]   noother: the op_sys list has no "other"
import json, os, sys, xmlrpc.client
from xmlrpc.server import SimpleXMLRPCServer, SimpleXMLRPCRequestHandler

portfile, outdir = sys.argv[1], sys.argv[2]
noother = len(sys.argv) > 3 and sys.argv[3] == "noother"
count = [0]


def save(kind, record):
    with open(os.path.join(outdir, "%d-%s.json" % (count[0], kind)), "w") as f:
        json.dump(record, f)
    count[0] += 1


def login(p):
    if "Bugzilla_login" in p and (p.get("Bugzilla_login"), p.get("Bugzilla_password")) != ("reporter", "s3cret"):
        raise xmlrpc.client.Fault(300, "The username or password you entered is not valid.")
    return "Bugzilla_login" in p


def version(p):
    login(p)
    return {"version": "5.0.4"}


def names(*n):
    return [{"name": x} for x in n]


def bug_fields(p):
    oss = names("Windows", "Linux") if noother else names("Windows", "Linux", "other")
    return {"fields": [{"name": "priority", "values": names("P1", "P2", "P3")},
                       {"name": "bug_severity", "values": names("critical", "normal")},
                       {"name": "op_sys", "values": oss},
                       {"name": "rep_platform", "values": names("All", "PC")}]}


def create(p):
    if not login(p):
        raise xmlrpc.client.Fault(410, "You must log in.")
    save("bug", {k: v for k, v in p.items() if not k.startswith("Bugzilla_")})
    return {"id": 42}


def add_attachment(p):
    if not login(p):
        raise xmlrpc.client.Fault(410, "You must log in.")
    rec = {k: v for k, v in p.items() if not k.startswith("Bugzilla_") and k != "data"}
    rec["data"] = p["data"].data.decode("latin-1")
    save("attachment", rec)
    return {"ids": [7]}


class Handler(SimpleXMLRPCRequestHandler):
    rpc_paths = ("/xmlrpc.cgi",)

    def log_message(self, *a):
        pass


server = SimpleXMLRPCServer(("127.0.0.1", 0), requestHandler=Handler, logRequests=False, allow_none=True)
server.register_function(version, "Bugzilla.version")
server.register_function(lambda p: {"ids": [1, 2]}, "Product.get_enterable_products")
server.register_function(lambda p: {"products": [
    {"id": 1, "name": "Quellmark", "components": names("Core", "UI"), "versions": names("1.0", "unspecified")},
    {"id": 2, "name": "Other", "components": names("Misc"), "versions": names("9")}]} if p.get("ids") == [1, 2]
    else {"products": []}, "Product.get")
server.register_function(bug_fields, "Bug.fields")
server.register_function(create, "Bug.create")
server.register_function(add_attachment, "Bug.add_attachment")
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
