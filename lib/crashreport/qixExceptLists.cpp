// Lists kept in settings texts (additional fields and attachments, plugins, assistant
// definitions), the field and attachment lists themselves, and the form cache of assistants.

#include "lib/crashreport/qixExcept.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixWindowSide.h"

namespace qix {

// ---- TIQEFields ---------------------------------------------------------------------------------

namespace {
// Holds a field list's lock (and its exception's update mode) for one operation.
struct FieldsGuard {
  // Methods of the list call each other while they hold a guard (SetContent calls FindItem, Delete
  // and Insert), so the same thread takes the lock and begins the exception's update several
  // times, and each guard undoes one level.
  explicit FieldsGuard(TIQEFields& f) : fields(f) { fields.Lock(); }
  ~FieldsGuard() { fields.Unlock(); }
  FieldsGuard(const FieldsGuard&) = delete;
  FieldsGuard& operator=(const FieldsGuard&) = delete;
  TIQEFields& fields;
};
}  // namespace

// The order matters: the exception's update begins before the list is locked, and Unlock ends it
// only after the list's lock has been let go.
void TIQEFields::Lock() {
  if (IQEException* ex = excParent_.load()) ex->BeginUpdate();
  section_.lock();
}

void TIQEFields::Unlock() {
  section_.unlock();
  if (IQEException* ex = excParent_.load()) ex->EndUpdate();
}

// Stored without the list's lock, because Lock and Unlock read the pointer while they do not hold
// it; the atomic load and store make that possible.
void TIQEFields::SetExcParent(IQEException* parent) { excParent_.store(parent); }

int TIQEFields::GetItemCount() {
  FieldsGuard lock(*this);
  return int(items_.size());
}

// An index out of range gives an empty text rather than an error.
WideString TIQEFields::GetItem(int index) {
  FieldsGuard lock(*this);
  return index >= 0 && size_t(index) < items_.size() ? items_[size_t(index)].first : WideString();
}

void TIQEFields::SetItem(int index, std::u16string_view name) {
  FieldsGuard lock(*this);
  // The comparison is exact, so a name that differs only in spelling is still written; an equal
  // name returns before Modified and causes no write to the settings.
  if (index < 0 || size_t(index) >= items_.size() || items_[size_t(index)].first == name) return;
  items_[size_t(index)].first = WideString(name);
  Modified();
}

// EqualText decides the match and the first one wins. The index holds only as long as the list
// does not change, so callers that go on to use it keep their own guard around this call.
int TIQEFields::FindItem(std::u16string_view item) {
  FieldsGuard lock(*this);
  for (size_t i = 0; i < items_.size(); ++i)
    if (EqualText(items_[i].first, item)) return int(i);
  return -1;
}

// SetContent and Insert store no blank value, so an empty result means that there is no such item.
WideString TIQEFields::GetContent(std::u16string_view item) {
  FieldsGuard lock(*this);
  int i = FindItem(item);
  return i < 0 ? WideString() : items_[size_t(i)].second;
}

void TIQEFields::SetContent(std::u16string_view item, std::u16string_view value) {
  FieldsGuard lock(*this);
  // Until AcceptData was called, a write is dropped without a word, and so is the deletion that a
  // blank value asks for. Code that fills a new list therefore calls AcceptData first.
  if (!acceptData_) return;
  const WideString v = TrimmedText(value);
  // A value that is blank after trimming removes the item; for an unknown item nothing happens.
  if (v.empty()) {
    Delete(item);
    return;
  }
  const int i = FindItem(item);
  if (i < 0) {
    // An add index of 1 or more is the place for new items, otherwise they go to the end. With A,
    // B, C and add index 1, a new D gives A, D, B, C and Insert moves the add index to 2, so a
    // following E lands after D and new items keep their order.
    Insert(addIndex_ >= 1 ? addIndex_ : int(items_.size()), item, v);
    return;
  }
  auto& entry = items_[size_t(i)];
  // Nothing changed, neither the spelling of the name nor the value: the exception is not marked
  // as modified and the settings text is not rebuilt.
  if (entry.first == item && entry.second == v) return;
  entry = {WideString(item), v};
  Modified();
}

void TIQEFields::Insert(int index, std::u16string_view item, std::u16string_view content) {
  FieldsGuard lock(*this);
  const WideString v = TrimmedText(content);
  if (v.empty() || !acceptData_) return;
  // Out-of-range positions are pulled to the nearest end, so the iterator below is valid for each
  // index a caller passes.
  index = std::clamp(index, 0, int(items_.size()));
  const int existing = FindItem(item);
  if (existing >= 0) {
    if (existing == index && items_[size_t(existing)].second == v) return;
    // An item occurs once, so an existing one is moved. The index counts in the list before the
    // removal: inserting A at 2 into A, B, C removes A, lowers the index to 1 and gives B, A, C.
    // DeleteLocked does not call Modified, so the parents hear of the move once, with the list
    // complete.
    DeleteLocked(existing);
    if (existing < index) --index;
  }
  items_.insert(items_.begin() + index, {WideString(item), v});
  // An entry placed at or before the add index pushes it on by one; 0 or less means that none is
  // set and stays as it is.
  if (addIndex_ > 0 && addIndex_ >= index) ++addIndex_;
  Modified();
}

// The caller holds the lock and has checked the index. A removal in front of the add index moves
// it back by one, so it keeps pointing at the same neighbour.
void TIQEFields::DeleteLocked(int index) {
  items_.erase(items_.begin() + index);
  if (addIndex_ > 0 && index < addIndex_) --addIndex_;
}

void TIQEFields::Delete(int index) {
  FieldsGuard lock(*this);
  if (index < 0 || size_t(index) >= items_.size()) return;
  DeleteLocked(index);
  Modified();
}

void TIQEFields::Delete(std::u16string_view item) {
  FieldsGuard lock(*this);
  // FindItem's -1 for an unknown item is turned away by the range check of the overload with an
  // index.
  Delete(FindItem(item));
}

std::shared_ptr<IQEFields> TIQEFields::Clone() {
  FieldsGuard lock(*this);
  auto copy = std::make_shared<TIQEFields>();
  // The copy has to accept data before it is filled, or SetContent would drop each item. Neither
  // parent nor the add index is handed over, so changes to the copy do not reach the settings or
  // the exception.
  copy->AcceptData();
  for (const auto& [item, content] : items_) copy->SetContent(item, content);
  return copy;
}

void TIQEFields::SetAddIndex(int addIndex) {
  FieldsGuard lock(*this);
  addIndex_ = addIndex;
}

void TIQEFields::SetMesParent(TIQESettings* parent) {
  FieldsGuard lock(*this);
  mesParent_ = parent;
}

// Called with the lock held: the parent's "AddFields" mirrors the list.
void TIQEFields::Modified() {
  // The exception is marked even when no settings parent is set; the two parents are independent.
  if (IQEException* ex = excParent_.load()) ex->SetModified();
  if (!mesParent_) return;
  WideString text;
  for (size_t i = 0; i < items_.size(); ++i)
    text += (i ? u"|" : u"") + items_[i].first + u"=" + items_[i].second;
  // The text has the form that GetAdditionalFields reads, such as "user=ann|role=admin".
  // SetPropStr takes the settings lock inside the list's lock, so code that holds the settings
  // lock must not call into a field list.
  mesParent_->SetPropStr("AddFields", text);
}

// ---- TIQEAttachments ----------------------------------------------------------------------------

int TIQEAttachments::GetItemCount() {
  std::lock_guard lock(section_);
  return int(items_.size());
}

bool TIQEAttachments::GetItem(int index, WideString& originalFile, WideString& sendAsFileName, WideString& zipFile,
                              WideString& fieldName) {
  std::lock_guard lock(section_);
  // On a bad index the four output texts keep what they held.
  if (index < 0 || size_t(index) >= items_.size()) return false;
  const Item& it = items_[size_t(index)];
  originalFile = it.orgFile;
  sendAsFileName = it.sendAs;
  zipFile = it.zip;
  fieldName = it.field;
  return true;
}

void TIQEAttachments::Add(std::u16string_view originalFile, std::u16string_view sendAsFileName,
                          std::u16string_view zipFile, std::u16string_view fieldName) {
  // Only the original file is required; the send name and the field name are derived when empty.
  // The same file may be added twice, as no search for duplicates is made.
  if (originalFile.empty()) return;
  Item it{WideString(originalFile), WideString(sendAsFileName), WideString(zipFile), WideString(fieldName)};
  if (it.sendAs.empty()) it.sendAs = PathFileName(it.orgFile);
  if (it.field.empty()) {
    // The field name is the send name up to its last dot: "trace.log" gives "trace", "logs.tar.gz"
    // gives "logs.tar".
    const size_t dot = it.sendAs.rfind(u'.');
    it.field = dot == WideString::npos ? it.sendAs : it.sendAs.substr(0, dot);
  }
  {
    // The block ends the lock before Modified, which takes the same lock again.
    std::lock_guard lock(section_);
    items_.push_back(std::move(it));
  }
  Modified();
}

bool TIQEAttachments::Delete(std::u16string_view originalFile) {
  {
    std::lock_guard lock(section_);
    // Only the first entry for this file goes; a second one for the same file needs another call.
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return EqualText(i.orgFile, originalFile); });
    if (it == items_.end()) return false;
    items_.erase(it);
  }
  Modified();
  return true;
}

void TIQEAttachments::Clear() {
  {
    std::lock_guard lock(section_);
    // An empty list returns early, so the settings are not written for nothing.
    if (items_.empty()) return;
    items_.clear();
  }
  Modified();
}

std::shared_ptr<IQEAttachments> TIQEAttachments::Clone() {
  std::lock_guard lock(section_);
  auto copy = std::make_shared<TIQEAttachments>();
  // The entries are copied directly and not through Add, as their names are already filled in. The
  // parent stays behind, so the copy can be changed without touching the settings.
  copy->items_ = items_;
  return copy;
}

void TIQEAttachments::SetParent(TIQESettings* parent) {
  std::lock_guard lock(section_);
  parent_ = parent;
}

// Called after the lock is released: the parent's "AddAttachs" mirrors the list.
void TIQEAttachments::Modified() {
  TIQESettings* parent;
  WideString text;
  {
    std::lock_guard lock(section_);
    // Parent and text are taken under one lock and used after it, so the settings lock is not
    // requested while this list is locked. An entry without a zip file reads
    // "/tmp/a.log>a.log>>a"; the empty part stays so that the field remains the fourth.
    parent = parent_;
    for (size_t i = 0; i < items_.size(); ++i) {
      const Item& it = items_[i];
      text += (i ? u"|" : u"") + it.orgFile + u">" + it.sendAs + u">" + it.zip + u">" + it.field;
    }
  }
  if (parent) parent->SetPropStr("AddAttachs", text);
}

std::shared_ptr<IQEAttachments> CreateAttachmentList() { return std::make_shared<TIQEAttachments>(); }

// ---- Lists of TIQESettings ----------------------------------------------------------------------

std::shared_ptr<IQEAttachments> TIQESettings::GetAdditionalAttachments() {
  // Made on first use. The entries are added before SetParent, since each Add calls Modified and
  // would otherwise write a half-read list back over the text being read. The text comes through
  // GetPropStr, so report variables in it are already expanded.
  if (!FAddAttachs) {
    FAddAttachs = std::make_shared<TIQEAttachments>();
    const WideString text = GetPropStr("AddAttachs");
    for (int n = 1, count = ItemCount(text, u'|'); n <= count; ++n) {
      const WideString item = ItemAt(text, n, u'|');
      FAddAttachs->Add(ItemAt(item, 1, u'>'), ItemAt(item, 2, u'>'), ItemAt(item, 3, u'>'), ItemAt(item, 4, u'>'));
    }
    FAddAttachs->SetParent(this);
  }
  return FAddAttachs;
}

std::shared_ptr<IQEFields> TIQESettings::GetAdditionalFields() {
  if (!FAddFields) {
    FAddFields = std::make_shared<TIQEFields>();
    // Needed before the loop, as SetContent ignores values until then; the parent is set last for
    // the same reason as with the attachments.
    FAddFields->AcceptData();
    const WideString text = GetPropStr("AddFields");
    for (int n = 1, count = ItemCount(text, u'|'); n <= count; ++n) {
      const WideString item = ItemAt(text, n, u'|');
      FAddFields->SetContent(ItemAt(item, 1, u'='), ItemAt(item, 2, u'='));
    }
    FAddFields->SetMesParent(this);
  }
  return FAddFields;
}

bool TIQESettings::GetPluginEnabled(std::u16string_view plugin) {
  return TextInList(plugin, GetPropStr("Plugins"), u'|');
}

void TIQESettings::SetPluginEnabled(std::u16string_view plugin, bool value) {
  WideString text = GetPropStr("Plugins");
  // The plugin is already in the wanted state, so nothing is written.
  if (TextInList(plugin, text, u'|') == value) return;
  if (value) {
    text = text.empty() ? WideString(plugin) : text + u"|" + WideString(plugin);
  } else {
    // The outer bars let the name match as a whole part at either end: removing b from "a|b" goes
    // through "|a|b|" and "|a|" to "a". If the last plugin goes, a single "|" is left, too short
    // to strip, and the list becomes empty.
    text = u"|" + text + u"|";
    ReplaceText(text, u"|" + WideString(plugin) + u"|", u"|", true);
    text = text.size() >= 2 ? text.substr(1, text.size() - 2) : WideString();
  }
  SetPropStr("Plugins", text);
}

std::shared_ptr<INVAssistant> TIQESettings::GetAssistant(std::u16string_view name) {
  WideString definition;
  // The definitions are numbered from 1 without gaps: the first empty one ends the search with
  // null, and later numbers are not looked at.
  for (int n = 1;; ++n) {
    definition = GetPropStr("Assistant" + IntToDecText(n));
    if (definition.empty()) return nullptr;
    if (EqualText(ItemAt(definition, 1, u'|'), name)) break;
  }
  // Without a wanted screenshot, or with a depth of 0, the screenshot form is taken out before the
  // forms are counted.
  if ((!ScreenShotWanted() || GetPropInt("ScrShotDepth") == 0) && TextInList(u"ScrShotForm", definition, u'|')) {
    definition = u"|" + definition + u"|";
    ReplaceText(definition, u"|ScrShotForm|", u"|");
    CleanDelimitedList(definition, u'|');
  }
  std::vector<WideString> forms;
  // Part 1 is the name compared above, part 2 goes to the window side by itself, and the forms
  // start at part 3.
  for (int n = 3, count = ItemCount(definition, u'|'); n <= count; ++n) forms.push_back(ItemAt(definition, n, u'|'));
  auto assistant = WindowSide().GetAssistant(FModule, ItemAt(definition, 2, u'|'), forms, AttachedException());
  if (assistant) ReadFormCache(assistant);
  return assistant;
}

// ---- Form cache ---------------------------------------------------------------------------------

void TIQESettings::FillFormCache(const std::shared_ptr<INVAssistant>& assistant) {
  if (!assistant) return;
  // The cache is kept between assistants and has no settings parent, so what the user typed is not
  // written to the settings.
  if (!FFormCache) {
    FFormCache = std::make_shared<TIQEFields>();
    FFormCache->AcceptData();
  }
  for (int f = 0; f < assistant->FormCount(); ++f) {
    auto form = assistant->FormAt(f);
    // Only forms closed with OK are remembered; input of a cancelled form is not kept.
    if (!form || form->ModalResult() != nvmOk) continue;
    for (int i = 0; i < form->FormItemCount(); ++i) {
      auto item = form->Item(i);
      if (auto edit = std::dynamic_pointer_cast<INVEdit>(item))
        FFormCache->SetContent(edit->Name(), edit->Text());
      else if (auto check = std::dynamic_pointer_cast<INVCheckBox>(item))
        FFormCache->SetContent(check->Name(), BoolToSign(check->Checked()));
    }
  }
}

void TIQESettings::ReadFormCache(const std::shared_ptr<INVAssistant>& assistant) {
  if (!assistant || !FFormCache) return;
  for (int f = 0; f < assistant->FormCount(); ++f) {
    auto form = assistant->FormAt(f);
    if (!form) continue;
    int found = 0, missing = 0;
    for (int i = 0; i < form->FormItemCount(); ++i) {
      auto item = form->Item(i);
      auto edit = std::dynamic_pointer_cast<INVEdit>(item);
      auto check = std::dynamic_pointer_cast<INVCheckBox>(item);
      // Other controls hold no input and count neither as found nor as missing.
      if (!edit && !check) continue;
      if (FFormCache->FindItem(item->Name()) < 0) {
        ++missing;
        continue;
      }
      ++found;
      const WideString value = FFormCache->GetContent(item->Name());
      if (edit) edit->PutText(value);
      else check->PutChecked(value == u"+");
    }
    auto next = form->ContinueButton();
    // The continue button gets the focus only when each edit and check box of the form was filled
    // from the cache and there was at least one. With one of two missing, the focus stays where
    // the form puts it.
    if (found > 0 && missing == 0 && next && next->Enabled()) form->PutActiveControl(next->Name());
  }
}

}  // namespace qix
