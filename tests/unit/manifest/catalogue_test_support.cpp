/*
 * Helpers for the catalogue tests that cover scratch folders, file input and output, log capture,
 * test TLS certificates and two loopback servers. A single process-wide log receiver appends each
 * formatted line to a mutex-guarded list, and take_log_lines drains that list and strips each
 * timestamp, so a test discards old lines first and then reads only its own. The trusted
 * certificate is made once per process and installed as the TLS trust file through environment
 * variables before any server starts. TlsTestServer serves HTTPS on a background thread, while
 * SilentServer accepts TCP connections into its backlog but never answers.
 */
#include "catalogue_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <httplib.h>

#include "trace/trace.hpp"

namespace catalogue_test {
namespace fs = std::filesystem;

// ---- folders and files ----

TempFolder::TempFolder() {
  // The name joins the process id with a random number, and create_directory fails if the path
  // already exists. Up to 100 fresh names are tried before giving up.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / ("hub-catalogue-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be created");
}

TempFolder::~TempFolder() {
  // Removal errors are ignored, so destruction never throws.
  std::error_code error;
  fs::remove_all(path_, error);
}

void write_file(const fs::path& path, std::string_view bytes) {
  // Missing parent folders are created and any existing file is truncated. The stream state is
  // checked only after the write.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- log capture ----

namespace {
std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;
}  // namespace

void ensure_log_capture() {
  // The static is initialised once even with concurrent callers. If installation throws, the
  // static stays uninitialised, so the next call tries again.
  static const bool installed = [] {
    auto error = trace::install_receiver(trace::Filter::at(trace::Level::Trace), {.colors = false},
                                         [](std::string_view line) {
                                           std::lock_guard lock(g_log_mutex);
                                           g_log_lines.emplace_back(line);
                                         });
    if (error) throw std::runtime_error("log receiver could not be installed");
    return true;
  }();
  (void)installed;
}

std::vector<std::string> take_log_lines() {
  // Matches a UTC timestamp with microseconds and its trailing space. Removing it leaves lines
  // such as " INFO message".
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  std::vector<std::string> lines;
  {
    std::lock_guard lock(g_log_mutex);
    // Swapping under the lock empties the shared list. Lines logged afterwards are kept for the
    // next take.
    lines.swap(g_log_lines);
  }
  for (auto& line : lines) {
    line = std::regex_replace(line, stamp, "", std::regex_constants::format_first_only);
    while (!line.empty() && line.back() == '\n') line.pop_back();
  }
  return lines;
}

std::vector<std::string> lines_containing(const std::vector<std::string>& lines, std::string_view text) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// ---- certificate ----

TestCertificate make_certificate(const fs::path& folder, std::string_view subject_alt_name) {
  // The command makes a self-signed P-256 certificate valid for two days, with an unencrypted key
  // and the given subject alternative names. Paths are single-quoted so spaces in them survive the
  // shell, and the tool's output is discarded.
  TestCertificate made{folder / "cert.pem", folder / "key.pem"};
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=hub-test -addext subjectAltName=" + std::string(subject_alt_name) +
      " -keyout '" + made.private_key.string() + "' -out '" + made.certificate.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
  return made;
}

const TestCertificate& trusted_test_certificate() {
  // The certificate is made once per process. The folder is a function-local static, so its files
  // remain until the program exits.
  static const TestCertificate certificate = [] {
    static TempFolder folder;
    TestCertificate made = make_certificate(folder.path(), "DNS:localhost,IP:127.0.0.1");
    ::setenv("SSL_CERT_FILE", made.certificate.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    return made;
  }();
  return certificate;
}

// ---- HTTPS server ----

TlsTestServer::TlsTestServer() : TlsTestServer(trusted_test_certificate()) {}

TlsTestServer::TlsTestServer(const TestCertificate& certificate) {
  // This runs for its side effect. The trust variables are set even when the caller supplies its
  // own certificate.
  trusted_test_certificate();
  server_ = std::make_unique<httplib::SSLServer>(certificate.certificate.c_str(), certificate.private_key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server could not load its certificate");
}

void TlsTestServer::start() {
  // The server binds to a free loopback port. A port of zero or less means the bind failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTPS server could not bind");
  // listen_after_bind blocks, so it runs on its own thread. start returns only after the server
  // reports that it is running.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that is already running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsTestServer::~TlsTestServer() {
  // stop has to come before join, because the listening thread returns only once the server stops.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TlsTestServer::url(std::string_view path) const {
  // Uses "localhost", which matches the certificate's DNS name.
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

// ---- silent server ----

SilentServer::SilentServer() {
  // The socket is bound and listening but never accepted on. Connections wait in the backlog of 8
  // and get no TLS reply.
  socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a port, and getsockname reads the chosen port back.
  address.sin_port = 0;
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket_, 8) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

SilentServer::~SilentServer() { ::close(socket_); }

std::string SilentServer::url(std::string_view path) const {
  // An https URL to this address reaches the silent socket, which never completes a TLS handshake.
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace catalogue_test
