/*
 * Shows how far a worker thread has got and passes a click on Cancel to the owner. A post goes
 * through the sink into fQueue; a drain queued to the main thread then calls ProcessMessages, and
 * the queue's handler moves the bar and rewrites the time label. Sink and dialog share the queue,
 * so the destructor clears Form on the main thread before it shuts the queue down.
 */
#include "graphs/frmProgress.h"

#include <atomic>
#include <cmath>

#include "core/base/QMTypes.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/Format.h"
#include "platform/MainThreadCall.h"
#include "platform/typeinfo/Describe.h"
#include "ui/FormLanguage.h"

BOOST_DESCRIBE_STRUCT(TFrmProgress, (plat::TForm), ())
QM_TYPEINFO_CLASS(TFrmProgress, "frmProgress")

// The threads' notify target: a post waits in the dialog's queue, and the first post after a
// drain asks the main thread for another. The queued drain finds the dialog through Form, which
// only the main thread reads and writes; a dialog that is gone leaves it null.
class TFrmProgress::TNotifySink final : public plat::IMessageSink {
 public:
  explicit TNotifySink(TFrmProgress* aForm) : Form(aForm), fQueue(aForm->fQueue) {}

  bool Post(uint32_t msg, uint64_t wParam, int64_t lParam, std::unique_ptr<plat::MessagePayload> payload) override {
    if (!fQueue.Post(msg, wParam, lParam, std::move(payload))) return false;
    // However many posts arrive before the main thread gets round to it, one drain is queued:
    // after 50 quick posts the flag has been set once and a single call hands over all 50.
    if (!fDrainAsked.exchange(true)) {
      // The queued call holds the sink weakly, so one still waiting when the dialog has gone does
      // not keep the sink alive.
      std::weak_ptr<TNotifySink> self = Self;
      if (!plat::QueueToMainThread([self] {
            if (auto sink = self.lock()) {
              // Cleared before the queue is emptied: a post arriving while messages are handled
              // then asks for another drain. Cleared afterwards, such a post could wait with no
              // drain on its way.
              sink->fDrainAsked.store(false);
              if (sink->Form) sink->Form->ProcessMessages();
            }
          }))
        fDrainAsked.store(false);
    }
    return true;
  }
  bool Send(uint32_t msg, uint64_t wParam, int64_t lParam, std::unique_ptr<plat::MessagePayload> payload) override {
    return fQueue.Send(msg, wParam, lParam, std::move(payload));
  }
  bool IsReceiverThread() const override { return fQueue.IsReceiverThread(); }

  TFrmProgress* Form;  // main thread only
  std::weak_ptr<TNotifySink> Self;

 private:
  plat::MessageQueue& fQueue;
  std::atomic<bool> fDrainAsked{false};
};

TFrmProgress::TFrmProgress(plat::TComponent* AOwner)
    : plat::TForm(AOwner), fQueue([this](const plat::Message& m) {
        if (m.msg == WM_LOAD_PROGRESS) WMLoadProgress(m);
      }) {
  fSink = std::make_shared<TNotifySink>(this);
  // Self can be set only after make_shared has returned, because no weak reference to the sink
  // exists inside its own constructor.
  fSink->Self = fSink;
  SetName("FrmProgress");
  SetCaption("Loading history data...");
  BorderStyle = plat::bsDialog;
  BorderIcons = 0;
  Position = plat::poOwnerFormCenter;
  plat::TFont font = Font();
  font.Name = "Tahoma";
  SetFont(font);
  SetBounds(0, 0, kClientWidth, kClientHeight);

  lblCaption = new plat::TLabel(this);
  lblCaption->SetName("lblCaption");
  lblCaption->SetParent(this);
  lblCaption->SetCaption("Please wait while we load the data you requested....");
  lblCaption->SetBounds(12, 10, 373, 16);
  ProgressBar1 = new plat::TProgressBar(this);
  ProgressBar1->SetName("ProgressBar1");
  ProgressBar1->SetParent(this);
  ProgressBar1->SetRange(0, 100);
  ProgressBar1->SetBounds(12, 32, 373, 20);
  lblTimeRemaining = new plat::TLabel(this);
  lblTimeRemaining->SetName("lblTimeRemaining");
  lblTimeRemaining->SetParent(this);
  lblTimeRemaining->SetCaption("00:00:01 remaining");
  lblTimeRemaining->SetBounds(12, 62, 280, 16);
  lblTimeRemaining->SetVisible(false);
  btnCancel = new plat::TButton(this);
  btnCancel->SetName("btnCancel");
  btnCancel->SetParent(this);
  btnCancel->SetCaption("Cancel");
  btnCancel->Cancel = true;
  btnCancel->SetBounds(310, 70, 75, 25);
  btnCancel->OnClick = [this](plat::TObject*) {
    if (OnCancel) OnCancel(this);
  };

  lxLang1 = CreateFormLanguage(*this, "lxLang1");
  DoCreate();
}

TFrmProgress::~TFrmProgress() {
  fSink->Form = nullptr;
  fQueue.Shutdown();
}

std::string TFrmProgress::Text(const char* aKey) const { return lxLang1 ? lxLang1->GetTextOrDefault(aKey) : aKey; }

void TFrmProgress::SetAction(TLoadingAction aAction) {
  fAction = aAction;
  if (aAction == laDiscover) {
    SetCaption(Text("titleDiscoverHistory"));
    btnCancel->SetEnabled(false);
  } else {
    SetCaption(Text("titleLoadingHistory"));
    btnCancel->SetEnabled(true);
  }
}

void TFrmProgress::WMLoadProgress(const plat::Message& aMessage) {
  lblTimeRemaining->SetVisible(true);
  // Limited while still unsigned: 250 gives 100, and a value too large for int cannot turn
  // negative in the cast.
  ProgressBar1->SetPosition(static_cast<int>(std::min<uint64_t>(aMessage.wParam, 100)));
  if (aMessage.lParam < 0) {
    lblTimeRemaining->SetCaption(Text("lblFinishingUp"));
    return;
  }
  // A time of day: a day or more wraps round.
  const double seconds = static_cast<double>(aMessage.lParam % 86400);
  // TDateTime counts in days, hence the division: 90000 seconds have wrapped to 3600, and 3600 /
  // 86400 shows as 01:00:00.
  lblTimeRemaining->SetCaption(
      plat::Format(Text("lblRemaining"), plat::FormatDateTime("hh:nn:ss", plat::TDateTime(seconds / 86400))));
}

plat::IMessageSink& TFrmProgress::NotifyTarget() { return *fSink; }

size_t TFrmProgress::ProcessMessages() { return fQueue.ProcessMessages(); }
