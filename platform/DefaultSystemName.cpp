#include "platform/DefaultSystemName.h"

#include <unistd.h>

namespace plat {

std::string GetDefaultSystemName(const std::string& aDefault) {
  // Room for 100 characters and the terminating zero; a longer name fails like no name.
  char name[101] = {};
  if (gethostname(name, sizeof name) != 0 || name[sizeof name - 1] != '\0' || name[0] == '\0') return aDefault;
  return name;
}

}  // namespace plat
