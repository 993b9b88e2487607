#pragma once
// The rich-text editor's document tree as the page sends it for export: a root, nodes and their
// inline marks, read from JSON in the object form or the positional array form.
#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.hpp"

namespace orvik::surfaces {

struct TiptapMark {
  std::string type;
  std::shared_ptr<const base::Json> attrs;  // held unchanged; nullptr when absent
};

struct TiptapNode {
  std::string type;
  std::optional<std::vector<TiptapNode>> content;
  std::optional<std::string> text;
  std::optional<std::vector<TiptapMark>> marks;
  std::shared_ptr<const base::Json> attrs;  // nullptr when absent
};

struct TiptapDocument {
  std::string type;
  std::vector<TiptapNode> content;
};

// Trees nested deeper than this are refused rather than walked.
inline constexpr int kTiptapMaxDepth = 256;

// The document, or the reader's message for the first fault anywhere in the tree.
tl::expected<TiptapDocument, std::string> read_tiptap_document(const base::Json& value);

}  // namespace orvik::surfaces
