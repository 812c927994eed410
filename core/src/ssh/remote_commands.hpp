#pragma once
// The shell side of the remote file operations, without I/O: how paths are written into
// command lines, the command lines themselves, and the parsing of their output.
//
// Every path goes into a command single-quoted, each "'" written as "'\''"; only a
// leading tilde prefix stays outside the quotes where the remote shell must expand it.
// "--" precedes paths wherever the tool takes it, so a name that starts with "-" is
// never read as an option. Each command names the GNU and the BSD form where the two
// differ. Pure functions; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/remote_file_types.hpp"

namespace quorvel::core::ssh {

// Exit code of the size queries for a path that exists but is no regular file.
inline constexpr uint32_t kNotRegularExit = 3;
// Exit code of the upload-directory check for a directory that is not the user's own.
inline constexpr uint32_t kNotPrivateDirExit = 4;

// Listing word: "~" as is, "~/rest" as ~/'rest', anything else single-quoted.
std::string listing_word(std::string_view path);
// Word for mkdir and uploads: a leading "~name" prefix (letters, digits, ".", "_", "-")
// stays unquoted when "/" or the end follows it; the rest is single-quoted.
std::string tilde_word(std::string_view path);

// GNU find's -printf format of one listing entry: mode (as `ls` writes it), size,
// owner, group, modification "YYYY-MM-DD HH:MM", name, symlink target; each field
// ends with a NUL.
inline constexpr std::string_view kFindEntryFormat = "%M\\0%s\\0%u\\0%g\\0%TY-%Tm-%Td %TH:%TM\\0%f\\0%l\\0";

std::string resolve_command(std::string_view path);
std::string list_command(std::string_view path);
std::string mkdir_command(std::string_view path);
// mkdir under umask 077, then every directory from `root` down to `dir` must be a real
// directory (no symlink) owned by the user, else exit kNotPrivateDirExit. `dir` lies
// under `root`.
std::string private_mkdir_command(std::string_view root, std::string_view dir);
// Size of a regular file (BSD stat first, then GNU); exit 1 when the path does not
// exist, kNotRegularExit when it is not a regular file.
std::string read_size_command(std::string_view path);
// The same with GNU stat first and a byte count as the last resort.
std::string download_size_command(std::string_view path);
std::string mime_command(std::string_view path);
std::string cat_command(std::string_view path);
std::string base64_command(std::string_view path);
// Writes standard input to the file; a "~" prefix is expanded when `expand_tilde`.
std::string write_command(std::string_view path, bool expand_tilde);

// One line of `ls -la` (long-iso or classic dates); nothing for lines that are no entry.
std::optional<RemoteEntry> parse_ls_line(std::string_view line);
// All entries of a listing's output, sorted: the find form (NUL-terminated fields,
// names byte for byte) or `ls -la` lines without "total", "." and "..".
std::vector<RemoteEntry> parse_listing(std::string_view output);
// Stable: directories first, then by name after full Unicode lower-casing, byte-wise.
void sort_entries(std::vector<RemoteEntry>& entries);

// Trimmed text as an unsigned decimal number (optional "+"); 0 for anything else,
// including an overflow.
uint64_t parse_size(std::string_view text);
// Travels as text: text/..., or json, xml, javascript, yaml or svg anywhere.
bool is_text_mime(std::string_view mime);
// Every Unicode white-space character removed (UTF-8 in, UTF-8 out).
std::string remove_white_space(std::string_view text);
// Upper bound of the `base64` output for `size` bytes, line breaks included.
uint64_t base64_output_limit(uint64_t size);

// The last "/" component of a path ("" when there is none), and its parent ("" when
// the path has no parent part).
std::string_view last_component(std::string_view path);
std::string_view parent_path(std::string_view path);

}  // namespace quorvel::core::ssh
