/*
 * Puts a grouped button down and releases its siblings on the same parent through the same setter.
 */
#include "platform/Buttons.h"

#include "platform/typeinfo/Describe.h"

namespace plat {

BOOST_DESCRIBE_STRUCT(TSpeedButton, (TControlBase), ())
QM_TYPEINFO_CLASS(TSpeedButton, "Buttons")

void TSpeedButton::SetDown(bool aDown) {
  if (GroupIndex == 0) aDown = false;
  if (aDown == down_) return;
  down_ = aDown;
  // Releasing a sibling passes false, which skips this loop, so the calls go one level deep.
  if (aDown && Parent())
    for (int i = 0; i < Parent()->ControlCount(); ++i)
      if (auto* other = dynamic_cast<TSpeedButton*>(Parent()->Controls(i));
          other && other != this && other->GroupIndex == GroupIndex)
        other->SetDown(false);
  Changed(chAppearance);
}

void TSpeedButton::Click() {
  if (GroupIndex != 0) {
    if (!down_)
      SetDown(true);
    else if (AllowAllUp)
      SetDown(false);
  }
  TControlBase::Click();
}

}  // namespace plat
