// A settings resource whose header differs from the expected one in one byte (class name
// "TQixExcepT"): the library's settings are valid but their table is empty.
__attribute__((section(".qixres.RCDATA.TQIXEXCEPT"), used, aligned(1)))
static const unsigned char qixres_bad_header[] = {
    'T', 'P', 'F', '0', 10, 'T', 'Q', 'i', 'x', 'E', 'x', 'c', 'e', 'p', 'T', 9, 'q', 'i', 'x', 'E', 'x', 'c', 'e',
    'p', 't', 8, 'S', 'm', 't', 'p', 'P', 'o', 'r', 't', 4, 25, 0, 0, 0, 0};
