// A tiny program on the framework, used to test the bridge itself: a page served from an
// in-memory table and a "probe" plugin whose commands echo their arguments and stream
// numbered messages over a progress channel.
#include <cstdio>
#include <string>

#include <framework/acl.hpp>
#include <framework/app.hpp>
#include <framework/command_args.hpp>
#include <framework/runtime.hpp>

namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><head><title>probe</title></head><body><p>probe page</p></body></html>";

class ProbeAssets final : public framework::Assets {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
    if (path != "/index.html") return std::nullopt;
    return std::vector<std::uint8_t>(kPage.begin(), kPage.end());
  }
  std::vector<framework::AssetEntry> entries() const override {
    return {{"/index.html", {reinterpret_cast<const std::uint8_t*>(kPage.data()), kPage.size()}}};
  }
  std::vector<framework::CspHash> csp_hashes(std::string_view) const override { return {}; }
};

std::shared_ptr<const framework::acl::Authority> probe_authority() {
  framework::acl::Resolved resolved;
  framework::acl::ResolvedCommand main_window{framework::acl::ExecutionContext::local(),
                                              {framework::acl::Pattern::parse("main")}, {}, std::nullopt};
  for (const char* key : {"plugin:probe|echo", "plugin:probe|count", "plugin:probe|drop", "plugin:probe|bytes"})
    resolved.allowed_commands[key] = {main_window};
  return std::make_shared<framework::acl::Authority>(framework::acl::Manifests{}, std::move(resolved));
}

// count: sends {"n": i} for i in 0..count-1 from a task, releases the channel, then answers
// with the count.
void count_messages(framework::Request request) {
  auto channel = framework::args::channel_arg(request, "progressChannel");
  if (auto* error = std::get_if<framework::args::ArgError>(&channel)) {
    request.responder.reject(error->message);
    return;
  }
  int count = request.args.value("count", 0);
  framework::runtime::Runtime::get().spawn(
      [channel = std::get<framework::Channel>(std::move(channel)), responder = request.responder, count]() mutable {
        for (int i = 0; i < count; ++i) channel.send({{"n", i}});
        { auto released = std::move(channel); }
        responder.resolve(count);
      });
}

bool probe_command(framework::AppHandle&, std::string_view command, framework::Request& request) {
  if (command == "echo") {
    request.responder.resolve(request.args);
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
  return false;  // "drop" is granted but unknown to the plugin
}

}  // namespace

int main() {
  framework::Context context;
  framework::WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "probe";
  window.width = 300;
  window.height = 200;
  context.config.windows = {window};
  context.assets = std::make_unique<ProbeAssets>();
  context.authority = probe_authority();
  framework::Builder builder;
  builder.plugin(framework::Plugin{"probe", nullptr, probe_command});
  framework::Error error = builder.run(std::move(context));
  std::fprintf(stderr, "%s\n", error.report().c_str());
  return 1;
}
