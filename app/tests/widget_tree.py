#!/usr/bin/python3
"""Reads the picture of its windows that the window program writes with QUELLMARK_WIDGET_DUMP=<file>
on SIGUSR1 (platform/qt/QtWidgetDump.h; e2e_common.sh snapshot_widgets asks for a fresh one).

usage: widget_tree.py FILE widgets CONTROL [CAPTION]   the header lines of the widgets showing a
                                                      control (CLASS or CLASS:NAME), optionally
                                                      only those with that caption
       widget_tree.py FILE drawn CONTROL PART          what the first such widget drew in a part
                                                      ("tab 0 active", "row 1", "panel 0")
       widget_tree.py FILE centre CONTROL [CAPTION]    the screen centre "x y" of the first such widget
       widget_tree.py FILE entry TEXT [TITLE]          the screen centre of a menu entry ('&' ignored),
                                                      optionally only in a window whose title matches
                                                      the regular expression TITLE
       widget_tree.py FILE tabs CONTROL                every tab every such widget drew: one line each,
                                                      "<control> <tab> <icon or -> <texts joined by |>",
                                                      where <tab> is "tab N", "tab N*" for the active
                                                      tab, and <control> CLASS:NAME
       widget_tree.py FILE tabplace CONTROL N           the screen place "x y w h" of tab N that the first
                                                      such widget drew
       widget_tree.py FILE rows CONTROL [drawn]         the rows the first such list drew, one a line, as
                                                      the picture writes texts (\", \\, \r, \n): a row
                                                      drawn cut with an ellipsis as its whole line (the
                                                      list's lines=, which its hint shows), or with
                                                      "drawn" as it was drawn
       widget_tree.py FILE tip                         the text of the tooltip shown, if any, its lines
                                                      joined by " | ", then its "x y w h" on screen
Prints nothing and exits 1 when nothing matches.
"""
import re
import sys

HEADER = re.compile(r'^(?P<indent> *)(?P<qt>\S+) "(?P<name>(?:[^"\\]|\\.)*)" screen=(?P<x>-?\d+),(?P<y>-?\d+) '
                    r'size=(?P<w>\d+),(?P<h>\d+)(?P<rest>.*)$')
QUOTED = r'"((?:[^"\\]|\\.)*)"'


def unquote(text):
    return re.sub(r'\\(.)', lambda m: {'r': '\r', 'n': '\n'}.get(m.group(1), m.group(1)), text)


def quote(text):
    """The text as the picture writes it between its double quotes."""
    return text.replace('\\', '\\\\').replace('"', '\\"').replace('\r', '\\r').replace('\n', '\\n')


def attribute(rest, key):
    m = re.search(r'\b' + key + r'=' + QUOTED, rest)
    return unquote(m.group(1)) if m else None


def widgets(lines):
    """Each widget: its header match, and the lines that belong to it (parts, entries) up to the
    next widget header."""
    out = []
    for line in lines:
        m = HEADER.match(line)
        if m and m.group('qt') != 'entry':
            out.append((m, []))
        elif out:
            out[-1][1].append(line)
    return out


def matching(lines, control, caption=None):
    for m, body in widgets(lines):
        c = re.search(r'\bcontrol=(\S+)', m.group('rest'))
        if not c:
            continue
        cls, _, name = c.group(1).partition(':')
        want_cls, _, want_name = control.partition(':')
        if cls != want_cls or (want_name and name != want_name):
            continue
        if caption is not None and attribute(m.group('rest'), 'caption') != caption:
            continue
        yield m, body


def centre(m):
    return int(m.group('x')) + int(m.group('w')) // 2, int(m.group('y')) + int(m.group('h')) // 2


def main(argv):
    lines = open(argv[1], encoding='utf-8').read().splitlines()
    command, args = argv[2], argv[3:]
    found = False
    if command == 'widgets':
        for m, _ in matching(lines, args[0], args[1] if len(args) > 1 else None):
            print(m.group(0).strip())
            found = True
    elif command == 'drawn':
        for m, body in matching(lines, args[0]):
            inside = False
            for line in body:
                part = re.match(r'^\s*part ' + QUOTED, line)
                if part:
                    inside = unquote(part.group(1)) == args[1]
                elif inside:
                    print(line.strip())
                    found = True
            break
    elif command == 'centre':
        for m, _ in matching(lines, args[0], args[1] if len(args) > 1 else None):
            print(*centre(m))
            found = True
            break
    elif command == 'entry':
        title = None
        for m, body in widgets(lines):
            if not m.group('indent'):
                title = attribute(m.group('rest'), 'title') or ''
            if len(args) > 1 and not re.search(args[1], title):
                continue
            for line in body:
                e = re.match(r'^\s*entry ' + QUOTED + r' screen=(-?\d+),(-?\d+) size=(\d+),(\d+)', line)
                if e and unquote(e.group(1)).replace('&', '') == args[0] and 'disabled' not in line[e.end():]:
                    print(int(e.group(2)) + int(e.group(4)) // 2, int(e.group(3)) + int(e.group(5)) // 2)
                    return 0
    elif command == 'tabs':
        for m, body in matching(lines, args[0]):
            control = re.search(r'\bcontrol=(\S+)', m.group('rest')).group(1)
            tabs = []
            for line in body:
                part = re.match(r'^\s*part "(tab \d+)( active)?"', line)
                if part:
                    tabs.append([part.group(1) + ('*' if part.group(2) else ''), '-', []])
                elif tabs and re.match(r'^\s*part ', line):
                    tabs.append(None)
                elif tabs and tabs[-1] is not None:
                    icon = re.match(r'^\s*icon (\S+)', line)
                    text = re.match(r'^\s*text ' + QUOTED, line)
                    if icon and tabs[-1][1] == '-':
                        tabs[-1][1] = icon.group(1)
                    elif text:
                        tabs[-1][2].append(unquote(text.group(1)))
            for tab in sorted((t for t in tabs if t), key=lambda t: int(t[0].split()[1].rstrip('*'))):
                print(control, tab[0], tab[1], '|'.join(tab[2]))
                found = True
    elif command == 'tabplace':
        for m, body in matching(lines, args[0]):
            for line in body:
                part = re.match(r'^\s*part "tab ' + args[1] + r'( active)?" at=(-?\d+),(-?\d+),(\d+),(\d+)', line)
                if part:
                    print(int(m.group('x')) + int(part.group(2)), int(m.group('y')) + int(part.group(3)),
                          part.group(4), part.group(5))
                    return 0
            break
    elif command == 'rows':
        for m, body in matching(lines, args[0]):
            m_lines = re.search(r'\blines=(\[.*?\])(?: tooltip=|$)', m.group('rest'))
            held = [unquote(t) for t in re.findall(QUOTED, m_lines.group(1))] if m_lines else []
            rows, current = {}, None
            for line in body:
                part = re.match(r'^\s*part "row (\d+)"', line)
                if part:
                    current = int(part.group(1))
                    continue
                text = re.match(r'^\s*text ' + QUOTED, line)
                if text and current is not None and current not in rows:
                    rows[current] = unquote(text.group(1))
            for i in sorted(rows):
                row = rows[i]
                if (len(args) < 2 or args[1] != 'drawn') and row.endswith('\u2026') and i < len(held) \
                        and held[i].startswith(row[:-1]):
                    row = held[i]
                print(quote(row))
                found = True
            break
    elif command == 'tip':
        for m, _ in widgets(lines):
            if m.group('qt') == 'QTipLabel' and not m.group('indent'):
                print((attribute(m.group('rest'), 'text') or '').replace('\r', ' | ').replace('\n', ' | '))
                print(m.group('x'), m.group('y'), m.group('w'), m.group('h'))
                found = True
    return 0 if found else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
