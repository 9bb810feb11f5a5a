#pragma once
// KorCommons: the utility layer of the storage framework. Each area has its own header; include
// only the ones a unit needs, or this header for all of them.

#include "lib/orm/KorTypes.h"   // text types, EKorException
#include "lib/orm/KorUTF8.h"    // UTF-8 rule, code-page engines
#include "lib/orm/KorText.h"    // number text, FormatUTF8, text primitives
#include "lib/orm/KorCase.h"    // WinAnsi case tables, comparisons, word search, soundex
#include "lib/orm/KorBase64.h"  // hex, Base64, file helpers
#include "lib/orm/KorParse.h"   // number parsing, integer arrays, CSV, bit sets, URL coding, hashes
#include "lib/orm/KorDates.h"   // ISO 8601 and TTimeLog
