#include "platform/Controls.h"

#include <algorithm>

namespace plat {

TTabSheetBase::~TTabSheetBase() { SetPageControl(nullptr); }

void TTabSheetBase::SetPageControl(TPageControlBase* pc) {
  if (pc == pageControl_) return;
  if (pageControl_) {
    auto& v = pageControl_->pages_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    if (pageControl_->active_ == this) pageControl_->active_ = v.empty() ? nullptr : v.front();
  }
  pageControl_ = pc;
  if (pc) pc->pages_.push_back(this);
  Changed();
}

int TTabSheetBase::PageIndex() const {
  if (!pageControl_) return -1;
  const auto& v = pageControl_->pages_;
  auto it = std::find(v.begin(), v.end(), this);
  return it == v.end() ? -1 : static_cast<int>(it - v.begin());
}

TPageControlBase::~TPageControlBase() {
  for (TTabSheetBase* p : pages_) p->pageControl_ = nullptr;
}

TTabSheetBase* TPageControlBase::Page(int index) const {
  if (index < 0 || index >= static_cast<int>(pages_.size())) return nullptr;
  return pages_[static_cast<size_t>(index)];
}

void TPageControlBase::SetActivePage(TTabSheetBase* page) {
  if (page && page->PageControl() != this) return;
  if (page != active_) {
    active_ = page;
    Changed();
  }
}

}  // namespace plat
