#pragma once
// The rich edit: a memo (platform/StdCtrls.h) whose lines can be printed as a text job. Main
// thread.

#include <string>

#include "platform/StdCtrls.h"

namespace plat {

class TRichEdit : public TCustomMemo {
 public:
  using TCustomMemo::TCustomMemo;
  // Prints the lines as a text job titled aTitle on the current printer (platform/Printers.h): the
  // control's font, margins of 10 mm, one printed line per line of the control,
  // a new page where the next line would pass the bottom margin. Raises EPrinter when there is no
  // printer or the job does not start or fails.
  void Print(const std::string& aTitle) const;
};

QM_DECLARE_TYPEINFO(TRichEdit);

}  // namespace plat
