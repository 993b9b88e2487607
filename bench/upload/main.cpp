// Sends a recording through the upload's resumable path, for run.sh to hold against `curl -T`
// of the same file to the same loopback peer.
//   bench_upload send FILE SERVER_URL NAME   prints "<url> <seconds>"
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "base/async/runtime.hpp"
#include "recordings/recording_upload.hpp"

int main(int argc, char** argv) {
  using namespace orvik;
  if (argc != 5 || std::string(argv[1]) != "send") {
    std::fprintf(stderr, "usage: bench_upload send FILE SERVER_URL NAME\n");
    return 2;
  }
  recordings::RecordingUploadRequest request{argv[2], argv[3], {}, argv[4], true};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  auto result =
      boost::asio::co_spawn(base::async::Runtime::shared().make_strand(),
                            recordings::run_audio_upload(std::move(request), cancel, nullptr),
                            boost::asio::use_future)
          .get();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!result) {
    std::fprintf(stderr, "upload failed: %s\n", result.error().c_str());
    return 1;
  }
  fmt::print("{} {:.4f}\n", *result, took.count());
  return 0;
}
