#pragma once
// The desktop shell's windows as command bodies use them. A DesktopWindows is touched
// only on the UI thread; WindowHost::post takes work there, and on_ui() awaits it from a
// command task. A program without windows (the test host) has no host: it behaves as a
// shell with no window in which no window can be made.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/window_canvas.hpp"
#include "util/expected.hpp"

namespace quorvel::app {

struct WindowPoint {
  double x = 0;
  double y = 0;
};

struct NewWindow {
  std::string label;
  std::string page;  // relative to the app origin
  std::string title;
  // Logical pixels; the size is the inner size.
  double x = 0, y = 0, width = 0, height = 0;
};

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // Creates and shows the window; the error is the shell's text.
  virtual core::util::Expected<void> create(const NewWindow& spec) = 0;
  virtual std::vector<std::string> labels() const = 0;
  virtual bool exists(std::string_view label) const = 0;
  // Outer frame, physical pixels.
  virtual core::util::Expected<WindowPoint> outer_position(std::string_view label) const = 0;
  virtual core::util::Expected<WindowPoint> outer_size(std::string_view label) const = 0;
  // Nothing when the shell cannot tell.
  virtual std::optional<double> scale_factor(std::string_view label) const = 0;
  virtual std::optional<bool> visible(std::string_view label) const = 0;
  virtual std::optional<bool> focused(std::string_view label) const = 0;
  virtual std::optional<bool> minimized(std::string_view label) const = 0;
  // The close the window's button asks for; the page may stop it.
  virtual core::util::Expected<void> request_close(std::string_view label) = 0;
  // What every web view shows where its page has not drawn: the open ones at once, and
  // every new one from its start.
  virtual void set_canvas(CanvasColor color) = 0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Runs `f` on the UI thread, in order with everything else posted there. Any thread.
  virtual void post(std::function<void(DesktopWindows&)> f) = 0;
};

// Runs `f` (DesktopWindows& -> T) on the UI thread and resumes with its result on the
// calling coroutine's executor. Without a host, `absent` answers instead.
template <class T, class F, class Absent>
boost::asio::awaitable<T> on_ui(const std::shared_ptr<WindowHost>& host, F f, Absent absent) {
  if (!host) co_return absent();
  auto initiate = [host, f = std::move(f)](auto handler) mutable {
    auto ex = boost::asio::get_associated_executor(handler);
    // std::function needs a copyable target: the handler is shared, called once.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    host->post([f = std::move(f), shared, ex](DesktopWindows& w) mutable {
      T result = f(w);
      boost::asio::dispatch(ex,
                            [shared, result = std::move(result)]() mutable { std::move (*shared)(std::move(result)); });
    });
  };
  // A named awaitable: GCC 12 mishandles temporaries inside a co_await expression.
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(std::move(initiate),
                                                                                       boost::asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace quorvel::app
