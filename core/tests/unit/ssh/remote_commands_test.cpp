// Remote file commands without a server: path words, `ls -la` lines, the listing's
// order and the small parsers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ssh/remote_commands.hpp"

namespace {

using quorvel::core::ssh::RemoteEntry;
namespace ssh = quorvel::core::ssh;

// A shell expands a tilde only when it is unquoted, so the tilde prefix stays outside the quotes
// and the rest goes inside. listing_word does this for `~` and `~/` alone; tilde_word also does it
// for `~name`.
TEST(RemotePathWords, QuoteEveryPathAndLeaveOnlyTheTildePrefixOut) {
  struct Case {
    std::string path, listing, tilde;
  };
  // For ~bob/d, listing_word quotes the whole path and so means a directory literally called ~bob,
  // while tilde_word gives ~bob/'d' and lets the shell find bob's home. ~$(id)/x is quoted whole
  // by both, since its prefix is no plain user name. An empty path becomes '' and so remains one
  // argument.
  const std::vector<Case> cases = {
      {"~", "~", "~"},
      {"~/", "~/", "~/"},
      {"~/my notes", "~/'my notes'", "~/'my notes'"},
      {"~bob/d", "'~bob/d'", "~bob/'d'"},
      {"~bob", "'~bob'", "~bob"},
      {"~$(id)/x", "'~$(id)/x'", "'~$(id)/x'"},
      {"it's.txt", "'it'\\''s.txt'", "'it'\\''s.txt'"},
      {"/a/'$(id)'", "'/a/'\\''$(id)'\\'''", "'/a/'\\''$(id)'\\'''"},
      {"", "''", "''"},
      {"-rf", "'-rf'", "'-rf'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ssh::listing_word(c.path), c.listing);
    EXPECT_EQ(ssh::tilde_word(c.path), c.tilde);
  }
}

TEST(RemotePathWords, CommandsPutDashesBeforePathsAndFallBackToTheBsdForms) {
  // The first find only probes whether -printf works. If it does and the cd succeeds, the second
  // find prints seven fields per entry, each ended by a NUL: mode, size, owner, group, time, name
  // and link target. Otherwise ls runs with ISO dates, and once more without that option where it
  // is not supported.
  EXPECT_EQ(ssh::list_command("~/a b"),
            "if LC_ALL=C find / -maxdepth 0 -printf '' >/dev/null 2>&1 && cd -- ~/'a b' >/dev/null 2>&1; then "
            "LC_ALL=C find . -mindepth 1 -maxdepth 1 -printf "
            "'%M\\0%s\\0%u\\0%g\\0%TY-%Tm-%Td %TH:%TM\\0%f\\0%l\\0' 2>/dev/null; else LC_ALL=C ls -laH "
            "--time-style=long-iso -- ~/'a b' 2>/dev/null || LC_ALL=C ls -laH -- ~/'a b'; fi");
  EXPECT_EQ(ssh::mkdir_command("~/x"), "mkdir -p -- ~/'x' 2>&1");
  // The flag decides about the tilde: true leaves it to the shell, false quotes it, so the file
  // lies in a directory literally named ~.
  EXPECT_EQ(ssh::write_command("~/x", true), "cat > ~/'x'");
  EXPECT_EQ(ssh::write_command("~/x", false), "cat > '~/x'");
  // The -- keeps -f from being read as an option. The openssl form needs none, as the path is the
  // value of -in.
  EXPECT_EQ(ssh::base64_command("-f"), "base64 -- '-f' 2>/dev/null || openssl base64 -in '-f'");
  // With umask 077 new directories are open to their owner only. mkdir -p also accepts directories
  // that already exist, so the loop then checks that each one is a directory, is no symbolic link
  // and belongs to the caller, and exits with 4 if not.
  EXPECT_EQ(ssh::private_mkdir_command("/tmp/quorvel", "/tmp/quorvel/s1"),
            "umask 077 && mkdir -p -- '/tmp/quorvel/s1' 2>&1 && for d in '/tmp/quorvel' '/tmp/quorvel/s1'; do [ -d \"$d\" ] "
            "&& [ ! -L \"$d\" ] && [ -O \"$d\" ] || exit 4; done");
}

// Owner and group are fixed to u and g, the names used in the sample lines.
RemoteEntry entry(std::string name, bool dir, bool link, uint64_t size, std::string perms, std::string modified,
                  std::optional<std::string> target = std::nullopt) {
  RemoteEntry e;
  e.name = std::move(name);
  e.is_dir = dir;
  e.is_symlink = link;
  e.size = size;
  e.permissions = std::move(perms);
  e.owner = "u";
  e.group = "g";
  e.modified = std::move(modified);
  e.symlink_target = std::move(target);
  return e;
}

// An ISO date takes two fields and a month date three, joined by single blanks, so "Mar  3  2023"
// becomes "Mar 3 2023". The name is the rest of the line with its blanks kept.
TEST(ParseLsLine, ReadsBothDateFormsLinksAndNamesWithBlanks) {
  struct Case {
    std::string line;
    // nullopt when the line has too few fields to leave a name after the date.
    std::optional<RemoteEntry> want;
  };
  // The type letter and a trailing +, @ or . are dropped from the permissions. Only a line of type
  // l is split at " -> ", and at the first one: "a -> b -> c" gives a and "b -> c", while a
  // regular file keeps "a -> b" as its name. A size that is no number or exceeds 64 bits, such as
  // 18446744073709551616, becomes 0.
  const std::vector<Case> cases = {
      {"-rw-r--r-- 1 u g 1234 2024-01-15 10:30 my  notes.txt",
       entry("my  notes.txt", false, false, 1234, "rw-r--r--", "2024-01-15 10:30")},
      {"lrwxrwxrwx 1 u g 7 2024-01-15 10:30 link -> /target",
       entry("link", false, true, 7, "rwxrwxrwx", "2024-01-15 10:30", "/target")},
      {"lrwxrwxrwx 1 u g 7 2024-01-15 10:30 a -> b -> c",
       entry("a", false, true, 7, "rwxrwxrwx", "2024-01-15 10:30", "b -> c")},
      {"-rw-r--r-- 1 u g 5 2024-01-15 10:30 a -> b", entry("a -> b", false, false, 5, "rw-r--r--", "2024-01-15 10:30")},
      {"drwxr-xr-x+ 3 u g 96 Jan 15 10:30 Documents", entry("Documents", true, false, 96, "rwxr-xr-x", "Jan 15 10:30")},
      {"-rw-r--r--@ 1 u g 10 Mar  3  2023 old file", entry("old file", false, false, 10, "rw-r--r--", "Mar 3 2023")},
      {"-rw-r--r--. 1 u g +12 2024-01-15 10:30 x", entry("x", false, false, 12, "rw-r--r--", "2024-01-15 10:30")},
      // A device's "major, minor" column shifts the fields by one.
      {"crw-rw-rw- 1 u g 1, 3 Jan 15 10:30 null", entry("10:30 null", false, false, 0, "rw-rw-rw-", "3 Jan 15")},
      {"- 1 u g - 2024-01-15 10:30 x", entry("x", false, false, 0, "-", "2024-01-15 10:30")},
      {"-rw-r--r-- 1 u g 18446744073709551615 2024-01-15 10:30 big",
       entry("big", false, false, 18446744073709551615ull, "rw-r--r--", "2024-01-15 10:30")},
      {"-rw-r--r-- 1 u g 18446744073709551616 2024-01-15 10:30 over",
       entry("over", false, false, 0, "rw-r--r--", "2024-01-15 10:30")},
      {"  -rw-r--r-- 1 u g 5 2024-01-15 10:30 lead", entry("lead", false, false, 5, "rw-r--r--", "2024-01-15 10:30")},
      {"-rw-r--r--\t1 u g 5 2024-01-15 10:30 \xED\x95\x9C\xEA\xB8\x80 trailing ",
       entry("\xED\x95\x9C\xEA\xB8\x80 trailing ", false, false, 5, "rw-r--r--", "2024-01-15 10:30")},
      {"-rw-r--r-- 1 u g 5 2024-01-15", std::nullopt},
      {"-rw-r--r-- 1 u g 5 2024-01-15 10:30", std::nullopt},
      {"-rw-r--r-- 1 u g 5 Jan 15 10:30", std::nullopt},
      {"-rw-r--r-- 1 u g 5 Jan 15 10:30   ", std::nullopt},
      {"total 48", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ssh::parse_ls_line(c.line), c.want);
  }
}

std::vector<std::string> names(const std::vector<RemoteEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(ParseListing, SkipsTotalAndDotEntriesAndSortsDirectoriesFirstByLowerCasedName) {
  // Line ends are mixed, and the last line has none. The carriage return must go before names are
  // compared, or the entry "." would not be recognised.
  const std::string out =
      "total 12\r\n"
      "drwxr-xr-x 2 u g 4096 2024-01-15 10:30 .\r\n"
      "drwxr-xr-x 9 u g 4096 2024-01-15 10:30 ..\n"
      "-rw-r--r-- 1 u g 1 2024-01-15 10:30 Beta\n"
      "\n"
      "-rw-r--r-- 1 u g 1 2024-01-15 10:30 alpha\n"
      "drwxr-xr-x 2 u g 4096 2024-01-15 10:30 Zeta\n"
      "drwxr-xr-x 2 u g 4096 2024-01-15 10:30 beta\n"
      "-rw-r--r-- 1 u g 1 2024-01-15 10:30 \xC3\x84rger\n"  // Ärger
      "-rw-r--r-- 1 u g 1 2024-01-15 10:30 \xC3\xA4" "b\n"  // äb
      "-rw-r--r-- 1 u g 1 2024-01-15 10:30 alphabet\n"
      "garbage line\n"
      "lrwxrwxrwx 1 u g 4 2024-01-15 10:30 link -> Zeta";
  const auto entries = ssh::parse_listing(out);
  // Lower-casing reaches beyond ASCII: Ärger compares as ärger and so follows äb, whereas its raw
  // bytes C3 84 would sort before C3 A4. The link points to a directory but is sorted among the
  // files.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"beta", "Zeta", "alpha", "alphabet", "Beta", "link",
                                                      "\xC3\xA4" "b", "\xC3\x84rger"}));
  EXPECT_EQ(entries.back().symlink_target, std::nullopt);
  EXPECT_EQ(entries[5].symlink_target, std::optional<std::string>("Zeta"));
}

TEST(ParseListing, TakesFindRecordsByteForByteAndDropsACutRecord) {
  using namespace std::string_literals;
  // The literals are split after \0 because "\03" would be one octal escape. The s suffix keeps
  // the NULs inside the string; without it the text would end at the first one.
  const std::string out =
      "-rw-r--r--\0" "3\0u\0g\0" "2024-01-15 10:30\0evil\n-rw-r--r-- 1 u g 0 Jan  1 00:00 FAKE\0\0"s +
      "drwxr-xr-x\0" "4096\0u\0g\0" "2024-01-15 10:30\0  lead \0\0"s +
      "lrwxrwxrwx\0" "7\0u\0g\0" "2024-01-15 10:30\0link\0a\nb -> c\0"s +
      "-rw-r--r--\0" "x\0u\0g\0" "2024-01-15 10:30\0\xFF raw\0\0"s +
      // Not entries: a mode that is none, a name that is more than one path component.
      "total 8\ndrwx\0" "1\0u\0g\0" "2024-01-15 10:30\0bad mode\0\0"s +
      "-rw-r--r--\0" "1\0u\0g\0" "2024-01-15 10:30\0a/b\0\0"s +
      "-rw-r--r--\0" "1\0u\0g\0" "2024-01-15 10:30\0cut"s;
  const auto entries = ssh::parse_listing(out);
  // A line break in a name or target does not start a new entry, so the text that looks like an ls
  // line stays part of the name. Blanks and the byte FF are kept, and the size x becomes 0. The
  // last record ends inside its name, without the closing NULs, and is dropped.
  EXPECT_EQ(entries, (std::vector<RemoteEntry>{
                         entry("  lead ", true, false, 4096, "rwxr-xr-x", "2024-01-15 10:30"),
                         entry("evil\n-rw-r--r-- 1 u g 0 Jan  1 00:00 FAKE", false, false, 3, "rw-r--r--",
                               "2024-01-15 10:30"),
                         entry("link", false, true, 7, "rwxrwxrwx", "2024-01-15 10:30", "a\nb -> c"),
                         entry("\xFF raw", false, false, 0, "rw-r--r--", "2024-01-15 10:30"),
                     }));
}

TEST(RemoteParsers, SizesMimeTypesWhiteSpaceAndPaths) {
  EXPECT_EQ(ssh::parse_size(" 42\n"), 42u);
  EXPECT_EQ(ssh::parse_size("+7"), 7u);
  // Bad input and overflow give 0, so the result alone does not tell them from a real size of 0.
  for (const char* bad : {"", "+", "-1", "12a", "x", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ssh::parse_size(bad), 0u);
  }
  for (const char* text : {"text/plain", "application/json", "image/svg+xml", "application/javascript",
                           "application/x-yaml", "text/"}) {
    EXPECT_TRUE(ssh::is_text_mime(text)) << text;
  }
  // The comparison is case-sensitive, so TEXT/plain does not count as text, and neither does an
  // empty type.
  for (const char* binary : {"image/png", "application/octet-stream", "inode/x-empty", "", "TEXT/plain"}) {
    EXPECT_FALSE(ssh::is_text_mime(binary)) << binary;
  }
  // Besides ASCII blanks and line breaks, the no-break space C2 A0 and the ideographic space E3 80
  // 80 are removed; other multi-byte characters stay whole.
  EXPECT_EQ(ssh::remove_white_space("YW\r\nJj\t \xC2\xA0ZA==\xE3\x80\x80\n\xED\x95\x9C"), "YWJjZA==\xED\x95\x9C");
  EXPECT_EQ(ssh::last_component("/tmp/quorvel/s/passwd"), "passwd");
  EXPECT_EQ(ssh::last_component("dir/"), "");
  EXPECT_EQ(ssh::last_component("plain"), "plain");
  EXPECT_EQ(ssh::parent_path("/tmp/quorvel/s/passwd"), "/tmp/quorvel/s");
  // The parent of a top-level path keeps its slash, while a path without one has an empty parent.
  EXPECT_EQ(ssh::parent_path("/x"), "/");
  EXPECT_EQ(ssh::parent_path("plain"), "");
}

TEST(RemoteParsers, Base64LimitCoversEveryWrappingOfTheLargestAllowedFile) {
  for (uint64_t size : {0ull, 1ull, 2ull, 3ull, 47ull, 48ull, 57ull, 1000ull, 10485760ull}) {
    // Base64 writes 4 characters for every 3 bytes begun: 57 bytes give (57 + 2) / 3 * 4 = 76.
    // Broken every 64 characters, that needs 2 line breaks, so 78 in all.
    const uint64_t encoded = (size + 2) / 3 * 4;
    const uint64_t wrapped64 = encoded + (encoded + 63) / 64;  // OpenSSL: a line break per 64
    // A smaller limit would cut off the output for a file of an allowed size.
    EXPECT_GE(ssh::base64_output_limit(size), wrapped64) << size;
    // The upper bound keeps the limit in proportion: below twice the encoded length plus 8, so
    // below 8 for an empty file.
    EXPECT_LT(ssh::base64_output_limit(size), encoded * 2 + 8) << size;
  }
}

}  // namespace
