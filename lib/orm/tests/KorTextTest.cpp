#include <gtest/gtest.h>
#include "lib/orm/KorCommons.h"
