#include "lib/orm/KorTableStatement.h"

#include "lib/orm/KorParse.h"
#include "lib/orm/KorText.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

BOOST_DESCRIBE_STRUCT(TKorTableStatement, (plat::TObject), ())
QM_TYPEINFO_CLASS(TKorTableStatement, "KorCommons")

namespace {

constexpr size_t kMaxNameLength = 255;

bool IsBlank(char c) { return c >= 0x01 && c <= 0x20; }
bool IsNameChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// A cursor over the statement: reading past the end (or at a zero byte) gives 0.
class TCursor {
 public:
  explicit TCursor(std::string_view SQL) : fSQL(SQL) {
    size_t zero = fSQL.find('\0');
    if (zero != std::string_view::npos) fSQL = fSQL.substr(0, zero);
  }
  char Peek(size_t Ahead = 0) const { return fPos + Ahead < fSQL.size() ? fSQL[fPos + Ahead] : 0; }
  void Skip(size_t N = 1) { fPos = fPos + N < fSQL.size() ? fPos + N : fSQL.size(); }
  void SkipBlanks() {
    while (IsBlank(Peek())) Skip();
  }
  // Blanks, then a name; blanks after it are skipped too. NextAfterName is the character right
  // after the name (before those blanks).
  RawUTF8 ReadName() {
    SkipBlanks();
    RawUTF8 name;
    while (IsNameChar(Peek())) {
      if (name.size() < kMaxNameLength) name += Peek();
      Skip();
    }
    NextAfterName = Peek();
    SkipBlanks();
    return name;
  }
  // The text at the cursor starts with Upper (ASCII case ignored).
  bool StartsWith(std::string_view Upper) const {
    for (size_t i = 0; i < Upper.size(); ++i) {
      char c = Peek(i);
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (c != Upper[i]) return false;
    }
    return true;
  }
  // StartsWith, and then the cursor moves past the keyword.
  bool Keyword(std::string_view Upper) {
    if (!StartsWith(Upper)) return false;
    Skip(Upper.size());
    return true;
  }
  // Only blanks and ';' are left.
  bool AtEnd() {
    while (IsBlank(Peek()) || Peek() == ';') Skip();
    return Peek() == 0;
  }
  const char* Here() const { return fSQL.data() + fPos; }
  size_t Left() const { return fSQL.size() - fPos; }

  char NextAfterName = 0;

 private:
  std::string_view fSQL;
  size_t fPos = 0;
};

}  // namespace

TKorTableStatement::TKorTableStatement(std::string_view SQL, const TFieldIndex& GetFieldIndex,
                                       TSQLFieldBits SimpleFields) {
  TCursor c(SQL);
  // 0 for ID and RowID, index + 1 for a field, -1 for a name that is not one.
  auto fieldNumber = [&](const RawUTF8& Name) -> int32_t {
    if (SamePropNameU(Name, "ID") || SamePropNameU(Name, "ROWID")) return 0;
    int index = (GetFieldIndex && !Name.empty()) ? GetFieldIndex(Name) : -1;
    return index < 0 ? -1 : index + 1;
  };
  auto addField = [&](int32_t Number) {
    if (Number < 0) return false;
    if (Number == 0)
      WithID = true;
    else if (Number <= 64)
      Fields |= TSQLFieldBits{1} << (Number - 1);
    return true;
  };

  c.SkipBlanks();
  if (!c.Keyword("SELECT ")) return;
  c.SkipBlanks();
  RawUTF8 keyword;
  if (c.Peek() == '*') {
    c.Skip();
    WithID = true;
    Fields = SimpleFields;
    keyword = c.ReadName();
  } else if (c.Keyword("COUNT(*) FROM ")) {
    TableName = c.ReadName();
    if (TableName.empty() || !c.AtEnd()) return;
    WhereField = -2;
    WhereValue = "COUNT";
    return;
  } else {
    WithID = false;
    Fields = 0;
    if (!addField(fieldNumber(c.ReadName()))) return;
    if (c.NextAfterName == ',') {
      for (;;) {
        while (IsBlank(c.Peek()) || c.Peek() == ',') c.Skip();
        keyword = c.ReadName();
        if (!addField(fieldNumber(keyword))) break;  // not a field: the keyword after the list
      }
    } else {
      keyword = c.ReadName();
    }
  }
  if (!SamePropNameU(keyword, "FROM")) return;
  TableName = c.ReadName();
  if (TableName.empty()) return;
  keyword = c.ReadName();
  if (!SamePropNameU(keyword, "WHERE")) {
    // Nothing but the end may follow the table: an ORDER BY or a LIMIT would change the answer.
    if (!keyword.empty() || !c.AtEnd()) return;
    WhereField = -1;
    WhereValue = "*";
    return;
  }
  WhereField = fieldNumber(c.ReadName());
  if (WhereField < 0 || c.Peek() != '=') return;
  c.Skip();
  c.SkipBlanks();
  if (c.Peek() == ':' && c.Peek(1) == '(') c.Skip(2);
  RawUTF8 value;
  bool quoted = false;
  if (c.Peek() == '"' || c.Peek() == '\'') {
    // Quoted: a doubled quote stands for itself; no closing quote rejects the statement.
    quoted = true;
    RawUTF8 text(c.Here(), c.Left());
    const char* end = UnQuoteText(text.c_str(), value);
    if (!end) return;
    c.Skip(static_cast<size_t>(end - text.c_str()));
  } else if (c.StartsWith("NULL") && (c.Peek(4) == 0 || c.Peek(4) == ';' || IsBlank(c.Peek(4)))) {
    return;
  } else {
    while (c.Peek() != 0 && !IsBlank(c.Peek()) && c.Peek() != ')' && c.Peek() != ';') {
      value += c.Peek();
      c.Skip();
    }
  }
  if (c.Peek() == ')' && c.Peek(1) == ':') c.Skip(2);
  // Anything but blanks or ';' after the value (OR 1=1, AND ..., ORDER BY, LIMIT) is not this form.
  if (value.empty() || !c.AtEnd()) return;
  WhereValue = value;
  if (!quoted) {
    int err = 0;
    int32_t n = UTF8ToIntegerChecked(WhereValue.c_str(), err);
    WhereValueInteger = err == 0 ? n : 0;
  }
}

}  // namespace kor
