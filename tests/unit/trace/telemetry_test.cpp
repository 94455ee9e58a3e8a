// The process-wide logging set-up can run only once per process, so every case here runs
// its scenario in a forked child and inspects what the child wrote and how it ended.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <trace/trace.hpp>

#include "telemetry/telemetry.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace telemetry = app_utilities::telemetry;

// The target that the filter cases name in their per-target directives.
constexpr const char* kTarget = "tervalune_solmere_hub::startup";

struct ChildResult {
  // Also stays -1 when the pipes could not be created and no child ran.
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Reads at most 4096 bytes per call. At end of file, or on an error other than EINTR, it closes
// the descriptor and sets it to -1, which ends the polling of that pipe; after an interrupted read
// the descriptor stays open for a retry.
void drain(int& fd, std::string& into) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    ::close(fd);
    fd = -1;
  }
}

// Runs `body` in a forked child whose standard output and error are captured; its result
// is the child's exit status.
ChildResult run_in_child(const std::function<int()>& body) {
  int out_pipe[2];
  int err_pipe[2];
  // On failure the default result is returned, so exit_code is -1.
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  // Flushing before fork keeps output buffered in the parent from being written a second time by
  // the child.
  std::fflush(nullptr);
  // In the child, the pipe write ends replace stdout and stderr. Every original pipe descriptor is
  // closed so only those two copies remain. stdio is flushed because _exit skips exit-time
  // flushing.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent closed its copies of the write ends, so each pipe reports end of file once the
  // child and everything it started are gone.
  ChildResult result;
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  // Both pipes are drained together so the child never blocks on one full pipe while the parent
  // waits on the other.
  while (out_fd >= 0 || err_fd >= 0) {
    // A descriptor already set to -1 is ignored by poll and reports no events.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    // POLLHUP and POLLERR also lead to a read, which then sees end of file or an error and closes
    // the pipe.
    if (out_fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) drain(out_fd, result.out);
    if (err_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) drain(err_fd, result.err);
  }
  int status = 0;
  // waitpid is retried while a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal leaves exit_code at -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // getline splits on newlines; a final newline does not add an empty last line.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The lines without their timestamps; a line without one is kept whole so it fails loudly.
std::vector<std::string> untimed_lines(const std::string& text) {
  // The stamp is 10 date characters, a T, 8 time characters, a dot, 6 fractional digits, a Z and a
  // space, which is the 28 characters erased below.
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  auto lines = lines_of(text);
  for (auto& line : lines) {
    if (std::regex_search(line, stamp)) line.erase(0, 28);
  }
  return lines;
}

// A null value removes the variable, so cases can tell an unset variable from an empty one.
void set_env(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

// The start-up's situation: environment set, init() run, then a few lines logged.
ChildResult start_with_env(const char* filter, const char* no_color, const std::function<void()>& log) {
  // The lambda captures by reference, which works because the child runs it during this call.
  // G_MESSAGES_DEBUG is unset so its value in the test runner's environment cannot change the
  // outcome.
  return run_in_child([&] {
    set_env(telemetry::kFilterVariable, filter);
    set_env("NO_COLOR", no_color);
    ::unsetenv("G_MESSAGES_DEBUG");
    telemetry::init();
    log();
    return 0;
  });
}

// One event per level, most severe first; the expected line lists below are the subset that each
// filter passes, in this order.
void log_one_of_each_level() {
  TRACE_ERROR(kTarget, "error line");
  TRACE_WARN(kTarget, "warn line");
  TRACE_INFO(kTarget, "info line");
  TRACE_DEBUG(kTarget, "debug line");
  TRACE_TRACE(kTarget, "trace line");
}

TEST(TelemetryFilter, VariableValuesAndTheirFilters) {
  struct Case {
    const char* value;
    trace::Level most_verbose_passing;
  };
  // Unset, empty, malformed and non-UTF-8 values all fall back to Warn. Level names are read
  // without regard to case.
  const Case cases[] = {
      {nullptr, trace::Level::Warn},
      {"", trace::Level::Warn},
      {"info", trace::Level::Info},
      {"DEBUG", trace::Level::Debug},
      {"off", trace::Level::Off},
      {"info,x=verbose", trace::Level::Warn},  // one bad directive rejects the whole value
      {"\xff" "debug", trace::Level::Warn},    // not valid UTF-8
      {"debug,\xed\xa0\x80", trace::Level::Warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    const auto filter = telemetry::filter_from_variable(c.value);
    EXPECT_EQ(filter.max_level(), c.most_verbose_passing);
    // Except for Off, the filter passes its own most verbose level for any target; with "off" the
    // maximum is Off and even Off is refused.
    EXPECT_EQ(filter.enabled(c.most_verbose_passing, "any::target"), c.most_verbose_passing != trace::Level::Off);
  }
}

TEST(TelemetryFilter, NoColorTurnsColoursOffOnlyWhenSetNonEmptyAndValid) {
  struct Case {
    const char* value;
    bool colors;
  };
  // Only a set, non-empty, valid value turns colours off, whatever it says, so even "false"
  // disables them.
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"false", false}, {"\xff", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(telemetry::colors_from_no_color(c.value), c.colors) << (c.value ? c.value : "(unset)");
  }
}

TEST(TelemetryInit, NothingIsEnabledBeforeInstallation) {
  // Before any set-up there is no receiver: the error event is dropped and enabled returns false,
  // so the child exits with 0 and writes nothing.
  const auto result = run_in_child([] {
    TRACE_ERROR(kTarget, "too early");
    return trace::enabled(trace::Level::Error, kTarget) ? 1 : 0;
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.out, IsEmpty());
}

TEST(TelemetryInit, DefaultFilterWritesWarnAndErrorOnly) {
  const auto result = start_with_env(nullptr, "1", [] {
    // Output goes to stdout only, and a display field's value is written bare even when it holds
    // spaces and a colon.
    TRACE_WARN(kTarget, "journal recovery failed", trace::display("error", "io error: denied"));
    log_one_of_each_level();
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.err, IsEmpty());
  EXPECT_THAT(untimed_lines(result.out),
              ElementsAre(" WARN journal recovery failed error=io error: denied", "ERROR error line", " WARN warn line"));
}

TEST(TelemetryInit, FilterVariableIsReadAtSetUp) {
  struct Case {
    const char* value;
    std::vector<std::string> lines;
  };
  // One invalid level in a directive rejects the whole value and leaves the Warn default. A
  // per-target directive can be more verbose than the global one: the last case passes Debug for
  // the startup target but still drops Trace.
  const std::vector<Case> cases = {
      {"info", {"ERROR error line", " WARN warn line", " INFO info line"}},
      {"TRACE", {"ERROR error line", " WARN warn line", " INFO info line", "DEBUG debug line", "TRACE trace line"}},
      {"", {"ERROR error line", " WARN warn line"}},
      {"info,tervalune_solmere_hub=loud", {"ERROR error line", " WARN warn line"}},
      {"\xff", {"ERROR error line", " WARN warn line"}},
      {"off", {}},
      {"error,tervalune_solmere_hub::startup=debug",
       {"ERROR error line", " WARN warn line", " INFO info line", "DEBUG debug line"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto result = start_with_env(c.value, "1", log_one_of_each_level);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(untimed_lines(result.out), c.lines);
  }
}

TEST(TelemetryInit, ColoursAreOnUnlessNoColorHoldsAValue) {
  struct Case {
    const char* no_color;
    bool colored;
  };
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"\xff", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_color == nullptr ? "(unset)" : c.no_color);
    const auto result = start_with_env(nullptr, c.no_color, [] { TRACE_WARN(kTarget, "careful", trace::display("n", 1)); });
    ASSERT_EQ(result.exit_code, 0);
    // Coloured output wraps the level, the field name and the '=' in escape sequences; without
    // colour no escape byte appears at all.
    if (c.colored) {
      EXPECT_THAT(result.out, HasSubstr("\x1b[33m WARN\x1b[0m careful \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1\n"));
    } else {
      EXPECT_THAT(result.out, Not(HasSubstr("\x1b")));
      EXPECT_THAT(untimed_lines(result.out), ElementsAre(" WARN careful n=1"));
    }
  }
}

TEST(TelemetryInit, SpansFilteredOutByDefaultLeaveNoContext) {
  // Under the default filter the Info span is disabled and the warning carries no prefix; under
  // "info" the span is enabled and prefixes it.
  auto log_in_span = [] {
    TRACE_SPAN(span, trace::Level::Info, "tervalune_solmere_hub::operations::install", "install_or_update",
               trace::display("app_id", "demo"));
    TRACE_WARN("tervalune_solmere_hub::operations::install", "Retrying");
  };
  EXPECT_THAT(untimed_lines(start_with_env(nullptr, "1", log_in_span).out), ElementsAre(" WARN Retrying"));
  EXPECT_THAT(untimed_lines(start_with_env("info", "1", log_in_span).out),
              ElementsAre(" WARN install_or_update{app_id=demo}: Retrying"));
}

TEST(TelemetryInit, MessageWithEscapeCharacterIsWrittenEscaped) {
  // The escape byte in a message comes out as the text "\x1b" rather than as the raw byte.
  const auto result = start_with_env(nullptr, "1", [] { TRACE_WARN(kTarget, "bad \x1b[2J value"); });
  EXPECT_THAT(untimed_lines(result.out), ElementsAre(" WARN bad \\x1b[2J value"));
}

// GLib records of every kind, from domains that the filters below treat differently.
void emit_glib_records() {
  // Both the structured and the classic GLib calls are used, including a format argument and a
  // record without a domain.
  g_log_structured("Gtk", G_LOG_LEVEL_DEBUG, "MESSAGE", "gtk debug %d", 1);
  g_log_structured("Gdk", G_LOG_LEVEL_DEBUG, "MESSAGE", "gdk debug");
  g_log("WebKit", G_LOG_LEVEL_INFO, "webkit info %s", "x");
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "gtk message");
  g_log("Gdk", G_LOG_LEVEL_WARNING, "gdk warning");
  g_log("GLib-GObject", G_LOG_LEVEL_CRITICAL, "gobject critical");
  g_log(nullptr, G_LOG_LEVEL_DEBUG, "no domain debug");
}

TEST(TelemetryBridge, GlibRecordsGoThroughTheSameFilterAndFormatter) {
  struct Case {
    const char* filter;
    std::vector<std::string> lines;
  };
  // GLib levels map to DEBUG, INFO (for both INFO and MESSAGE), WARN and ERROR (for CRITICAL). The
  // domain acts as the target, and a record without a domain is matched as "glib".
  // "GLib-GObject=off" silences the critical record, and "Gdk=error" drops the Gdk warning.
  const std::vector<Case> cases = {
      {nullptr, {" WARN gdk warning", "ERROR gobject critical"}},
      {"debug",
       {"DEBUG gtk debug 1", "DEBUG gdk debug", " INFO webkit info x", " INFO gtk message", " WARN gdk warning",
        "ERROR gobject critical", "DEBUG no domain debug"}},
      {"warn,Gtk=debug", {"DEBUG gtk debug 1", " INFO gtk message", " WARN gdk warning", "ERROR gobject critical"}},
      {"off,glib=debug", {"DEBUG no domain debug"}},
      {"info,GLib-GObject=off,Gdk=error", {" INFO webkit info x", " INFO gtk message"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter == nullptr ? "(unset)" : c.filter);
    const auto result = start_with_env(c.filter, "1", emit_glib_records);
    EXPECT_EQ(result.exit_code, 0);
    // Nothing reaches stderr, so GLib's own handler prints none of these records.
    EXPECT_THAT(result.err, IsEmpty());
    EXPECT_EQ(untimed_lines(result.out), c.lines);
  }
}

TEST(TelemetryBridge, GlibRecordInsideASpanCarriesItsContext) {
  const auto result = start_with_env("info", "1", [] {
    TRACE_SPAN(span, trace::Level::Info, kTarget, "launch_app", trace::display("app_id", "demo"));
    // A GLib record logged on a thread inside an enabled span gets that span's prefix, like a
    // native event.
    g_log("Gtk", G_LOG_LEVEL_WARNING, "from gtk");
  });
  EXPECT_THAT(untimed_lines(result.out), ElementsAre(" WARN launch_app{app_id=demo}: from gtk"));
}

TEST(TelemetryInit, SecondSetUpFailsOnTheLogger) {
  const auto result = run_in_child([] {
    // try_init returns nothing on success and an error message on failure; the distinct codes 2
    // and 3 show which step went wrong.
    if (telemetry::try_init(nullptr, nullptr, {})) return 2;
    const auto second = telemetry::try_init(nullptr, nullptr, {});
    if (!second) return 3;
    std::printf("%s\n", second->c_str());
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0);
  // The second set-up is refused when it sets the logger, and its message says so.
  EXPECT_THAT(result.out, StartsWith("Failed to set logger.: "));
}

TEST(TelemetryInit, InitAfterSetUpStopsWithStatus101) {
  const auto result = run_in_child([] {
    if (telemetry::try_init(nullptr, nullptr, {})) return 2;
    // init() reports the failure on stderr and ends the process with status 101, writing nothing
    // to stdout.
    telemetry::init();
    return 0;
  });
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_THAT(result.err, StartsWith("Failed to set logger.: "));
  EXPECT_THAT(result.out, IsEmpty());
}

TEST(TelemetryInit, InitWithAReceiverAlreadyInstalledStopsWithStatus101) {
  const auto result = run_in_child([] {
    // install_receiver returns a value only on failure; here it succeeds, so the set-up that
    // follows meets an existing receiver and fails at the subscriber step instead of the logger
    // step.
    if (trace::install_receiver(trace::Filter::at(trace::Level::Trace), {})) return 2;
    telemetry::init();
    return 0;
  });
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_THAT(result.err, StartsWith("Failed to set subscriber: "));
  EXPECT_THAT(result.out, IsEmpty());
}

TEST(TelemetryOutput, ClosedStandardOutputDoesNotStopTheProgram) {
  const auto result = run_in_child([] {
    // Stdout becomes a pipe with no reader, so writes get EPIPE or SIGPIPE, whose default action
    // ends the process. Exit code 0 shows that neither stops the program.
    int broken[2];
    if (::pipe(broken) != 0) return 2;
    ::close(broken[0]);
    ::dup2(broken[1], STDOUT_FILENO);
    ::close(broken[1]);
    if (telemetry::try_init(nullptr, "1", {})) return 3;
    TRACE_WARN(kTarget, "nobody reads this");
    TRACE_ERROR(kTarget, "nor this");
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0);
}

TEST(TelemetryOutput, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kEvents = 100;
  // Eight threads each log 100 events carrying this payload, so interleaved writes would split or
  // merge lines.
  const std::string payload(6000, 'x');  // longer than one atomic pipe write
  const auto result = run_in_child([&] {
    if (telemetry::try_init(nullptr, "1", {})) return 2;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEvents; ++i) TRACE_WARN(kTarget, "bulk", trace::display("t", t), trace::display("p", payload));
      });
    }
    for (auto& thread : threads) thread.join();
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0);
  const auto lines = untimed_lines(result.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEvents));
  for (const auto& line : lines) {
    // " WARN bulk t=" is 13 characters, the thread digit 0 to 7 sits at index 13, and " p=" fills
    // 14 to 16, so a whole line is 17 characters plus the payload.
    const bool whole = line.size() == 17 + payload.size() && line.starts_with(" WARN bulk t=") &&
                       line[13] >= '0' && line[13] <= '7' && line.substr(14, 3) == " p=" && line.ends_with(payload);
    EXPECT_TRUE(whole) << line.substr(0, 80);
  }
}

}  // namespace
