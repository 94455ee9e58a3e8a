// A test's own connection to its private X server, for what a program per look is too slow
// or too coarse for: the pixels of a window many times a second while its program starts,
// the properties that tie a dialog to its window, and closing a window the way a window
// manager's close button does.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct xcb_connection_t xcb_connection_t;

namespace test_support {

// A box of pixels: right and bottom lie just past its last column and row.
struct PixelBox {
  int left = 0, top = 0, right = 0, bottom = 0;

  int width() const { return right - left; }
  int height() const { return bottom - top; }
  // The box `depth` pixels in from each edge; empty when that leaves nothing.
  PixelBox inset(int depth) const;
};

// The pixels that differ clearly between two pictures of one size, and the box round them.
struct PictureChange {
  std::size_t pixels = 0;
  PixelBox box;
};

// A window's pixels, 8-bit RGB, row after row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  // The share (0 to 1) of pixels whose luma (Rec. 601, 0 to 1) is above `luma`.
  double share_lighter_than(double luma) const;
  // The number of different colours, counted up to `enough`.
  std::size_t colours(std::size_t enough) const;
  // The pixels (within `within`, else anywhere) whose colour moved at least `distance`
  // (Euclidean, in 8-bit RGB; black to white is 441) from `before`. Pictures of different sizes
  // differ everywhere.
  PictureChange changed_from(const Picture& before, double distance, std::optional<PixelBox> within = {}) const;
  // Written as a PNG (through ImageMagick's convert); false when that fails.
  bool save_png(const std::filesystem::path& png) const;
};

class XConnection {
 public:
  static std::expected<std::unique_ptr<XConnection>, std::string> open(const std::string& display);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // The viewable top-level windows titled exactly `title` (_NET_WM_NAME, else WM_NAME),
  // bottom to top. Without a window manager every top-level window is a child of the root.
  std::vector<std::uint32_t> viewable_windows(const std::string& title);
  // The window's pixels as they are now; nothing when it cannot be read (not viewable, gone).
  std::optional<Picture> picture(std::uint32_t window);
  // WM_TRANSIENT_FOR: the window this one belongs to, if it names one.
  std::optional<std::uint32_t> transient_for(std::uint32_t window);
  // The names of the atoms in the window's _NET_WM_STATE ("_NET_WM_STATE_MODAL", ...).
  std::vector<std::string> net_wm_state(std::uint32_t window);
  // Whether a client owns the selection `name` (a window manager owns "WM_S0" for screen 0).
  bool selection_owned(const std::string& name);
  // Sends WM_DELETE_WINDOW, as a window manager does when the user closes the window.
  bool request_close(std::uint32_t window);

 private:
  explicit XConnection(xcb_connection_t* connection);
  std::uint32_t atom(const std::string& name);
  std::optional<std::string> text_property(std::uint32_t window, const std::string& name);

  xcb_connection_t* connection_;
  std::uint32_t root_ = 0;
};

}  // namespace test_support
