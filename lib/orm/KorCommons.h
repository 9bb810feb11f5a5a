#pragma once
// KorCommons: the utility layer of the storage framework. Each area has its own header; include
// only the ones a unit needs, or this header for all of them.

#include "lib/orm/KorTypes.h"          // text types, EKorException
#include "lib/orm/KorUTF8.h"           // UTF-8 rule, code-page engines
#include "lib/orm/KorText.h"           // number text, currency, FormatUTF8, text primitives
#include "lib/orm/KorCase.h"           // WinAnsi case tables, comparisons, word search, soundex
#include "lib/orm/KorBase64.h"         // hex, Base64, file helpers
#include "lib/orm/KorParse.h"          // number parsing, integer arrays, CSV, bit sets, URL coding, hashes
#include "lib/orm/KorDates.h"          // ISO 8601 and TTimeLog
#include "lib/orm/KorStreams.h"        // streams over memory and files
#include "lib/orm/KorRuntime.h"        // names, captions, MIME types, sorted arrays, varints, record image
#include "lib/orm/KorJSONParse.h"      // in-place JSON values, objects decoded by name, skipping
#include "lib/orm/KorDynArray.h"       // TDynArray and its binary image
#include "lib/orm/KorDynArrayHashed.h" // TDynArrayHashed, default compare and hash functions
#include "lib/orm/KorZip.h"            // CRC-32, Adler-32, deflate/gzip output stream
#include "lib/orm/KorRawUTF8List.h"    // TRawUTF8List
#include "lib/orm/KorBuffers.h"        // memory maps, buffered binary writer and reader
#include "lib/orm/KorNameValue.h"      // TKorNameValue, TRawByteStringStream
#include "lib/orm/KorCache.h"          // filters, validators, TKorCache
#include "lib/orm/KorObjectHash.h"     // TObjectHash
#include "lib/orm/KorTextWriter.h"     // TTextWriter
#include "lib/orm/KorJSONWriter.h"     // TJSONWriter and the two result layouts
#include "lib/orm/KorLog.h"            // TKorLog, TKorLogFamily
#include "lib/orm/KorLZStream.h"       // LZ-compressed, self-checking stream blocks
#include "lib/orm/KorTableStatement.h" // TKorTableStatement, the simple SELECT parser
#include "lib/orm/KorVariants.h"       // TKorInvokeableVariantType
