// The desktop program under Xvfb, checked through its web view: the page, the binding,
// the capability, the navigation lock, web storage, the window life cycle and start-up.
#include "desktop.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace quorvel::test::desktop;
namespace fs = std::filesystem;

class Desktop : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}) {
    program_ = std::make_unique<Program>(session_, std::move(args));
    ASSERT_TRUE(program_->ready()) << program_->log();
    program_->wait_page();
  }
  // A stand-in for xdg-open that records the one argument it was given.
  fs::path fake_opener() {
    const fs::path bin = session_.root() / "bin";
    fs::create_directories(bin);
    const fs::path record = session_.root() / "opened.txt";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> '" << record.string() << "'\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    session_.extra_env()["PATH"] = bin.string() + ":/usr/bin:/bin";
    return record;
  }
  Session session_;
  std::unique_ptr<Program> program_;
};

// The invoke wrapper every check uses: the outcome as data.
constexpr const char* kInvoke = R"JS(
  const call = (cmd, args) => window.__QUORVEL__.invoke(cmd, args).then(
      (value) => ({ ok: true, value }), (error) => ({ ok: false, error, type: typeof error }));
)JS";

std::string with_invoke(const std::string& body) { return std::string(kInvoke) + body; }

TEST_F(Desktop, PageIsServedSecurelyAndReachesTheRegistry) {
  start();
  const Json r = program_->eval(with_invoke(R"JS(
    return {
      clipboard: await call("get_clipboard_files", {}),
      clipboardWithArgs: await call("get_clipboard_files", { ignored: [1, 2] }),
      unknown: await call("nope"),
      prefix: await call("get_clipboard_file", {}),
      version: await call("get_app_info", {}),
      secure: window.isSecureContext,
      href: location.href,
      label: window.__QUORVEL__.label,
      os: window.__QUORVEL__.os,
      frame: document.querySelector('[data-region="workbench"]') !== null,
      title: document.title,
      evalBlocked: (() => { try { eval("1"); return false; } catch (e) { return true; } })(),
      frozen: Object.isFrozen(window.__QUORVEL__),
      secret: JSON.stringify(window.__QUORVEL__).includes("nonce"),
    };)JS"));
  EXPECT_EQ(r["clipboard"], (Json{{"ok", true}, {"value", Json::array()}}));
  EXPECT_EQ(r["clipboardWithArgs"]["value"], Json::array());
  EXPECT_EQ(r["unknown"], (Json{{"ok", false}, {"error", "Command nope not found"}, {"type", "string"}}));
  EXPECT_EQ(r["prefix"]["error"], "Command get_clipboard_file not found");
  EXPECT_EQ(r["version"]["value"]["version"], "0.2.13");
  EXPECT_EQ(r["secure"], true);
  EXPECT_EQ(r["href"], "quorvel://localhost/index.html");
  EXPECT_EQ(r["label"], "main");
  EXPECT_EQ(r["os"], "linux");
  EXPECT_EQ(r["frame"], true);
  EXPECT_EQ(r["title"], "Quorvel");
  EXPECT_EQ(r["evalBlocked"], true) << "the content security policy header is not applied";
  EXPECT_EQ(r["frozen"], true);
  EXPECT_EQ(r["secret"], false);

  // The configured main window: 800 × 600, the page draws the title bar.
  const Json w = program_->windows();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["label"], "main");
  EXPECT_EQ(w[0]["width"], 800);
  EXPECT_EQ(w[0]["height"], 600);
  EXPECT_EQ(w[0]["decorated"], false);
  EXPECT_EQ(w[0]["title"], "Quorvel");

  // A screenshot of the running window, kept with the build.
  const char* build = std::getenv("QUORVEL_BUILD_DIR");
  const fs::path dir = fs::path(build ? build : session_.root().string()) / "shell-screenshots";
  fs::create_directories(dir);
  const fs::path png = dir / "main-window.png";
  fs::remove(png);
  program_->call({{"op", "snapshot"}, {"path", png.string()}});
  ASSERT_TRUE(fs::exists(png));
  std::ifstream in(png, std::ios::binary);
  char magic[8] = {};
  in.read(magic, 8);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  EXPECT_GT(fs::file_size(png), 1000u);
}

TEST_F(Desktop, EventsArriveInOrderAndBeforeTheReplyThatFollowsThem) {
  start();
  const Json r = program_->eval(with_invoke(R"JS(
    const seen = [];
    const other = [];
    const unlisten = await window.__QUORVEL__.listen("session:output", (e) => seen.push(e.payload.seq));
    await window.__QUORVEL__.listen("probe:elsewhere", (e) => other.push(e.payload.seq));
    const answer = await call("probe_emit", { event: "session:output", count: 1000 });
    // The command emitted all its events before it answered: they are here already.
    const atReply = seen.length;
    const inOrder = seen.every((s, i) => s === i);
    await call("probe_emit", { event: "probe:elsewhere", count: 3, window: "mini-none" });
    await call("probe_emit", { event: "probe:elsewhere", count: 2, window: "main" });
    unlisten();
    unlisten();
    await call("probe_emit", { event: "session:output", count: 5 });
    return { answer, atReply, inOrder, total: seen.length, other };)JS"));
  EXPECT_EQ(r["answer"], (Json{{"ok", true}, {"value", 1000}}));
  EXPECT_EQ(r["atReply"], 1000);
  EXPECT_EQ(r["inOrder"], true);
  EXPECT_EQ(r["total"], 1000) << "events reached a handler after its unsubscribe";
  EXPECT_EQ(r["other"], (Json{0, 1})) << "an event for another window reached this one";
}

// Output bytes travel packed inside the binding; handlers get the payload exactly as the
// plain JSON would give it, bytes as an array of numbers, in order with other payloads.
TEST_F(Desktop, OutputPayloadsReachHandlersAsTheirJsonSays) {
  start();
  std::string all = "[";
  for (int b = 0; b < 256; ++b) all += (b ? "," : "") + std::to_string(b);
  all += "]";
  const Json payloads = {
      R"({"data":)" + all + R"(,"session_id":"s-1"})",
      R"({"session_id":"s-2","data":[]})",
      R"({"data":[27,91,51,50,109,233,10],"session_id":"s-3"})",
      R"({"data":[1,256],"session_id":"s-4"})",
      R"({"data":"text","session_id":"s-5"})",
      R"({"nested":{"data":[7,8]},"data":[9]})",
      R"({"seq":1})",
  };
  const Json r = program_->eval(with_invoke(R"JS(
    const sent = )JS" + payloads.dump() + R"JS(;
    const got = [];
    const unlisten = await window.__QUORVEL__.listen("session:output", (e) => got.push(e.payload));
    for (const payload of sent) await call("probe_emit", { event: "session:output", payload, count: 1 });
    await call("probe_emit", { event: "session:output", payload: sent[0], count: 50 });
    unlisten();
    const same = sent.map((text, i) => JSON.stringify(got[i]) === JSON.stringify(JSON.parse(text)));
    const arrays = got.map((p) => p.data === undefined || typeof p.data === "string" || Array.isArray(p.data));
    const repeated = got.slice(sent.length).every((p) => JSON.stringify(p) === JSON.stringify(got[0]) && p !== got[0]);
    return { count: got.length, same, arrays, repeated, firstBytes: got[0].data.slice(250) };)JS"));
  EXPECT_EQ(r["count"], 7 + 50);
  EXPECT_EQ(r["same"], Json(std::vector<bool>(7, true)));
  EXPECT_EQ(r["arrays"], Json(std::vector<bool>(7 + 50, true)));
  EXPECT_EQ(r["repeated"], true);
  EXPECT_EQ(r["firstBytes"], (Json{250, 251, 252, 253, 254, 255}));
}

TEST_F(Desktop, PlatformCommandsPassTheCapability) {
  const fs::path opened = fake_opener();
  start();
  const Json r = program_->eval(with_invoke(R"JS(
    return {
      setFocus: await call("plugin:window|set_focus", {}),
      show: await call("plugin:window|show", {}),
      unknownFamily: await call("plugin:fs|read_file", { path: "/etc/passwd" }),
      platform: await call("plugin:os|platform", {}),
      maximized: await call("plugin:window|is_maximized", {}),
      title: await call("plugin:window|title", {}),
      devtools: await call("plugin:webview|internal_toggle_devtools", {}),
      file: await call("plugin:shell|open", { path: "file:///etc/passwd" }),
      desktop: await call("plugin:shell|open", { path: "/usr/share/applications/x.desktop" }),
      dash: await call("plugin:shell|open", { path: "-e http://x" }),
      web: await call("plugin:shell|open", { path: "https://example.org/a?b=c d" }),
      web2: await call("plugin:shell|open", { path: "https://example.org/docs" }),
    };)JS"));
  EXPECT_EQ(r["setFocus"]["error"], "plugin:window|set_focus not allowed in window main");
  EXPECT_EQ(r["show"]["error"], "plugin:window|show not allowed in window main");
  EXPECT_EQ(r["unknownFamily"]["ok"], false);
  EXPECT_EQ(r["platform"]["value"], "linux");
  EXPECT_EQ(r["maximized"]["value"], false);
  EXPECT_EQ(r["title"]["value"], "Quorvel");
  EXPECT_EQ(r["devtools"]["error"], "developer tools are off in this build");
  for (const char* k : {"file", "desktop", "dash", "web"}) {
    EXPECT_EQ(r[k], (Json{{"ok", false}, {"error", "http 또는 https 주소만 열 수 있습니다"}, {"type", "string"}})) << k;
  }
  EXPECT_EQ(r["web2"], (Json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(eventually([&] { return quorvel::test::read_text(opened) == "1:https://example.org/docs\n"; }))
      << quorvel::test::read_text(opened);
}

TEST_F(Desktop, InvocationsWithoutTheWindowsNonceAreRefused) {
  start();
  const Json r = program_->eval(R"JS(
    const port = window.webkit.messageHandlers.quorvel;
    const raw = (m) => port.postMessage(m).then((t) => JSON.parse(t), (e) => ({ thrown: String(e) }));
    return {
      noNonce: await raw(JSON.stringify({ cmd: "get_clipboard_files", args: {} })),
      wrongNonce: await raw(JSON.stringify({ nonce: "guess", cmd: "get_clipboard_files", args: {} })),
      notText: await raw({ cmd: "get_clipboard_files" }),
      notJson: await raw("{"),
      repeated: await raw('{"cmd":"a","cmd":"b"}'),
      deep: await raw("[".repeat(20000)),
      argsArray: await raw(JSON.stringify({ nonce: "x", cmd: "get_clipboard_files", args: [] })),
    };)JS");
  EXPECT_EQ(r["noNonce"], (Json{{"ok", false}, {"error", "invocation refused: not from this window's page"}}));
  EXPECT_EQ(r["wrongNonce"]["error"], "invocation refused: not from this window's page");
  EXPECT_EQ(r["notText"]["error"], "invalid invocation: expected a JSON text");
  for (const char* k : {"notJson", "repeated", "deep"}) {
    EXPECT_EQ(r[k]["ok"], false) << k;
    EXPECT_TRUE(r[k]["error"].get<std::string>().starts_with("invalid invocation: ")) << k << r[k];
  }
  EXPECT_EQ(r["argsArray"]["ok"], false);
  EXPECT_TRUE(program_->wait_log("창 확인값이 맞지 않는 호출 거부"));
  // The program is still serving its page.
  EXPECT_EQ(program_->eval(with_invoke("return await call('get_clipboard_files', {});"))["value"], Json::array());
}

TEST_F(Desktop, NavigationLeavesNeverTheAppOrigin) {
  const fs::path opened = fake_opener();
  start();
  program_->eval(R"JS(setTimeout(() => { location.href = "http://example.invalid/outside"; }, 0); return true;)JS");
  ASSERT_TRUE(program_->wait_log("앱 밖으로의 탐색 거부 scheme=http ")) << program_->log();
  // WebKit itself refuses local files to a page of another origin; it stays refused.
  program_->eval(R"JS(location.href = "file:///etc/passwd"; return true;)JS");
  const Json popup = program_->eval(R"JS(return window.open("https://example.org/popup") === null;)JS");
  EXPECT_EQ(popup, true);
  ASSERT_TRUE(program_->wait_log("새 창 요청 거부")) << program_->log();
  // A link the user follows goes to the system opener instead of the web view.
  program_->eval(R"JS(
    const a = document.createElement("a");
    a.href = "https://example.org/link";
    document.body.appendChild(a);
    a.click();
    return true;)JS");
  ASSERT_TRUE(eventually([&] { return quorvel::test::read_text(opened).find("1:https://example.org/link\n") != std::string::npos; }))
      << quorvel::test::read_text(opened) << program_->log();

  program_->wait_page();
  const Json r = program_->eval(with_invoke(R"JS(
    return { href: location.href, clipboard: await call("get_clipboard_files", {}) };)JS"));
  EXPECT_EQ(r["href"], "quorvel://localhost/index.html");
  EXPECT_EQ(r["clipboard"]["value"], Json::array());
  EXPECT_EQ(program_->windows().size(), 1u);
  // Nothing but http(s) ever reached the opener.
  EXPECT_EQ(quorvel::test::read_text(opened).find("file:"), std::string::npos);
  EXPECT_EQ(quorvel::test::read_text(opened).find("popup"), std::string::npos);
}

TEST_F(Desktop, WebStorageSurvivesARestart) {
  start();
  program_->eval(R"JS(localStorage.setItem("quorvel-settings", JSON.stringify({ fontSize: 15 })); return true;)JS");
  program_->call({{"op", "quit"}});
  ASSERT_EQ(program_->child().wait_exit(60s), 0) << program_->log();

  start();
  const Json r = program_->eval(R"JS(return localStorage.getItem("quorvel-settings");)JS");
  EXPECT_EQ(r, R"({"fontSize":15})");
}

TEST_F(Desktop, ClosingMainKeepsTheProcessAndASecondLaunchBringsItBack) {
  start();
  program_->call({{"op", "close"}, {"window", "main"}});
  ASSERT_TRUE(eventually([&] { return program_->windows().empty(); })) << program_->windows();
  EXPECT_TRUE(program_->child().running());

  auto second_launch = [&] {
    Child again({QUORVEL_PROGRAM_PATH}, session_.env(), session_.root() / "second.log");
    return again.wait_exit(120s);
  };
  ASSERT_EQ(second_launch(), 0);
  ASSERT_TRUE(eventually([&] { return program_->windows().size() == 1; }));
  const Json w = program_->windows()[0];
  EXPECT_EQ(w["label"], "main");
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["width"], 1200);
  EXPECT_EQ(w["height"], 800);
  EXPECT_EQ(w["decorated"], true);
  EXPECT_EQ(w["title"], "Quorvel");
  program_->wait_page();
  EXPECT_EQ(program_->eval(with_invoke("return await call('get_clipboard_files', {});"))["value"], Json::array());

  // With "main" visible a further launch changes nothing.
  ASSERT_EQ(second_launch(), 0);
  EXPECT_EQ(program_->windows().size(), 1u);
  EXPECT_TRUE(program_->child().running());
}

// A torn-off tab: the mini window opens at the asked size on its own page, that page
// collects the parked tab once, asks to merge back (which closes it), and the main page
// drains the merge; the main window refuses to be closed this way.
TEST_F(Desktop, MiniWindowTakesItsTabAndMergesBackToMain) {
  start();
  const Json opened = program_->eval(with_invoke(R"JS(
    const removed = [];
    await window.__QUORVEL__.listen("tab:removed", (e) => removed.push(e.payload));
    const label = await call("create_mini_window", {
      tabId: "t1", tabData: { type: "terminal", sessionId: "s1" }, size: { width: 640, height: 420 },
      serializedBuffer: "$ ls" });
    return { label, removed, closeMain: await call("close_window", { windowId: "main" }) };)JS"));
  ASSERT_EQ(opened["label"]["ok"], true) << opened;
  const std::string label = opened["label"]["value"];
  EXPECT_EQ(label.rfind("mini-", 0), 0u);
  EXPECT_EQ(label.size(), 41u);
  EXPECT_EQ(opened["removed"], (Json::array({{{"tabId", "t1"}, {"targetWindowId", label}}})));
  EXPECT_EQ(opened["closeMain"], (Json{{"ok", false}, {"error", "메인 윈도우는 닫을 수 없습니다"}, {"type", "string"}}));

  ASSERT_TRUE(eventually([&] { return program_->windows().size() == 2; })) << program_->windows();
  Json mini;
  for (const auto& w : program_->windows()) {
    if (w["label"] == label) mini = w;
  }
  EXPECT_EQ(mini["width"], 640) << mini;
  EXPECT_EQ(mini["height"], 420);
  EXPECT_EQ(mini["title"], "Quorvel");
  EXPECT_EQ(mini["visible"], true);
  EXPECT_EQ(mini["uri"], "quorvel://localhost/src/mini-window.html");

  program_->wait_page(label);
  const Json inside = program_->eval(with_invoke(R"JS(
    const me = window.__QUORVEL__.label;
    const first = await call("get_pending_tab", { windowId: me });
    const again = await call("get_pending_tab", { windowId: me });
    const info = await call("get_window_info", { windowId: me });
    return { first, again, info };)JS"),
                                     label);
  EXPECT_EQ(inside["first"]["value"], (Json{{"serializedBuffer", "$ ls"},
                                            {"sourceWindowId", "main"},
                                            {"tabData", {{"sessionId", "s1"}, {"type", "terminal"}}},
                                            {"tabId", "t1"}}))
      << inside;
  EXPECT_EQ(inside["again"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(inside["info"]["value"]["id"], label) << inside["info"];
  EXPECT_EQ(inside["info"]["value"]["size"], (Json{{"height", 420}, {"width", 640}})) << inside["info"];
  // The merge closes this window: its answer may never come back to the page.
  program_->eval(R"JS(
    window.__QUORVEL__.invoke("request_merge_to_main", {
      windowId: window.__QUORVEL__.label, tabId: "t1", tabData: { type: "terminal", sessionId: "s1" },
      serializedBuffer: "$ ls\n" });
    return true;)JS",
                 label);

  ASSERT_TRUE(eventually([&] { return program_->windows().size() == 1; })) << program_->windows();
  const Json drained = program_->eval(with_invoke(R"JS(
    return [await call("get_pending_merges", {}), await call("get_pending_merges", {}),
            await call("close_window", { windowId: "mini-gone" })];)JS"));
  EXPECT_EQ(drained[0]["value"], (Json::array({{{"serializedBuffer", "$ ls\n"},
                                                {"tabData", {{"sessionId", "s1"}, {"type", "terminal"}}},
                                                {"tabId", "t1"}}})))
      << drained;
  EXPECT_EQ(drained[1]["value"], Json::array());
  EXPECT_EQ(drained[2]["error"], "윈도우를 찾을 수 없습니다");
}

TEST_F(Desktop, MenuActivationsReachThePageAndKeysStayWithIt) {
  start();
  program_->eval(R"JS(
    window.menuEvents = [];
    window.keys = [];
    await window.__QUORVEL__.listen("menu-event", (e) => window.menuEvents.push(e.payload));
    document.addEventListener("keydown", (e) => window.keys.push((e.ctrlKey ? "C-" : "") + (e.shiftKey ? "S-" : "") + e.key));
    return true;)JS");
  program_->call({{"op", "menu"}, {"item", "open_settings"}});
  program_->call({{"op", "menu"}, {"item", "command_palette"}});
  for (auto [key, mods] : std::vector<std::pair<const char*, Json>>{
           {"b", Json{"control"}}, {"P", Json{"control", "shift"}}, {"comma", Json{"control"}}, {"F10", Json::array()}}) {
    program_->call({{"op", "key"}, {"key", key}, {"modifiers", mods}});
  }
  const Json r = program_->eval(R"JS(
    for (let i = 0; i < 2400 && (window.menuEvents.length < 2 || window.keys.length < 4); i++) {
      await new Promise((r) => setTimeout(r, 25));
    }
    return { menu: window.menuEvents, keys: window.keys };)JS");
  EXPECT_EQ(r["menu"], (Json{"open_settings", "command_palette"}));
  EXPECT_EQ(r["keys"], (Json{"C-b", "C-S-P", "C-,", "F10"}));
}

TEST_F(Desktop, AFailingApplicationContextExitsWith101) {
  Program failing(session_, {"--fail-context"});
  EXPECT_FALSE(failing.ready(120s));
  EXPECT_EQ(failing.child().wait_exit(60s), 101);
  EXPECT_NE(failing.log().find("the generated application context panicked during creation"), std::string::npos)
      << failing.log();
}

}  // namespace
