/*
 * Hands an address to the installed opener and logs it when there is none or it answers false.
 */
#include "ui/UrlOpener.h"

#include "platform/Forms.h"
#include "platform/Format.h"

namespace {
TUrlOpener& Opener() {
  static TUrlOpener opener;
  return opener;
}
}  // namespace

TUrlOpener SetUrlOpener(TUrlOpener aOpener) {
  // A moved-from function has no specified content, hence the assignment that follows.
  TUrlOpener previous = std::move(Opener());
  Opener() = std::move(aOpener);
  return previous;
}

bool OpenUrl(const std::string& aUrl) {
  if (Opener() && Opener()(aUrl)) return true;
  plat::FormLog(plat::Format("Cannot open %s", aUrl));
  return false;
}
