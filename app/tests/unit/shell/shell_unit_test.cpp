// The parts of the desktop shell that need no display: the menu model, the binding
// script (its literals, and its text being the file the page tests run) and the platform
// calls' handlers against their descriptions.
#include "main/bridge_script.hpp"
#include "main/menu.hpp"
#include "main/plugins.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace quorvel::app::shell;

TEST(MenuModel, SevenSubmenusWithTheCustomItemsInOrder) {
  const auto& model = menu_model();
  std::vector<std::string> labels;
  for (const auto& s : model) labels.emplace_back(s.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Quorvel", "File", "Edit", "View", "Terminal", "Window", "Help"}));

  struct Custom {
    std::string submenu, label, id, accel;
    bool operator==(const Custom&) const = default;
  };
  std::vector<Custom> custom;
  for (const auto& s : model) {
    for (const auto& i : s.items) {
      if (!i.predefined) custom.push_back({std::string(s.label), std::string(i.label), std::string(i.id), std::string(i.accelerator)});
    }
  }
  const std::vector<Custom> expected = {
      {"File", "새 연결", "new_connection", "CmdOrCtrl+Shift+N"},
      {"File", "프로필 관리", "manage_profiles", "CmdOrCtrl+Shift+E"},
      {"File", "설정", "open_settings", "CmdOrCtrl+,"},
      {"View", "좌측 사이드바", "toggle_left_sidebar", "CmdOrCtrl+B"},
      {"View", "우측 사이드바", "toggle_right_sidebar", "CmdOrCtrl+Alt+B"},
      {"View", "명령 팔레트", "command_palette", "CmdOrCtrl+Shift+P"},
      {"Terminal", "스크린샷", "screenshot", "CmdOrCtrl+Shift+S"},
      {"Terminal", "포트 포워딩", "port_forward", "CmdOrCtrl+Shift+F"},
      {"Terminal", "파일 다운로드", "file_download", "CmdOrCtrl+Shift+D"},
      {"Help", "단축키 보기", "show_shortcuts", ""},
      {"Help", "정보", "show_about", ""},
  };
  EXPECT_EQ(custom, expected);
  EXPECT_EQ(custom_item_ids().size(), expected.size());

  // The predefined rows, separators included, as the menu bar lists them.
  using P = Predefined;
  auto predefined_of = [&](std::size_t i) {
    std::vector<P> out;
    for (const auto& item : model[i].items) {
      if (item.predefined) out.push_back(*item.predefined);
    }
    return out;
  };
  EXPECT_EQ(predefined_of(0), (std::vector<P>{P::about, P::separator, P::services, P::separator, P::hide,
                                              P::hide_others, P::show_all, P::separator, P::quit}));
  EXPECT_EQ(predefined_of(2), (std::vector<P>{P::undo, P::redo, P::separator, P::cut, P::copy, P::paste,
                                              P::select_all}));
  EXPECT_EQ(predefined_of(5), (std::vector<P>{P::minimize, P::maximize, P::separator, P::close_window}));
  EXPECT_TRUE(predefined_of(4).empty());
}

TEST(BridgeScript, LabelOsAndNonceStayStringLiterals) {
  const std::string s = bridge_script("mini-\"x</script>\u2028", "linux", "n0nce_-");
  EXPECT_NE(s.find(R"(const LABEL = "mini-\"x</script>\u2028";)"), std::string::npos) << s.substr(0, 200);
  EXPECT_NE(s.find(R"(const OS = "linux";)"), std::string::npos);
  EXPECT_NE(s.find(R"(const NONCE = "n0nce_-";)"), std::string::npos);
  EXPECT_EQ(s.find('@'), std::string::npos) << "a marker was left in the script";
  EXPECT_NE(s.find("handlers && handlers.quorvel;"), std::string::npos);
}

// The page tests inject bridge.js.in themselves: the shell's script must be that file
// with only its markers filled in, or the tests would check another binding.
TEST(BridgeScript, IsTheFileThePageTestsRun) {
  std::ifstream in(std::string(QUORVEL_APP_SOURCE_DIR) + "/backend/main/bridge.js.in", std::ios::binary);
  ASSERT_TRUE(in) << "bridge.js.in not found";
  std::ostringstream text;
  text << in.rdbuf();
  std::string expected = text.str();
  const std::pair<std::string, std::string> fills[] = {
      {"@LABEL@", R"("mini-1")"},
      {"@OS@", R"("linux")"},
      {"@NONCE@", R"("n")"},
      {"@CLOSE_REQUESTED@", R"("window://close-requested")"},
      {"@HANDLER@", "quorvel"},
  };
  for (const auto& [marker, value] : fills) {
    const auto at = expected.find(marker);
    ASSERT_NE(at, std::string::npos) << marker;
    expected.replace(at, marker.size(), value);
  }
  EXPECT_EQ(bridge_script("mini-1", "linux", "n"), expected);
}

// The page's types for the platform calls are made from their descriptions: each
// described call needs its handler here, and a handler without a description would
// answer a call the page cannot type.
TEST(PluginCalls, EachDescribedCallHasOneHandlerAndEachHandlerADescription) {
  EXPECT_EQ(plugin_binding_faults(), std::vector<std::string>{});
  // Allowed by the capability, yet neither described nor handled: not available here.
  EXPECT_EQ(find_plugin("plugin:menu|new"), nullptr);
  EXPECT_NE(find_plugin("plugin:dialog|open"), nullptr);
}

}  // namespace
