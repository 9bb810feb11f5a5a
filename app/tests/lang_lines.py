#!/usr/bin/python3
"""Whether the lines a window shows are made of the language file's texts of one language.

usage: lang_lines.py LANG-FILE LANGUAGE [DATA ...] < lines

Each line on standard input must be one of the message texts of LANGUAGE (1 English ... 5
Japanese) in LANG-FILE (lib/localisation/data/quellmark.lang) with every directive (%s, %d, %.3f,
"%1:s" ...) filled by a text that is itself such a line, a number, a date and time, or one of the
DATA arguments (a file's path, a key or a value as the operator wrote it). A line that starts with
the text of TFrmQMMain.IDS_20180 ("Status : ") is checked after it, and one that ends in the
window's time stamp (" @ hh:nn:ss") without it. Prints every line that is not
made so and exits with 1 when there is one; an English text in the French window matches nothing.
"""
import re
import sys

DIRECTIVE = re.compile(r"%(?:[0-9]+:)?-?[0-9]*(?:\.[0-9]+)?[sdfgxue]")
STAMP = re.compile(r"(.*) @ [0-9]{2}:[0-9]{2}:[0-9]{2}")
DATA = re.compile(r"-?[0-9]+(\.[0-9]+)?|[0-9]{1,2}/[0-9]{1,2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}")


def texts_of(path, language):
    texts = {}
    section = None
    with open(path, encoding="utf-8-sig", newline="") as f:
        for line in f.read().split("\r\n"):
            if line.startswith("["):
                section = line
                continue
            if section != "[Strings]" or "=" not in line:
                continue
            key, value = line.split("=", 1)
            parts = value.split("~!@#")
            if len(parts) > language:
                texts[key] = parts[language - 1].replace("\x19\x1a", "\r\n")
    return texts


def split(text):
    literals, literal, i = [], "", 0
    while i < len(text):
        if text.startswith("%%", i):
            literal += "%"
            i += 2
            continue
        m = DIRECTIVE.match(text, i) if text[i] == "%" else None
        if m:
            literals.append(literal)
            literal = ""
            i = m.end()
            continue
        literal += text[i]
        i += 1
    literals.append(literal)
    return literals


class Lines:
    def __init__(self, texts, data):
        self.patterns = [split(t) for t in texts.values() if t]
        self.data = set(data)
        self.made = {}

    def matches(self, text):
        if text in self.made:
            return self.made[text]
        self.made[text] = False
        made = text in self.data or DATA.fullmatch(text) is not None
        for p in self.patterns:
            if made:
                break
            made = self.fits(p, 0, text, 0)
        self.made[text] = made
        return made

    def fits(self, p, k, text, at):
        literal = p[k]
        if not text.startswith(literal, at):
            return False
        start = at + len(literal)
        if k + 1 == len(p):
            return start == len(text)
        if len(p) == 2 and not p[0] and not p[1]:
            return False
        nxt = p[k + 1]
        if not nxt and k + 2 == len(p):
            return 0 < start < len(text) and self.matches(text[start:])
        end = start
        while end <= len(text):
            if nxt:
                end = text.find(nxt, end)
                if end < 0:
                    return False
            if end > start and end - start < len(text) and self.matches(text[start:end]) and self.fits(p, k + 1, text, end):
                return True
            end += 1
        return False


def main():
    texts = texts_of(sys.argv[1], int(sys.argv[2]))
    lines = Lines(texts, sys.argv[3:])
    status = texts.get("TFrmQMMain.IDS_20180", "")
    bad = 0
    for line in sys.stdin.read().splitlines():
        if not line.strip():
            continue
        if status and line.startswith(status):
            line = line[len(status):]
        # A line the window stamps with its time is checked without the stamp.
        stamped = STAMP.fullmatch(line)
        if stamped:
            line = stamped.group(1)
        if not lines.matches(line):
            print(line)
            bad += 1
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
