/*
 * Turns the text of a web list request into query conditions, sort order and page numbers, and
 * JSON bodies into acknowledgements, remote commands and alarm limits. SetParams and SetBody come
 * first and keep the raw text; the getters parse its JSON afresh on each call, so a malformed
 * filter is raised by GetQueryArgs and not by SetParams. Filter elements pass a column and an
 * operator check before they become conditions, and local days become UTC instants on the way.
 * Command and alarm bodies go through ParseRequiredJson, whose checks the later member reads rely
 * on. Refusals are exceptions, and output filled before one stays filled.
 */
#include "net/uFilterParser.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "core/model/AlarmSettings.h"
#include "lib/json/Json.h"
#include "net/uRestApiObjects.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Format.h"

using namespace qmjson;

namespace {

const char* const kParseError = "Error parsing JSON data";

// The alarm record table's columns: the only names a client may use in a filter or sort.
constexpr std::array<std::string_view, 18> kAlarmColumns = {
    "ID",          "BatteryNo", "BatteryName", "StartTime", "EndTime",  "AlarmType",
    "StringName",  "Value",     "DisplayName", "Acknowledged", "StringNo", "EndStyle",
    "DisplayNo",   "LowLimit",  "HighLimit",   "BlkFr",     "BlkTo",    "RowID"};

bool IsDateProperty(std::string_view p) { return p == "StartTime" || p == "EndTime"; }

std::string Utf8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

// A member read as text; empty when absent.
std::string MemberText(const IJsonObject& obj, std::u16string_view name) {
  // A null pointer, a value that is no object, an absent member and a JSON null all give the empty
  // text, so callers may pass in the result of a failed parse.
  if (!obj || !obj->AsObject()) return {};
  IJsonObject m = obj->AsObject()->GetO(name);
  if (!m || m->IsType(stNull)) return {};
  return Utf8(m->AsString());
}

// A limit of an alarm level as the request gives it: nullopt when the level leaves it out (the limit
// keeps its value), else its text ("" for null, which clears it). A JSON number beyond a double's
// range is refused naming the field: its value would be an infinity or 0, read as no limit at all
// or as "not set".
std::optional<std::string> LimitMember(const IJsonObject& aLevel, std::string_view aLevelName,
                                       std::u16string_view aMember) {
  // The level must already be known to be an object; PopulateAlarmSettings checks that before it
  // calls here.
  IJsonObject m = aLevel->AsObject()->GetO(aMember);
  if (!m) return std::nullopt;
  if (m->IsType(stDouble) && m->NumberOutOfRange()) {
    const std::string field = std::string(aLevelName) + "." + Utf8(std::u16string(aMember));
    const TLimitRange* range = LimitRangeOf(aLevelName);
    // The double has already collapsed to an infinity or 0, so comparing with 1 tells the two
    // apart: 1e999 counts as too large, 1e-999 does not.
    const bool tooLarge = std::fabs(m->AsDouble()) > 1;
    if (!range) throw EAlarmSettings("Tried to set unrecognized alarm type: " + std::string(aLevelName));
    throw EAlarmSettings(range->RefusalBeyondDouble(field, tooLarge));
  }
  return m->IsType(stNull) ? std::string() : Utf8(m->AsString());
}

// Callers use AsArray() on the result without a check, so anything but an array must be refused
// here.
IJsonObject ParseArrayParam(std::string_view text) {
  IJsonObject v = TJsonObject::ParseString(plat::Utf8ToUtf16(text));
  if (!v || !v->AsArray()) throw EFilterError(kParseError);
  return v;
}

std::string FormatUtc(TDateTime t) {
  // Whole seconds, truncated: 23:59:59.999 stays in its second.
  int64_t ms = plat::DateTimeToUnixMillis(t);
  // Integer division rounds toward zero, so times before 1970 need the extra 999 to round down: -1
  // ms gives -(1000 / 1000) = -1, and -1500 ms gives -(2499 / 1000) = -2.
  int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[80];  // room for any int the fields could hold
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The whole second of a UTC date-time (23:59:59.999 stays in its second), as a filter compares it.
TDateTime WholeSecond(TDateTime t) {
  const int64_t ms = plat::DateTimeToUnixMillis(t);
  const int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return plat::UnixMillisToDateTime(secs * 1000);
}

// Local midnight of the day in aText ("dd/m/yyyy"), or of the day aDays after it, as a UTC
// date-time. The UTC offset is the C library's at that instant, so days of a daylight-saving change
// convert correctly.
TDateTime LocalDayStartUtc(const std::string& aText, int aDays = 0) {
  TDateTime d;
  if (!plat::TryStrToDate(aText, d)) throw plat::EConvertError("'" + aText + "' is not a valid date");
  plat::DateParts p = plat::DecodeDate(d);
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  // mktime normalises a day past the end of the month: 31 January plus one day, given as 32,
  // becomes 1 February.
  tm.tm_mday = p.day + aDays;
  // A negative value makes mktime work out whether daylight saving holds on that day; a fixed 0 or
  // 1 could move midnight by an hour for part of the year.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) throw plat::EConvertError("'" + aText + "' is not a valid date");
  return plat::UnixToDateTime(static_cast<int64_t>(t));
}

// At least one digit is needed, before or after the point: "5." and ".5" pass, while "-", ".",
// "+1" and "1e5" are refused.
bool IsNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  return digits > 0 && i == s.size();
}

// A number of an "in" list as the engine reads it written out: a whole number, or a real one
// (with a point, or beyond 64 bits).
TQueryValue NumberValue(std::string_view s) {
  int64_t whole = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), whole);
  // The whole text must be consumed: "12" becomes an integer, but "1.5" stops at the point and
  // 9223372036854775808 overflows int64_t, so these two go on to strtod.
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return TQueryValue::OfInteger(whole);
  return TQueryValue::OfReal(std::strtod(std::string(s).c_str(), nullptr));
}

// An "in" list "[1,2]" or "['a','b']" (or with parentheses): its numbers (checked) and quoted
// texts, in order. Anything else is refused.
std::vector<TQueryValue> InListValues(std::string_view v) {
  // The return type only lets "return refuse();" fit this function; the lambda itself always
  // throws.
  auto refuse = [&]() -> std::vector<TQueryValue> { throw EFilterError("Invalid filter list: " + std::string(v)); };
  size_t i = 0;
  auto skip = [&] { while (i < v.size() && v[i] == ' ') ++i; };
  skip();
  if (i >= v.size() || (v[i] != '[' && v[i] != '(')) return refuse();
  ++i;
  std::vector<TQueryValue> values;
  for (;;) {
    skip();
    if (i >= v.size()) return refuse();
    // Only the first position needs this test: after a comma, as in "[1,]", the closing bracket
    // leaves an empty number text, which IsNumber refuses.
    if (values.empty() && (v[i] == ']' || v[i] == ')')) return refuse();  // empty list
    if (v[i] == '\'' || v[i] == '"') {
      char q = v[i++];
      std::string text;
      for (;;) {
        if (i >= v.size()) return refuse();
        if (v[i] == q) {
          // A doubled quote stands for one quote inside the text, so 'it''s' is read as it's; a
          // lone one ends the text.
          if (i + 1 < v.size() && v[i + 1] == q) { text += q; i += 2; continue; }
          ++i;
          break;
        }
        text += v[i++];
      }
      values.push_back(TQueryValue::OfText(std::move(text)));
    } else {
      size_t b = i;
      while (i < v.size() && v[i] != ',' && v[i] != ']' && v[i] != ')' && v[i] != ' ') ++i;
      std::string_view num = v.substr(b, i - b);
      if (!IsNumber(num)) return refuse();
      values.push_back(NumberValue(num));
    }
    skip();
    if (i >= v.size()) return refuse();
    if (v[i] == ',') { ++i; continue; }
    if (v[i] == ']' || v[i] == ')') { ++i; break; }
    return refuse();
  }
  skip();
  if (i != v.size()) return refuse();
  return values;
}

std::string ValueText(const IJsonObject& elem) {
  if (!elem->AsObject()) return {};
  IJsonObject m = elem->AsObject()->GetO(u"value");
  if (!m || m->IsType(stNull)) return {};
  // InListValues reads this text back for "in", so quotes are doubled the way it expects:
  // ["it's",2] becomes ['it''s',2]. An empty array becomes [], which that reader refuses.
  if (TJsonArray* a = m->AsArray()) {
    // A JSON array value: numbers as they are, texts quoted for the list reader.
    std::string s = "[";
    for (int k = 0; k < a->Length(); ++k) {
      IJsonObject e = a->GetO(k);
      if (k) s += ",";
      if (e && e->IsType(stString)) {
        std::string t = Utf8(e->AsString());
        s += "'";
        for (char c : t) s += c == '\'' ? std::string("''") : std::string(1, c);
        s += "'";
      } else if (e && (e->IsType(stInt) || e->IsType(stDouble) || e->IsType(stCurrency))) {
        s += Utf8(e->AsString());
      } else {
        throw EFilterError("Invalid filter list value");
      }
    }
    return s + "]";
  }
  return Utf8(m->AsString());
}

}  // namespace

bool IsAlarmRecordColumn(std::string_view aName) {
  for (auto c : kAlarmColumns)
    if (c == aName) return true;
  return false;
}

// No client name leads to qoAtLeast or qoAtMost; BuildWhereClause sets those itself for "eq" on a
// time column.
TQueryCondition::TOperator OperatorOf(std::string_view aOperator) {
  if (aOperator == "gt") return TQueryCondition::qoGreater;
  if (aOperator == "lt") return TQueryCondition::qoLess;
  if (aOperator == "eq") return TQueryCondition::qoEqual;
  if (aOperator == "like") return TQueryCondition::qoLike;
  if (aOperator == "in") return TQueryCondition::qoIn;
  throw EFilterError("Unknown filter operator: " + std::string(aOperator));
}

// Any other text, such as "yes", "0" or "true" with a space beside it, counts as false and raises
// nothing.
bool ParseBoolArg(std::string_view aText) {
  if (aText == "1") return true;
  if (aText.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(aText[i])) != "true"[i]) return false;
  return true;
}

// Conditions are appended as the elements are read, so an exception at the third element leaves
// those of the first two in aConditions. GetQueryArgs fills a local object, which is lost with the
// exception.
void BuildWhereClause(std::string_view aFilter, std::vector<TQueryCondition>& aConditions) {
  aConditions.clear();
  if (aFilter.empty()) return;
  IJsonObject arr = ParseArrayParam(aFilter);
  TJsonArray* a = arr->AsArray();
  for (int i = 0; i < a->Length(); ++i) {
    IJsonObject elem = a->GetO(i);
    if (!elem || !elem->AsObject()) throw EFilterError(kParseError);
    std::string op = MemberText(elem, u"operator");
    std::string prop = MemberText(elem, u"property");
    std::string value = ValueText(elem);
    if (!IsAlarmRecordColumn(prop)) throw EFilterError("Unknown filter property: " + prop);
    const TQueryCondition::TOperator sqlOp = OperatorOf(op);
    TQueryCondition c;
    c.Column = prop;
    c.Operator = sqlOp;
    // Stored times carry a time of day, so equality with a day needs a range: one filter element
    // becomes two conditions, both bounds included.
    if (IsDateProperty(prop) && op == "eq") {
      // The whole local day, however long: 23 or 25 hours on the days daylight saving changes.
      TQueryCondition from = c, to = c;
      from.Operator = TQueryCondition::qoAtLeast;
      from.Values.push_back(TQueryValue::OfInstant(WholeSecond(LocalDayStartUtc(value))));
      to.Operator = TQueryCondition::qoAtMost;
      // One millisecond before the next local midnight, cut to its second, is the day's last
      // second. With local time two hours ahead of UTC, 05/3/2024 runs from 2024-03-04 22:00:00 to
      // 2024-03-05 21:59:59.
      to.Values.push_back(TQueryValue::OfInstant(WholeSecond(LocalDayStartUtc(value, 1) - plat::OneMillisecond)));
      aConditions.push_back(std::move(from));
      aConditions.push_back(std::move(to));
      continue;
    }
    // Tested before the time columns, so a list for StartTime or EndTime keeps its numbers and
    // texts as given, with no conversion of local days.
    if (op == "in") {
      c.Values = InListValues(value);
    } else if (IsDateProperty(prop)) {
      // After that local day, or before it.
      const TDateTime t = op == "gt" ? LocalDayStartUtc(value, 1) - plat::OneMillisecond : LocalDayStartUtc(value);
      // For "gt" the value is the last second of the day: two hours ahead of UTC, 05/3/2024 gives
      // "greater than 2024-03-05 21:59:59", so the next local day's first second already matches.
      // "like" searches for the UTC text of the day's start.
      if (op == "like") c.Values.push_back(TQueryValue::OfText("%" + FormatUtc(t) + "%"));
      else c.Values.push_back(TQueryValue::OfInstant(WholeSecond(t)));
    } else {
      // A JSON number is also passed on as text here; only "in" lists make numeric values. An
      // absent value with "like" gives the pattern "%%".
      c.Values.push_back(TQueryValue::OfText(op == "like" ? "%" + value + "%" : value));
    }
    aConditions.push_back(std::move(c));
  }
}

std::vector<TQueryOrder> BuildOrderByClause(std::string_view aSort) {
  std::vector<TQueryOrder> order;
  if (aSort.empty()) return order;
  IJsonObject arr = ParseArrayParam(aSort);
  TJsonArray* a = arr->AsArray();
  for (int i = 0; i < a->Length(); ++i) {
    IJsonObject elem = a->GetO(i);
    if (!elem || !elem->AsObject()) throw EFilterError(kParseError);
    std::string prop = MemberText(elem, u"property");
    std::string dir = MemberText(elem, u"direction");
    if (!IsAlarmRecordColumn(prop)) throw EFilterError("Unknown sort property: " + prop);
    std::string up;
    for (char c : dir) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (up != "ASC" && up != "DESC" && !up.empty()) throw EFilterError("Unknown sort direction: " + dir);
    // The order of the array is kept. An absent or null direction arrives as empty text and gives
    // the same false flag as "ASC".
    order.push_back({prop, up == "DESC"});
  }
  return order;
}

void BuildAcknowledgeUpdate(std::string_view aBody, std::string_view aTableName, TUpdateArgs& aArgs) {
  bool trimmedEmpty = aBody.find_first_not_of(" \t\r\n") == std::string_view::npos;
  // A blank body returns before the table name is looked at, so it raises nothing for any table
  // and leaves aArgs untouched.
  if (trimmedEmpty) return;
  // Only alarms are acknowledged.
  if (aTableName != "AlarmRecord") throw EFilterError("Invalid table name");
  IJsonObject v = TJsonObject::ParseString(plat::Utf8ToUtf16(aBody));
  if (!v || !(v->AsArray() || v->AsObject())) throw EFilterError(kParseError);
  auto one = [&](const IJsonObject& e) {
    if (!e || !e->AsObject()) throw EFilterError(kParseError);
    IJsonObject ack = e->AsObject()->GetO(u"Acknowledged");
    IJsonObject id = e->AsObject()->GetO(u"ID");
    TAcknowledgement a;
    a.Acknowledged = ack && ack->AsBoolean();
    // An entry without an ID is kept with ID 0, and one without "Acknowledged" is kept as false;
    // neither is refused.
    a.ID = id ? static_cast<int64_t>(id->AsInteger()) : 0;
    aArgs.Acknowledgements.push_back(a);
  };
  if (TJsonArray* a = v->AsArray()) {
    for (int i = 0; i < a->Length(); ++i) one(a->GetO(i));
  } else {
    one(v);
  }
  // Counts entries, not distinct IDs, and must follow the loop that appends them.
  aArgs.ExpectedRowCount = static_cast<int32_t>(aArgs.Acknowledgements.size());
}

bool HasJsonPath(const IJsonObject& aValue, std::string_view aPath) {
  if (!aValue || !aValue->AsObject()) return false;
  size_t dot = aPath.find('.');
  std::u16string first = plat::Utf8ToUtf16(aPath.substr(0, dot));
  // The last step of a path needs a text that is not empty, so a member that is null or "" counts
  // as missing.
  if (dot == std::string_view::npos) return !MemberText(aValue, first).empty();
  IJsonObject m = aValue->AsObject()->GetO(first);
  if (!m) return false;
  // For "user.email" with "user" holding JSON text, that text is parsed and the call below looks
  // up "email" in the result.
  if (m->IsType(stString)) {
    m = TJsonObject::ParseString(m->AsString());
    if (!m) return false;
  }
  return HasJsonPath(m, aPath.substr(dot + 1));
}

IJsonObject ParseRequiredJson(std::string_view aBody, const std::vector<std::string>& aRequired) {
  if (aBody.empty()) throw EFilterError("Error parsing empty string as JSON");
  IJsonObject v = TJsonObject::ParseString(plat::Utf8ToUtf16(aBody));
  if (!v) throw EFilterError(kParseError);
  // The first missing path is the one named, so a parent belongs before its child: without "user"
  // the message names "user", not "user.email". With a list that is not empty, a value that is no
  // object fails here, which lets callers use AsObject() on the result unchecked.
  for (const auto& path : aRequired)
    if (!HasJsonPath(v, path)) throw EFilterError("Missing property: " + path);
  return v;
}

void TFilterParser::SetParams(const plat::TStrings& aParams) {
  fParams.clear();
  for (int32_t i = 0; i < aParams.Count(); ++i) {
    std::string s = aParams.Get(i);
    // Only the first '=' separates, so a value may itself contain that character; a text without
    // one is a name with an empty value.
    size_t eq = s.find('=');
    if (eq == std::string::npos) fParams.emplace_back(s, std::string());
    else fParams.emplace_back(s.substr(0, eq), s.substr(eq + 1));
  }
  // Reads through Param, so it must run after fParams is filled. The whole text has to fit an
  // int32_t: "25x" and "3000000000" both give 0.
  auto num = [&](std::string_view name) {
    std::string t = Param(name);
    int32_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return 0;
    return v < 0 ? 0 : v;
  };
  fPage = num("page");
  fStart = num("start");
  fLimit = num("limit");
}

void TFilterParser::SetBody(std::string_view aBody) {
  // A body shorter than three bytes just gives a shorter piece to compare. A body of nothing but
  // the mark becomes empty and is then handled as an empty one.
  if (aBody.substr(0, 3) == "\xEF\xBB\xBF") aBody.remove_prefix(3);
  fBody.assign(aBody);
}

std::string TFilterParser::Param(std::string_view aName) const {
  // When a name is repeated, its first value wins; names are compared with regard to case.
  for (const auto& [n, v] : fParams)
    if (n == aName) return v;
  return {};
}

TQueryArgs TFilterParser::GetQueryArgs() const {
  // The page number is not part of the query; only start and limit go into it.
  TQueryArgs q;
  BuildWhereClause(Param("filter"), q.Filter);
  q.Order = BuildOrderByClause(Param("sort"));
  q.Start = fStart;
  q.Limit = fLimit;
  return q;
}

TUpdateArgs TFilterParser::GetUpdateQuery(std::string_view aTableName) const {
  TUpdateArgs u;
  BuildAcknowledgeUpdate(fBody, aTableName, u);
  return u;
}

int CommandTypeFromName(std::string_view aName) {
  // A command type has to be in this list to be recognised; one that is missing from it comes back
  // as cmdUnknown even when RemoteCommandName knows its name.
  for (TRemoteCommandType t : {cmdUnknown, cmdSetScanning, cmdSetAlarmLevels, cmdManualScan, cmdCancelZScan})
    if (aName == RemoteCommandName(t)) return t;
  return cmdUnknown;
}

void TFilterParser::PopulateRemoteCommand(TRemoteCommand& aCommand) const {
  IJsonObject v = ParseRequiredJson(fBody, {"command", "argType", "arg", "user", "user.email"});
  const std::string argType = MemberText(v, u"argType");
  // Any other argType raises nothing and leaves aCommand.Arg as it was.
  if (argType == "bool") {
    aCommand.Arg = ParseBoolArg(MemberText(v, u"arg"));
  } else if (argType == "string") {
    std::string arg = MemberText(v, u"arg");
    if (arg.size() > kMaxCommandArg) throw EFilterError("Value too long: arg");
    aCommand.Arg = std::move(arg);
  }
  IJsonObject id = v->AsObject()->GetO(u"id");
  aCommand.CommandId = id ? static_cast<int32_t>(id->AsInteger()) : 0;
  // An unrecognised command name is not refused here; the command is filled with cmdUnknown.
  aCommand.CommandType = static_cast<TRemoteCommandType>(CommandTypeFromName(MemberText(v, u"command")));
  // "user" may also hold the JSON text of an object; its "email" is read from that object.
  IJsonObject user = v->AsObject()->GetO(u"user");
  if (user && user->IsType(stString)) user = TJsonObject::ParseString(user->AsString());
  std::string email = MemberText(user, u"email");
  // Arg, CommandId and CommandType may be set by now, so after this exception the command is only
  // partly filled.
  if (email.size() > kMaxCommandEmail) throw EFilterError("Value too long: user.email");
  aCommand.CommandEmail = std::move(email);
}

void TFilterParser::PopulateAlarmSettings(TQMAlarmSettings& aSettings) const {
  IJsonObject v = ParseRequiredJson(fBody, {"arg", "arg.data"});
  IJsonObject arg = v->AsObject()->GetO(u"arg");
  if (arg && arg->IsType(stString)) arg = TJsonObject::ParseString(arg->AsString());
  if (!arg || !arg->AsObject()) throw EFilterError(kParseError);
  IJsonObject data = arg->AsObject()->GetO(u"data");
  if (!data || !data->AsObject()) throw EFilterError(kParseError);
  std::vector<std::pair<std::string, IJsonObject>> members;
  data->AsObject()->ForEach([&](const TJsonMember* e) { members.emplace_back(Utf8(e->Name()), e->Value()); });
  for (const auto& [name, level] : members) {
    if (!level || !level->AsObject())
      throw EAlarmSettings("Error setting alarm: " + name + " is not an object of limits");
    // Both limits are read before either is set, so a refused low limit leaves its level
    // unchanged; levels earlier in the loop have been set by then.
    const std::optional<std::string> high = LimitMember(level, name, u"highLimit");
    const std::optional<std::string> low = LimitMember(level, name, u"lowLimit");
    // Keeps "left out" (nullopt) apart from "clear" (empty text). The views point into high and
    // low, which live until the call below has returned.
    const auto view = [](const std::optional<std::string>& aText) {
      return aText ? std::optional<std::string_view>(*aText) : std::nullopt;
    };
    aSettings.SetNamedLimits(name, view(high), view(low));
  }
}
