/*
 * Holds the constant data for reading XML text: character classes, named character references,
 * encoding names and error messages. The character ranges are expanded at the first call of
 * CharClassTable into one byte of class bits per UTF-16 unit, so that classifying a unit is a
 * single array read. Reference names go through a few direct comparisons and then a hash map,
 * encoding names through a linear scan, and an error code is itself the index of its text. The
 * table pointer, the spans and the error texts handed out refer to static storage, so callers
 * neither own nor free them.
 */
#include "lib/XmlDom/XmlDom_LookupTables.h"

#include <array>
#include <unordered_map>

namespace xmldom {
namespace {

// Both ends belong to the range; a single character is written with First equal to Last, as in
// {0x0386, 0x0386}.
struct CharRange {
  char16_t First, Last;
};

// The character classes of XML 1.0 (Second Edition), Appendix B, for the Basic Multilingual Plane.
constexpr CharRange kBaseChar[] = {
    {0x0041, 0x005A}, {0x0061, 0x007A}, {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x00FF},
    {0x0100, 0x0131}, {0x0134, 0x013E}, {0x0141, 0x0148}, {0x014A, 0x017E}, {0x0180, 0x01C3},
    {0x01CD, 0x01F0}, {0x01F4, 0x01F5}, {0x01FA, 0x0217}, {0x0250, 0x02A8}, {0x02BB, 0x02C1},
    {0x0386, 0x0386}, {0x0388, 0x038A}, {0x038C, 0x038C}, {0x038E, 0x03A1}, {0x03A3, 0x03CE},
    {0x03D0, 0x03D6}, {0x03DA, 0x03DA}, {0x03DC, 0x03DC}, {0x03DE, 0x03DE}, {0x03E0, 0x03E0},
    {0x03E2, 0x03F3}, {0x0401, 0x040C}, {0x040E, 0x044F}, {0x0451, 0x045C}, {0x045E, 0x0481},
    {0x0490, 0x04C4}, {0x04C7, 0x04C8}, {0x04CB, 0x04CC}, {0x04D0, 0x04EB}, {0x04EE, 0x04F5},
    {0x04F8, 0x04F9}, {0x0531, 0x0556}, {0x0559, 0x0559}, {0x0561, 0x0586}, {0x05D0, 0x05EA},
    {0x05F0, 0x05F2}, {0x0621, 0x063A}, {0x0641, 0x064A}, {0x0671, 0x06B7}, {0x06BA, 0x06BE},
    {0x06C0, 0x06CE}, {0x06D0, 0x06D3}, {0x06D5, 0x06D5}, {0x06E5, 0x06E6}, {0x0905, 0x0939},
    {0x093D, 0x093D}, {0x0958, 0x0961}, {0x0985, 0x098C}, {0x098F, 0x0990}, {0x0993, 0x09A8},
    {0x09AA, 0x09B0}, {0x09B2, 0x09B2}, {0x09B6, 0x09B9}, {0x09DC, 0x09DD}, {0x09DF, 0x09E1},
    {0x09F0, 0x09F1}, {0x0A05, 0x0A0A}, {0x0A0F, 0x0A10}, {0x0A13, 0x0A28}, {0x0A2A, 0x0A30},
    {0x0A32, 0x0A33}, {0x0A35, 0x0A36}, {0x0A38, 0x0A39}, {0x0A59, 0x0A5C}, {0x0A5E, 0x0A5E},
    {0x0A72, 0x0A74}, {0x0A85, 0x0A8B}, {0x0A8D, 0x0A8D}, {0x0A8F, 0x0A91}, {0x0A93, 0x0AA8},
    {0x0AAA, 0x0AB0}, {0x0AB2, 0x0AB3}, {0x0AB5, 0x0AB9}, {0x0ABD, 0x0ABD}, {0x0AE0, 0x0AE0},
    {0x0B05, 0x0B0C}, {0x0B0F, 0x0B10}, {0x0B13, 0x0B28}, {0x0B2A, 0x0B30}, {0x0B32, 0x0B33},
    {0x0B36, 0x0B39}, {0x0B3D, 0x0B3D}, {0x0B5C, 0x0B5D}, {0x0B5F, 0x0B61}, {0x0B85, 0x0B8A},
    {0x0B8E, 0x0B90}, {0x0B92, 0x0B95}, {0x0B99, 0x0B9A}, {0x0B9C, 0x0B9C}, {0x0B9E, 0x0B9F},
    {0x0BA3, 0x0BA4}, {0x0BA8, 0x0BAA}, {0x0BAE, 0x0BB5}, {0x0BB7, 0x0BB9}, {0x0C05, 0x0C0C},
    {0x0C0E, 0x0C10}, {0x0C12, 0x0C28}, {0x0C2A, 0x0C33}, {0x0C35, 0x0C39}, {0x0C60, 0x0C61},
    {0x0C85, 0x0C8C}, {0x0C8E, 0x0C90}, {0x0C92, 0x0CA8}, {0x0CAA, 0x0CB3}, {0x0CB5, 0x0CB9},
    {0x0CDE, 0x0CDE}, {0x0CE0, 0x0CE1}, {0x0D05, 0x0D0C}, {0x0D0E, 0x0D10}, {0x0D12, 0x0D28},
    {0x0D2A, 0x0D39}, {0x0D60, 0x0D61}, {0x0E01, 0x0E2E}, {0x0E30, 0x0E30}, {0x0E32, 0x0E33},
    {0x0E40, 0x0E45}, {0x0E81, 0x0E82}, {0x0E84, 0x0E84}, {0x0E87, 0x0E88}, {0x0E8A, 0x0E8A},
    {0x0E8D, 0x0E8D}, {0x0E94, 0x0E97}, {0x0E99, 0x0E9F}, {0x0EA1, 0x0EA3}, {0x0EA5, 0x0EA5},
    {0x0EA7, 0x0EA7}, {0x0EAA, 0x0EAB}, {0x0EAD, 0x0EAE}, {0x0EB0, 0x0EB0}, {0x0EB2, 0x0EB3},
    {0x0EBD, 0x0EBD}, {0x0EC0, 0x0EC4}, {0x0F40, 0x0F47}, {0x0F49, 0x0F69}, {0x10A0, 0x10C5},
    {0x10D0, 0x10F6}, {0x1100, 0x1100}, {0x1102, 0x1103}, {0x1105, 0x1107}, {0x1109, 0x1109},
    {0x110B, 0x110C}, {0x110E, 0x1112}, {0x113C, 0x113C}, {0x113E, 0x113E}, {0x1140, 0x1140},
    {0x114C, 0x114C}, {0x114E, 0x114E}, {0x1150, 0x1150}, {0x1154, 0x1155}, {0x1159, 0x1159},
    {0x115F, 0x1161}, {0x1163, 0x1163}, {0x1165, 0x1165}, {0x1167, 0x1167}, {0x1169, 0x1169},
    {0x116D, 0x116E}, {0x1172, 0x1173}, {0x1175, 0x1175}, {0x119E, 0x119E}, {0x11A8, 0x11A8},
    {0x11AB, 0x11AB}, {0x11AE, 0x11AF}, {0x11B7, 0x11B8}, {0x11BA, 0x11BA}, {0x11BC, 0x11C2},
    {0x11EB, 0x11EB}, {0x11F0, 0x11F0}, {0x11F9, 0x11F9}, {0x1E00, 0x1E9B}, {0x1EA0, 0x1EF9},
    {0x1F00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D}, {0x1F50, 0x1F57},
    {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4},
    {0x1FB6, 0x1FBC}, {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FCC}, {0x1FD0, 0x1FD3},
    {0x1FD6, 0x1FDB}, {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFC}, {0x2126, 0x2126},
    {0x212A, 0x212B}, {0x212E, 0x212E}, {0x2180, 0x2182}, {0x3041, 0x3094}, {0x30A1, 0x30FA},
    {0x3105, 0x312C}, {0xAC00, 0xD7A3},
};
// A Letter in XML 1.0 is a BaseChar or an Ideographic, so these get the letter bit too. The order
// of the ranges has no effect, since each is marked on its own: 0x4E00 stands before 0x3007 here.
constexpr CharRange kIdeographic[] = {
    {0x4E00, 0x9FA5}, {0x3007, 0x3007}, {0x3021, 0x3029},
};
// Accents, vowel signs and other marks that join the character before them. They may continue a
// name but not start one, so they are marked without the letter bit. Ranges that touch, such as
// 0x06D6 to 0x06DC and 0x06DD to 0x06DF, have the same effect as one joined range.
constexpr CharRange kCombiningChar[] = {
    {0x0300, 0x0345}, {0x0360, 0x0361}, {0x0483, 0x0486}, {0x0591, 0x05A1}, {0x05A3, 0x05B9},
    {0x05BB, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C4}, {0x064B, 0x0652},
    {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DD, 0x06DF}, {0x06E0, 0x06E4}, {0x06E7, 0x06E8},
    {0x06EA, 0x06ED}, {0x0901, 0x0903}, {0x093C, 0x093C}, {0x093E, 0x094C}, {0x094D, 0x094D},
    {0x0951, 0x0954}, {0x0962, 0x0963}, {0x0981, 0x0983}, {0x09BC, 0x09BC}, {0x09BE, 0x09BE},
    {0x09BF, 0x09BF}, {0x09C0, 0x09C4}, {0x09C7, 0x09C8}, {0x09CB, 0x09CD}, {0x09D7, 0x09D7},
    {0x09E2, 0x09E3}, {0x0A02, 0x0A02}, {0x0A3C, 0x0A3C}, {0x0A3E, 0x0A3E}, {0x0A3F, 0x0A3F},
    {0x0A40, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D}, {0x0A70, 0x0A71}, {0x0A81, 0x0A83},
    {0x0ABC, 0x0ABC}, {0x0ABE, 0x0AC5}, {0x0AC7, 0x0AC9}, {0x0ACB, 0x0ACD}, {0x0B01, 0x0B03},
    {0x0B3C, 0x0B3C}, {0x0B3E, 0x0B43}, {0x0B47, 0x0B48}, {0x0B4B, 0x0B4D}, {0x0B56, 0x0B57},
    {0x0B82, 0x0B83}, {0x0BBE, 0x0BC2}, {0x0BC6, 0x0BC8}, {0x0BCA, 0x0BCD}, {0x0BD7, 0x0BD7},
    {0x0C01, 0x0C03}, {0x0C3E, 0x0C44}, {0x0C46, 0x0C48}, {0x0C4A, 0x0C4D}, {0x0C55, 0x0C56},
    {0x0C82, 0x0C83}, {0x0CBE, 0x0CC4}, {0x0CC6, 0x0CC8}, {0x0CCA, 0x0CCD}, {0x0CD5, 0x0CD6},
    {0x0D02, 0x0D03}, {0x0D3E, 0x0D43}, {0x0D46, 0x0D48}, {0x0D4A, 0x0D4D}, {0x0D57, 0x0D57},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EB9},
    {0x0EBB, 0x0EBC}, {0x0EC8, 0x0ECD}, {0x0F18, 0x0F19}, {0x0F35, 0x0F35}, {0x0F37, 0x0F37},
    {0x0F39, 0x0F39}, {0x0F3E, 0x0F3E}, {0x0F3F, 0x0F3F}, {0x0F71, 0x0F84}, {0x0F86, 0x0F8B},
    {0x0F90, 0x0F95}, {0x0F97, 0x0F97}, {0x0F99, 0x0FAD}, {0x0FB1, 0x0FB7}, {0x0FB9, 0x0FB9},
    {0x20D0, 0x20DC}, {0x20E1, 0x20E1}, {0x302A, 0x302F}, {0x3099, 0x3099}, {0x309A, 0x309A},
};
// The decimal digits of several scripts, ten to a range except for Tamil, whose range starts at
// the digit one (0x0BE7) and has nine. The class says that a unit may occur inside a name, not
// that it can be used in a numeric character reference, where XML takes ASCII digits only.
constexpr CharRange kDigit[] = {
    {0x0030, 0x0039}, {0x0660, 0x0669}, {0x06F0, 0x06F9}, {0x0966, 0x096F}, {0x09E6, 0x09EF},
    {0x0A66, 0x0A6F}, {0x0AE6, 0x0AEF}, {0x0B66, 0x0B6F}, {0x0BE7, 0x0BEF}, {0x0C66, 0x0C6F},
    {0x0CE6, 0x0CEF}, {0x0D66, 0x0D6F}, {0x0E50, 0x0E59}, {0x0ED0, 0x0ED9}, {0x0F20, 0x0F29},
};
// Signs that lengthen or repeat what stands before them, and the middle dot. Like the combining
// characters, they are allowed in a name after its first character.
constexpr CharRange kExtender[] = {
    {0x00B7, 0x00B7}, {0x02D0, 0x02D0}, {0x02D1, 0x02D1}, {0x0387, 0x0387}, {0x0640, 0x0640},
    {0x0E46, 0x0E46}, {0x0EC6, 0x0EC6}, {0x3005, 0x3005}, {0x3031, 0x3035}, {0x309D, 0x309E},
    {0x30FC, 0x30FE},
};

// Bits are added with OR, so a unit can belong to several classes: the letter A (0x0041) ends with
// the bits for base character, letter, Char and name character. The static array starts as zeros,
// and a unit that no step touches, such as 0x0000 or 0xFFFF, keeps the value 0 and belongs to no
// class.
uint8_t* BuildCharClasses() {
  static uint8_t table[65536];
  auto mark = [](const auto& ranges, uint8_t bit) {
    // The counter is wider than the char16_t of the ranges. A 16-bit counter would wrap from
    // 0xFFFF to 0, and a range ending at 0xFFFF would loop forever.
    for (const CharRange& r : ranges)
      for (uint32_t c = r.First; c <= r.Last; ++c) table[c] |= bit;
  };
  // The shared letter bit lets a caller test for a letter with one mask, while the first bit still
  // tells base characters from ideographs.
  mark(kBaseChar, ccBaseChar | ccLetter);
  mark(kIdeographic, ccIdeographic | ccLetter);
  mark(kCombiningChar, ccCombiningChar);
  mark(kDigit, ccDigit);
  mark(kExtender, ccExtender);
  // Char: 9, 10, 13, 32 to 55295 and 57344 to 65533 (65534 and 65535 are no characters).
  table[9] |= ccChar;
  table[10] |= ccChar;
  table[13] |= ccChar;
  // The gap between this loop and the next is the surrogates, 0xD800 to 0xDFFF, each only half of
  // a character. The character 0x1F600, stored as 0xD83D 0xDE00, therefore gets no Char bit from
  // either half: the table alone cannot judge characters above 0xFFFF, and code that accepts them
  // has to look at the pair.
  for (uint32_t c = 32; c <= 0xD7FF; ++c) table[c] |= ccChar;
  for (uint32_t c = 0xE000; c <= 0xFFFD; ++c) table[c] |= ccChar;
  // This pass reads the bits set by the marks above and so must follow them. Run first, it would
  // find no letters or digits, and only the four signs added below would count as name characters.
  for (uint32_t c = 0; c < 65536; ++c)
    if (table[c] & (ccLetter | ccDigit | ccCombiningChar | ccExtender)) table[c] |= ccNameChar;
  // These four are in none of the ranges above. XML also lets a name start with the underscore or
  // the colon, but neither has the letter bit, so ccLetter alone does not cover every first
  // character of a name.
  for (char16_t c : {u'.', u'-', u'_', u':'}) table[c] |= ccNameChar;
  return table;
}

// Each row is a code and its name without the ampersand and the semicolon. The first five are the
// entities that XML itself defines; the other 96 are the HTML names of the codes 160 to 255, one
// for each code. Case matters in these names: Agrave is 192 and agrave is 224, so a lookup must
// not fold it.
constexpr TCharRef kCharRefs[] = {
    {34, u"quot"}, {38, u"amp"}, {39, u"apos"}, {60, u"lt"}, {62, u"gt"}, {160, u"nbsp"},
    {161, u"iexcl"}, {162, u"cent"}, {163, u"pound"}, {164, u"curren"}, {165, u"yen"},
    {166, u"brvbar"}, {167, u"sect"}, {168, u"uml"}, {169, u"copy"}, {170, u"ordf"},
    {171, u"laquo"}, {172, u"not"}, {173, u"shy"}, {174, u"reg"}, {175, u"macr"}, {176, u"deg"},
    {177, u"plusmn"}, {178, u"sup2"}, {179, u"sup3"}, {180, u"acute"}, {181, u"micro"},
    {182, u"para"}, {183, u"middot"}, {184, u"cedil"}, {185, u"sup1"}, {186, u"ordm"},
    {187, u"raquo"}, {188, u"frac14"}, {189, u"frac12"}, {190, u"frac34"}, {191, u"iquest"},
    {192, u"Agrave"}, {193, u"Aacute"}, {194, u"Acirc"}, {195, u"Atilde"}, {196, u"Auml"},
    {197, u"Aring"}, {198, u"AElig"}, {199, u"Ccedil"}, {200, u"Egrave"}, {201, u"Eacute"},
    {202, u"Ecirc"}, {203, u"Euml"}, {204, u"Igrave"}, {205, u"Iacute"}, {206, u"Icirc"},
    {207, u"Iuml"}, {208, u"ETH"}, {209, u"Ntilde"}, {210, u"Ograve"}, {211, u"Oacute"},
    {212, u"Ocirc"}, {213, u"Otilde"}, {214, u"Ouml"}, {215, u"times"}, {216, u"Oslash"},
    {217, u"Ugrave"}, {218, u"Uacute"}, {219, u"Ucirc"}, {220, u"Uuml"}, {221, u"Yacute"},
    {222, u"THORN"}, {223, u"szlig"}, {224, u"agrave"}, {225, u"aacute"}, {226, u"acirc"},
    {227, u"atilde"}, {228, u"auml"}, {229, u"aring"}, {230, u"aelig"}, {231, u"ccedil"},
    {232, u"egrave"}, {233, u"eacute"}, {234, u"ecirc"}, {235, u"euml"}, {236, u"igrave"},
    {237, u"iacute"}, {238, u"icirc"}, {239, u"iuml"}, {240, u"eth"}, {241, u"ntilde"},
    {242, u"ograve"}, {243, u"oacute"}, {244, u"ocirc"}, {245, u"otilde"}, {246, u"ouml"},
    {247, u"divide"}, {248, u"oslash"}, {249, u"ugrave"}, {250, u"uacute"}, {251, u"ucirc"},
    {252, u"uuml"}, {253, u"yacute"}, {254, u"thorn"}, {255, u"yuml"},
};
// Five names and 96 names make 101. The check notices a lost or added row, but not a wrong code or
// a misspelt name.
static_assert(std::size(kCharRefs) == 101);

// Names must be in lower case, because FindCodePage folds only the text it is given: an entry with
// a capital letter would never be found. A number has to fit into 16 bits (65001 is the largest
// here) and must not be 0, which FindCodePage returns for an unknown name.
constexpr TCodePage kCodePages[] = {
    {932, "shift-jis"},      {1200, "utf-16"},       {1250, "windows-1250"}, {1251, "windows-1251"},
    {1252, "windows-1252"},  {1253, "windows-1253"}, {1254, "windows-1254"}, {1255, "windows-1255"},
    {1256, "windows-1256"},  {1257, "windows-1257"}, {1258, "windows-1258"}, {28591, "iso-8859-1"},
    {28592, "iso-8859-2"},   {28593, "iso-8859-3"},  {28594, "iso-8859-4"},  {28595, "iso-8859-5"},
    {28596, "iso-8859-6"},   {28597, "iso-8859-7"},  {28598, "iso-8859-8"},  {28599, "iso-8859-9"},
    {50220, "iso-2022-jp"},  {51932, "euc-jp"},      {65001, "utf-8"},
};
static_assert(std::size(kCodePages) == 23);

// An entry's position must equal its code, because ErrorText uses the code as the index and does
// not look at the stored number. A new message therefore belongs at the end; one put in the middle
// would give every later code the text of its neighbour. Each %s stands for an argument, and the
// order counts: message 67 takes the end tag first and the start tag second.
constexpr TErrorInfo kErrorInfos[] = {
    {0, "%s"},
    {1, "The value passed in to formatIndex needs to be greater than zero."},
    {2, "Invalid format string."},
    {3, "System error: %s."},
    {4, "Missing equals sign between attribute and attribute value."},
    {5, "Expected token %s found %s."},
    {6, "Unexpected token %s."},
    {7, "A string literal was expected, but no opening quote character was found."},
    {8, "Incorrect syntax was used in a comment."},
    {9, "A name started with an invalid character."},
    {10, "A name contained an invalid character."},
    {11, "The character \"<\" cannot be used in an attribute value."},
    {12, "Invalid syntax for an xml declaration."},
    {13, "An invalid character was found in text content."},
    {14, "Required white space was missing."},
    {15, "The character \">\" was expected."},
    {16, "Invalid character found in DTD."},
    {17, "An invalid character was found inside a DTD declaration."},
    {18, "A semi colon character was expected."},
    {19, "An invalid character was found inside an entity reference."},
    {20, "Unbalanced parentheses."},
    {21, "An opening \"[\" character was expected."},
    {22, "Invalid syntax in a conditional section."},
    {23, "Internal error: %s"},
    {24, "Whitespace is not allowed at this location."},
    {25, "End of file reached in invalid state for current encoding."},
    {26, "Mixed content model cannot contain this character."},
    {27, "Mixed content model must be defined as zero or more(\"*\")."},
    {28, "Invalid character in content model."},
    {29, "Missing parenthesis."},
    {30, "Invalid character found in ATTLIST enumeration."},
    {31, "Invalid syntax in processing instruction declaration."},
    {32, "A single or double closing quote character (' or \") is missing."},
    {33, "Multiple colons are not allowed in a name."},
    {34, "Invalid character for decimal digit."},
    {35, "Invalid character for hexadecimal digit."},
    {36, "Invalid Unicode character value for this platform."},
    {37, "Expecting white space or \"?\"."},
    {38, "The parser is suspended."},
    {39, "The parser is stopped."},
    {40, "End tag was not expected at this location."},
    {41, "The following tags were not closed: %s."},
    {42, "Duplicate attribute."},
    {43, "Only one top level element is allowed in an XML document."},
    {44, "Invalid character at the top level of the document."},
    {45, "Invalid XML declaration."},
    {46, "XML document must have a top level element."},
    {47, "Unexpected end of file."},
    {48, "Parameter entities cannot be used inside markup declarations in an internal subset."},
    {49, "The replacement text for a parameter entity must be properly nested with parenthesized groups."},
    {50, "The literal string \"]]>\" is not allowed in element content."},
    {51, "Processing instruction was not closed."},
    {52, "Element was not closed."},
    {53, "End element was missing the character \">\"."},
    {54, "A string literal was not closed."},
    {55, "A comment was not closed."},
    {56, "A declaration was not closed."},
    {57, "A markup declaration was not closed."},
    {58, "A CDATA section was not closed."},
    {59, "Declaration has an invalid name."},
    {60, "External ID is invalid."},
    {61, "An XML element is not allowed inside a DTD."},
    {62, "The namespace prefix is not allowed to start with the reserved string \"xml\"."},
    {63, "The version attribute is required at this location."},
    {64, "The encoding attribute is required at this location."},
    {65, "At least one name is required at this location."},
    {66, "The specified attribute was not expected at this location. The attribute may be case-sensitive."},
    {67, "End tag %s does not match the start tag %s."},
    {68, "System does not support the specified encoding."},
    {69, "Switch from current encoding to specified encoding not supported."},
    {70, "NDATA keyword is missing."},
    {71, "Content model is invalid."},
    {72, "Invalid type defined in ATTLIST."},
    {73, "XML space attribute has invalid value. Must specify \"default\" or \"preserve\"."},
    {74, "Multiple names found in attribute value when only one was expected."},
    {75, "Invalid ATTDEF declaration. Expected #REQUIRED, #IMPLIED, or #FIXED."},
    {76, "The name \"xml\" is reserved and must be lowercase."},
    {77, "Conditional sections are not allowed in an internal subset."},
    {78, "CDATA is not allowed in a DTD."},
    {79, "The standalone attribute must have the value \"yes\" or \"no\"."},
    {80, "The standalone attribute cannot be used in external entities."},
    {81, "Cannot have a DOCTYPE declaration in a DTD."},
    {82, "Reference to an undefined entity."},
    {83, "Entity reference is resolved to an invalid name character."},
    {84, "Cannot have a DOCTYPE declaration outside of a prolog."},
    {85, "Invalid version number."},
    {86, "Cannot have a DTD declaration outside of a DTD."},
    {87, "Cannot have multiple DOCTYPE declarations."},
    {88, "Error processing resource %s."},
    {89, "This operation can not be performed with a Node of type %s."},
    {90, "NewChild was created from a different document than the one that created this node."},
    {91, "Error opening input file: '%s'."},
    {92, "Reference to undefined entity %s."},
    {93, "Entity %s contains an infinite entity reference loop."},
    {94, "Cannot use the NDATA keyword in a parameter entity declaration."},
    {95, "Cannot use a general parsed entity '%s' as the value for attribute '%s'."},
    {96, "Cannot use unparsed entity %s in an entity reference."},
    {97, "Cannot reference an external general parsed entity %s in an attribute value."},
    {98, "XML parser stopped by user."},
    {99, "Error while parsing entity %s. %s."},
    {100, "Parameter entity must be defined before it is used."},
    {101, "The same name must not appear more than once in a single mixed-content declaration: %s."},
    {102, "Entity, EntityRef, PI, Notation names, or NMToken cannot contain a colon."},
    {103, "The element %s is used but not declared in the DTD/Schema."},
    {104, "The attribute %s references the ID %s, which is not defined anywhere in the document."},
    {105, "Error in the default attribute value defined in DTD/Schema."},
    {106, "Reserved namespace \"%s\" cannot be redeclared."},
    {107, "Element cannot be empty according to the DTD/Schema."},
    {108, "Element content is incomplete according to the DTD/Schema."},
    {109, "The name of the top-most element must match the name of the DOCTYPE declaration."},
    {110, "Element content is invalid according to the DTD/Schema."},
    {111, "The attribute %s on this element is not defined in the DTD/Schema."},
    {112, "Attribute %s has a value which does not match the fixed value defined in the DTD/Schema."},
    {113, "Attribute %s has an invalid value according to the DTD/Schema."},
    {114, "Text is not allowed in this element according to the DTD/Schema."},
    {115, "An attribute declaration cannot contain multiple fixed values: \"%s\"."},
    {116, "The notation %s is already declared."},
    {117, "The element %s is already declared."},
    {118, "Reference to undeclared element: %s."},
    {119, "Reference to undeclared namespace prefix: %s."},
    {120, "Attribute %s must be a #FIXED attribute."},
    {121, "Unknown error: %s."},
    {122, "Required attribute %s is missing."},
    {123, "Declaration %s contains a reference to undefined notation %s."},
    {124, "Cannot define multiple ID attributes on the same element."},
    {125, "An attribute of type ID must have a declared default of #IMPLIED or #REQUIRED."},
    {126, "The language ID %s is invalid."},
    {127, "The public ID %s is invalid."},
    {128, "Expecting: %s."},
    {129, "Only a default namespace can have an empty URI."},
    {130, "Could not load %s."},
    {131, "Unable to save character to %s encoding."},
};
// Codes 0 to 131 make 132 entries. Only the number is checked: two rows that changed places would
// still compile, and each code would then give the other's text.
static_assert(std::size(kErrorInfos) == 132);

}  // namespace

// The local static is filled at the first call, and threads that call meanwhile wait until it is
// done, so none of them sees a half-built table. The result is indexed by a UTF-16 unit, 0 to
// 65535; a full code point above that would read past the end.
const uint8_t* CharClassTable() {
  static const uint8_t* const table = BuildCharClasses();
  return table;
}

// The span covers the whole table in rising order of the codes and copies nothing.
std::span<const TCharRef> CharRefs() { return kCharRefs; }

// Takes the bare name and returns the character's code, or -1 for a name that is not in the table.
// The result is an int so that -1 cannot be mistaken for a 16-bit code. The comparison is exact:
// "amp" gives 38, "AMP" gives -1.
int FindCharRef(std::u16string_view name) {
  // The five references of XML itself, which nearly every text uses, without hashing.
  if (name == u"amp") return 38;
  if (name == u"lt") return 60;
  if (name == u"gt") return 62;
  if (name == u"quot") return 34;
  if (name == u"apos") return 39;
  // The map is built when the first name arrives that is none of the five above. It is never
  // deleted, so a lookup still works while other static objects are being destroyed at exit. Its
  // keys are views of the names in kCharRefs and copy no text, which is sound because that table
  // lives as long as the program.
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::u16string_view, char16_t>;
    for (const TCharRef& r : kCharRefs) map->emplace(r.Name, r.Code);
    return map;
  }();
  auto it = index->find(name);
  // For "nbsp" the entry's second part is 160, widened from char16_t to int.
  return it == index->end() ? -1 : it->second;
}

std::span<const TCodePage> CodePages() { return kCodePages; }

// Finds an encoding name without regard to the case of ASCII letters and returns 0 when there is
// none. The whole name has to match: "UTF-8" gives 65001, but "utf8" without the hyphen gives 0,
// and so does a name with spaces around it. With so few entries, a scan needs no index.
uint16_t FindCodePage(std::u16string_view name) {
  for (const TCodePage& cp : kCodePages) {
    // Equal lengths make cp.Name[i] valid for each i in the loop below. They also keep a mere
    // beginning from matching, as "utf-1" would match "utf-16".
    if (cp.Name.size() != name.size()) continue;
    bool same = true;
    // The loop ends at the first difference. For "Windows-1252" the entry for 1250 agrees up to
    // its last character and fails there, and the scan goes on to 1251 and then 1252.
    for (size_t i = 0; i < name.size() && same; ++i) {
      char16_t c = name[i];
      // Only A to Z are changed: U is 85, and 85 - 65 + 97 = 117 is u. Written out this way, the
      // folding does not depend on the locale.
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      // The table's names are plain ASCII, so widening a char gives the same UTF-16 unit. A unit
      // outside ASCII in the input equals none of them and ends the comparison.
      same = c == static_cast<char16_t>(cp.Name[i]);
    }
    if (same) return cp.CodePage;
  }
  return 0;
}

// The entries stand in the order of their codes, so the span can be indexed by code as ErrorText
// does, but here the caller has to keep within its size.
std::span<const TErrorInfo> ErrorInfos() { return kErrorInfos; }

// Accepts any int. A code below 0 or above 131 gives "%s", the same text as code 0, so a message
// formed from it consists of the argument alone. The text comes back with its %s marks still in
// place; nothing is filled in here.
std::string_view ErrorText(int xmlCode) {
  if (xmlCode < 0 || xmlCode >= static_cast<int>(std::size(kErrorInfos))) return "%s";
  return kErrorInfos[xmlCode].Text;
}

}  // namespace xmldom
