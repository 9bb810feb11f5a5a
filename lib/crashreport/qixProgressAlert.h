#pragma once
// The please-wait and progress box of the crash reporter: a caption, an optional 32 by 32 icon,
// one line of text and a bar. Progress is split into weighted areas, each with its own text; a
// position of 0 to 1000 within the current area is mapped onto the whole bar.
//
// The object is made and driven by any thread (the handling thread, the tracer, a sending
// thread); its window lives on the GUI thread, made by the window side. Show, the positions,
// AreaDone and Close never wait for the GUI thread: they hand it the new state (positions
// coalesced, so a busy GUI thread gets the latest one only). ProcessMessages works on the GUI
// thread only and takes no input; Show and SetPosition on the GUI thread call it, so that a box of
// a busy GUI thread still comes up and its bar moves. A parent window given to Show stays disabled
// while the box is up. Up to eight boxes of all processes stand in the lower right
// corner one above the other, each in a slot of the named semaphore "qixProgressAlertPos".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/crashreport/qixExceptBox.h"
#include "platform/NamedSemaphore.h"

namespace qix {

class IProgressAlert {
 public:
  virtual ~IProgressAlert() = default;
  virtual std::u16string GetTitle() = 0;
  virtual void SetTitle(const std::u16string& value) = 0;
  virtual int GetPosition() = 0;
  virtual void SetPosition(int value) = 0;
  virtual void AddArea(int64_t weight, const std::u16string& text) = 0;
  virtual void ClearAreas() = 0;
  virtual void AreaDone() = 0;
  virtual int GetCurrentArea() = 0;
  virtual void SetCurrentArea(int value) = 0;
  virtual void ProcessMessages() = 0;
  // False (nothing changes) when the box is shown already.
  virtual bool Show(uintptr_t parentWindow, bool activate) = 0;
  virtual void Close() = 0;
};

// Where the parts of the box go.
struct TProgressAlertLayout {
  int clientWidth = 0, clientHeight = 0;  // the window's inside
  int width = 0, height = 0;              // the window with its frame
  TQERect text, bar, icon;                // icon.w 0: no icon
};
struct TProgressAlertMetrics {
  int scrollBarHeight = 16, smallCaptionHeight = 17, dialogFrame = 3;
};
// The layout for the texts from the current area on (the first is the current one).
TProgressAlertLayout LayoutProgressAlert(IQETextMeasure& measure, const std::vector<std::u16string>& texts,
                                         bool hasIcon, const TProgressAlertMetrics& metrics);
// The bar's position (0..1000) of a position within an area of that weight after `before`.
int BarPosition(int64_t before, int64_t weight, int64_t sum, int position);
// The window's place: centred when activated, else in the lower right corner of the work area
// lifted by `slot` window heights (slot -1: none free, slot 0's place).
void PlaceProgressAlert(bool activate, int slot, int screenW, int screenH, const TQERect& workArea, int width,
                        int height, int& x, int& y);

// The window of a box on the GUI thread.
class IProgressAlertWindow {
 public:
  virtual ~IProgressAlertWindow() = default;
  virtual void SetTitle(const std::u16string& title) = 0;
  virtual void SetText(const std::u16string& text) = 0;
  virtual void SetBar(int position) = 0;
  // Runs the window's waiting events without the user's input.
  virtual void ProcessMessages() = 0;
};
// Makes the window of `alert` (GUI thread); the layout and slot decide its size and place. A
// parent window (0: none) is disabled while the window exists and enabled and activated again
// when it goes.
using TProgressAlertWindowFactory = std::function<std::unique_ptr<IProgressAlertWindow>(
    const std::u16string& title, const std::u16string& bitmapName, const std::vector<std::u16string>& texts,
    bool activate, int slot, uintptr_t parentWindow)>;

class TIProgressAlert : public IProgressAlert {
 public:
  // Without a factory the box keeps its state only (no windows).
  TIProgressAlert(std::u16string title, std::u16string bitmapName, TProgressAlertWindowFactory factory);
  ~TIProgressAlert() override;

  std::u16string GetTitle() override;
  void SetTitle(const std::u16string& value) override;
  int GetPosition() override;
  void SetPosition(int value) override;
  void AddArea(int64_t weight, const std::u16string& text) override;
  void ClearAreas() override;
  void AreaDone() override;
  int GetCurrentArea() override;
  void SetCurrentArea(int value) override;
  void ProcessMessages() override;
  bool Show(uintptr_t parentWindow, bool activate) override;
  void Close() override;

  bool Shown() const { return shown_.load(); }
  // The bar's position as last computed, and the label's text.
  int BarPos();
  std::u16string LabelText();
  // The screen slot held while shown, or -1.
  int Slot();

 private:
  struct Area {
    int64_t before = 0, weight = 0;
    std::u16string text;
  };
  // What the GUI thread shows; shared with the calls queued to it, which may outlive the object.
  struct State {
    std::mutex lock;
    std::u16string title, label;
    int bar = 0;
    std::atomic<bool> updatePending{false};
    uint64_t generation = 0;                        // one per Show and Close: late calls do nothing
    std::unique_ptr<IProgressAlertWindow> window;  // GUI thread only
  };
  // Hands the state to the GUI thread; one update in flight at most.
  void Update();
  void SetPositionLocked(int value);
  void SetLabelLocked();
  static void OnGui(std::function<void()> fn);
  static void Apply(State& s);

  std::u16string bitmapName_;
  TProgressAlertWindowFactory factory_;
  std::vector<Area> areas_;  // under state_->lock
  int64_t sum_ = 0;
  int current_ = 0, position_ = 0;
  std::atomic<bool> shown_{false};
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<plat::NamedSemaphore> slot_;
};

}  // namespace qix
