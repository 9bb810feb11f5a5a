/*
 * Registers the type information of the serialiser's test classes and builds and frees the objects
 * a TShape holds. Count is missing from TShape's list because it is registered separately, with
 * its default of 7.
 */
#include "SerializerTestClasses.h"

#include "platform/typeinfo/Describe.h"

namespace sertest {

BOOST_DESCRIBE_ENUM(TColour, clRed, clGreen, clBlue)
QM_TYPEINFO_ENUM(TColour)

BOOST_DESCRIBE_STRUCT(TPoint3, (plat::TPersistent), (X, Y))
QM_TYPEINFO_CLASS(TPoint3, "uSerTest")

BOOST_DESCRIBE_STRUCT(TPart, (plat::TCollectionItem), (Name, Weight))
QM_TYPEINFO_CLASS(TPart, "uSerTest")

BOOST_DESCRIBE_STRUCT(TShape, (plat::TPersistent),
                      (Title, Visible, Colour, Colours, Created, Price, Ratio, Wide, Big, Ints, Origin, Parts,
                       Tags, Labels))
QM_TYPEINFO_CLASS_WITH(TShape, "uSerTest", [](auto& b) { b.template Property<&TShape::Count>("Count").Default(7); })

BOOST_DESCRIBE_STRUCT(TVersion, (plat::TObject), (Major, Minor))
QM_TYPEINFO_CLASS(TVersion, "uSerTest")

TShape::TShape()
    : Origin(new TPoint3),
      Parts(new plat::TCollection(plat::ClassInfoFor<TPart>())),
      Tags(new plat::TStringList),
      Labels(new kor::TRawUTF8List) {}

// The shape owns these four objects, made in its constructor. Code that replaces one of the
// pointers must free the old object itself.
TShape::~TShape() {
  delete Origin;
  delete Parts;
  delete Tags;
  delete Labels;
}

}  // namespace sertest
