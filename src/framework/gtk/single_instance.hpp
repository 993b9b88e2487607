#pragma once
// The single-instance slot of the desktop backend: a local socket in the user's runtime folder
// ($XDG_RUNTIME_DIR, private to the user), held by a lock on a file beside it. The first process
// of the application takes the lock and listens; a later launch finds the lock taken, connects,
// writes its working folder and arguments (each ended by a NUL byte), waits until the running
// process has read them, says so on standard error and ends.
//
// The running process takes a hand-over only from a peer of its own user (SO_PEERCRED), reads
// it without holding up the event loop, and drops it when it is not complete within a time
// limit or grows past a size limit.
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/services.hpp"

typedef struct _GSocketService GSocketService;
typedef struct _GSocketConnection GSocketConnection;

namespace orvik::framework::gtk {

inline constexpr std::chrono::seconds HAND_OVER_TIME_LIMIT{5};
// How long a later launch waits for the running process to take its hand-over. Longer than the
// running side's own limit, which counts from when its loop accepts the connection: on a loaded
// machine the loop may come to it seconds late, and the running side answers (takes or drops)
// within its limit once it does.
inline constexpr std::chrono::seconds HAND_OVER_ANSWER_LIMIT{30};
inline constexpr std::size_t HAND_OVER_SIZE_LIMIT = 1 << 20;

// The socket of the application `identifier`: in $XDG_RUNTIME_DIR, or, where that names no
// folder, in the application's folder under the user's cache folder. The lock file is the same path
// with ".lock" appended.
std::filesystem::path single_instance_socket_path(std::string_view identifier);

class SocketSingleInstance final : public SingleInstancePlatform {
 public:
  explicit SocketSingleInstance(GtkBackend::Impl& impl) : impl_(impl) {}
  ~SocketSingleInstance() override;
  SocketSingleInstance(const SocketSingleInstance&) = delete;
  SocketSingleInstance& operator=(const SocketSingleInstance&) = delete;

  tl::expected<void, std::string> claim(std::string_view identifier,
                                        const std::vector<std::string>& args) override;

  struct HandOver;

 private:
  void accept(GSocketConnection* connection);
  void finish(HandOver* hand_over, bool deliver);

  GtkBackend::Impl& impl_;
  base::UniqueFd lock_;
  GSocketService* service_ = nullptr;
  std::set<HandOver*> pending_;
};

}  // namespace orvik::framework::gtk
