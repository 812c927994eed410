// The desktop program under Xvfb, checked through its web view: the page, the binding,
// the capability, the navigation lock, web storage, the window life cycle and start-up.
#include "desktop.hpp"

#include "lib/plugin_calls.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numeric>

namespace {

using namespace quorvel::test::desktop;
namespace fs = std::filesystem;

class Desktop : public ::testing::Test {
 protected:
  explicit Desktop(bool window_manager = false) : session_(window_manager) {}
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

// The invoke wrapper every check uses, the page hook's: the outcome as data.
std::string with_invoke(const std::string& body) { return "const call = window.__quorvelTest.invoke;\n" + body; }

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

// Events that come while the page is busy wait in the shell and reach it together, not
// as one delivery each (each costs a busy page a share of its time).
TEST_F(Desktop, EventsForABusyPageComeInFewDeliveries) {
  start();
  const Json r = program_->eval(with_invoke(R"JS(
    let deliveries = 0;
    let inTurn = false;
    const seqs = [];
    const unlisten = await window.__QUORVEL__.listen("session:output", (e) => {
      seqs.push(e.payload.seq);
      if (inTurn) return;
      inTurn = true;
      deliveries++;
      queueMicrotask(() => (inTurn = false));
      // The first one keeps the page busy while the others come, one every 5 ms: 300 ms
      // on a quiet machine, the busy time ten times that for a loaded one.
      for (const end = performance.now() + (deliveries === 1 ? 3000 : 0); performance.now() < end; ) {}
    });
    const answer = await call("probe_emit", { event: "session:output", count: 60, gap_ms: 5 });
    unlisten();
    return { answer, deliveries, seqs };)JS"));
  EXPECT_EQ(r["answer"], (Json{{"ok", true}, {"value", 60}}));
  std::vector<int> all(60);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(r["seqs"], Json(all));
  EXPECT_LE(r["deliveries"].get<int>(), 6);
}

// Terminal output travels beside the event JSON as the bytes it is and reaches each
// handler as a Uint8Array of exactly those bytes, its own, in order with the other
// events of its delivery.
TEST_F(Desktop, OutputBytesReachHandlersAsTheirOwnBytes) {
  start();
  const Json chunks = {
      Json::array(),
      Json{27, 91, 51, 50, 109, 233, 10},
      // Text, a NUL, a character cut short: bytes all the same.
      Json{237, 149, 156, 240, 159, 152, 128, 104, 10},
      Json{104, 0, 105},
      Json{237, 149},
  };
  Json all = Json::array();
  for (int b = 0; b < 256; ++b) all.push_back(b);
  const Json r = program_->eval(with_invoke(R"JS(
    const chunks = )JS" + chunks.dump() + R"JS(;
    const all = )JS" + all.dump() + R"JS(;
    const got = [];
    const unlisten = await window.__QUORVEL__.listen("session:output", (e) => got.push(e.payload));
    const plain = (p) => JSON.stringify({ bytes: p.data instanceof Uint8Array, data: Array.from(p.data), session_id: p.session_id });
    for (const [i, data] of chunks.entries()) await call("probe_output", { session_id: "s-" + i, data, count: 1 });
    await call("probe_output", { session_id: "all", data: all, count: 50 });
    const first = got.splice(0).map(plain);
    // One character's bytes cut between events of one delivery, which is text as a whole;
    // and calls side by side, whose events may come in any order between calls.
    const halves = [[104, 237], [149, 156]];
    await Promise.all(halves.map((data) => call("probe_output", { session_id: "h", data, count: 20 })));
    const halvesGot = got.splice(0).map(plain).sort();
    await Promise.all(chunks.map((data, i) => call("probe_output", { session_id: "m" + i, data, count: 3 })));
    const mixed = got.splice(0).map(plain).sort();
    unlisten();
    return { first, halvesGot, mixed };)JS"));
  const auto plain = [](const std::string& id, const Json& data) {
    return Json{{"session_id", id}, {"data", data}, {"bytes", true}}.dump();
  };
  std::vector<std::string> first;
  for (std::size_t i = 0; i < chunks.size(); ++i) first.push_back(plain("s-" + std::to_string(i), chunks[i]));
  for (int i = 0; i < 50; ++i) first.push_back(plain("all", all));
  EXPECT_EQ(r["first"], Json(first));
  std::vector<std::string> halves;
  for (const auto& h : {Json{104, 237}, Json{149, 156}}) halves.insert(halves.end(), 20, plain("h", h));
  std::sort(halves.begin(), halves.end());
  EXPECT_EQ(r["halvesGot"], Json(halves));
  std::vector<std::string> mixed;
  for (std::size_t i = 0; i < chunks.size(); ++i) mixed.insert(mixed.end(), 3, plain("m" + std::to_string(i), chunks[i]));
  std::sort(mixed.begin(), mixed.end());
  EXPECT_EQ(r["mixed"], Json(mixed));
}

// Output counts as taken in once the page is done with it: at once where no handler
// waits on it, else when the promise its handler answered settles; a reload lets go of
// what the old page still held.
TEST_F(Desktop, OutputIsTakenInWhenItsHandlersPromiseSettles) {
  start();
  const Json r = program_->eval(with_invoke(R"JS(
    const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
    const takenIn = async () => (await call("probe_taken_in", {})).value;
    const until = async (n) => {
      for (let i = 0; i < 200 && (await takenIn()) < n; i++) await sleep(25);
      return takenIn();
    };
    // Nobody listens yet: taken in at once.
    await call("probe_output", { session_id: "a", data: [1], count: 3 });
    const unheard = await until(3);
    let release;
    const held = new Promise((res) => (release = res));
    const unlisten = await window.__QUORVEL__.listen("session:output", (e) => (e.payload.session_id === "a" ? held : undefined));
    await call("probe_output", { session_id: "a", data: [2], count: 4 });
    await call("probe_output", { session_id: "b", data: [3], count: 2 });
    const otherSession = await until(5);
    // Output sent later and taken in at once: by the time it counts, the held output had
    // every delivery and report before it to be taken in early.
    await call("probe_output", { session_id: "c", data: [5], count: 1 });
    const whileHeld = await until(6);
    release();
    const afterRelease = await until(10);
    // Held again, then the page goes: the shell lets go of what the old document had.
    const never = new Promise(() => {});
    unlisten();
    await window.__QUORVEL__.listen("session:output", (e) => (e.payload.session_id === "a" ? never : undefined));
    await call("probe_output", { session_id: "a", data: [4], count: 2 });
    await call("probe_output", { session_id: "c", data: [6], count: 1 });
    const beforeReload = await until(11);
    return { unheard, otherSession, whileHeld, afterRelease, beforeReload };)JS"));
  EXPECT_EQ(r["unheard"], 3);
  EXPECT_EQ(r["otherSession"], 5) << "output no handler waits on is taken in at once";
  EXPECT_EQ(r["whileHeld"], 6) << "taken in before its handler's promise settled";
  EXPECT_EQ(r["afterRelease"], 10);
  EXPECT_EQ(r["beforeReload"], 11) << "taken in while its handler's promise never settles";
  program_->reload();
  EXPECT_TRUE(eventually([&] { return program_->invoke("probe_taken_in")["value"] == 13; }, 20s));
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
  EXPECT_EQ(program_->invoke("get_clipboard_files")["value"], Json::array());
}

TEST_F(Desktop, NavigationLeavesNeverTheAppOrigin) {
  const fs::path opened = fake_opener();
  start();
  program_->start(R"JS(location.href = "http://example.invalid/outside";)JS");
  ASSERT_TRUE(program_->wait_log("앱 밖으로의 탐색 거부 scheme=http ")) << program_->log();
  // WebKit itself refuses local files to a page of another origin; it stays refused.
  program_->start(R"JS(location.href = "file:///etc/passwd";)JS");
  const Json popup = program_->eval(R"JS(return window.open("https://example.org/popup") === null;)JS");
  EXPECT_EQ(popup, true);
  ASSERT_TRUE(program_->wait_log("새 창 요청 거부")) << program_->log();
  // A link the user follows goes to the system opener instead of the web view.
  program_->start(R"JS(
    const a = document.createElement("a");
    a.href = "https://example.org/link";
    document.body.appendChild(a);
    a.click();)JS");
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

// Every close reaches the page's close-request listeners (the window manager's and the
// page's own); while a local shell runs the page holds the close for its confirmation, so
// the window stays after "취소" and goes with "종료".
TEST_F(Desktop, ACloseWaitsForThePageWhileItListens) {
  start();
  const Json created = program_->invoke("create_local_session", {{"request", {{"cols", 80}, {"rows", 24}}}});
  ASSERT_EQ(created["ok"], true) << created;
  // A reload lists what runs, so the page knows of the shell.
  program_->reload();
  ASSERT_FALSE(program_->until("T.sessions().length > 0").is_null()) << program_->log();
  program_->record("window://close-requested");
  program_->invoke("plugin:window|is_maximized");
  const auto requests = [&](int n) {
    return program_->until("T.events('bridge:window://close-requested').length === " + std::to_string(n)) == true;
  };
  const auto dialog_open = [&] { return !program_->call({{"op", "dialogs"}}).empty(); };

  program_->call({{"op", "close"}, {"window", "main"}});
  ASSERT_TRUE(requests(1)) << program_->recorded("window://close-requested");
  ASSERT_TRUE(eventually(dialog_open, 20s)) << program_->log();
  program_->call({{"op", "dialog_press"}, {"button", "취소"}});
  ASSERT_TRUE(eventually([&] { return !dialog_open(); }, 20s)) << program_->log();
  EXPECT_EQ(program_->windows().size(), 1u);
  EXPECT_TRUE(program_->child().running());

  // The page's own close goes the same way.
  program_->invoke("plugin:window|close");
  ASSERT_TRUE(requests(2)) << program_->recorded("window://close-requested");
  ASSERT_TRUE(eventually(dialog_open, 20s)) << program_->log();
  EXPECT_TRUE(program_->child().running());
  program_->call({{"op", "dialog_press"}, {"button", "종료"}});
  EXPECT_EQ(program_->child().wait_exit(60s), 0) << program_->log();
}

TEST_F(Desktop, AReloadedPageNoLongerHoldsTheClose) {
  start();
  program_->record("window://close-requested");
  program_->invoke("plugin:window|is_maximized");
  program_->reload();
  program_->call({{"op", "close"}, {"window", "main"}});
  EXPECT_EQ(program_->child().wait_exit(60s), 0) << program_->log();
}

// Closing the last window ends the program, after its sessions were closed: a local
// shell that ignores hang-ups is gone as well.
TEST_F(Desktop, ClosingMainEndsTheProgramAndItsSessions) {
  const fs::path script = session_.root() / "stubborn.sh";
  const fs::path pid_file = session_.root() / "shell.pid";
  std::ofstream(script) << "#!/bin/sh\ntrap '' HUP TERM\necho $$ > '" << pid_file.string()
                        << "'\nwhile :; do sleep 1; done\n";
  ::chmod(script.c_str(), 0755);
  start();
  const Json created =
      program_->invoke("create_local_session", {{"request", {{"cols", 80}, {"rows", 24}, {"shell_path", script.string()}}}});
  ASSERT_EQ(created["ok"], true) << created;
  ASSERT_TRUE(eventually([&] { return !quorvel::test::read_text(pid_file).empty(); })) << program_->log();
  const pid_t shell = std::stoi(quorvel::test::read_text(pid_file));
  ASSERT_EQ(::kill(shell, 0), 0);

  // The page lists the running local shell (a reload lists what runs), so the close is
  // confirmed first.
  program_->reload();
  ASSERT_FALSE(program_->until("T.sessions().length > 0").is_null()) << program_->log();
  program_->call({{"op", "close"}, {"window", "main"}});
  ASSERT_TRUE(eventually([&] { return !program_->call({{"op", "dialogs"}}).empty(); }, 20s)) << program_->log();
  program_->call({{"op", "dialog_press"}, {"button", "종료"}});
  EXPECT_EQ(program_->child().wait_exit(60s), 0) << program_->log();
  EXPECT_NE(program_->log().find("프로그램 종료: 세션과 서버를 정리함"), std::string::npos) << program_->log();
  EXPECT_TRUE(eventually([&] { return ::kill(shell, 0) != 0; }, 30s)) << "the session's shell outlived the program";
}

// A mini window keeps the program running without "main"; a second launch brings "main"
// back, and the program ends when its last window closes.
TEST_F(Desktop, AMiniWindowKeepsTheProgramAndASecondLaunchBringsMainBack) {
  start();
  const Json opened = program_->invoke("create_mini_window", {{"tabId", "t1"},
                                                             {"tabData", {{"type", "terminal"}, {"sessionId", "s1"}}},
                                                             {"size", {{"width", 640}, {"height", 420}}},
                                                             {"serializedBuffer", ""}});
  ASSERT_EQ(opened["ok"], true) << opened;
  const std::string mini = opened["value"];
  ASSERT_TRUE(eventually([&] { return program_->windows().size() == 2; }));
  program_->call({{"op", "close"}, {"window", "main"}});
  ASSERT_TRUE(eventually([&] { return program_->windows().size() == 1; })) << program_->windows();
  EXPECT_EQ(program_->windows()[0]["label"], mini);
  EXPECT_TRUE(program_->child().running());

  auto second_launch = [&] {
    Child again({QUORVEL_PROGRAM_PATH}, session_.env(), session_.root() / "second.log");
    return again.wait_exit(120s);
  };
  ASSERT_EQ(second_launch(), 0);
  ASSERT_TRUE(eventually([&] { return program_->windows().size() == 2; }))
      << program_->windows() << program_->log() << quorvel::test::read_text(session_.root() / "second.log");
  Json main;
  for (const auto& w : program_->windows()) {
    if (w["label"] == "main") main = w;
  }
  EXPECT_EQ(main["visible"], true) << program_->windows();
  EXPECT_EQ(main["width"], 1200);
  EXPECT_EQ(main["height"], 800);
  EXPECT_EQ(main["decorated"], true);
  EXPECT_EQ(main["title"], "Quorvel");
  program_->wait_page();
  EXPECT_EQ(program_->invoke("get_clipboard_files")["value"], Json::array());

  // With "main" shown a further launch changes nothing.
  ASSERT_EQ(second_launch(), 0);
  EXPECT_EQ(program_->windows().size(), 2u);

  program_->call({{"op", "close"}, {"window", "main"}});
  ASSERT_TRUE(eventually([&] { return program_->windows().size() == 1; }));
  EXPECT_TRUE(program_->child().running());
  program_->call({{"op", "close"}, {"window", mini}});
  EXPECT_EQ(program_->child().wait_exit(60s), 0) << program_->log();
}

// The message box shows the page's own texts and buttons and answers with the label of
// the button pressed; dismissed, it answers null.
TEST_F(Desktop, MessageDialogAnswersWithThePressedButtonsLabel) {
  start();
  const std::string text = "활성 로컬 터미널 1개가 실행 중입니다.\\n앱을 종료하시겠습니까?";
  for (const std::string press : {"종료", "취소", ""}) {
    // The answer's promise, awaited once the dialog is pressed.
    program_->eval(with_invoke(R"JS(
      window.answer = call("plugin:dialog|message", { title: "종료 확인", kind: "warning", message: ")JS" + text +
                               R"JS(", okLabel: "종료", cancelLabel: "취소" });
      return true;)JS"));
    Json shown;
    ASSERT_TRUE(eventually([&] {
      shown = program_->call({{"op", "dialogs"}});
      return shown.size() == 1;
    })) << shown;
    EXPECT_EQ(shown[0]["kind"], "message");
    EXPECT_EQ(shown[0]["title"], "종료 확인");
    EXPECT_EQ(shown[0]["text"], "활성 로컬 터미널 1개가 실행 중입니다.\n앱을 종료하시겠습니까?");
    EXPECT_EQ(shown[0]["type"], "warning");
    EXPECT_EQ(shown[0]["buttons"], (Json{"취소", "종료"}));
    EXPECT_EQ(shown[0]["modal_for"], "Quorvel");
    program_->call({{"op", "dialog_press"}, {"button", press}});
    const Json expected = press.empty() ? Json{{"ok", true}, {"value", nullptr}} : Json{{"ok", true}, {"value", press}};
    ASSERT_EQ(program_->hook("window.answer"), expected) << press;
    EXPECT_TRUE(program_->call({{"op", "dialogs"}}).empty());
  }
}

// The file dialog offers the page's filters ("*" takes names without a dot, extensions
// match in either case) and answers with the chosen path, or null when cancelled.
TEST_F(Desktop, FileDialogOffersTheFiltersAndAnswersWithTheChosenPath) {
  const fs::path keys = session_.root() / "home" / "keys";
  fs::create_directories(keys);
  for (const char* name : {"id_rsa", "work.PEM", "notes.txt", "deploy.key"}) std::ofstream(keys / name) << "x";
  start();
  for (const std::string press : {"Open", "Cancel"}) {
    program_->eval(with_invoke(R"JS(
      window.answer = call("plugin:dialog|open", { title: "SSH Key 파일 선택", multiple: false, defaultPath: )JS" +
                               Json(keys.string()).dump() + R"JS(,
        filters: [{ name: "SSH Key Files", extensions: ["pem", "pub", "key", "ppk"] }, { name: "All Files", extensions: ["*"] }],
      });
      return true;)JS"));
    const Json paths = {(keys / "id_rsa").string(), (keys / "work.PEM").string(), (keys / "notes.txt").string(),
                        (keys / "deploy.key").string()};
    Json shown;
    ASSERT_TRUE(eventually([&] {
      shown = program_->call({{"op", "dialogs"}, {"probe_filter", "SSH Key Files"}, {"paths", paths}});
      return shown.size() == 1;
    })) << shown;
    EXPECT_EQ(shown[0]["kind"], "file");
    EXPECT_EQ(shown[0]["title"], "SSH Key 파일 선택");
    EXPECT_EQ(shown[0]["filters"], (Json{"SSH Key Files", "All Files"}));
    EXPECT_EQ(shown[0]["multiple"], false);
    EXPECT_EQ(shown[0]["shows"], (Json{{paths[0], false}, {paths[1], true}, {paths[2], false}, {paths[3], true}}));
    const Json all = program_->call({{"op", "dialogs"}, {"probe_filter", "All Files"}, {"paths", paths}});
    EXPECT_EQ(all[0]["shows"], (Json{{paths[0], true}, {paths[1], true}, {paths[2], true}, {paths[3], true}}));

    // A file the active filter shows, as a user could pick it.
    program_->call({{"op", "dialog_press"}, {"button", press}, {"file", paths[1]}});
    const Json expected = press == "Open" ? Json{{"ok", true}, {"value", paths[1]}} : Json{{"ok", true}, {"value", nullptr}};
    ASSERT_EQ(program_->hook("window.answer"), expected) << press;
    EXPECT_TRUE(program_->call({{"op", "dialogs"}}).empty());
  }
}

// Sizes and positions answer in physical pixels, all of them alike: here at scale 2.
TEST_F(Desktop, WindowGeometryAnswersInPhysicalPixels) {
  session_.extra_env()["GDK_SCALE"] = "2";
  start();
  const Json r = program_->eval(with_invoke(R"JS(
    return {
      scale: await call("plugin:window|scale_factor", {}),
      outer: await call("plugin:window|outer_size", {}),
      inner: await call("plugin:window|inner_size", {}),
      position: await call("plugin:window|outer_position", {}),
      info: await call("get_window_info", { windowId: "main" }),
    };)JS"));
  const Json w = program_->windows()[0];
  EXPECT_EQ(r["scale"]["value"], 2) << r;
  EXPECT_EQ(r["inner"]["value"], (Json{{"height", 1200}, {"width", 1600}})) << r;
  EXPECT_EQ(r["outer"]["value"], r["inner"]["value"]) << "an undecorated window's frame is its inner size";
  EXPECT_EQ(r["position"]["value"], (Json{{"x", 2 * w["x"].get<int>()}, {"y", 2 * w["y"].get<int>()}})) << r << w;
  EXPECT_EQ(r["info"]["value"]["size"], r["outer"]["value"]) << r;
  EXPECT_EQ(r["info"]["value"]["position"], r["position"]["value"]) << r;
}

// The page's types for the platform calls are made from their descriptions: every query
// (a described call that needs no arguments, answers something and opens no dialog or
// network request) answers in its described shape.
TEST_F(Desktop, PlatformQueriesAnswerInTheirDescribedShapes) {
  Json names = Json::array();
  for (const auto& call : quorvel::app::plugin_calls()) {
    const bool required = std::any_of(call.args.begin(), call.args.end(), [](const auto& a) { return a.required; });
    const bool outside = call.name.starts_with("plugin:dialog|") || call.name.starts_with("plugin:updater|");
    if (call.result["kind"] != "null" && !required && !outside) names.push_back(call.name);
  }
  ASSERT_GE(names.size(), 30u);
  start();
  const Json r = program_->eval(with_invoke("const names = " + names.dump() + R"JS(;
    const out = {};
    for (const name of names) out[name] = await call(name, {});
    return out;)JS"));
  for (const auto& name : names) {
    const Json& answer = r[name.get<std::string>()];
    ASSERT_EQ(answer["ok"], true) << name << ": " << answer;
    const auto* spec = quorvel::app::find_plugin_call(name.get<std::string>());
    EXPECT_EQ(quorvel::app::shape::mismatch(spec->result, answer["value"]), std::nullopt) << name << ": " << answer;
  }
}

// With a window manager: the page's own controls move, resize, maximise and minimise
// the window, and the page hears of its size and focus.
class DesktopWithWindowManager : public Desktop {
 protected:
  DesktopWithWindowManager() : Desktop(true) {}
};

TEST_F(DesktopWithWindowManager, ThePagesControlsDriveTheWindowAndItHearsBack) {
  start();
  program_->record("window://resized");
  program_->record("window://focus-changed");
  program_->eval(with_invoke(R"JS(
    const bar = document.createElement("div");
    bar.style.cssText = "position:fixed;left:0;top:0;width:300px;height:30px;z-index:99999;background:#345";
    // Each counts the drag calls that came back.
    const asked = (el) => () => (el.dataset.asked = String(Number(el.dataset.asked ?? 0) + 1));
    bar.id = "qv-bar";
    bar.addEventListener("mousedown", () => call("plugin:window|start_dragging", {}).then(asked(bar)));
    const corner = document.createElement("div");
    corner.id = "qv-corner";
    corner.style.cssText = "position:fixed;right:0;bottom:0;width:12px;height:12px;z-index:99999;background:#543";
    corner.addEventListener("mousedown", () =>
      call("plugin:window|start_resize_dragging", { value: "SouthEast" }).then(asked(corner)));
    document.body.append(bar, corner);
    return true;)JS"));
  auto main = [&] { return program_->windows()[0]; };
  const Json before = main();

  // Presses on the page's element `id` at (px, py) and lets go at (tx, ty), moving the
  // pointer only once the page's drag call has come back.
  const auto drag = [&](const std::string& id, int px, int py, int tx, int ty, const std::function<bool()>& followed) {
    const std::string asked = "(document.getElementById('" + id + "').dataset.asked ?? '0')";
    const int calls = std::stoi(program_->eval("return " + asked + ";").get<std::string>());
    return drag_until(session_, {px, py}, {tx, ty}, followed, [&] {
      return program_->until(asked + " === '" + std::to_string(calls + 1) + "'", 20s) == true;
    });
  };

  // A drag from the page's bar moves the window with the pointer.
  const int x = before["x"], y = before["y"];
  ASSERT_TRUE(drag("qv-bar", x + 100, y + 15, x + 300, y + 65,
                   [&] { return main()["x"] == x + 200 && main()["y"] == y + 50; }))
      << before << main();

  // A drag from the corner resizes it.
  const int w = before["width"], h = before["height"];
  // (The screen is 1000 px high: the window's bottom edge stays on it.)
  const int cx = x + 200 + w - 4, cy = y + 50 + h - 4;
  ASSERT_TRUE(drag("qv-corner", cx, cy, cx + 100, cy + 80,
                   [&] { return main()["width"] == w + 100 && main()["height"] == h + 80; }))
      << main();
  const auto last_size = [&](const Json& size) {
    return program_->until("JSON.stringify(T.events('bridge:window://resized').at(-1)?.detail.payload) === " +
                           Json(size.dump()).dump()) == true;
  };
  ASSERT_TRUE(last_size({{"height", h + 80}, {"width", w + 100}})) << program_->recorded("window://resized");

  // Maximise and back, each heard as a new size. The window manager may report the state
  // before the window has its new size: both are waited for.
  const Json maximised = program_->eval(with_invoke(R"JS(
    await call("plugin:window|toggle_maximize", {});
    let maximized, inner;
    for (let i = 0; i < 400; i++) {
      maximized = await call("plugin:window|is_maximized", {});
      inner = await call("plugin:window|inner_size", {});
      if (maximized.value && inner.value && inner.value.width > )JS" + std::to_string(w + 100) + R"JS() break;
      await new Promise((r) => setTimeout(r, 25));
    }
    return { maximized, inner };)JS"));
  EXPECT_EQ(maximised["maximized"]["value"], true) << maximised;
  ASSERT_TRUE(last_size(maximised["inner"]["value"])) << program_->recorded("window://resized") << maximised;
  EXPECT_GT(maximised["inner"]["value"]["width"].get<int>(), w + 100);
  program_->invoke("plugin:window|toggle_maximize");
  ASSERT_TRUE(eventually([&] { return main()["maximized"] == false && main()["width"] == w + 100; })) << main();

  // Another window takes the focus and gives it back when it closes.
  ASSERT_TRUE(eventually([&] { return main()["active"] == true; })) << main();
  const Json opened = program_->invoke("create_mini_window", {{"tabId", "t1"},
                                                             {"tabData", Json::object()},
                                                             {"size", {{"width", 400}, {"height", 300}}},
                                                             {"serializedBuffer", ""}});
  ASSERT_EQ(opened["ok"], true) << opened;
  const auto last_focus = [&](bool focused) {
    return program_->until(std::string("T.events('bridge:window://focus-changed').at(-1)?.detail.payload === ") +
                           (focused ? "true" : "false")) == true;
  };
  ASSERT_TRUE(last_focus(false)) << program_->recorded("window://focus-changed");
  program_->call({{"op", "close"}, {"window", opened["value"]}});
  ASSERT_TRUE(last_focus(true)) << program_->recorded("window://focus-changed");

  // Minimised from the page.
  const Json minimised = program_->eval(with_invoke(R"JS(
    await call("plugin:window|minimize", {});
    for (let i = 0; i < 400 && !(await call("plugin:window|is_minimized", {})).value; i++) await new Promise((r) => setTimeout(r, 25));
    return await call("plugin:window|is_minimized", {});)JS"));
  EXPECT_EQ(minimised["value"], true) << minimised;
}

TEST_F(Desktop, AResizeDragNeedsAKnownDirection) {
  start();
  const Json r = program_->invoke("plugin:window|start_resize_dragging", {{"value", "Up"}});
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", "unknown resize direction: \"Up\""}, {"type", "string"}}));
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
  // The mini window's page collected the tab itself at start: it shows it, and the tab is
  // handed out only once.
  const Json inside = program_->eval(with_invoke(R"JS(
    const me = window.__QUORVEL__.label;
    await window.__quorvelTest.until(() => document.querySelector("[data-terminal-session]"), 60000).catch(() => null);
    const session = document.querySelector("[data-terminal-session]")?.getAttribute("data-terminal-session");
    const title = document.querySelector('[data-region="title"]')?.textContent;
    const again = await call("get_pending_tab", { windowId: me });
    const info = await call("get_window_info", { windowId: me });
    return { session, title, again, info };)JS"),
                                     label);
  EXPECT_EQ(inside["session"], "s1") << inside;
  EXPECT_EQ(inside["title"], "터미널") << inside;
  EXPECT_EQ(inside["again"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(inside["info"]["value"]["id"], label) << inside["info"];
  EXPECT_EQ(inside["info"]["value"]["size"], (Json{{"height", 420}, {"width", 640}})) << inside["info"];
  // The merge closes this window: its answer may never come back to the page.
  program_->start(R"JS(
    window.__QUORVEL__.invoke("request_merge_to_main", {
      windowId: window.__QUORVEL__.label, tabId: "t1", tabData: { type: "terminal", sessionId: "s1" },
      serializedBuffer: "$ ls\n" });)JS",
                  label);

  ASSERT_TRUE(eventually([&] { return program_->windows().size() == 1; })) << program_->windows();
  // The main page's merge polling drained the request into its tab list.
  ASSERT_EQ(program_->until("T.tabs().some((t) => t.id === 't1')"), true) << program_->log();
  const Json drained = program_->eval(with_invoke(R"JS(
    return [await call("get_pending_merges", {}), await call("get_pending_merges", {}),
            await call("close_window", { windowId: "mini-gone" })];)JS"));
  EXPECT_EQ(drained[0]["value"], Json::array()) << drained;
  EXPECT_EQ(drained[1]["value"], Json::array());
  EXPECT_EQ(drained[2]["error"], "윈도우를 찾을 수 없습니다");
}

TEST_F(Desktop, MenuActivationsReachThePageAndKeysStayWithIt) {
  start();
  program_->record("menu-event");
  program_->eval(R"JS(
    window.keys = [];
    document.addEventListener("keydown", (e) => window.keys.push((e.ctrlKey ? "C-" : "") + (e.shiftKey ? "S-" : "") + e.key));
    return true;)JS");
  program_->call({{"op", "menu"}, {"item", "open_settings"}});
  program_->call({{"op", "menu"}, {"item", "command_palette"}});
  for (auto [key, mods] : std::vector<std::pair<const char*, Json>>{
           {"b", Json{"control"}}, {"P", Json{"control", "shift"}}, {"comma", Json{"control"}}, {"F10", Json::array()}}) {
    program_->call({{"op", "key"}, {"key", key}, {"modifiers", mods}});
  }
  // The page's shortcuts take Ctrl+B, Ctrl+Shift+P and Ctrl+, (and keep them from the
  // rest of the page); F10 goes on to the page's own listeners.
  const Json r = program_->eval(R"JS(
    const seen = () => ({
      sidebar: document.querySelector('[data-region="leftSidebar"]') !== null,
      palette: document.querySelector('[role="combobox"]') !== null,
      settings: document.querySelector("[data-settings-page]") !== null,
    });
    const T = window.__quorvelTest;
    const menu = () => T.events("bridge:menu-event").map((e) => e.detail.payload);
    await T.until(() => menu().length >= 2 && window.keys.length >= 1 && seen().settings, 60000).catch(() => null);
    return { menu: menu(), keys: window.keys, ...seen() };)JS");
  EXPECT_EQ(r["menu"], (Json{"open_settings", "command_palette"}));
  EXPECT_EQ(r["keys"], (Json{"F10"})) << r;
  EXPECT_EQ(r["sidebar"], false) << r;
  EXPECT_EQ(r["palette"], true) << r;
  EXPECT_EQ(r["settings"], true) << r;
}

TEST_F(Desktop, AFailingApplicationContextExitsWith101) {
  Program failing(session_, {"--fail-context"});
  EXPECT_FALSE(failing.ready(120s));
  EXPECT_EQ(failing.child().wait_exit(60s), 101);
  EXPECT_NE(failing.log().find("the generated application context panicked during creation"), std::string::npos)
      << failing.log();
}

}  // namespace
