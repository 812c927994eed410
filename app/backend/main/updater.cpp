/*
 * Fetches a manifest, picks the entry for one target if its version is newer, and in a second call
 * downloads, verifies and installs that program. Both calls go through Fetch, which runs an HTTP
 * coroutine to its end on the calling thread and feeds the body to callbacks. The download is
 * gathered whole in memory, and the installed file is replaced only after verify_signature has
 * accepted those bytes. The Update that check returns carries the URL and the signature from one
 * call to the other. Failures come back as error text in Expected.
 */
#include "main/updater.hpp"

#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/http/client.hpp"
#include "util/json_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

namespace quorvel::app::shell::updater {

namespace {

using core::util::Expected;
using core::util::unexpected;
using Json = nlohmann::json;
namespace http = core::util::http;

// 1 << 20 is 1,048,576 bytes. It bounds what check collects in memory, separately from
// max_download_bytes for the program.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

// The views point into `text`, so its buffer must outlive the result. A final newline adds no
// empty line: "a\r\nb\n" gives "a" and "b", while a blank line in the middle is kept as an empty
// view, which keeps line positions fixed for verify_signature.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool starts_with_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "https://";
}

constexpr std::chrono::milliseconds kConnectTimeout{15000};
constexpr unsigned kMaxRedirects = 5;

std::string cannot_connect(const http::Error& e) { return "업데이트 서버에 연결할 수 없습니다: " + e.detail; }

// The body's length as the final response announced it; none for a chunked one.
std::optional<std::uint64_t> content_length(const http::Response& response) {
  if (response.header("Transfer-Encoding")) return std::nullopt;
  const auto text = response.header("Content-Length");
  // Nineteen digits at most, because 9999999999999999999 still fits in 64 bits; std::stoull below
  // therefore cannot throw for range, and the digit check rules out signs and blanks.
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  if (!std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  return std::stoull(*text);
}

// One GET over https only (redirects too) through the web-API client; the body is handed
// to `on_chunk` piece by piece as it arrives, whatever the status, and the status is
// judged at the end.
struct Fetch {
  // Held by reference, so the settings must outlive the fetch.
  const Settings& settings;
  std::size_t max_bytes;
  // May be null, as check leaves it; on_chunk is called without a test and must be set.
  std::function<void(std::optional<std::uint64_t> content_length)> on_start;
  std::function<void(std::string_view chunk)> on_chunk;
  std::size_t received = 0;
  bool started = false;
  std::optional<std::uint64_t> length;  // known once the first piece came

  // Reports the start once. The transfer calls it at the first piece, and download_and_install
  // calls it again afterwards for a body that had none; `started` makes the second call harmless.
  void start() {
    if (started) return;
    started = true;
    if (on_start) on_start(length);
  }

  // Blocks until the transfer ends: the client runs on a context of this thread's own.
  Expected<void> run(const std::string& url) {
    if (!starts_with_https(url)) return unexpected("업데이트는 https로만 받습니다: " + url);
    boost::asio::io_context io;
    // Stays the answer if the coroutine ends with an exception, including one thrown by a
    // callback, since the handler overwrites it only when there was none.
    Expected<void> result = unexpected(std::string("업데이트 요청을 만들 수 없습니다"));
    boost::asio::co_spawn(io, transfer(this, url), [&result](std::exception_ptr e, Expected<void> r) {
      if (!e) result = std::move(r);
    });
    io.run();
    return result;
  }

  // The coroutine keeps its own copy of `url`, but `self` is a plain pointer. That holds because
  // run does not return before io.run has finished the transfer.
  static boost::asio::awaitable<Expected<void>> transfer(Fetch* self, std::string url) {
    http::ClientOptions options;
    options.user_agent = "quorvel-updater/" + self->settings.current_version;
    options.total_timeout = self->settings.timeout;
    options.connect_timeout = kConnectTimeout;
    options.max_redirects = kMaxRedirects;
    options.https_only = true;
    options.ca_file = self->settings.ca_file;
    auto executor = co_await boost::asio::this_coro::executor;
    http::Client client(executor, std::move(options));
    http::Request request(http::Method::get, url);
    request.header("Accept", "*/*");
    // One byte past the limit is enough to know the body is too large.
    if (self->max_bytes < std::numeric_limits<std::size_t>::max()) request.receive_limit = self->max_bytes + 1;
    auto send = client.send(std::move(request));
    auto sent = co_await std::move(send);
    if (!sent) co_return unexpected(cannot_connect(sent.error()));
    http::Response& response = *sent;
    for (;;) {
      auto read = response.read_piece();
      auto piece = co_await std::move(read);
      if (!piece) co_return unexpected(cannot_connect(piece.error()));
      // An empty piece marks the end of the body.
      if (piece->empty()) break;
      // The length must be set before start, which passes it to on_start. With an empty body this
      // line is never reached and the length stays unset.
      if (!self->started) self->length = content_length(response);
      self->start();
      // Checked before the piece is handed over, so the callback never gets more than max_bytes in
      // total. With a limit of 1,048,576, a body of exactly that size passes and one more byte
      // ends the transfer with an error.
      if (self->received + piece->size() > self->max_bytes) co_return unexpected("업데이트 응답이 너무 큽니다: " + url);
      self->received += piece->size();
      self->on_chunk(*piece);
    }
    // By now on_chunk has already received the body of an error answer too, so callers must
    // discard what they collected when run fails.
    if (!response.is_success()) {
      co_return unexpected("업데이트 서버가 " + std::to_string(response.status()) + "(으)로 답했습니다: " + url);
    }
    co_return Expected<void>{};
  }
};

struct Version {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Eighteen digits at most keeps the sum below 10^18, so the multiplication cannot overflow 64
// bits.
Expected<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || s.size() > 18) return unexpected(std::string("not a number"));
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Splits "v1.2.3-beta.1+b5" into core {1, 2, 3} and pre {"beta", "1"}. Exactly three numeric parts
// are required, and an empty pre-release identifier is an error.
Expected<Version> parse_version(std::string_view text) {
  const std::string original(text);
  auto bad = [&] { return unexpected("버전 형식이 아닙니다: \"" + original + "\""); };
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build metadata is cut off before the dash is looked for; otherwise "1.2.3+a-b" would seem to
  // have the pre-release "b".
  text = text.substr(0, text.find('+'));
  std::string_view pre;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return bad();
  }
  Version v;
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return bad();
    auto n = number(text.substr(0, dot));
    if (!n) return bad();
    v.core[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  while (!pre.empty()) {
    const auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) return bad();
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    // Catches a trailing dot, as in "beta.", which would otherwise just end the loop.
    if (pre.empty()) return bad();
  }
  return v;
}

}  // namespace

Expected<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  if (!va) return unexpected(va.error());
  auto vb = parse_version(b);
  if (!vb) return unexpected(vb.error());
  // std::array compares element by element, so 1.10.0 is newer than 1.9.9.
  if (va->core != vb->core) return va->core < vb->core ? -1 : 1;
  // A pre-release comes before its release; identifiers compare numerically when both
  // are numbers, else as text, and a longer list wins a tie.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    const auto& x = va->pre[i];
    const auto& y = vb->pre[i];
    if (x == y) continue;
    const bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      // Digit strings are ordered by length first and then as text, which needs no conversion and
      // so has no overflow: "9" comes before "10" because it is shorter.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    // A numeric identifier is older than a textual one, so "1.0.0-1" comes before "1.0.0-beta".
    if (nx != ny) return nx ? -1 : 1;
    return x < y ? -1 : 1;
  }
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

Expected<PublicKey> parse_public_key(std::string_view base64_file) {
  auto file = core::util::base64_decode(base64_file);
  if (!file) return unexpected("업데이트 공개 키를 읽을 수 없습니다: " + file.error());
  std::string_view key_line;
  for (auto line : lines_of(*file)) {
    if (line.empty() || line.rfind("untrusted comment:", 0) == 0) continue;
    key_line = line;
    break;
  }
  auto raw = core::util::base64_decode(key_line);
  // 42 bytes are the two-letter algorithm, the 8-byte key id and the 32-byte Ed25519 key, which
  // explains the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return unexpected(std::string("업데이트 공개 키가 minisign 형식이 아닙니다"));
  }
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Expected<void> verify_signature(const PublicKey& key, std::string_view signature_file, std::string_view data) {
  // sodium_init may be called repeatedly; it returns 1 when already initialised, so only a
  // negative value is a failure.
  if (sodium_init() < 0) return unexpected(std::string("서명 검사를 시작할 수 없습니다"));
  const auto lines = lines_of(signature_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(kTrusted, 0) != 0) {
    return unexpected(std::string("업데이트 서명 파일의 형식이 잘못되었습니다"));
  }
  auto sig = core::util::base64_decode(lines[1]);
  // 74 bytes are the algorithm (2), the key id (8) and the signature (64), which starts at offset
  // 10.
  if (!sig || sig->size() != 74) return unexpected(std::string("업데이트 서명 파일의 형식이 잘못되었습니다"));
  // Only the prehashed form: the legacy one signs the whole file as it is.
  if (sig->compare(0, 2, "ED") != 0) return unexpected(std::string("지원하지 않는 서명 방식입니다"));
  if (std::memcmp(key.key_id.data(), sig->data() + 2, key.key_id.size()) != 0) {
    return unexpected(std::string("업데이트 서명의 키 ID가 설정된 공개 키와 다릅니다"));
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  if (crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data()) != 0) {
    return unexpected(std::string("업데이트 파일의 서명이 맞지 않습니다"));
  }
  auto global = core::util::base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return unexpected(std::string("업데이트 서명 파일의 형식이 잘못되었습니다"));
  }
  // The second signature covers the 64 raw signature bytes followed by the comment text without
  // its prefix. This ties the comment to this very signature, so a comment taken from another file
  // fails.
  std::string signed_comment(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return unexpected(std::string("업데이트 서명의 신뢰 주석이 맞지 않습니다"));
  }
  return {};
}

Expected<std::optional<Update>> check(const Settings& settings) {
  if (settings.endpoints.empty() || settings.endpoints.front().empty() || settings.pubkey.empty()) {
    return std::optional<Update>();
  }
  std::string body;
  Fetch fetch{settings, kMaxManifestBytes, nullptr, [&](std::string_view c) { body.append(c); }};
  if (auto got = fetch.run(settings.endpoints.front()); !got) return unexpected(got.error());
  auto doc = core::util::json::parse(body);
  if (!doc || !doc->is_object()) return unexpected(std::string("업데이트 정보가 JSON 객체가 아닙니다"));
  // A missing key and a value that is not a string both give nullopt; the caller decides whether
  // that is an error.
  auto text = [&](const Json& obj, const char* k) -> std::optional<std::string> {
    auto it = obj.find(k);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text(*doc, "version");
  if (!version) return unexpected(std::string("업데이트 정보에 version이 없습니다"));
  auto newer = compare_versions(*version, settings.current_version);
  if (!newer) return unexpected(newer.error());
  // Equal and older versions end here, before platforms is looked at, so a manifest offering
  // nothing new may lack a usable entry.
  if (*newer <= 0) return std::optional<Update>();
  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object()) return unexpected(std::string("업데이트 정보에 platforms가 없습니다"));
  auto entry = platforms->find(settings.target);
  if (entry == platforms->end()) return std::optional<Update>();  // nothing for this system
  if (!entry->is_object()) return unexpected("업데이트 정보의 " + settings.target + " 항목이 잘못되었습니다");
  auto url = text(*entry, "url");
  auto signature = text(*entry, "signature");
  if (!url || !signature) return unexpected("업데이트 정보의 " + settings.target + " 항목에 url 또는 signature가 없습니다");
  if (!starts_with_https(*url)) return unexpected("업데이트는 https로만 받습니다: " + *url);
  return std::optional<Update>(
      Update{*version, settings.current_version, text(*doc, "notes"), text(*doc, "pub_date"), *url, *signature});
}

Expected<void> download_and_install(const Settings& settings, const Update& update, const Progress& progress) {
  // The key and the signature file are read before the download, so a bad one costs nothing.
  auto key = parse_public_key(settings.pubkey);
  if (!key) return unexpected(key.error());
  auto signature = core::util::base64_decode(update.signature);
  if (!signature) return unexpected(std::string("업데이트 서명 파일의 형식이 잘못되었습니다"));

  std::error_code ec;
  // Follows symbolic links, and is kept because its permissions are given to the new file further
  // down.
  const auto status = std::filesystem::status(settings.installed, ec);
  if (ec || !std::filesystem::is_regular_file(status)) {
    return unexpected("설치된 프로그램을 찾을 수 없습니다: " + settings.installed.string());
  }

  std::string file;
  Fetch fetch{settings, settings.max_download_bytes,
              [&](std::optional<std::uint64_t> length) {
                Json data = Json::object();
                if (length) data["contentLength"] = *length;
                progress(Json{{"event", "Started"}, {"data", data}});
              },
              [&](std::string_view chunk) {
                file.append(chunk);
                progress(Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
              }};
  if (auto got = fetch.run(update.url); !got) return unexpected(got.error());
  fetch.start();  // an empty body still starts and finishes
  // Means only that the download has ended: verification and replacement come after it and can
  // still fail.
  progress(Json{{"event", "Finished"}});

  if (auto ok = verify_signature(*key, *signature, file); !ok) return unexpected(ok.error());
  // Keeps the permission bits along with set-user-ID, set-group-ID and sticky, so the new program
  // stays executable as the old one was.
  const auto mode = static_cast<mode_t>(status.permissions()) & 07777;
  if (auto replaced = core::util::replace_file(settings.installed, file, mode); !replaced) {
    return unexpected("업데이트를 설치할 수 없습니다: " + replaced.error());
  }
  return {};
}

}  // namespace quorvel::app::shell::updater
