#include "ui/AlwaysScrollListBox.h"

#include "platform/typeinfo/Describe.h"

BOOST_DESCRIBE_STRUCT(TAlwaysScrollListBox, (plat::TListBox), ())
QM_TYPEINFO_CLASS(TAlwaysScrollListBox, "QMMainForm")
