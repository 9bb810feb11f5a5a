#pragma once
// Windows by class name. A layer that must open a window of a higher layer (the main window opening
// the alarm-graph window, the hardware search opening the diagnostics) asks the registry for a form
// of that class; the program registers a factory per form class at start-up. A class without a
// factory gives no form and the log line "Window not available: %s". Main thread.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"

namespace plat {

class TForm;

class TWindowRegistry {
 public:
  // Makes a form owned by AOwner (nullptr: the caller owns it).
  using TFactory = std::function<TForm*(TComponent* AOwner)>;

  // Replaces the factory of that class.
  void Register(std::string aClassName, TFactory aFactory);
  void Unregister(std::string_view aClassName);
  // Whether a factory exists (ASCII case ignored, as class names are compared).
  bool Has(std::string_view aClassName) const;
  // A new form of the class, or nullptr with the log line when none is registered.
  TForm* Create(std::string_view aClassName, TComponent* AOwner);

 private:
  struct Less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  std::map<std::string, TFactory, Less> factories_;
};

TWindowRegistry& WindowRegistry();

}  // namespace plat
