#pragma once
// A rich-text document exported as an A4 PDF in the Inter faces: flat, text-only paragraphs
// whose style follows the node type.
#include <tl/expected.hpp>

#include <string>

#include "base/json_fwd.hpp"
#include "surfaces/pdf_layout.hpp"
#include "surfaces/tiptap.hpp"

namespace orvik::surfaces {

// The PDF file's bytes, or the one error text of the command.
tl::expected<std::string, std::string> render_tiptap_pdf(const base::Json& content);

// Appends what one node gives to the document's flow.
void render_tiptap_block(PdfDocument& document, const TiptapNode& node);
// A node's plain text: its own text, else its children's joined with single spaces.
std::string tiptap_node_text(const TiptapNode& node);

}  // namespace orvik::surfaces
