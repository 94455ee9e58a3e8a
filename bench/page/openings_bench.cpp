// Click to dialog and drawer: how long after a click the hub's window shows the details
// dialog, the settings drawer and the feedback form, and when each stands in its place, read
// from the frames the X server holds. Not a test: numbers only.
//
//   build/bench/page/bench_page_openings [starts]        (3 when not given; starts its own Xvfb)
//
// See README.md, "Click to dialog and drawer", for what is measured and how, and for the
// environment variables that help to see where the time goes (BENCH_OPENINGS_*).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files.hpp"
#include "hub_fixture.hpp"
#include "process.hpp"
#include "vendor_standin/vendor.hpp"
#include "webdriver.hpp"
#include "xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kDefaultStarts = 3;
constexpr int kLaterOpenings = 5;  // after the first one, per target and start
// A pixel has changed when one of its grey levels moved by more than this; the slow pan of
// the background under a dimmed overlay stays below it.
constexpr int kLevelStep = 24;
// Parts of the window that may change without anything opening or moving: the glass edge
// lights that run round their panels, a few pixels of the pan.
constexpr double kQuietShare = 0.003;
// The first frame that shows the opening differs from the frame before the click in more
// than this share of the window: every opening darkens the whole window behind it, while the
// pressed button itself (it shrinks a little) changes at most a few hundredths of it.
constexpr double kShownShare = 0.1;
// The opening has come to rest when no frame has changed for this long.
constexpr auto kRestSpan = 800ms;
constexpr auto kOpeningLimit = 10s;
constexpr auto kGrabPause = 3ms;
// What an opening costs: the CPU time of the hub's processes over this span from the click,
// which holds the opening and what the window then does while it stands open.
constexpr auto kCpuSpan = 1500ms;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::ranges::sort(values);
  const auto middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A variable's text; an empty one counts as not set.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// What the environment asks of a run besides the measurement itself (see README.md).
struct Options {
  std::optional<std::string> only;    // BENCH_OPENINGS_ONLY: one kind of opening, by name
  std::optional<std::string> frames;  // BENCH_OPENINGS_FRAMES: a folder for every frame read
  bool probe = false;                 // BENCH_OPENINGS_PROBE: the page's own clock of each opening
  std::optional<std::string> css;     // BENCH_OPENINGS_CSS: a style sheet added to the page
  bool alternate = false;             // BENCH_OPENINGS_ALTERNATE: that sheet for every other opening only
  bool still = false;                 // BENCH_OPENINGS_STILL: the background's pan switched off

  static Options from_environment() {
    return {env_text("BENCH_OPENINGS_ONLY"),
            env_text("BENCH_OPENINGS_FRAMES"),
            env_text("BENCH_OPENINGS_PROBE").has_value(),
            env_text("BENCH_OPENINGS_CSS"),
            env_text("BENCH_OPENINGS_ALTERNATE").has_value(),
            env_text("BENCH_OPENINGS_STILL").has_value()};
  }
};

// ---- the screen ---------------------------------------------------------------------------

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// One frame of the window in grey levels, and when it was read.
struct Frame {
  Clock::time_point at;
  std::vector<std::uint8_t> grey;
};

// The share of pixels whose grey level differs by more than kLevelStep between two frames.
double changed_share(const Frame& a, const Frame& b) {
  std::size_t changed = 0;
  for (std::size_t i = 0; i < a.grey.size(); ++i) changed += std::abs(int(a.grey[i]) - int(b.grey[i])) > kLevelStep;
  return a.grey.empty() ? 0 : double(changed) / double(a.grey.size());
}

// The X server the hub draws on: its window found by title, the window's frames read through
// shared memory, and the pointer moved and clicked through the XTest extension, as a user's
// mouse would.
class Screen {
 public:
  static std::expected<std::unique_ptr<Screen>, std::string> open(const std::string& display) {
    std::unique_ptr<Screen> screen(new Screen());
    screen->display_ = XOpenDisplay(display.c_str());
    if (!screen->display_) return std::unexpected("cannot open display " + display);
    int event, error, major, minor;
    if (!XShmQueryExtension(screen->display_)) return std::unexpected(std::string("the X server has no MIT-SHM"));
    if (!XTestQueryExtension(screen->display_, &event, &error, &major, &minor))
      return std::unexpected(std::string("the X server has no XTEST"));
    return screen;
  }

  ~Screen() {
    release_image();
    if (display_) XCloseDisplay(display_);
  }

  // The window's place on the screen, once a window of that title is shown.
  std::optional<Box> find_window(const std::string& title) {
    const Window root = DefaultRootWindow(display_);
    auto found = find_titled(root, title);
    if (!found) return std::nullopt;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, *found, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display_, *found, root, 0, 0, &x, &y, &child);
    Box box{x, y, attributes.width, attributes.height};
    if (!prepare_image(box)) return std::nullopt;
    return box;
  }

  Frame grab() {
    XShmGetImage(display_, DefaultRootWindow(display_), image_, box_.x, box_.y, AllPlanes);
    Frame frame{Clock::now(), std::vector<std::uint8_t>(std::size_t(box_.width) * std::size_t(box_.height))};
    // 32 bits a pixel, blue in the lowest byte (checked when the image was made).
    for (int y = 0; y < box_.height; ++y) {
      const auto* row =
          reinterpret_cast<const std::uint32_t*>(image_->data + std::ptrdiff_t(y) * image_->bytes_per_line);
      std::uint8_t* out = frame.grey.data() + std::size_t(y) * std::size_t(box_.width);
      for (int x = 0; x < box_.width; ++x) {
        const std::uint32_t pixel = row[x];
        const unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
        out[x] = static_cast<std::uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
      }
    }
    return frame;
  }

  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), box_.x + x, box_.y + y, CurrentTime);
    XSync(display_, False);
  }

  // Presses and releases the first button where the pointer is; gives the moment of the
  // release, when the page sees the click.
  Clock::time_point click() {
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(40ms);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    const auto at = Clock::now();
    XSync(display_, False);
    return at;
  }

  const Box& box() const { return box_; }

 private:
  Screen() = default;

  std::optional<Window> find_titled(Window window, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(display_, window, &name) && name) {
      const bool match = title == name;
      XFree(name);
      if (match) return window;
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) found = find_titled(children[i], title);
    if (children) XFree(children);
    return found;
  }

  bool prepare_image(const Box& box) {
    if (image_ && box.width == box_.width && box.height == box_.height) {
      box_ = box;
      return true;
    }
    release_image();
    const int screen = DefaultScreen(display_);
    image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                             nullptr, &shm_, box.width, box.height);
    if (!image_) return false;
    if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst || image_->red_mask != 0xff0000) {
      XDestroyImage(image_);
      image_ = nullptr;
      return false;
    }
    shm_.shmid =
        shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * std::size_t(image_->height), IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(display_, &shm_);
    XSync(display_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides let go
    box_ = box;
    return true;
  }

  void release_image() {
    if (!image_) return;
    XShmDetach(display_, &shm_);
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
    image_ = nullptr;
  }

  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  Box box_;
};

// ---- one opening --------------------------------------------------------------------------

struct Opening {
  double shown_ms = NAN;    // click to the first frame that shows it
  double placed_ms = NAN;   // click to the first frame from which it stands as it stays
  int moving_frames = 0;    // frames drawn between those two
  double backwards_px = 0;  // the farthest the drawer moved away from its place between two frames
  bool rested = true;       // false: still changing when kOpeningLimit ran out
  double cpu_ms = NAN;      // CPU time the hub's processes used in the kCpuSpan after the click
};

// CPU time (user and system) the process and all its descendants have used so far, in ms.
double tree_cpu_ms(int root) {
  static const double ms_per_tick = 1000.0 / double(::sysconf(_SC_CLK_TCK));
  std::vector<int> pids = test_support::descendants_of(root);
  pids.insert(pids.begin(), root);
  long long ticks = 0;
  for (int pid : pids) {
    const std::string stat = test_support::proc_file(pid, "stat");
    const auto close = stat.rfind(')');
    long long user = 0, system = 0;
    if (close != std::string::npos &&
        std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &user,
                    &system) == 2)
      ticks += user + system;
  }
  return double(ticks) * ms_per_tick;
}

// Where the drawer stands in each frame, as its distance from its place in pixels: the shift
// of the frame (mostly sideways, since it slides in from the right, but up or down as well)
// that best matches the frame where it has come to rest, over the drawer's whole height. A
// drawer with less than kMinOverlap pixels of its width in the window is not placed.
constexpr int kMinOverlap = 120;
constexpr int kMostUpOrDown = 40;

struct Shift {
  int x = 0, y = 0;
  double distance() const { return std::hypot(double(x), double(y)); }
  bool operator==(const Shift&) const = default;
};

// The mean grey-level difference between `frame` shifted by (dx, dy) and `rest`, over the part
// of the drawer's place that both show; sampled every few pixels.
double mismatch(const Frame& frame, const Frame& rest, int width, int height, int left, int dx, int dy) {
  long cost = 0, count = 0;
  for (int y = std::max(0, -dy); y < height && y + dy < height; y += 6) {
    const std::size_t row = std::size_t(y) * std::size_t(width), shifted = std::size_t(y + dy) * std::size_t(width);
    for (int x = left; x + dx < width; x += 3, ++count)
      cost += std::abs(int(frame.grey[shifted + std::size_t(x + dx)]) - int(rest.grey[row + std::size_t(x)]));
  }
  return count ? double(cost) / double(count) : 1e9;
}

std::vector<std::optional<Shift>> drawer_shifts(const std::vector<Frame>& frames, const Frame& rest, int width,
                                                int height, int left) {
  std::vector<std::optional<Shift>> shifts;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0 && frames[i].grey == frames[i - 1].grey) {  // the same picture: the same place
      shifts.push_back(shifts.back());
      continue;
    }
    std::optional<Shift> best;
    double best_cost = 0;
    for (int dx = 0; dx <= width - left - kMinOverlap; dx += 2) {
      for (int dy = -kMostUpOrDown; dy <= kMostUpOrDown; dy += 2) {
        const double cost = mismatch(frames[i], rest, width, height, left, dx, dy);
        if (!best || cost < best_cost) {
          best = Shift{dx, dy};
          best_cost = cost;
        }
      }
    }
    shifts.push_back(best);
  }
  return shifts;
}

// Each frame as a greyscale picture named by its milliseconds after the click.
void dump_frames(const std::vector<Frame>& frames, Clock::time_point clicked, const Box& box,
                 const std::string& prefix) {
  for (const auto& frame : frames) {
    std::ofstream out(fmt::format("{}-{:05.0f}ms.pgm", prefix, ms_between(clicked, frame.at)), std::ios::binary);
    out << fmt::format("P5\n{} {}\n255\n", box.width, box.height);
    out.write(reinterpret_cast<const char*>(frame.grey.data()), std::streamsize(frame.grey.size()));
  }
}

// Clicks, then reads frames until the window has come to rest, and tells when the opening
// first showed and when it stood in its place.
// `drawer_left`: for the drawer, where its left edge stands once it is in its place.
Opening time_opening(Screen& screen, const Box& trigger, std::optional<int> drawer_left, int hub,
                     const std::string& dump_prefix) {
  const int x = trigger.x + trigger.width / 2, y = trigger.y + trigger.height / 2;
  screen.move_pointer(x, y);
  std::this_thread::sleep_for(900ms);  // hover effects (the card's icon fades over 500 ms)
  std::vector<Frame> before;
  for (int i = 0; i < 6; ++i) {
    before.push_back(screen.grab());
    std::this_thread::sleep_for(40ms);
  }
  double noise = 0;
  for (std::size_t i = 1; i < before.size(); ++i) noise = std::max(noise, changed_share(before[i - 1], before[i]));
  const double quiet = std::max(kQuietShare, 2 * noise), shown_share = std::max(kShownShare, 3 * noise);

  const double cpu_before = tree_cpu_ms(hub);
  const auto clicked = screen.click();
  std::vector<Frame> frames;
  Opening opening;
  // Rest counts only once the window has shown something of the opening.
  std::optional<Clock::time_point> last_change;
  while (true) {
    Frame frame = screen.grab();
    if (last_change ? changed_share(frames.back(), frame) > quiet : changed_share(before.back(), frame) > shown_share)
      last_change = frame.at;
    frames.push_back(std::move(frame));
    const auto now = Clock::now();
    if (std::isnan(opening.cpu_ms) && now - clicked >= kCpuSpan) opening.cpu_ms = tree_cpu_ms(hub) - cpu_before;
    if (last_change && now - *last_change >= kRestSpan) break;
    if (now - clicked > kOpeningLimit) {
      opening.rested = false;
      break;
    }
    std::this_thread::sleep_for(kGrabPause);
  }

  // Shown: the first frame that differs from the last one before the click. In place: the
  // first of the frames at the end that all look like the last one.
  const Frame& rest = frames.back();
  std::size_t shown = frames.size(), placed = frames.size() - 1;
  for (std::size_t i = 0; i < frames.size() && shown == frames.size(); ++i)
    if (changed_share(before.back(), frames[i]) > shown_share) shown = i;
  while (placed > 0 && changed_share(frames[placed - 1], rest) <= quiet) --placed;
  if (std::isnan(opening.cpu_ms)) {
    std::this_thread::sleep_until(clicked + kCpuSpan);
    opening.cpu_ms = tree_cpu_ms(hub) - cpu_before;
  }
  if (!dump_prefix.empty()) dump_frames(frames, clicked, screen.box(), dump_prefix);
  if (shown == frames.size()) return opening;  // nothing showed: both times stay unknown
  opening.shown_ms = ms_between(clicked, frames[shown].at);
  opening.placed_ms = ms_between(clicked, frames[std::max(shown, placed)].at);
  for (std::size_t i = shown + 1; i <= placed; ++i)
    opening.moving_frames += changed_share(frames[i - 1], frames[i]) > quiet;

  if (drawer_left && placed > shown) {
    const std::vector<Frame> moving(frames.begin() + long(shown), frames.begin() + long(placed) + 1);
    const auto shifts = drawer_shifts(moving, rest, screen.box().width, screen.box().height, *drawer_left);
    std::string steps;  // for a look at the drawer's way in, with the frames
    for (std::size_t i = 0; i < shifts.size(); ++i) {
      if (i > 0 && shifts[i] && shifts[i - 1])
        opening.backwards_px = std::max(opening.backwards_px, shifts[i]->distance() - shifts[i - 1]->distance());
      if (i == 0 || shifts[i] != shifts[i - 1])
        steps += shifts[i]
                     ? fmt::format(" {:.0f}ms:{},{}", ms_between(clicked, moving[i].at), shifts[i]->x, shifts[i]->y)
                     : fmt::format(" {:.0f}ms:?", ms_between(clicked, moving[i].at));
    }
    if (!dump_prefix.empty()) fmt::print("    drawer away from its place (x,y px):{}\n", steps);
  }
  return opening;
}

// ---- the page -----------------------------------------------------------------------------

// What one kind of opening is: the control that opens it, and how the page knows it is open
// and closes it again.
struct Target {
  std::string name;
  std::string trigger;  // script: the element to click
  std::string open;     // script: true once it is open
  std::string close;    // script: closes it
  bool drawer = false;
};

const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      {"details dialog",
       R"(return document.querySelector('[data-app-id="quennet"] button[aria-label="Download Quennet"]');)",
       R"(return !!document.querySelector('[role="dialog"] [aria-label="Close app details"]');)",
       R"(document.querySelector('[aria-label="Close app details"]').click();)"},
      {"settings drawer",
       R"(return [...document.querySelectorAll('header button')].find((b) => b.textContent === 'Settings');)",
       R"(return !!document.querySelector('[data-vaul-drawer][data-state="open"]');)",
       R"(document.querySelector('[aria-label="Close settings"]').click();)", true},
      {"feedback form",
       R"(return [...document.querySelectorAll('button')].find((b) => b.textContent === 'Report bug/feature');)",
       R"(return !!document.querySelector('#title');)",
       R"([...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === 'Dismiss').click();)"},
  };
  return all;
}

// For a look at where the time goes (Options::probe): the page notes the click, when the
// opening was drawn into its document, and every frame its script is asked for, on its own clock.
constexpr const char* kPageProbe = R"(
  const probe = window.__probe = {click: null, added: null, frames: []};
  addEventListener('click', () => { probe.click = performance.now(); }, {capture: true, once: true});
  const added = new MutationObserver(() => { probe.added = performance.now(); added.disconnect(); });
  added.observe(document.body, {childList: true});
  const loop = () => requestAnimationFrame(() => { probe.frames.push(performance.now()); if (probe.frames.length < 3000) loop(); });
  loop();)";

void print_probe(const json& probe) {
  if (!probe.is_object() || !probe["click"].is_number()) return;
  const double click = probe["click"].get<double>();
  std::string frames;
  for (const auto& at : probe["frames"])
    if (at.get<double>() >= click && at.get<double>() - click < 3000)
      frames += fmt::format(" {:.0f}", at.get<double>() - click);
  const double added = probe["added"].is_number() ? probe["added"].get<double>() - click : NAN;
  fmt::print("    page: drawn into the document +{:.0f} ms; frames after its click (ms):{}\n", added, frames);
}

std::optional<Box> element_box(test_support::WebDriverSession& page, const std::string& find) {
  const auto rect = page.execute("const e = (() => {" + find + R"(})();
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return [r.left, r.top, r.width, r.height];)");
  if (!rect.is_array()) return std::nullopt;
  return Box{int(rect[0].get<double>()), int(rect[1].get<double>()), int(rect[2].get<double>()),
             int(rect[3].get<double>())};
}

bool page_says(test_support::WebDriverSession& page, const std::string& script) { return page.execute(script) == true; }

// Whether every animation that has an end has ended (the endless glass edge lights run on).
bool page_still(test_support::WebDriverSession& page) {
  return page_says(page, R"(return document.getAnimations().every((a) => a.playState !== 'running' ||
                                   a.effect.getTiming().iterations === Infinity);)");
}

struct Series {
  std::vector<Opening> first;  // one per start
  std::vector<Opening> later;  // kLaterOpenings per start
};

std::expected<void, std::string> open_and_close(test_support::WebDriverSession& page, Screen& screen,
                                                const Target& target, const Options& options, Opening& opening,
                                                const std::string& dump_prefix) {
  const auto trigger = element_box(page, target.trigger);
  if (!trigger) return std::unexpected("no trigger for the " + target.name);
  std::optional<int> drawer_left;
  if (target.drawer)
    drawer_left = screen.box().width - screen.box().width * 3 / 4;  // three quarters wide, at the right
  if (options.probe) page.execute(kPageProbe);
  const auto hub = page.browser_pid();
  if (!hub) return std::unexpected(std::string("the hub's process is gone"));
  opening = time_opening(screen, *trigger, drawer_left, *hub, dump_prefix);
  if (options.probe) print_probe(page.execute("return window.__probe;"));
  if (!test_support::eventually([&] { return page_says(page, target.open) && page_still(page); }, 20s))
    return std::unexpected("the " + target.name + " did not open");
  page.execute(target.close);
  if (!test_support::eventually([&] { return !page_says(page, target.open) && page_still(page); }, 20s))
    return std::unexpected("the " + target.name + " did not close");
  std::this_thread::sleep_for(600ms);
  return {};
}

// Opens `target` once and then kLaterOpenings times more, closing it after each.
std::expected<void, std::string> time_target(test_support::WebDriverSession& page, Screen& screen, const Target& target,
                                             const Options& options, Series& series, const std::string& dump) {
  for (int i = 0; i <= kLaterOpenings; ++i) {
    // Every other opening with the added style sheet, so that both looks are timed under the same load.
    if (options.css && options.alternate) {
      page.execute("document.getElementById('bench-css').disabled = arguments[0];", json::array({i % 2 == 0}));
      if (i % 2 == 1) fmt::print("(the next opening with the added style sheet)\n");
    }
    Opening opening;
    const std::string prefix = dump.empty() ? "" : fmt::format("{}/{}-{}", dump, target.name, i);
    if (auto done = open_and_close(page, screen, target, options, opening, prefix); !done) return done;
    (i == 0 ? series.first : series.later).push_back(opening);
  }
  return {};
}

void print_opening(const std::string& when, const std::string& name, const Opening& o) {
  fmt::print("{:<10} {:<16} {:>9.0f} {:>11.0f} {:>8} {:>10.1f} {:>8.0f}{}\n", when, name, o.shown_ms, o.placed_ms,
             o.moving_frames, o.backwards_px, o.cpu_ms, o.rested ? "" : "  (never came to rest)");
  std::fflush(stdout);
}

// One start of the hub: its page loaded and settled, then every target timed in turn. The
// feedback form opens inside the settings drawer, which is opened (and not timed) around it.
std::expected<void, std::string> run_start(const std::string& display, const std::map<std::string, std::string>& env,
                                           const fs::path& output, const Options& options,
                                           std::map<std::string, Series>& results, const std::string& label,
                                           const std::string& dump) {
  test_support::WebDriverSession page({display, test_support::hub_executable(), {}, env, output});
  if (!page.ok()) return std::unexpected(page.failure());
  // For pictures that can be compared from one run to the next: the background stands still.
  if (options.still) {
    test_support::eventually([&] { return page_says(page, "return document.readyState === 'complete';"); }, 60s);
    page.execute(R"(localStorage.setItem("tervalune-app-background", '{"key":"default","animated":false}');)");
    page.refresh();
  }
  const bool ready = test_support::eventually(
      [&] {
        return page_says(page, R"(const cards = [...document.querySelectorAll('[data-testid="app-card"]')];
                                  return cards.length === 3 && cards.every((c) => c.dataset.statusLoaded === 'true') &&
                                         [...document.images].every((i) => i.complete);)");
      },
      60s);
  if (!ready) return std::unexpected(std::string("the page did not show its cards"));
  // For trying out a change of the page's look without building it: a style sheet added as it stands.
  if (options.css)
    page.execute(
        "const s = document.createElement('style'); s.id = 'bench-css'; s.textContent = arguments[0]; "
        "document.head.append(s);",
        json::array({*options.css}));
  std::this_thread::sleep_for(3s);  // the rest of the start-up's work
  auto screen = Screen::open(display);
  if (!screen) return std::unexpected(screen.error());
  if (!test_support::eventually([&] { return (*screen)->find_window("Tervalune Solmere Hub").has_value(); }, 10s))
    return std::unexpected(std::string("no window titled Tervalune Solmere Hub"));

  for (const auto& target : targets()) {
    if (options.only && target.name != *options.only) continue;
    const Target& drawer = targets()[1];
    const bool in_drawer = target.name == "feedback form";
    if (in_drawer) {
      page.execute("(() => {" + drawer.trigger + "})().click();");
      if (!test_support::eventually([&] { return page_says(page, drawer.open) && page_still(page); }, 20s))
        return std::unexpected(std::string("the settings drawer did not open for the feedback form"));
    }
    auto& series = results[target.name];
    if (auto timed = time_target(page, **screen, target, options, series, dump); !timed) return timed;
    print_opening(label + " first", target.name, series.first.back());
    for (auto o = series.later.end() - kLaterOpenings; o != series.later.end(); ++o)
      print_opening(label, target.name, *o);
    if (in_drawer) page.execute(drawer.close);
  }
  return {};
}

std::vector<double> values_of(const std::vector<Opening>& openings, double Opening::*field) {
  std::vector<double> values;
  for (const auto& opening : openings) values.push_back(opening.*field);
  return values;
}

void print_report(const std::map<std::string, Series>& results, int starts) {
  fmt::print("\nclick to dialog and drawer, ms (target: shown at most 300, in place at most 700)\n");
  fmt::print("{:<16} {:>12} {:>15} {:>12} {:>15} {:>10} {:>13} {:>13}\n", "opening", "first shown", "first in place",
             "later shown", "later in place", "later fps", "later CPU ms", "backwards px");
  for (const auto& target : targets()) {
    const auto found = results.find(target.name);
    if (found == results.end()) continue;
    const auto& [first, later] = found->second;
    std::vector<double> rates, backwards;
    for (const auto& o : later)
      if (o.placed_ms > o.shown_ms) rates.push_back(1000.0 * o.moving_frames / (o.placed_ms - o.shown_ms));
    for (const auto& o : first) backwards.push_back(o.backwards_px);
    for (const auto& o : later) backwards.push_back(o.backwards_px);
    fmt::print("{:<16} {:>12.0f} {:>15.0f} {:>12.0f} {:>15.0f} {:>10.1f} {:>13.0f} {:>13.0f}\n", target.name,
               median(values_of(first, &Opening::shown_ms)), median(values_of(first, &Opening::placed_ms)),
               median(values_of(later, &Opening::shown_ms)), median(values_of(later, &Opening::placed_ms)),
               median(rates), median(values_of(later, &Opening::cpu_ms)),
               backwards.empty() ? 0.0 : *std::ranges::max_element(backwards));
  }
  fmt::print(
      "(first: median over {} starts of each start's first opening; later: median of the {} openings after it, "
      "all starts; fps: frames drawn between the first frame and the one in place, per second; CPU: the hub's "
      "processes in the {} ms after the click; backwards: the farthest step away from its place between two frames, "
      "drawer only)\n",
      starts, kLaterOpenings, std::chrono::duration_cast<std::chrono::milliseconds>(kCpuSpan).count());
}

std::expected<void, std::string> publish_catalogue(vendor_standin::Vendor& vendor) {
  for (const auto& [id, name, early] : {std::tuple{"quennet", "Quennet", false}, std::tuple{"brassel", "Brassel", true},
                                        std::tuple{"lumaro", "Lumaro", false}}) {
    auto published = vendor.publish_app({.id = id,
                                         .display_name = name,
                                         .bundle_name = name,
                                         .version = "1.2.0",
                                         .artifact = vendor_standin::RawBytes{"not installed in this benchmark"},
                                         .early_access = early,
                                         .icon = fmt::format("/icons/{}.svg", id)});
    if (!published) return std::unexpected(published.error());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultStarts;
  const Options options = Options::from_environment();
  // For a look at what was measured: every frame of every opening as a picture in this folder.
  const std::string dump = options.frames.value_or("");
  if (!dump.empty()) fs::create_directories(dump);

  auto xvfb = test_support::Xvfb::start();
  if (!xvfb) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  auto vendor = vendor_standin::Vendor::start();
  if (!vendor) {
    std::fprintf(stderr, "vendor stand-in: %s\n", vendor.error().c_str());
    return 1;
  }
  if (auto published = publish_catalogue(**vendor); !published) {
    std::fprintf(stderr, "publishing the catalogue: %s\n", published.error().c_str());
    return 1;
  }
  // One home for every start, as a user's: the warm-up start fills its caches and is not counted.
  test_support::TempFolder home;
  fs::create_directories(home.path() / "data");
  std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                            {"XDG_DATA_HOME", (home.path() / "data").string()},
                                            {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                                            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                            {"TMPDIR", home.path().string()},
                                            {"TRVN_HUB_LOG", "warn"},
                                            {"NO_COLOR", "1"}};
  for (const auto& [name, value] : (*vendor)->environment()) env[name] = value;

  fmt::print("{:<10} {:<16} {:>9} {:>11} {:>8} {:>10} {:>8}\n", "start", "opening", "shown ms", "in place ms", "frames",
             "back px", "CPU ms");
  std::map<std::string, Series> results;
  for (int start = 0; start <= starts; ++start) {
    std::map<std::string, Series> warm;
    auto& into = start == 0 ? warm : results;
    const std::string label = start == 0 ? "warm-up" : std::to_string(start);
    const std::string dump_here = dump.empty() ? "" : fmt::format("{}/start{}", dump, start);
    if (!dump_here.empty()) fs::create_directories(dump_here);
    if (auto run = run_start((*xvfb)->display(), env, home.path() / "driver.out", options, into, label, dump_here);
        !run) {
      std::fprintf(stderr, "start %s: %s\n", label.c_str(), run.error().c_str());
      return 1;
    }
  }
  print_report(results, starts);
  return 0;
}
