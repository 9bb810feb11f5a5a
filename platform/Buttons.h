#pragma once
// A button that stays down: with a GroupIndex other than 0 a click puts it down and (with
// AllowAllUp) a click on a button that is down lets it up; the other buttons of its group on the
// same parent go up when it goes down. Main thread.

#include "platform/Controls.h"

namespace plat {

class TSpeedButton : public TControlBase {
 public:
  explicit TSpeedButton(TComponent* AOwner) : TControlBase(AOwner, nullptr) {}
  int GroupIndex = 0;
  bool AllowAllUp = false;
  bool Down() const { return down_; }
  // By program: no OnClick.
  void SetDown(bool aDown);
  // The operator's click: the button goes down or up as its group allows, then OnClick.
  void Click() override;

 private:
  bool down_ = false;
};

QM_DECLARE_TYPEINFO(TSpeedButton);

}  // namespace plat
