// save_window_layout / load_window_layout and save_window_canvas through the test host, in
// the application-data directory that XDG_DATA_HOME or HOME names.
#include "host.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace quorvel::test::appcmds {
namespace {

namespace fs = std::filesystem;

// Covers the values that are easy to lose on the way: a fraction, a negative coordinate, an empty
// tab list and a null active tab.
const json kLayout = json::parse(R"({
  "windows": [
    {"id": "main", "window_type": "Main", "position": {"x": 10.5, "y": -20.0},
     "size": {"width": 1200.0, "height": 800.0}, "tabs": ["t1", "t2"], "active_tab_id": "t2"},
    {"id": "mini-0b6f3c1e-8a52-4d1e-9f0a-2c3d4e5f6a7b", "window_type": "Mini",
     "position": {"x": 0.0, "y": 0.0}, "size": {"width": 640.25, "height": 480.0}, "tabs": [],
     "active_tab_id": null}
  ],
  "active_window_id": "main",
  "saved_at": "2026-12-15T06:00:00Z"
})");

mode_t layout_mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
  // regular file with mode 0600 compares equal to 0600.
  return st.st_mode & 07777;
}

TEST(WindowLayout, RoundTripInANewDirectoryPrettyAndOwnerOnly) {
  TempDir data;
  const fs::path dir = data.path() / "a" / "b";  // does not exist yet
  Host host({{"XDG_DATA_HOME", dir.string()}});
  // With nothing saved, loading answers null and is not an error. The next check shows that a load
  // does not create the directory either.
  EXPECT_EQ(host.value("load_window_layout"), json());  // before any save
  EXPECT_FALSE(fs::exists(dir));

  EXPECT_EQ(host.value("save_window_layout", {{"layout", kLayout}}), json());
  const fs::path file = dir / "dev.quorvel.app" / "window-layout.json";
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(layout_mode_of(file), 0600u);
  const std::string text = read_text(file);
  EXPECT_EQ(json::parse(text), kLayout);
  // Looks at the text itself: two-space indentation, and the keys in the record's own order,
  // windows before active_window_id before saved_at.
  EXPECT_TRUE(text.starts_with("{\n  \"windows\": [\n    {\n      \"id\": \"main\",")) << text;
  EXPECT_LT(text.find("\"windows\""), text.find("\"active_window_id\""));
  EXPECT_LT(text.find("\"active_window_id\""), text.find("\"saved_at\""));

  json loaded = host.value("load_window_layout");
  EXPECT_EQ(loaded, kLayout);
  // The record comes back in its own key order.
  const std::string raw = host.value_text("load_window_layout");
  EXPECT_TRUE(raw.starts_with(R"({"windows":[{"id":"main","window_type":"Main","position":{"x":10.5,)")) << raw;
  EXPECT_NE(raw.find(R"(],"active_window_id":"main","saved_at":"2026-12-15T06:00:00Z"})"), std::string::npos) << raw;

  // A second save replaces the whole record.
  json smaller = kLayout;
  // Drops the Mini window. If a save merged with the stored record instead of replacing it, that
  // window would come back in the load below.
  smaller["windows"].erase(1);
  smaller["active_window_id"] = "main";
  EXPECT_EQ(host.value("save_window_layout", {{"layout", smaller}}), json());
  EXPECT_EQ(host.value("load_window_layout"), smaller);
}

TEST(WindowLayout, DirectoryFromHomeWhenXdgDataHomeIsUnsetOrRelative) {
  // A relative XDG_DATA_HOME counts as unset, so both rounds must end up in .local/share under the
  // home, and no directory named after the relative value may appear there.
  for (std::optional<std::string> xdg : {std::optional<std::string>(), std::optional<std::string>("relative/dir")}) {
    Host host({{"XDG_DATA_HOME", xdg}});
    EXPECT_EQ(host.value("save_window_layout", {{"layout", kLayout}}), json());
    EXPECT_TRUE(fs::exists(host.home() / ".local/share/dev.quorvel.app/window-layout.json"));
    EXPECT_FALSE(fs::exists(host.home() / "relative"));
  }
}

TEST(WindowLayout, ActiveTabIdMayBeMissingOrNullAndReadsBackAsNull) {
  TempDir data;
  Host host({{"XDG_DATA_HOME", data.path().string()}});
  json layout = kLayout;
  // The key is removed from the first window, while the second already has an explicit null, so
  // one save covers both forms.
  layout["windows"][0].erase("active_tab_id");
  EXPECT_EQ(host.value("save_window_layout", {{"layout", layout}}), json());
  json loaded = host.value("load_window_layout");
  // This has to come before the lookup below: operator[] on a non-const object inserts a null for
  // a missing key, which would make the next check pass by itself.
  EXPECT_TRUE(loaded["windows"][0].contains("active_tab_id"));
  EXPECT_EQ(loaded["windows"][0]["active_tab_id"], json());
  EXPECT_EQ(loaded["windows"][1]["active_tab_id"], json());
}

TEST(WindowLayout, ALayoutThatDoesNotReadIsRefusedAndNothingIsWritten) {
  TempDir data;
  Host host({{"XDG_DATA_HOME", data.path().string()}});
  struct Case {
    const char* what;
    json layout;
    std::string error_prefix;
  };
  // Copies the layout and replaces the one value the pointer names: "/windows/0/position/x" turns
  // the number 10.5 into the text "10" and leaves the rest valid, so each case has a single cause
  // of refusal.
  auto with = [](const json::json_pointer& at, json v) {
    json l = kLayout;
    l[at] = std::move(v);
    return l;
  };
  json no_saved_at = kLayout;
  no_saved_at.erase("saved_at");
  const std::vector<Case> cases = {
      {"window type", with(json::json_pointer("/windows/0/window_type"), "Other"),
       "invalid args `layout` for command `save_window_layout`: unknown variant `Other`"},
      {"missing field", no_saved_at,
       "invalid args `layout` for command `save_window_layout`: missing field `saved_at`"},
      {"wrong type", with(json::json_pointer("/windows/0/position/x"), "10"),
       "invalid args `layout` for command `save_window_layout`: invalid type"},
      {"not an object", json::array(), "invalid args `layout` for command `save_window_layout`: invalid type"},
  };
  for (const auto& c : cases) {
    std::string error = host.error("save_window_layout", {{"layout", c.layout}});
    // Only the start of the message is compared; what follows it is left open.
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << c.what << ": " << error;
  }
  EXPECT_EQ(host.error("save_window_layout", json::object()), "command save_window_layout missing required key layout");
  // Not even the application's directory exists, so each layout was refused before the store was
  // touched.
  EXPECT_FALSE(fs::exists(data.path() / "dev.quorvel.app"));
}

TEST(WindowLayout, StoreFailuresCarryTheStoreText) {
  TempDir data;
  const fs::path app_dir = data.path() / "dev.quorvel.app";
  Host host({{"XDG_DATA_HOME", data.path().string()}});

  fs::create_directories(app_dir);
  // The text is valid JSON with a number where a string belongs, so this load fails on the type.
  // The next one, "not json", fails on the syntax.
  write_text(app_dir / "window-layout.json", R"({"windows": [], "active_window_id": 5, "saved_at": ""})");
  std::string error = host.error("load_window_layout");
  EXPECT_TRUE(error.starts_with("레이아웃 불러오기 실패: Deserialization error: invalid type: integer `5`")) << error;
  // A failed load changes nothing on disk.
  EXPECT_EQ(read_text(app_dir / "window-layout.json"), R"({"windows": [], "active_window_id": 5, "saved_at": ""})");

  write_text(app_dir / "window-layout.json", "not json");
  error = host.error("load_window_layout");
  EXPECT_TRUE(error.starts_with("레이아웃 불러오기 실패: Deserialization error: ")) << error;

  // The next save keeps the layout that did not read beside the new one.
  EXPECT_EQ(host.value("save_window_layout", {{"layout", kLayout}}), json());
  EXPECT_EQ(host.value("load_window_layout"), kLayout);
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(app_dir)) {
    if (e.path().filename().string().starts_with("window-layout.json.corrupt-")) kept.push_back(read_text(e.path()));
  }
  // Exactly one file is kept. The earlier text with the wrong type was overwritten by the test
  // before any save ran, so only the text present at the time of the save is set aside.
  EXPECT_EQ(kept, std::vector<std::string>{"not json"});

  fs::remove(app_dir / "window-layout.json");
  // A directory under the file's name makes reading itself fail, so the load reports an IO error
  // and not a deserialization one. The save cannot replace it either.
  fs::create_directory(app_dir / "window-layout.json");  // there, but not a readable file
  error = host.error("load_window_layout");
  EXPECT_TRUE(error.starts_with("레이아웃 불러오기 실패: IO error: ")) << error;
  error = host.error("save_window_layout", {{"layout", kLayout}});
  EXPECT_TRUE(error.starts_with("레이아웃 저장 실패: IO error: ")) << error;

  // The application-data directory cannot be created: a file is in the way.
  TempDir other;
  write_text(other.path() / "dev.quorvel.app", "a file");
  // A second host is needed because the data directory comes from the environment the host is
  // started with.
  Host blocked({{"XDG_DATA_HOME", other.path().string()}});
  error = blocked.error("save_window_layout", {{"layout", kLayout}});
  EXPECT_TRUE(error.starts_with("레이아웃 저장 실패: IO error: ")) << error;
  EXPECT_EQ(read_text(other.path() / "dev.quorvel.app"), "a file");
}

// The theme's canvas colour: a "#rrggbb" text is kept whole beside the layout; anything
// else is refused and leaves the kept one as it was.
TEST(WindowCanvas, SavedColourIsKeptAndABadOneRefused) {
  TempDir data;
  Host host({{"XDG_DATA_HOME", data.path().string()}});
  const fs::path file = data.path() / "dev.quorvel.app" / "window-canvas.json";
  EXPECT_EQ(host.value("save_window_canvas", {{"color", "#F5F7FA"}}), json());
  // The colour is stored in lower case: "#F5F7FA" is accepted and becomes "#f5f7fa".
  EXPECT_EQ(read_text(file), "{\n  \"color\": \"#f5f7fa\"\n}");
  EXPECT_EQ(layout_mode_of(file), 0600u);
  // Each text breaks the form in its own way: empty, three digits, no leading #, extra characters
  // after a valid colour, and a colour name.
  for (const char* bad : {"", "#fff", "f5f7fa", "#f5f7fa;x", "red"}) {
    EXPECT_EQ(host.error("save_window_canvas", {{"color", bad}}),
              std::string("배경색이 #rrggbb 형식이 아님: ") + bad);
  }
  // A number is refused while the arguments are read, before the colour check, hence the different
  // message. Finding the text at position 0 means the error begins with it.
  EXPECT_EQ(host.error("save_window_canvas", {{"color", 5}}).find("invalid args `color`"), 0u);
  EXPECT_EQ(read_text(file), "{\n  \"color\": \"#f5f7fa\"\n}");
  EXPECT_EQ(host.value("save_window_canvas", {{"color", "#0b1220"}}), json());
  EXPECT_EQ(read_text(file), "{\n  \"color\": \"#0b1220\"\n}");
}

}  // namespace
}  // namespace quorvel::test::appcmds
