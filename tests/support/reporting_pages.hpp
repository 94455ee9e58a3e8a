// A plain HTTP server on 127.0.0.1 for pages loaded into the real window that tell the test
// what they saw: it serves the given pages and keeps the body of every POST to /report.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class ReportingPages {
 public:
  // A page's HTML, made on each request; it may use the server's addresses.
  using Page = std::function<std::string(const ReportingPages&)>;

  explicit ReportingPages(const std::map<std::string, Page>& pages) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    for (const auto& [path, page] : pages) {
      server_.Get(path, [this, page](const httplib::Request&, httplib::Response& response) {
        response.set_content(page(*this), "text/html");
      });
    }
    server_.Post("/report", [this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      reports_.push_back(request.body);
    });
    // Bound already: connections wait in the backlog until the loop accepts them.
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ReportingPages() {
    server_.stop();
    serving_.join();
  }
  ReportingPages(const ReportingPages&) = delete;
  ReportingPages& operator=(const ReportingPages&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
  mutable std::mutex mutex_;
  std::vector<std::string> reports_;
};

}  // namespace test_support
