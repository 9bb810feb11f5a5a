// Statement rows written out at once: JSON in the framework's two table layouts, CSV and
// TAB-separated text. Output goes through buffered writers straight into the destination stream;
// rows are never collected first.

#include <cmath>

#include "lib/orm/KorDB.h"
#include "lib/orm/KorJSONWriter.h"
#include "lib/orm/KorNameValue.h"

namespace kor {

namespace {

// A CSV field: between double quotes, inner quotes doubled (RFC 4180), every other byte as it is.
void AddCSVQuoted(TTextWriter& W, std::string_view Text) {
  // The text is copied in runs, each ending with the quote just found, and a second quote follows
  // it; a"b comes out as "a""b". Empty text still gives a pair of quotes.
  W.Add('"');
  size_t from = 0;
  for (size_t q = Text.find('"'); q != std::string_view::npos; q = Text.find('"', q + 1)) {
    W.AddString(Text.substr(from, q + 1 - from));
    W.Add('"');
    from = q + 1;
  }
  W.AddString(Text.substr(from));
  W.Add('"');
}

}  // namespace

// Writes the current row only: an object with names when the writer is in expanded mode, else the
// bare values with commas between them. The caller puts the comma after the row and the brackets
// around the list.
void TSQLDBStatement::ColumnsToJSON(TJSONWriter& WR) {
  const bool expanded = WR.Expand();
  if (expanded) WR.Add('{');
  for (int col = 0; col < fColumnCount; ++col) {
    if (expanded) {
      WR.Add('"');
      WR.AddJSONEscape(ColumnName(col));
      WR.Add('"', ':');
    }
    // ColumnNull is asked first, so a NULL in a typed column is written as null without calling
    // the getter of that type.
    const TSQLDBFieldType t = ColumnNull(col) ? ftNull : ColumnType(col);
    switch (t) {
      case ftNull: WR.AddShort("null"); break;
      case ftInt64: WR.Add(ColumnInt(col)); break;
      case ftDouble: {
        // JSON has no infinities: such a value is written as null rather than as a bare word.
        const double d = ColumnDouble(col);
        if (std::isfinite(d))
          WR.Add(d);
        else
          WR.AddShort("null");
        break;
      }
      case ftCurrency: WR.AddCurr64(ColumnCurrency(col)); break;
      case ftDate:
        WR.Add('"');
        WR.AddDateTime(ColumnDateTime(col));
        WR.Add('"');
        break;
      case ftUTF8:
        WR.Add('"');
        WR.AddJSONEscape(ColumnUTF8(col));
        WR.Add('"');
        break;
      case ftBlob: {
        RawByteString b = ColumnBlob(col);
        WR.WrBase64(b.data(), static_cast<int64_t>(b.size()), true);
        break;
      }
      // The exception can come when part of the row is already in the writer, so the output must
      // then be taken as incomplete.
      default: throw ESQLDBException("TSQLDBStatement: Invalid ColumnType()=%d", static_cast<int>(t));
    }
    WR.Add(',');
  }
  WR.CancelLastComma();
  if (expanded) WR.Add('}');
}

int64_t TSQLDBStatement::FetchAllToJSON(TStream& JSON, bool Expanded) {
  TJSONWriter W(&JSON, Expanded, false, 0);
  // The names must be in the writer before AddColumns is called.
  for (int col = 0; col < fColumnCount; ++col) W.ColNames.push_back(ColumnName(col));
  W.AddColumns();
  if (Expanded) W.Add('[');
  int64_t rows = 0;
  // Reading goes on from the statement's present position, so rows already stepped over are
  // neither written nor counted.
  while (Step(false)) {
    ColumnsToJSON(W);
    W.Add(',');
    ++rows;
  }
  W.CancelLastComma();
  W.Add(']');
  if (!Expanded) W.Add('}');
  W.Add('\n');
  // The last buffered text must reach the stream before returning, as FetchAllAsJSON takes the
  // stream's content straight after this call.
  W.Flush();
  return rows;
}

RawUTF8 TSQLDBStatement::FetchAllAsJSON(bool Expanded, int32_t* ReturnedRowCount) {
  TRawByteStringStream stream;
  const int64_t rows = FetchAllToJSON(stream, Expanded);
  // The count is optional and is narrowed to 32 bits here.
  if (ReturnedRowCount) *ReturnedRowCount = static_cast<int32_t>(rows);
  return static_cast<RawUTF8>(stream.TakeDataString());
}

int64_t TSQLDBStatement::FetchAllToCSVValues(TStream* Dest, bool Tab, char CommaSep, bool AddBOM) {
  // Without a destination or columns nothing is written, not even the byte order mark or the
  // header line.
  if (!Dest || fColumnCount <= 0) return 0;
  // Tab overrides CommaSep and also turns off the quoting of names and texts.
  const char sep = Tab ? '\t' : CommaSep;
  TTextWriter W(Dest, 65536);
  if (AddBOM) W.AddShort("\xEF\xBB\xBF");
  for (int col = 0; col < fColumnCount; ++col) {
    if (Tab)
      W.AddString(ColumnName(col));
    else
      AddCSVQuoted(W, ColumnName(col));
    W.Add(sep);
  }
  W.CancelLastChar();
  W.AddCR();
  int64_t rows = 0;
  while (Step(false)) {
    for (int col = 0; col < fColumnCount; ++col) {
      const TSQLDBFieldType t = ColumnNull(col) ? ftNull : ColumnType(col);
      switch (t) {
        case ftNull: W.AddShort(Tab ? "null" : "\"null\""); break;
        case ftInt64: W.Add(ColumnInt(col)); break;
        case ftDouble: W.Add(ColumnDouble(col)); break;
        case ftCurrency: W.AddCurr64(ColumnCurrency(col)); break;
        case ftDate:
          if (Tab)
            W.AddDateTime(ColumnDateTime(col));
          else
            W.AddDateTime(ColumnDateTime(col), 'T', '"');
          break;
        case ftUTF8:
          if (Tab)
            W.AddString(ColumnUTF8(col));
          else
            AddCSVQuoted(W, ColumnUTF8(col));
          break;
        // Binary content is not exported; a fixed word keeps the column's place.
        case ftBlob: W.AddShort(Tab ? "blob" : "\"blob\""); break;
        default:
          throw ESQLDBException("%s: Invalid ColumnType() %s", ClassName(), SQLDBFieldTypeName(t));
      }
      // With three columns, separators follow columns 0 and 1 and the line end follows column 2.
      if (col + 1 < fColumnCount)
        W.Add(sep);
      else
        W.AddCR();
    }
    ++rows;
  }
  W.Flush();
  return rows;
}

}  // namespace kor
