#pragma once
// The widget tree of the running program as text, for tests that drive the real program from
// outside it (QUELLMARK_WIDGET_TREE=<file>): every shown top-level window (tooltips and open menus
// included) with its widgets, the control each one shows (class, name, caption, hint, colours),
// what the owner-drawn widgets drew at their last paint (tabs, rows, status-bar panels: texts with
// their font and colour, icons by name, fills), the entries of menu bars and menus, and where each
// widget and entry lies on the screen, so that a script can point the mouse at it.
//
// GUI thread only. The hints are the controls' own (a cell's hint reads the model under its guard).

#include <string>

namespace uiqt {

// The tree of every visible top-level widget. Lines:
//   <indent><Qt class> "<object name>" screen=x,y size=w,h [disabled] [control=<class>:<name>]
//     [caption="..."] [hint="..."] [colour=#rrggbb] [text="..."]
//   <indent+2>part "<tab i [active] | row i | panel i>" at=x,y,w,h
//   <indent+4>fill #rrggbb | icon <name> at=x,y | text "..." [bold] colour=#rrggbb
//   <indent+2>entry "<text>" screen=x,y size=w,h [disabled] [checked]
// Texts are quoted with \", \\, \r and \n escaped.
std::string WidgetTreeText();

// When QUELLMARK_WIDGET_TREE names a file: from now on drawings are recorded and the file is
// rewritten (to a temporary file beside it, then renamed) twice a second. Nothing otherwise.
void StartWidgetTreeFromEnvironment();

}  // namespace uiqt
