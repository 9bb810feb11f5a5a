#pragma once
// The main window's system status list: a list box whose vertical scroll bar always shows, disabled
// while every line fits, so that the list does not change its width as lines come and go. Main
// thread.

#include "platform/StdCtrls.h"
#include "platform/typeinfo/TypeInfoFwd.h"

class TAlwaysScrollListBox : public plat::TListBox {
 public:
  explicit TAlwaysScrollListBox(plat::TComponent* AOwner) : plat::TListBox(AOwner) { DisableNoScroll = true; }
};
QM_DECLARE_TYPEINFO(TAlwaysScrollListBox);
