// Custom variant types: codes handed out at registration, the type's own copy and clear, late-bound
// properties, and the text form of variants.

#include <gtest/gtest.h>

#include <memory>

#include "platform/typeinfo/VariantTypes.h"

using namespace plat;

namespace {

// A point whose x and y live in the variant's i and d; copies count themselves.
class TPointType : public TInvokeableVariantType {
 public:
  // X comes back as an integer and Y as a float. Any other name returns false, which
  // VarGetProperty turns into an exception.
  bool GetProperty(TVariant& Dest, const TVariant& V, const std::u16string& Name) const override {
    if (Name == u"X") Dest = TVariant::Of(V.i);
    else if (Name == u"Y") Dest = TVariant::Of(V.d);
    else return false;
    return true;
  }
  bool SetProperty(const TVariant& V, const std::u16string& Name, const TVariant& Value) const override {
    // Y can be read but not written, and X only when p refers to a point.
    if (Name != u"X" || !V.p) return false;
    // V is const and stays unchanged; the write lands in the variant behind p, which the test
    // owns.
    static_cast<TVariant*>(V.p)->i = Value.i;  // the point the variant refers to
    return true;
  }
  void Copy(TVariant& Dest, const TVariant& Source, bool Indirect) const override {
    ++copies;
    TInvokeableVariantType::Copy(Dest, Source, Indirect);
  }
  void Clear(TVariant& V) const override {
    ++clears;
    TInvokeableVariantType::Clear(V);
  }
  // Copy and Clear are const, so the counters have to be mutable.
  mutable int copies = 0, clears = 0;
};

// A type without properties.
class TPlainType : public TCustomVariantType {};

TEST(VariantTypes, CodesAreHandedOutOnceAndFoundAgain) {
  TPointType point;
  // Held by pointer so that the test can destroy the type halfway and watch its code disappear.
  auto plain = std::make_unique<TPlainType>();
  EXPECT_GE(point.VarType(), varFirstCustom);
  EXPECT_LE(point.VarType(), varLastCustom);
  EXPECT_NE(point.VarType(), plain->VarType());
  EXPECT_EQ(FindCustomVariantType(point.VarType()), &point);
  EXPECT_EQ(FindCustomVariantType(plain->VarType()), plain.get());
  EXPECT_EQ(FindCustomVariantType(varInteger), nullptr);
  EXPECT_EQ(FindCustomVariantType(varString), nullptr);
  const uint16_t gone = plain->VarType();
  plain.reset();
  EXPECT_EQ(FindCustomVariantType(gone), nullptr);
  // Built after plain is gone, so a registry that reused free slots would give it the same code.
  TPlainType next;
  EXPECT_NE(next.VarType(), gone);  // a code is never handed out twice
}

TEST(VariantTypes, CopyClearAndPropertiesGoThroughTheType) {
  TPointType point;
  TVariant v = TVariant::Make(point.VarType());
  v.i = 3;
  v.d = 4.5;
  TVariant w;
  // The base Copy carries the payload over, so w has i = 3 and d = 4.5 for the reads below.
  VarCopy(w, v);
  EXPECT_EQ(point.copies, 1);
  EXPECT_EQ(w.VType, point.VarType());
  EXPECT_EQ(VarGetProperty(w, u"X").i, 3);
  EXPECT_EQ(VarGetProperty(w, u"Y").d, 4.5);
  EXPECT_THROW(VarGetProperty(w, u"Z"), EVariantError);
  // Writing goes to what the variant refers to.
  TVariant target = TVariant::Of(int64_t{0});
  // SetProperty writes through p, so w needs a target before X can be set.
  w.p = &target;
  VarSetProperty(w, u"X", TVariant::Of(int64_t{9}));
  EXPECT_EQ(target.i, 9);
  EXPECT_THROW(VarSetProperty(w, u"Y", TVariant::Of(1.0)), EVariantError);
  VarClear(w);
  EXPECT_EQ(point.clears, 1);
  EXPECT_EQ(w.VType, varEmpty);

  // Built-in values copy and clear as plain values; they have no properties.
  TVariant i = TVariant::Of(int32_t{5}), j;
  VarCopy(j, i);
  EXPECT_EQ(j.i, 5);
  VarClear(j);
  EXPECT_EQ(j.VType, varEmpty);
  // Still 1: copying an integer found no custom type and used plain assignment.
  EXPECT_EQ(point.copies, 1);
  // Caught by hand rather than with EXPECT_THROW, so that the message can be checked too.
  try {
    VarGetProperty(i, u"X");
    ADD_FAILURE() << "read a property of an integer";
  } catch (const EVariantError& e) {
    EXPECT_STREQ(e.what(), "Invalid variant operation");
  }
  TPlainType plain;
  // The code is registered here, but its type is not invokeable, so the lookup succeeds and the
  // cast to TInvokeableVariantType fails.
  EXPECT_THROW(VarGetProperty(TVariant::Make(plain.VarType()), u"X"), EVariantError);
}

TEST(VariantTypes, TextForms) {
  // Sets the code and the payload separately, which allows pairs such as varUInt64 with i = -1,
  // whose bits must print as 2^64 - 1.
  auto make = [](uint16_t type, int64_t i, double d = 0) {
    TVariant v = TVariant::Make(type);
    v.i = i;
    v.d = d;
    return v;
  };
  const std::pair<TVariant, std::u16string> cases[] = {
      {TVariant(), u""},
      {TVariant::Null(), u""},
      {make(varSmallint, -3), u"-3"},
      {make(varLongWord, 4000000000), u"4000000000"},
      {make(varUInt64, -1), u"18446744073709551615"},
      {TVariant::Of(int64_t{-1} << 40), u"-1099511627776"},
      {TVariant::Of(1.5), u"1.5"},
      {TVariant::Of(TCurrency{12345}), u"1.2345"},
      {TVariant::Of(true), u"True"},
      {TVariant::Of(false), u"False"},
      {TVariant::Of(std::u16string(u"text €")), u"text €"},
      {TVariant::Of(EncodeDateTime(2016, 3, 4, 10, 20, 30, 0)), u"04/3/2016 10:20:30"},
  };
  for (const auto& [v, text] : cases) {
    // Names the type code in a failure message, since the cases share one assertion.
    SCOPED_TRACE(v.VType);
    EXPECT_EQ(VarToStr(v), text);
  }
  TPointType point;
  EXPECT_THROW(VarToStr(TVariant::Make(point.VarType())), EVariantError);
  // The array flag changes the code, so it no longer matches varInteger and reaches the default
  // branch.
  EXPECT_THROW(VarToStr(TVariant::Make(varArray | varInteger)), EVariantError);
}

}  // namespace
