/*
 * Checks that type descriptors agree with the C++ types they describe. Sample enumerations,
 * records and classes are described by macros at the top; the tests fetch their descriptors with
 * TypeInfoOf or ClassInfoFor, read and write instances through them, and compare the outcome with
 * direct member access. Descriptors are compared by address, so one type has to yield one
 * descriptor however it is reached. Instances are local to each test, which leaves the descriptors
 * as the shared state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/typeinfo/Describe.h"
#include "platform/typeinfo/TypeInfo.h"

namespace tinfo {

// The explicit uint8_t base is what makes the descriptor report otUByte, and the ordinals 0 to 2
// are the range the enumeration test expects.
enum class TProbeState : uint8_t { psIdle, psRunning, psFailed };
BOOST_DESCRIBE_ENUM(TProbeState, psIdle, psRunning, psFailed)
QM_TYPEINFO_ENUM(TProbeState)

struct TReading {
  int32_t channel = 0;
  double volts = 0;
  std::vector<int16_t> raw;
};
BOOST_DESCRIBE_STRUCT(TReading, (), (channel, volts, raw))
QM_TYPEINFO_RECORD(TReading)

class TDevice : public plat::TObject {
 public:
  std::string name;
  uint32_t serial = 0;
};
BOOST_DESCRIBE_STRUCT(TDevice, (plat::TObject), (name, serial))
QM_TYPEINFO_CLASS(TDevice, "uDevices")

class TProbe : public TDevice {
 public:
  TProbeState state = TProbeState::psIdle;
  plat::TSet<TProbeState> seen;
  TReading last;
  TDevice* owner = nullptr;

  double GetLimit(int32_t index) const { return limits_[index]; }
  void SetLimit(int32_t index, const double& v) { limits_[index] = v; }
  int32_t GetCount() const { return count_; }
  // Doubling makes a call of the setter visible: writing 21 must read back as 42, which a direct
  // write to count_ would not give.
  void SetCount(int32_t v) { count_ = v * 2; }

 private:
  // The two starting values differ so that a read shows which index reached GetLimit.
  double limits_[2] = {1.5, 2.5};
  int32_t count_ = 0;
};
// Only the public fields are described here; limits_ and count_ are reached through the accessor
// properties below.
BOOST_DESCRIBE_STRUCT(TProbe, (TDevice), (state, seen, last, owner))
QM_TYPEINFO_CLASS_WITH(TProbe, "uDevices", [](auto& b) {
  // Low and High share one accessor pair and differ only in the index bound to them, 0 or 1.
  b.template Property<&TProbe::GetLimit, &TProbe::SetLimit>("Low", 0);
  b.template Property<&TProbe::GetLimit, &TProbe::SetLimit>("High", 1);
  b.template Property<&TProbe::GetCount, &TProbe::SetCount>("Count").Default(0).NotStored();
  // With no setter given the property is read-only. It reads the same count_ as Count, so it can
  // show what a write to Count did.
  b.template Property<&TProbe::GetCount>("ReadOnlyCount");
})

// Types that refer to themselves.
class TTreeNode : public plat::TObject {
 public:
  TTreeNode* parent = nullptr;
  std::vector<TTreeNode*> children;
};
BOOST_DESCRIBE_STRUCT(TTreeNode, (plat::TObject), (parent, children))
QM_TYPEINFO_CLASS(TTreeNode, "uTree")

struct TMenu {
  std::string caption;
  // A vector of the still incomplete TMenu is allowed as a member since C++17; it makes the
  // record's descriptor and the array's need each other.
  std::vector<TMenu> items;
};
BOOST_DESCRIBE_STRUCT(TMenu, (), (caption, items))
QM_TYPEINFO_RECORD(TMenu)

// A class the registry does not know.
class TUnregistered : public TProbe {};

}  // namespace tinfo

namespace {
using namespace plat;
using tinfo::TDevice;
using tinfo::TProbe;
using tinfo::TProbeState;

TEST(TypeInfoTest, ClassRegistryKnowsNamesUnitsAndInheritance) {
  const TClassInfo* probe = ClassInfoFor<TProbe>();
  const TClassInfo* device = ClassInfoFor<TDevice>();
  ASSERT_NE(probe, nullptr);
  // Class names are matched without regard to case.
  EXPECT_EQ(FindClass("tprobe"), probe);
  EXPECT_EQ(FindQualifiedClass("uDevices.TDevice"), device);
  // The unit has to match as well; a known class name under another unit finds nothing.
  EXPECT_EQ(FindQualifiedClass("uOther.TDevice"), nullptr);
  EXPECT_EQ(FindClass("TNothing"), nullptr);
  EXPECT_EQ(probe->Parent, device);
  EXPECT_EQ(device->Parent, ClassInfoFor<TObject>());
  EXPECT_TRUE(probe->InheritsFrom(ClassInfoFor<TObject>()));
  EXPECT_FALSE(device->InheritsFrom(probe));
  EXPECT_EQ(probe->QualifiedName(), "uDevices.TProbe");

  // The dynamic class of an instance held as a base pointer.
  std::unique_ptr<TObject> obj(probe->Create());
  EXPECT_EQ(obj->ClassType(), probe);
  EXPECT_EQ(obj->ClassName(), "TProbe");
  EXPECT_TRUE(obj->InheritsFrom(device));
  tinfo::TUnregistered stranger;
  // An unregistered class reports null rather than the descriptor of its nearest registered
  // ancestor, TProbe.
  EXPECT_EQ(stranger.ClassType(), nullptr);
}

TEST(TypeInfoTest, PropertiesListAncestorsFirstWithKinds) {
  const TClassInfo* probe = ClassInfoFor<TProbe>();
  std::vector<std::pair<std::string, TTypeKind>> got;
  for (const TPropInfo* p : probe->AllProps()) got.emplace_back(p->Name, p->PropType->Kind);
  // The order matters: the fields of TDevice, then the described fields of TProbe, then the
  // accessor properties in the order they were added.
  std::vector<std::pair<std::string, TTypeKind>> want = {
      {"name", tkLString}, {"serial", tkInteger}, {"state", tkEnumeration}, {"seen", tkSet},
      {"last", tkRecord},  {"owner", tkClass},    {"Low", tkFloat},        {"High", tkFloat},
      {"Count", tkInteger}, {"ReadOnlyCount", tkInteger}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(probe->PropCountWithParents(), want.size());
  EXPECT_EQ(probe->FindProp("SERIAL")->PropType->OrdType, otULong);
  EXPECT_EQ(probe->FindProp("owner")->PropType->Class, ClassInfoFor<TDevice>());
  EXPECT_TRUE(probe->FindProp("ReadOnlyCount")->IsReadOnly());
  EXPECT_FALSE(probe->FindProp("Count")->Stored);
  EXPECT_EQ(probe->FindProp("Count")->Default, 0);
  EXPECT_EQ(probe->FindProp("nothing"), nullptr);
}

TEST(TypeInfoTest, PropertiesReadAndWriteThroughFieldsAndAccessors) {
  TProbe p;
  TObject* inst = &p;  // class properties take the instance as TObject*
  const TClassInfo* ci = ClassInfoFor<TProbe>();

  ASSERT_TRUE(ci->FindProp("name")->Set<std::string>(inst, "clamp"));
  EXPECT_EQ(p.name, "clamp");
  // A property backed by a field gives the address of the member itself, so writes through it need
  // no accessor.
  EXPECT_EQ(ci->FindProp("name")->GetFieldAddr(static_cast<void*>(inst)), &p.name);

  // Indexed accessors get their index.
  EXPECT_EQ(ci->FindProp("High")->Get<double>(inst), 2.5);
  ASSERT_TRUE(ci->FindProp("Low")->Set<double>(inst, -1.0));
  EXPECT_EQ(p.GetLimit(0), -1.0);
  EXPECT_EQ(p.GetLimit(1), 2.5);
  // A property behind accessors has no storage to point at, so callers must be ready for null and
  // use Get and Set instead.
  EXPECT_EQ(ci->FindProp("Low")->GetFieldAddr(static_cast<void*>(inst)), nullptr);

  // The setter runs (it doubles), and a read-only property refuses writes.
  ASSERT_TRUE(ci->FindProp("Count")->Set<int32_t>(inst, 21));
  EXPECT_EQ(ci->FindProp("ReadOnlyCount")->Get<int32_t>(inst), 42);
  EXPECT_FALSE(ci->FindProp("ReadOnlyCount")->Set<int32_t>(inst, 1));

  // A class-typed property holds an instance pointer.
  TDevice owner;
  const TTypeInfo* ownerType = ci->FindProp("owner")->PropType;
  // WriteObject takes the address of the pointer member, not the instance it points to.
  ownerType->WriteObject(ci->FindProp("owner")->GetFieldAddr(static_cast<void*>(inst)), &owner);
  EXPECT_EQ(p.owner, &owner);
  TObject* notADevice = new TObject;
  ownerType->WriteObject(&p.owner, notADevice);  // a wrong class is refused, not reinterpreted
  // The refusal also empties the slot: it held &owner before the call and holds null after it.
  EXPECT_EQ(p.owner, nullptr);
  // The property took no ownership, so the test frees the object itself.
  delete notADevice;
}

TEST(TypeInfoTest, RecordsDynamicArraysAndStaticArrays) {
  const TTypeInfo* rec = TypeInfoOf<tinfo::TReading>();
  ASSERT_EQ(rec->Kind, tkRecord);
  ASSERT_EQ(rec->Record->Fields.size(), 3u);
  tinfo::TReading r;
  const TPropInfo* raw = rec->Record->FindField("RAW");
  ASSERT_NE(raw, nullptr);
  const TDynArrayInfo* da = raw->PropType->DynArray;
  ASSERT_NE(da, nullptr);
  void* arr = raw->GetFieldAddr(&r);
  da->SetLength(arr, 3);
  // The item address is taken after SetLength, because resizing a vector can move its elements.
  // The new elements start at zero, hence {0, 0, -7}.
  WriteOrdinal(da->ElType, da->Item(arr, 2), -7);
  EXPECT_EQ(r.raw, (std::vector<int16_t>{0, 0, -7}));
  EXPECT_EQ(da->ElType->OrdType, otSWord);

  using Grid = std::array<std::array<int32_t, 3>, 2>;
  const TTypeInfo* grid = TypeInfoOf<Grid>();
  ASSERT_EQ(grid->Kind, tkArray);
  // ElCount covers the outer dimension alone: 2 rows, whose element type is again an array, of 3.
  EXPECT_EQ(grid->Array->ElCount, 2u);
  EXPECT_EQ(grid->Array->ElType->Kind, tkArray);
  EXPECT_EQ(grid->Array->ElType->Array->ElCount, 3u);
  EXPECT_EQ(TypeInfoOf<double[4]>()->Array->ElCount, 4u);
  EXPECT_EQ(TypeInfoOf<double[4]>()->Size, sizeof(double[4]));
}

TEST(TypeInfoTest, TypesThatReferToThemselves) {
  // Start from the array type, so that the record is built while the array is.
  const TTypeInfo* menus = TypeInfoOf<std::vector<tinfo::TMenu>>();
  const TTypeInfo* menu = TypeInfoOf<tinfo::TMenu>();
  // Both directions must close on the same two descriptors, whichever of them was asked for first.
  EXPECT_EQ(menus->DynArray->ElType, menu);
  EXPECT_EQ(menu->Record->FindField("items")->PropType, menus);
  EXPECT_EQ(menus->Name, "array of TMenu");

  const TClassInfo* node = ClassInfoFor<tinfo::TTreeNode>();
  EXPECT_EQ(node->FindProp("parent")->PropType->Class, node);
  EXPECT_EQ(node->FindProp("children")->PropType->DynArray->ElType->Class, node);
}

TEST(TypeInfoTest, EnumerationAndSetNames) {
  const TTypeInfo* e = TypeInfoOf<TProbeState>();
  ASSERT_EQ(e->Kind, tkEnumeration);
  EXPECT_EQ(e->Name, "TProbeState");
  EXPECT_EQ(e->OrdType, otUByte);
  EXPECT_EQ(e->Enum->MinValue, 0);
  EXPECT_EQ(e->Enum->MaxValue, 2);
  EXPECT_EQ(e->Enum->GetEnumName(1), "psRunning");
  // An ordinal outside 0 to 2 gives an empty name, while an unknown or empty name gives -1. Name
  // lookup ignores case.
  EXPECT_EQ(e->Enum->GetEnumName(9), "");
  EXPECT_EQ(e->Enum->GetEnumValue("PSFAILED"), 2);
  EXPECT_EQ(e->Enum->GetEnumValue(""), -1);
  EXPECT_EQ(e->Enum->GetEnumValue("psNone"), -1);

  const TTypeInfo* s = TypeInfoOf<TSet<TProbeState>>();
  ASSERT_EQ(s->Kind, tkSet);
  EXPECT_EQ(s->SetElement, e);
  TSet<TProbeState> set{TProbeState::psIdle, TProbeState::psFailed};
  // A set reads as a bit mask with one bit per ordinal: psIdle is bit 0 and psFailed bit 2, so 1 +
  // 4 = 5.
  EXPECT_EQ(ReadOrdinal(s, &set), 5);

  const TTypeInfo* b = TypeInfoOf<bool>();
  EXPECT_EQ(b->Kind, tkEnumeration);
  EXPECT_EQ(b->Name, "Boolean");
  EXPECT_EQ(b->Enum->GetEnumName(1), "True");
}

TEST(TypeInfoTest, BuiltInKindsAndOrdinalStorage) {
  struct Case {
    const TTypeInfo* type;
    TTypeKind kind;
    const char* name;
  };
  // int64_t and long long can be distinct C++ types of the same size; both have to map to Int64.
  const Case cases[] = {
      {TypeInfoOf<int8_t>(), tkInteger, "ShortInt"},  {TypeInfoOf<uint16_t>(), tkInteger, "Word"},
      {TypeInfoOf<int32_t>(), tkInteger, "Integer"},  {TypeInfoOf<uint32_t>(), tkInteger, "Cardinal"},
      {TypeInfoOf<int64_t>(), tkInt64, "Int64"},      {TypeInfoOf<long long>(), tkInt64, "Int64"},
      {TypeInfoOf<char>(), tkChar, "AnsiChar"},       {TypeInfoOf<char16_t>(), tkWChar, "WideChar"},
      {TypeInfoOf<float>(), tkFloat, "Single"},       {TypeInfoOf<TDateTime>(), tkFloat, "TDateTime"},
      {TypeInfoOf<TCurrency>(), tkFloat, "Currency"}, {TypeInfoOf<std::string>(), tkLString, "RawUTF8"},
      {TypeInfoOf<std::u16string>(), tkUString, "UnicodeString"},
      {TypeInfoOf<TVariant>(), tkVariant, "Variant"},
      {TypeInfoOf<const TClassInfo*>(), tkClassRef, "TClass"},
      {TypeInfoOf<int*>(), tkPointer, "Pointer"},
      {TypeInfoOf<std::function<void()>>(), tkMethod, "method"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type->Kind, c.kind) << c.name;
    EXPECT_EQ(c.type->Name, c.name);
  }
  // TDateTime is its own type, not the descriptor of double.
  EXPECT_NE(TypeInfoOf<TDateTime>(), TypeInfoOf<double>());
  // The limit is kept in a wider type, so 2^32 - 1 does not turn into -1.
  EXPECT_EQ(TypeInfoOf<uint32_t>()->MaxValue, 4294967295LL);

  // Ordinals are read by their storage size and sign.
  uint32_t big = 0xFFFFFFF0u;
  int8_t small = -3;
  // Read as signed, the same four bytes would give -16.
  EXPECT_EQ(ReadOrdinal(TypeInfoOf<uint32_t>(), &big), 4294967280LL);
  EXPECT_EQ(ReadOrdinal(TypeInfoOf<int8_t>(), &small), -3);
  uint16_t w = 0;
  // The write keeps the low 16 bits and does not saturate: 0x12345 becomes 0x2345.
  WriteOrdinal(TypeInfoOf<uint16_t>(), &w, 0x12345);
  EXPECT_EQ(w, 0x2345);
}

TEST(TypeInfoTest, FloatWritesRoundAndSaturate) {
  TCurrency c;
  WriteFloat(TypeInfoOf<TCurrency>(), &c, 2.00005);
  EXPECT_EQ(c.scaled, 20000);  // 20000.5 rounds to even
  // Scaled by 10000 the value is far outside int64, so it is clamped to the nearest limit; NaN has
  // no nearest limit and becomes 0.
  WriteFloat(TypeInfoOf<TCurrency>(), &c, 1e300);
  EXPECT_EQ(c.scaled, INT64_MAX);
  WriteFloat(TypeInfoOf<TCurrency>(), &c, -1e300);
  EXPECT_EQ(c.scaled, INT64_MIN);
  WriteFloat(TypeInfoOf<TCurrency>(), &c, std::nan(""));
  EXPECT_EQ(c.scaled, 0);
  TComp comp;
  WriteFloat(TypeInfoOf<TComp>(), &comp, 3.5);
  // 3.5 lies halfway, and 4 is its even neighbour.
  EXPECT_EQ(comp.value, 4);
  EXPECT_EQ(ReadFloat(TypeInfoOf<TComp>(), &comp), 4.0);
  long double ext = 0;
  WriteFloat(TypeInfoOf<long double>(), &ext, 0.25);
  // 0.25 is exact in binary, so the round trip can be compared for equality.
  EXPECT_EQ(ReadFloat(TypeInfoOf<long double>(), &ext), 0.25);
}

TEST(TypeInfoTest, TypedValueHoldsAnyType) {
  TTypedValue rec(TypeInfoOf<tinfo::TReading>());
  // The 100 elements live on the heap, so destroying rec has to run the record's destructor and
  // not just drop its bytes.
  static_cast<tinfo::TReading*>(rec.Data())->raw.assign(100, 1);  // freed by the descriptor
  using Big = std::array<std::string, 8>;                          // larger than the inline room
  TTypedValue big(TypeInfoOf<Big>());
  (*static_cast<Big*>(big.Data()))[7] = std::string(100, 'x');
  // The last string is used because it lies at the far end of the storage, where room that is too
  // small would show.
  EXPECT_EQ((*static_cast<Big*>(big.Data()))[7].size(), 100u);
}

}  // namespace
