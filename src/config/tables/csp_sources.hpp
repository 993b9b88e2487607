#pragma once
// The script hash sources the content-security policy of a page is extended with: the digest of
// every script file, and of every inline script element of an HTML page. Computed when the
// program is built (the asset packer) and kept in the compiled asset tables.
#include <string>
#include <string_view>
#include <vector>

namespace orvik::config::tables {

// "'sha256-" + the standard Base64 of the SHA-256 digest of `bytes` + "'": 53 characters.
std::string sha256_hash_source(std::string_view bytes);

// The text of each inline script element of an HTML page, between its opening and its closing
// tag exactly as written, in document order. An element with a src attribute and no content is
// not inline and gives nothing. Comments and the raw text of style elements are skipped; tag and
// attribute names are matched without regard to ASCII case.
std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace orvik::config::tables
