#pragma once
// Tag values of the server-rendered pages, read from the installation model at the moment a page
// is produced: general values (clock, site map, history links), system, battery, string, cell and
// temperature probe values with their table wrappers, and the summary tables built from the table
// entry templates. Names from the model are HTML-escaped.
// Threads: one object serves every pool thread; it keeps no state (the history links live in the
// locked process-wide cache). The model is read as its own guards allow.

#include <filesystem>
#include <functional>
#include <string>

#include "platform/PageProducer.h"

class TQMSystem;

struct TqmTagValueSetup {
  const TQMSystem* System = nullptr;
  std::filesystem::path WorkingFolder;                  // the table entry template files
  std::function<std::string()> OperationText;           // OperationStatus
  std::function<std::filesystem::path(int)> HistoryFile;  // the history file of a year
};

class TqmTagValues {
 public:
  explicit TqmTagValues(TqmTagValueSetup aSetup);
  // The replacement of one tag (wrapper included); empty when the tag gives nothing.
  std::string operator()(const std::string& aTag, plat::TTagParams& aParams) const;
  std::string HistoryFileLinks() const;

 private:
  std::string Value(const std::string& aTag, const std::string& aDataType, int aBattery, int aString, int aCell,
                    int aProbe) const;
  std::string Table(const char* aTag, const char* aFile, int aBattery, int aString) const;
  TqmTagValueSetup fSetup;
};
