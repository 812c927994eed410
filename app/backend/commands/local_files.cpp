/*
 * Lists directories, reads files and writes files on the local disk, turning failures into the
 * message texts below. Each of the three operations first expands a leading "~" with
 * resolve_local_path and then works on the result through POSIX calls and the util file helpers. A
 * listing dates its entries with format_mtime and sorts them by a lower-cased name; a read passes
 * the loaded bytes to local_file_type. A write follows a link, stats the target, and lets
 * replaceable choose between a rename and an overwrite in place. No state is kept between calls.
 */
#include "commands/local_files.hpp"

#include "util/atomic_file.hpp"
#include "util/file.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::app::commands {

namespace {

namespace fs = std::filesystem;
using core::ssh::FileContent;
using core::ssh::RemoteEntry;
using core::util::unexpected;

constexpr const char* kReadDirFailed = "디렉토리 읽기 실패: {}";
constexpr const char* kStatFailed = "파일 stat 실패: {}";
constexpr const char* kTooLarge = "파일이 너무 큽니다 ({} 바이트, 최대 {} 바이트)";
constexpr const char* kReadFailed = "파일 읽기 실패: {}";
constexpr const char* kWriteFailed = "파일 쓰기 실패: {}";
constexpr const char* kNotRegular = "not a regular file";

// A new file renamed over this one stays what it was: the only name of a file of ours
// that we may write, in a directory we can change, with a group we may give it. Anything
// else (a second hard link, someone else's file, a read-only directory) is edited in
// place, and a file we may not write is refused there as it would be without a rename.
bool replaceable(const fs::path& target, const struct stat& st) {
  // The rename puts a new inode under this one name, so another hard link would keep the old
  // content. The new inode also belongs to the effective user, hence the owner must match already.
  if (st.st_nlink != 1 || st.st_uid != ::geteuid()) return false;
  // A rename needs no write permission on the file itself, so a read-only file would be replaced
  // without this check. AT_EACCESS tests the effective ids, the ones an open would use.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return false;
  // A bare name such as "notes.txt" has no parent part; its directory is the current one.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  // Root may give a file to any group, an ordinary owner just to a group the process belongs to.
  if (::geteuid() == 0 || st.st_gid == ::getegid()) return true;
  // Size 0 asks for the number of supplementary groups; the second call fills the vector. That
  // call may return fewer, so the search stops at got. No groups or an error means false, and the
  // caller writes in place.
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = ::getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, st.st_gid) != groups.begin() + got;
}

// The root locale keeps the result independent of the user's language: Turkish rules would turn
// "INI" into a word with dotless letters, which the extension table would miss.
std::string unicode_lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Days since 1970-01-01 to (year, month, day), proleptic Gregorian.
std::array<long long, 3> civil_from_days(long long z) {
  // Moves day 0 to 0000-03-01, so the leap day falls at the end of a year. Traced for 1970-01-01:
  // z = 719468, era 4, doe 135080, yoe 369, y 1969, doy 306, mp 10, d 1, m 1, and the year steps
  // up to 1970.
  z += 719468;
  // An era is 400 years or 146097 days. Division truncates toward zero, so a negative z is shifted
  // first to round down.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long y = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March: 0 to 9 are March to December, 10 and 11 are January and February of the
  // next civil year.
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

// Times before 1970 become 0, so the divisions and remainders in format_mtime never meet a
// negative time.
long long unix_seconds(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

}  // namespace

std::string resolve_local_path(std::string_view path) {
  if (path.empty()) return std::string(path);
  auto home = core::util::home_dir();
  if (path == "~") return home ? home->string() : std::string("/");
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    if (!home) return std::string(path);
    // The separator is dropped along with "~": joining "/a" would discard the home, as an absolute
    // right operand replaces the left one.
    return (*home / std::string(path.substr(2))).string();
  }
  return std::string(path);
}

std::string normalize_display_path(std::string_view path_bytes) {
  std::string s = core::util::lossy_utf8(path_bytes);
  // Has to run before the replacement below, which would turn the prefix into "//?/" and hide it
  // from this test.
  if (s.size() > 3 && s.starts_with("\\\\?\\")) s.erase(0, 4);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string format_mtime(std::chrono::system_clock::time_point mtime, std::chrono::system_clock::time_point now) {
  const long long m = unix_seconds(mtime);
  const long long n = unix_seconds(now);
  // For m = 90061 this is day 1 with 3661 seconds left, shown as "1970-01-02 01:01".
  const auto [y, mo, d] = civil_from_days(m / 86400);
  const long long hour = (m % 86400) / 3600;
  const long long minute = (m % 86400 % 3600) / 60;
  // Truncated to whole days: 179 days and 23 hours still shows the time, 180 days does not. A time
  // less than a day ahead gives 0 and shows it too; one further ahead is negative and shows the
  // date alone.
  const long long age = (n - m) / 86400;
  if (age >= 0 && age < 180) return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", y, mo, d, hour, minute);
  return fmt::format("{:04}-{:02}-{:02}", y, mo, d);
}

std::pair<std::string, bool> local_file_type(const fs::path& path, std::span<const std::uint8_t> head) {
  static constexpr std::array<std::string_view, 29> kText = {
      "c",   "h",   "md",  "sh",  "rs",  "ts",  "js",   "py",   "go",   "txt",  "log",  "xml",  "yml",  "ini", "zsh",
      "ps1", "tsx", "jsx", "cpp", "hpp", "css", "svg", "json", "yaml", "toml", "conf", "bash", "java", "html"};
  const std::string name = path.filename().string();
  std::string ext;
  // With dot > 0 a name like ".bashrc" has no extension and is judged by its content; "a.tar.gz"
  // gives "gz".
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0 && core::util::is_valid_utf8(name)) {
    ext = unicode_lower(name.substr(dot + 1));
  }
  if (!ext.empty()) {
    // A listed extension decides without a look at the content, and becomes the subtype itself:
    // "main.RS" gives "text/rs".
    if (std::find(kText.begin(), kText.end(), ext) != kText.end()) return {"text/" + ext, true};
    if (ext == "png") return {"image/png", false};
    if (ext == "jpg" || ext == "jpeg") return {"image/jpeg", false};
    if (ext == "gif") return {"image/gif", false};
    if (ext == "webp") return {"image/webp", false};
    if (ext == "pdf") return {"application/pdf", false};
  }
  std::string_view all(reinterpret_cast<const char*>(head.data()), head.size());
  // A character cut by the 4096-byte limit still counts as text.
  std::string_view text = all.size() > 4096 ? all.substr(0, core::util::utf8_floor(all, 4096)) : all;
  const bool utf8 = core::util::is_valid_utf8(text);
  if (utf8) return {"text/plain", true};
  return {"application/octet-stream", false};
}

core::util::Expected<ListDirectoryResult> list_local_directory(const std::string& path) {
  const std::string p = resolve_local_path(path);
  std::error_code ec;
  fs::path canonical = fs::canonical(p, ec);
  // If the path can't be resolved it is opened as given, so that opendir supplies the error text.
  const std::string target = ec ? p : canonical.string();
  DIR* dir = ::opendir(target.c_str());
  if (dir == nullptr) return unexpected(fmt::format(kReadDirFailed, core::util::os_error_text(errno)));
  // Taken once, so all entries are aged against the same moment.
  const auto now = std::chrono::system_clock::now();
  std::vector<RemoteEntry> entries;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) break;  // the end, or a failed read: what was gathered stands
    std::string_view raw = d->d_name;
    if (raw == "." || raw == ".." || raw.empty()) continue;
    struct stat st{};
    // An entry that vanished since readdir is left out instead of failing the listing. Links are
    // not followed: a link to a directory has is_dir false, and a dangling link is still listed.
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    RemoteEntry e;
    e.name = core::util::lossy_utf8(raw);
    e.is_dir = S_ISDIR(st.st_mode);
    e.is_symlink = S_ISLNK(st.st_mode);
    e.size = static_cast<std::uint64_t>(st.st_size);
    // Just the type character carries information; the mode bits are not reported.
    e.permissions = e.is_dir ? "d---------" : "----------";
    e.modified = format_mtime(std::chrono::system_clock::time_point(
                                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      std::chrono::seconds(st.st_mtim.tv_sec) +
                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec))),
                              now);
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  if (entries.size() >= 2) {
    std::vector<std::string> lower;
    lower.reserve(entries.size());
    // Keys are made once per entry rather than in each comparison. Sorting indices keeps lower and
    // entries aligned until the final move.
    for (const auto& e : entries) lower.push_back(unicode_lower(e.name));
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Directories come first, then names by lower-cased bytes; names that differ in case alone
    // keep their readdir order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
      return lower[a] < lower[b];
    });
    std::vector<RemoteEntry> sorted;
    sorted.reserve(entries.size());
    for (auto i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
  }
  return ListDirectoryResult{normalize_display_path(target), std::move(entries)};
}

core::util::Expected<FileContent> read_local_file(const std::string& path, std::uint64_t max_size) {
  const std::string p = resolve_local_path(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return unexpected(fmt::format(kStatFailed, core::util::os_error_text(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Refuses a large file before it is opened; read_file applies the limit again to what it really
  // reads.
  if (size > max_size) return unexpected(fmt::format(kTooLarge, size, max_size));
  // A FIFO put there since the stat must not hang the read.
  auto read = core::util::read_file(p, {.max_bytes = static_cast<std::size_t>(max_size), .regular_only = true});
  if (!read) {
    const auto& failure = read.error();
    using Kind = core::util::ReadFailure::Kind;
    if (failure.kind == Kind::too_large) {
      return unexpected(fmt::format(kTooLarge, std::max<std::uint64_t>(failure.bytes, size), max_size));
    }
    return unexpected(fmt::format(kReadFailed, failure.display()));
  }
  FileContent content;
  content.data.assign(read->begin(), read->end());
  // The size from the stat, which can differ from data.size() if the file changed in between.
  content.size = size;
  auto [mime, is_text] = local_file_type(p, content.data);
  content.mime_type = std::move(mime);
  content.is_text = is_text;
  return content;
}

core::util::Expected<void> write_local_file(const std::string& path, std::span<const std::uint8_t> content) {
  fs::path target = resolve_local_path(path);
  auto fail = [](const std::string& why) { return unexpected(fmt::format(kWriteFailed, why)); };
  // A link is written through, as an in-place write would: the link stays a link.
  std::error_code ec;
  // A rename onto the link's own path would replace the link, so the path it leads to becomes the
  // target. If that can't be resolved, the path stays as given.
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) {
    // A new file: the usual 0666 less the umask.
    auto r = core::util::replace_file(target, bytes, std::nullopt);
    return r ? r : fail(r.error());
  }
  if (S_ISDIR(st.st_mode)) return fail(core::util::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  // The mask strips the file type and keeps the permission, setuid, setgid and sticky bits:
  // 0100644 becomes 0644.
  auto r = replaceable(target, st) ? core::util::replace_file(target, bytes, st.st_mode & 07777, st.st_gid)
                                   : core::util::write_file_in_place(target, bytes);
  return r ? r : fail(r.error());
}

}  // namespace quorvel::app::commands
