/*
 * Lists the fields of the test records in declaration order, then applies the type information
 * macro to each record after its list.
 */
#include "lib/orm/tests/KorTestRecords.h"

#include "platform/typeinfo/Describe.h"

namespace kortest {

// Boost.Describe needs these lists in the records' own namespace; a field left out would be absent
// from the description.
BOOST_DESCRIBE_STRUCT(TRecIntText, (), (Id, Name))
QM_TYPEINFO_RECORD(TRecIntText)
BOOST_DESCRIBE_STRUCT(TRecMixed, (), (Title, Flag, Inner, Values, Wide, Ratio, Children))
QM_TYPEINFO_RECORD(TRecMixed)
BOOST_DESCRIBE_STRUCT(TRecPlain, (), (A, B, C))
QM_TYPEINFO_RECORD(TRecPlain)
BOOST_DESCRIBE_STRUCT(TRecVariant, (), (Id, V))
QM_TYPEINFO_RECORD(TRecVariant)
BOOST_DESCRIBE_STRUCT(TRecTextFirst, (), (Key, Value))
QM_TYPEINFO_RECORD(TRecTextFirst)
BOOST_DESCRIBE_STRUCT(TRecReference, (), (Id, Owner, Next))
QM_TYPEINFO_RECORD(TRecReference)

}  // namespace kortest
