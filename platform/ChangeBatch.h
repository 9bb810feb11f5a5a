#pragma once
// Many control changes in a row (a language switch rewrites every caption of every form). While a
// batch is open, views may note what changed and bring their widgets up to date once, when the
// outermost batch ends, instead of once per change notice. The controls themselves still send one
// notice per property write. Batches nest. GUI thread only.

namespace plat {

class TChangeBatch {
 public:
  TChangeBatch();
  // Ending the outermost batch runs the end handlers.
  ~TChangeBatch();
  TChangeBatch(const TChangeBatch&) = delete;
  TChangeBatch& operator=(const TChangeBatch&) = delete;

  static bool Active();
  // Runs at the end of every outermost batch; a view layer registers its own once.
  static void AddEndHandler(void (*aHandler)());
};

}  // namespace plat
