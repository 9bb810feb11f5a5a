/*
 * Provides small services with predictable answers and a signed session for calling a server. The
 * implementations derive from plat::TObject and from their interface. TEveryType treats each
 * direction differently, so a value that is lost or mixed up on the way shows: out and the result
 * repeat the input, or its age or count for objects, while io is changed. TCounter reports through
 * two globals that tests can read. SignedSession must log in before it posts or logs out, because
 * both sign with the number and key that Login stores.
 */
#pragma once
// Shared by the service tests: a calculator, a counter for the instance modes, an interface with
// every value type as const, var, out and result, their implementations and their proxies.

#include <atomic>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "lib/orm/KorCrypto.h"
#include "lib/orm/SQLite3/SQLite3CommonsAuth.h"
#include "lib/orm/SQLite3/SQLite3CommonsService.h"
#include "lib/orm/SQLite3/SQLite3CommonsServiceClient.h"
#include "platform/rtl/Classes.h"

namespace servicetest {

using namespace kor;

struct ICalculator {
  virtual ~ICalculator() = default;
  virtual int32_t Add(int32_t n1, int32_t n2) = 0;
  virtual double Multiply(double n1, double n2) = 0;
  virtual void Nothing() = 0;
  virtual RawUTF8 Concat(const RawUTF8& a, const RawUTF8& b) = 0;
  virtual void Swap(RawUTF8& a, RawUTF8& b) = 0;
  virtual int32_t Fail(const RawUTF8& why) = 0;
  virtual TServiceCustomAnswer Picture(int32_t size) = 0;
};
QM_DECLARE_INTERFACEINFO(ICalculator);

// Counts calls on one instance: the instance modes show in the numbers.
struct ICounter {
  virtual ~ICounter() = default;
  virtual int32_t Next() = 0;
  virtual int32_t Session() = 0;  // the caller's session number seen by the method
};
QM_DECLARE_INTERFACEINFO(ICounter);

enum class TColor : uint8_t { Red, Green, Blue };
QM_DECLARE_TYPEINFO(TColor);
using TColors = plat::TSet<TColor>;

struct TPoint3 {
  int32_t X = 0, Y = 0;
  RawUTF8 Name;
  // Compares X, Y and Name, so a field added later is included without further work.
  friend bool operator==(const TPoint3&, const TPoint3&) = default;
};
QM_DECLARE_TYPEINFO(TPoint3);

class TPerson : public plat::TPersistent {
 public:
  RawUTF8 Name;
  int32_t Age = 0;
};
QM_DECLARE_TYPEINFO(TPerson);

class TLineItem : public plat::TCollectionItem {
 public:
  RawUTF8 Label;
  int32_t Qty = 0;
};
QM_DECLARE_TYPEINFO(TLineItem);

class TLineItems : public TInterfacedCollection {
 public:
  TLineItems() : TInterfacedCollection(plat::ClassInfoFor<TLineItem>()) {}
  // Add creates the item inside the list, and the cast holds because the constructor named
  // TLineItem as the item class. The returned pointer belongs to the list.
  TLineItem* AddItem(const RawUTF8& Label, int32_t Qty) {
    auto* i = static_cast<TLineItem*>(Add());
    i->Label = Label;
    i->Qty = Qty;
    return i;
  }
};
QM_DECLARE_TYPEINFO(TLineItems);

// Every value type: the result and the out value are the const one, the var one is changed.
struct IEveryType {
  virtual ~IEveryType() = default;
  virtual bool Bool(bool in, bool& io, bool& out) = 0;
  virtual TColor Enum(TColor in, TColor& io, TColor& out) = 0;
  virtual TColors Set(TColors in, TColors& io, TColors& out) = 0;
  virtual int32_t Int(int32_t in, int32_t& io, int32_t& out) = 0;
  virtual uint32_t Card(uint32_t in, uint32_t& io, uint32_t& out) = 0;
  virtual int64_t Int64(int64_t in, int64_t& io, int64_t& out) = 0;
  virtual double Dbl(double in, double& io, double& out) = 0;
  virtual plat::TDateTime Date(plat::TDateTime in, plat::TDateTime& io, plat::TDateTime& out) = 0;
  virtual plat::TCurrency Curr(plat::TCurrency in, plat::TCurrency& io, plat::TCurrency& out) = 0;
  virtual RawUTF8 Utf8(const RawUTF8& in, RawUTF8& io, RawUTF8& out) = 0;
  virtual std::u16string Utf16(const std::u16string& in, std::u16string& io, std::u16string& out) = 0;
  virtual WideString Wide(const WideString& in, WideString& io, WideString& out) = 0;
  virtual TPoint3 Rec(const TPoint3& in, TPoint3& io, TPoint3& out) = 0;
  virtual std::vector<int32_t> Arr(const std::vector<int32_t>& in, std::vector<int32_t>& io,
                                   std::vector<int32_t>& out) = 0;
  // Objects go in as pointers and var and out as references to pointers. The result is a plain
  // number, not an object, so no ownership passes with it.
  virtual int32_t Obj(TPerson* in, TPerson*& io, TPerson*& out) = 0;
  virtual int32_t Coll(TLineItems* in, TLineItems*& io, TLineItems*& out) = 0;
};
QM_DECLARE_INTERFACEINFO(IEveryType);

// Raised by TCounter's constructor and lowered by its destructor, so it returns to its earlier
// value once the instances made since are freed.
extern std::atomic<int32_t> gLiveCounters;
// The thread that ran the last TCounter::Next.
extern std::atomic<std::thread::id> gLastNextThread;

class ECalculatorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TCalculator : public plat::TObject, public ICalculator {
 public:
  int32_t Add(int32_t n1, int32_t n2) override { return n1 + n2; }
  double Multiply(double n1, double n2) override { return n1 * n2; }
  void Nothing() override {}
  RawUTF8 Concat(const RawUTF8& a, const RawUTF8& b) override { return a + b; }
  void Swap(RawUTF8& a, RawUTF8& b) override { std::swap(a, b); }
  int32_t Fail(const RawUTF8& why) override { throw ECalculatorError(why); }
  // The content is size bytes of 'x': 3 gives "xxx". The size must not be negative, as the cast to
  // size_t would turn it into a huge length.
  TServiceCustomAnswer Picture(int32_t size) override {
    TServiceCustomAnswer a;
    a.Header = "Content-Type: image/png";
    a.Content = RawByteString(std::string(static_cast<size_t>(size), 'x'));
    return a;
  }
};
QM_DECLARE_TYPEINFO(TCalculator);

class TCounter : public plat::TObject, public ICounter {
 public:
  // The atomic member rules out copying, so no instance can come into being without passing here.
  TCounter() { gLiveCounters++; }
  ~TCounter() override { gLiveCounters--; }
  // The first call on an instance returns 1. An instance kept between calls goes on with 2 and 3,
  // while a new one for each call gives 1 every time.
  int32_t Next() override {
    gLastNextThread.store(std::this_thread::get_id());
    return ++fCount;
  }
  // Gives -1 when the call runs outside a session.
  int32_t Session() override {
    return CurrentServiceContext.Session ? static_cast<int32_t>(CurrentServiceContext.Session->Session) : -1;
  }

 private:
  std::atomic<int32_t> fCount{0};  // one instance may serve several threads
};
QM_DECLARE_TYPEINFO(TCounter);

class TEveryType : public plat::TObject, public IEveryType {
 public:
  // The comma operator runs from left to right and yields the last value: out is set, io is
  // changed, then in is returned. With in true and io false, all three end up true.
  bool Bool(bool in, bool& io, bool& out) override { return out = in, io = !io, in; }
  TColor Enum(TColor in, TColor& io, TColor& out) override { return out = in, io = TColor::Blue, in; }
  TColors Set(TColors in, TColors& io, TColors& out) override {
    out = in;
    io.Include(TColor::Blue);
    return in;
  }
  // With in 5 and io 7, out and the result are 5 and io becomes 8.
  int32_t Int(int32_t in, int32_t& io, int32_t& out) override { return out = in, io += 1, in; }
  uint32_t Card(uint32_t in, uint32_t& io, uint32_t& out) override { return out = in, io += 1, in; }
  int64_t Int64(int64_t in, int64_t& io, int64_t& out) override { return out = in, io += 1, in; }
  double Dbl(double in, double& io, double& out) override { return out = in, io *= 2, in; }
  plat::TDateTime Date(plat::TDateTime in, plat::TDateTime& io, plat::TDateTime& out) override {
    out = in;
    io.value += 1;
    return in;
  }
  plat::TCurrency Curr(plat::TCurrency in, plat::TCurrency& io, plat::TCurrency& out) override {
    out = in;
    io.scaled += 1;
    return in;
  }
  // Here in is a reference and is read again for the result after io has changed, so the two must
  // not be the same string.
  RawUTF8 Utf8(const RawUTF8& in, RawUTF8& io, RawUTF8& out) override { return out = in, io += "!", in; }
  std::u16string Utf16(const std::u16string& in, std::u16string& io, std::u16string& out) override {
    out = in;
    io += u"!";
    return in;
  }
  WideString Wide(const WideString& in, WideString& io, WideString& out) override {
    out = in;
    io += u"!";
    return in;
  }
  TPoint3 Rec(const TPoint3& in, TPoint3& io, TPoint3& out) override { return out = in, io.X += 1, in; }
  std::vector<int32_t> Arr(const std::vector<int32_t>& in, std::vector<int32_t>& io,
                           std::vector<int32_t>& out) override {
    out = in;
    io.push_back(7);
    return in;
  }
  // Works on the objects the caller supplies and replaces no pointer, so in, io and out must all
  // point to existing persons.
  int32_t Obj(TPerson* in, TPerson*& io, TPerson*& out) override {
    out->Name = in->Name;
    out->Age = in->Age;
    io->Age += 1;
    return in->Age;
  }
  // Copies label and quantity into new items, so the two lists share none. Two items in give two
  // more in out, one more in io and a result of 2. All three lists must exist.
  int32_t Coll(TLineItems* in, TLineItems*& io, TLineItems*& out) override {
    for (int32_t i = 0; i < in->Count(); i++) {
      auto* item = static_cast<TLineItem*>(in->Items(i));
      out->AddItem(item->Label, item->Qty);
    }
    io->AddItem("added", 1);
    return in->Count();
  }
};
QM_DECLARE_TYPEINFO(TEveryType);


// How many implementation objects exist (the instance modes and the use-after-free checks).

// A session opened on the server directly: login, signed POSTs, logout.
struct SignedSession {
  explicit SignedSession(TSQLRestServer* aServer) : Server(aServer) {}
  // Two requests: the first fetches a nonce, the second proves knowledge of the password by a hash
  // over it. The order of the joined parts matters, as the server has to arrive at the same hash.
  // User goes into the URL unescaped. The members are set only after both requests answer 200.
  bool Login(const RawUTF8& User, const RawUTF8& Password = RawUTF8(AUTH_DEFAULT_PASSWORD)) {
    RawUTF8 resp, head;
    if (Server->URI("root/Auth?UserName=" + User, "GET", "", resp, head, nullptr).Lo != 200) return false;
    const RawUTF8 nonce = Text(resp);
    const RawUTF8 hash = Sha256Hex("yarq" + Password);
    const RawUTF8 pwd = Sha256Hex("root" + nonce + "cli" + User + hash);
    if (Server->URI("root/Auth?UserName=" + User + "&PassWord=" + pwd + "&ClientNonce=cli", "GET", "", resp, head,
                    nullptr).Lo != 200)
      return false;
    const RawUTF8 salt = Text(resp);
    // The answer starts with the session number, up to the plus sign: "12+ab" gives 12. The key
    // below is made from the whole text, not only from this number.
    Session = static_cast<uint32_t>(std::stoul(salt.substr(0, salt.find('+'))));
    Key = TAuthSession::SessionKey(salt, hash);
    UserName = User;
    return true;
  }
  int32_t Post(const RawUTF8& Url, const RawUTF8& Body, RawUTF8* Resp = nullptr) {
    RawUTF8 resp, head;
    // Stamp is raised before use, so the first signed request carries 101 and no two requests of
    // this object share a stamp, even when one fails.
    const RawUTF8 signedUrl = TAuthSession::SignURL(Url, Session, ++Stamp, Key);
    const int32_t status = static_cast<int32_t>(Server->URI(signedUrl, "POST", Body, resp, head, nullptr).Lo);
    if (Resp) *Resp = resp;
    return status;
  }
  bool Logout() {
    RawUTF8 resp, head;
    const RawUTF8 url = TAuthSession::SignURL("root/Auth?UserName=" + UserName + "&Session=" + std::to_string(Session), Session,
                                              ++Stamp, Key);
    return Server->URI(url, "GET", "", resp, head, nullptr).Lo == 200;
  }
  // Takes what lies between the first colon followed by a quote and the last quote. In
  // {"result":"abc"} these are at 9 and 14, so 3 characters from 11 give abc. It suits answers
  // with a single string value and does not decode escapes. Without a complete string the result
  // is empty.
  static RawUTF8 Text(const RawUTF8& Json) {
    const size_t a = Json.find(":\"");
    const size_t b = Json.rfind('"');
    return a == RawUTF8::npos || b <= a + 1 ? RawUTF8() : Json.substr(a + 2, b - a - 2);
  }
  // Not owned: the server must outlive the session object.
  TSQLRestServer* Server;
  uint32_t Session = 0;
  RawUTF8 UserName;
  TSHA256Digest Key{};
  uint32_t Stamp = 100;
};

}  // namespace servicetest
