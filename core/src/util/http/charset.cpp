/*
 * Turns the bytes of an HTTP body into UTF-8 text. The charset parameter is cut out of the
 * Content-Type and looked up in a sorted label table, and the canonical name found there selects a
 * decoder: the shared lossy UTF-8 routine, a small decoder written by hand, or an ICU converter
 * run through a pivot buffer. A byte-order mark in the body is looked at before the name and wins
 * over it. The tables are constant and each call opens its own converters, so calls share no
 * mutable state.
 */
#include "util/http/charset.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace quorvel::core::util::http {
namespace {

// One row ties a canonical name to its decoder. Rows without a converter name are picked out by
// name in decode_with_encoding before the ICU call, so a new row with nullptr needs its own branch
// there.
struct Encoding {
  std::string_view name;  // WHATWG name
  // ucnv_open takes a null name as the default converter instead of failing, so a null must not
  // get as far as decode_icu.
  const char* icu;        // ICU converter; nullptr where decoded by hand
};

// The encodings of the WHATWG Encoding Standard and the ICU converter that decodes each.
// GBK decodes as gb18030, and EUC-KR and Shift_JIS are their Windows supersets, as the
// standard defines them.
constexpr std::array kEncodings{
    Encoding{"UTF-8", nullptr},
    Encoding{"IBM866", "ibm-866"},
    Encoding{"ISO-8859-2", "ISO-8859-2"},
    Encoding{"ISO-8859-3", "ISO-8859-3"},
    Encoding{"ISO-8859-4", "ISO-8859-4"},
    Encoding{"ISO-8859-5", "ISO-8859-5"},
    Encoding{"ISO-8859-6", "ISO-8859-6"},
    Encoding{"ISO-8859-7", "ISO-8859-7"},
    Encoding{"ISO-8859-8", "ISO-8859-8"},
    Encoding{"ISO-8859-8-I", "ISO-8859-8"},
    Encoding{"ISO-8859-10", "ISO-8859-10"},
    Encoding{"ISO-8859-13", "ISO-8859-13"},
    Encoding{"ISO-8859-14", "ISO-8859-14"},
    Encoding{"ISO-8859-15", "ISO-8859-15"},
    Encoding{"ISO-8859-16", nullptr},  // not in Debian's ICU data: decoded by hand
    Encoding{"KOI8-R", "KOI8-R"},
    Encoding{"KOI8-U", "KOI8-U"},
    Encoding{"macintosh", "macintosh"},
    Encoding{"windows-874", "windows-874"},
    Encoding{"windows-1250", "windows-1250"},
    Encoding{"windows-1251", "windows-1251"},
    Encoding{"windows-1252", "windows-1252"},
    Encoding{"windows-1253", "windows-1253"},
    Encoding{"windows-1254", "windows-1254"},
    Encoding{"windows-1255", "windows-1255"},
    Encoding{"windows-1256", "windows-1256"},
    Encoding{"windows-1257", "windows-1257"},
    Encoding{"windows-1258", "windows-1258"},
    Encoding{"x-mac-cyrillic", "x-mac-cyrillic"},
    Encoding{"GBK", "GB18030"},
    Encoding{"gb18030", "GB18030"},
    Encoding{"Big5", "Big5-HKSCS"},
    Encoding{"EUC-JP", "EUC-JP"},
    Encoding{"ISO-2022-JP", "ISO-2022-JP"},
    Encoding{"Shift_JIS", "windows-31j"},
    Encoding{"EUC-KR", "windows-949"},
    Encoding{"replacement", nullptr},
    Encoding{"UTF-16BE", "UTF-16BE"},
    Encoding{"UTF-16LE", "UTF-16LE"},
    Encoding{"x-user-defined", nullptr},
};

// Both views point at string literals, so a name handed out by encoding_for_label stays valid for
// the whole run. Labels are kept in lower case because the lookup lowers its key first.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// Every label of the WHATWG Encoding Standard, sorted by label.
constexpr Label kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// Checked while compiling, because std::lower_bound misses entries of an unsorted table without
// any sign. The order is by byte: "iso-8859-10" stands before "iso-8859-2", and "-" before "_".
static_assert(std::is_sorted(std::begin(kLabels), std::end(kLabels),
                             [](const Label& a, const Label& b) { return a.label < b.label; }),
              "labels must stay sorted for the binary search");


// Compares the canonical name exactly, case included: "EUC-KR" is found, "euc-kr" is not. The
// pointer refers to the constant table, so nobody has to release it.
const Encoding* find_encoding(std::string_view name) {
  for (const auto& e : kEncodings)
    if (e.name == name) return &e;
  return nullptr;
}

// Encodes one code point in one to four bytes. It does not check for surrogates or values above
// U+10FFFF; the two decoders that call it pass nothing above U+F7FF and no surrogate.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes carry 5 + 6 bits: U+0104 gives 0xC0 | 4 and 0x80 | 4, that is C4 84.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4 + 6 + 6 bits: U+20AC gives E2, 82, AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ICU's own substitute is U+001A for some single-byte charsets; bad input is U+FFFD here.
void to_u_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                      UErrorCode* err) {
  // ICU calls this for unassigned, illegal and irregular input, whose reason values come first in
  // the enumeration, and also for events in the converter's life, which come after them.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  // Static, so the character outlives the call that passes its address on.
  static const UChar kFffd = 0xFFFD;
  *err = U_ZERO_ERROR;
  // Goes through ICU's writer instead of storing into the target directly, so that a full pivot
  // buffer is dealt with by ICU and the character is not lost.
  ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Decodes with two converters, charset to UTF-16 and UTF-16 to UTF-8. Whenever ICU cannot do its
// part, the whole original body is read as lossy UTF-8 instead, so the caller gets some text and
// never an error.
std::string decode_icu(std::string_view body, const char* icu_name) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> src_cnv(ucnv_open(icu_name, &err));
  if (U_FAILURE(err) || !src_cnv) return lossy_utf8(body);
  // Must be set before the first conversion, or bad bytes met until then would get ICU's own
  // substitute.
  ucnv_setToUCallBack(src_cnv.get(), to_u_replacement, nullptr, nullptr, nullptr, &err);
  std::unique_ptr<UConverter, ConverterCloser> utf8(ucnv_open("UTF-8", &err));
  // This one check also covers the callback setting above: an ICU function that is given a failed
  // status returns at once, so ucnv_open yields null after an earlier failure.
  if (U_FAILURE(err) || !utf8) return lossy_utf8(body);

  // In chunks through a pivot buffer: a large body never needs one huge UTF-16 copy, and
  // ICU keeps surrogate pairs and multi-byte sequences whole across chunk ends.
  std::string out;
  // Only a first guess at the size. Korean text grows from two bytes a syllable to three, which is
  // exactly this half more; text that grows further makes the string reallocate.
  out.reserve(body.size() + body.size() / 2);
  std::vector<char> chunk(16384);
  std::vector<UChar> pivot(4096);
  // Read and write positions within the pivot. They live outside the loop because UTF-16 units
  // left over from a full target are picked up from there on the next turn.
  UChar* pivot_source = pivot.data();
  UChar* pivot_target = pivot.data();
  const char* src = body.data();
  const char* const src_end = body.data() + body.size();
  // True for the first call only. It clears both converters and the pivot positions; clearing them
  // again later would throw away characters still held inside them.
  bool reset = true;
  for (;;) {
    char* target = chunk.data();
    // Has to be cleared on each turn, since the overflow status of the turn before would make ICU
    // return without converting.
    err = U_ZERO_ERROR;
    // ICU moves src, target and the pivot positions forward itself. The flush argument is true
    // from the start because the whole body is at hand, so a sequence cut off at its end is
    // reported as bad input and not kept waiting.
    ucnv_convertEx(utf8.get(), src_cnv.get(), &target, chunk.data() + chunk.size(), &src, src_end, pivot.data(),
                   &pivot_source, &pivot_target, pivot.data() + pivot.size(), reset, true, &err);
    reset = false;
    // Only the part up to target was written in this turn; the rest of the chunk is left from
    // earlier ones.
    out.append(chunk.data(), static_cast<size_t>(target - chunk.data()));
    // A full chunk is the normal way to go round again: about 40,000 bytes of output take three
    // turns of 16,384.
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    // Drops what was converted so far and starts over from the untouched body, so the result never
    // mixes two decodings. Warnings do not count as failures here.
    if (U_FAILURE(err)) return lossy_utf8(body);
    break;
  }
  return out;
}

// ISO-8859-16: Latin-1 except for these code points of the upper half.
std::string decode_iso_8859_16(std::string_view body) {
  struct Diff {
    unsigned char byte;
    char16_t cp;
  };
  // Bytes missing from this list keep their own value as the code point: 0xE9 stays U+00E9, while
  // 0xA4 becomes U+20AC.
  static constexpr Diff kDiffs[] = {
      {0xA1, 0x0104}, {0xA2, 0x0105}, {0xA3, 0x0141}, {0xA4, 0x20AC}, {0xA5, 0x201E}, {0xA6, 0x0160},
      {0xA8, 0x0161}, {0xAA, 0x0218}, {0xAC, 0x0179}, {0xAE, 0x017A}, {0xAF, 0x017B}, {0xB2, 0x010C},
      {0xB3, 0x0142}, {0xB4, 0x017D}, {0xB5, 0x201D}, {0xB8, 0x017E}, {0xB9, 0x010D}, {0xBA, 0x0219},
      {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}, {0xBF, 0x017C}, {0xC3, 0x0102}, {0xC5, 0x0106},
      {0xD0, 0x0110}, {0xD1, 0x0143}, {0xD5, 0x0150}, {0xD7, 0x015A}, {0xD8, 0x0170}, {0xDD, 0x0118},
      {0xDE, 0x021A}, {0xE3, 0x0103}, {0xE5, 0x0107}, {0xF0, 0x0111}, {0xF1, 0x0144}, {0xF5, 0x0151},
      {0xF7, 0x015B}, {0xF8, 0x0171}, {0xFD, 0x0119}, {0xFE, 0x021B},
  };
  std::string out;
  // Two bytes fit nearly every character of this set; 0xA4, 0xA5 and 0xB5 need three, for which
  // the string grows by itself.
  out.reserve(body.size() * 2);
  for (unsigned char b : body) {
    // The loop variable is unsigned, so bytes from 0x80 up do not turn into negative numbers here.
    char32_t cp = b;
    for (const auto& d : kDiffs)
      if (d.byte == b) cp = d.cp;
    append_utf8(out, cp);
  }
  return out;
}

// x-user-defined: ASCII as is, bytes 0x80..0xFF to U+F780..U+F7FF.
std::string decode_user_defined(std::string_view body) {
  std::string out;
  out.reserve(body.size() * 2);
  // Byte 0x80 becomes U+F780, written as EF 9E 80, and 0xFF becomes U+F7FF. Each upper byte thus
  // keeps its low seven bits and can be recovered from the text.
  for (unsigned char b : body) append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{0xF780u + (b - 0x80u)});
  return out;
}

}  // namespace

// Walks the parameters from left to right and returns the first one named charset, whatever the
// case of the name. An empty value is still returned as a value; encoding_for_label then finds no
// label for it.
std::optional<std::string> charset_parameter(std::string_view content_type) {
  // Parameters follow the media type, separated by ";"; a quoted value may hold ";".
  size_t i = content_type.find(';');
  while (i != std::string_view::npos && i < content_type.size()) {
    ++i;
    size_t eq = content_type.find('=', i);
    size_t semi = content_type.find(';', i);
    // No "=" from here to the end means that no parameter with a value can follow.
    if (eq == std::string_view::npos) return std::nullopt;
    // A parameter without "=" is stepped over. In "text/html; foo; charset=latin1" the next ";"
    // comes before the next "=", and without this check the name would read "foo; charset".
    if (semi != std::string_view::npos && semi < eq) {
      i = semi;
      continue;
    }
    const std::string name = to_lower_ascii(trim_ascii(content_type.substr(i, eq - i), kHtmlSpace));
    size_t v = eq + 1;
    while (v < content_type.size() && kHtmlSpace.find(content_type[v]) != std::string_view::npos) ++v;
    std::string value;
    size_t next;
    if (v < content_type.size() && content_type[v] == '"') {
      size_t k = v + 1;
      while (k < content_type.size() && content_type[k] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. A backslash at the very end stands for itself.
        if (content_type[k] == '\\' && k + 1 < content_type.size()) ++k;
        value += content_type[k];
        ++k;
      }
      // The search starts at the closing quote, so a ";" inside the quotes does not split the
      // value. With the quote missing, k is at the end and the loop stops after this parameter.
      next = content_type.find(';', k);
    } else {
      next = content_type.find(';', v);
      const auto rest = content_type.substr(v, next == std::string_view::npos ? std::string_view::npos : next - v);
      value = std::string(trim_ascii(rest, kHtmlSpace));
    }
    if (name == "charset") return value;
    // Either the next ";", which the top of the loop steps over, or npos, which ends the loop.
    i = next;
  }
  return std::nullopt;
}

// Brings the label into the table's form, trimmed and in lower case, then searches by halves: "
// Latin1 " becomes "latin1" and gives "windows-1252".
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  const std::string key = to_lower_ascii(trim_ascii(label, kHtmlSpace));
  auto it = std::lower_bound(std::begin(kLabels), std::end(kLabels), key,
                             [](const Label& l, const std::string& k) { return l.label < k; });
  // lower_bound yields the first label not below the key, which for an unknown label is merely its
  // neighbour, so equality has to be checked.
  if (it == std::end(kLabels) || it->label != key) return std::nullopt;
  return it->encoding;
}

std::string decode_with_encoding(std::string_view body, std::string_view encoding) {
  // A byte-order mark decides over any label, and is not part of the text.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return lossy_utf8(body.substr(3));
  // The mark itself is cut off before decoding. For a body shorter than the mark, substr yields
  // what there is and the comparison fails.
  if (body.substr(0, 2) == "\xFE\xFF") return decode_icu(body.substr(2), "UTF-16BE");
  if (body.substr(0, 2) == "\xFF\xFE") return decode_icu(body.substr(2), "UTF-16LE");

  const Encoding* enc = find_encoding(encoding);
  // An unknown name is treated as UTF-8 and not reported.
  if (!enc || enc->name == "UTF-8") return lossy_utf8(body);
  // This encoding stands for charsets that are deliberately not decoded: a body of any length
  // becomes a single U+FFFD, and an empty one stays empty.
  if (enc->name == "replacement") return body.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (enc->name == "x-user-defined") return decode_user_defined(body);
  if (enc->name == "ISO-8859-16") return decode_iso_8859_16(body);
  return decode_icu(body, enc->icu);
}

std::string decode_text(std::string_view body, std::string_view content_type) {
  // Stays in force when the charset is missing or its label is unknown, so neither case is an
  // error.
  std::string_view encoding = "UTF-8";
  if (auto charset = charset_parameter(content_type))
    if (auto e = encoding_for_label(*charset)) encoding = *e;
  return decode_with_encoding(body, encoding);
}

// For tests: every encoding's converter must open.
std::vector<std::string_view> encodings_without_converter() {
  std::vector<std::string_view> bad;
  for (const auto& e : kEncodings) {
    // Rows decoded without ICU have no converter to try.
    if (!e.icu) continue;
    UErrorCode err = U_ZERO_ERROR;
    UConverter* c = ucnv_open(e.icu, &err);
    if (U_FAILURE(err) || !c) bad.push_back(e.name);
    if (c) ucnv_close(c);
  }
  return bad;
}

}  // namespace quorvel::core::util::http
