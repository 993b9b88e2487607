#include "provisioning/ble_network_info.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/json_reader.hpp"
#include "provisioning/ble_transport.hpp"

namespace orvik::provisioning {

using base::async::Clock;
using namespace std::chrono_literals;

namespace {

// The full-payload request.
constexpr std::uint64_t kFullWriteSecs = 15;
constexpr std::uint64_t kFullFirstChunkSecs = 6;
constexpr std::size_t kFullPayloadLimit = 8192;

// Offset paging.
constexpr auto kPagingBudget = 10s;
constexpr std::uint64_t kPageWindowSecs = 3;
constexpr std::size_t kPagedTextLimit = 8192;
std::uint64_t page_write_secs(std::uint64_t offset) { return offset == 0 ? 15 : 6; }

constexpr std::uint64_t kIpReplySecs = 6;

// Whether the joined text is one whole JSON value that ends an object or an array.
bool reads_as_whole(std::string_view text) {
  const auto trimmed = trim_white_space(text);
  if (trimmed.empty() || (trimmed.back() != '}' && trimmed.back() != ']')) return false;
  return base::json::check(trimmed).has_value();
}

// The page cycles over an open subscription. A chunk shorter than the first, an empty one, or
// a text that reads as whole ends the paging; so do silence and the budget once a chunk came.
Task<BleResult<std::string>> page_network_info(Clock& clock, Subscription& sub) {
  drain_notifications(*sub.stream);
  NetworkInfoPages pages;
  bool any_chunk = false;
  const auto start = clock.now();
  // What the paging collected, once it stops without an error of its own.
  auto collected = [&]() -> BleResult<std::string> {
    if (!any_chunk) return tl::unexpected(BleError::timeout());
    return pages.take();
  };
  for (;;) {
    // Tested only here: a cycle that has begun runs to its own end.
    if (clock.now() - start >= kPagingBudget) co_return collected();
    auto request = offset_request(pages.offset());
    auto written =
        co_await with_ble_timeout(clock, page_write_secs(pages.offset()),
                                  sub.peripheral->write(sub.characteristic, std::move(request)));
    if (!written) co_return tl::unexpected(BleError::write_failed(written.error().display()));

    const auto deadline = saturating_deadline(clock, kPageWindowSecs);
    bool ended = false;
    auto chunk = co_await sub.next_until(clock, deadline, &ended);
    if (!chunk) co_return collected();
    any_chunk = true;
    // Every page is text of its own: a chunk that is not UTF-8 by itself fails the read.
    auto piece = decode_utf8(std::move(chunk->value));
    if (!piece) co_return tl::unexpected(std::move(piece.error()));
    switch (pages.add(*piece)) {
      case NetworkInfoPages::Step::Done:
        co_return pages.take();
      case NetworkInfoPages::Step::TooLarge:
        co_return tl::unexpected(BleError::invalid_response("Chunked response too large"));
      case NetworkInfoPages::Step::More:
        break;
    }
  }
}

std::vector<NetworkConnection> parse_network_info(std::string_view text) {
  auto connections = read_network_connection_list(text);
  if (!connections) {
    // A reply the desktop cannot read is no failure of the command.
    ble_log_warn(fmt::format("Failed to parse network info: {}", connections.error()));
    return {};
  }
  ble_log_info(fmt::format("Parsed {} network connections", connections->size()));
  return std::move(*connections);
}

}  // namespace

NetworkInfoPages::Step NetworkInfoPages::add(std::string_view page) {
  text_ += page;
  if (reads_as_whole(text_) || page.empty()) return Step::Done;
  if (!page_size_) {
    page_size_ = page.size();
  } else if (page.size() < *page_size_) {
    return Step::Done;
  }
  if (text_.size() > kPagedTextLimit) return Step::TooLarge;
  offset_ += page.size();
  return Step::More;
}

Task<BleResult<std::string>> read_network_info_paged(BleState::Locked& state) {
  auto sub = co_await subscribe_characteristic(state, NETWORK_INFO_CHAR);
  if (!sub) co_return tl::unexpected(std::move(sub.error()));
  auto text = co_await page_network_info(state.clock(), *sub);
  co_await sub->close(state.clock());
  co_return text;
}

Task<BleResult<std::vector<NetworkConnection>>> get_network_info(BleState::Locked& state) {
  auto& clock = state.clock();
  ble_log_info("Getting network info");
  auto sub = co_await subscribe_characteristic(state, NETWORK_INFO_CHAR);
  if (!sub) co_return tl::unexpected(std::move(sub.error()));
  auto full =
      co_await read_chunked_response(clock, *sub->peripheral, sub->characteristic, *sub->stream,
                                     std::string(NETWORK_INFO_FULL_REQUEST), kFullWriteSecs,
                                     kFullFirstChunkSecs, kFullPayloadLimit);
  // Paging, when needed, subscribes afresh.
  co_await sub->close(clock);
  if (!full) co_return tl::unexpected(std::move(full.error()));
  if (*full) co_return parse_network_info(**full);

  ble_log_info("Kelvo lacks the full-payload protocol \u2014 using offset paging");
  auto paged = co_await read_network_info_paged(state);
  if (!paged) co_return tl::unexpected(std::move(paged.error()));
  if (trim_white_space(*paged).empty()) co_return std::vector<NetworkConnection>();
  co_return parse_network_info(*paged);
}

Task<BleResult<std::string>> get_ip_address(BleState::Locked& state) {
  ble_log_info("Getting IP address");
  // One request at offset 0: a longer address text is answered as its first notification.
  auto reply = co_await gatt_request(state, IP_ADDRESS_CHAR, offset_request(0), kIpReplySecs);
  if (!reply) co_return reply;
  std::string address(trim_white_space(*reply));
  ble_log_info(fmt::format("Got IP address: {}", address));
  co_return address;
}

}  // namespace orvik::provisioning
