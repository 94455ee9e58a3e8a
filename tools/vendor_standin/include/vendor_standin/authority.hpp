// A certificate authority made at run time for the local vendor stand-in: a CA key and
// certificate, and a server certificate for localhost and 127.0.0.1 signed by it. Clients
// trust it through SSL_CERT_FILE naming the CA certificate, never through the machine's store.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace vendor_standin {

// PEM files in one folder.
struct Authority {
  std::filesystem::path ca_certificate;    // what a client trusts (SSL_CERT_FILE)
  std::filesystem::path ca_key;
  std::filesystem::path leaf_certificate;  // DNS:localhost, IP:127.0.0.1, issued by the CA
  std::filesystem::path leaf_key;
};

// Makes a fresh authority in `folder` (created when missing): P-256 keys (files of mode 0600),
// certificates valid from an hour ago for `lifetime`.
std::expected<Authority, std::string> make_authority(const std::filesystem::path& folder,
                                                     std::chrono::hours lifetime = std::chrono::hours(48));

// The authority kept in `folder`: the one made there before, while both its certificates stay
// valid for another day; else a fresh one valid for a year, made in its place.
std::expected<Authority, std::string> kept_authority(const std::filesystem::path& folder);

// The authority of this process: made on first use in a private temporary folder that is
// removed when the process ends, and trusted by this process from then on (SSL_CERT_FILE
// names its CA certificate; SSL_CERT_DIR is unset). Every loopback HTTPS server of the tests
// serves its leaf certificate, so one trust file covers them all. A failure to make it is
// kept and given to every caller.
std::expected<std::reference_wrapper<const Authority>, std::string> process_authority();

}  // namespace vendor_standin
