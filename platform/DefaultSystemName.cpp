#include "platform/DefaultSystemName.h"

#include <unistd.h>

#include <exception>

#include "core/base/Log.h"

std::string GetDefaultSystemName(const std::string& aDefault) {
  try {
    // Room for 100 characters and the terminating zero; a longer name fails like no name.
    char name[101] = {};
    if (gethostname(name, sizeof name) != 0 || name[sizeof name - 1] != '\0' || name[0] == '\0') return aDefault;
    return name;
  } catch (const std::exception& e) {
    LogException(e);
    return aDefault;
  }
}
