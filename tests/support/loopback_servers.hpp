// Loopback servers for tests of HTTPS clients: an HTTPS server with a certificate made for the
// test run, a plain HTTP server (which an HTTPS-only client must never reach), and a port
// that accepts connections and never answers.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
class SSLServer;
}  // namespace httplib

namespace test_support {

// The certificate for "localhost" and 127.0.0.1 of the process's test certificate authority
// (vendor_standin::process_authority), which this process trusts through SSL_CERT_FILE.
struct TestCertificate {
  std::filesystem::path certificate;
  std::filesystem::path private_key;
};
const TestCertificate& trusted_test_certificate();
// Makes a self-signed certificate with the given subjectAltName (e.g. "DNS:other.example")
// in `folder`, without trusting it.
TestCertificate make_certificate(const std::filesystem::path& folder, std::string_view subject_alt_name);

// An HTTPS server on 127.0.0.1 with an ephemeral port, serving on a thread of its own.
// Register handlers through server() before start().
class TlsTestServer {
 public:
  TlsTestServer();  // with the trusted test certificate
  explicit TlsTestServer(const TestCertificate& certificate);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  httplib::SSLServer& server() { return *server_; }
  // Answers GET `path` with `first` and then sends nothing more until release_stalled() or
  // the server's end (ten seconds at most), so that a client runs into its time limit in the
  // middle of the body. Before start().
  void serve_stalling(const std::string& path, const std::string& content_type, const std::string& first);
  void release_stalled() { stalled_released_ = true; }
  void start();
  int port() const { return port_; }
  // "https://localhost:<port><path>".
  std::string url(std::string_view path) const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stalled_released_{false};
};

// A plain HTTP server on 127.0.0.1 with an ephemeral port, serving on a thread of its own.
class PlainTestServer {
 public:
  PlainTestServer();
  ~PlainTestServer();
  PlainTestServer(const PlainTestServer&) = delete;
  PlainTestServer& operator=(const PlainTestServer&) = delete;

  httplib::Server& server() { return *server_; }
  void start();
  // "http://localhost:<port><path>".
  std::string url(std::string_view path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that accepts connections into its backlog and never answers.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string url(std::string_view path) const;

 private:
  int socket_ = -1;
  int port_ = 0;
};

}  // namespace test_support
