/*
 * Turns a rich-text tree into a flat list of styled paragraphs and has the layout code draw them
 * as a PDF. The JSON is parsed first, then the four faces are loaded, then each top-level node is
 * appended in document order, and rendering comes last. Nested structure is flattened to text on
 * the way, and the first failing stage ends the export with its own message.
 */
#include "surfaces/pdf_export.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json.hpp"
#include "surfaces/inter_fonts.hpp"

namespace orvik::surfaces {

namespace {

using base::Json;

const ParagraphStyle kBody{};
const ParagraphStyle kCode{10.0, false, false, Rgb{50, 50, 50}};
const ParagraphStyle kQuote{12.0, false, true, Rgb{100, 100, 100}};
const Padding kCodePadding{5, 5, 5, 5};
const Padding kQuotePadding{0, 0, 0, 20};

void paragraph(PdfDocument& doc, std::string text, ParagraphStyle style = kBody) {
  doc.push(PdfElement{std::move(text), style, std::nullopt});
}

// Level 2 gives 20 points. A missing or non-integer level counts as the top one, 24, while 0 and
// anything above 5 give 10.
double heading_size(const TiptapNode& node) {
  if (!node.attrs || !node.attrs->is_object()) return 24;
  auto level = node.attrs->find("level");
  if (level == node.attrs->end() || !level->is_number_integer()) return 24;
  if (level->is_number_unsigned()) {
    switch (level->get<std::uint64_t>()) {
      case 1:
        return 24;
      case 2:
        return 20;
      case 3:
        return 16;
      case 4:
        return 14;
      case 5:
        return 12;
      default:
        return 10;
    }
  }
  // The JSON parser stores whole numbers without a minus sign as unsigned, so parsed input gets
  // here only when it was written with one.
  const std::int64_t n = level->get<std::int64_t>();
  return n < 0 ? 24 : 10;
}

// A list's lines: each child of each item that has content, after the prefix.
template <class Prefix>
void list_lines(PdfDocument& doc, const TiptapNode& list, Prefix prefix) {
  if (!list.content) return;
  std::size_t number = 0;
  for (const TiptapNode& item : *list.content) {
    // Counted before the content check, so an empty item still uses up its number: A, empty, C
    // gives "1. A" and "3. C". An item with two children gives two lines with the same number.
    ++number;
    if (!item.content) continue;
    for (const TiptapNode& child : *item.content) {
      paragraph(doc, prefix(number) + tiptap_node_text(child));
    }
  }
}

}  // namespace

std::string tiptap_node_text(const TiptapNode& node) {
  // A node's own text wins even when it is empty; its children are then not visited.
  if (node.text) return *node.text;
  if (!node.content) return {};
  std::string out;
  bool first = true;
  for (const TiptapNode& child : *node.content) {
    if (!first) out += ' ';
    out += tiptap_node_text(child);
    first = false;
  }
  return out;
}

void render_tiptap_block(PdfDocument& doc, const TiptapNode& node) {
  const std::string& type = node.type;
  if (type == "paragraph") {
    if (node.text) {
      if (node.text->empty()) return;
      ParagraphStyle style;
      if (node.marks) {
        for (const TiptapMark& mark : *node.marks) {
          if (mark.type == "bold") style.bold = true;
          if (mark.type == "italic") style.italic = true;
          if (mark.type == "code") style.size = 10.0;
        }
      }
      paragraph(doc, *node.text, style);
      return;
    }
    if (!node.content) return;
    std::string text;
    // Inline children are joined without a space, unlike in tiptap_node_text, because one word can
    // be split over several of them: "Hel" and "lo" must give "Hello". Their marks are not
    // consulted, so the paragraph has the body style.
    for (const TiptapNode& child : *node.content) text += tiptap_node_text(child);
    if (!text.empty()) paragraph(doc, std::move(text));
  } else if (type == "heading") {
    ParagraphStyle style;
    style.size = heading_size(node);
    style.bold = true;
    paragraph(doc, tiptap_node_text(node), style);
  } else if (type == "codeBlock") {
    std::string text;
    if (node.content) {
      // Only the direct children's text is taken, with nothing between; line feeds inside it
      // become line breaks in the layout.
      for (const TiptapNode& child : *node.content) {
        if (child.text) text += *child.text;
      }
    }
    doc.push(PdfElement{std::move(text), kCode, kCodePadding});
  } else if (type == "bulletList") {
    list_lines(doc, node, [](std::size_t) { return std::string("\u2022 "); });
  } else if (type == "orderedList") {
    list_lines(doc, node, [](std::size_t n) { return std::to_string(n) + ". "; });
  } else if (type == "blockquote") {
    if (!node.content) return;
    for (const TiptapNode& child : *node.content) {
      doc.push(PdfElement{tiptap_node_text(child), kQuote, kQuotePadding});
    }
  } else if (type == "table") {
    if (!node.content) return;
    for (const TiptapNode& row : *node.content) {
      if (!row.content) continue;
      std::string line;
      bool first = true;
      for (const TiptapNode& cell : *row.content) {
        // Cells a, b, c give "a | b | c"; an empty cell keeps its separators, so the later columns
        // keep their place.
        if (!first) line += " | ";
        line += tiptap_node_text(cell);
        first = false;
      }
      paragraph(doc, std::move(line));
    }
    doc.push_empty();
  } else if (type == "horizontalRule") {
    doc.push_empty();
    std::string rule;
    for (int i = 0; i < 50; ++i) rule += "\u2500";
    paragraph(doc, std::move(rule));
    doc.push_empty();
  } else if (node.content) {
    for (const TiptapNode& child : *node.content) render_tiptap_block(doc, child);
  }
}

tl::expected<std::string, std::string> render_tiptap_pdf(const Json& content) {
  auto document = read_tiptap_document(content);
  if (!document) return tl::unexpected("Failed to parse Tiptap content: " + document.error());

  // The order is a contract with PdfDocument::render, which picks a face by index: 1 for bold plus
  // 2 for italic.
  const std::pair<std::string_view (*)(), const char*> faces[] = {
      {inter_regular, "regular"},
      {inter_bold, "bold"},
      {inter_italic, "italic"},
      {inter_bold_italic, "bold italic"}};
  std::vector<PdfFace> loaded;
  for (const auto& [bytes, name] : faces) {
    auto face = PdfFace::load(bytes());
    if (!face) {
      return tl::unexpected(std::string("Failed to load ") + name + " font: " + face.error());
    }
    loaded.push_back(std::move(*face));
  }
  PdfDocument doc(
      {std::move(loaded[0]), std::move(loaded[1]), std::move(loaded[2]), std::move(loaded[3])});
  doc.set_title("Document Export");
  doc.set_page(210, 297);
  // Leaves a text area of 170 by 257 mm.
  doc.set_margins(20, 20, 20, 20);
  for (const TiptapNode& node : document->content) render_tiptap_block(doc, node);
  auto file = doc.render();
  if (!file) return tl::unexpected("Failed to render PDF: " + file.error());
  return file;
}

}  // namespace orvik::surfaces
