// A tiny program on the framework, used to test the bridge itself: a page served from an
// in-memory table and a "probe" plugin whose commands echo their arguments, stream numbered
// messages over a progress channel, fail in the ways a handler or a task can fail, and ask
// the main thread for work from a task.
//
// Started with --dialogs, it shows a page that opens the page's own dialogs instead, for the
// tests of how the window shows them. Started with --tab-stops, a page of three buttons, and
// with --no-tab-stops, a page with nothing to focus, both reporting where the keyboard's focus
// goes, for the tests of the way round a page. Once running, it says on standard output
// whether its window's page view was made by then and on which thread it was asked.
#include <cstdio>
#include <string>
#include <string_view>

#include <framework/app.hpp>
#include <framework/command_args.hpp>
#include <framework/runtime.hpp>

#include "one_page_window.hpp"

namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><head><title>probe</title></head><body><p>probe page</p></body></html>";

// As soon as it has loaded: two questions (declining the first and confirming the second
// tell the answers apart) and a notice, each answer reported through plugin:probe|report.
// The first text holds what a toolkit might take for markup or a format; the test's
// screenshot (page-confirm-dialog.png) shows it as written.
constexpr std::string_view kDialogsPage = R"(<!doctype html><html><head><title>probe</title></head>
<body><p>dialogs</p><script>
function report(args) {
  window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({cmd: 'plugin:probe|report', args}));
}
window.addEventListener('load', () => setTimeout(() => {
  report({first: confirm('Remove "Probe" & <b>all</b> its data (100%s)?\nThis cannot be undone.')});
  report({second: confirm('And the second question?')});
  alert('A notice.');
  report({notice: 'closed'});
}, 100));
</script></body></html>)";

// Reports that the page has loaded, every key it receives ({"key": ...}) and where the focus
// goes: the focused control's name, or null once the focus is on no control, with whether the
// page has the keys.
constexpr std::string_view kTabStopsScript = R"(<script>
function report(args) {
  window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({cmd: 'plugin:probe|report', args}));
}
window.addEventListener('load', () => report({loaded: true}));
document.addEventListener('keydown', (event) => report({key: event.key}));
document.addEventListener('focusin', (event) => report({focused: event.target.textContent, hasFocus: document.hasFocus()}));
document.addEventListener('focusout', (event) => {
  if (event.relatedTarget) return;
  setTimeout(() => {
    if (!document.activeElement || document.activeElement === document.body)
      report({focused: null, hasFocus: document.hasFocus()});
  });
});
</script>)";

std::string tab_stops_page(bool with_controls) {
  return std::string("<!doctype html><html><head><title>probe</title></head><body>") +
         (with_controls ? "<button>First</button> <button>Second</button> <button>Third</button>"
                        : "<p>Nothing here takes the focus.</p>") +
         std::string(kTabStopsScript) + "</body></html>";
}

std::string page_for(std::string_view mode) {
  if (mode == "--dialogs") return std::string(kDialogsPage);
  if (mode == "--tab-stops") return tab_stops_page(true);
  if (mode == "--no-tab-stops") return tab_stops_page(false);
  return std::string(kPage);
}

// count: sends {"n": i} for i in 0..count-1 from a task (with "pad", a string of that many
// characters, when asked), releases the channel, then answers with the count.
void count_messages(framework::Request request) {
  auto channel = framework::args::channel_arg(request, "progressChannel");
  if (!channel) {
    request.responder.reject(channel.error().message);
    return;
  }
  int count = request.args.value("count", 0);
  std::size_t pad = request.args.value("pad", 0u);
  framework::runtime::Runtime::get().spawn(
      [channel = std::move(*channel), responder = request.responder, count, pad]() mutable {
        for (int i = 0; i < count; ++i) {
          nlohmann::json message = {{"n", i}};
          if (pad > 0) message["pad"] = std::string(pad, 'x');
          (void)channel.send(message);
        }
        { auto released = std::move(channel); }
        responder.resolve(count);
      });
}

// ask_main_thread: from a task, runs a job on the main thread and waits for it; answers
// where the task and the job ran.
void ask_main_thread(framework::Request request) {
  framework::runtime::Runtime::get().spawn([responder = request.responder]() mutable {
    const bool task_on_main = framework::AppHandle::on_main_thread();
    auto job_on_main = framework::AppHandle::run_on_main_thread_and_wait([] { return framework::AppHandle::on_main_thread(); });
    if (!job_on_main) {
      responder.reject(job_on_main.error().message);
      return;
    }
    responder.resolve({{"task", task_on_main}, {"job", *job_on_main}});
  });
}

bool probe_command(framework::AppHandle&, std::string_view command, framework::Request& request) {
  if (command == "echo") {
    request.responder.resolve(request.args);
    return true;
  }
  if (command == "report") {
    // One line per report on standard output, for the test to read.
    std::printf("report %s\n", framework::compact_json(request.args).c_str());
    std::fflush(stdout);
    request.responder.resolve(nullptr);
    return true;
  }
  if (command == "bytes") {
    // The length and sum of a byte body, so a test can tell that every byte arrived.
    if (!request.bytes) return false;
    std::uint64_t sum = 0;
    for (auto byte : *request.bytes) sum += byte;
    request.responder.resolve({{"length", request.bytes->size()}, {"sum", sum}});
    return true;
  }
  if (command == "count") {
    count_messages(std::move(request));
    return true;
  }
  if (command == "throw") throw std::runtime_error("probe handler failed");
  if (command == "throw_in_task") {
    framework::runtime::Runtime::get().spawn([held = std::move(request)] {
      if (!held.responder.answered()) throw std::runtime_error("probe task failed");
    });
    return true;
  }
  if (command == "forget") return true;  // handled, never answered
  if (command == "ask_main_thread") {
    ask_main_thread(std::move(request));
    return true;
  }
  return false;  // "drop" is granted but unknown to the plugin
}

}  // namespace

int main(int argc, char** argv) {
  return test_support::run_one_page_window(
      {.product_name = "Probe Application",
       .title = "probe",
       .width = 300,
       .height = 200,
       .page = page_for(argc > 1 ? std::string_view(argv[1]) : std::string_view()),
       .commands = {"plugin:probe|echo", "plugin:probe|report", "plugin:probe|count", "plugin:probe|drop", "plugin:probe|bytes",
                    "plugin:probe|throw", "plugin:probe|throw_in_task", "plugin:probe|forget",
                    "plugin:probe|ask_main_thread", "plugin:event|listen", "plugin:event|unlisten",
                    "plugin:event|emit", "plugin:event|emit_to"},
       .plugin = framework::Plugin{"probe", nullptr, probe_command}},
      [](framework::AppHandle& app) {
        std::printf("once running: main view %s, %s\n", app.webview("main") ? "open" : "missing",
                    framework::AppHandle::on_main_thread() ? "on the main thread" : "elsewhere");
        std::fflush(stdout);
      });
}
