// The function listing of bug reports: the analysed function's areas in address order with
// labels, case and exception tables, separators, source lines and comments, the crash instruction
// marked, and a window of lines around it.

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/qixDisAsmText.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixTools.h"

namespace qix {

namespace {

const char* const kSeparator = "; ---------------------------------------------------------";
const char* const kInternalError = "Internal error in ParseFunction while composing the disassembling string...  :-(";

std::string Hex(uintptr_t v) { return CardToHex(v); }

// Only ever lengthens: a string already at or past the width comes back uncut, so callers that
// need a gap after it must add their own blank.
std::string Padded(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// The name of an exception class reference: here a C++ type_info, whose second word points to
// the mangled name. Empty when it cannot be read.
std::string ClassNameOfReference(uintptr_t ref, TDisAsmMode mode) {
  if (ref == 0) return {};
  uintptr_t namePtr = 0;
  // The first word of a type_info is its vtable pointer, so the name pointer lies one pointer size
  // further on.
  const size_t ptr = mode == dmX64 ? 8 : 4;
  if (!GuardedRead(reinterpret_cast<const void*>(ref + ptr), &namePtr, ptr)) return {};
  std::string name = GuardedCString(namePtr, 200);
  // A result of 200 characters means the limit was hit, so it is treated as no name, as is text
  // with characters outside letters, digits and underscore.
  if (name.empty() || name.size() >= 200) return {};
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return {};
  // type_info holds a bare type encoding such as St9bad_alloc. The _Z prefix turns it into a full
  // mangled symbol for the demangler; if that fails, the bare encoding is returned.
  std::string mangled = "_Z" + name, unit;
  if (DemangleName(mangled, unit)) return unit.empty() ? mangled : unit + "::" + mangled;
  return name;
}

// Walks the areas up to twice with the same Emit code. The counting pass renders nothing and only
// finds how many leading lines can be skipped; the output pass then formats just the lines near
// the crash. Both passes must call Line equally often up to the crash line, or skip_ would point
// at the wrong line.
class TListing {
 public:
  TListing(const TFunctionInfo& info, TDisAsmMode mode, uintptr_t crash, int limit, bool formatted,
           std::string header, int lineWidth, std::vector<size_t> order)
      : info_(info), mode_(mode), crash_(crash), limit_(limit), formatted_(formatted), header_(std::move(header)),
        lineWidth_(lineWidth), order_(std::move(order)) {}

  // One pass; the counting pass sets skip_, the output pass fills out_.
  void Emit(bool counting);
  std::string& out() { return out_; }

 private:
  size_t AddrColumn() const { return mode_ == dmX64 ? 17 : 9; }  // the 10th (18th) character
  void Line(uintptr_t address, std::string text, bool withAddress, bool withLineLookup);
  void AddressOnly(uintptr_t address) { Line(address, {}, true, false); }
  void FlushPending();
  // The output pass writes from line skip_ on; the lines after the crash line always.
  bool Visible() const { return !counting_ && (!crashAhead_ || counter_ >= skip_); }
  // The counting pass is done as soon as the crash line has gone by, since skip_ is settled then.
  // The output pass goes on for limit_ more lines.
  bool WindowFull() const { return !crashAhead_ && (counting_ || (limit_ > 0 && counter_ >= limit_)); }
  bool InsideWindow() const { return !(crashAhead_ == false && limit_ > 0 && counter_ >= limit_); }
  bool IsAreaStart(uintptr_t a) const {
    for (const TCodeArea& area : info_.CodeAreas)
      if (area.AreaBegin == a && !area.CaseBlock && !area.OnExceptBlock) return true;
    return false;
  }
  std::string LabelOf(uintptr_t a) const { return a == info_.EntryPoint ? header_ : "loc_" + Hex(a); }

  // Held by reference, so the function info must outlive the listing.
  const TFunctionInfo& info_;
  TDisAsmMode mode_;
  uintptr_t crash_;
  int limit_;
  bool formatted_;
  std::string header_;
  int lineWidth_;
  std::vector<size_t> order_;
  std::string out_;
  int skip_ = 0;
  // per pass
  bool counting_ = false;
  // Lines since the start of the pass, hidden ones included; restarts at 0 on the crash line and
  // from then on counts the lines after it.
  int counter_ = 0;
  bool crashAhead_ = true;
  // Code has been listed since the last spacer line, so one is still owed before the next label or
  // table.
  bool pending_ = false;
  // Code has been listed since the last separator; a table that follows then gets a separator in
  // front.
  bool separators_ = false;
  uintptr_t lastStart_ = 0;  // start of the last instruction listed
  uintptr_t areaStart_ = 0;
  int curLine_ = 0;
  // Address range covered by the last line lookup. It starts out empty (begin above end), which
  // forces a lookup for the first instruction shown.
  uintptr_t rangeBegin_ = 1, rangeEnd_ = 0;
  bool stopped_ = false;
};

void TListing::Line(uintptr_t address, std::string text, bool withAddress, bool withLineLookup) {
  if (Visible()) {
    if (withAddress) {
      text = text.empty() ? DisAsmAddress(address, mode_) : DisAsmAddress(address, mode_) + " " + text;
    } else if (crash_ && address == crash_ && text.size() > AddrColumn()) {
      text[AddrColumn()] = '>';
    }
    if (lineWidth_ > 0) {
      bool changed = false;
      // Addresses within the last range belong to the same source line, so the hook is asked again
      // only after leaving it.
      if (withLineLookup && !(address >= rangeBegin_ && address <= rangeEnd_)) {
        int line = 0;
        uintptr_t rb = 0, re = 0;
        if (TFunctionStartLine hook = FunctionStartLineHook(); hook && hook(address, line, rb, re) && line > 0) {
          rangeBegin_ = rb;
          rangeEnd_ = re;
          if (line != curLine_) {
            curLine_ = line;
            changed = true;
          }
        }
      }
      const size_t col = AddrColumn();
      if (changed) {
        std::string number = std::to_string(curLine_);
        if (number.size() < size_t(lineWidth_)) number.insert(0, size_t(lineWidth_) - number.size(), '0');
        if (text.size() < col + 1)
          text += " " + number;
        else
          text.insert(col, number + " ");
      } else if (text.size() >= col + 1) {
        text.insert(col, size_t(lineWidth_) + 1, ' ');
      }
    }
    out_ += text;
    out_ += "\r\n";
  }
  // Without a limit nothing is counted and crashAhead_ stays true; with skip_ at 0 every line is
  // visible and the whole function is listed.
  if (limit_ <= 0) return;
  ++counter_;
  if (crashAhead_ && address >= crash_) {
    // Up to a fifth more than the limit is tolerated before the crash, so a short lead-in is not
    // cut for a few lines. With a limit of 50, 60 lines stay whole and the 61st triggers the cut.
    if (counter_ > limit_ * 12 / 10) {
      if (counting_) {
        skip_ = std::max(0, counter_ - limit_ - 2);
      } else {
        // Keep the last limit + 1 lines.
        size_t pos = out_.size() >= 2 ? out_.size() - 2 : 0;  // before the final CR LF
        int kept = 0;
        // Steps back over one line break per kept line. Finding limit_ + 1 of them leaves pos on
        // the break just before the first kept line; running out of breaks keeps everything.
        while (kept < limit_ + 1) {
          const size_t crlf = pos == 0 ? std::string::npos : out_.rfind("\r\n", pos - 1);
          if (crlf == std::string::npos) {
            pos = 0;
            break;
          }
          pos = crlf;
          ++kept;
        }
        const size_t from = kept == limit_ + 1 && pos != 0 ? pos + 2 : 0;
        out_ = "[...]\r\n" + out_.substr(from);
      }
    }
    counter_ = 0;
    crashAhead_ = false;
  }
}

void TListing::FlushPending() {
  if (!pending_) return;
  pending_ = false;
  // The spacer repeats an address already listed rather than the next one, so it cannot pass for
  // the crash line in Line. The area start serves only when no instruction has been listed yet.
  AddressOnly(lastStart_ ? lastStart_ : areaStart_);
}

void TListing::Emit(bool counting) {
  // All per-pass state is reset here except skip_, which carries the counting pass's result into
  // the output pass.
  counting_ = counting;
  counter_ = 0;
  crashAhead_ = true;
  pending_ = false;
  separators_ = false;
  lastStart_ = 0;
  curLine_ = 0;
  rangeBegin_ = 1;
  rangeEnd_ = 0;
  stopped_ = false;
  if (!counting) out_.clear();
  const auto& areas = info_.CodeAreas;
  for (size_t k = 0; k < order_.size() && !stopped_; ++k) {
    const TCodeArea& area = areas[order_[k]];
    areaStart_ = area.AreaBegin;
    uintptr_t lastEnd = area.AreaBegin;  // end of the last instruction decoded in this area
    // 1. Label.
    if (area.AreaBegin == info_.EntryPoint || (formatted_ && area.CalledFrom && !area.CaseBlock && !area.OnExceptBlock)) {
      FlushPending();
      std::string label = LabelOf(area.AreaBegin) + ":";
      if (area.AreaBegin == info_.EntryPoint) label = Padded(label, 31) + "  ; function entry point";
      Line(area.AreaBegin, label, true, false);
    }
    if (area.CaseBlock || area.OnExceptBlock) {
      if (formatted_) {
        FlushPending();
        if (separators_) {
          Line(lastStart_, kSeparator, true, false);
          AddressOnly(lastStart_);
        }
      }
      if (area.CaseBlock) {
        // 2. Case table.
        for (uintptr_t a = area.AreaBegin; a + 4 <= area.AreaEnd + 1; a += 4) {
          if (WindowFull()) break;
          uint32_t v = 0;
          GuardedRead(reinterpret_cast<const void*>(a), &v, 4);
          std::string text = "  dd loc_" + Hex(v);
          if (a == area.AreaBegin) text = Padded(text, 31) + "  ; case jump table";
          Line(a, text, true, false);
          lastEnd = a + 4;
        }
      } else {
        // 3. Exception-class table.
        uint32_t n = 0;
        GuardedRead(reinterpret_cast<const void*>(area.AreaBegin), &n, 4);
        // The table is a 4-byte count followed by 8-byte pairs of class reference and handler. The
        // count is capped by what the area can hold: 20 bytes allow 20 / 8 = 2 pairs, whatever the
        // count says.
        const uint32_t fit = uint32_t((area.AreaEnd + 1 - area.AreaBegin) / 8);
        n = std::min(n, fit);
        size_t w = 1;
        // The name column width matters only for rendered text, so the counting pass avoids these
        // reads.
        if (!counting_) {
          for (uint32_t i = 1; i <= n; ++i) {
            uint32_t ref = 0;
            GuardedRead(reinterpret_cast<const void*>(area.AreaBegin + 8 * i - 4), &ref, 4);
            w = std::max(w, ClassNameOfReference(ref, mode_).size());
          }
        }
        for (uint32_t i = 1; i <= n; ++i) {
          if (WindowFull()) break;
          uint32_t ref = 0, handler = 0;
          const uintptr_t at = area.AreaBegin + 8 * i - 4;
          GuardedRead(reinterpret_cast<const void*>(at), &ref, 4);
          GuardedRead(reinterpret_cast<const void*>(at + 4), &handler, 4);
          std::string text;
          if (ref) {
            std::string name = ClassNameOfReference(ref, mode_);
            if (name.empty()) name = "EUnknown";
            text = "  on " + Padded(name, w) + " do";
          } else {
            // A zero reference is the catch-all branch. "  else" plus w + 2 blanks is w + 8
            // characters, as long as "  on ", the padded name and " do", so the handler labels
            // line up.
            text = "  else" + std::string(w + 2, ' ');
          }
          text += " loc_" + Hex(handler);
          Line(at, text, true, false);
          lastEnd = at + 8;
        }
      }
      if (formatted_ && InsideWindow() && !WindowFull()) {
        AddressOnly(area.AreaEnd + 1);
        Line(area.AreaEnd + 1, kSeparator, true, false);
        AddressOnly(area.AreaEnd + 1);
      }
      // The table has closed with its own separator, so the next area owes neither spacer nor
      // separator.
      pending_ = false;
      separators_ = false;
    } else {
      // 4. Code area.
      TRegisterState regs = area.Registers;
      for (uintptr_t p = area.AreaBegin; p <= area.AreaEnd;) {
        // Checked between instructions only, so spacers and separators may overrun the limit: at
        // 49 of 50, a return followed by its three extra lines ends at 53.
        if (WindowFull()) break;
        pending_ = true;
        separators_ = true;
        TDecodedInstruction ins;
        TInstructionDetail d;
        std::string text;
        // Hidden lines are decoded without formatting, but still need the instruction length, the
        // branch flags and the opcode to produce the same sequence of lines.
        if (Visible()) {
          FormatInstructionEx(reinterpret_cast<const void*>(p), text, &regs, ins, true, mode_, &d);
          if (ins.Decoded && ins.RelativeTarget && ins.TargetAddr && IsAreaStart(ins.TargetAddr)) {
            const size_t cutFrom = mode_ == dmX64 ? 19 : 11;  // the 20th (12th) character
            // Drops the operand after the mnemonic and puts the area's label in its place. In
            // 32-bit mode the label starts at index 19; a word of 8 or more characters from index
            // 11 fills that space, so one blank is added.
            const size_t blank = text.find(' ', cutFrom);
            if (blank != std::string::npos) text.resize(blank);
            text = Padded(text, mode_ == dmX64 ? 27 : 19);
            if (text.empty() || text.back() != ' ') text += ' ';
            text += LabelOf(ins.TargetAddr);
          }
        } else {
          DecodeInstruction(reinterpret_cast<const void*>(p), &regs, true, ins, nullptr, mode_, &d);
        }
        if (ins.NextAddr <= p) break;  // nothing readable: the analysis said otherwise, stop here
        lastStart_ = p;
        lastEnd = ins.NextAddr;
        // Hidden lines go through Line as well, because it does the counting and detects the crash
        // line.
        if (Visible())
          Line(p, text, false, true);
        else
          Line(p, {}, false, true);
        p = ins.NextAddr;
        if (!formatted_) continue;
        const uint8_t op = d.opcode;
        // Opcode values count only in the one-byte map: 0F C3, for instance, is MOVNTI and not a
        // return.
        const bool oneByte = d.map == 0 && !d.vex;
        const bool ret = oneByte && (op == 0xC2 || op == 0xC3 || op == 0xCA || op == 0xCB || op == 0xCF);
        // The last instruction of the listing gets no spacer or separator after it.
        const bool more = p <= area.AreaEnd || k + 1 < order_.size();
        if ((ins.IsCall || ins.IsJump || ret) && more) {
          AddressOnly(ins.StartAddr);
          const int reg = (d.modRm >> 3) & 7;
          // Opcode FF is a jump only for reg field 4 or 5: ModRM 25 (hex) gives 4, an indirect
          // jump, while 15 gives 2, a call. Control never falls through these jumps or a return,
          // so a separator follows; calls and conditional jumps get just the spacer.
          const bool uncond = oneByte && (op == 0xE9 || op == 0xEA || op == 0xEB || (op == 0xFF && (reg == 4 || reg == 5)));
          // (A jump to the runtime's exception-handler routines would keep going; this runtime has none.)
          if (uncond || ret) {
            Line(ins.StartAddr, kSeparator, true, false);
            AddressOnly(ins.StartAddr);
            separators_ = false;
          }
          pending_ = false;
        }
      }
    }
    // 5. The window is full and the function goes on.
    if (!crashAhead_ && limit_ > 0 && counter_ >= limit_) {
      // A window that fills exactly at the end of the last area needs no "[...]". AreaEnd is
      // inclusive, so the area is complete once lastEnd lies beyond it.
      const bool finished = k + 1 >= order_.size() && lastEnd > area.AreaEnd;
      if (!finished) {
        if (!counting_) out_ += "[...]\r\n";
        stopped_ = true;
      }
    }
  }
}

}  // namespace

// Leaves text empty when the analysis fails; info is filled either way for the caller. A limit of
// 0 or less lists everything. With a limit and a null crash address, the very first line counts as
// the crash line, so the window starts at the top.
void DisassembleFunction(const void* code, std::string& text, const void* crashAddress, int limit, bool formatted,
                         TFunctionInfo& info, TDisAsmMode mode) {
  text.clear();
  ParseFunction(code, info, mode);
  if (!info.IsValid) return;
  const uintptr_t entry = reinterpret_cast<uintptr_t>(code);
  // Header.
  std::string name;
  TModuleHandle module = 0;
  WideString file;
  if (ModuleOfAddress(entry, module, file)) name = ProcNameOfAddress(module, entry);
  const std::string header = name.empty() ? "sub_" + Hex(entry) : "public " + name;
  // Width of the line numbers.
  int width = 0;
  if (TFunctionStartLine hook = FunctionStartLineHook()) {
    int line = 0;
    uintptr_t rb = 0, re = 0;
    // The last code byte stands in for the highest line number. If it has no line, the crash line
    // times ten leaves one digit to spare: 87 becomes 870, width 3. Width 0 turns the number
    // column off.
    if (!hook(info.EntryPoint + uintptr_t(info.CodeLen) - 1, line, rb, re) || line <= 0) {
      line = 0;
      if (hook(reinterpret_cast<uintptr_t>(crashAddress), line, rb, re) && line > 0) line *= 10;
    }
    for (int v = line; v > 0; v /= 10) ++width;
  }
  // Areas in address order; overlapping areas cannot be listed.
  std::vector<size_t> order;
  uintptr_t from = 0;
  for (size_t n = 0; n < info.CodeAreas.size(); ++n) {
    size_t best = SIZE_MAX;
    for (size_t i = 0; i < info.CodeAreas.size(); ++i) {
      const TCodeArea& a = info.CodeAreas[i];
      // Picks the lowest area starting at or after the end of the previous one. With 1000-10FF and
      // 1080-11FF (hex), the second round starts at 1100, finds nothing, and the error text
      // replaces the listing.
      if (a.AreaBegin >= from && (best == SIZE_MAX || a.AreaBegin < info.CodeAreas[best].AreaBegin)) best = i;
    }
    if (best == SIZE_MAX) {
      text = kInternalError;
      return;
    }
    order.push_back(best);
    from = info.CodeAreas[best].AreaEnd + 1;
  }
  TListing listing(info, mode, reinterpret_cast<uintptr_t>(crashAddress), limit, formatted, header, width,
                   std::move(order));
  // The counting pass must come first, as it sets skip_; without a limit there is nothing to skip.
  if (limit > 0) listing.Emit(true);
  listing.Emit(false);
  std::string& out = listing.out();
  // Every line ends in CR LF; the final pair is dropped so that the text does not end with an
  // empty line.
  if (out.size() >= 2) out.resize(out.size() - 2);
  text = std::move(out);
}

}  // namespace qix
