/*
 * Turns the bytes of a picked file into a PEM text ready to install, and turns X.509 names into
 * readable text. A PEM text is first cut into labelled blocks; the certificate blocks are
 * base64-decoded and handed to OpenSSL, and input that yields no valid bundle is tried once as a
 * bare DER certificate. The accepted text is then hashed and scanned a second time for entries
 * that make poor anchors, which produce a warning but never a refusal. Nothing is shared between
 * calls; OpenSSL objects live in owning pointers or are freed where they were obtained.
 */
#include "trust/ca_bundle.hpp"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "trust/unicode_text.hpp"

namespace orvik::trust {

namespace {

using Failure = tl::unexpected<std::string>;

constexpr std::size_t kMaxDisplayNameChars = 120;
// Findings past this number are still counted, but only summed up in a closing line.
constexpr std::size_t kMaxChainFindingsShown = 3;
constexpr std::size_t kPemLineLength = 64;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// One "-----BEGIN <label>-----" ... "-----END <label>-----" block of a PEM text.
struct PemBlock {
  std::string label;
  std::string base64;     // the body lines, white space removed
  bool complete = false;  // closed by its own end line
};

// Dropping the trailing '\r' lets files with CRLF line ends match the markers.
std::string_view trim_ascii(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// Returns the text between `kind` and the closing dashes: "-----BEGIN CERTIFICATE-----" has 27
// characters, less 11 for the kind and 5 for the dashes, which leaves the 11 of "CERTIFICATE". The
// size test keeps that subtraction from wrapping.
std::optional<std::string_view> marker_label(std::string_view line, std::string_view kind) {
  if (!line.starts_with(kind) || !line.ends_with("-----") || line.size() < kind.size() + 5) {
    return std::nullopt;
  }
  return line.substr(kind.size(), line.size() - kind.size() - 5);
}

// A single pass over the lines, where `open` points at the block being filled or is null between
// blocks. A block still open at the end of the text stays in the result with `complete` false, so
// callers can tell it from a closed one.
std::vector<PemBlock> scan_pem(std::string_view text) {
  std::vector<PemBlock> blocks;
  PemBlock* open = nullptr;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_ascii(text.substr(start, end - start));
    // On a last line without '\n' this goes past the size, which ends the loop.
    start = end + 1;
    if (open == nullptr) {
      if (auto label = marker_label(line, "-----BEGIN ")) {
        blocks.push_back(PemBlock{std::string(*label), {}, false});
        open = &blocks.back();
      }
      continue;
    }
    if (auto label = marker_label(line, "-----END ")) {
      // An end line with another label still closes the block, but leaves it incomplete.
      open->complete = *label == open->label;
      open = nullptr;
      continue;
    }
    if (auto label = marker_label(line, "-----BEGIN ")) {
      // A block that never ended; this line opens the next one.
      blocks.push_back(PemBlock{std::string(*label), {}, false});
      // Must be set again after every push_back, which may move the blocks and leave the old
      // pointer dangling.
      open = &blocks.back();
      continue;
    }
    for (char c : line) {
      if (c != ' ' && c != '\t' && c != '\r') open->base64 += c;
    }
  }
  return blocks;
}

// An unclosed block and undecodable base64 both give nullopt; the caller decides whether that is
// an error or a skip.
std::optional<std::string> block_der(const PemBlock& block) {
  if (!block.complete) return std::nullopt;
  auto der = base::base64_decode(block.base64);
  if (!der) return std::nullopt;
  return std::move(*der);
}

std::string fingerprint(std::string_view bytes) {
  auto digest = base::sha256_raw(bytes);
  std::string out;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i != 0) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

std::string der_to_pem(std::string_view der) {
  std::string b64 = base::base64_encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // The last line may be shorter, since append stops at the end of the string: 100 characters give
  // lines of 64 and 36.
  for (std::size_t i = 0; i < b64.size(); i += kPemLineLength) {
    out.append(b64, i, kPemLineLength);
    out += '\n';
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

// ---- chain analysis ----

std::string name_der(const X509_NAME* name) {
  // With a null buffer OpenSSL allocates the output itself, so it has to be released with
  // OPENSSL_free after the copy.
  unsigned char* buf = nullptr;
  int n = i2d_X509_NAME(name, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

bool is_ca(X509* certificate) {
  int index = -1, count = 0, found = -1;
  // Passing the last hit back in resumes the search after it; -1 starts from the first extension.
  while ((index = X509_get_ext_by_NID(certificate, NID_basic_constraints, index)) >= 0) {
    ++count;
    found = index;
  }
  // No basic constraints means not a CA, and so does a repeated extension, as it would be
  // ambiguous which one holds.
  if (count != 1) return false;
  auto* constraints =
      static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(X509_get_ext(certificate, found)));
  if (constraints == nullptr) return false;
  bool ca = constraints->ca != 0;
  BASIC_CONSTRAINTS_free(constraints);
  return ca;
}

// Unlike parse_ca_bundle_pem, skips blocks it cannot read instead of failing. Works in two passes:
// the subjects of all CAs are gathered first, so an issuer is found even when it comes later in
// the file.
std::optional<std::string> chain_warning(std::string_view pem) {
  std::vector<CertificatePtr> certificates;
  std::size_t taken = 0;
  for (const auto& block : scan_pem(pem)) {
    if (block.label != "CERTIFICATE") continue;
    // Counts blocks, readable or not, so the work is bounded whatever they hold.
    if (++taken > kMaxCaBundleCertificates) break;
    auto der = block_der(block);
    if (!der) continue;
    if (auto c = parse_der_certificate(*der)) certificates.push_back(std::move(*c));
  }

  struct Entry {
    // Borrowed from `certificates`, which outlives the entries.
    X509* certificate;
    std::string subject, issuer;
    bool ca;
  };
  std::vector<Entry> entries;
  std::unordered_set<std::string> ca_subjects;
  for (const auto& c : certificates) {
    Entry e{c.get(), name_der(X509_get_subject_name(c.get())),
            name_der(X509_get_issuer_name(c.get())), is_ca(c.get())};
    if (e.ca) ca_subjects.insert(e.subject);
    entries.push_back(std::move(e));
  }

  std::vector<std::string> lines;
  std::unordered_set<std::string> reported;
  std::size_t findings = 0;
  for (const auto& e : entries) {
    bool server = !e.ca;
    // Equal subject and issuer marks a root, which needs no issuer in the file. The match is on
    // the encoded names only; no signature is checked here.
    bool missing_issuer = e.ca && e.subject != e.issuer && !ca_subjects.contains(e.issuer);
    if (!server && !missing_issuer) continue;
    // Certificates sharing a subject are reported and counted once.
    if (!reported.insert(e.subject).second) continue;
    if (++findings > kMaxChainFindingsShown) continue;
    std::string subject = certificate_display_name(X509_get_subject_name(e.certificate));
    if (server) {
      lines.push_back(fmt::format(
          "«{}» è il certificato di un server, non una CA: non può fare da ancora.", subject));
    } else {
      lines.push_back(fmt::format("«{}» è firmata da «{}», che non è presente nel file.", subject,
                                  certificate_display_name(X509_get_issuer_name(e.certificate))));
    }
  }
  if (findings == 0) return std::nullopt;
  // With 5 findings, three lines are shown and this one says 2 more.
  if (findings > kMaxChainFindingsShown) {
    lines.push_back(fmt::format("Altri {} certificati hanno lo stesso problema.",
                                findings - kMaxChainFindingsShown));
  }
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// ---- display names ----

bool is_text_type(int type) {
  // Types outside this list are shown by one_line_name as '#' and hex instead of being converted
  // to UTF-8.
  constexpr int kTextTypes[] = {
      V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, V_ASN1_IA5STRING,     V_ASN1_T61STRING,
      V_ASN1_BMPSTRING,  V_ASN1_UNIVERSALSTRING, V_ASN1_NUMERICSTRING, V_ASN1_VISIBLESTRING};
  return std::find(std::begin(kTextTypes), std::end(kTextTypes), type) != std::end(kTextTypes);
}

// The view borrows the string's memory and takes its explicit length, so embedded zero bytes are
// kept.
std::string_view asn1_bytes(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
          static_cast<std::size_t>(ASN1_STRING_length(s))};
}

// Text in another encoding, such as BMPString, gives nullopt, which sends certificate_display_name
// to one_line_name, where the conversion is done.
std::optional<std::string> plain_common_name(const X509_NAME* name) {
  int n = X509_NAME_entry_count(name);
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    int type = ASN1_STRING_type(data);
    bool plain = type == V_ASN1_UTF8STRING || type == V_ASN1_NUMERICSTRING ||
                 type == V_ASN1_PRINTABLESTRING || type == V_ASN1_IA5STRING;
    std::string_view bytes = asn1_bytes(data);
    if (plain && base::is_valid_utf8(bytes)) return std::string(bytes);
    return std::nullopt;  // only the first commonName counts
  }
  return std::nullopt;
}

std::optional<std::string> one_line_name(const X509_NAME* name) {
  std::string out;
  int previous_set = -1;
  int n = X509_NAME_entry_count(name);
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    int nid = OBJ_obj2nid(object);
    std::string key;
    if (nid != NID_undef) {
      key = OBJ_nid2sn(nid);
    } else {
      char buf[128];
      // The final 1 asks for the dotted number, for attributes OpenSSL has no short name for.
      if (OBJ_obj2txt(buf, sizeof buf, object, 1) <= 0) return std::nullopt;
      key = buf;
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    std::string value;
    if (is_text_type(ASN1_STRING_type(data))) {
      unsigned char* utf8 = nullptr;
      int len = ASN1_STRING_to_UTF8(&utf8, data);
      if (len < 0) return std::nullopt;
      value.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
      OPENSSL_free(utf8);
    } else {
      value = "#" + base::hex_encode(asn1_bytes(data));
    }
    int set = X509_NAME_ENTRY_set(entry);
    // Entries with the same set number belong to one multi-valued component and are joined by " +
    // ", as in "C=IT, O=Acme + OU=Web".
    if (i != 0) out += set == previous_set ? " + " : ", ";
    previous_set = set;
    out += key + "=" + value;
  }
  return out;
}

}  // namespace

// Defined here so that the header needs only a forward declaration of the OpenSSL type.
void CertificateFree::operator()(x509_st* certificate) const { X509_free(certificate); }

std::optional<CertificatePtr> parse_der_certificate(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* start = p;
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  if (certificate == nullptr) return std::nullopt;
  // Owned before the length check, so the early return below frees it.
  CertificatePtr owned(certificate);
  // d2i_X509 moves `p` past what it read; any distance short of the full size means trailing
  // bytes.
  if (static_cast<std::size_t>(p - start) != bytes.size()) return std::nullopt;
  return owned;
}

// Strict: the first unreadable certificate block rejects the whole bundle.
tl::expected<std::vector<CertificatePtr>, std::string> parse_ca_bundle_pem(std::string_view bytes) {
  std::vector<CertificatePtr> certificates;
  for (const auto& block : scan_pem(bytes)) {
    if (block.label != "CERTIFICATE") continue;
    auto der = block_der(block);
    if (!der) return Failure("Bundle PEM non valido: builder error: invalid certificate encoding");
    auto certificate = parse_der_certificate(*der);
    if (!certificate) return Failure("Bundle PEM non valido: builder error: invalid certificate");
    certificates.push_back(std::move(*certificate));
  }
  if (certificates.empty()) return Failure("Il file non contiene certificati X.509");
  if (certificates.size() > kMaxCaBundleCertificates) {
    return Failure(fmt::format("Il bundle contiene troppi certificati (massimo {})",
                               kMaxCaBundleCertificates));
  }
  return certificates;
}

tl::expected<ValidatedCaBundle, std::string> validate_ca_bundle_file(std::string_view bytes) {
  if (bytes.empty()) return Failure("Il file selezionato è vuoto");
  if (bytes.size() > kMaxCaBundleBytes) return Failure("Il bundle CA supera il limite di 2 MB");
  // With the mark left in place, a BEGIN marker on the first line would not be recognised.
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  // Invalid UTF-8 cannot hide this ASCII marker, so the bytes are searched as they are.
  if (bytes.find("PRIVATE KEY-----") != std::string_view::npos) {
    // The search matches the end of the label, so "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY"
    // are refused too.
    return Failure("Il file contiene una chiave privata. Seleziona solo certificati CA pubblici.");
  }
  ValidatedCaBundle bundle;
  auto parsed = parse_ca_bundle_pem(bytes);
  if (parsed) {
    bundle.pem = std::string(bytes);
    // back() is valid because a successful parse implies at least one block, hence a non-empty
    // text.
    if (bundle.pem.back() != '\n') bundle.pem += '\n';
    bundle.certificate_count = parsed->size();
  } else {
    // When the DER attempt fails as well, the user sees the PEM error.
    if (!parse_der_certificate(bytes)) return Failure(std::move(parsed.error()));
    bundle.pem = der_to_pem(bytes);
    bundle.certificate_count = 1;
  }
  // Taken over the stored text, so it can differ from the digest of the picked file when a mark
  // was removed, a line feed added or DER converted.
  bundle.sha256 = fingerprint(bundle.pem);
  bundle.chain_warning = chain_warning(bundle.pem);
  return bundle;
}

std::string certificate_display_name(const X509_name_st* name) {
  std::optional<std::string> text = plain_common_name(name);
  if (!text) text = one_line_name(name);
  if (!text) return "<X509Error: Invalid X.509 name>";
  std::string joined;
  for (auto piece : split_unicode_whitespace(*text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return std::string(truncate_scalars(joined, kMaxDisplayNameChars));
}

std::string certificates_to_pem(const std::vector<CertificatePtr>& certificates) {
  std::string out;
  for (const auto& c : certificates) {
    unsigned char* der = nullptr;
    int n = i2d_X509(c.get(), &der);
    // A certificate that cannot be encoded is left out, so the text may hold fewer than were
    // passed in.
    if (n <= 0) continue;
    out += der_to_pem({reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)});
    OPENSSL_free(der);
  }
  return out;
}

}  // namespace orvik::trust
