#include "loopback_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>

#include "files.hpp"
#include "vendor_standin/authority.hpp"

namespace test_support {
namespace fs = std::filesystem;

// ---- certificate ----

TestCertificate make_certificate(const fs::path& folder, std::string_view subject_alt_name) {
  TestCertificate made{folder / "cert.pem", folder / "key.pem"};
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=hub-test -addext subjectAltName=" + std::string(subject_alt_name) +
      " -keyout '" + made.private_key.string() + "' -out '" + made.certificate.string() + "' >/dev/null 2>&1";
  // The output of openssl is discarded, so a failure carries no detail beyond this message.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
  return made;
}

const TestCertificate& trusted_test_certificate() {
  // The vendor stand-in's process authority: one CA trusted by the whole process, so these
  // servers and the stand-in's are trusted together.
  static const TestCertificate certificate = [] {
    const auto authority = vendor_standin::process_authority();
    if (!authority) throw std::runtime_error("no test certificate authority: " + authority.error());
    return TestCertificate{authority->get().leaf_certificate, authority->get().leaf_key};
  }();
  return certificate;
}

// ---- HTTPS server ----

TlsTestServer::TlsTestServer() : TlsTestServer(trusted_test_certificate()) {}

TlsTestServer::TlsTestServer(const TestCertificate& certificate) {
  // Called even when a certificate is passed in, so the process authority exists before this
  // server does.
  trusted_test_certificate();
  server_ = std::make_unique<httplib::SSLServer>(certificate.certificate.c_str(), certificate.private_key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server could not load its certificate");
}

void TlsTestServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTPS server could not bind");
  // The thread uses `this`, so the destructor must stop the server and join the thread before the
  // members go.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that is already running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TlsTestServer::serve_stalling(const std::string& path, const std::string& content_type, const std::string& first) {
  server_->Get(path, [this, content_type, first](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(content_type, [this, first](std::size_t offset, httplib::DataSink& sink) {
      // The first call writes `first`. Later calls wait up to 2000 × 5 ms = 10 s for
      // release_stalled(), then return false, which ends the body early.
      if (offset == 0) return sink.write(first.data(), first.size());
      for (int i = 0; i < 2000 && !stalled_released_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    });
  });
}

TlsTestServer::~TlsTestServer() {
  // Releasing the stall first lets a waiting provider return within 5 ms, so stop() and join() do
  // not wait out the ten seconds.
  release_stalled();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TlsTestServer::url(std::string_view path) const {
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

// ---- plain HTTP server ----

PlainTestServer::PlainTestServer() : server_(std::make_unique<httplib::Server>()) {}

void PlainTestServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTP server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PlainTestServer::~PlainTestServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string PlainTestServer::url(std::string_view path) const {
  return "http://localhost:" + std::to_string(port_) + std::string(path);
}

// ---- silent server ----

SilentServer::SilentServer() {
  socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  // With a backlog of 8, the kernel completes client connections that are never accepted, so
  // clients connect and then wait.
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket_, 8) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
  // Port 0 asked for an ephemeral port, and getsockname reads back the port the kernel chose.
  port_ = ntohs(address.sin_port);
}

SilentServer::~SilentServer() { ::close(socket_); }

std::string SilentServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace test_support
