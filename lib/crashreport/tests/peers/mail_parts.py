# Splits a mail into files with Python's email parser: subject, body (line ends as LF),
# attachment-<n>-<filename>; and "lines" holding the longest raw line length.
import email, email.policy, sys, os

raw = open(sys.argv[1], "rb").read()
out = sys.argv[2]
os.makedirs(out, exist_ok=True)
msg = email.message_from_bytes(raw, policy=email.policy.default)
open(os.path.join(out, "subject"), "w").write(str(msg["subject"]))
open(os.path.join(out, "to"), "w").write(str(msg["to"]))
open(os.path.join(out, "from"), "w").write(str(msg["from"]))
n = 0
for part in msg.iter_parts():
    if part.get_content_disposition() == "attachment":
        open(os.path.join(out, "attachment-%d-%s" % (n, part.get_filename())), "wb").write(part.get_payload(decode=True))
        n += 1
    else:
        body = part.get_payload(decode=True).decode(part.get_content_charset())
        open(os.path.join(out, "body"), "wb").write(body.replace("\r\n", "\n").encode("utf-8"))
open(os.path.join(out, "lines"), "w").write(str(max(len(l) for l in raw.split(b"\r\n"))))
