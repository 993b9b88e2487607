#pragma once
// Whether a file of CA certificates may be trusted, and the form in which it is installed: the
// PEM bundle parser that every candidate bundle goes through, the validation of a bundle the user
// picks, and the names by which certificates are shown.
#include <tl/expected.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;
struct X509_name_st;

namespace orvik::trust {

inline constexpr std::size_t kMaxCaBundleBytes = 2097152;
inline constexpr std::size_t kMaxCaBundleCertificates = 512;

struct CertificateFree {
  void operator()(x509_st* certificate) const;
};
using CertificatePtr = std::unique_ptr<x509_st, CertificateFree>;

struct ValidatedCaBundle {
  std::string pem;  // the bundle as installed, always ending in a line feed
  std::size_t certificate_count = 0;
  std::string sha256;  // of `pem`: "AB:CD:..." (32 upper-case pairs)
  std::optional<std::string> chain_warning;
};

// The certificates of every "CERTIFICATE" block, in file order (other blocks and text between
// blocks are ignored): 1 to 512 of them, or an Italian error text.
tl::expected<std::vector<CertificatePtr>, std::string> parse_ca_bundle_pem(std::string_view bytes);

// Exactly one DER-encoded certificate, nothing after it.
std::optional<CertificatePtr> parse_der_certificate(std::string_view bytes);

// Validation of a file the user picked (its whole content): size, no private key, a PEM bundle
// or one DER certificate, with a warning about certificates that cannot be trust anchors.
tl::expected<ValidatedCaBundle, std::string> validate_ca_bundle_file(std::string_view bytes);

// The first commonName when it is plain text, else the whole name on one line ("C=IT, O=Acme"),
// white space runs turned into single spaces, at most 120 characters.
std::string certificate_display_name(const X509_name_st* name);

// The certificates as one PEM text, in order.
std::string certificates_to_pem(const std::vector<CertificatePtr>& certificates);

}  // namespace orvik::trust
