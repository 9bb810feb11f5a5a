#pragma once
// JSON text of the REST objects (system, battery and string summaries) through the reflection
// layer's JSON mapping, written compactly. Any thread; no lock: the object is the caller's.

#include <string>

class TSimpleSystem;
class TSimpleBattery;
class TSimpleString;
class TCellsPagingResult;
class TSimpleResponse;
class TResponseObject;
class TResponseListOwned;
class TWSResponse;

class TQmJSONSerializer {
 public:
  // The object's JSON text; with aEscapeQuotes the text is escaped as the content of a JSON string
  // (backslashes, double quotes and control characters), so that it can travel inside another
  // JSON text and decode back to the object's JSON.
  static std::string Serialize(const TSimpleSystem& aObject, bool aEscapeQuotes);
  static std::string Serialize(const TSimpleBattery& aObject, bool aEscapeQuotes);
  static std::string Serialize(const TSimpleString& aObject, bool aEscapeQuotes);
  // A page of a string's cells: {"total":..,"records":[..]}.
  static std::string Serialize(const TCellsPagingResult& aObject, bool aEscapeQuotes);
  // {"success":..,"msg":..,"data":..}: data is the envelope's data text as JSON, null when it is
  // empty or not JSON. A TResponseObject also carries its "id".
  static std::string Serialize(const TSimpleResponse& aObject, bool aEscapeQuotes);
  static std::string Serialize(const TResponseListOwned& aObject, bool aEscapeQuotes);
  static std::string Serialize(const TWSResponse& aObject, bool aEscapeQuotes);
};
