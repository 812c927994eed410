/*
 * An HTTP client that runs libcurl's multi interface on an Asio strand. Sending a request checks
 * it, creates a transfer and waits for its head; the first wait starts the curl handle on the
 * strand. From there curl asks for socket and timer events through callbacks, Asio delivers them,
 * and curl's header and write callbacks fill the transfer and wake the one waiter it may have.
 * Redirects are followed here, each as a fresh curl handle on the same transfer. The response
 * object then reads the body through further waits, and dropping it stops the transfer.
 */
#include "util/http/client.hpp"

#include "util/http/charset.hpp"
#include "util/http/head.hpp"
#include "util/http/status.hpp"
#include "util/json_reader.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <tuple>
#include <unordered_map>

namespace quorvel::core::util::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

const log::Logger& logger() {
  static const log::Logger& l = log::Logger::get("quorvel_core::util::http");
  return l;
}

bool has_header(const std::vector<Header>& hs, std::string_view name) {
  for (const auto& h : hs)
    if (header_name_equal(h.name, name)) return true;
  return false;
}

struct UrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlCloser>;

// The path stays as written, so "/a/../b" is not folded to "/b". The curl handle gets the same
// setting in start_hop, so that the URL checked here is also the one requested.
constexpr unsigned kUrlFlags = CURLU_PATH_AS_IS | CURLU_URLENCODE;

// curl allocates the part it returns, so it is copied and given back with curl_free. A part the
// URL lacks comes out as an empty string.
std::string url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::string();
  std::string s(out);
  curl_free(out);
  return s;
}

struct ParsedUrl {
  std::string url;  // as sent
  std::string scheme, host, port;
};

// Parses an absolute URL, or `location` relative to `base`; only http and https with a host.
std::optional<ParsedUrl> parse_url(const std::string& text, const std::string* base = nullptr) {
  UrlPtr u(curl_url());
  if (!u) return std::nullopt;
  if (base && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), kUrlFlags) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), kUrlFlags) != CURLUE_OK) return std::nullopt;
  ParsedUrl p;
  p.scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
  p.host = url_part(u.get(), CURLUPART_HOST);
  if (p.host.empty()) return std::nullopt;
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    p.port = port;
    curl_free(port);
  }
  p.url = url_part(u.get(), CURLUPART_URL);
  if (p.url.empty()) return std::nullopt;
  return p;
}

// For log lines: no user info, no query (it may carry keys).
std::string url_for_log(const std::string& url) {
  std::string s = url_for_display(url);
  auto q = s.find_first_of("?#");
  if (q != std::string::npos) s.resize(q);
  return s;
}

// Global setup has to be done before curl handles are used, and engines may be created on several
// threads, hence the once flag.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

namespace detail {

// Moves forward only. A request that fails before its head goes from sending straight to done, and
// redirect hops in between leave it at sending.
enum class Stage { sending, head, done };
// What a waiter waits for: the head, the next piece of the body, or the end.
enum class Await { head, piece, done };

// The error, or the piece taken for a piece waiter (empty at the body's end).
using WaitSignature = void(error_code, std::optional<Error>, std::string);

// One request, across its redirect hops. Touched only on the engine's strand, except the
// head (written once before the head is announced) and the body (read after `done`).
struct Transfer {
  // Keeps the engine alive while the transfer exists. The engine's active_ map points back, so the
  // two hold each other until finish_hop or abort removes the entry.
  std::shared_ptr<Engine> engine;
  Request request;
  std::shared_ptr<const ClientOptions> options;

  // The current hop.
  std::string url;
  // Origin of the current hop, replaced at each redirect: the next Location is compared with the
  // hop before it, not with the first URL.
  ParsedUrl origin;
  Method method = Method::get;
  // Turned off for good once a redirect has changed the method to GET.
  bool send_body = true;
  // A working copy of the request's headers; redirects delete entries, and a deleted one does not
  // come back on later hops.
  std::vector<Header> headers;
  unsigned redirects = 0;
  // One point in time for all hops together, so a chain of redirects cannot stretch the total
  // time-out.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Going over this makes the request fail, whereas the request's receive_limit merely ends the
  // body early and counts as success.
  std::optional<std::size_t> cap;

  // Set only while a hop is running. The list and the form below are read by curl during the hop
  // and must live as long as it does.
  CURL* easy = nullptr;
  curl_slist* slist = nullptr;
  curl_mime* mime = nullptr;
  // curl keeps the address of this buffer, and the callbacks that of the whole transfer, so a
  // transfer must not move in memory; it lives behind a shared_ptr.
  char errbuf[CURL_ERROR_SIZE] = {};

  // What the header callback has seen of the current hop.
  ResponseHead hop;
  bool hop_head_done = false;
  bool hop_redirect = false;

  Stage stage = Stage::sending;
  // The final response's head, immutable once stage >= head.
  int status = 0;
  std::vector<ResponseHeader> head_headers;
  std::string final_url;
  // What arrived of the body and not yet taken by a piece reader: the sizes of the
  // pieces the transfer library handed over, oldest first, from `body_taken` on.
  std::string body;
  // Counts the whole body so far, including what readers have already taken; both size limits are
  // measured against it.
  std::size_t body_received = 0;
  std::size_t body_taken = 0;
  // With pieces of 5 and 3 bytes, the first read takes offsets 0 to 4 and sets body_taken to 5,
  // and the second takes 5 to 7.
  std::deque<std::size_t> pieces;
  bool over_cap = false;
  bool cut_short = false;
  std::optional<Error> error;

  // There is room for one waiter only: a new wait replaces the one before it, so reads of one
  // response must follow each other.
  asio::any_completion_handler<WaitSignature> waiter;
  asio::any_io_executor waiter_ex;  // where the waiter resumes
  Await wait_for = Await::head;
  uint64_t waiter_id = 0;
  // Atomic because ids are drawn on the caller's thread, before the wait gets to the strand.
  std::atomic<uint64_t> next_waiter_id{1};

  ~Transfer() {
    if (mime) curl_mime_free(mime);
    if (slist) curl_slist_free_all(slist);
    if (easy) curl_easy_cleanup(easy);
  }
};

struct Sock {
  Sock(const asio::strand<asio::any_io_executor>& s, int f, bool o, uint64_t n)
      : fd(f), desc(s), owned(o), serial(n) {}
  int fd;
  asio::posix::stream_descriptor desc;
  bool owned;  // opened by us for curl; closed when curl asks
  // The system reuses descriptor numbers. The serial lets a late event for an old descriptor 7 be
  // told from one for the new socket with that number.
  uint64_t serial;
  int want = 0;  // CURL_POLL_IN / OUT / INOUT
  // At most one wait is pending for each direction, and these two flags record which.
  bool reading = false;
  bool writing = false;
};

// Couples one curl multi handle to Asio. Everything from wait and abort down to curl's callbacks
// runs on the strand, so the tables need no lock, and connections are pooled across all requests
// of the client.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(asio::any_io_executor ex) : strand_(asio::make_strand(ex)), timer_(strand_) {
    global_init();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::socket_cb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::timer_cb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~Engine() {
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      t->stage = Stage::done;
    }
    active_.clear();
    // Closes the pooled connections through close_cb while socks_ still exists.
    curl_multi_cleanup(multi_);
    // Sockets opened by open_cb are closed here; descriptors that curl opened itself are only let
    // go by Asio, since closing them is curl's business.
    for (auto& [fd, s] : socks_) {
      error_code ec;
      if (s->owned)
        s->desc.close(ec);
      else
        s->desc.release();
    }
  }

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // On the strand: registers the waiter of `t`, starting the transfer on its first wait.
  void wait(const std::shared_ptr<Transfer>& t, Await s, uint64_t id, asio::any_completion_handler<WaitSignature> h,
            asio::any_io_executor ex) {
    // Boost 1.81's move assignment of any_completion_handler recurses; swap instead.
    t->waiter = nullptr;
    t->waiter.swap(h);
    t->waiter_ex = std::move(ex);
    t->wait_for = s;
    t->waiter_id = id;
    // True only for a transfer that has neither started nor failed, so later waits for pieces or
    // the end do not start it again.
    if (t->stage == Stage::sending && !t->easy && !t->error) {
      start_hop(t);
    }
    // Covers a waiter that comes after its event, such as a reader asking for a piece that is
    // already buffered. If start_hop has failed and answered the waiter, this does nothing.
    notify(*t);
  }

  // On the strand: the caller gave up (cancelled wait, or dropped Response).
  void abort(const std::shared_ptr<Transfer>& t, std::optional<uint64_t> waiter_id) {
    // A cancellation may arrive after its wait has finished. The id then matches no current
    // waiter, and the transfer goes on undisturbed.
    if (waiter_id && (!t->waiter || t->waiter_id != *waiter_id)) return;
    if (t->stage != Stage::done) {
      if (t->easy) {
        // A transfer removed before its end closes its connection rather than pooling it.
        curl_multi_remove_handle(multi_, t->easy);
        active_.erase(t->easy);
        release_handles(*t);
      }
      Error e;
      e.kind = t->stage == Stage::head ? Error::Kind::body : Error::Kind::send;
      e.url = url_for_display(t->url);
      e.detail = "cancelled";
      t->error = e;
      t->stage = Stage::done;
      logger().debug("HTTP 요청 취소", {{"method", method_name(t->method)}, {"url", url_for_log(t->url)}});
    }
    // A cancelled wait ends with operation_aborted, not with the error stored above; that one is
    // for later waits on the same transfer.
    complete(*t, asio::error::operation_aborted);
  }

 private:
  // Call only after the easy handle has left the multi handle. The pointers are nulled so that the
  // destructor does not free them twice.
  void release_handles(Transfer& t) {
    if (t.mime) curl_mime_free(t.mime);
    if (t.slist) curl_slist_free_all(t.slist);
    if (t.easy) curl_easy_cleanup(t.easy);
    t.mime = nullptr;
    t.slist = nullptr;
    t.easy = nullptr;
  }

  // Answers the waiter at most once, as it is moved out first. A cancellation comes first, then a
  // buffered piece, then the error; with none of these the answer is empty, which tells a piece
  // reader that the body has ended.
  void complete(Transfer& t, error_code ec) {
    if (!t.waiter) return;
    auto h = std::move(t.waiter);
    t.waiter = nullptr;
    std::optional<Error> err;
    std::string piece;
    if (!ec && t.wait_for == Await::piece && !t.pieces.empty()) {
      // What arrived before a failure is handed over before the failure.
      piece = t.body.substr(t.body_taken, t.pieces.front());
      t.body_taken += t.pieces.front();
      t.pieces.pop_front();
      // The buffer is emptied only when the last piece is taken. Until then the offset moves on,
      // which saves shifting the remaining bytes at every read.
      if (t.pieces.empty()) {
        t.body.clear();
        t.body_taken = 0;
      }
    } else if (!ec && t.error && (t.stage == Stage::done || t.wait_for != Await::head)) {
      err = t.error;
    }
    asio::any_io_executor ex = std::move(t.waiter_ex);
    // Posted, never called directly: this often runs inside a curl callback, and the resumed code
    // must not get back into curl from there.
    asio::post(ex, [h = std::move(h), ec, err = std::move(err), piece = std::move(piece)]() mutable {
      // Removes the cancel handler of this finished wait before the coroutine goes on, leaving the
      // slot free for its next one.
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec, std::move(err), std::move(piece));
    });
  }

  // A waiter for the end is ready only at done, which also satisfies the other two kinds. A waiter
  // for a piece sleeps on when the head arrives without any body.
  void notify(Transfer& t) {
    if (!t.waiter) return;
    bool ready = t.stage == Stage::done || (t.wait_for == Await::head && t.stage == Stage::head) ||
                 (t.wait_for == Await::piece && !t.pieces.empty());
    if (ready) complete(t, error_code());
  }

  // Ends the transfer for good. It frees no curl handles, so callers have either released them
  // already or not created any.
  void fail(const std::shared_ptr<Transfer>& t, Error e) {
    logger().debug("HTTP 요청 실패", {{"method", method_name(t->method)},
                                      {"url", url_for_log(t->url)},
                                      {"error", e.display()},
                                      {"detail", e.detail}});
    t->error = std::move(e);
    t->stage = Stage::done;
    notify(*t);
  }

  Error make_error(const Transfer& t, Error::Kind kind, std::string detail) {
    Error e;
    e.kind = kind;
    if (kind == Error::Kind::send || kind == Error::Kind::redirect) e.url = url_for_display(t.url);
    e.detail = std::move(detail);
    return e;
  }

  // Sets up a fresh curl handle for the current URL and method and hands it to the multi handle.
  // It serves the first request and each redirect, and expects the handle of the hop before to be
  // released.
  void start_hop(const std::shared_ptr<Transfer>& t) {
    Transfer& x = *t;
    x.hop = ResponseHead{};
    x.hop_head_done = false;
    x.hop_redirect = false;
    x.errbuf[0] = '\0';

    long timeout_ms = 0;
    if (x.deadline) {
      // What is left of the total time: with 30 s in all and 12 s spent on a redirect, this hop
      // gets about 18,000 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*x.deadline - std::chrono::steady_clock::now());
      // Stops here at zero, because curl would read a time-out of 0 as no time-out at all.
      if (left.count() <= 0) return fail(t, make_error(x, Error::Kind::send, "time-out before the request"));
      timeout_ms = static_cast<long>(left.count());
    }

    CURL* e = curl_easy_init();
    if (!e) return fail(t, make_error(x, Error::Kind::send, "curl_easy_init failed"));
    x.easy = e;
    const ClientOptions& o = *x.options;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &x);
    curl_easy_setopt(e, CURLOPT_URL, x.url.c_str());
    // Keeps curl from using signals for its time-outs, which does not suit a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    const char* protocols = o.https_only ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, hop by hop
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    // Without this a proxy's answer to CONNECT would reach header_cb and be taken for the head of
    // the response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::header_cb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::write_cb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    // Opening and closing go through the engine, so that a descriptor and its Asio wrapper come
    // and go together.
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::open_cb);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_cb);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (o.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
    if (o.low_speed) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, o.low_speed->bytes_per_second);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed->period.count()));
    }
    if (o.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent->c_str());
    if (o.ca_file) {
      curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file->c_str());
      // Turns off the default certificate directory, so that the given file alone decides which
      // authorities are accepted.
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }

    const bool has_mime = x.send_body && !x.request.multipart.empty();
    const bool has_body = x.send_body && x.request.body.has_value();
    // Static because curl keeps the pointer after this function returns; a local empty string
    // would be gone by then.
    static const std::string kEmpty;
    const std::string& data = has_body ? *x.request.body : kEmpty;
    auto set_fields = [&] {
      // The size is given explicitly, as the body may contain zero bytes. The body is not copied
      // by curl, so the request's string must stay unchanged until the hop ends.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, data.data());
    };
    if (has_mime) {
      x.mime = curl_mime_init(e);
      for (const auto& p : x.request.multipart) {
        curl_mimepart* part = curl_mime_addpart(x.mime);
        curl_mime_name(part, p.name.c_str());
        // Unlike the plain body, part data is copied by curl here.
        curl_mime_data(part, p.data.data(), p.data.size());
        if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
        if (p.filename) curl_mime_filename(part, p.filename->c_str());
      }
    }
    switch (x.method) {
      case Method::get:
      case Method::delete_:
        if (has_mime) {
          curl_easy_setopt(e, CURLOPT_MIMEPOST, x.mime);
        } else if (has_body) {
          set_fields();
        } else {
          curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
        // Giving curl a body or a form switches it to POST, so the real method name has to be put
        // back. A plain GET needs nothing.
        if (x.method != Method::get || has_mime || has_body)
          curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_name(x.method).data());
        break;
      case Method::post:
        if (has_mime) {
          curl_easy_setopt(e, CURLOPT_MIMEPOST, x.mime);
        } else {
          // A POST without a body still sets its fields, to zero bytes, and so announces an empty
          // body.
          curl_easy_setopt(e, CURLOPT_POST, 1L);
          set_fields();
        }
        break;
      case Method::put:
      case Method::patch:
        if (has_mime)
          curl_easy_setopt(e, CURLOPT_MIMEPOST, x.mime);
        else
          set_fields();
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_name(x.method).data());
        break;
    }

    // Header lines; "Name:" removes a header curl would add, "Name;" sends an empty value.
    auto add = [&](const std::string& line) { x.slist = curl_slist_append(x.slist, line.c_str()); };
    for (const auto& h : x.headers) add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    // The caller's own Content-Type wins, then the type stored with the body. Otherwise the header
    // is removed, or curl would add its form type; a multipart form keeps curl's, which carries
    // the boundary.
    if (has_body && !has_header(x.headers, "Content-Type") && !x.request.body_content_type.empty())
      add("Content-Type: " + x.request.body_content_type);
    else if (!has_mime && !has_header(x.headers, "Content-Type"))
      add("Content-Type:");
    for (const auto& d : o.default_headers)
      if (!has_header(x.headers, d.name)) add(d.value.empty() ? d.name + ";" : d.name + ": " + d.value);
    if (!has_header(x.headers, "Accept") && !has_header(o.default_headers, "Accept")) add("Accept:");
    // Removes the Expect header, so that curl does not hold a larger body back while it waits for
    // an interim 100 answer.
    add("Expect:");
    // curl only keeps the pointer to this list, which is why it is freed in release_handles and
    // not here.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.slist);

    // Adding the handle makes curl ask for a timer; the transfer begins when that timer fires. As
    // its handler runs later on the strand, the entry in active_ is there in time.
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      release_handles(x);
      return fail(t, make_error(x, Error::Kind::send, "curl_multi_add_handle failed"));
    }
    active_[e] = t;
  }

  // A finished hop: the final response, a redirect to follow, or a failure.
  void finish_hop(const std::shared_ptr<Transfer>& t, CURLcode rc) {
    Transfer& x = *t;
    // The order matters: the handle leaves the multi handle, then the error text and the status
    // are copied, and only then is the handle freed. The caller must hold its own reference to the
    // transfer, as the map's is dropped here.
    curl_multi_remove_handle(multi_, x.easy);
    active_.erase(x.easy);
    std::string detail = x.errbuf[0] ? std::string(x.errbuf) : std::string(curl_easy_strerror(rc));
    long code = 0;
    curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &code);
    release_handles(x);

    // A body cut at receive_limit also ends with a write error from curl, but counts as complete.
    if (rc != CURLE_OK && !x.cut_short) {
      if (x.over_cap) detail = "response body over the size limit";
      // Decides whether the failure is reported as one of the body or of sending. A redirect's
      // head does not count, since the caller has not seen any response yet.
      bool head_seen = x.stage == Stage::head || (x.hop_head_done && !x.hop_redirect);
      return fail(t, make_error(x, head_seen ? Error::Kind::body : Error::Kind::send, detail));
    }
    // Must come before the stage check below, because a redirect hop finishes with the stage still
    // at sending.
    if (x.hop_redirect) return follow(t);
    if (x.stage == Stage::sending) {
      // The header callback saw no end of the head, so what arrived is no response we
      // can stand behind: the request fails rather than answering with a guess.
      logger().error("응답 머리 없이 끝난 HTTP 요청", {{"method", method_name(x.method)}, {"url", url_for_log(x.url)},
                                                {"status", static_cast<int>(code)}});
      return fail(t, make_error(x, Error::Kind::send, "the response ended before its head"));
    }
    x.stage = Stage::done;
    logger().debug("HTTP 요청 완료",
                   {{"method", method_name(x.method)}, {"url", url_for_log(x.url)}, {"status", x.status}});
    notify(x);
  }

  // Checks the target, adapts method, body and headers to it, and starts the next hop. Nothing in
  // the transfer's request state is changed until all refusals are past.
  void follow(const std::shared_ptr<Transfer>& t) {
    Transfer& x = *t;
    if (!x.hop.location) {  // a redirect is only taken with its Location
      logger().error("Location 없는 리다이렉트", {{"method", method_name(x.method)}, {"url", url_for_log(x.url)}});
      return fail(t, make_error(x, Error::Kind::redirect, "redirect without a Location"));
    }
    const std::string location = *x.hop.location;
    auto next = parse_url(location, &x.url);
    // Handled like an unusable URL, so an https-only client does not leave https through a
    // redirect.
    if (next && x.options->https_only && next->scheme != "https") next.reset();
    // The count is of redirects already followed: with a maximum of 1 the first is taken and the
    // second fails.
    if (x.redirects >= x.options->max_redirects || !next) {
      Error e = make_error(x, Error::Kind::redirect,
                           next ? "too many redirects" : "redirect to a URL that cannot be followed");
      if (next) e.url = url_for_display(next->url);
      return fail(t, std::move(e));
    }
    const bool same_origin =
        next->scheme == x.origin.scheme && next->host == x.origin.host && next->port == x.origin.port;
    const RedirectChange change = redirect_change(x.hop.status, x.method, same_origin);
    const bool keeps_body =
        !change.to_get && x.send_body && (x.request.body.has_value() || !x.request.multipart.empty());
    if (!same_origin && keeps_body) {
      // A form or upload (a refresh token, a client secret) is meant for its origin only.
      logger().error("다른 출처로 본문을 다시 보내는 리다이렉트 거부",
                     {{"method", method_name(x.method)}, {"url", url_for_log(x.url)}, {"status", x.hop.status}});
      return fail(t, make_error(x, Error::Kind::redirect, "redirect to another origin would resend the body"));
    }
    ++x.redirects;
    if (change.to_get) {
      x.method = Method::get;
      x.send_body = false;
      // These headers describe a body that is no longer sent.
      std::erase_if(x.headers, [](const Header& h) {
        return header_name_equal(h.name, "Content-Type") || header_name_equal(h.name, "Content-Length") || header_name_equal(h.name, "Content-Encoding");
      });
    }
    if (change.drop_credentials) {
      // Credentials stay with the origin they were meant for.
      std::erase_if(x.headers, [](const Header& h) {
        return h.sensitive || header_name_equal(h.name, "Authorization") || header_name_equal(h.name, "Cookie") ||
               header_name_equal(h.name, "Proxy-Authorization");
      });
    }
    x.url = next->url;
    x.origin = *next;
    // Last, because start_hop clears the hop's head, which the lines above still read.
    start_hop(t);
  }

  // Decides what a complete head means. A redirect to be followed is only marked, and finish_hop
  // acts on it; anything else, including a redirect status without a Location or with following
  // turned off, is the final response.
  void on_head(Transfer& x) {
    x.hop_head_done = true;
    if (x.options->follow_redirects && is_followed_redirect(x.hop.status) && x.hop.location) {
      x.hop_redirect = true;
      return;
    }
    x.status = x.hop.status;
    x.head_headers = x.hop.headers;
    x.final_url = url_for_display(x.url);
    // Set after the fields above are filled, since from here on the caller may read them through
    // the response while the body still arrives.
    x.stage = Stage::head;
    notify(x);
  }

  // Gets one head line per call. Returning any number other than the length received would make
  // curl abort the transfer.
  static size_t header_cb(char* data, size_t size, size_t n, void* ud) {
    auto& x = *static_cast<Transfer*>(ud);
    const size_t len = size * n;
    if (x.hop_head_done) return len;  // trailers
    // An interim response's end waits for the real head that follows.
    if (add_head_line(x.hop, std::string_view(data, len)) == HeadLine::end) x.engine->on_head(x);
    return len;
  }

  static size_t write_cb(char* data, size_t size, size_t n, void* ud) {
    auto& x = *static_cast<Transfer*>(ud);
    const size_t len = size * n;
    if (x.hop_redirect) return len;  // the body of a redirect is not kept
    // Measured against everything received so far, before anything is stored, so the buffer never
    // goes over the cap. It is checked ahead of receive_limit and wins when both are exceeded.
    if (x.cap && x.body_received + len > *x.cap) {
      x.over_cap = true;
      return 0;  // stops the transfer with a write error
    }
    const auto& limit = x.request.receive_limit;
    // With a limit of 10 and 8 bytes received, a further 5 leave 2 to keep and set the cut. A body
    // of exactly 10 bytes is not marked as cut, as nothing beyond the limit arrives.
    const bool cut = limit && x.body_received + len > *limit;
    const size_t kept = cut ? *limit - x.body_received : len;
    // No empty piece may be queued, because an empty piece tells the reader that the body has
    // ended.
    if (kept > 0) {
      x.body.append(data, kept);
      x.body_received += kept;
      x.pieces.push_back(kept);
      x.engine->notify(x);
    }
    if (cut) {
      x.cut_short = true;
      return 0;  // stops the transfer; finish_hop takes it as complete
    }
    return len;
  }

  static curl_socket_t open_cb(void* clientp, curlsocktype purpose, curl_sockaddr* addr) {
    auto* self = static_cast<Engine*>(clientp);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    // The close-on-exec flag keeps child processes from inheriting the connection.
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto s = std::make_unique<Sock>(self->strand_, fd, true, self->next_serial_++);
    error_code ec;
    s->desc.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    // Entered before curl learns the descriptor, so socket_cb finds it and does not take it for
    // one that curl opened itself.
    self->socks_[fd] = std::move(s);
    return fd;
  }

  static int close_cb(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Engine*>(clientp);
    auto it = self->socks_.find(fd);
    if (it == self->socks_.end()) return ::close(fd);
    error_code ec;
    // Closing ends pending waits too. Their handlers still run, but no longer find the entry by
    // descriptor and serial.
    it->second->desc.close(ec);
    self->socks_.erase(it);
    return 0;
  }

  // curl calls this to say which events it wants on a descriptor. The wish is stored and arm
  // starts the waits that are lacking.
  static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Engine*>(userp);
    auto it = self->socks_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == self->socks_.end()) return 0;
      Sock& s = *it->second;
      s.want = 0;
      error_code ec;
      // curl has lost interest for now, but a pooled connection keeps its open socket and its
      // entry for the next request.
      s.desc.cancel(ec);
      // curl closes sockets it opened itself (resolver pipes) right after this: let go first.
      if (!s.owned) {
        s.desc.release();
        self->socks_.erase(it);
      }
      return 0;
    }
    if (it == self->socks_.end()) {
      auto s = std::make_unique<Sock>(self->strand_, fd, false, self->next_serial_++);
      error_code ec;
      s->desc.assign(fd, ec);
      if (ec) return -1;
      it = self->socks_.emplace(fd, std::move(s)).first;
    }
    it->second->want = what;
    self->arm(*it->second);
    return 0;
  }

  // curl has a single timer: a new time replaces the old one and a negative one stops it. Even a
  // time of 0 goes through Asio, because curl must not be called again from within its own
  // callback.
  static int timer_cb(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([w = self->weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto me = w.lock()) me->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Asio waits fire once, so they are started again after each event for as long as curl wants it.
  // The handlers hold only a weak pointer and do not keep the engine alive.
  void arm(Sock& s) {
    const int fd = s.fd;
    const uint64_t serial = s.serial;
    if ((s.want & CURL_POLL_IN) && !s.reading) {
      s.reading = true;
      s.desc.async_wait(asio::posix::descriptor_base::wait_read,
                        [w = weak_from_this(), fd, serial](error_code ec) {
                          if (auto me = w.lock()) me->on_ready(fd, serial, CURL_POLL_IN, ec);
                        });
    }
    if ((s.want & CURL_POLL_OUT) && !s.writing) {
      s.writing = true;
      s.desc.async_wait(asio::posix::descriptor_base::wait_write,
                        [w = weak_from_this(), fd, serial](error_code ec) {
                          if (auto me = w.lock()) me->on_ready(fd, serial, CURL_POLL_OUT, ec);
                        });
    }
  }

  Sock* find(int fd, uint64_t serial) {
    auto it = socks_.find(fd);
    if (it == socks_.end() || it->second->serial != serial) return nullptr;
    return it->second.get();
  }

  void on_ready(int fd, uint64_t serial, int dir, error_code ec) {
    Sock* s = find(fd, serial);
    if (!s) return;
    (dir == CURL_POLL_IN ? s->reading : s->writing) = false;
    // An aborted wait may be followed by a new wish from curl that arm skipped because the flag
    // was still set, so it is armed again here.
    if (ec == asio::error::operation_aborted || !(s->want & dir)) {
      arm(*s);
      return;
    }
    int ev = ec ? CURL_CSELECT_ERR : (dir == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    action(fd, ev);
    // Looked up anew, because the call into curl may have closed the socket and destroyed its
    // entry.
    if (Sock* again = find(fd, serial)) arm(*again);
  }

  void action(curl_socket_t fd, int ev) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, ev, &running);
    drain();
  }

  // Collects finished hops after each call into curl. The handle and the result are copied out
  // first, since the message is no longer valid once finish_hop removes the handle.
  void drain() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode rc = m->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      // An own reference, needed because finish_hop erases the map entry this comes from.
      std::shared_ptr<Transfer> t = it->second;
      finish_hop(t, rc);
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<int, std::unique_ptr<Sock>> socks_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  uint64_t next_serial_ = 1;
};

// Waits on the strand until the transfer gives what `stage` asks for (starting it if
// needed). Cancellation of the wait stops the transfer.
struct WaitInitiation {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<Transfer> t, Await stage) const {
    const uint64_t id = t->next_waiter_id.fetch_add(1);
    auto engine = t->engine;
    // Read before the handler is moved away. A handler without an executor of its own resumes on
    // the strand.
    asio::any_io_executor ex = asio::get_associated_executor(handler, engine->strand());
    asio::any_completion_handler<WaitSignature> h(std::forward<Handler>(handler));
    // The type-erased handler puts its own cancellation state in the caller's slot; ours
    // goes into the slot it hands on.
    if (h) {
      auto slot = h.get_cancellation_slot();
      if (slot.is_connected()) {
        // The weak pointer keeps a forgotten cancel handler from holding the transfer. The abort
        // is posted because cancellation may come from another thread.
        slot.assign([w = std::weak_ptr<Transfer>(t), id](asio::cancellation_type) {
          if (auto tt = w.lock()) {
            auto eng = tt->engine;
            asio::post(eng->strand(), [tt, id] { tt->engine->abort(tt, id); });
          }
        });
      }
    }
    asio::post(engine->strand(), [t = std::move(t), stage, id, h = std::move(h), ex = std::move(ex)]() mutable {
      t->engine->wait(t, stage, id, std::move(h), std::move(ex));
    });
  }
};

asio::awaitable<std::tuple<std::optional<Error>, std::string>> wait_for(std::shared_ptr<Transfer> t, Await what) {
  // A cancelled wait resumes with operation_aborted, thrown by use_awaitable.
  std::tuple<std::optional<Error>, std::string> got =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, WaitSignature>(WaitInitiation{}, asio::use_awaitable,
                                                                                  std::move(t), what);
  co_return got;
}

asio::awaitable<std::optional<Error>> wait_stage(std::shared_ptr<Transfer> t, Await stage) {
  auto waited = wait_for(std::move(t), stage);
  std::tuple<std::optional<Error>, std::string> got = co_await std::move(waited);
  co_return std::get<0>(std::move(got));
}

}  // namespace detail

// ---- Response ----

Response::~Response() {
  // A response that was moved from has no transfer left to stop.
  if (!t_) return;
  auto engine = t_->engine;
  // Stops a body nobody will read; a no-op once the transfer is done.
  asio::post(engine->strand(), [t = std::move(t_)] {
    if (t->stage != detail::Stage::done) t->engine->abort(t, std::nullopt);
  });
}

int Response::status() const { return t_->status; }
std::string Response::status_text() const { return http::status_text(t_->status); }
const std::vector<ResponseHeader>& Response::headers() const { return t_->head_headers; }
const std::string& Response::url() const { return t_->final_url; }
// Settled only when the body has ended, so ask after the last read.
bool Response::cut_short() const { return t_->cut_short; }

// Returns the first match when a header occurs more than once.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : t_->head_headers)
    if (header_name_equal(h.name, name)) return h.value;
  return std::nullopt;
}

// Waits for the end and returns what read_piece has not yet taken. After a failure only the error
// comes back, even if part of the body arrived; a second call after success gives an empty string.
asio::awaitable<Expected<std::string, Error>> Response::bytes() {
  std::shared_ptr<detail::Transfer> t = t_;
  std::shared_ptr<detail::Transfer> waited = t;
  std::optional<Error> err = co_await detail::wait_stage(std::move(waited), detail::Await::done);
  if (err) co_return unexpected(std::move(*err));
  // The transfer has ended: nothing writes the body any more.
  std::string body = std::move(t->body);
  // With 8 bytes buffered and 5 already taken as a piece, the last 3 remain.
  body.erase(0, t->body_taken);
  t->body.clear();
  t->body_taken = 0;
  t->pieces.clear();
  co_return body;
}

// Returns pieces in the order they arrived; an empty string means the end. On a failure the
// buffered pieces come first and the error after them.
asio::awaitable<Expected<std::string, Error>> Response::read_piece() {
  std::shared_ptr<detail::Transfer> waited = t_;
  auto wait = detail::wait_for(std::move(waited), detail::Await::piece);
  std::tuple<std::optional<Error>, std::string> got = co_await std::move(wait);
  if (std::get<0>(got)) co_return unexpected(std::move(*std::get<0>(got)));
  co_return std::get<1>(std::move(got));
}

asio::awaitable<Expected<std::string, Error>> Response::text() {
  Expected<std::string, Error> raw = co_await bytes();
  if (!raw) co_return unexpected(std::move(raw).error());
  std::string content_type = header("Content-Type").value_or(std::string());
  co_return decode_text(*raw, content_type);
}

// Parses the raw bytes without regard to the charset parameter; a parse failure is reported as a
// decode error.
asio::awaitable<Expected<nlohmann::json, Error>> Response::json() {
  Expected<std::string, Error> raw = co_await bytes();
  if (!raw) co_return unexpected(std::move(raw).error());
  Expected<nlohmann::json> v = json::parse(*raw);
  if (!v) {
    Error e;
    e.kind = Error::Kind::decode;
    e.detail = v.error();
    co_return unexpected(std::move(e));
  }
  co_return std::move(*v);
}

// ---- Client ----

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : engine_(std::make_shared<detail::Engine>(std::move(executor))),
      options_(std::make_shared<const ClientOptions>(std::move(options))) {}

// Returns as soon as the final head is there, while the body may still be arriving. Engine and
// options are copied first, so the client object is not needed during the wait.
asio::awaitable<Expected<Response, Error>> Client::send(Request request) const {
  std::shared_ptr<detail::Engine> engine = engine_;
  std::shared_ptr<const ClientOptions> options = options_;
  Error builder;
  builder.kind = Error::Kind::builder;

  // Everything is checked before a connection is made.
  std::optional<ParsedUrl> url = parse_url(request.url);
  if (!url) {
    builder.detail = "URL not usable (http or https with a host)";
    co_return unexpected(builder);
  }
  if (options->https_only && url->scheme != "https") {
    builder.detail = "URL not usable (https only)";
    co_return unexpected(builder);
  }
  // Names and values are joined into header lines as they are, so every one is checked beforehand,
  // the client's defaults included.
  auto headers_ok = [](const std::vector<Header>& hs) {
    for (const auto& h : hs)
      if (!valid_header_name(h.name) || !valid_header_value(h.value)) return false;
    return true;
  };
  bool ok = headers_ok(request.headers) && headers_ok(options->default_headers) &&
            valid_header_value(request.body_content_type) &&
            (!options->user_agent || valid_header_value(*options->user_agent));
  for (const auto& p : request.multipart) {
    ok = ok && !p.name.empty() && valid_header_value(p.name) && valid_header_value(p.content_type) &&
         (!p.filename || valid_header_value(*p.filename));
    // A part name or file name is written inside quotes.
    ok = ok && p.name.find('"') == std::string::npos && (!p.filename || p.filename->find('"') == std::string::npos);
  }
  if (!ok) {
    builder.detail = "header name or value not allowed";
    co_return unexpected(builder);
  }

  auto t = std::make_shared<detail::Transfer>();
  t->engine = engine;
  t->options = options;
  t->url = url->url;
  t->origin = *url;
  t->method = request.method;
  t->headers = request.headers;
  // The total time starts to run here and goes on while the caller reads the body.
  if (options->total_timeout) t->deadline = std::chrono::steady_clock::now() + *options->total_timeout;
  // The request's own cap replaces the client's, even when it is larger.
  t->cap = request.max_body_bytes ? request.max_body_bytes : options->max_body_bytes;
  // Moved last, after the fields above have been read from it; curl will point into the transfer's
  // copy.
  t->request = std::move(request);

  std::shared_ptr<detail::Transfer> waited = t;
  std::optional<Error> err = co_await detail::wait_stage(std::move(waited), detail::Await::head);
  if (err) co_return unexpected(std::move(*err));
  co_return Response(std::move(t));
}

}  // namespace quorvel::core::util::http
