// Store and configuration files that are not plain files: a FIFO (which blocks a plain
// open until some writer comes) or a device behind a link in their place must neither
// hold the program at start-up nor be read without end; each counts as unreadable and is
// set aside before a save writes the file anew.
#include "../../support/test_host.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using nlohmann::json;
using Host = quorvel::test::TestHost;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<fs::path> set_aside(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(name + ".corrupt-")) out.push_back(e.path());
  }
  return out;
}

TEST(StoreFiles, FifosAndDevicesInPlaceOfStoresNeitherBlockNorAreOverwritten) {
  quorvel::test::TempDir home;
  quorvel::test::TempDir data;
  const fs::path dir = home.path() / ".quorvel";
  const fs::path app_dir = data.path() / "dev.quorvel.app";
  fs::create_directories(dir / "oauth");
  fs::create_directories(app_dir);
  for (const char* name : {"profiles.json", "local-profiles.json", "mcp-servers.json", "audit.log"}) {
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0) << name;
  }
  ASSERT_EQ(::mkfifo((dir / "oauth" / "google-client.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((app_dir / "window-layout.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "gateways.json");

  Host host({{"HOME", home.path().string()}, {"XDG_DATA_HOME", data.path().string()}});
  // A reader blocked on one of the FIFOs would never let the host answer at all; the
  // first answer's limit leaves room for a slow start of the (sanitised) host only.
  json info = host.call("get_app_info", json::object(), 30s);
  ASSERT_FALSE(info.is_null()) << host.stderr_text();
  ASSERT_EQ(info.value("ok", false), true) << info.dump();
  const auto started = std::chrono::steady_clock::now();
  info = host.call("get_app_info", json::object(), 1s);
  EXPECT_EQ(info.value("ok", false), true) << info.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  json layout = host.call("load_window_layout", json::object(), 1s);
  ASSERT_FALSE(layout.is_null());
  ASSERT_EQ(layout.value("ok", true), false) << layout.dump();
  EXPECT_EQ(layout["error"], "레이아웃 불러오기 실패: IO error: not a regular file");
  for (const char* cmd : {"list_profiles", "list_local_profiles", "list_gateways"}) {
    json r = host.call(cmd, json::object(), 1s);
    if (r.is_null()) continue;  // the failure is already reported
    EXPECT_EQ(r.value("ok", false), true) << cmd << ": " << r.dump();
    EXPECT_EQ(r["value"], json::array()) << cmd;
  }

  // A save keeps what was in the way aside, then writes a plain file.
  json gateway = {{"id", "g1"},           {"name", "gw"},         {"host", "gw"},
                  {"port", 2222},         {"auth_type", "key_file"}, {"key_path", "/k"},
                  {"connection_type", "proxy_jump"}, {"created_at", 7}};
  EXPECT_EQ(host.value("save_gateway", {{"gateway", gateway}}), json());
  ASSERT_EQ(set_aside(dir, "gateways.json").size(), 1u);
  EXPECT_TRUE(fs::is_symlink(set_aside(dir, "gateways.json")[0]));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "gateways.json")));
  EXPECT_EQ(json::parse(quorvel::test::read_text(dir / "gateways.json")).size(), 1u);

  json window = json::parse(R"({"windows": [], "active_window_id": "main", "saved_at": "x"})");
  EXPECT_EQ(host.value("save_window_layout", {{"layout", window}}), json());
  ASSERT_EQ(set_aside(app_dir, "window-layout.json").size(), 1u);
  EXPECT_TRUE(fs::is_fifo(set_aside(app_dir, "window-layout.json")[0]));
  EXPECT_EQ(host.value("load_window_layout"), window);

  // The audit log's FIFO went aside at start-up; the log begins anew as a plain file.
  ASSERT_EQ(set_aside(dir, "audit.log").size(), 1u);
  EXPECT_TRUE(fs::is_fifo(set_aside(dir, "audit.log")[0]));
}

}  // namespace
