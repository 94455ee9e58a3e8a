// The benchmark page in a window of our framework: calls cross the framework's bridge
// exactly as the hub's page does (JSON text of {cmd, args} out, envelope text back) and are
// answered by a plugin.
#include <cstdio>
#include <string>

#include <framework/acl.hpp>
#include <framework/app.hpp>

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

class PageAssets final : public framework::Assets {
 public:
  PageAssets() : page_(bridge_bench::page_html(kCall, kReport)) {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
    if (path != "/index.html") return std::nullopt;
    return std::vector<std::uint8_t>(page_.begin(), page_.end());
  }
  std::vector<framework::AssetEntry> entries() const override {
    return {{"/index.html", {reinterpret_cast<const std::uint8_t*>(page_.data()), page_.size()}}};
  }
  std::vector<framework::CspHash> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::string page_;
};

std::shared_ptr<const framework::acl::Authority> bench_authority() {
  framework::acl::Resolved resolved;
  framework::acl::ResolvedCommand main_window{framework::acl::ExecutionContext::local(),
                                              {framework::acl::Pattern::parse("main")}, {}, std::nullopt};
  for (const char* key : {"plugin:bench|small", "plugin:bench|large", "plugin:bench|cpu", "plugin:bench|report"})
    resolved.allowed_commands[key] = {main_window};
  return std::make_shared<framework::acl::Authority>(framework::acl::Manifests{}, std::move(resolved));
}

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
  framework::Context context;
  framework::WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "bridge bench (framework)";
  window.width = 450;
  window.height = 850;
  context.config.windows = {window};
  context.assets = std::make_unique<PageAssets>();
  context.authority = bench_authority();
  framework::Builder builder;
  builder.plugin(framework::Plugin{"bench", nullptr, bench_command});
  framework::Error error = builder.run(std::move(context));
  std::fprintf(stderr, "%s\n", error.report().c_str());
  return 1;
}
