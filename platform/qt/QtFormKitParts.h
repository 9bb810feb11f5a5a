#pragma once
// The Qt form kit's installed parts (one each per process); QtFormKit.cpp installs them.

#include "platform/Forms.h"
#include "platform/Printers.h"
#include "platform/Timers.h"

namespace plat::qt::detail {

ITimerDriver& QtTimers();
IFormHost& QtHost();
IPrinters& QtPrintersInstance();

}  // namespace plat::qt::detail
