#pragma once
// Moves a "<think>" ... "</think>" block at the very start of a reply's content into the
// reasoning channel. Fed one content chunk at a time; holds back only what could still turn out
// to be (part of) a tag.
#include <string>
#include <string_view>

namespace orvik::agent::engine {

struct ThinkTagSplitter {
  std::string pending;
  bool in_think = false;
  bool start_decided = false;
};

struct ThinkSplit {
  std::string reasoning;
  std::string visible;
};

ThinkSplit split_think_tags(ThinkTagSplitter& splitter, std::string_view chunk);

}  // namespace orvik::agent::engine
