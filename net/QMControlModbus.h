#pragma once
// The controller as the Modbus register map sees it.

#include "net/qmModbusSystem.h"

class TQMControl;

// Reads and requests go to aControl, which must outlive the returned access.
TModbusModelAccess ModbusAccessOf(TQMControl& aControl);
