/*
 * Carries the main window's geometry from one run to the next. load_geometry reads the record and
 * apply_geometry lays it over the spec before the window is made; watch_geometry then follows the
 * live window through GTK signals and writes the record on destroy. The signal handlers share one
 * heap-allocated Followed, which keeps the last normal size and position apart from the maximised
 * flag, so a window closed while maximised still records the size to return to.
 */
#include "main/geometry.hpp"

#include "util/atomic_file.hpp"
#include "util/file.hpp"
#include "util/json_reader.hpp"
#include "util/log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quorvel::app::shell {

namespace {

core::util::log::Logger& geometry_log() { return core::util::log::Logger::get("quorvel_app::window_geometry"); }

// Limits the four numbers of a parsed record in both directions, which keeps sums such as x +
// width in apply_geometry far inside the range of int.
constexpr int kGeometryMax = 16384;
constexpr std::size_t kGeometryFileLimit = 4096;

struct Followed {
  WindowGeometry last;
  // The normal geometry before the latest one: the window manager may report the
  // maximised size before it reports the maximised state.
  WindowGeometry before;
  std::filesystem::path dir;
};

void record_normal(GtkWindow* window, Followed& f) {
  if (f.last.maximized) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr) return;
  // last.maximized only follows the state events handled below, so GDK is asked as well; this also
  // keeps full-screen and iconified sizes out of the record.
  const auto state = gdk_window_get_state(gdk);
  if ((state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) != 0) return;
  WindowGeometry now = f.last;
  gtk_window_get_size(window, &now.width, &now.height);
  gtk_window_get_position(window, &now.x, &now.y);
  // An unchanged report must stop here: shifting last into before for it would make both equal and
  // lose the size from before a maximise.
  if (now.width == f.last.width && now.height == f.last.height && now.x == f.last.x && now.y == f.last.y) return;
  f.before = f.last;
  f.last = now;
}

}  // namespace

std::string geometry_json(const WindowGeometry& g) {
  nlohmann::ordered_json j{{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
  return j.dump(2);
}

std::optional<WindowGeometry> parse_geometry(std::string_view text) {
  auto parsed = core::util::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  auto whole = [&](const char* key) -> std::optional<int> {
    auto it = j.find(key);
    // A number written as 800.0 is a floating-point value in JSON terms and is refused, not
    // rounded.
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    const auto v = it->get<long long>();
    if (v < -kGeometryMax || v > kGeometryMax) return std::nullopt;
    return static_cast<int>(v);
  };
  auto m = j.find("maximized");
  const auto x = whole("x"), y = whole("y"), w = whole("width"), h = whole("height");
  if (!x || !y || !w || !h || m == j.end() || !m->is_boolean()) return std::nullopt;
  // Negative x and y are accepted, but a size under 400 by 300 rejects the whole record.
  if (*w < kGeometryMinWidth || *h < kGeometryMinHeight) return std::nullopt;
  return WindowGeometry{*x, *y, *w, *h, m->get<bool>()};
}

std::optional<WindowGeometry> load_geometry(const std::filesystem::path& dir) {
  auto text = core::util::read_file(dir / kGeometryFile, {.max_bytes = kGeometryFileLimit, .regular_only = true});
  if (!text) {
    if (text.error().kind != core::util::ReadFailure::Kind::missing) {
      geometry_log().warn("창 크기 읽기 실패", {{"error", text.error().display()}});
    }
    return std::nullopt;
  }
  auto g = parse_geometry(*text);
  if (!g) geometry_log().warn("창 크기 파일을 읽을 수 없음");
  return g;
}

// Size and maximised state are taken over in every case. Without a display or monitor the function
// stops there and leaves the spec's position as it came.
void apply_geometry(WindowSpec& spec, const WindowGeometry& g) {
  spec.width = g.width;
  spec.height = g.height;
  spec.maximized = g.maximized;
  // A screen that has shrunk since (another monitor, a lower resolution): the size fits
  // it and the window manager places the window.
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // GDK may name no primary monitor; the first one then stands in.
  if (monitor == nullptr && display) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // The minimum is itself capped by the work area. A saved width of 1920 on an area 1280 wide
  // gives max(1280, 400) = 1280, while on one 360 wide both sides give 360.
  spec.width = std::max(std::min(spec.width, area.width), std::min(kGeometryMinWidth, area.width));
  spec.height = std::max(std::min(spec.height, area.height), std::min(kGeometryMinHeight, area.height));
  // Tested with the size already fitted. In an area from 0 to 1920, x = 1000 with width 1280 ends
  // at 2280, so the saved position is not used.
  const bool inside = g.x >= area.x && g.y >= area.y && g.x + spec.width <= area.x + area.width &&
                      g.y + spec.height <= area.y + area.height;
  if (inside) {
    spec.x = g.x;
    spec.y = g.y;
  }
}

void watch_geometry(GtkWindow* window, std::filesystem::path dir) {
  // Shared by the three connections below; only the destroy one is given a deleter, so it is freed
  // once.
  auto* f = new Followed{};
  f->dir = std::move(dir);
  gtk_window_get_size(window, &f->last.width, &f->last.height);
  gtk_window_get_position(window, &f->last.x, &f->last.y);
  f->last.maximized = gtk_window_is_maximized(window);
  f->before = f->last;
  g_signal_connect_data(window, "configure-event",
                        G_CALLBACK((+[](GtkWidget* w, GdkEventConfigure*, gpointer d) -> gboolean {
                          record_normal(GTK_WINDOW(w), *static_cast<Followed*>(d));
                          // FALSE lets the event travel on to GTK's own handling.
                          return FALSE;
                        })),
                        f, nullptr, GConnectFlags(0));
  g_signal_connect_data(window, "window-state-event",
                        G_CALLBACK((+[](GtkWidget* w, GdkEventWindowState* e, gpointer d) -> gboolean {
                          auto& fl = *static_cast<Followed*>(d);
                          // An iconified window keeps the state it had.
                          if ((e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
                            const bool on = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                            int w_now = 0;
                            int h_now = 0;
                            gtk_window_get_size(GTK_WINDOW(w), &w_now, &h_now);
                            // The maximised size was taken for a normal one: keep the one before.
                            if (on && fl.last.width == w_now && fl.last.height == h_now && fl.before.width > 0) {
                              // Say a 1000x700 window is maximised to 1920x1080 and the configure
                              // event comes first: last then holds 1920x1080 and before 1000x700,
                              // and this copy brings 1000x700 back.
                              fl.last = fl.before;
                            }
                            // Set after the copy above, which would otherwise overwrite it with
                            // the older record's flag.
                            fl.last.maximized = on;
                          }
                          // After a maximise this returns at once because of the flag just set;
                          // after a restore the flag is already off, so the normal size can be
                          // taken again.
                          record_normal(GTK_WINDOW(w), fl);
                          return FALSE;
                        })),
                        f, nullptr, GConnectFlags(0));
  // Written when the window goes; the record is freed with the handler.
  g_signal_connect_data(window, "destroy", G_CALLBACK((+[](GtkWidget*, gpointer d) {
                          const auto& fl = *static_cast<Followed*>(d);
                          // parse_geometry would refuse so small a size, so nothing is written and
                          // an earlier file stays as it is.
                          if (fl.last.width < kGeometryMinWidth || fl.last.height < kGeometryMinHeight) return;
                          auto written = core::util::write_file_atomic(fl.dir / kGeometryFile, geometry_json(fl.last));
                          if (!written) geometry_log().warn("창 크기 저장 실패", {{"error", written.error()}});
                        })),
                        f, +[](gpointer d, GClosure*) { delete static_cast<Followed*>(d); }, GConnectFlags(0));
}

}  // namespace quorvel::app::shell
