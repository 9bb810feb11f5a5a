// The surveillance page of the main window: while a recording runs it lies over the status list and
// shows what the scan thread reports of the recording, the minimum recording interval and the stop
// button. Main thread; the interval goes to the controller as an atomic the scan thread reads.

#include <cmath>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "platform/Dialogs.h"
#include "ui/QMMainForm.h"

// Builds the page hidden, with the form as owner of each control and the page as their parent. The
// resize handler reads lblRecording, lblMinimumRecordingPeriod and spinRecordingPeriod, so the
// explicit layout call stands at the end, once all three exist.
void TFrmQMMain::CreateSurveillancePage() {
  tsSurveillance = new plat::TPanel(this);
  tsSurveillance->SetName("tsSurveillance");
  tsSurveillance->SetParent(grpSystemStatus);
  tsSurveillance->SetBounds(8, 16, 404, 128);
  tsSurveillance->SetBevelOuter(plat::bvNone);
  tsSurveillance->SetAnchors(plat::akAllSides);
  tsSurveillance->SetVisible(false);
  tsSurveillance->OnResize = [this](plat::TObject* s) { tsSurveillanceResize(s); };

  // Makes one full-width text line. AutoSize is off so that the line keeps its given height and
  // width whatever its caption, and the left and right anchors let it grow with the page; the
  // centring in tsSurveillanceResize relies on the title's width following the page.
  auto makeLabel = [this](int aTop, int aHeight) {
    auto* l = new plat::TLabel(this);
    l->SetParent(tsSurveillance);
    l->AutoSize = false;
    l->SetBounds(0, aTop, 404, aHeight);
    l->SetAnchors(plat::akLeft | plat::akTop | plat::akRight);
    return l;
  };
  // The lines are stacked by hand, each top being the previous top plus height: 0 + 16 = 16, 16 +
  // 16 = 32, 32 + 28 = 60, 60 + 16 = 76. The last ends at 92, just above the interval label at 96,
  // so a taller line means moving all that follow.
  lblRecording = makeLabel(0, 16);
  lblRecording->SetName("lblRecording");
  lblRecording->SetCaption("Surveillance mode");
  lblRecording->Alignment = plat::taCenter;
  lblRecordingStart = makeLabel(16, 16);
  lblRecordingStart->SetName("lblRecordingStart");
  lblHWRead = makeLabel(32, 28);
  lblHWRead->SetName("lblHWRead");
  lblHWRead->OnDblClick = [this](plat::TObject* s) { lblHWReadDblClick(s); };
  lblRecordingCount = makeLabel(60, 16);
  lblRecordingCount->SetName("lblRecordingCount");
  lblRecordingError = makeLabel(76, 16);
  lblRecordingError->SetName("lblRecordingError");
  lblRecordingError->OnDblClick = [this](plat::TObject* s) { lblRecordingErrorDblClick(s); };
  // The four report lines start hidden, so a page shown before there is anything to report has
  // just its title, the interval and the button.
  for (auto* l : {lblRecordingStart, lblHWRead, lblRecordingCount, lblRecordingError}) l->SetVisible(false);

  lblMinimumRecordingPeriod = new plat::TLabel(this);
  lblMinimumRecordingPeriod->SetName("lblMinimumRecordingPeriod");
  lblMinimumRecordingPeriod->SetParent(tsSurveillance);
  lblMinimumRecordingPeriod->AutoSize = false;
  lblMinimumRecordingPeriod->Alignment = plat::taRightJustify;
  lblMinimumRecordingPeriod->SetCaption("Minimum recording\ninterval (in secs.) :");
  lblMinimumRecordingPeriod->SetBounds(0, 96, 110, 30);
  spinRecordingPeriod = new plat::TSpinEdit(this);
  spinRecordingPeriod->SetName("spinRecordingPeriod");
  spinRecordingPeriod->SetParent(tsSurveillance);
  spinRecordingPeriod->SetBounds(118, 100, 50, 22);
  // Set before OnChange is attached, so this starting value does not go to the controller through
  // spinRecordingPeriodChange.
  spinRecordingPeriod->SetValue(1);
  spinRecordingPeriod->OnChange = [this](plat::TObject* s) { spinRecordingPeriodChange(s); };

  btnStopRecording = new plat::TButton(this);
  btnStopRecording->SetName("btnStopRecording");
  btnStopRecording->SetParent(tsSurveillance);
  btnStopRecording->SetCaption("Stop recording");
  btnStopRecording->SetBounds(304, 98, 100, 25);
  // 304 + 100 = 404, the page's initial width: the right anchor keeps the button flush with that
  // edge while the interval pair is centred separately.
  btnStopRecording->SetAnchors(plat::akRight | plat::akTop);
  btnStopRecording->OnClick = [this](plat::TObject* s) { btnStopRecordingClick(s); };
  tsSurveillanceResize(tsSurveillance);
}

void TFrmQMMain::tsSurveillanceResize(plat::TObject*) {
  // The interval and its label stay centred under the title, whatever the page's width.
  const int pair = spinRecordingPeriod->Width() + lblMinimumRecordingPeriod->Width() + 8;
  // With the initial sizes the pair is 50 + 110 + 8 = 168 wide, so x = 0 + 202 - 84 = 118: the
  // label starts at 118, the field at 236 and ends at 286, left of the button at 304. Halves are
  // rounded away from zero, so a width of 405 gives 118.5 and x = 119.
  const int x = lblRecording->Left() +
                static_cast<int>(std::lround(lblRecording->Width() / 2.0 - pair / 2.0));
  lblMinimumRecordingPeriod->SetBounds(x, lblMinimumRecordingPeriod->Top(), lblMinimumRecordingPeriod->Width(),
                                       lblMinimumRecordingPeriod->Height());
  spinRecordingPeriod->SetBounds(x + lblMinimumRecordingPeriod->Width() + 8, spinRecordingPeriod->Top(),
                                 spinRecordingPeriod->Width(), spinRecordingPeriod->Height());
}

// A value below the field's minimum is written back as the minimum before the controller hears of
// it, so field and controller agree. If SetValue raises OnChange again, the nested call finds the
// minimum and does not write a second time.
void TFrmQMMain::spinRecordingPeriodChange(plat::TObject*) {
  int value = spinRecordingPeriod->Value();
  if (value < spinRecordingPeriod->MinValue) {
    value = spinRecordingPeriod->MinValue;
    spinRecordingPeriod->SetValue(value);
  }
  // Without a controller the new interval stays in the field alone; nothing here sends it later.
  if (fControl) fControl->SetMinRecordingPeriod(value);
}

void TFrmQMMain::lblHWReadDblClick(plat::TObject*) {
  if (fControl) fControl->TestRecordingCommunications();
}

// Lets the operator dismiss the error text; only the caption is emptied, the recording is not
// touched.
void TFrmQMMain::lblRecordingErrorDblClick(plat::TObject*) { SetRunTimeCaption(lblRecordingError, {}); }

// The page's button does what the menu item "Surveillance mode" does.
void TFrmQMMain::btnStopRecordingClick(plat::TObject* Sender) { mnuSurveillanceClick(Sender); }
