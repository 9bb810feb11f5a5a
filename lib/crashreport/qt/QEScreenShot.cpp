// Screenshots over a private xcb connection: the root window's pixels, our windows' region, the
// XFixes cursor.

#include "lib/crashreport/qt/QEScreenShot.h"

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qix::qt {

namespace {

// Builds a picture of an X screen from what the server itself reports. TakeXcbScreenShot opens a
// Connection and first checks that the root window's pixels can be copied unchanged. For an
// application-only picture, TopLevels and IsOurs supply the window rectangles, from which it works
// out the area to fetch and a mask of the visible pixels. The root image is then copied row by
// row, masked, and finished by DrawCursor. Reply owns each answer from the server, and a null one
// stands for a failed request.
template <typename T>
struct Reply {
  T* p = nullptr;
  explicit Reply(T* r) : p(r) {}
  // xcb hands out replies as malloc blocks that the caller frees; freeing null does nothing, so a
  // failed request needs no special case.
  ~Reply() { std::free(p); }
  // A copy would free the same block twice.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

struct Connection {
  xcb_connection_t* c = nullptr;
  explicit Connection(const char* display, int* screen) : c(xcb_connect(display, screen)) {}
  ~Connection() {
    // xcb_connect reports failure through an error state on the connection it returns, and that
    // connection must be disconnected too.
    if (c) xcb_disconnect(c);
  }
  bool ok() const { return c && !xcb_connection_has_error(c); }
};

struct Rect {
  int x0, y0, x1, y1;  // x1, y1 exclusive
  bool Empty() const { return x1 <= x0 || y1 <= y0; }
};

struct TopLevel {
  Rect rect;
  bool viewable = false;
  bool ours = false;
};

// The 1 asks only for an existing atom. If no client has created the name yet, the answer is
// XCB_ATOM_NONE, and no window can carry such a property.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(strlen(name)), name), nullptr));
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

bool HasPid(xcb_connection_t* c, xcb_window_t w, xcb_atom_t pidAtom, uint32_t pid) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  // A window without the property answers with format 0, so the format and length checks must come
  // before the value is read.
  if (!r || r->format != 32 || xcb_get_property_value_length(r.p) < 4) return false;
  uint32_t value;
  std::memcpy(&value, xcb_get_property_value(r.p), 4);
  return value == pid;
}

// A window is ours when it carries our process id, or (under a window manager that frames the
// program's windows) when one of its children does.
bool IsOurs(xcb_connection_t* c, xcb_window_t w, xcb_atom_t pidAtom, uint32_t pid) {
  if (HasPid(c, w, pidAtom, pid)) return true;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
  if (!tree) return false;
  const xcb_window_t* kids = xcb_query_tree_children(tree.p);
  for (int i = 0; i < xcb_query_tree_children_length(tree.p); ++i)
    if (HasPid(c, kids[i], pidAtom, pid)) return true;
  return false;
}

// The viewable top-level windows, bottom first (the server's stacking order).
std::vector<TopLevel> TopLevels(xcb_connection_t* c, xcb_window_t root, bool needOwner) {
  std::vector<TopLevel> out;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return out;
  const xcb_window_t* kids = xcb_query_tree_children(tree.p);
  const int n = xcb_query_tree_children_length(tree.p);
  std::vector<xcb_get_window_attributes_cookie_t> attrs(static_cast<size_t>(n));
  std::vector<xcb_get_geometry_cookie_t> geoms(static_cast<size_t>(n));
  // All requests go out before the first reply is awaited, so many windows cost about one round
  // trip instead of two each.
  for (int i = 0; i < n; ++i) {
    attrs[size_t(i)] = xcb_get_window_attributes(c, kids[i]);
    geoms[size_t(i)] = xcb_get_geometry(c, kids[i]);
  }
  const xcb_atom_t pidAtom = needOwner ? Atom(c, "_NET_WM_PID") : xcb_atom_t(XCB_ATOM_NONE);
  const uint32_t pid = uint32_t(getpid());
  for (int i = 0; i < n; ++i) {
    Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, attrs[size_t(i)], nullptr));
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, geoms[size_t(i)], nullptr));
    // A window may vanish after the tree was read, which leaves its replies null. Input-only
    // windows show no pixels, so counting them would wrongly cover what lies below.
    if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    TopLevel t;
    t.viewable = true;
    const int border = g->border_width;
    // X gives the outer corner but a size without the border, so the border counts twice: x 10,
    // width 200 and border 2 span 10 to 214.
    t.rect = {g->x, g->y, g->x + g->width + 2 * border, g->y + g->height + 2 * border};
    if (t.rect.Empty()) continue;
    t.ours = pidAtom != XCB_ATOM_NONE && IsOurs(c, kids[i], pidAtom, pid);
    out.push_back(t);
  }
  return out;
}

// Blends the XFixes cursor (premultiplied ARGB) into the picture whose top left is (ox, oy) on the
// screen.
void DrawCursor(xcb_connection_t* c, INVBitmap& bmp, int ox, int oy) {
  // This answer belongs to the connection's cache and must not be freed, hence no Reply around it.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!ext || !ext->present) return;
  // XFixes expects a client to negotiate the version before it makes other requests.
  Reply<xcb_xfixes_query_version_reply_t> v(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  if (!v) return;
  Reply<xcb_xfixes_get_cursor_image_reply_t> cur(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!cur || cur->width == 0 || cur->height == 0) return;
  if (xcb_xfixes_get_cursor_image_cursor_image_length(cur.p) < int(cur->width) * int(cur->height)) return;
  const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(cur.p);
  // The server reports where the hot spot is, not the image's corner. With x 500, xhot 4 and ox
  // 100 the image starts at column 396; parts outside the picture are skipped below.
  const int left = cur->x - cur->xhot - ox, top = cur->y - cur->yhot - oy;
  for (int y = 0; y < cur->height; ++y) {
    const int by = top + y;
    if (by < 0 || by >= bmp.GetHeight()) continue;
    uint8_t* row = bmp.ScanLine(by);
    for (int x = 0; x < cur->width; ++x) {
      const int bx = left + x;
      if (bx < 0 || bx >= bmp.GetWidth()) continue;
      const uint32_t p = argb[size_t(y) * cur->width + size_t(x)];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* q = row + 4 * bx;
      for (int ch = 0; ch < 3; ++ch) {
        const uint32_t src = (p >> (8 * ch)) & 0xFF;
        // The source is already multiplied by its alpha, so only the background is scaled, with
        // 127 added for rounding. For alpha 128, source 64 and background 200: 64 + (200 * 127 +
        // 127) / 255 = 164.
        q[ch] = uint8_t(std::min<uint32_t>(255, src + (q[ch] * (255 - a) + 127) / 255));
      }
    }
  }
}

}  // namespace

std::shared_ptr<INVBitmap> TakeXcbScreenShot(bool appOnly, const char* display) {
  int screenNumber = 0;
  Connection conn(display, &screenNumber);
  if (!conn.ok()) return nullptr;
  xcb_connection_t* c = conn.c;
  // The setup and the screen found through it are memory of the connection: they are not freed
  // here and are valid only while conn lives.
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return nullptr;
  const xcb_screen_t* screen = it.data;
  // Only 32-bit true-colour pixels in the order blue, green, red are read as they are; another
  // server layout gives no picture rather than a wrong one.
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return nullptr;
  bool trueColour = false;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
    for (auto vis = xcb_depth_visuals_iterator(d.data); vis.rem; xcb_visualtype_next(&vis))
      if (vis.data->visual_id == screen->root_visual)
        trueColour = vis.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && vis.data->red_mask == 0xFF0000 &&
                     vis.data->green_mask == 0xFF00 && vis.data->blue_mask == 0xFF;
  // Depth and storage size differ: a depth of 24 is commonly stored in 32 bits, and the row copy
  // below relies on 4 bytes per pixel.
  int bpp = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == screen->root_depth) bpp = f.data->bits_per_pixel;
  if (!trueColour || bpp != 32) return nullptr;

  Rect area{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  std::vector<uint8_t> visible;  // appOnly: 1 where one of our windows is seen
  if (appOnly) {
    const std::vector<TopLevel> windows = TopLevels(c, screen->root, true);
    // Starts inside out so that the first window sets all four edges. With no window of ours it
    // stays empty and the function gives up below.
    Rect box{area.x1, area.y1, area.x0, area.y0};
    for (const TopLevel& t : windows)
      if (t.ours)
        box = {std::min(box.x0, t.rect.x0), std::min(box.y0, t.rect.y0), std::max(box.x1, t.rect.x1),
               std::max(box.y1, t.rect.y1)};
    // Windows may hang over the screen's edge, and the server refuses an image request that
    // reaches outside the root window.
    box = {std::max(box.x0, area.x0), std::max(box.y0, area.y0), std::min(box.x1, area.x1), std::min(box.y1, area.y1)};
    if (box.Empty()) return nullptr;
    area = box;
    const int w = area.x1 - area.x0, h = area.y1 - area.y0;
    // From the top down: a window of ours shows where nothing above it has covered the screen.
    visible.assign(size_t(w) * size_t(h), 0);
    std::vector<uint8_t> covered(size_t(w) * size_t(h), 0);
    bool any = false;
    for (auto t = windows.rbegin(); t != windows.rend(); ++t) {
      // Clipped to the box and made relative to it. A window wholly outside gets an empty range,
      // so its loops do not run.
      const int x0 = std::max(t->rect.x0, area.x0) - area.x0, x1 = std::min(t->rect.x1, area.x1) - area.x0;
      const int y0 = std::max(t->rect.y0, area.y0) - area.y0, y1 = std::min(t->rect.y1, area.y1) - area.y0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
          const size_t at = size_t(y) * size_t(w) + size_t(x);
          if (t->ours && !covered[at]) visible[at] = 1, any = true;
          // Marked for every window, ours or not, so whatever lies lower in the stack no longer
          // counts as seen here.
          covered[at] = 1;
        }
    }
    if (!any) return nullptr;
  }

  const int w = area.x1 - area.x0, h = area.y1 - area.y0;
  auto bmp = CreateDib32(w, h);
  if (!bmp) return nullptr;
  Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, int16_t(area.x0), int16_t(area.y0), uint16_t(w),
                       uint16_t(h), ~0u),
      nullptr));
  // Rows of 32-bit pixels have no padding, so w * h * 4 bytes is the exact need; a shorter reply
  // would make the copy read past its end.
  if (!image || xcb_get_image_data_length(image.p) < int64_t(w) * h * 4) return nullptr;
  const uint8_t* data = xcb_get_image_data(image.p);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = bmp->ScanLine(y);
    std::memcpy(row, data + size_t(y) * size_t(w) * 4, size_t(w) * 4);
    if (!visible.empty()) {
      const uint8_t* seen = &visible[size_t(y) * size_t(w)];
      for (int x = 0; x < w; ++x)
        if (!seen[x]) std::memset(row + 4 * x, 0xFF, 3);
    }
    // The fourth byte carries no colour in this layout, so it is set to 0 throughout.
    for (int x = 0; x < w; ++x) row[4 * x + 3] = 0;
  }
  // Drawn after the mask, so the cursor also shows over whitened parts. If it cannot be fetched,
  // the picture is returned without it.
  DrawCursor(c, *bmp, area.x0, area.y0);
  return bmp;
}

}  // namespace qix::qt
