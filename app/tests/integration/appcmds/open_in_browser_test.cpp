// open_in_browser through the test host, with recording stand-ins for xdg-open and gio
// first (and alone) on PATH.
#include "host.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel::test::appcmds {
namespace {

namespace fs = std::filesystem;

// A stand-in opener that writes each argument it got on a line of its own (as
// "<arg>" so that empty ones and spaces show) and exits with `status`.
void stand_in(const fs::path& dir, const std::string& name, int status) {
  const fs::path script = dir / name;
  write_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\" >> \"$OPENER_RECORD\"; done\n"
                     "echo " + name + " >> \"$OPENER_RECORD.who\"\nexit " + std::to_string(status) + "\n");
  fs::permissions(script, fs::perms::owner_all);
}

struct Bench {
  TempDir bin;
  TempDir out;
  fs::path record() const { return out.path() / "args"; }
  std::string who() const { return read_text(out.path() / "args.who"); }
  std::map<std::string, std::optional<std::string>> env() const {
    // Replaces PATH instead of extending it; a real opener of the machine can be neither found nor
    // started.
    return {{"PATH", bin.path().string()}, {"OPENER_RECORD", record().string()}};
  }
};

TEST(OpenInBrowser, AWebAddressIsOneArgumentOfTheOpener) {
  Bench b;
  stand_in(b.bin.path(), "xdg-open", 0);
  stand_in(b.bin.path(), "gio", 0);
  Host host(b.env());
  const std::string url = "http://127.0.0.1:8080/a path?q=$(id)&x=`id`;echo";
  EXPECT_EQ(host.error("open_in_browser", {{"url", url}}),
            "브라우저 열기 실패: http 또는 https 주소만 열 수 있습니다");  // a space is no URL
  // Full of shell syntax but without a space. Passed through a shell, it would be split or
  // expanded; a single bracketed line in the record proves that it arrived whole as one argument.
  const std::string encoded = "http://127.0.0.1:8080/a%20path?q=$(id)&x=`id`;echo|cat>/tmp/x";
  EXPECT_EQ(host.value("open_in_browser", {{"url", encoded}}), json());
  EXPECT_EQ(read_text(b.record()), "<" + encoded + ">\n");
  EXPECT_EQ(b.who(), "xdg-open\n");
  fs::remove(b.record());
  EXPECT_EQ(host.value("open_in_browser", {{"url", "HTTPS://example.test/"}}), json());
  // The scheme is accepted in capitals, and the address is handed on as written, not normalised.
  EXPECT_EQ(read_text(b.record()), "<HTTPS://example.test/>\n");
}

TEST(OpenInBrowser, AnythingButHttpOrHttpsIsRefusedBeforeAnOpenerRuns) {
  Bench b;
  stand_in(b.bin.path(), "xdg-open", 0);
  Host host(b.env());
  // Besides other schemes and option-like words, the list has near misses of a web address: no
  // host, a single slash, a leading space and a line break inside.
  for (const char* url : {"file:///etc/passwd", "-x", "--help", "", "javascript:alert(1)", "mailto:a@b.test",
                          "http://", "https:///etc/passwd", "http:/x", "ftp://h/", " http://h/",
                          "http://h/\nx", "smb://h/share", "xdg-open://h"}) {
    EXPECT_EQ(host.error("open_in_browser", {{"url", url}}), "브라우저 열기 실패: http 또는 https 주소만 열 수 있습니다")
        << url;
  }
  EXPECT_FALSE(fs::exists(b.record()));
  EXPECT_EQ(host.error("open_in_browser", json::object()), "command open_in_browser missing required key url");
}

TEST(OpenInBrowser, OpenerChoiceAndFailures) {
  // The record and the name show who ran and with what. A failing xdg-open is not followed by gio,
  // even if present; gio is used only when xdg-open is missing, and gets "open" before the
  // address.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> openers;  // stand-ins on PATH
    std::string error;                                 // empty: success
    std::string args;
    std::string who;
  };
  const std::vector<Case> cases = {
      {"xdg-open fails", {{"xdg-open", 4}, {"gio", 0}}, "브라우저 열기 실패: xdg-open exited with status 4",
       "<http://h/>\n", "xdg-open\n"},
      {"gio when there is no xdg-open", {{"gio", 0}}, "", "<open>\n<http://h/>\n", "gio\n"},
      {"gio fails", {{"gio", 2}}, "브라우저 열기 실패: gio exited with status 2", "<open>\n<http://h/>\n", "gio\n"},
      {"no opener", {}, "브라우저 열기 실패: no launcher worked, at least one error", "", ""},
  };
  for (const auto& c : cases) {
    Bench b;
    for (const auto& [name, status] : c.openers) stand_in(b.bin.path(), name, status);
    Host host(b.env());
    if (c.error.empty()) {
      EXPECT_EQ(host.value("open_in_browser", {{"url", "http://h/"}}), json()) << c.what;
    } else {
      EXPECT_EQ(host.error("open_in_browser", {{"url", "http://h/"}}), c.error) << c.what;
    }
    // With no opener nothing is written, and the case expects the missing record to read as empty
    // text.
    EXPECT_EQ(read_text(b.record()), c.args) << c.what;
    EXPECT_EQ(b.who(), c.who) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::test::appcmds
