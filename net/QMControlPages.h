#pragma once
// The controller as the server-rendered pages see it.

#include "net/qmHTTPPageProducer.h"

class TQMControl;

// The controller's state now, from any thread (its fields are atomics or read under the model's
// read guard).
TqmControllerState ControllerStateOf(const TQMControl& aControl);
