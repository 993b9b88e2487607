#pragma once
// Memory for texts that can grow very long (a whole streamed reply, a large tool output).
#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::agent::engine {

// Makes `text` hold at least `capacity` bytes. A large new block has its pages made present in
// one call before anything is written to it: faulting in tens of megabytes page by page costs
// more than the work done on them. Only a hint; the contents stay as they were.
void reserve_long(std::string& text, std::size_t capacity);

// Appends `more`, growing the text geometrically through reserve_long.
void append_long(std::string& text, std::string_view more);

}  // namespace orvik::agent::engine
