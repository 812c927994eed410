/*
 * Reads displays, windows and pixels from an X server through XCB. Each query and capture first
 * calls connection(), which connects on first use, keeps the connection or the error text, and
 * looks up the atoms that the window queries compare with. Replies arrive as malloc'd blocks held
 * by Reply. Both captures clip their rectangle to the screen and end in read_image, which turns
 * the server's pixel format into packed RGBA.
 */
#include "capture/x11_screen.hpp"

#include <fmt/format.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quorvel::core::capture {

namespace {

// XCB allocates replies with malloc, so they must go back through free and not delete.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "connection refused or broken";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "invalid display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "no such screen";
    default: return fmt::format("error {}", code);
  }
}

// The names are indexed by the core protocol's error code: code 9 from request 14 reads "X error
// BadDrawable (request 14)". Extensions use higher codes, which are printed as numbers.
std::string x_error_text(const xcb_generic_error_t* e) {
  static constexpr const char* kNames[] = {"",         "BadRequest", "BadValue",  "BadWindow", "BadPixmap",
                                           "BadAtom",  "BadCursor",  "BadFont",   "BadMatch",  "BadDrawable",
                                           "BadAccess", "BadAlloc",  "BadColor",  "BadGC",     "BadIDChoice",
                                           "BadName",  "BadLength",  "BadImplementation"};
  if (e->error_code < std::size(kNames) && e->error_code != 0) {
    return fmt::format("X error {} (request {})", kNames[e->error_code], e->major_code);
  }
  return fmt::format("X error {} (request {})", e->error_code, e->major_code);
}

// The reply of a request, or the error's text (a broken connection gives no error object).
template <class R>
util::Expected<Reply<R>> take(R* reply, xcb_generic_error_t* error) {
  // Both pointers are owned from here on: the error is freed once its text is made, and the reply
  // is freed or handed to the caller.
  if (error != nullptr) {
    std::string text = x_error_text(error);
    std::free(error);
    std::free(reply);
    return util::unexpected(std::move(text));
  }
  if (reply == nullptr) return util::unexpected(std::string("X connection lost"));
  return Reply<R>(reply);
}

bool contains_atom(const xcb_get_property_reply_t* prop, xcb_atom_t atom) {
  // A property the window does not have comes back with type None, and a failed request as null.
  // The data is read as 32-bit atoms, hence the format test. An atom the server does not know is
  // XCB_ATOM_NONE and must match nothing.
  if (prop == nullptr || atom == XCB_ATOM_NONE || prop->type != XCB_ATOM_ATOM || prop->format != 32) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(prop));
  // The length is in bytes: 12 bytes are 3 atoms.
  const int n = xcb_get_property_value_length(prop) / 4;
  return std::find(atoms, atoms + n, atom) != atoms + n;
}

// Signed 64-bit fields hold positions left of or above the screen as well as unsigned 32-bit
// sizes, and x + width cannot overflow for such inputs.
struct Rect {
  std::int64_t x, y, width, height;
};

// Without an overlap the size is clamped to 0, which callers test for. On a 1920 wide screen, x
// -50 with width 200 gives x 0 and width 150; x 2000 with width 100 gives 1920 - 2000 = -80, so
// width 0.
Rect intersect(Rect a, Rect b) {
  const std::int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const std::int64_t x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  return Rect{x0, y0, std::max<std::int64_t>(0, x1 - x0), std::max<std::int64_t>(0, y1 - y0)};
}

// One channel of a TrueColor pixel scaled to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  // Finds the lowest set bit and the length of the run from there: 0x07e0 gives shift 5 and bits
  // 6. A zero mask returns first because the first loop would find no bit to stop at, and the
  // bound of 32 keeps a run that reaches the top bit from shifting by the full width.
  explicit Channel(std::uint32_t m) : mask(m) {
    if (m == 0) return;
    while (((m >> shift) & 1u) == 0) ++shift;
    while (shift + bits < 32 && ((m >> (shift + bits)) & 1u) != 0) ++bits;
  }
  // Wide channels drop their low bits, so 1023 of 10 bits becomes 255. Narrow ones are stretched
  // so that their maximum reaches 255: in 5 bits, 31 gives 255 and 16 gives 4080 / 31 = 131.
  std::uint8_t operator()(std::uint32_t pixel) const {
    if (bits == 0) return 0;
    const std::uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    return static_cast<std::uint8_t>(v * 255u / ((1u << bits) - 1u));
  }
};

}  // namespace

struct X11ScreenSource::Connection {
  xcb_connection_t* c = nullptr;
  // Points into the setup data owned by the connection, so it is valid only until xcb_disconnect.
  xcb_screen_t* screen = nullptr;
  // An atom left at XCB_ATOM_NONE makes property() return null and contains_atom() false, so a
  // missing name needs no special case in the callers.
  struct {
    xcb_atom_t client_list_stacking = XCB_ATOM_NONE;
    xcb_atom_t wm_window_type = XCB_ATOM_NONE;
    xcb_atom_t type_desktop = XCB_ATOM_NONE;
    xcb_atom_t type_dock = XCB_ATOM_NONE;
    xcb_atom_t wm_state_ewmh = XCB_ATOM_NONE;
    xcb_atom_t state_hidden = XCB_ATOM_NONE;
    xcb_atom_t wm_state_icccm = XCB_ATOM_NONE;
  } atoms;

  ~Connection() {
    // xcb_connect returns an object even when connecting fails, and that one has to be released
    // too.
    if (c != nullptr) xcb_disconnect(c);
  }

  void intern_atoms() {
    // Only atoms that exist: a name nobody interned is on no window.
    const std::pair<const char*, xcb_atom_t*> names[] = {
        {"_NET_CLIENT_LIST_STACKING", &atoms.client_list_stacking},
        {"_NET_WM_WINDOW_TYPE", &atoms.wm_window_type},
        {"_NET_WM_WINDOW_TYPE_DESKTOP", &atoms.type_desktop},
        {"_NET_WM_WINDOW_TYPE_DOCK", &atoms.type_dock},
        {"_NET_WM_STATE", &atoms.wm_state_ewmh},
        {"_NET_WM_STATE_HIDDEN", &atoms.state_hidden},
        {"WM_STATE", &atoms.wm_state_icccm},
    };
    // All requests go out before the first reply is awaited, which costs about one round trip
    // instead of one per name. Cookies and names share their index.
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const auto& [name, _] : names) {
      cookies.push_back(xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name));
    }
    for (std::size_t i = 0; i < cookies.size(); ++i) {
      Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
      *names[i].second = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
  }

  // Returns null when the name is unknown to the server or the request fails; the error itself is
  // dropped. A window without the property still gives a reply, so callers check type and format
  // before reading. The length limit counts 32-bit units: 1 << 20 of them are 4 MiB.
  Reply<xcb_get_property_reply_t> property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type) const {
    if (name == XCB_ATOM_NONE) return nullptr;
    auto cookie = xcb_get_property(c, 0, w, name, type, 0, 1u << 20);
    return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(c, cookie, nullptr));
  }

  util::Expected<Reply<xcb_get_geometry_reply_t>> geometry(xcb_window_t w) const {
    xcb_generic_error_t* e = nullptr;
    // The reply call fills in e, so it has to finish before e is handed to take.
    auto* r = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), &e);
    return take(r, e);
  }

  util::Expected<Reply<xcb_get_window_attributes_reply_t>> attributes(xcb_window_t w) const {
    xcb_generic_error_t* e = nullptr;
    auto* r = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), &e);
    return take(r, e);
  }

  // Visuals are grouped by depth, hence the two loops. The result points into the connection's
  // setup data and must not be freed.
  const xcb_visualtype_t* visual(xcb_visualid_t id) const {
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == id) return v.data;
      }
    }
    return nullptr;
  }

  // The pixels of a rectangle of a drawable whose format is that of `visual_id` at `depth`.
  util::Expected<RgbaImage> read_image(xcb_drawable_t drawable, Rect r, xcb_visualid_t visual_id,
                                       std::uint8_t depth) const {
    const xcb_visualtype_t* vis = visual(visual_id);
    if (vis == nullptr) return util::unexpected(fmt::format("unknown visual 0x{:x}", visual_id));
    // In the other classes a pixel is a colormap index or a grey level, so the red, green and blue
    // masks used below would not apply.
    if (vis->_class != XCB_VISUAL_CLASS_TRUE_COLOR && vis->_class != XCB_VISUAL_CLASS_DIRECT_COLOR) {
      return util::unexpected(fmt::format("unsupported visual class {}", vis->_class));
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    // The server lists the memory layout for each depth; depth 24, for instance, is commonly
    // stored in 32 bits. With no entry for the depth bpp stays 0 and is refused below, which also
    // keeps pad from being used as a zero divisor.
    int bpp = 0, pad = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
      if (f.data->depth == depth) {
        bpp = f.data->bits_per_pixel;
        pad = f.data->scanline_pad;
      }
    }
    if (bpp != 16 && bpp != 24 && bpp != 32) {
      return util::unexpected(fmt::format("unsupported pixel format: depth {}, {} bits per pixel", depth, bpp));
    }
    xcb_generic_error_t* e = nullptr;
    // The protocol carries 16-bit positions and sizes. The casts rely on the callers having
    // clipped the rectangle to the screen, whose own size is 16-bit. The plane mask ~0u asks for
    // every bit of the pixel.
    auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(r.x),
                                static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                                static_cast<std::uint16_t>(r.height), ~0u);
    auto reply = take(xcb_get_image_reply(c, cookie, &e), e);
    if (!reply) return util::unexpected(std::move(reply).error());
    const std::size_t width = static_cast<std::size_t>(r.width), height = static_cast<std::size_t>(r.height);
    // Rows are padded to a multiple of pad bits. For width 5, 24 bits per pixel and pad 32: 120
    // bits round up to 128, so a row takes 16 bytes, 15 of them pixels.
    const std::size_t stride = (width * bpp + pad - 1) / pad * pad / 8;
    const std::uint8_t* data = xcb_get_image_data(reply->get());
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply->get()));
    // The loops below index the data without further checks, so the whole stride * height has to
    // be there.
    if (length < stride * height) {
      return util::unexpected(fmt::format("short image: {} bytes for {}x{}", length, width, height));
    }
    const bool msb = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    const int bytes = bpp / 8;
    const Channel red(vis->red_mask), green(vis->green_mask), blue(vis->blue_mask);
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.pixels.resize(width * height * 4);
    // The alpha written is a constant 255: whatever the pixel's remaining bits hold is ignored and
    // the image is opaque.
    std::uint8_t* dst = out.pixels.data();
    for (std::size_t y = 0; y < height; ++y) {
      const std::uint8_t* row = data + y * stride;
      for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* p = row + x * bytes;
        std::uint32_t pixel = 0;
        for (int b = 0; b < bytes; ++b) {
          // Takes the most significant byte first in either order. The LSB-first bytes 11 22 33 00
          // (hex) are read from the last to the first and give 0x00332211, in which a red mask of
          // 0xff0000 finds 0x33.
          const int at = msb ? b : bytes - 1 - b;
          pixel = (pixel << 8) | p[at];
        }
        *dst++ = red(pixel);
        *dst++ = green(pixel);
        *dst++ = blue(pixel);
        *dst++ = 255;
      }
    }
    return out;
  }

  Rect screen_rect() const { return Rect{0, 0, screen->width_in_pixels, screen->height_in_pixels}; }
};

// Does not connect; the first query or capture does.
X11ScreenSource::X11ScreenSource(std::optional<std::string> display) : display_(std::move(display)) {}
X11ScreenSource::~X11ScreenSource() = default;

// Both outcomes are remembered: a failure is returned again without another attempt, and a
// connection once made is returned as it is. The pointer stays owned by conn_.
util::Expected<X11ScreenSource::Connection*> X11ScreenSource::connection() {
  if (conn_) return conn_.get();
  if (connect_error_) return util::unexpected(*connect_error_);
  std::string name;
  // A display given to the constructor wins over the environment. An empty name from either source
  // counts as no display.
  if (display_) {
    name = *display_;
  } else if (const char* env = std::getenv("DISPLAY")) {
    name = env;
  }
  if (name.empty()) {
    connect_error_ = "no X11 display (DISPLAY is not set)";
    return util::unexpected(*connect_error_);
  }
  auto conn = std::make_unique<Connection>();
  int screen_number = 0;
  conn->c = xcb_connect(name.c_str(), &screen_number);
  // XCB reports a failed connect through this state and not by a null pointer. On each error
  // return below, the local conn disconnects as it is destroyed.
  if (int code = xcb_connection_has_error(conn->c); code != 0) {
    connect_error_ = fmt::format("cannot connect to X display \"{}\": {}", name, connection_error_text(code));
    return util::unexpected(*connect_error_);
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn->c));
  // The number comes from the display name: ":0.1" asks for screen 1, so the iterator steps once.
  // Running out of screens leaves rem at 0.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    connect_error_ = fmt::format("X display \"{}\" has no screen {}", name, screen_number);
    return util::unexpected(*connect_error_);
  }
  conn->screen = it.data;
  conn->intern_atoms();
  // Stored only now, so a connection found in conn_ has its screen and its atom lookup behind it.
  conn_ = std::move(conn);
  return conn_.get();
}

util::Expected<std::vector<DisplayInfo>> X11ScreenSource::list_displays() {
  auto conn = connection();
  if (!conn) return util::unexpected(std::move(conn).error());
  Connection& x = **conn;
  // The answer where RandR cannot list monitors: the whole X screen as a single display.
  const DisplayInfo whole{0, 0, x.screen->width_in_pixels, x.screen->height_in_pixels};
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x.c, &xcb_randr_id);
  if (ext == nullptr || !ext->present) return std::vector<DisplayInfo>{whole};
  xcb_generic_error_t* e = nullptr;
  // RandR expects a client to announce its version before it uses other requests. Monitors came
  // with 1.5, and the server may answer with a lower version than the one asked for.
  auto version = take(xcb_randr_query_version_reply(x.c, xcb_randr_query_version(x.c, 1, 5), &e), e);
  if (!version) return util::unexpected(std::move(version).error());
  if ((*version)->major_version < 1 || ((*version)->major_version == 1 && (*version)->minor_version < 5)) {
    return std::vector<DisplayInfo>{whole};
  }
  e = nullptr;
  // The last argument asks for active monitors only.
  auto monitors = take(xcb_randr_get_monitors_reply(x.c, xcb_randr_get_monitors(x.c, x.screen->root, 1), &e), e);
  if (!monitors) return util::unexpected(std::move(monitors).error());
  // Two lists put the primary monitor first and keep the server's order otherwise, as
  // capture_screenshot takes the first element. If none is marked primary, the server's first one
  // leads.
  std::vector<DisplayInfo> primary, others;
  for (auto m = xcb_randr_get_monitors_monitors_iterator(monitors->get()); m.rem; xcb_randr_monitor_info_next(&m)) {
    DisplayInfo d{m.data->x, m.data->y, m.data->width, m.data->height};
    (m.data->primary ? primary : others).push_back(d);
  }
  primary.insert(primary.end(), others.begin(), others.end());
  return primary;
}

util::Expected<RgbaImage> X11ScreenSource::capture_display(const DisplayInfo& display) {
  auto conn = connection();
  if (!conn) return util::unexpected(std::move(conn).error());
  Connection& x = **conn;
  // The display was listed earlier and the screen may have been resized since; GetImage fails for
  // a rectangle that reaches past the root window.
  const Rect r = intersect(Rect{display.x, display.y, display.width, display.height}, x.screen_rect());
  if (r.width == 0 || r.height == 0) return util::unexpected(std::string("the display lies outside the screen"));
  return x.read_image(x.screen->root, r, x.screen->root_visual, x.screen->root_depth);
}

util::Expected<std::vector<WindowId>> X11ScreenSource::list_windows() {
  auto conn = connection();
  if (!conn) return util::unexpected(std::move(conn).error());
  Connection& x = **conn;
  std::vector<WindowId> windows;
  auto stacking = x.property(x.screen->root, x.atoms.client_list_stacking, XCB_ATOM_WINDOW);
  if (stacking && stacking->type == XCB_ATOM_WINDOW && stacking->format == 32 &&
      xcb_get_property_value_length(stacking.get()) > 0) {
    // A window manager's list runs bottom to top.
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(stacking.get()));
    // Four bytes per window id. The reverse iterators turn the ids 1, 2, 3 into 3, 2, 1, front to
    // back.
    const int n = xcb_get_property_value_length(stacking.get()) / 4;
    windows.assign(std::make_reverse_iterator(ids + n), std::make_reverse_iterator(ids));
  } else {
    // Without a usable list from a window manager the root's children stand in. They also come
    // bottom to top, so the loops run from the last to the first.
    xcb_generic_error_t* e = nullptr;
    auto tree = take(xcb_query_tree_reply(x.c, xcb_query_tree(x.c, x.screen->root), &e), e);
    if (!tree) return util::unexpected(std::move(tree).error());
    const xcb_window_t* children = xcb_query_tree_children(tree->get());
    const int n = xcb_query_tree_children_length(tree->get());
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    for (int i = n - 1; i >= 0; --i) cookies.push_back(xcb_get_window_attributes(x.c, children[i]));
    // k counts the cookies up while i counts the children down, in the order the requests were
    // sent. A window that closed in the meantime has a null reply and is left out.
    for (int i = n - 1, k = 0; i >= 0; --i, ++k) {
      Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(x.c, cookies[k], nullptr));
      // Menus and tooltips are override-redirect; input-only windows show nothing.
      if (a && !a->override_redirect && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) windows.push_back(children[i]);
    }
  }
  // A null reply means a vanished window as well as a lost connection. This test tells them apart,
  // so that a lost connection is not returned as a short or empty list.
  if (xcb_connection_has_error(x.c)) return util::unexpected(std::string("X connection lost"));
  std::vector<WindowId> shown;
  for (WindowId w : windows) {
    auto type = x.property(w, x.atoms.wm_window_type, XCB_ATOM_ATOM);
    // A window without a type matches neither atom and stays in the list.
    if (contains_atom(type.get(), x.atoms.type_desktop) || contains_atom(type.get(), x.atoms.type_dock)) continue;
    shown.push_back(w);
  }
  return shown;
}

util::Expected<bool> X11ScreenSource::is_minimized(WindowId window) {
  auto conn = connection();
  if (!conn) return util::unexpected(std::move(conn).error());
  Connection& x = **conn;
  auto attrs = x.attributes(window);
  if (!attrs) return util::unexpected(std::move(attrs).error());
  // Viewable means that the window and all its ancestors are mapped, so one inside an unmapped
  // frame counts as minimised too.
  if ((*attrs)->map_state != XCB_MAP_STATE_VIEWABLE) return true;
  // Some window managers keep a minimised window mapped and only mark it, so the two state
  // properties are checked as well.
  auto state = x.property(window, x.atoms.wm_state_ewmh, XCB_ATOM_ATOM);
  if (contains_atom(state.get(), x.atoms.state_hidden)) return true;
  // WM_STATE serves as both the name and the type of this property. Its first 32-bit value is the
  // state, hence the minimum of 4 bytes.
  auto icccm = x.property(window, x.atoms.wm_state_icccm, x.atoms.wm_state_icccm);
  if (icccm && icccm->format == 32 && xcb_get_property_value_length(icccm.get()) >= 4) {
    constexpr std::uint32_t kIconicState = 3;
    if (*static_cast<const std::uint32_t*>(xcb_get_property_value(icccm.get())) == kIconicState) return true;
  }
  return false;
}

util::Expected<std::uint32_t> X11ScreenSource::width(WindowId window) {
  auto conn = connection();
  if (!conn) return util::unexpected(std::move(conn).error());
  auto g = (*conn)->geometry(window);
  if (!g) return util::unexpected(std::move(g).error());
  // The protocol's 16-bit size, without the window's border.
  return std::uint32_t{(*g)->width};
}

util::Expected<std::uint32_t> X11ScreenSource::height(WindowId window) {
  auto conn = connection();
  if (!conn) return util::unexpected(std::move(conn).error());
  auto g = (*conn)->geometry(window);
  if (!g) return util::unexpected(std::move(g).error());
  return std::uint32_t{(*g)->height};
}

util::Expected<RgbaImage> X11ScreenSource::capture_window(WindowId window) {
  auto conn = connection();
  if (!conn) return util::unexpected(std::move(conn).error());
  Connection& x = **conn;
  auto g = x.geometry(window);
  if (!g) return util::unexpected(std::move(g).error());
  auto attrs = x.attributes(window);
  if (!attrs) return util::unexpected(std::move(attrs).error());
  xcb_generic_error_t* e = nullptr;
  // The position in the geometry reply is relative to the parent, which may be a window manager's
  // frame. Translating the window's own 0,0 gives its place on the root, where it can be compared
  // with the screen.
  auto at = take(xcb_translate_coordinates_reply(
                     x.c, xcb_translate_coordinates(x.c, window, x.screen->root, 0, 0), &e),
                 e);
  if (!at) return util::unexpected(std::move(at).error());
  // GetImage refuses a rectangle that is not on the screen: take the part that is.
  const Rect on_root{(*at)->dst_x, (*at)->dst_y, (*g)->width, (*g)->height};
  const Rect visible = intersect(on_root, x.screen_rect());
  if (visible.width == 0 || visible.height == 0) {
    return util::unexpected(std::string("the window lies outside the screen"));
  }
  // Back to the window's own coordinates: with the window at x -50 on the root, the visible part
  // starts at 0 there and at 0 - (-50) = 50 here.
  const Rect local{visible.x - on_root.x, visible.y - on_root.y, visible.width, visible.height};
  // The window's own visual and depth are passed because they can differ from the root's, as for a
  // window with an alpha channel.
  return x.read_image(window, local, (*attrs)->visual, (*g)->depth);
}

}  // namespace quorvel::core::capture
