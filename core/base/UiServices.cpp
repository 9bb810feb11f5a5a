#include "core/base/UiServices.h"

#include <cmath>

bool FloatsEqual(double a, double b) { return std::fabs(a - b) < 1e-5; }
