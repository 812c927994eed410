#include "util/text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <cstdint>

namespace quorvel::core::util {

namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The White_Space character that starts `s`: its length, else 0. Every White_Space
// character is at most three bytes long.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    const std::uint32_t cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[1]) & 0x3Fu);
    return cp >= 0x80 && is_white_space(cp) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 6) |
                             (static_cast<unsigned char>(s[2]) & 0x3Fu);
    return cp >= 0x800 && is_white_space(cp) ? 3 : 0;
  }
  return 0;
}

// The White_Space character that ends `s`: its length, else 0.
std::size_t space_before_end(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (space_at(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim_ascii(std::string_view s, std::string_view set) {
  const auto begin = s.find_first_not_of(set);
  if (begin == std::string_view::npos) return s.substr(s.size());
  return s.substr(begin, s.find_last_not_of(set) - begin + 1);
}

std::string_view trim_unicode_space(std::string_view s) {
  while (const std::size_t n = space_at(s)) s.remove_prefix(n);
  while (const std::size_t n = space_before_end(s)) s.remove_suffix(n);
  return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

std::string shell_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  out += '\'';
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

namespace {

// U+2800 (the blank Braille pattern) is a symbol to Unicode, yet draws nothing.
bool invisible(UChar32 c) {
  const auto category = u_charType(c);
  return u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
         category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || c == 0x2800;
}

// Characters that pass for another where ICU's confusable table has no entry.
UChar32 looks_as(UChar32 c) {
  switch (c) {
    case 0x02CD: return '_';  // modifier letter low macron
    default: return c;
  }
}

// A plain space shows as one; every other blank, and combining marks of every kind, hide.
bool hides(UChar32 c) { return c != ' ' && (invisible(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0); }

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

template <class F>
bool any_char(const icu::UnicodeString& text, F&& f) {
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    if (f(c)) return true;
  }
  return false;
}

// Opened once; a checker that is not changed any more may be used by many threads.
const USpoofChecker* spoof_checker() {
  static const USpoofChecker* checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* c = uspoof_open(&status);
    if (U_FAILURE(status)) {
      uspoof_close(c);
      return static_cast<USpoofChecker*>(nullptr);
    }
    return c;
  }();
  return checker;
}

}  // namespace

std::string name_skeleton(std::string_view name) {
  icu::UnicodeString text = from_utf8(name);
  UErrorCode status = U_ZERO_ERROR;
  if (const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status); U_SUCCESS(status)) {
    icu::UnicodeString folded = fold->normalize(text, status);
    if (U_SUCCESS(status)) text = std::move(folded);
  }
  icu::UnicodeString kept;
  any_char(text, [&kept](UChar32 c) {
    if (!invisible(c)) kept.append(looks_as(c));
    return false;
  });
  icu::UnicodeString skeleton = kept;
  if (const USpoofChecker* checker = spoof_checker()) {
    status = U_ZERO_ERROR;
    icu::UnicodeString mapped;
    uspoof_getSkeletonUnicodeString(checker, 0, kept, mapped, &status);
    if (U_SUCCESS(status)) skeleton = std::move(mapped);
  }
  std::string out;
  skeleton.toUTF8String(out);
  return out;
}

bool name_hides_characters(std::string_view name) {
  const icu::UnicodeString text = from_utf8(name);
  if (any_char(text, hides)) return true;
  // Compatibility forms may stand for a blank and a combining mark (U+2017, U+00B4).
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return false;
  const icu::UnicodeString normal = nfkc->normalize(text, status);
  return U_SUCCESS(status) && any_char(normal, hides);
}

}  // namespace quorvel::core::util
