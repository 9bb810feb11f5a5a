#pragma once
// The colour dialog and the one-line input box on Qt (QColorDialog, QInputDialog), for the Qt
// implementation of plat::IDialogs (platform/Dialogs.h) to answer PickColor and InputBox with. GUI
// thread only.

#include <cstdint>
#include <optional>
#include <string>

namespace plat::qt {

// aInitial and the result are colours of platform/Graphics.h (0x00BBGGRR); nullopt when cancelled.
std::optional<uint32_t> PickColorOnQt(uint32_t aInitial, const std::string& aTitle);
// The text entered, or aDefault when cancelled.
std::string InputBoxOnQt(const std::string& aCaption, const std::string& aPrompt, const std::string& aDefault);

}  // namespace plat::qt
