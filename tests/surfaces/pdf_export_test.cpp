/*
 * Checks the Tiptap to PDF export at three depths. First, single blocks are rendered into a
 * PdfDocument and the resulting elements are compared, so a wrong size, mark or bullet shows up
 * without reading a PDF. Then whole files are written to disk and read back with pdfinfo, pdffonts
 * and pdftotext, which must be on the path. Last, generate_pdf is invoked through a command
 * harness to pin down its answer and its error texts.
 */
#include "surfaces/pdf_export.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/json_text.hpp"
#include "base/json.hpp"
#include "command_harness.hpp"
#include "commands/command_table.hpp"
#include "surfaces/inter_fonts.hpp"
#include "surfaces/surfaces_rows.hpp"

namespace orvik::surfaces {
namespace {

using base::Json;
namespace fs = std::filesystem;

using test_support::parse;

// The order of the faces is regular, bold, italic, bold italic.
PdfDocument family() {
  return PdfDocument({PdfFace::load(inter_regular()).value(), PdfFace::load(inter_bold()).value(),
                      PdfFace::load(inter_italic()).value(),
                      PdfFace::load(inter_bold_italic()).value()});
}

// Takes the JSON text of a content array, wraps it in a doc node and renders each top-level node
// into one PdfDocument, so the result holds the elements of all the blocks in document order.
std::vector<PdfElement> blocks(const std::string& content) {
  auto doc = read_tiptap_document(parse(R"({"type":"doc","content":)" + content + "}"));
  EXPECT_TRUE(doc) << doc.error();
  PdfDocument pdf = family();
  for (const auto& node : doc->content) render_tiptap_block(pdf, node);
  return pdf.elements();
}

// No size, bold, italic, colour or padding is set here, which is how a test says that a block adds
// no style of its own.
PdfElement body(std::string text) { return {std::move(text), {}, std::nullopt}; }
PdfElement styled(std::string text, double size, bool bold, bool italic) {
  return {std::move(text), {size, bold, italic, std::nullopt}, std::nullopt};
}
const PdfElement kEmpty{};

// A text node, optionally with marks.
std::string t(const std::string& text, const std::string& marks = "") {
  // The text goes into the JSON unescaped, so a caller writes JSON escapes itself: t("l1\\nl2")
  // puts a backslash and an n into the JSON, and parsing turns them into a line feed. The marks
  // argument is a complete JSON array.
  return R"({"type":"text","text":")" + text + "\"" +
         (marks.empty() ? "" : R"(,"marks":)" + marks) + "}";
}

// Blocks differ in what they do with nothing to show: an empty paragraph or list item adds no
// element, while an empty heading, code block or blockquote still adds one with its style. A code
// block takes the text of its direct children, so "deep", one level further down, is left out. A
// nested bullet list collapses into a single bullet with its items joined by a space, "n1 n2".
TEST(PdfExport, EachBlockTypeGivesItsParagraphs) {
  const std::string hb = R"({"type":"hardBreak"})";
  std::string rule;
  for (int i = 0; i < 50; ++i) rule += "\u2500";
  struct Case {
    std::string content;
    // The whole expected list in order, so a surplus element fails the case just as a missing one
    // does.
    std::vector<PdfElement> elements;
  };
  // Ordered lists count items from 1 and ignore the start attribute: with start 5 the first item
  // gives "1. a" and "1. a2", one line per paragraph under the same number. The empty second item
  // prints nothing but uses up number 2, hence "3. c". Heading levels that are not non-negative
  // integers ("2" as a string, -1, 3.0) fall back to size 24, as a missing level does, while 0 and
  // 6 give size 10. Joining "a " and "b" with a space leaves two spaces.
  const std::vector<Case> cases = {
      // Runs of a paragraph are joined as they are; their marks are not applied.
      {R"([{"type":"paragraph","content":[)" + t("a", R"([{"type":"bold"}])") + "," + hb + "," +
           t("b") + "]}]",
       {body("ab")}},
      {R"([{"type":"paragraph","content":[)" + hb + "]}]", {}},
      {R"([{"type":"paragraph"}])", {}},
      // A paragraph with its own text takes its own marks.
      {R"([{"type":"paragraph","text":"x","marks":[{"type":"bold"},{"type":"italic"}]}])",
       {{"x", {std::nullopt, true, true, std::nullopt}, std::nullopt}}},
      {R"([{"type":"paragraph","text":"x","marks":[{"type":"code"},{"type":"strike"}]}])",
       {{"x", {10.0, false, false, std::nullopt}, std::nullopt}}},
      // Headings: runs joined with spaces, size by level, even when empty.
      {R"([{"type":"heading","content":[)" + t("a ") + "," + t("b") + "]}]",
       {styled("a  b", 24, true, false)}},
      {R"([{"type":"heading","attrs":{"level":2}},{"type":"heading","attrs":{"level":6}},
           {"type":"heading","attrs":{"level":0}},{"type":"heading","attrs":{"level":"2"}},
           {"type":"heading","attrs":{"level":-1}},{"type":"heading","attrs":{"level":3.0}},
           {"type":"heading","attrs":{"level":5}}])",
       {styled("", 20, true, false), styled("", 10, true, false), styled("", 10, true, false),
        styled("", 24, true, false), styled("", 24, true, false), styled("", 24, true, false),
        styled("", 12, true, false)}},
      {R"([{"type":"codeBlock","content":[)" + t("l1\\nl2") + R"(,{"type":"x","content":[)" +
           t("deep") + "]}]},{\"type\":\"codeBlock\"}]",
       {{"l1\nl2", {10.0, false, false, Rgb{50, 50, 50}}, Padding{5, 5, 5, 5}},
        {"", {10.0, false, false, Rgb{50, 50, 50}}, Padding{5, 5, 5, 5}}}},
      {R"([{"type":"bulletList","content":[{"type":"listItem","content":[
           {"type":"paragraph","content":[)" +
           t("one") + R"(]},
           {"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[)" +
           t("n1") + R"(]}]},{"type":"listItem","content":[{"type":"paragraph","content":[)" +
           t("n2") + R"(]}]}]}]}]}])",
       {body("\u2022 one"), body("\u2022 n1 n2")}},
      {R"([{"type":"orderedList","attrs":{"start":5},"content":[
           {"type":"listItem","content":[{"type":"paragraph","content":[)" +
           t("a") + R"(]},
                                          {"type":"paragraph","content":[)" +
           t("a2") + R"(]}]},
           {"type":"listItem"},
           {"type":"listItem","content":[{"type":"paragraph","content":[)" +
           t("c") + "]}]}]}]",
       {body("1. a"), body("1. a2"), body("3. c")}},
      {R"([{"type":"blockquote","content":[{"type":"paragraph","content":[)" + t("q") +
           R"(]},{"type":"paragraph"}]},{"type":"blockquote"}])",
       {{"q", {12.0, false, true, Rgb{100, 100, 100}}, Padding{0, 0, 0, 20}},
        {"", {12.0, false, true, Rgb{100, 100, 100}}, Padding{0, 0, 0, 20}}}},
      {R"([{"type":"table","content":[{"type":"tableRow","content":[
           {"type":"tableHeader","content":[{"type":"paragraph","content":[)" +
           t("h1") + R"(]}]},
           {"type":"tableCell","content":[{"type":"paragraph","content":[)" +
           t("h2") + R"(]}]}]},
           {"type":"tableRow"},{"type":"tableRow","content":[]}]},{"type":"table"}])",
       {body("h1 | h2"), body(""), kEmpty}},
      {R"([{"type":"horizontalRule"}])", {kEmpty, body(rule), kEmpty}},
      // Unknown types give what their children give.
      {R"([)" + t("top") + R"(,{"type":"listItem","content":[{"type":"paragraph","content":[)" +
           t("li") + R"(]}]},{"type":"taskList"}])",
       {body("li")}},
  };
  for (const auto& c : cases) EXPECT_EQ(blocks(c.content), c.elements) << c.content;
}

// Holds the bytes in a file for as long as the object lives, because the tools take a path. The
// destructor also runs when a failed ASSERT leaves the test early.
struct TempFile {
  fs::path path;
  explicit TempFile(const std::string& bytes) {
    // A writable array, since mkstemp replaces the X characters in place with the name it chose.
    char name[] = "/tmp/orvik-pdf-XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    path = name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a tool opens it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~TempFile() { fs::remove(path); }
};

// Returns what the command writes to standard output. Its exit status is dropped, so a tool that
// is not installed shows up as empty text and failing searches in the caller.
std::string run_tool(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(PdfExport, WritesA4PagesWithTheFourFacesEmbedded) {
  auto empty = render_tiptap_pdf(parse(R"({"type":"doc","content":[]})"));
  ASSERT_TRUE(empty) << empty.error();
  {
    TempFile file(*empty);
    const std::string info = run_tool("pdfinfo " + file.path.string());
    EXPECT_NE(info.find("Title:           Document Export"), std::string::npos) << info;
    // The line break after the 1 keeps a count such as 10 from matching.
    EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
    // 210 x 297 mm at 72 points to the inch: 210 / 25.4 * 72 = 595.276.
    EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info;
    const std::string fonts = run_tool("pdffonts " + file.path.string());
    // The space after "Inter-Bold" keeps it from matching the Inter-BoldItalic row. The document
    // has no text, so the faces must be listed even when nothing uses them.
    for (const char* face : {"Inter-Regular", "Inter-Bold ", "Inter-Italic", "Inter-BoldItalic"}) {
      EXPECT_NE(fonts.find(face), std::string::npos) << face << "\n" << fonts;
    }
  }

  // Enough text for several pages; a long paragraph splits between them, in order.
  std::string words;
  // Numbered words let the test find the start and the end of the long paragraph separately.
  for (int i = 0; i < 1500; ++i) words += "word" + std::to_string(i) + " ";
  const Json doc = parse(R"({"type":"doc","content":[
      {"type":"heading","attrs":{"level":1},"content":[{"type":"text","text":"Title line"}]},
      {"type":"orderedList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"first"}]}]}]},
      {"type":"paragraph","content":[{"type":"text","text":")" +
                         words + R"("}]},
      {"type":"paragraph","content":[{"type":"text","text":"the end"}]}]})");
  auto file = render_tiptap_pdf(doc);
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->starts_with("%PDF-"));
  TempFile pdf(*file);
  const std::string info = run_tool("pdfinfo " + pdf.path.string());
  const auto pages_at = info.find("Pages:");
  // Must stop the test here: npos + 6 would wrap round to a small offset and the number would be
  // read from the wrong place.
  ASSERT_NE(pages_at, std::string::npos);
  EXPECT_GE(std::stoi(info.substr(pages_at + 6)), 2) << info;
  // The final dash sends the text to standard output, where run_tool collects it.
  const std::string text = run_tool("pdftotext -layout " + pdf.path.string() + " -");
  const auto title = text.find("Title line");
  const auto first = text.find("1. first");
  const auto w0 = text.find("word0 ");
  const auto last = text.find("word1499");
  const auto end = text.find("the end");
  ASSERT_NE(title, std::string::npos) << text.substr(0, 400);
  // A missing text gives npos, the largest value, and nothing compares greater than that. A gap in
  // the middle of the chain therefore fails the next comparison; the last text has none after it
  // and needs the npos check below.
  EXPECT_LT(title, first);
  EXPECT_LT(first, w0);
  EXPECT_LT(w0, last);
  EXPECT_LT(last, end);
  EXPECT_NE(end, std::string::npos);
  EXPECT_NE(text.find('\f'), std::string::npos);  // a page break
}

TEST(PdfExport, TheCommandAnswersBytesOrOneErrorText) {
  auto table = std::make_shared<commands::CommandTable>();
  table->add(command_rows(nullptr));
  auto harness = test_support::start_command_harness(table);
  ASSERT_TRUE(harness) << harness.error();
  auto client = (*harness)->client();

  auto ok =
      client.invoke("generate_pdf", {{"content", {{"type", "doc"}, {"content", Json::array()}}}});
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  ASSERT_TRUE(ok.value.is_array());
  std::string head;
  // The command answers with a JSON array of numbers, one per byte, so the signature is rebuilt
  // from the first five.
  for (std::size_t i = 0; i < 5; ++i) head += static_cast<char>(ok.value[i].get<int>());
  EXPECT_EQ(head, "%PDF-");

  // The string holds a valid document, yet it is refused: content has to be the JSON value itself,
  // not its text.
  auto as_string = client.invoke("generate_pdf", {{"content", R"({"type":"doc","content":[]})"}});
  EXPECT_FALSE(as_string.ok);
  EXPECT_TRUE(as_string.value.get<std::string>().starts_with(
      "Failed to parse Tiptap content: invalid type: string"))
      << as_string.value;
  auto null_content = client.invoke("generate_pdf", {{"content", nullptr}});
  EXPECT_EQ(null_content.value,
            "Failed to parse Tiptap content: invalid type: null, expected struct TiptapDocument");
  // With the argument left out altogether, the test asks just that the error names it.
  auto missing = client.invoke("generate_pdf", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("content"), std::string::npos);
}

}  // namespace
}  // namespace orvik::surfaces
