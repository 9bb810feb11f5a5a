#include "lib/crashreport/qixProgressAlert.h"

#include <algorithm>

#include "lib/crashreport/qixGuiWindowSide.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"

namespace qix {

TProgressAlertLayout LayoutProgressAlert(IQETextMeasure& measure, const std::vector<std::u16string>& texts,
                                         bool hasIcon, const TProgressAlertMetrics& m) {
  TProgressAlertLayout l;
  // The current text's size, grown to the largest of the texts still to come.
  int w = 0, h = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    int tw = 0, th = 0;
    measure.WrappedSize(texts[i], 420, tw, th);
    w = std::max(w, tw);
    h = std::max(h, th);
  }
  int left = 11, top = 12;
  if (hasIcon) {
    left = 51;
    l.icon = TQERect{9, 9, 32, 32};
    if (h < 26) {
      top = 12 + (26 - h) / 2;
      h = 26;
    }
  }
  w = std::max(w, 220 - 22 - left);  // at least 220 wide
  l.text = TQERect{left, top, w, h};
  l.clientWidth = left + w + 22;
  l.bar = TQERect{11, h + 24, l.clientWidth - 22, m.scrollBarHeight};
  l.clientHeight = h + 36 + m.scrollBarHeight;
  l.width = l.clientWidth + 2 * m.dialogFrame;
  l.height = h + m.smallCaptionHeight + m.scrollBarHeight + 2 * m.dialogFrame + 36;
  return l;
}

int BarPosition(int64_t before, int64_t weight, int64_t sum, int position) {
  if (sum == 0) return position;
  return int(((before + weight * position / 1000) * 1000) / sum);
}

void PlaceProgressAlert(bool activate, int slot, int screenW, int screenH, const TQERect& work, int width,
                        int height, int& x, int& y) {
  if (activate) {
    x = (screenW - width) / 2;
    y = (screenH - height) / 2;
    return;
  }
  const int lift = std::max(slot, 0) * height;
  x = work.x + work.w - width - 2;
  y = work.y + work.h - lift - height - 2;
}

TIProgressAlert::TIProgressAlert(std::u16string title, std::u16string bitmapName, TProgressAlertWindowFactory factory)
    : bitmapName_(std::move(bitmapName)), factory_(std::move(factory)) {
  state_->title = std::move(title);
}

TIProgressAlert::~TIProgressAlert() { Close(); }

void TIProgressAlert::OnGui(std::function<void()> fn) {
  if (TQEGuiWindowSide::OnGuiThread()) {
    fn();
    return;
  }
  // Never waits: a GUI thread that cannot take it (shut down) drops it.
  plat::QueueToMainThread(std::move(fn));
}

void TIProgressAlert::Apply(State& s) {
  if (!s.window) return;
  std::u16string title, label;
  int bar;
  {
    std::lock_guard lock(s.lock);
    title = s.title;
    label = s.label;
    bar = s.bar;
  }
  s.window->SetTitle(title);
  s.window->SetText(label);
  s.window->SetBar(bar);
}

void TIProgressAlert::Update() {
  if (!shown_.load()) return;
  auto state = state_;
  if (TQEGuiWindowSide::OnGuiThread()) {
    Apply(*state);
    return;
  }
  // Coalesced: the update in flight reads the newest state when it runs.
  if (state->updatePending.exchange(true)) return;
  OnGui([state] {
    state->updatePending = false;
    Apply(*state);
  });
}

std::u16string TIProgressAlert::GetTitle() {
  std::lock_guard lock(state_->lock);
  return state_->title;
}

void TIProgressAlert::SetTitle(const std::u16string& value) {
  {
    std::lock_guard lock(state_->lock);
    if (state_->title == value) return;
    state_->title = value;
  }
  Update();
}

int TIProgressAlert::GetPosition() {
  std::lock_guard lock(state_->lock);
  return position_;
}

void TIProgressAlert::SetPositionLocked(int value) {
  position_ = value;
  if (sum_ == 0 || areas_.empty())
    state_->bar = value;
  else
    state_->bar = BarPosition(areas_[size_t(current_)].before, areas_[size_t(current_)].weight, sum_, value);
}

void TIProgressAlert::SetLabelLocked() {
  if (size_t(current_) < areas_.size()) state_->label = areas_[size_t(current_)].text;
}

void TIProgressAlert::SetPosition(int value) {
  {
    std::lock_guard lock(state_->lock);
    SetPositionLocked(value);
  }
  Update();
  // The GUI thread that moves the bar is busy (completing a report) and comes back to its loop
  // only afterwards: the bar paints now.
  ProcessMessages();
}

void TIProgressAlert::AddArea(int64_t weight, const std::u16string& text) {
  {
    std::lock_guard lock(state_->lock);
    Area a;
    a.before = sum_;
    a.weight = weight;
    a.text = text.empty() && !areas_.empty() ? areas_.back().text : text;
    areas_.push_back(a);
    sum_ += weight;
    if (areas_.size() == 1) state_->label = a.text;
  }
  Update();
}

void TIProgressAlert::ClearAreas() {
  std::lock_guard lock(state_->lock);
  areas_.clear();
  current_ = 0;
  sum_ = 0;
}

void TIProgressAlert::AreaDone() {
  int next;
  {
    std::lock_guard lock(state_->lock);
    next = current_ + 1;
  }
  SetCurrentArea(next);
}

int TIProgressAlert::GetCurrentArea() {
  std::lock_guard lock(state_->lock);
  return current_;
}

void TIProgressAlert::SetCurrentArea(int value) {
  {
    std::lock_guard lock(state_->lock);
    const int count = int(areas_.size());
    if (value == current_ || value < 0 || value > count) return;
    if (value == count) {
      // All areas done: the last one stays current with a full bar.
      current_ = count - 1;
      SetPositionLocked(1000);
    } else {
      current_ = value;
      SetPositionLocked(0);
    }
    SetLabelLocked();
  }
  Update();
}

void TIProgressAlert::ProcessMessages() {
  if (!TQEGuiWindowSide::OnGuiThread()) return;
  if (state_->window) state_->window->ProcessMessages();
}

bool TIProgressAlert::Show(uintptr_t parentWindow, bool activate) {
  if (shown_.exchange(true)) return false;
  std::vector<std::u16string> texts;
  uint64_t generation;
  {
    std::lock_guard lock(state_->lock);
    if (areas_.empty()) {
      areas_.push_back(Area{0, 1000, u"Please wait..."});
      sum_ = 1000;
      current_ = 0;
    }
    SetLabelLocked();
    SetPositionLocked(position_);
    for (size_t i = size_t(current_); i < areas_.size(); ++i) texts.push_back(areas_[i].text);
    generation = ++state_->generation;
  }
  int slot = -1;
  if (!activate) {
    // Kept while the box is shown; a crashed holder's slot comes free with its process.
    slot_ = std::make_unique<plat::NamedSemaphore>("qixProgressAlertPos", 8);
    if (slot_->ok() && slot_->TryAcquire()) slot = slot_->Slot();
  }
  if (!factory_) return true;
  auto state = state_;
  OnGui([state, generation, factory = factory_, title = GetTitle(), bitmap = bitmapName_, texts, activate, slot,
         parentWindow] {
    {
      std::lock_guard lock(state->lock);
      if (state->generation != generation) return;  // closed before it came up
    }
    state->window = factory(title, bitmap, texts, activate, slot, parentWindow);
    Apply(*state);
  });
  // On the GUI thread the box comes up at once, with its bar where it stands.
  ProcessMessages();
  return true;
}

void TIProgressAlert::Close() {
  if (!shown_.exchange(false)) return;
  {
    std::lock_guard lock(state_->lock);
    ++state_->generation;
  }
  if (slot_) slot_->Release();
  slot_.reset();
  auto state = state_;
  // From another thread the close is posted: a busy GUI thread must not hold up the reporter.
  OnGui([state] { state->window.reset(); });
}

int TIProgressAlert::BarPos() {
  std::lock_guard lock(state_->lock);
  return state_->bar;
}

std::u16string TIProgressAlert::LabelText() {
  std::lock_guard lock(state_->lock);
  return state_->label;
}

int TIProgressAlert::Slot() { return slot_ ? slot_->Slot() : -1; }

}  // namespace qix
