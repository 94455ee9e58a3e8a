// Helpers shared by the catalogue, detection and order tests: throw-away folders, files, a
// log receiver that keeps the lines, and a loopback HTTPS server with a certificate made for
// the test run.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace catalogue_test {

// A fresh folder below the system's temporary folder, removed with its contents at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the bytes, creating the parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// Installs (once per process) a receiver that lets every level through and keeps the lines
// without colours.
void ensure_log_capture();
// The lines written since the last call, without their timestamps and line breaks.
std::vector<std::string> take_log_lines();
// The lines that contain `text`.
std::vector<std::string> lines_containing(const std::vector<std::string>& lines, std::string_view text);

// A self-signed certificate for "localhost" and 127.0.0.1, made once per process with the
// openssl command, and trusted by this process through SSL_CERT_FILE.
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
  void start();
  int port() const { return port_; }
  // "https://localhost:<port><path>".
  std::string url(std::string_view path) const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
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

}  // namespace catalogue_test
