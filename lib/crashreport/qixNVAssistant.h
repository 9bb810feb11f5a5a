#pragma once
// Assistants: small wizards of forms that ask the user for contact data, details and the
// screenshot before a report is sent, saved or printed. The windows build them; the reporter's
// settings keep what the user entered in one assistant (the form cache) and put it back into the
// next. These are the parts of the assistant, form and item interfaces that the form cache reads;
// the assistant windows implement them and add the rest.
//
// An assistant and its forms are used by the thread that shows them; nothing here locks.

#include <memory>
#include <string>

namespace qix {

// How a form or an assistant ended; nvmInvalid until a form has ended.
enum TNVModalResult { nvmInvalid, nvmOk, nvmSkip, nvmCancel };

class INVItem {
 public:
  virtual ~INVItem() = default;
  virtual std::u16string Name() const = 0;
  virtual bool Enabled() const = 0;
  // Where the item's input goes in the bug report (a header field or a section); empty: nowhere.
  virtual std::u16string OutputName() const { return {}; }
};

class INVButton : public virtual INVItem {};

class INVEdit : public virtual INVItem {
 public:
  virtual std::u16string Text() = 0;
  virtual void PutText(const std::u16string& value) = 0;
  // The input is a section of its own (otOwnSection) rather than a header field.
  virtual bool OutputOwnSection() const { return false; }
  virtual int Lines() const { return 1; }
};

class INVCheckBox : public virtual INVItem {
 public:
  virtual bool Checked() const = 0;
  virtual void PutChecked(bool value) = 0;
};

class INVForm {
 public:
  virtual ~INVForm() = default;
  virtual std::u16string Name() const = 0;
  virtual int FormItemCount() const = 0;
  // nullptr outside 0 .. count - 1; items 0, 1, 2 are the continue, skip and cancel buttons.
  virtual std::shared_ptr<INVItem> Item(int index) const = 0;
  virtual std::shared_ptr<INVButton> ContinueButton() const = 0;
  virtual TNVModalResult ModalResult() const = 0;
  virtual std::u16string ActiveControl() const = 0;
  virtual void PutActiveControl(const std::u16string& itemName) = 0;
};

class INVAssistant {
 public:
  virtual ~INVAssistant() = default;
  virtual std::u16string Title() const = 0;
  virtual int FormCount() const = 0;
  // nullptr outside 0 .. count - 1.
  virtual std::shared_ptr<INVForm> FormAt(int index) const = 0;
};

}  // namespace qix
