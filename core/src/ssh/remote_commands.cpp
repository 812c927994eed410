#include "ssh/remote_commands.hpp"

#include "util/text.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <limits>

namespace quorvel::core::ssh {

namespace {

bool is_ls_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_tilde_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ls_space(line[i])) ++i;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && !is_ls_space(line[i])) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The rest of the line after `skip` fields and the white space after each.
std::string_view rest_after(std::string_view line, int skip) {
  size_t i = 0;
  while (i < line.size() && is_ls_space(line[i])) ++i;
  for (int k = 0; k < skip; ++k) {
    while (i < line.size() && !is_ls_space(line[i])) ++i;
    while (i < line.size() && is_ls_space(line[i])) ++i;
  }
  return line.substr(i);
}

bool is_long_iso_date(std::string_view f) { return f.size() == 10 && f[4] == '-' && f[7] == '-'; }

std::string lower_key(const std::string& name) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Unicode White_Space code points.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string listing_word(std::string_view path) {
  if (path == "~") return "~";
  if (path.substr(0, 2) == "~/") {
    const auto rest = path.substr(2);
    return rest.empty() ? std::string("~/") : "~/" + util::shell_quote(rest);
  }
  return util::shell_quote(path);
}

std::string tilde_word(std::string_view path) {
  if (path.empty() || path[0] != '~') return util::shell_quote(path);
  size_t end = 1;
  while (end < path.size() && is_tilde_name_char(path[end])) ++end;
  if (end == path.size()) return std::string(path);
  // Anything but "/" after the prefix makes it no tilde prefix: keep the whole literal.
  if (path[end] != '/') return util::shell_quote(path);
  const auto prefix = path.substr(0, end + 1);
  const auto rest = path.substr(end + 1);
  return rest.empty() ? std::string(prefix) : std::string(prefix) + util::shell_quote(rest);
}

std::string resolve_command(std::string_view path) {
  return fmt::format("cd -- {} 2>/dev/null && pwd", listing_word(path));
}

// GNU find writes each entry as NUL-terminated fields (no name can hold a NUL, so none
// can forge an entry or lose its blanks); `cd` first, so a symlink named as the
// directory is followed and a name starting with "-" is no find option. Hosts without
// -printf, and paths that are no directory one can enter, go to `ls -la` (-H: the same
// symlink rule), long-iso dates first: a file lists as its one entry and a missing path
// fails with ls's own status, as callers have always seen.
std::string list_command(std::string_view path) {
  const auto w = listing_word(path);
  return fmt::format(
      "if LC_ALL=C find / -maxdepth 0 -printf '' >/dev/null 2>&1 && cd -- {0} >/dev/null 2>&1; then LC_ALL=C find . "
      "-mindepth 1 -maxdepth 1 -printf '{1}' 2>/dev/null; else LC_ALL=C ls -laH --time-style=long-iso -- {0} "
      "2>/dev/null || LC_ALL=C ls -laH -- {0}; fi",
      w, kFindEntryFormat);
}

// mkdir says why it failed on standard error, which a remote command's failure does not
// carry; sent to standard output, its reason ends the failure text instead of nothing.
std::string mkdir_command(std::string_view path) { return "mkdir -p -- " + tilde_word(path) + " 2>&1"; }

std::string private_mkdir_command(std::string_view root, std::string_view dir) {
  std::string checks;
  std::string_view cur = dir;
  std::vector<std::string_view> chain;
  while (cur.size() >= root.size()) {
    chain.push_back(cur);
    if (cur.size() == root.size()) break;
    cur = parent_path(cur);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!checks.empty()) checks += ' ';
    checks += util::shell_quote(*it);
  }
  return fmt::format(
      "umask 077 && mkdir -p -- {} 2>&1 && for d in {}; do [ -d \"$d\" ] && [ ! -L \"$d\" ] && [ -O \"$d\" ] || exit {}; "
      "done",
      util::shell_quote(dir), checks, kNotPrivateDirExit);
}

namespace {

// The size by `first`, else by `second` (each followed by the path), of a regular file.
std::string regular_file_size(std::string_view path, std::string_view first, std::string_view second) {
  const auto q = util::shell_quote(path);
  return fmt::format("if [ -f {0} ]; then {1} {0} 2>/dev/null || {2} {0}; elif [ -e {0} ]; then exit {3}; "
                     "else exit 1; fi",
                     q, first, second, kNotRegularExit);
}

// Type letter and permission letters of an ls-style mode; the trailing ACL/xattr marks
// ("+", ".", "@") are no permission.
void set_entry_mode(RemoteEntry& e, std::string_view mode) {
  e.is_symlink = mode[0] == 'l';
  e.is_dir = mode[0] == 'd';
  std::string_view perms = mode.size() > 1 ? mode.substr(1) : mode;
  while (!perms.empty() && (perms.back() == '+' || perms.back() == '.' || perms.back() == '@')) {
    perms.remove_suffix(1);
  }
  e.permissions = std::string(perms);
}

}  // namespace

std::string read_size_command(std::string_view path) {
  return regular_file_size(path, "stat -L -f%z --", "stat -L -c%s --");
}

std::string download_size_command(std::string_view path) {
  return regular_file_size(path, "stat -L -c %s --", "wc -c <");
}

std::string mime_command(std::string_view path) {
  return fmt::format("file --mime-type -b -- {} 2>/dev/null || echo application/octet-stream", util::shell_quote(path));
}

std::string cat_command(std::string_view path) { return "cat -- " + util::shell_quote(path); }

std::string base64_command(std::string_view path) {
  const auto q = util::shell_quote(path);
  return fmt::format("base64 -- {0} 2>/dev/null || openssl base64 -in {0}", q);
}

std::string write_command(std::string_view path, bool expand_tilde) {
  return "cat > " + (expand_tilde && !path.empty() && path[0] == '~' ? tilde_word(path) : util::shell_quote(path));
}

std::optional<RemoteEntry> parse_ls_line(std::string_view line) {
  const auto fields = split_fields(line);
  if (fields.size() < 6) return std::nullopt;
  RemoteEntry e;
  const auto mode = fields[0];
  set_entry_mode(e, mode);
  e.owner = std::string(fields[2]);
  e.group = std::string(fields[3]);
  e.size = parse_size(fields[4]);
  int skip = 0;
  if (is_long_iso_date(fields[5])) {
    if (fields.size() < 8) return std::nullopt;
    e.modified = fmt::format("{} {}", fields[5], fields[6]);
    skip = 7;
  } else {
    if (fields.size() < 9) return std::nullopt;
    e.modified = fmt::format("{} {} {}", fields[5], fields[6], fields[7]);
    skip = 8;
  }
  const auto rest = rest_after(line, skip);
  if (rest.empty()) return std::nullopt;
  const auto arrow = e.is_symlink ? rest.find(" -> ") : std::string_view::npos;
  if (arrow != std::string_view::npos) {
    e.name = std::string(rest.substr(0, arrow));
    e.symlink_target = std::string(rest.substr(arrow + 4));
  } else {
    e.name = std::string(rest);
  }
  return e;
}

namespace {

// Mode, size, owner, group, "YYYY-MM-DD HH:MM", name, link target: kFindEntryFormat.
constexpr std::size_t kFindFields = 7;

std::optional<RemoteEntry> find_entry(const std::array<std::string_view, kFindFields>& f) {
  const auto mode = f[0];
  // %M is a file type letter and nine permission letters (ls's form); a record that does
  // not start so, or whose name is no single path component, is not an entry.
  if (mode.size() < 10 || std::string_view("-bcdlps").find(mode[0]) == std::string_view::npos) return std::nullopt;
  if (f[5].empty() || f[5].find('/') != std::string_view::npos) return std::nullopt;
  RemoteEntry e;
  set_entry_mode(e, mode);
  e.size = parse_size(f[1]);
  e.owner = std::string(f[2]);
  e.group = std::string(f[3]);
  e.modified = std::string(f[4]);
  e.name = std::string(f[5]);
  if (e.is_symlink) e.symlink_target = std::string(f[6]);
  return e;
}

std::vector<RemoteEntry> parse_find_listing(std::string_view output) {
  std::vector<RemoteEntry> entries;
  std::array<std::string_view, kFindFields> fields;
  std::size_t field = 0;
  std::size_t pos = 0;
  // A record cut short at the end (no final NUL) is dropped.
  while (pos < output.size()) {
    const std::size_t nul = output.find('\0', pos);
    if (nul == std::string_view::npos) break;
    fields[field++] = output.substr(pos, nul - pos);
    pos = nul + 1;
    if (field < kFindFields) continue;
    field = 0;
    auto e = find_entry(fields);
    if (!e || e->name == "." || e->name == "..") continue;
    entries.push_back(std::move(*e));
  }
  sort_entries(entries);
  return entries;
}

}  // namespace

std::vector<RemoteEntry> parse_listing(std::string_view output) {
  // Only the find form holds NUL bytes; `ls` never prints one.
  if (output.find('\0') != std::string_view::npos) return parse_find_listing(output);
  std::vector<RemoteEntry> entries;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.substr(0, 6) == "total ") continue;
    auto e = parse_ls_line(line);
    if (!e || e->name == "." || e->name == "..") continue;
    entries.push_back(std::move(*e));
  }
  sort_entries(entries);
  return entries;
}

void sort_entries(std::vector<RemoteEntry>& entries) {
  struct Keyed {
    std::string key;
    RemoteEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) {
    std::string key = lower_key(e.name);
    keyed.push_back({std::move(key), std::move(e)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;
  });
  entries.clear();
  for (auto& k : keyed) entries.push_back(std::move(k.entry));
}

uint64_t parse_size(std::string_view text) {
  text = util::trim_ascii(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

bool is_text_mime(std::string_view mime) {
  if (mime.substr(0, 5) == "text/") return true;
  for (std::string_view part : {"json", "xml", "javascript", "yaml", "svg"}) {
    if (mime.find(part) != std::string_view::npos) return true;
  }
  return false;
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    char32_t cp = b;
    if (len > 1) {
      cp = b & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!is_unicode_space(cp)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

uint64_t base64_output_limit(uint64_t size) {
  const uint64_t encoded = (size / 3 + 1) * 4;
  // GNU wraps at 76 columns, OpenSSL at 64; count a break per 64 (and CR LF at worst).
  return encoded + (encoded / 64 + 1) * 2;
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

}  // namespace quorvel::core::ssh
