/*
 * Keeps one selected tab in step with an editable list of tab texts; changes of either end in
 * Changed, but only SetTabIndex asks OnChange first.
 */
#include "platform/Tabs.h"

#include "platform/typeinfo/Describe.h"

namespace plat {

BOOST_DESCRIBE_STRUCT(TTabSet, (TControlBase), ())
QM_TYPEINFO_CLASS_WITH(TTabSet, "Tabs", [](auto& b) {
  b.template Property<&TTabSet::TabsList, &TTabSet::SetTabsList>("Tabs");
})

TTabSet::TTabSet(TComponent* AOwner)
    : TControlBase(AOwner, nullptr), tabs_([this] {
        // Runs without asking OnChange: with tab 2 selected, a list cut to 2 tabs leaves none
        // selected.
        if (tabIndex_ >= tabs_.Count()) tabIndex_ = -1;
        Changed(chStructure | chAppearance);
      }) {}

void TTabSet::SetTabsList(TStrings* aList) { tabs_.Assign(aList); }

void TTabSet::SetTabIndex(int aIndex) {
  if (aIndex < -1 || aIndex >= tabs_.Count()) aIndex = -1;
  if (aIndex == tabIndex_) return;
  bool allow = true;
  // A copy: the handler may replace itself (a selector turning its events off).
  if (const TTabChangeEvent handler = OnChange) handler(this, aIndex, allow);
  if (!allow) return;
  tabIndex_ = aIndex;
  Changed(chAppearance);
}

}  // namespace plat
