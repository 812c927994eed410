// The component notice: its layout, and that it names what the build really uses.
#include "host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace quorvel::test::appcmds {
namespace {

// A final newline adds no empty last element, so the last entry is the last line of text either
// way.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Table {
  std::string heading;
  std::vector<std::vector<std::string>> rows;  // three cells each
};

// Splits a table row at its pipes, starting after the leading one. Text behind the last pipe is
// dropped, so a row needs its closing pipe for the third cell to count. A cell must hold something
// other than spaces, or substr throws.
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::string cell;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '|') {
      // Trims the spaces around the cell: for " MIT " the first and last letters are at 1 and 3,
      // which gives substr(1, 3).
      out.push_back(cell.substr(cell.find_first_not_of(' '), cell.find_last_not_of(' ') - cell.find_first_not_of(' ') + 1));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return out;
}

// A file that cannot be opened reads as empty text, with no error of its own; the dependency test
// checks for known names to notice that.
std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/" + relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lower(std::string s) {
  // The cast to unsigned char matters for UTF-8 text, whose bytes may be negative as char, which
  // tolower does not accept.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Licenses : public ::testing::Test {
 protected:
  // Fetches the notice once for the whole suite, and the host ends with this function; the tests
  // only read the stored text.
  static void SetUpTestSuite() {
    Host host;
    json value = host.value("get_third_party_licenses");
    ASSERT_TRUE(value.is_string());
    text_ = value.get<std::string>();
  }
  static inline std::string text_;
};

TEST_F(Licenses, LayoutIsHeadingSentenceTwoTablesRuleAndClosingSentences) {
  auto lines = lines_of(text_);
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[0], "# 서드파티 라이선스");
  std::vector<Table> tables;
  std::size_t rule = 0;
  std::vector<std::string> before, after;  // prose before the tables, after the rule
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.starts_with("## ")) {
      tables.push_back({l.substr(3), {}});
      ASSERT_LT(i + 2, lines.size());
      EXPECT_EQ(lines[i + 1], "") << l;
      EXPECT_EQ(lines[i + 2], "| 라이브러리 | 라이선스 | 링크 |");
      EXPECT_EQ(lines[i + 3], "|---|---|---|");
      // Skips the blank line, the column titles and the separator; the loop's own step then lands
      // on the first row. A heading at 4 continues at 8.
      i += 3;
    } else if (l.starts_with("|")) {
      ASSERT_FALSE(tables.empty()) << l;
      auto c = cells(l);
      ASSERT_EQ(c.size(), 3u) << l;
      // The whole cell must match, so a Markdown link or text after the address fails.
      EXPECT_TRUE(std::regex_match(c[2], std::regex("https?://[^ ]+"))) << l;
      tables.back().rows.push_back(c);
    } else if (l == "---") {
      rule = i;
    } else if (!l.empty()) {
      // Prose may stand before the first table or after the rule. Once a table has begun, a plain
      // line is an error until the rule appears.
      ASSERT_TRUE(tables.empty() || rule) << "text inside the tables: " << l;
      (tables.empty() ? before : after).push_back(l);
    }
  }
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].heading, "백엔드 (C++)");
  EXPECT_EQ(tables[1].heading, "프론트엔드 (TypeScript)");
  EXPECT_GT(rule, 0u);
  EXPECT_EQ(before, std::vector<std::string>{"Quorvel은 아래의 오픈소스 라이브러리를 사용합니다."});
  EXPECT_EQ(after, std::vector<std::string>{"이 목록은 직접 의존성만 포함합니다. 간접 의존성의 라이선스는 각 "
                                            "라이브러리의 저장소에서 확인할 수 있습니다."});
  // Pins the closing sentence as the very last line, so a trailing blank line fails too, which the
  // collected prose alone would not show.
  EXPECT_EQ(lines.back(), after.back());
}

// A component added to the build without a line in the notice fails here.
TEST_F(Licenses, EveryLinkedLibraryAndPagePackageHasARow) {
  std::set<std::string> names;
  for (const auto& l : lines_of(text_)) {
    // The title row is excluded by its first word, and the separator because it has a dash instead
    // of a space after the pipe.
    if (l.starts_with("| ") && !l.starts_with("| 라이브러리")) names.insert(cells(l)[0]);
  }
  // pkg-config module or CMake package -> the row that covers it.
  const std::map<std::string, std::string> row_of = {
      {"Boost", "Boost (Asio, Beast)"}, {"nlohmann_json", "nlohmann/json"}, {"fmt", "{fmt}"},
      {"spdlog", "spdlog"},             {"CURL", "libcurl"},                {"OpenSSL", "OpenSSL"},
      {"libsodium", "libsodium"},       {"re2", "RE2"},                     {"icu-uc", "ICU"},
      {"icu-i18n", "ICU"},              {"libssh", "libssh"},               {"libsecret-1", "libsecret"},
      {"xcb", "libxcb"},                {"xcb-randr", "libxcb"},            {"libpng", "libpng"},
      {"libbrotlidec", "Brotli"},       {"libbrotlienc", "Brotli"},         {"gtk+-3.0", "GTK 3"},
      {"webkit2gtk-4.1", "WebKitGTK"},  {"javascriptcoregtk-4.1", "WebKitGTK"},
  };
  // Build and test tools, not part of the program.
  const std::set<std::string> tools = {"Threads", "PkgConfig", "GTest", "benchmark"};
  // The three build files are searched as one text, so it does not matter which of them declares a
  // dependency.
  std::string cmake = source_file("cmake/Dependencies.cmake") + source_file("app/backend/config/CMakeLists.txt") +
                      source_file("app/backend/CMakeLists.txt");
  std::set<std::string> used;
  static const std::regex find_package(R"(find_package\((\w+))");
  for (std::sregex_iterator it(cmake.begin(), cmake.end(), find_package), end; it != end; ++it) used.insert((*it)[1]);
  // The group takes everything up to the closing parenthesis after the optional keywords, which
  // are recognised only in this order. One call may therefore list several modules.
  static const std::regex pkg(R"(pkg_check_modules\(\w+\s+(?:REQUIRED\s+)?(?:IMPORTED_TARGET\s+)?(?:GLOBAL\s+)?([^)]*)\))");
  for (std::sregex_iterator it(cmake.begin(), cmake.end(), pkg), end; it != end; ++it) {
    std::istringstream mods((*it)[1].str());
    // Cuts a version condition off the module name: "abc>=1.2" becomes "abc". Without a condition
    // find_first_of gives npos and the name stays whole.
    for (std::string m; mods >> m;) used.insert(m.substr(0, m.find_first_of("<>=")));
  }
  // With unreadable files or a pattern that no longer matches, the set would be empty and the loop
  // below would pass without checking anything.
  EXPECT_TRUE(used.count("libpng") && used.count("Boost")) << "the dependency list was not read";
  for (const auto& dep : used) {
    if (tools.count(dep)) continue;
    auto row = row_of.find(dep);
    // Has to be fatal, as the next line dereferences the iterator.
    ASSERT_NE(row, row_of.end()) << "no notice row for the dependency " << dep;
    EXPECT_TRUE(names.count(row->second)) << dep << " -> " << row->second;
  }

  // Every package the page ships ("dependencies" of app/package.json) by its name.
  json package = json::parse(source_file("app/package.json"));
  ASSERT_TRUE(package["dependencies"].is_object());
  std::set<std::string> lowered;
  for (const auto& n : names) {
    std::string l = lower(n);
    // Row names are brought to the spelling of package names, so "Some Library" is compared as
    // "some-library". Rows of both tables take part.
    std::replace(l.begin(), l.end(), ' ', '-');
    lowered.insert(l);
  }
  for (const auto& [name, version] : package["dependencies"].items()) {
    EXPECT_TRUE(lowered.count(name)) << "no notice row for the page package " << name;
  }
}

}  // namespace
}  // namespace quorvel::test::appcmds
