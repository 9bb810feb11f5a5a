#pragma once
// The views of the small dialogs (settings password, text dialog, about box, scan frequencies,
// thermal protection) and the widgets of the blankable number field and the credits surface; the
// help links open in the desktop's browser.
// GUI thread, once, from RegisterUiViews.

namespace uiqt {

void RegisterSmallDialogViews();

}  // namespace uiqt
