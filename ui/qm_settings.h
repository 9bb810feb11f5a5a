#pragma once
// The scan-frequency dialog: how often voltage scans and ohmic scans run and whether scanning starts
// with the program. Not modal; at most one open (the opener keeps the reference, cleared through
// OnFreed when the dialog goes); OK changes the controller's schedule at once and rewrites the
// settings file. Main thread.

#include <functional>
#include <vector>

#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/StdCtrls.h"

class TlxLangLinked;
class TQMControl;

// Radio buttons in a box, one of which (or none) is chosen: one button per item of Items, under one
// another in the items' order. A language gives the items through the published list "Items".
class TQmRadioGroup : public plat::TGroupBox {
 public:
  explicit TQmRadioGroup(plat::TComponent* AOwner);
  plat::TControlStrings& Items() { return fItemTexts; }
  plat::TStrings* ItemsList() const { return const_cast<plat::TControlStrings*>(&fItemTexts); }
  void SetItemsList(plat::TStrings* aList);
  int Count() const { return static_cast<int>(fItems.size()); }
  plat::TRadioButton* Item(int aIndex) const { return fItems.at(static_cast<size_t>(aIndex)); }
  // The checked item; -1 when none.
  int ItemIndex() const;
  // -1 or an index outside the items: none checked.
  void SetItemIndex(int aIndex);

 private:
  // The buttons follow the items: captions rewritten in place, buttons added or removed at the end.
  void ItemsChanged();
  plat::TControlStrings fItemTexts;
  std::vector<plat::TRadioButton*> fItems;
};
QM_DECLARE_TYPEINFO(TQmRadioGroup);

class TFrm_qmsettings : public plat::TForm {
 public:
  static constexpr int kClientWidth = 385;
  static constexpr int kClientHeight = 241;
  // The hours of the items.
  static constexpr int kVoltageHours[3] = {0, 1, 6};
  static constexpr int kOhmicHours[2] = {12, 24};

  TFrm_qmsettings(plat::TComponent* AOwner, TQMControl& aControl);
  ~TFrm_qmsettings() override;

  plat::TCheckBox* CheckBox_autostart;
  TQmRadioGroup* RadioGroup_voltage;
  TQmRadioGroup* RadioGroup_resistance;
  plat::TButton* BtnOk;
  plat::TButton* BtnCancel;
  plat::TStatusBar* StatusBar1;
  TlxLangLinked* lxLang1;

  // Told when the dialog is being destroyed (the opener forgets it).
  std::function<void()> OnFreed;

  void FormShow(plat::TObject* Sender);
  void BtnOkClick(plat::TObject* Sender);
  void BtnCancelClick(plat::TObject* Sender);
  void FormClose(plat::TObject* Sender, plat::TCloseAction& Action);
  void FormDestroy(plat::TObject* Sender);

 private:
  void ApplyTexts();
  TQMControl& fControl;
};
QM_DECLARE_TYPEINFO(TFrm_qmsettings);
