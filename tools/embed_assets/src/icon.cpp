/*
 * Decodes the icon PNG with gdk-pixbuf into a fixed array of 32 × 32 RGBA bytes, adding an alpha
 * channel when the image lacks one. Pixbufs are held in a unique_ptr whose deleter drops the
 * GObject reference, so every early return releases them.
 */
#include "icon.hpp"

#include <cstring>
#include <memory>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace embed::tool {
namespace {

struct PixbufRelease {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufRelease>;

Outcome<PixbufPtr> load_pixbuf(const std::filesystem::path& png) {
  GError* error = nullptr;
  PixbufPtr pixbuf(gdk_pixbuf_new_from_file(png.c_str(), &error));
  if (!pixbuf) {
    // The message is copied into a std::string before the GError is freed, because it points into
    // the error.
    std::string reason = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(Failure{"cannot decode icon `" + png.string() + "`: " + reason});
  }
  return pixbuf;
}

// gdk-pixbuf keeps its pixels straight (not premultiplied), in R, G, B[, A] order.
PixbufPtr with_alpha(PixbufPtr pixbuf) {
  if (gdk_pixbuf_get_has_alpha(pixbuf.get())) return pixbuf;
  // gdk_pixbuf_add_alpha returns a new pixbuf, and the old one is released when the parameter goes
  // out of scope. With FALSE no colour is made transparent, so every added alpha value is opaque.
  return PixbufPtr(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
}

}  // namespace

Outcome<IconPixels> decode_icon(const std::filesystem::path& png) {
  auto loaded = load_pixbuf(png);
  if (!loaded) return std::unexpected(loaded.error());
  const PixbufPtr pixbuf = with_alpha(std::move(loaded).value());
  const int width = gdk_pixbuf_get_width(pixbuf.get());
  const int height = gdk_pixbuf_get_height(pixbuf.get());
  if (width != static_cast<int>(icon_width) || height != static_cast<int>(icon_height)) {
    return std::unexpected(Failure{"icon `" + png.string() + "` is " + std::to_string(width) + "x" + std::to_string(height) +
                   ", not 32x32"});
  }
  if (gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || gdk_pixbuf_get_n_channels(pixbuf.get()) != 4) {
    return std::unexpected(Failure{"icon `" + png.string() + "` does not decode to 8-bit RGBA"});
  }
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  IconPixels out{};
  constexpr std::size_t row_bytes = icon_width * 4;
  // Rows are copied one at a time because the rowstride may be larger than 32 × 4 = 128 bytes.
  // Only the first 128 bytes of each row are taken.
  for (std::size_t row = 0; row < icon_height; ++row) {
    std::memcpy(out.data() + row * row_bytes, pixels + row * static_cast<std::size_t>(stride), row_bytes);
  }
  return out;
}

}  // namespace embed::tool
