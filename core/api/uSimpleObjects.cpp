// The API records are complete in their header; this unit keeps the header compiling on its own
// and is where the network library's code of these objects (their JSON forms) belongs.
#include "core/api/uSimpleObjects.h"

#include "platform/typeinfo/Describe.h"

BOOST_DESCRIBE_STRUCT(TPagingResult, (plat::TObject), (Total, Records))
QM_TYPEINFO_CLASS(TPagingResult, "uSimpleObjects")
