#pragma once
// The plain figures a page module exports (`export const NAME = 64;`, `= 32 << 20;`), by
// name, so the shell's tests can hold them against the back end's.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace quorvel::test {

inline std::map<std::string, long long> page_figures(const std::string& relative_path) {
  std::ifstream in(std::string(QUORVEL_APP_SOURCE_DIR) + "/" + relative_path, std::ios::binary);
  EXPECT_TRUE(in) << relative_path << " not found";
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::map<std::string, long long> figures;
  const std::regex line(R"(export const ([A-Z_]+) = (\d+)(?: << (\d+))?;)");
  for (std::sregex_iterator it(source.begin(), source.end(), line), end; it != end; ++it) {
    const long long base = std::stoll((*it)[2].str());
    figures[(*it)[1].str()] = (*it)[3].matched ? base << std::stoi((*it)[3].str()) : base;
  }
  return figures;
}

}  // namespace quorvel::test
