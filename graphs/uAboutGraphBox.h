#pragma once
// The graph windows' about box: the product, the program's version and two lines about the graphs.
// Not modal; owned by the graph window that opened it. Main thread.

#include "core/base/QMUtils.h"
#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/StdCtrls.h"

class TlxLangLinked;

class TAboutGraphBox : public plat::TForm {
 public:
  static constexpr int kClientWidth = 298;
  static constexpr int kClientHeight = 213;

  // Reads the program file's version: the label Version shows "%d.%d.%d build %d".
  explicit TAboutGraphBox(plat::TComponent* AOwner);
  ~TAboutGraphBox() override;

  plat::TPanel* Panel1;
  plat::TLabel* ProductName;
  plat::TLabel* Version;
  plat::TLabel* Comments;
  plat::TLabel* Copyright;
  plat::TButton* OKButton;
  TlxLangLinked* lxLang;
  TrsFileVersion* fFileVersion;
};
QM_DECLARE_TYPEINFO(TAboutGraphBox);
