#pragma once
// SQLite3Commons, the object serialiser: any object with published properties, and the usual
// containers (lists of objects, collections, string and UTF-8 lists), written to JSON by
// TJSONSerializer::WriteObject (SQLite3CommonsRecordProps.h) and read back into an existing
// instance by ReadObjectFromJSON, through the type information and without code per class. A class
// may bring its own writer and reader (TJSONSerializer::RegisterCustomSerializer).
//
// Threads: a serialiser or an instance being read belongs to one thread. The registry of custom
// serialisers is process-wide and guarded by a reader-writer lock, since the web handlers register
// from their request threads while others write; the registered functions run outside the lock.

#include <cstdint>
#include <span>

#include "lib/orm/SQLite3/SQLite3CommonsRecordProps.h"

namespace kor {

// How a class is written and read, found at the first class of its ancestry that matches.
enum TJSONObjectKind : uint8_t {
  oNone, oList, oPersistent, oSQLMany, oSQLRecord, oStrings, oUtf8List, oCollection, oCustom
};
// The kind of aClass for writing (a custom entry counts when it has a writer) or reading (when it
// has a reader).
TJSONObjectKind JSONObjectKind(const plat::TClassInfo* aClass, bool ForWriting);

// The JSON of Value (null for null), written by a serialiser of its own.
RawUTF8 ObjectToJsonText(const plat::TObject* Value, bool HumanReadable = false, bool DontStoreDefault = true);

// Reads the JSON at From (changed in place) into Instance; Valid tells success and the position
// after the value is returned (null at the end of the text). A JSON null frees Instance and sets it
// to null. ItemClass: the class of the items to create for a list of objects, null when not needed.
// A failed read keeps what was read before the failure.
char* ReadObjectFromJSON(plat::TObject*& Instance, char* From, bool& Valid,
                         const plat::TClassInfo* ItemClass = nullptr);

// "?a=1&b=2" from name/value pairs: a pair is used only when its name is made of ASCII letters;
// objects are written as JSON; values are URL-encoded. Empty for fewer than two entries.
RawUTF8 UrlEncodeParameters(std::span<const TVarRec> NameValuePairs);
inline RawUTF8 UrlEncodeParameters(std::initializer_list<TVarRec> NameValuePairs) {
  return UrlEncodeParameters(std::span<const TVarRec>(NameValuePairs.begin(), NameValuePairs.size()));
}

}  // namespace kor
