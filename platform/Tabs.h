#pragma once
// The tab set: a row of tabs under a control (the history viewer's "Left Axis" / "Right Axis"),
// one of them selected. A component owned and named by its form. Main thread.

#include <functional>

#include "platform/StdCtrls.h"

namespace plat {

using TTabChangeEvent = std::function<void(TObject* Sender, int NewTab, bool& AllowChange)>;

class TTabSet : public TControlBase {
 public:
  explicit TTabSet(TComponent* AOwner);
  TControlStrings& Tabs() { return tabs_; }
  const TControlStrings& Tabs() const { return tabs_; }
  // The tabs as the published list "Tabs" (a language gives the tabs' texts through it).
  TStrings* TabsList() const { return const_cast<TControlStrings*>(&tabs_); }
  void SetTabsList(TStrings* aList);
  int TabIndex() const { return tabIndex_; }
  // By program or by the operator: OnChange first (it may refuse), then the tab is selected.
  // -1 or an index outside the tabs selects none.
  void SetTabIndex(int aIndex);
  TTabChangeEvent OnChange;

 private:
  TControlStrings tabs_;
  int tabIndex_ = -1;
};

QM_DECLARE_TYPEINFO(TTabSet);

}  // namespace plat
