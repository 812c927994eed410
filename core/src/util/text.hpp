#pragma once
// Small text helpers every area shares: trims, an ASCII case-insensitive compare, the
// shell's single quoting and the look of a name. None of them depends on the locale.
#include <string>
#include <string_view>

namespace quorvel::core::util {

// The ASCII white-space sets the trims below take.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// HTML's "ASCII whitespace": no vertical tab.
inline constexpr std::string_view kHtmlSpace = " \t\n\f\r";
// Spaces and tabs only, as around an HTTP header value.
inline constexpr std::string_view kBlanks = " \t";

// `s` without the leading and trailing characters of `set`.
std::string_view trim_ascii(std::string_view s, std::string_view set = kAsciiSpace);

// `s` without leading and trailing Unicode White_Space characters (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Bytes that are no UTF-8 character end the trim.
std::string_view trim_unicode_space(std::string_view s);

// Equal but for the case of ASCII letters, whatever the locale.
bool iequals_ascii(std::string_view a, std::string_view b);
// `s` with ASCII letters in lower case.
std::string to_lower_ascii(std::string_view s);

// What a name looks like, for telling whether two names would pass for each other:
// NFKC with case folding, without white space, default-ignorable or other invisible
// (control and format) characters or blanks that draw nothing (U+2800), a few
// look-alikes that ICU's table lacks taken as what they pass for (U+02CD as "_"), then
// ICU's confusable skeleton (UTS #39), so that Latin and Cyrillic look-alikes meet.
// Bytes that are no UTF-8 count as U+FFFD. Thread-safe.
std::string name_skeleton(std::string_view name);

// Whether a name holds characters that make it show other than it is, as given or after
// NFKC: bidi controls and other format characters, combining marks, controls, white
// space other than a plain space, default-ignorable characters and blanks that draw
// nothing. No honest tool name needs one. Thread-safe.
bool name_hides_characters(std::string_view name);

// `s` as one word of a POSIX shell: in single quotes, each "'" written as "'\''". The
// shell gives every byte inside its literal meaning.
std::string shell_quote(std::string_view s);

}  // namespace quorvel::core::util
