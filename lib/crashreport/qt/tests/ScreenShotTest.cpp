// Screenshots under a virtual X server (crash_screenshot.sh starts it): the whole screen against
// ImageMagick's import with the cursor where xdotool put it; only our windows, white where an
// xmessage of another process covers them; nothing to show, or no display: no picture. The PNGs of
// the whole screen go to <build>/ui-screens for a person to look at.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/crashreport/qt/QEScreenShot.h"
#include "testsupport/TestSupport.h"

namespace qix::qt {
namespace {

using qmtest::ShellQuote;

// A plain window of ours: one colour, our process id in _NET_WM_PID as toolkits set it.
class OwnWindow {
 public:
  OwnWindow(int x, int y, int w, int h, uint32_t colour) : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) {
      ADD_FAILURE() << "no connection to the X server " << std::getenv("DISPLAY");
      return;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    id_ = xcb_generate_id(c_);
    const uint32_t values[] = {colour};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, screen->root, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    const char* name = "_NET_WM_PID";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(strlen(name)), name), nullptr);
    if (!atom) {
      ADD_FAILURE() << "the X server lost the connection";
      return;
    }
    const uint32_t pid = uint32_t(getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    free(atom);
    xcb_map_window(c_, id_);
    xcb_flush(c_);
    // Wait until the server shows it (painted background included: a round trip after mapping).
    qmtest::WaitUntil([&] {
      xcb_get_window_attributes_reply_t* a =
          xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, id_), nullptr);
      const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
      free(a);
      return viewable;
    }, qmtest::kWaitLimit, std::chrono::milliseconds(10));
  }
  ~OwnWindow() { xcb_disconnect(c_); }

 private:
  xcb_connection_t* c_;
  xcb_window_t id_ = 0;
};

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

// An xmessage of another process, shown and found by its title.
class Xmessage {
 public:
  Xmessage(const std::string& title, int x, int y) {
    auto started = qmtest::Run("xmessage -title " + title + " -geometry +" + std::to_string(x) + "+" +
                               std::to_string(y) + " 'another program' >/dev/null 2>&1 & echo $!");
    pid_ = std::atoi(started.output.c_str());
    auto found = qmtest::Run("timeout " + std::to_string(qmtest::ScaledMs(60000) / 1000) +
                             " xdotool search --sync --onlyvisible --name " + title + " | head -1");
    const unsigned long id = std::strtoul(found.output.c_str(), nullptr, 10);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, xcb_window_t(id)), nullptr);
    if (g) outer = {g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
    free(g);
    xcb_disconnect(c);
  }
  ~Xmessage() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  Geometry outer;

 private:
  pid_t pid_ = 0;
};

std::string Rgb(const INVBitmap& bmp) {
  std::string out;
  for (int y = 0; y < bmp.GetHeight(); ++y)
    for (int x = 0; x < bmp.GetWidth(); ++x) {
      const uint8_t* p = bmp.ScanLine(y) + 4 * x;
      out += char(p[2]), out += char(p[1]), out += char(p[0]);
    }
  return out;
}

uint32_t Pixel(const INVBitmap& bmp, int x, int y) {
  const uint8_t* p = bmp.ScanLine(y) + 4 * x;
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

class ScreenShot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "runs under crash_screenshot.sh";
    QM_REQUIRE_TOOL("xdotool");
    QM_REQUIRE_TOOL("xmessage");
    QM_REQUIRE_TOOL("import");
  }
  qmtest::TempDir dir_;
};

TEST_F(ScreenShot, WholeScreenEqualsImportWithTheCursorWhereTheMouseIs) {
  OwnWindow ours(40, 40, 200, 120, 0x3060C0);
  Xmessage other("quellmark-shot-whole", 300, 500);
  ASSERT_GT(other.outer.w, 0);
  qmtest::Run("xdotool mousemove 700 400");
  auto shot = TakeXcbScreenShot(false);
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->GetWidth(), 1280);
  ASSERT_EQ(shot->GetHeight(), 1024);
  const std::string root = (dir_ / "root.png").string();
  ASSERT_EQ(qmtest::Run("import -window root " + ShellQuote(root)).exitCode, 0);
  const std::string theirs = qmtest::Run("convert " + ShellQuote(root) + " -depth 8 rgb:-").output;
  const std::string mine = Rgb(*shot);
  ASSERT_EQ(theirs.size(), mine.size());
  // import draws no cursor: every difference lies in the cursor's box around the mouse, and there
  // is one.
  int inside = 0, outside = 0;
  for (int y = 0; y < 1024; ++y)
    for (int x = 0; x < 1280; ++x) {
      const size_t at = (size_t(y) * 1280 + size_t(x)) * 3;
      if (theirs.compare(at, 3, mine, at, 3) == 0) continue;
      (std::abs(x - 700) < 40 && std::abs(y - 400) < 40 ? inside : outside)++;
    }
  EXPECT_EQ(outside, 0);
  EXPECT_GT(inside, 10);
  EXPECT_EQ(Pixel(*shot, 100, 100), 0x3060C0u);

  // The pictures for pngcheck, then for a person to look at.
  qmtest::TempDir shots;
  const std::string colour = (shots / "screenshot-256.png").string(), grey = (shots / "screenshot-grey.png").string();
  ASSERT_TRUE(shot->SavePng(colour, pf256Colors));
  ASSERT_TRUE(shot->SavePng(grey, pf16Grays));
  for (const std::string& png : {colour, grey}) {
    auto check = qmtest::Run("pngcheck " + ShellQuote(png) + " 2>&1");
    EXPECT_EQ(check.exitCode, 0) << check.output;
    qmtest::PublishFile(png, qmtest::ScreensDir() / std::filesystem::path(png).filename());
  }
}

TEST_F(ScreenShot, AppOnlyShowsOurWindowsAndWhiteWhereOthersCoverThem) {
  qmtest::Run("xdotool mousemove 5 5");
  OwnWindow left(200, 200, 300, 200, 0xC03020), right(600, 250, 100, 100, 0x20A040);
  Xmessage cover("quellmark-shot-cover", 420, 330);
  ASSERT_GT(cover.outer.w, 0);
  auto shot = TakeXcbScreenShot(true);
  ASSERT_TRUE(shot);
  // The box around both windows, from (200, 200) to (700, 400).
  ASSERT_EQ(shot->GetWidth(), 500);
  ASSERT_EQ(shot->GetHeight(), 200);
  int wrong = 0;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 500; ++x) {
      const int sx = x + 200, sy = y + 200;
      const bool covered = sx >= cover.outer.x && sx < cover.outer.x + cover.outer.w && sy >= cover.outer.y &&
                           sy < cover.outer.y + cover.outer.h;
      uint32_t want = 0xFFFFFF;
      if (!covered && sx < 500) want = 0xC03020;
      if (!covered && sx >= 600 && sy >= 250 && sy < 350) want = 0x20A040;
      wrong += Pixel(*shot, x, y) != want;
    }
  EXPECT_EQ(wrong, 0);
}

TEST_F(ScreenShot, NothingToShowGivesNoPicture) {
  // No window of ours on the screen.
  Xmessage other("quellmark-shot-none", 10, 10);
  EXPECT_FALSE(TakeXcbScreenShot(true));
  // One of ours wholly under another program's window.
  OwnWindow hidden(other.outer.x + 2, other.outer.y + 2, 5, 5, 0x112233);
  Xmessage above("quellmark-shot-above", other.outer.x, other.outer.y);
  EXPECT_FALSE(TakeXcbScreenShot(true));
  // No display at all.
  EXPECT_FALSE(TakeXcbScreenShot(false, ":4711"));
  EXPECT_FALSE(TakeXcbScreenShot(true, ":4711"));
}

}  // namespace
}  // namespace qix::qt
