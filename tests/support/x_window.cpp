/*
 * Talks to a private X server over xcb: it finds viewable top-level windows by title, reads their
 * properties, captures their pixels and sends them WM_DELETE_WINDOW. Captured Pictures are 8-bit
 * RGB in memory, where they are measured (light share, colour count) or compared with an earlier
 * capture, or saved as PNG. Every xcb reply is held in Owned so it is freed on each return path.
 * open is the only way to get an XConnection, and it rejects a connection that failed; the
 * destructor closes it.
 */
#include "x_window.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <unordered_set>

#include "process.hpp"

namespace test_support {
namespace {

// xcb allocates replies with malloc and leaves the caller to free them.
template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
Owned<Reply> own(Reply* reply) {
  return Owned<Reply>(reply, &std::free);
}

// Bits per pixel of the server's images of `depth`; 0 when it has none.
int bits_per_pixel(xcb_connection_t* connection, std::uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
    if (formats.data->depth == depth) return formats.data->bits_per_pixel;
  }
  return 0;
}

}  // namespace

// Pure red (255, 0, 0) has luma 0.299, so it counts as lighter than 0.25 but not than 0.3. An
// empty picture gives 0 instead of dividing by zero.
double Picture::share_lighter_than(double luma) const {
  const std::size_t pixels = rgb.size() / 3;
  if (pixels == 0) return 0.0;
  std::size_t light = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const double y = (0.299 * rgb[3 * i] + 0.587 * rgb[3 * i + 1] + 0.114 * rgb[3 * i + 2]) / 255.0;
    if (y > luma) ++light;
  }
  return static_cast<double>(light) / static_cast<double>(pixels);
}

// The check runs before each insert, so the result never exceeds `enough`, and scanning stops once
// it is reached. Each colour is packed into 24 bits; a trailing partial pixel is ignored.
std::size_t Picture::colours(std::size_t enough) const {
  std::unordered_set<std::uint32_t> seen;
  for (std::size_t i = 0; i + 2 < rgb.size() && seen.size() < enough; i += 3)
    seen.insert(static_cast<std::uint32_t>(rgb[i]) << 16 | static_cast<std::uint32_t>(rgb[i + 1]) << 8 | rgb[i + 2]);
  return seen.size();
}

PixelBox PixelBox::inset(int depth) const {
  // For a box 10 wide, depth 5 leaves nothing and gives the empty box, while depth 4 gives columns
  // 4 to 6.
  if (width() <= 2 * depth || height() <= 2 * depth) return {};
  return {left + depth, top + depth, right - depth, bottom - depth};
}

PictureChange Picture::changed_from(const Picture& before, double distance, std::optional<PixelBox> within) const {
  if (before.width != width || before.height != height) {
    // Every pixel counts as changed, and the box is the whole new picture.
    return {static_cast<std::size_t>(width) * static_cast<std::size_t>(height), {0, 0, width, height}};
  }
  const PixelBox area = within.value_or(PixelBox{0, 0, width, height});
  // The box starts inverted, so the first changed pixel's min and max replace it.
  PictureChange change{0, {width, height, 0, 0}};
  // `within` is clipped to the picture, so a box reaching past an edge is safe.
  for (int y = std::max(area.top, 0); y < std::min(area.bottom, height); ++y) {
    for (int x = std::max(area.left, 0); x < std::min(area.right, width); ++x) {
      const std::size_t at = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x));
      double sum = 0;
      for (std::size_t channel = 0; channel < 3; ++channel) {
        const double d = static_cast<double>(rgb[at + channel]) - static_cast<double>(before.rgb[at + channel]);
        sum += d * d;
      }
      // Squared distances avoid a square root, and a move of exactly `distance` counts: with
      // distance 10, a change of (6, 8, 0) sums to 100 and is counted.
      if (sum < distance * distance) continue;
      ++change.pixels;
      change.box = {std::min(change.box.left, x), std::min(change.box.top, y), std::max(change.box.right, x + 1),
                    std::max(change.box.bottom, y + 1)};
    }
  }
  // Without this, an unchanged picture would report the inverted starting box.
  if (change.pixels == 0) change = {};
  return change;
}

bool Picture::save_png(const std::filesystem::path& png) const {
  std::filesystem::path ppm = png;
  ppm.replace_extension(".ppm");
  {
    // The scope closes the file, flushing it before convert reads it.
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << width << ' ' << height << "\n255\n";
    out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    if (!out) return false;
  }
  // The temporary PPM is removed whether or not the conversion succeeded.
  const bool converted = capture({"convert", ppm.string(), png.string()}).has_value();
  std::filesystem::remove(ppm);
  return converted;
}

std::expected<std::unique_ptr<XConnection>, std::string> XConnection::open(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns a connection object even on failure, and that object must still be
  // disconnected.
  if (int error = xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return std::unexpected("cannot connect to X display " + display + " (xcb error " + std::to_string(error) + ")");
  }
  return std::unique_ptr<XConnection>(new XConnection(connection));
}

XConnection::XConnection(xcb_connection_t* connection) : connection_(connection) {
  // The root of the connection's first screen; viewable_windows searches only its children.
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

XConnection::~XConnection() { xcb_disconnect(connection_); }

std::uint32_t XConnection::atom(const std::string& name) {
  auto reply = own(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
  // With only_if_exists 0 the server creates an atom it does not know yet; a failed request gives
  // XCB_ATOM_NONE.
  return reply ? reply->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
}

std::optional<std::string> XConnection::text_property(std::uint32_t window, const std::string& name) {
  auto reply = own(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
  const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
  return std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

std::vector<std::uint32_t> XConnection::viewable_windows(const std::string& title) {
  std::vector<std::uint32_t> found;
  // Each child costs two or three round trips to the server.
  auto tree = own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
  if (!tree) return found;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    auto attributes = own(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, children[i]), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    auto name = text_property(children[i], "_NET_WM_NAME");
    // An absent name is nullopt, which never equals `title`.
    if (!name) name = text_property(children[i], "WM_NAME");
    if (name == title) found.push_back(children[i]);
  }
  return found;
}

std::optional<Picture> XConnection::picture(std::uint32_t window) {
  auto geometry = own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
  // The byte order below assumes 32 bits a pixel, so other formats are refused.
  if (!geometry || bits_per_pixel(connection_, geometry->depth) != 32) return std::nullopt;
  auto image = own(xcb_get_image_reply(
      connection_,
      xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width, geometry->height, ~0u),
      nullptr));
  if (!image) return std::nullopt;
  Picture picture{geometry->width, geometry->height, {}};
  const std::size_t pixels = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
  // A short reply would otherwise be read past its end.
  if (static_cast<std::size_t>(xcb_get_image_data_length(image.get())) < pixels * 4) return std::nullopt;
  // 32 bits a pixel, least significant byte first: blue, green, red, unused.
  const std::uint8_t* data = xcb_get_image_data(image.get());
  picture.rgb.resize(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    // The server's blue, green, red order becomes red, green, blue.
    picture.rgb[3 * i] = data[4 * i + 2];
    picture.rgb[3 * i + 1] = data[4 * i + 1];
    picture.rgb[3 * i + 2] = data[4 * i];
  }
  return picture;
}

std::optional<std::uint32_t> XConnection::transient_for(std::uint32_t window) {
  auto reply = own(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1), nullptr));
  // One 32-bit window id is needed; an empty or differently typed property gives nothing.
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

std::vector<std::string> XConnection::net_wm_state(std::uint32_t window) {
  std::vector<std::string> names;
  auto reply = own(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64), nullptr));
  if (!reply || reply->format != 32) return names;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  for (int i = 0; i < count; ++i) {
    auto name = own(xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atoms[i]), nullptr));
    if (name) names.emplace_back(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
  }
  return names;
}

bool XConnection::selection_owned(const std::string& name) {
  auto reply = own(xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, atom(name)), nullptr));
  return reply && reply->owner != XCB_WINDOW_NONE;
}

bool XConnection::request_close(std::uint32_t window) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // Sent to the window itself with no event mask, the event reaches the client that created it.
  // The checked request makes an error, such as a window that is already gone, return false.
  auto cookie = xcb_send_event_checked(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  auto error = own(xcb_request_check(connection_, cookie));
  return error == nullptr;
}

}  // namespace test_support
