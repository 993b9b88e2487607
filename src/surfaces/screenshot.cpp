/*
 * Takes a picture of the primary monitor and returns it as Base64 PNG text. The coroutine hides
 * the widgets, waits briefly, posts the capture to the event-loop thread and waits for its result
 * on the blocking pool, so no coroutine thread is held up. The capture itself reads the root
 * window's pixels through Xlib, converts them to cairo's 32-bit layout and lets cairo encode them.
 * The widgets are brought back on every way out, including failure and timeout.
 */
#include "surfaces/screenshot.hpp"

#include <cairo.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>

#include "base/async/runtime.hpp"
#include "base/crypto.hpp"
#include "framework/app.hpp"

// Last: Xlib defines macros (None, Status, Bool) that other headers must not see.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace orvik::surfaces {

namespace {

struct Rect {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

// Starts from the whole root window and keeps that when RandR is absent, lists no monitors or
// gives an empty size. Otherwise the monitor flagged primary wins, or the first one when none is
// flagged.
Rect primary_monitor(Display* display, Window root) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  Rect rect{0, 0, static_cast<unsigned>(attributes.width),
            static_cast<unsigned>(attributes.height)};
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return rect;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
  if (!monitors) return rect;
  const XRRMonitorInfo* chosen = count > 0 ? &monitors[0] : nullptr;
  for (int i = 0; i < count; ++i) {
    if (monitors[i].primary) chosen = &monitors[i];
  }
  if (chosen && chosen->width > 0 && chosen->height > 0) {
    rect = {chosen->x, chosen->y, static_cast<unsigned>(chosen->width),
            static_cast<unsigned>(chosen->height)};
  }
  XRRFreeMonitors(monitors);
  // Inside the root window, so that the image request cannot fail with a protocol error.
  const int rw = attributes.width, rh = attributes.height;
  // A monitor that reaches past the root is cut to what lies inside: at x 1920 with width 1920 on
  // a root 3000 wide, the width becomes 1080.
  rect.x = std::clamp(rect.x, 0, std::max(rw - 1, 0));
  rect.y = std::clamp(rect.y, 0, std::max(rh - 1, 0));
  rect.width = std::min<unsigned>(rect.width, static_cast<unsigned>(rw - rect.x));
  rect.height = std::min<unsigned>(rect.height, static_cast<unsigned>(rh - rect.y));
  return rect;
}

// The shift that brings a colour mask's top byte down to bits 0-7.
int shift_of(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  int bits = 0;
  while (mask & 1) {
    mask >>= 1;
    ++bits;
  }
  // Trailing zeros plus mask width less 8. Mask 0xff0000 gives 16 + 8 - 8 = 16; a six-bit green
  // 0x7e0 gives 5 + 6 - 8 = 3; a five-bit blue 0x1f gives -3, which channel() takes as a shift to
  // the left.
  return shift + bits - 8;
}

// Narrow channels are moved up and not stretched, so a full five-bit value of 31 becomes 248, not
// 255.
std::uint32_t channel(unsigned long pixel, unsigned long mask, int shift) {
  const unsigned long v = pixel & mask;
  return static_cast<std::uint32_t>(shift >= 0 ? v >> shift : v << -shift) & 0xff;
}

// Cairo calls this repeatedly with pieces of the PNG; the closure is the string that gathers them.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

tl::expected<std::string, std::string> capture_primary_monitor_png() {
  // The connection belongs to this call and closes on every return.
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display)
    return tl::unexpected(std::string("Failed to run screenshot: cannot open the X display"));
  const Window root = DefaultRootWindow(display.get());
  const Rect rect = primary_monitor(display.get(), root);
  XImage* image =
      XGetImage(display.get(), root, rect.x, rect.y, rect.width, rect.height, AllPlanes, ZPixmap);
  if (!image) return tl::unexpected(std::string("Screenshot failed: the X server gave no image"));
  cairo_surface_t* surface = cairo_image_surface_create(
      CAIRO_FORMAT_RGB24, static_cast<int>(rect.width), static_cast<int>(rect.height));
  // Cairo wants a flush before its pixels are touched directly and a dirty mark afterwards, or it
  // may work from stale content.
  cairo_surface_flush(surface);
  unsigned char* pixels = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const int rs = shift_of(image->red_mask), gs = shift_of(image->green_mask),
            bs = shift_of(image->blue_mask);
  for (unsigned y = 0; y < rect.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
    // In this layout the server's words already match cairo's, so a row is copied with just the
    // unused top byte cleared. Other layouts go pixel by pixel through XGetPixel, which deals with
    // depth and byte order.
    if (image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
        image->blue_mask == 0xff && image->byte_order == LSBFirst) {
      const auto* src = reinterpret_cast<const std::uint32_t*>(
          image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line);
      for (unsigned x = 0; x < rect.width; ++x) row[x] = src[x] & 0xffffff;
      continue;
    }
    for (unsigned x = 0; x < rect.width; ++x) {
      const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      row[x] = channel(p, image->red_mask, rs) << 16 | channel(p, image->green_mask, gs) << 8 |
               channel(p, image->blue_mask, bs);
    }
  }
  XDestroyImage(image);
  cairo_surface_mark_dirty(surface);
  std::string png;
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    return tl::unexpected(std::string("Screenshot failed: ") + cairo_status_to_string(status));
  }
  return png;
}

boost::asio::awaitable<tl::expected<std::string, std::string>> capture_screenshot(
    framework::AppHandle app, CaptureHooks hooks, std::chrono::milliseconds limit) {
  // Whatever way the task ends, what was hidden comes back, once.
  struct Restore {
    std::function<void()> restore;
    void operator()() {
      // The exchange empties the function before calling it, so the destructor does nothing after
      // an explicit restore().
      if (auto r = std::exchange(restore, nullptr)) r();
    }
    ~Restore() { (*this)(); }
  } restore{hooks.hide ? hooks.hide(app) : nullptr};
  // Leaves the hidden windows time to go from the screen before the pixels are read.
  boost::asio::steady_timer settle(co_await boost::asio::this_coro::executor,
                                   std::chrono::milliseconds(150));
  co_await settle.async_wait(boost::asio::use_awaitable);

  // Xlib is used on the event loop's thread only, where the toolkit uses it too.
  using Png = tl::expected<std::string, std::string>;
  // Shared with the posted task, which may still run after the time limit, when this coroutine has
  // already finished; its result then goes unread.
  auto promise = std::make_shared<std::promise<Png>>();
  std::future<Png> future = promise->get_future();
  auto posted =
      app.run_on_main_thread([promise] { promise->set_value(capture_primary_monitor_png()); });
  if (!posted) {
    restore();
    co_return tl::unexpected("Failed to run screenshot: " + posted.error());
  }
  // An empty optional means the time ran out, while a capture that failed by itself comes back as
  // an error inside it. The limit does not include the 150 ms wait above.
  auto png = co_await base::async::run_blocking([&future, limit]() -> std::optional<Png> {
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  });
  // Done ahead of the encoding, so the widgets stay away no longer than the capture needs.
  restore();
  if (!png) co_return tl::unexpected(std::string("Failed to run screenshot: timed out"));
  if (!*png) co_return tl::unexpected(std::move(png->error()));
  co_return base::base64_encode(**png);
}

}  // namespace orvik::surfaces
