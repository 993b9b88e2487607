// The rich-text document a page sends for PDF export: read in either form, its text taken, and
// now and then laid out and written as a PDF, which must then begin as one.
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz_target.hpp"
#include "surfaces/pdf_export.hpp"
#include "surfaces/tiptap.hpp"

ORVIK_FUZZ_TARGET(rich_text) {
  namespace surfaces = orvik::surfaces;
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const auto value = orvik::base::parse_json(in.rest());
  if (!value) return 0;
  const auto document = surfaces::read_tiptap_document(*value);
  if (!document) return 0;
  for (const auto& node : document->content) {
    const std::string text = surfaces::tiptap_node_text(node);
    ORVIK_FUZZ_CHECK(orvik::base::is_valid_utf8(text));
  }
  // Laying out is slow; one input in eight goes that far.
  if ((mode & 7) == 0) {
    auto pdf = surfaces::render_tiptap_pdf(*value);
    ORVIK_FUZZ_CHECK(pdf.has_value(), pdf.error());
    ORVIK_FUZZ_CHECK(pdf->starts_with("%PDF-"));
  }
  return 0;
}
