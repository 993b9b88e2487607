#pragma once
// The machine the contract run calls the program's commands on: the program's window (built by
// the program's own wiring) in a home folder of its own, and around it the peers that let each
// command take its success path here: the appliance's scripted HTTP services, its model server,
// tunnel endpoint and file service; a BlueZ with one appliance on a private bus; the desktop's
// notification daemon and tray host; a git repository with its remote and a gh stand-in; SoftHSM2
// tokens and a TLS endpoint of the e-justice test domain that asks for the card; an sshd; a
// clipboard owner; another application of the suite; the agent runtime stand-in beside the
// program; stand-ins for the desktop programs the commands start (settings, sound server client,
// default application); and, where the run may make network namespaces, a multicast DNS
// publisher behind a veth pair.
//
// A row of commands.json names what it needs of this world by name: "needs" (peers that may be
// missing, with the reason the run lists), "before" steps that set up its situation, "effect"
// checks of what the command changed, and "check" relations of its answer. A row for a new peer
// is: the peer started in the constructor (its reason in unavailable() when it cannot be), its
// address among the places ("{name}" in commands.json), its records readable by the "request"
// effect, and the row itself.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../desktop/program_window.hpp"
#include "base/json.hpp"
#include "expectations.hpp"

namespace orvik::desktop::testing {

// What a page showed the run: an event a window received, or a message on a channel a call
// opened.
struct Seen {
  std::string kind;    // "event" or "channel"
  std::string window;  // the label of the window whose page saw it
  std::string name;    // the event's name, or the row that opened the channel
  base::Json payload;
};

class SeenLog {
 public:
  void add(Seen seen);
  // The entries from the `from`th on that `match` accepts, as they are now.
  std::vector<Seen> all(const std::function<bool(const Seen&)>& match, std::size_t from = 0);
  // How many entries there are: a row's checks look only at what came after its call began.
  std::size_t size();
  // The first entry from the `from`th on that `match` accepts, waiting at most `limit` for it.
  std::optional<Seen> wait_for(const std::function<bool(const Seen&)>& match,
                               std::chrono::milliseconds limit, std::size_t from = 0);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// Replaces the body of one row by a canned answer, for the run's check of itself.
struct Stub {
  std::string name;
  base::Json answer;  // {"value": V} or {"error": "text"}
};

class ContractWorld {
 public:
  // Moves this process into a network namespace of its own, where the run may make the
  // interfaces its discovery needs, and into a mount namespace of its own, where a hosts file of
  // the run's own names the e-justice test host; only while no thread has started. False when
  // the process may not (it is not root).
  static bool isolate_machine();

  // Starts every peer the machine allows; what it could not start is in unavailable().
  ContractWorld();
  ~ContractWorld();
  ContractWorld(const ContractWorld&) = delete;
  ContractWorld& operator=(const ContractWorld&) = delete;

  // Starts the program's window with the test's plugin; rows named in `stubs` answer canned
  // (with the world's places filled in).
  bool start(std::unique_ptr<framework::Plugin> plugin, std::string& error,
             const std::vector<Stub>& stubs = {});

  // commands.json's text with the world's places filled in ({home}, {work}, {model}, ...).
  std::string fill(std::string text) const;

  // Peers this machine could not provide, by the name rows give in "needs", with the reason.
  const std::map<std::string, std::string>& unavailable() const { return unavailable_; }

  SeenLog& seen() { return seen_; }
  Checks checks();
  // Sets up a row's situation (an object of steps, or a list of them run in turn); why it could
  // not be, or nothing.
  std::optional<std::string> before(const base::Json& steps);
  // Why an effect of a row (`answer` is what the page got) is not seen; nothing when it is. An
  // effect is an object of checks, or a list of them checked in turn, where {"do": steps} takes
  // the steps of before() in between. Only what the pages saw from the `from`th entry on counts
  // (and, after a "do", only what they saw after it).
  std::optional<std::string> effect(const base::Json& item, const std::string& row,
                                    const base::Json& answer, std::size_t from);

  // What a row's call answered, for the effects of later rows ("{answer:NAME}").
  void remember(const std::string& row, const base::Json& value) {
    std::lock_guard lock(answers_mu_);
    answers_[row] = value;
  }

  // `item` with "{answer:NAME}" and "{answer:NAME.a.b}" in its texts replaced by what an earlier
  // row's call answered (or a member of it).
  base::Json with_answers(base::Json item);

  // The longest wait for any effect: a run that expects every effect to be missing waits less.
  void set_effect_limit_ms(int limit) { effect_limit_ms_ = limit; }

  // Ends the window; the peers stay until the world goes.
  void stop() { window_.stop(); }

  const commands::CommandTable& table() const { return window_.table(); }
  std::filesystem::path home() const { return window_.home(); }

 private:
  struct Peers;
  std::optional<std::string> one_effect(const std::string& kind, const base::Json& arg,
                                        const std::string& row, const base::Json& value,
                                        std::size_t& from, int limit_ms);
  std::optional<std::string> custom_effect(const std::string& name, const base::Json& value);
  // The X window of the main window (the companion panel has the same title).
  std::optional<std::string> main_x_window();

  ProgramWindow window_;
  std::unique_ptr<Peers> peers_;
  std::map<std::string, std::string> places_;
  std::map<std::string, std::string> unavailable_;
  SeenLog seen_;
  std::mutex answers_mu_;
  std::map<std::string, base::Json> answers_;
  int effect_limit_ms_ = 20000;
};

}  // namespace orvik::desktop::testing
