/*
 * Creates a throwaway certificate authority for tests: a self-signed P-256 CA certificate and a
 * localhost server certificate signed by it, written as PEM files whose keys only the owner can
 * read. make_authority builds both through issue and writes the four files named by authority_in.
 * kept_authority reuses a folder's files while both certificates stay valid for another day, and
 * regenerates them otherwise. process_authority builds one authority per process in a scratch
 * folder on its first call and points SSL_CERT_FILE at its CA. Every later call returns that same
 * result, whether it succeeded or failed.
 */
#include "vendor_standin/authority.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <system_error>

#include "private_file.hpp"
#include "scratch_folder.hpp"

namespace vendor_standin {
namespace {

namespace fs = std::filesystem;

// Deleters so that unique_ptr frees OpenSSL objects on every early return in issue and in the
// readers and writers.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The text of OpenSSL's most recent error, after `what`.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  // ERR_get_error gives the oldest queued error; ERR_clear_error then drops the rest so that a
  // later message does not carry a stale one.
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

std::expected<Key, std::string> new_p256_key() {
  // EVP_EC_gen returns null on failure and leaves the reason on OpenSSL's error queue for
  // openssl_error.
  Key key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error("cannot make a P-256 key"));
  return key;
}

bool set_random_serial(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // 63 bits with TOP_ANY give a value below 2^63, so the serial stays non-negative and fits in 8
  // bytes.
  return serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Builds an extension from config-style text such as "critical,CA:TRUE"; the context's issuer and
// subject let "hash" and "keyid:always" work out key identifiers. X509_add_ext adds a copy, so the
// local extension is freed either way.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// One extension as its NID and the text value handed to X509V3_EXT_conf_nid.
struct Extension {
  int nid;
  const char* value;
};

// A certificate for `subject_key` named `common_name`, issued by `issuer` (itself when null)
// and signed with `issuer_key`.
std::expected<Cert, std::string> issue(EVP_PKEY* subject_key, const char* common_name, X509* issuer,
                                       EVP_PKEY* issuer_key, std::chrono::hours lifetime,
                                       std::initializer_list<Extension> extensions) {
  Cert cert(X509_new());
  // Version 2 is the zero-based encoding of X.509 v3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get())) {
    return std::unexpected(openssl_error("cannot start a certificate"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer, the issuer name is the certificate's own subject, which makes it self-signed.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  // Validity starts an hour in the past to tolerate a verifier whose clock lags, and ends
  // `lifetime` from now; e.g. 8760 hours adds 31,536,000 seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(std::chrono::seconds(lifetime).count()));
  X509_set_pubkey(cert.get(), subject_key);
  // Extensions see the issuer's certificate, or this one when it is self-issued, so that key
  // identifiers resolve against the signing key.
  X509* issuer_cert = issuer != nullptr ? issuer : cert.get();
  for (const auto& extension : extensions) {
    if (!add_extension(cert.get(), issuer_cert, extension.nid, extension.value)) {
      return std::unexpected(openssl_error(std::string("cannot add the extension ") + OBJ_nid2sn(extension.nid)));
    }
  }
  // X509_sign returns the signature length and zero on failure; it comes last because the
  // signature covers every field set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return std::unexpected(openssl_error("cannot sign a certificate"));
  return cert;
}

std::expected<void, std::string> write_certificate(const fs::path& path, X509* cert) {
  std::unique_ptr<BIO, BioFree> file(BIO_new_file(path.c_str(), "w"));
  if (!file || PEM_write_bio_X509(file.get(), cert) != 1) return std::unexpected(openssl_error("cannot write " + path.string()));
  return {};
}

// A private key goes through memory to a file only its owner can read.
std::expected<void, std::string> write_key(const fs::path& path, EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> memory(BIO_new(BIO_s_mem()));
  if (!memory || PEM_write_bio_PrivateKey(memory.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(openssl_error("cannot write " + path.string()));
  }
  char* data = nullptr;
  // The memory BIO keeps ownership of `data`, which stays valid until `memory` is freed on return,
  // after write_private_file has used it.
  const long size = BIO_get_mem_data(memory.get(), &data);
  return write_private_file(path, std::string_view(data, static_cast<std::size_t>(size)));
}

// The four fixed file names that make_authority writes and kept_authority checks.
Authority authority_in(const fs::path& folder) {
  return {folder / "ca.pem", folder / "ca-key.pem", folder / "localhost.pem", folder / "localhost-key.pem"};
}

// Whether the certificate in `path` can be read and is still valid a day from now.
bool valid_for_another_day(const fs::path& path) {
  std::unique_ptr<BIO, BioFree> file(BIO_new_file(path.c_str(), "r"));
  if (!file) {
    ERR_clear_error();
    return false;
  }
  Cert cert(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
  // Parse errors are cleared so they do not surface in a later openssl_error.
  ERR_clear_error();
  if (!cert) return false;
  // With now plus 86,400 seconds as the reference, X509_cmp_time is positive only when notAfter is
  // later; it is zero for a malformed time, which counts as not valid.
  time_t tomorrow = std::time(nullptr) + 24 * 3600;
  return X509_cmp_time(X509_get0_notAfter(cert.get()), &tomorrow) > 0;
}

std::expected<Authority, std::string> make_and_trust_process_authority() {
  // The static folder is made on the first call and kept for the life of the process.
  static const ScratchFolder folder("vendor-authority");
  if (folder.path().empty()) return std::unexpected("cannot make a temporary folder for the test authority");
  auto made = make_authority(folder.path());
  // The environment changes only once the files exist: SSL_CERT_FILE points OpenSSL's default file
  // lookup at the test CA, and any inherited SSL_CERT_DIR is removed.
  if (!made) return made;
  ::setenv("SSL_CERT_FILE", made->ca_certificate.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  return made;
}

}  // namespace

std::expected<Authority, std::string> make_authority(const fs::path& folder, std::chrono::hours lifetime) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected("cannot make " + folder.string() + ": " + error.message());

  auto ca_key = new_p256_key();
  if (!ca_key) return std::unexpected(ca_key.error());
  auto ca = issue(ca_key->get(), "Solmere Hub Test CA", nullptr, ca_key->get(), lifetime,
                  {{NID_basic_constraints, "critical,CA:TRUE"},
                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                   {NID_subject_key_identifier, "hash"}});
  if (!ca) return std::unexpected(ca.error());

  auto leaf_key = new_p256_key();
  if (!leaf_key) return std::unexpected(leaf_key.error());
  auto leaf = issue(leaf_key->get(), "localhost", ca->get(), ca_key->get(), lifetime,
                    {{NID_basic_constraints, "critical,CA:FALSE"},
                     {NID_key_usage, "critical,digitalSignature"},
                     {NID_ext_key_usage, "serverAuth"},
                     {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                     {NID_subject_key_identifier, "hash"},
                     {NID_authority_key_identifier, "keyid:always"}});
  if (!leaf) return std::unexpected(leaf.error());

  const Authority authority = authority_in(folder);
  // The initializer list runs all four writes before any result is checked, so the first failure
  // is returned even after later files have been written.
  for (const auto& written : {write_certificate(authority.ca_certificate, ca->get()),
                              write_key(authority.ca_key, ca_key->get()),
                              write_certificate(authority.leaf_certificate, leaf->get()),
                              write_key(authority.leaf_key, leaf_key->get())}) {
    if (!written) return std::unexpected(written.error());
  }
  return authority;
}

// Regenerates with a one-year lifetime (8760 hours) when either key file is missing, or when
// either certificate is unreadable or expires within a day.
std::expected<Authority, std::string> kept_authority(const fs::path& folder) {
  const Authority kept = authority_in(folder);
  std::error_code error;
  // The error_code overload returns false on an error, which counts as incomplete; both checks
  // share `error`.
  const bool complete = fs::is_regular_file(kept.ca_key, error) && fs::is_regular_file(kept.leaf_key, error);
  if (complete && valid_for_another_day(kept.ca_certificate) && valid_for_another_day(kept.leaf_certificate)) {
    return kept;
  }
  return make_authority(folder, std::chrono::hours(365 * 24));
}

std::expected<std::reference_wrapper<const Authority>, std::string> process_authority() {
  // A function-local static runs make_and_trust_process_authority once, with thread-safe
  // initialisation, and keeps a failure too, so a failed first attempt is never retried.
  static const std::expected<Authority, std::string> authority = make_and_trust_process_authority();
  if (!authority) return std::unexpected(authority.error());
  // The reference stays valid for the rest of the program because it points into the static.
  return std::cref(*authority);
}

}  // namespace vendor_standin
