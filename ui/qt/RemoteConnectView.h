#pragma once
// The view of the central-server dialog: the generic form view, with a port field that lets only
// digits in (typed or pasted). GUI thread, once, from RegisterUiViews.

namespace uiqt {

void RegisterRemoteConnectView();

}  // namespace uiqt
