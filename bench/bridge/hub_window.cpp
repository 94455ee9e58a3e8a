// The benchmark page in a window of our framework: calls cross the framework's bridge
// exactly as the hub's page does (JSON text of {cmd, args} out, envelope text back) and are
// answered by a plugin.
#include <cstdio>
#include <string>

#include <framework/app.hpp>

#include "one_page_window.hpp"
#include "page_loop.hpp"

namespace {

// How the hub's page calls (web/src/lib/native.ts).
constexpr std::string_view kCall = R"(
async function call(cmd, args) {
  const text = await window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({cmd, args}));
  const reply = JSON.parse(text);
  if (reply.ok) return reply.value;
  throw reply.error;
})";

constexpr std::string_view kReport = R"(
function report(results) {
  window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({cmd: 'plugin:bench|report', args: {results}}));
})";

bool bench_command(framework::AppHandle&, std::string_view command, framework::Request& request) {
  static const std::string large(bridge_bench::kLargeSize, 'a');
  if (command == "small") {
    request.responder.resolve("0.5.2");
  } else if (command == "large") {
    request.responder.resolve(large);
  } else if (command == "cpu") {
    request.responder.resolve(bridge_bench::thread_cpu_microseconds());
  } else if (command == "report") {
    std::printf("%s\n", request.args["results"].dump().c_str());
    std::fflush(stdout);
    std::_Exit(0);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  return test_support::run_one_page_window(
      {.title = "bridge bench (framework)",
       .width = 450,
       .height = 850,
       .page = bridge_bench::page_html(kCall, kReport),
       .commands = {"plugin:bench|small", "plugin:bench|large", "plugin:bench|cpu", "plugin:bench|report"},
       .plugin = framework::Plugin{"bench", nullptr, bench_command}});
}
