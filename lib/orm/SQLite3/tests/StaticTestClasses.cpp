/*
 * Registers the enum and the record classes for run-time type information. The plain fields come
 * from each class's BOOST_DESCRIBE_STRUCT list, while Code is added by hand because it carries the
 * NotStored mark. A field added to a class needs an entry in one of these two places to be
 * described.
 */
#include "StaticTestClasses.h"

#include "platform/typeinfo/Describe.h"

namespace stattest {

BOOST_DESCRIBE_ENUM(TShade, shNone, shLight, shDark)
QM_TYPEINFO_ENUM(TShade)

BOOST_DESCRIBE_STRUCT(TStaticItem, (kor::TSQLRecord), (Qty, Shade, Price, Data))
QM_TYPEINFO_CLASS_WITH(TStaticItem, "uStatTest",
                       [](auto& b) { b.template Property<&TStaticItem::Code>("Code").NotStored(); })

BOOST_DESCRIBE_STRUCT(TVirtualItem, (kor::TSQLRecordVirtual), (Qty, Note))
QM_TYPEINFO_CLASS_WITH(TVirtualItem, "uStatTest",
                       [](auto& b) { b.template Property<&TVirtualItem::Code>("Code").NotStored(); })

BOOST_DESCRIBE_STRUCT(TVirtualBin, (kor::TSQLRecordVirtual), (Qty))
QM_TYPEINFO_CLASS_WITH(TVirtualBin, "uStatTest",
                       [](auto& b) { b.template Property<&TVirtualBin::Code>("Code").NotStored(); })

BOOST_DESCRIBE_STRUCT(TVirtualCount, (kor::TSQLRecordVirtual), (Qty))
QM_TYPEINFO_CLASS_WITH(TVirtualCount, "uStatTest",
                       [](auto& b) { b.template Property<&TVirtualCount::Code>("Code").NotStored(); })

}  // namespace stattest
