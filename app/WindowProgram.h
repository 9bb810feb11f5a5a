#pragma once
// The window program (app/qt/WindowRun.cpp; built with the windows): the Qt application, the instance guard, the main window on the simulated or
// real installation, and the end of the session on SIGINT or SIGTERM.

#include "ui/QMMainServices.h"

// Runs the window program until the main window closes; the process's exit code.
int RunWindow(int& argc, char** argv, const TQmServerPorts& aPorts);
