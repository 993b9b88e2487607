/*
 * Turns script bytes into policy hash sources and finds the inline scripts of a page with one
 * forward scan, not a full HTML parse. The scan goes from "<" to "<", skips comments, reads the
 * opening tag of a script or style element and then looks for its closing tag. Script text is
 * collected; style text is only stepped over. The returned views point into the caller's text,
 * which must outlive them.
 */
#include "config/tables/csp_sources.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstddef>

namespace orvik::config::tables {

std::string sha256_hash_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL: 4 * 11 + 1
  // = 45 for a 32-byte digest. The returned length, 44, leaves the NUL out.
  unsigned char text[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(text), length) + "'";
}

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether `html` holds `word` (lower case) at `at`, ASCII case ignored.
bool at_word(std::string_view html, std::size_t at, std::string_view word) {
  // The subtraction is unsigned, so `at` must not be past the end of `html`.
  if (html.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(html[at + i]) != word[i]) return false;
  }
  return true;
}

// A tag name ends at white space, "/" or ">" (or the end of the text).
bool tag_name_ends(std::string_view html, std::size_t at) {
  return at >= html.size() || is_space(html[at]) || html[at] == '/' || html[at] == '>';
}

// The position of the first "</name" that closes a raw-text element, from `from`; npos if none.
std::size_t find_close(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t at = html.find("</", from); at != std::string_view::npos;
       at = html.find("</", at + 2)) {
    // The name must also end here, so "</scripts>" does not close a script.
    if (at_word(html, at + 2, name) && tag_name_ends(html, at + 2 + name.size())) return at;
  }
  return std::string_view::npos;
}

struct OpeningTag {
  std::size_t end = std::string_view::npos;  // just after ">"
  bool has_src = false;
};

// Reads the attributes of the tag whose name ends at `at`, up to its ">".
OpeningTag read_attributes(std::string_view html, std::size_t at) {
  OpeningTag tag;
  std::size_t i = at;
  // Each turn moves forward: a stray "=" gives an empty name but is itself consumed below.
  while (i < html.size()) {
    char c = html[i];
    if (c == '>') {
      tag.end = i + 1;
      return tag;
    }
    if (is_space(c) || c == '/') {
      ++i;
      continue;
    }
    std::size_t name_start = i;
    while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' &&
           html[i] != '/') {
      ++i;
    }
    std::string_view name = html.substr(name_start, i - name_start);
    // The length test keeps "srcset" from counting as src.
    if (name.size() == 3 && at_word(html, name_start, "src")) tag.has_src = true;
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      // A quoted value is skipped whole, so the ">" in title="a>b" does not end the tag. An
      // unclosed quote runs to the end of the text and leaves `end` at npos.
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        std::size_t close = html.find(html[i], i + 1);
        i = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return tag;
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    bool script = at_word(html, i + 1, "script") && tag_name_ends(html, i + 7);
    bool style = !script && at_word(html, i + 1, "style") && tag_name_ends(html, i + 6);
    if (!script && !style) {
      ++i;
      continue;
    }
    OpeningTag tag = read_attributes(html, i + (script ? 7 : 6));
    if (tag.end == std::string_view::npos) break;
    // Only the element's own closing tag is looked for, so "<!--" or "<style>" inside a script
    // stays script text.
    std::size_t close = find_close(html, tag.end, script ? "script" : "style");
    // An element that is never closed owns the rest of the page.
    std::size_t content_end = close == std::string_view::npos ? html.size() : close;
    std::string_view content = html.substr(tag.end, content_end - tag.end);
    if (script && !(tag.has_src && content.empty())) scripts.push_back(content);
    if (close == std::string_view::npos) break;
    i = close + 2;
  }
  return scripts;
}

}  // namespace orvik::config::tables
