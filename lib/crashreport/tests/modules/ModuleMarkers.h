#pragma once
// One marker function in each test library (libqixtest_other, libqixtest_nolink,
// libqixtest_badheader): the tests find a library's module by the marker's address.

extern "C" int QixTestOtherMarker();
extern "C" int QixTestNoLinkMarker();
extern "C" int QixTestBadHeaderMarker();
