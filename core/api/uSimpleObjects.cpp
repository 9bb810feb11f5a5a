// The API records are complete in their header; this unit keeps the header compiling on its own
// and registers the paging result with the reflection layer.
#include "core/api/uSimpleObjects.h"

#include "platform/typeinfo/Describe.h"

BOOST_DESCRIBE_STRUCT(TPagingResult, (plat::TObject), (Total, Records))
QM_TYPEINFO_CLASS(TPagingResult, "uSimpleObjects")
