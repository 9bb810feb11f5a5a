#pragma once
// The web interface's filter parser: a paged list request's parameters become the query of
// core/api/uQueryArgs.h (TQueryArgs: conditions, order and page; TUpdateArgs: acknowledgements)
// that the event store answers, and request bodies fill remote commands and alarm levels.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api/uQueryArgs.h"
#include "platform/rtl/Classes.h"

// Raised for a filter, sort or body that the parser refuses; the text names what was refused.
class EFilterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace qmjson { class IJsonObject; }
class TRemoteCommand;
class TQMAlarmSettings;
using qmjson::IJsonObject;

// Turns a paged list request's "filter", "sort", "start" and "limit" parameters into a
// TQueryArgs, and an acknowledge body into a TUpdateArgs. Column names are checked against the
// alarm record's, operators and directions against fixed lists, "in" lists read as numbers and
// quoted texts; no client text becomes SQL (the store makes the statements, every value bound).
// One parser per request.
class TFilterParser {
 public:
  // Parameters as "name=value" texts, already URL-decoded. Bad or negative numbers become 0.
  void SetParams(const plat::TStrings& aParams);
  // The request body; a leading UTF-8 byte-order mark is dropped.
  void SetBody(std::string_view aBody);

  TQueryArgs GetQueryArgs() const;
  TUpdateArgs GetUpdateQuery(std::string_view aTableName) const;
  // Fills a command from the body; raises as ParseRequiredJson does, and "Value too long: <path>"
  // for an e-mail or text argument beyond its limit below.
  void PopulateRemoteCommand(TRemoteCommand& aCommand) const;
  // Fills alarm levels from the body's "arg" ({"data":{kind:{"highLimit","lowLimit"}}}). A limit
  // the level leaves out is not named (it keeps its value); null or "" clears it. A level that is
  // no object, and a JSON number beyond a double's range, raise EAlarmSettings naming them.
  void PopulateAlarmSettings(TQMAlarmSettings& aSettings) const;

  int32_t Start() const { return fStart; }
  int32_t Limit() const { return fLimit; }
  int32_t Page() const { return fPage; }
  const std::string& Body() const { return fBody; }
  // The value of a parameter, empty when absent.
  std::string Param(std::string_view aName) const;

 private:
  int32_t fPage = 0;
  int32_t fStart = 0;
  int32_t fLimit = 0;
  std::vector<std::pair<std::string, std::string>> fParams;
  std::string fBody;
};

// The longest texts that a remote command keeps, in bytes of UTF-8: the user's e-mail (a mail path
// holds at most 254 characters) and a text argument (a scan type's letter, or the alarm levels'
// JSON text of a few hundred bytes). A command waits in the queue for the main thread and its
// e-mail goes into every log line of its execution, so longer texts are refused rather than kept.
inline constexpr size_t kMaxCommandEmail = 254;
inline constexpr size_t kMaxCommandArg = 4096;

// Parses aBody and checks each dotted path in order. Raises "Error parsing empty string as JSON",
// "Error parsing JSON data" or "Missing property: <path>".
IJsonObject ParseRequiredJson(std::string_view aBody, const std::vector<std::string>& aRequired);
// True when the dotted path names a member whose text is not empty; a member holding JSON text
// is parsed and the rest of the path looked up inside it.
bool HasJsonPath(const IJsonObject& aValue, std::string_view aPath);
// "true" in any letter case, or exactly "1".
bool ParseBoolArg(std::string_view aText);
// The operator of a filter's operator name ("gt", "lt", "eq", "like", "in"); raises EFilterError for
// any other.
TQueryCondition::TOperator OperatorOf(std::string_view aOperator);
// True for a column of the alarm record table (exact name).
bool IsAlarmRecordColumn(std::string_view aName);
// The filter's conditions (none without a filter): a time column's day as the instants of its local
// day in UTC, "like" as a pattern with a '%' before and after, "in" as its numbers and texts.
void BuildWhereClause(std::string_view aFilter, std::vector<TQueryCondition>& aConditions);
std::vector<TQueryOrder> BuildOrderByClause(std::string_view aSort);
// The acknowledgements of a body (none for an empty one); only the alarm record table takes them.
void BuildAcknowledgeUpdate(std::string_view aBody, std::string_view aTableName, TUpdateArgs& aArgs);
// The command type of an API name, matched exactly; cmdUnknown for any other text.
int CommandTypeFromName(std::string_view aName);
