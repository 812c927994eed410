// The file viewer and the screenshot menu in the desktop program (WebKitGTK under
// Xvfb): a PDF shows in its blob: frame under the program's own policy, and a full
// screen capture reaches an SSH session's host as a PNG that decodes.
#include "desktop.hpp"
#include "fixtures/sshd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using namespace quorvel::test::desktop;
namespace fs = std::filesystem;

class FilesDesktop : public ::testing::Test {
 protected:
  void start() {
    program_ = std::make_unique<Program>(session_);
    ASSERT_TRUE(program_->ready()) << program_->log();
    program_->wait_page();
    // Every policy violation from here on.
    program_->eval(R"JS(window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
      return true;)JS");
  }
  // Waits up to 30 s in the page for `condition` (a JS expression), tried on every page event.
  bool page_eventually(const std::string& condition) { return program_->until("!!(" + condition + ")", 30s) == true; }
  void screenshot(const std::string& name) {
    const char* build = std::getenv("QUORVEL_BUILD_DIR");
    const fs::path dir = fs::path(build ? build : session_.root().string()) / "shell-screenshots";
    fs::create_directories(dir);
    program_->call({{"op", "snapshot"}, {"path", (dir / name).string()}});
  }
  fs::path home() { return session_.env().at("HOME"); }
  Session session_;
  std::unique_ptr<Program> program_;
};

// A one-page PDF with a line of text.
std::string small_pdf() {
  const std::string stream = "BT /F1 24 Tf 72 720 Td (Quorvel PDF) Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

TEST_F(FilesDesktop, APdfOpensInTheViewerWithNoPolicyViolation) {
  fs::create_directories(home());
  quorvel::test::write_text(home() / "doc.pdf", small_pdf());
  start();
  // A local terminal gives the explorer a session; its home is the program's HOME.
  program_->eval(R"JS(document.querySelector('button[aria-label="새 로컬 터미널"]').click(); return true;)JS");
  ASSERT_TRUE(page_eventually(R"(document.querySelector("[data-tab]") !== null)")) << program_->log();
  program_->eval(R"JS(document.querySelector('button[aria-label="파일 탐색기"]').click(); return true;)JS");
  const std::string row = "[data-entry=" + Json((home() / "doc.pdf").string()).dump() + "]";
  ASSERT_TRUE(page_eventually("document.querySelector(" + Json(row).dump() + ") !== null")) << program_->log();
  program_->eval("document.querySelector(" + Json(row).dump() +
                 ").dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); return true;");
  ASSERT_TRUE(page_eventually(R"(document.querySelector('iframe[title="PDF Viewer"]') !== null)")) << program_->log();
  // WebKit's viewer has loaded in the frame once the frame's document has handed it its
  // content script, which that document does on the viewer's load event. A policy that
  // refuses the frame or the viewer says so first.
  const auto loads = [&] { return program_->call({{"op", "resources"}}); };
  const auto viewer_loaded = [&] {
    for (const auto& r : loads()) {
      if (r["uri"] == "webkit-pdfjs-viewer://pdfjs/extras/content-script.js" && r["state"] == "finished") return true;
    }
    return false;
  };
  const auto violated = [&] { return program_->eval("return window.__violations.length > 0;") == true; };
  ASSERT_TRUE(eventually([&] { return viewer_loaded() || violated(); })) << loads() << program_->log();
  const Json frame = program_->eval(R"JS(
    const f = document.querySelector('iframe[title="PDF Viewer"]');
    return { src: f.getAttribute("src"), violations: window.__violations, url: f.contentDocument?.URL ?? null };)JS");
  const std::string src = frame["src"].get<std::string>();
  EXPECT_TRUE(src.starts_with("blob:")) << src;
  EXPECT_TRUE(src.ends_with("#toolbar=1&navpanes=0")) << src;
  EXPECT_EQ(frame["violations"], Json::array()) << frame;
  EXPECT_EQ(frame["url"], src) << "the frame shows the document";
  screenshot("viewer-pdf-dark.png");
}

// Width and height of a PNG that libpng reads whole, or nothing.
std::optional<std::pair<unsigned, unsigned>> decode_png(const std::string& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return std::pair{image.width, image.height};
}

TEST_F(FilesDesktop, AFullScreenCaptureReachesTheSessionsHostAsAPng) {
  std::string why;
  if (!quorvel::test::Sshd::available(&why)) GTEST_SKIP() << why;
  auto sshd = quorvel::test::Sshd::start();
  start();
  const Json id = program_->create_ssh_session_and_reload(*sshd);
  ASSERT_TRUE(id.is_string()) << id;
  ASSERT_TRUE(page_eventually(R"(document.querySelector("[data-tab]") !== null)")) << program_->log();
  program_->eval(R"JS(document.querySelector('button[aria-label="파일 탐색기"]').click(); return true;)JS");
  ASSERT_TRUE(page_eventually(R"(document.querySelector('button[aria-label="스크린샷"]') !== null)"));
  program_->eval(R"JS(document.querySelector('button[aria-label="스크린샷"]').click(); return true;)JS");
  ASSERT_TRUE(page_eventually(R"([...document.querySelectorAll('[role="menuitem"]')].some((b) => b.textContent === "전체 화면 캡처"))"));
  program_->eval(R"JS([...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent === "전체 화면 캡처").click();
    return true;)JS");
  // The completed card names the remote path.
  ASSERT_TRUE(page_eventually(R"(document.querySelector('[data-transfer="completed"] [data-transfer-path]') !== null)"))
      << program_->eval("return document.querySelector('[data-transfers]')?.textContent ?? null;") << program_->log();
  const std::string remote =
      program_->eval(R"JS(return document.querySelector('[data-transfer="completed"] [data-transfer-path]').textContent;)JS");
  const std::string name = fs::path(remote).filename().string();
  EXPECT_TRUE(name.starts_with("capture-") && name.ends_with(".png")) << remote;
  std::ifstream in(remote, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto size = decode_png(bytes);
  ASSERT_TRUE(size.has_value()) << remote << " (" << bytes.size() << " bytes)";
  EXPECT_GT(size->first, 100u);
  EXPECT_GT(size->second, 100u);
  std::error_code ec;
  fs::remove(remote, ec);
}

// An upload from the explorer's button into the SSH session in front, one of whose files is
// open in the viewer before its terminal: once it has landed, its path and a space stand
// at the shell's prompt, and the line runs with it as one word.
TEST_F(FilesDesktop, AnUploadFromTheExplorerBesideAFilesViewerIsTypedAtItsSessionsPrompt) {
  std::string why;
  if (!quorvel::test::Sshd::available(&why)) GTEST_SKIP() << why;
  auto sshd = quorvel::test::Sshd::start();
  const fs::path remote = quorvel::test::Sshd::user_home() / ("explorer-upload-" + std::to_string(::getpid()));
  fs::create_directories(remote);
  const passwd* pw = ::getpwnam(quorvel::test::Sshd::user().c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(remote.c_str(), pw->pw_uid, pw->pw_gid), 0);
  quorvel::test::write_text(remote / "six.txt", "abcde\n");
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{remote};
  start();
  const Json id = program_->create_ssh_session_and_reload(*sshd);
  ASSERT_TRUE(id.is_string()) << id;
  ASSERT_TRUE(page_eventually(R"(document.querySelector("[data-tab]") !== null)")) << program_->log();
  // Text for the shell, as keys would give it.
  const auto type = [&](const std::string& text) {
    Json data = Json::array();
    for (unsigned char c : text) data.push_back(static_cast<int>(c));
    return program_->invoke("session_write", {{"sessionId", id}, {"data", data}});
  };
  // The shell stands in the folder, and the explorer follows it there.
  const std::string cd = "cd '" + remote.string() + "' && printf '\\033]7;file://h%s\\007' \"$PWD\"\n";
  ASSERT_EQ(type(cd)["ok"], true);
  program_->eval(R"JS(document.querySelector('button[aria-label="파일 탐색기"]').click(); return true;)JS");
  ASSERT_TRUE(page_eventually("document.querySelector('[data-explorer-cwd]')?.textContent === " + Json(remote.string()).dump()))
      << program_->eval("return document.querySelector('[data-explorer-cwd]')?.textContent ?? null;") << program_->log();
  const std::string head = "printf '<%s>\\n' ";
  ASSERT_EQ(type(head)["ok"], true);
  const std::string six = "[data-entry=" + Json((remote / "six.txt").string()).dump() + "]";
  ASSERT_TRUE(page_eventually("document.querySelector(" + Json(six).dump() + ") !== null")) << program_->log();
  program_->eval("document.querySelector(" + Json(six).dump() + ").dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); return true;");
  const std::string viewer = "[data-viewer=" + Json((remote / "six.txt").string()).dump() + "] [data-editor]";
  ASSERT_TRUE(page_eventually("document.querySelector(" + Json(viewer).dump() + ")?.value === 'abcde\\n'")) << program_->log();
  ASSERT_EQ(program_->eval("return window.__quorvelTest.tabs().find((t) => t.active)?.label ?? null;"), "six.txt");
  // Dropped on the upload button: the picker's own path from there on, without its dialog.
  program_->eval(R"JS(const el = document.querySelector("[data-upload]");
    const dt = new DataTransfer();
    dt.items.add(new File([new TextEncoder().encode("up\n")], "up it's.txt"));
    el.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
    el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    return true;)JS");
  ASSERT_TRUE(page_eventually(R"(document.querySelector('[data-transfer="completed"]') !== null)"))
      << program_->eval("return document.querySelector('[data-transfers]')?.textContent ?? null;") << program_->log();
  EXPECT_EQ(quorvel::test::read_text(remote / "up it's.txt"), "up\n");
  const fs::path out = remote / "typed";
  const std::string tail = "> '" + out.string() + "'\n";
  // The line runs once the typed path stands at the prompt, as the terminal shows it.
  // (The view's lines end without their blanks, the typed space among them.)
  const std::string quoted = "'" + (remote / "up it").string() + "'\\''s.txt'";
  ASSERT_TRUE(page_eventually("window.__quorvelTest.terminal(" + Json(id).dump() + ")?.lines.some((l) => l.endsWith(" +
                              Json(quoted).dump() + "))"))
      << program_->eval("return window.__quorvelTest.terminal(" + Json(id).dump() + ")?.lines.slice(-5) ?? null;")
      << program_->log();
  ASSERT_EQ(type(tail)["ok"], true);
  ASSERT_TRUE(eventually([&] { return fs::exists(out) && quorvel::test::read_text(out).find('\n') != std::string::npos; }));
  EXPECT_EQ(quorvel::test::read_text(out), "<" + (remote / "up it's.txt").string() + ">\n");
}

}  // namespace
