#pragma once
// The window of the translation component's message and input boxes: each control of the box's
// form becomes a widget at the control's bounds (icon, word-wrapped message, edit, push buttons);
// Enter presses the focused button (the default one when no button has the focus), Escape the
// cancel one, and the form sees every key first, so Ctrl+C copies the box through the clipboard.
// GUI thread.

namespace lxqt {

// Registers the view for the boxes' form class with the Qt form kit (after InstallFormKit).
void RegisterDialogViews();

}  // namespace lxqt
