/*
 * Turns a finished report into viewer tabs, and the text of a tab into a list with columns.
 * ReportTabNames gives the captions, and ReportTabText finds the text behind a selected tab
 * together with an index and a section name. PrepareTabView takes these three to pick a formatter,
 * which fills the view with columns and TAB-separated rows; ListCells and CellColor then serve one
 * row for drawing. Names and texts must count thread sections alike, or a tab shows the wrong
 * section. Nothing is kept between calls, and column boundaries are positions counted from 1.
 */
#include "lib/crashreport/qixReportView.h"

#include <algorithm>

namespace qix {

namespace {

bool IsThreadSection(const std::u16string& name) { return name.find(u'$') != std::u16string::npos; }

// 1 plus the thread sections that follow the first one.
int ThreadSectionCount(IQEFields& sections) {
  const int n = sections.GetItemCount();
  // Section 0 is taken as the first thread without a test, so the result is 1 even for an empty
  // report; callers have to check indexes against the item count themselves.
  if (n < 2) return 1;
  int t = 1;
  while (t < n && IsThreadSection(sections.GetItem(t))) ++t;
  return t;
}

}  // namespace

// A leak report is recognised by its first header field alone.
bool IsLeakReport(IQEFields& header) {
  return header.GetItemCount() > 0 && header.GetItem(0) == u"allocation number";
}

// Thread sections share one tab, and the others get one each. With two thread sections followed by
// cpu registers and modules, the result is general, call stacks, cpu regs, modules. A leak report
// has no general tab.
std::vector<std::u16string> ReportTabNames(IQEFields& header, IQEFields& sections) {
  std::vector<std::u16string> names;
  const int n = sections.GetItemCount();
  if (!IsLeakReport(header)) {
    names = {u"general", u"call stack"};
  } else {
    names = {n > 0 && sections.GetItem(0) == u"memory dump" ? u"memory dump" : u"call stack"};
  }
  // A second thread section turns the caption of the shared tab into the plural.
  if (n > 1 && IsThreadSection(sections.GetItem(1))) names.back() += u"s";
  int i = 1;
  while (i < n && IsThreadSection(sections.GetItem(i))) ++i;
  for (; i < n; ++i) {
    std::u16string name = sections.GetItem(i);
    if (name == u"cpu registers") name = u"cpu regs";
    if (name == u"disassembling") name = u"disasm";
    names.push_back(name);
  }
  return names;
}

// The index counts as in a normal report: 0 is the header, 1 the call stacks, 2 and up the
// remaining sections. An invalid selection gives an empty text, with index -1 if it was negative.
std::u16string ReportTabText(IQEFields& header, IQEFields& sections, int selection, int* indexOut,
                             std::u16string* sectionName) {
  if (indexOut) *indexOut = -1;
  if (sectionName) sectionName->clear();
  if (selection < 0) return {};
  // Leak reports lack the general tab, so their selection 0 is index 1.
  const int index = selection + (IsLeakReport(header) ? 1 : 0);
  if (indexOut) *indexOut = index;
  const int n = sections.GetItemCount();
  const bool memoryFirst = n > 0 && sections.GetItem(0) == u"memory dump";
  std::u16string text;
  if (index == 0) {
    for (int i = 0; i < header.GetItemCount(); ++i) {
      if (i) text += u"\r\n";
      const std::u16string name = header.GetItem(i);
      // The TAB already separates the two columns that PrepareTabView shows for index 0.
      text += name + u"\t" + header.GetContent(name);
    }
    return text;
  }
  const int t = ThreadSectionCount(sections);
  if (index == 1 && !memoryFirst) {
    // The test against n is needed because t is 1 even when there are no sections.
    for (int i = 0; i < t && i < n; ++i) {
      if (i) text += u"\r\n\r\n";
      const std::u16string name = sections.GetItem(i);
      text += u">> " + name + u"\r\n" + sections.GetContent(name);
    }
    return text;
  }
  // Index 2 is the first section after the threads: with t = 2 it gives section 2. A leading
  // memory dump arrives here with index 1, and t = 1 then gives section 0.
  const int s = index + t - 2;
  if (s < 0 || s >= n) return {};
  const std::u16string name = sections.GetItem(s);
  if (sectionName) *sectionName = name;
  return sections.GetContent(name);
}

// ---- Tab views --------------------------------------------------------------------------------------

namespace {

bool IsTitle(const std::u16string& line) { return line.size() >= 2 && line[0] == u'>' && line[1] == u'>'; }

// Accepts CR LF, a lone CR and a lone LF as line ends. Text after the last one is always added, so
// an empty text gives one empty line and a final line end gives an extra one.
std::vector<std::u16string> SplitLines(const std::u16string& text) {
  std::vector<std::u16string> lines;
  std::u16string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\r' || c == u'\n') {
      lines.push_back(line);
      line.clear();
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else {
      line += c;
    }
  }
  lines.push_back(line);
  return lines;
}

// Folds ASCII letters only, which is enough for the fixed words it is compared with.
std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  return s;
}

bool StartsWith(const std::u16string& s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && std::u16string_view(s).substr(0, prefix.size()) == prefix;
}

// Spaces and control characters other than TAB at both ends go.
std::u16string TrimRow(const std::u16string& s) {
  // A TAB has to survive because it separates columns. A no-break space lies above the plain space
  // in value, so it survives as well; the formatters use that to protect indents.
  auto junk = [](char16_t c) { return c != u'\t' && c <= u' '; };
  size_t b = 0, e = s.size();
  while (b < e && junk(s[b])) ++b;
  while (e > b && junk(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::u16string Trim(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

// Reads a caption list. A leading ^ asks for upper case and a blank after it for right alignment,
// in this order: "^ rel." has both and the caption "rel.".
std::vector<TQEListColumn> Columns(std::u16string_view list, char16_t separator = u'|') {
  std::vector<TQEListColumn> columns;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(separator, start);
    std::u16string caption(list.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
    TQEListColumn c;
    if (!caption.empty() && caption[0] == u'^') {
      c.upperCase = true;
      caption.erase(0, 1);
    }
    if (!caption.empty() && caption[0] == u' ') {
      c.rightAligned = true;
      caption.erase(0, 1);
    }
    c.caption = caption;
    columns.push_back(c);
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  return columns;
}

// Puts a TAB on each boundary position. Boundary 5 turns "abcd efg" into "abcd", TAB, "efg".
// Boundaries beyond the number of columns are ignored, so the last column keeps the rest of the
// line.
void FillRows(TQETabView& view, const std::vector<std::u16string>& lines, const std::vector<int>& boundaries) {
  const size_t usable = view.columns.empty() ? 0 : std::min(boundaries.size(), view.columns.size() - 1);
  for (const auto& raw : lines) {
    std::u16string row = TrimRow(raw);
    for (size_t i = 0; i < usable; ++i) {
      const int b = boundaries[i];
      // A boundary at or behind the end of the row is skipped, since no text would follow it.
      if (b < int(row.size())) row[size_t(b - 1)] = u'\t';
    }
    view.items.push_back(TQEListItem{row, 0, false});
  }
}

void MemoryFormat(TQETabView& view, std::vector<std::u16string> lines) {
  view.monospaced = true;
  view.columns = Columns(u"address|data - hexadecimal|data - chars");
  // The address is as wide as the process's addresses: 8 digits give the boundaries 10 and 61.
  const size_t w = lines.empty() ? 8 : std::min(lines[0].find(u' '), size_t(16));
  const int a = int(w == std::u16string::npos ? 8 : w);
  // With addresses of 16 digits the boundaries are 18 and 69.
  FillRows(view, lines, {a + 2, a + 53});
}

// Guesses a layout for sections without a known format. If the text does not look like a list, the
// view gets no columns and is shown as plain text.
void AutomaticFormat(TQETabView& view, const std::u16string& text) {
  std::vector<std::u16string> lines = SplitLines(text);
  bool mono = true;
  for (size_t i = 0; i < lines.size() && mono; ++i) {
    const size_t p = lines[i].find_first_not_of(u' ');
    if (p == std::u16string::npos) continue;
    const char16_t c = lines[i][p];
    // Tree texts such as the hardware list start their lines with + or -. An exclamation mark is
    // accepted at the very start of the text only.
    mono = c == u'+' || c == u'-' || (c == u'!' && i == 0 && p == 0);
  }
  int longLines = 0, shortLines = 0;
  for (const auto& l : lines) (l.size() > 80 ? longLines : shortLines)++;
  const bool caret = !text.empty() && text[0] == u'^';
  // Long lines speak against a list. One long line and 11 short ones pass, as 5 is below 11; two
  // long and 10 short do not, as 10 is not below 10. A leading ^ forces the list.
  if (!((lines.size() >= 2 && 5 * longLines < shortLines) || caret)) return;
  view.headers = caret;
  std::vector<int> boundaries;
  size_t columns = 1;
  if (mono) {
    // The first blank of an indented line becomes a no-break space, so that trimming the row keeps
    // the indent.
    view.monospaced = true;
    for (auto& l : lines)
      if (!l.empty() && l[0] == u' ') l[0] = u'\u00A0';
  } else if (text.find(u'\t') == std::u16string::npos) {
    // This also changes the lines: separators found at a boundary are replaced by blanks.
    boundaries = FindBoundaries(lines, true);
    columns = boundaries.size() + 1;
  } else {
    for (const auto& l : lines) columns = std::max(columns, size_t(std::count(l.begin(), l.end(), u'\t')) + 1);
  }
  view.columns.assign(columns, TQEListColumn{});
  FillRows(view, lines, boundaries);
  if (caret && !view.items.empty()) {
    // The first row holds the captions after its ^. It moves into the columns and is then removed
    // from the rows.
    auto captions = Columns(std::u16string_view(view.items[0].captions).substr(1), u'\t');
    for (size_t i = 0; i < captions.size() && i < view.columns.size(); ++i) view.columns[i] = captions[i];
    view.items.erase(view.items.begin());
  }
  if (mono) {
    for (size_t i = 0; i < view.items.size(); ++i) {
      auto& item = view.items[i];
      // Group lines get a colour of their own; a warning in the first row gets another one and
      // loses its mark.
      if (StartsWith(item.captions, u"+")) item.forceColor = kLightBlue;
      if (StartsWith(item.captions, u"!")) {
        item.forceColor = kLightPink;
        if (i == 0) item.captions.erase(0, 1);
      }
    }
  }
}

// Lays out a disassembly. The position of the marker > decides whether the lines have a
// line-number column, and each comment gets a column of its own.
void CodeListingFormat(TQETabView& view, const std::u16string& text) {
  view.monospaced = true;
  std::vector<std::u16string> lines = SplitLines(text);
  // q is the marker's position counted from 1, or 0 if none stands within the first 26 characters
  // of a line.
  int q = 0;
  for (const auto& l : lines) {
    if (l.empty()) continue;
    const size_t p = l.substr(0, 26).find(u'>');
    if (p != std::u16string::npos) {
      q = int(p) + 1;
      break;
    }
  }
  std::vector<int> boundaries{9};
  // A marker at position 11 or later leaves room for line numbers between the address and the
  // code. With q = 15 the TABs go to positions 9 and 14.
  if (q >= 11) boundaries.push_back(q - 1);
  view.columns = Columns(q >= 11 ? u"address|line|asm code|comments" : u"address|asm code|comments");
  for (auto& l : lines) {
    std::u16string out;
    for (size_t i = 0; i < l.size(); ++i) {
      // The TAB in front of a semicolon opens the comment column. The dashed separators are left
      // out, since they are no comments.
      if (l[i] == u';' && l.compare(i, 4, u"; --") != 0) out += u'\t';
      out += l[i];
    }
    l = out;
  }
  for (const auto& raw : lines) {
    std::u16string row = TrimRow(raw);
    uint32_t color = 0;
    for (int b : boundaries)
      if (b < int(row.size())) row[size_t(b - 1)] = u'\t';
    // The marker column is a blank in ordinary lines. Either character becomes a no-break space,
    // which keeps the code aligned when the cell is trimmed.
    if (q > 0 && q <= int(row.size()) && (row[size_t(q - 1)] == u' ' || row[size_t(q - 1)] == u'>')) {
      if (row[size_t(q - 1)] == u'>') color = kLightRed;  // the current instruction
      row[size_t(q - 1)] = u'\u00A0';
    }
    const size_t dash = row.find(u"; --");
    // Shortens a separator: the semicolon and the blank stay, and up to 28 characters after them
    // go.
    if (dash != std::u16string::npos) row.erase(dash + 2, 28);
    view.items.push_back(TQEListItem{row, color, false});
  }
}

// One part of a call-stack text and the columns found in it.
struct TPiece {
  std::vector<std::u16string> lines;
  std::vector<int> cols;
  // Column numbers as ColumnText takes them; -1 means that the piece has no such column. The
  // module is assumed in column 1 until a relative address is found there.
  int moduleCol = 1, relAddrCol = -1, unitCol = -1, lineCol = -1, relLineCol = -1, funcCol = -1;
};

// Column c (from 1) of a line: between the c-th boundary and the next; 0 is the address.
std::u16string ColumnText(const std::u16string& line, const std::vector<int>& cols, int c, int last = -1) {
  // A boundary counted from 1 is also the index of the character after it. With boundaries 9 and
  // 20, column 1 covers the indexes 9 to 19, including the blank at its end. A value in last joins
  // the columns from c up to it.
  const size_t start = c == 0 ? 0 : size_t(cols[size_t(c - 1)]);
  const int endCol = last < 0 ? c : last;
  const size_t end = endCol < int(cols.size()) ? size_t(cols[size_t(endCol)]) : line.size();
  if (start >= line.size()) return {};
  return line.substr(start, std::min(end, line.size()) - start);
}

bool IsDataLine(const std::u16string& l) { return !l.empty() && !IsTitle(l); }

// Guesses the meaning of each column from its contents, since the text has no captions. It tries a
// relative address, then a line number, then names, and finally goes by the number of columns.
void AnalysePiece(TPiece& piece) {
  piece.cols = FindBoundaries(piece.lines, false);
  const auto& cols = piece.cols;
  const int n = int(cols.size());
  auto everyLine = [&](int c, auto&& test) {
    for (const auto& l : piece.lines) {
      // Titles, empty lines and lines that end before the column have no say in the test.
      if (!IsDataLine(l) || (c > 0 && int(l.size()) <= cols[size_t(c - 1)])) continue;
      if (!test(ColumnText(l, cols, c))) return false;
    }
    return true;
  };
  if (n >= 2) {
    bool rel = true;
    for (const auto& l : piece.lines) {
      if (!IsDataLine(l) || int(l.size()) <= cols[1] - 2) continue;
      std::u16string t = Trim(ColumnText(l, cols, 1));
      // A relative address is a plus sign followed by hexadecimal digits, such as +1a2b. One
      // differing line is enough to rule the column out.
      if (t.size() < 2 || t[0] != u'+' ||
          t.find_first_not_of(u"0123456789abcdefABCDEF", 1) != std::u16string::npos) {
        rel = false;
        break;
      }
    }
    if (rel) {
      piece.relAddrCol = 1;
      piece.moduleCol = 2;
    }
  }
  if (n < piece.moduleCol) piece.moduleCol = -1;
  // A relative address moves all later columns by one, and the searches below start accordingly.
  const int shift = piece.relAddrCol > 0 ? 1 : 0;
  if (n >= 3 + shift) {
    for (int c = 3 + shift; c <= n; ++c) {
      const bool digits = everyLine(c, [](const std::u16string& t) {
        std::u16string s = Trim(t);
        return !s.empty() && s.find_first_not_of(u"0123456789") == std::u16string::npos;
      });
      if (!digits) continue;
      piece.lineCol = c;
      piece.unitCol = c - 1;
      if (n - c >= 2) {
        piece.relLineCol = c + 1;
        piece.funcCol = c + 2;
      } else if (n - c == 1) {
        piece.funcCol = c + 1;
      }
      break;
    }
  }
  // Without line numbers, a column that looks like identifiers is searched for. Case and the text
  // .obj are ignored, and empty cells are accepted.
  if (piece.lineCol < 0 && n > 1 + shift) {
    for (int c = 2 + shift; c <= n; ++c) {
      const bool names = everyLine(c, [](const std::u16string& t) {
        std::u16string s = Lower(Trim(t));
        for (size_t p = s.find(u".obj"); p != std::u16string::npos; p = s.find(u".obj")) s.erase(p, 4);
        if (s.empty() || StartsWith(s, u"public%") || StartsWith(s, u"segment%")) return true;
        if (!((s[0] >= u'a' && s[0] <= u'z') || s[0] == u'_')) return false;
        return s.find_first_not_of(u"abcdefghijklmnopqrstuvwxyz0123456789_.:~") == std::u16string::npos;
      });
      if (!names) continue;
      // With exactly one column after it, the match is the unit and that column the function;
      // otherwise the match is the function itself.
      if (n - c == 1) {
        piece.unitCol = c;
        piece.funcCol = c + 1;
      } else {
        piece.funcCol = c;
      }
      break;
    }
  }
  if (piece.unitCol < 0 && piece.funcCol < 0) {
    if (n == 3) {
      piece.unitCol = 2;
      piece.funcCol = 3;
    } else if (n == 2) {
      piece.funcCol = 2;
    }
  }
}

// The threads of a text may be laid out with different widths, so each piece is analysed on its
// own. The captions then cover whatever columns occur in at least one piece.
void CallStackFormat(TQETabView& view, const std::u16string& text) {
  std::vector<std::u16string> lines = SplitLines(text);
  // Pieces: a run of title or empty lines and the data lines after it; ">> created" lines stay with
  // the thread above them.
  std::vector<TPiece> pieces(1);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0 && !IsDataLine(lines[i]) && IsDataLine(lines[i - 1]) && !StartsWith(lines[i], u">> created"))
      pieces.emplace_back();
    pieces.back().lines.push_back(lines[i]);
  }
  bool hasRel = false, hasModule = false, hasUnit = false, hasLine = false, hasRelLine = false, hasFunc = false;
  for (auto& p : pieces) {
    AnalysePiece(p);
    hasRel |= p.relAddrCol > 0;
    hasModule |= p.moduleCol > 0;
    hasUnit |= p.unitCol > 0;
    hasLine |= p.lineCol > 0;
    hasRelLine |= p.relLineCol > 0;
    hasFunc |= p.funcCol > 0;
  }
  std::u16string captions = u"^address";
  if (hasRel) captions += u"|^ rel.";
  if (hasModule) captions += u"|module";
  if (hasUnit) captions += u"|unit";
  if (hasLine) captions += u"| line";
  if (hasRelLine) captions += u"| rel.";
  if (hasFunc) captions += u"|function";
  view.columns = Columns(captions);
  view.monospaced = false;
  // True for a title or empty row at the start of the text or directly after an empty row. A text
  // that begins with the internal error title starts with false.
  bool flag = !StartsWith(text, u">> internal error");
  for (const auto& p : pieces) {
    for (const auto& l : p.lines) {
      if (l.empty() || IsTitle(l)) {
        view.items.push_back(TQEListItem{l, kWhite, flag});
        flag = l.empty();
        continue;
      }
      flag = false;
      if (p.cols.empty()) {
        view.items.push_back(TQEListItem{l, 0, false});
        continue;
      }
      std::u16string row = ColumnText(l, p.cols, 0);
      auto add = [&](bool present, int col, int last = -1) {
        if (!present) return;
        // The TAB is written even if this piece lacks the column. Without it, later cells would
        // slide under the wrong captions.
        row += u'\t';
        if (col > 0) row += ColumnText(l, p.cols, col, last);
      };
      add(hasRel, p.relAddrCol);
      // If several columns lie between module and unit, they are joined: module 1 and unit 3 give
      // columns 1 to 2, so a module name containing a blank stays whole.
      add(hasModule, p.moduleCol, p.unitCol > 0 ? p.unitCol - 1 : -1);
      add(hasUnit, p.unitCol);
      add(hasLine, p.lineCol);
      add(hasRelLine, p.relLineCol);
      add(hasFunc, p.funcCol);
      view.items.push_back(TQEListItem{row, 0, false});
    }
  }
}

}  // namespace

// Finds positions where all lines long enough have the same separator. The longest line that is no
// title supplies the candidates, and the others can only rule them out. Besides returning the
// boundaries, it replaces those separators by blanks in the caller's lines.
std::vector<int> FindBoundaries(std::vector<std::u16string>& lines, bool multipleLines) {
  int longest = -1, nonTitle = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (IsTitle(lines[i])) continue;
    ++nonTitle;
    if (longest < 0 || lines[i].size() > lines[size_t(longest)].size()) longest = int(i);
  }
  if (longest < 0) return {};
  const std::u16string& L = lines[size_t(longest)];
  std::vector<int> accepted;
  // The first and the last character cannot be boundaries, as a column needs text on both sides.
  for (int p = 2; p <= int(L.size()) - 1; ++p) {
    const char16_t c = L[size_t(p - 1)];
    if (c != u' ' && c != u'=' && c != u'|') continue;
    bool same = true;
    int real = 0;
    for (size_t j = 0; j < lines.size() && same; ++j) {
      const auto& l = lines[j];
      if (int(j) == longest || IsTitle(l) || int(l.size()) < p) continue;
      if (l[size_t(p - 1)] != c) {
        // Counts the other lines that support the position: by a visible separator, or by having
        // text after the blank.
        same = false;
      } else if (c != u' ' || l.find_first_not_of(u' ', size_t(p)) != std::u16string::npos) {
        ++real;
      }
    }
    if (!same) continue;
    // The longest line does not count itself, so with multipleLines a boundary needs two more
    // lines behind it; two matching lines alone give none. A single line is accepted as it is.
    if (multipleLines && !(nonTitle == 1 || real >= 2)) continue;
    accepted.push_back(p);
  }
  // Done after the search, because L refers to one of the lines being changed.
  for (int p : accepted)
    for (auto& l : lines)
      if (!IsTitle(l) && int(l.size()) >= p) l[size_t(p - 1)] = u' ';
  std::vector<int> boundaries;
  // Of neighbouring positions the last one stays, so that a wide gap is one boundary: 9, 10 and 20
  // become 10 and 20.
  for (size_t i = 0; i < accepted.size(); ++i)
    if (i + 1 == accepted.size() || accepted[i + 1] != accepted[i] + 1) boundaries.push_back(accepted[i]);
  return boundaries;
}

// The order of the tests matters: the two special titles are looked for first, as such a text may
// stand in any tab. Index and section name should come from the same ReportTabText call as the
// text.
TQETabView PrepareTabView(const std::u16string& text, int index, const std::u16string& sectionName) {
  TQETabView view;
  view.text = text;
  const std::u16string lower = Lower(text.substr(0, 12));
  if (StartsWith(lower, u">> will be")) {
    AutomaticFormat(view, text);
  } else if (StartsWith(lower, u">> internal")) {
    CallStackFormat(view, text);
  } else if (index == 0) {
    view.columns = Columns(u"description|value");
    FillRows(view, SplitLines(text), {});
  } else if (sectionName == u"memory dump" || (index > 1 && sectionName == u"stack dump")) {
    MemoryFormat(view, SplitLines(text));
  } else if (index == 1) {
    CallStackFormat(view, text);
  } else if (sectionName == u"modules" || sectionName == u"cpu registers" || sectionName == u"processes") {
    std::vector<std::u16string> lines = SplitLines(text);
    std::vector<int> boundaries = FindBoundaries(lines, true);
    if (sectionName == u"modules") {
      view.columns = Columns(u"^handle|file name| version|path");
    } else if (sectionName == u"cpu registers") {
      view.monospaced = true;
      view.columns = Columns(u"reg.|content");
    } else {
      static const char16_t* const byCount[] = {u"^id|file name|priority|path",
                                                u"^id|file name|session|priority|path",
                                                u"^id|file name|gdi objects|user objects|priority|path",
                                                u"^id|file name|session|gdi objects|user objects|priority|path"};
      // Three to six boundaries stand for four to seven columns and select the captions. Any other
      // number leaves the view without columns, so the text is shown unformatted.
      const size_t n = boundaries.size();
      if (n >= 3 && n <= 6) view.columns = Columns(byCount[n - 3]);
    }
    if (!view.columns.empty()) FillRows(view, lines, boundaries);
  } else if (sectionName != u"disassembling") {
    AutomaticFormat(view, text);
  } else {
    CodeListingFormat(view, text);
  }
  // Without columns or rows the view counts as plain text, which is always kept in view.text.
  view.list = !view.columns.empty() && !view.items.empty();
  return view;
}

// Splits a row at its TABs and returns one cell per column. Missing cells are empty, and the last
// column takes all that is left.
std::vector<std::u16string> ListCells(const TQETabView& view, const TQEListItem& item) {
  std::vector<std::u16string> cells;
  std::u16string rest = item.captions;
  for (size_t c = 0; c < view.columns.size(); ++c) {
    // A title row is reduced to its mark, so its text is not spread over the cells; the first cell
    // gets ">>" and the others stay empty.
    if (StartsWith(rest, u">>")) rest = u">>";
    std::u16string cell;
    const size_t tab = c + 1 < view.columns.size() ? rest.find(u'\t') : std::u16string::npos;
    if (tab == std::u16string::npos) {
      cell = rest;
      rest.clear();
    } else {
      cell = rest.substr(0, tab);
      rest.erase(0, tab + 1);
    }
    cell = Trim(cell);
    if (view.columns[c].upperCase)
      for (auto& ch : cell)
        if (ch >= u'a' && ch <= u'z') ch = char16_t(ch - 32);
    cells.push_back(cell);
  }
  return cells;
}

// A forceColor of 0 means the column pattern: odd columns are white, columns 0, 4 and 8 blue,
// columns 2 and 6 pink. A single column is white.
uint32_t CellColor(const TQEListItem& item, int column, int columnCount, bool selected, int bitsPerPixel) {
  if (item.forceColor == kWhite) selected = false;  // separator rows never show as selected
  uint32_t c = item.forceColor;
  if (c == 0) c = (column % 2 == 1 || columnCount == 1) ? kWhite : (column % 4 == 0 ? kLightBlue : kLightPink);
  // With few colours a small change of shade may not show, so selected cells get clearly different
  // fixed colours.
  if (bitsPerPixel < 15) {
    switch (c) {
      case kLightRed: return selected ? 0x80 : 0xFF;
      case kLightPink: return selected ? 0x808000 : 0xFFFF80;
      case kLightBlue: return selected ? 0x8080 : 0xC0FFFF;
      case kWhite: return selected ? 0xC0C0C0 : kWhite;
      default: return c;
    }
  }
  // Selection lowers each colour channel by 16, for example 0xFFFFFF to 0xEFEFEF. A channel below
  // 16 would borrow from its neighbour, so list colours have to stay above that.
  return selected ? c - 0x101010 : c;
}

}  // namespace qix
