// Sessions: default groups and users, login, signatures, replays, expiry and the session counter.

#include <gtest/gtest.h>

#include "UriTestSupport.h"

namespace uritest {
}  // namespace uritest
