// The script hash sources: their text, and which parts of a page are inline scripts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/tables/csp_sources.hpp"

namespace orvik::config::tables {
namespace {

// Pins the two halves of allowing inline scripts by hash: the exact source text for given bytes,
// and the exact bytes that inline_scripts picks from a page. Both must be exact, since a single
// differing space gives another hash.
TEST(CspSourcesTest, HashSourceIsQuotedSha256InStandardBase64) {
  EXPECT_EQ(sha256_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(sha256_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // 32 digest bytes make 44 Base64 characters; "sha256-" adds 7 and the quotes 2, which gives 53.
  EXPECT_EQ(sha256_hash_source("x").size(), 53u);
}

struct Case {
  const char* name;
  std::string html;
  // An empty list means no script was found, while {""} means one script with empty text, as in
  // the data-src case.
  std::vector<std::string> scripts;
};

TEST(CspSourcesTest, InlineScriptsAreTheTextBetweenTheTagsInDocumentOrder) {
  // A src attribute drops a script only when its text is empty; an unclosed script runs to the
  // end.
  const std::vector<Case> cases = {
      {"plain", "<script>a()</script><p>x</p><script>\n b() \n</script>", {"a()", "\n b() \n"}},
      {"src without content", "<script src=\"/x.js\"></script><script>c</script>", {"c"}},
      {"src in other case", "<script SRC='/x.js'></script>", {}},
      {"src with content stays",
       "<script src=/x.js>ignored by browsers</script>",
       {"ignored by browsers"}},
      {"data-src is not src", "<script data-src=\"x\"></script>", {""}},
      {"upper-case tags", "<SCRIPT type=module>m</Script >", {"m"}},
      {"attribute with >", "<script data-x=\"a>b\">q</script>", {"q"}},
      {"comment", "<!-- <script>no</script> --><script>yes</script>", {"yes"}},
      {"style text",
       "<style>p::after{content:\"<script>no</script>\"}</style><script>y</script>",
       {"y"}},
      {"not a script tag", "<scripts>no</scripts><noscript>n</noscript>", {}},
      {"close tag inside a string",
       "<script>let s = '</scr' + 'ipt>';</script>",
       {"let s = '</scr' + 'ipt>';"}},
      {"unclosed", "<script>tail", {"tail"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Copied into strings to compare with the expected vector.
    for (std::string_view script : inline_scripts(c.html)) got.emplace_back(script);
    EXPECT_EQ(got, c.scripts) << c.name;
  }
}

}  // namespace
}  // namespace orvik::config::tables
