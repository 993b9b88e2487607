// CA bundles the user picks or the system holds: the PEM scanner, the DER reader and the
// validation of a picked file. A bundle accepted is written out again as PEM that reads back
// to the same certificates.
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "fuzz_target.hpp"
#include "trust/ca_bundle.hpp"

namespace {

namespace trust = orvik::trust;

std::string der_of(const trust::CertificatePtr& certificate) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(certificate.get(), &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

void show_names(const std::vector<trust::CertificatePtr>& certificates) {
  for (const auto& certificate : certificates) {
    (void)trust::certificate_display_name(X509_get_subject_name(certificate.get()));
    (void)trust::certificate_display_name(X509_get_issuer_name(certificate.get()));
  }
}

}  // namespace

ORVIK_FUZZ_TARGET(pem_bundle) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto parsed = trust::parse_ca_bundle_pem(bytes);
  if (parsed) {
    show_names(*parsed);
    const std::string pem = trust::certificates_to_pem(*parsed);
    const auto again = trust::parse_ca_bundle_pem(pem);
    ORVIK_FUZZ_CHECK(again.has_value(), pem);
    ORVIK_FUZZ_CHECK(again->size() == parsed->size());
    for (std::size_t i = 0; i < parsed->size(); ++i) {
      ORVIK_FUZZ_CHECK(der_of((*again)[i]) == der_of((*parsed)[i]));
    }
  }

  if (auto der = trust::parse_der_certificate(bytes)) {
    std::vector<trust::CertificatePtr> one;
    one.push_back(std::move(*der));
    show_names(one);
  }

  const auto picked = trust::validate_ca_bundle_file(bytes);
  if (picked) {
    // What is installed is a bundle that reads, with the count the validation gave.
    ORVIK_FUZZ_CHECK(!picked->pem.empty() && picked->pem.back() == '\n');
    const auto installed = trust::parse_ca_bundle_pem(picked->pem);
    ORVIK_FUZZ_CHECK(installed.has_value(), installed.error());
    ORVIK_FUZZ_CHECK(installed->size() == picked->certificate_count);
  }
  return 0;
}
