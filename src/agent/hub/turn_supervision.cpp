// One turn per prompt: a supervisor task takes the agent, starts the turn task, relays every
// event to the subscribers (saving at fixed events) and closes the turn when the event channel
// ends; the turn task runs the engine's turn loop and reports a turn that did not complete.
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "agent/engine/agent.hpp"
#include "agent/hub/session_agent.hpp"
#include "agent/hub/session_hub.hpp"
#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"

namespace orvik::agent::hub {

namespace {

using base::async::AsyncMutex;
using base::async::CancellationToken;
using engine::AgentError;

// Reaches the subscribers as an ErrorMessage built after the event loop, because a refused turn
// sends no events of its own.
constexpr std::string_view kAlreadyRunning = "A turn is already running on this session.";
constexpr std::string_view kStoppedUnexpectedly = "the agent stopped unexpectedly: ";

// How the turn task ended: the text to report, or a failure outside its guarded loop.
struct TurnTaskEnd {
  // Set when the turn was refused, nullopt when it ran, even if it ran and failed: such a failure
  // has already gone out as events.
  std::optional<std::string> text;
  std::optional<std::string> failure;
};

// Runs one turn while owning the agent's lock through `guard`. The arguments are taken by value so
// that the coroutine frame keeps them alive across the wait. A failed turn is reported through
// `events`; the returned text is for a refusal alone.
boost::asio::awaitable<std::optional<std::string>> run_turn_task(std::string text,
                                                                 std::shared_ptr<AgentCell> agent,
                                                                 AsyncMutex::Guard guard,
                                                                 CancellationToken token,
                                                                 engine::EventSender events) {
  engine::AgentState& state = agent->state;
  // A refusal leaves the state untouched. Dropping the sender ends the supervisor's event loop,
  // which then reads the returned text.
  if (state.turn_running) {
    events.reset();
    guard.unlock();
    co_return std::string(kAlreadyRunning);
  }
  state.turn_running = true;

  tl::expected<void, AgentError> result;
  // The exception is kept and handled after the try block, so that control still reaches the
  // clearing of turn_running below.
  std::exception_ptr panic;
  try {
    auto turn = engine::run_agent_turn(state, std::move(text), token, events);
    result = co_await std::move(turn);
  } catch (...) {
    panic = std::current_exception();
  }
  // An exception becomes an ordinary AgentError, so it takes the same reporting path as an error
  // the engine returned.
  if (panic)
    result = tl::make_unexpected(
        AgentError::turn_failed("internal error: " + panic_payload_text(panic)));

  if (!result) {
    AgentError& error = result.error();
    std::optional<std::string> finish_reason;
    // The part of the reply that arrived before the failure is kept as a message of the
    // conversation. The snapshot is published before the event is sent, so whoever reacts to the
    // event finds the message already in it.
    if (error.kind == AgentError::Kind::Failed && error.partial) {
      state.messages.push_back(common::share_message(*error.partial));
      engine::publish_conversation_snapshot(state);
      finish_reason = error.partial->finish_reason;
      events.send(common::AssistantMessageEvent{*error.partial});
    }
    // A cancelled token counts as an abort whatever error came back, so stopping a turn shows no
    // error. For example, a failure after abort_turn sends just TurnEndEvent with aborted true,
    // while the same failure without a cancel sends an ErrorEvent first.
    const bool aborted = token.is_cancelled() || error.is_abort();
    if (!aborted) events.send(common::ErrorEvent{error.message});
    events.send(common::TurnEndEvent{aborted, finish_reason, !aborted});
  }

  // The flag is cleared and the snapshot published while the lock is still held, so the next
  // holder of the agent finds it idle. Dropping the sender lets the supervisor leave its loop.
  state.turn_running = false;
  engine::publish_conversation_snapshot(state);
  events.reset();
  guard.unlock();
  co_return std::nullopt;
}

// Wraps the turn so that an exception escaping run_turn_task still yields a TurnTaskEnd. If this
// task is destroyed before the send, the supervisor's receiver comes back empty instead, which it
// reports as a dropped task.
boost::asio::awaitable<void> turn_task_body(std::string text, std::shared_ptr<AgentCell> agent,
                                            AsyncMutex::Guard guard, CancellationToken token,
                                            engine::EventSender events,
                                            base::async::OneshotSender<TurnTaskEnd> done) {
  TurnTaskEnd end;
  try {
    auto running = run_turn_task(std::move(text), std::move(agent), std::move(guard),
                                 std::move(token), std::move(events));
    end.text = co_await std::move(running);
  } catch (const std::exception& e) {
    end.failure = e.what();
  } catch (...) {
    end.failure = "unknown failure";
  }
  done.send(std::move(end));
}

void clear_partial(HubSession& session) {
  std::lock_guard lock(session.partial_mutex);
  session.partial_reply = PartialReply{};
}

// The handling of one event before it is relayed, but for the turn's end (a save to wait for);
// true when it asks for a background save. A plain function: it runs for every streamed delta.
bool note_event(HubSession& session, const common::AgentEvent& event) {
  // Deltas gather in partial_reply, under its mutex because other code may read it while the turn
  // streams.
  if (auto* e = std::get_if<common::ReasoningDeltaEvent>(&event)) {
    std::lock_guard lock(session.partial_mutex);
    session.partial_reply.reasoning += e->text;
  } else if (auto* t = std::get_if<common::TextDeltaEvent>(&event)) {
    std::lock_guard lock(session.partial_mutex);
    session.partial_reply.text += t->text;
  } else if (std::holds_alternative<common::AssistantMessageEvent>(event)) {
    // The whole message replaces the streamed pieces, so the deltas of a following message start
    // from an empty partial reply.
    clear_partial(session);
    return true;
  } else if (std::holds_alternative<common::ToolResultEvent>(event) ||
             std::holds_alternative<common::CompactionEndEvent>(event)) {
    return true;
  } else if (auto* u = std::get_if<common::ContextUsageEvent>(&event)) {
    std::lock_guard lock(session.usage_mutex);
    session.context_usage = u->usage;
  }
  return false;
}

// The supervisor for one prompt: it waits for the agent, relays events until the channel ends,
// then reads how the task ended and puts the session back to rest.
boost::asio::awaitable<void> pump_session_events(HubPtr hub, SessionPtr session, std::string text,
                                                 CancellationToken token) {
  const std::string id = session->id;
  std::shared_ptr<AgentCell> agent = session->agent;
  // The wait for the agent happens here, before the turn task exists. The guard then moves into
  // that task, which holds the lock until the turn is over.
  auto locking = agent->mutex.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);

  auto [sender, receiver] = base::async::unbounded_channel<common::AgentEvent>();
  auto [done_sender, done_receiver] = base::async::oneshot<TurnTaskEnd>();
  // The sender is moved, not copied: a sender left in this frame would keep the channel open and
  // the loop below would wait forever.
  base::async::Runtime::shared().spawn(turn_task_body(
      std::move(text), agent, std::move(guard), token, std::move(sender), std::move(done_sender)));
  bool first_saved = false;
  // One message for every event of the turn, so that the session id is not copied per delta.
  ServerMessage relayed{EventMessage{id, {}}};
  // Refers into `relayed`, so that variant must keep its EventMessage for the whole loop; each
  // pass replaces just the event inside it.
  common::AgentEvent& relayed_event = std::get<EventMessage>(relayed).event;
  for (;;) {
    // What is queued is taken without a wait (and without a coroutine frame to allocate).
    std::optional<common::AgentEvent> event = receiver.try_recv();
    if (!event) {
      auto receiving = receiver.recv();
      event = co_await std::move(receiving);
    }
    // Still empty after recv means that the senders are gone and the queue is drained.
    if (!event) break;
    bool save = false;
    // The save is awaited before the event is relayed, so subscribers hear of the turn's end after
    // the save has finished.
    if (std::holds_alternative<common::TurnEndEvent>(*event)) {
      auto saving = persist_session(hub, session, true);
      co_await std::move(saving);
    } else {
      save = note_event(*session, *event);
    }
    if (save) save_in_background(hub, session);
    // The first event asks for a save whatever its kind, so the session need not wait for a whole
    // message or tool result.
    if (!first_saved) {
      first_saved = true;
      save_in_background(hub, session);
    }
    const bool tool_result = std::holds_alternative<common::ToolResultEvent>(*event);
    relayed_event = std::move(*event);
    broadcast(hub, relayed);
    if (tool_result) {
      // A tool may have changed a file, so the undo state is read anew from the snapshot and sent
      // after the result itself.
      const bool available = read_conversation_snapshot(*session->snapshot)->undo_available;
      broadcast(hub, UndoStateMessage{id, available});
    }
  }

  auto finishing = done_receiver.recv();
  std::optional<TurnTaskEnd> end = co_await std::move(finishing);
  // Three ends are reported: no value (the sender was destroyed unsent), an exception outside the
  // guarded loop, and a refusal. A turn that ran to its end, well or badly, adds nothing here.
  if (!end) {
    broadcast(hub, ErrorMessage{id, std::nullopt,
                                std::string(kStoppedUnexpectedly) + "the turn task was dropped"});
  } else if (end->failure) {
    broadcast(hub,
              ErrorMessage{id, std::nullopt, std::string(kStoppedUnexpectedly) + *end->failure});
  } else if (end->text) {
    broadcast(hub, ErrorMessage{id, std::nullopt, *end->text});
  }

  {
    // From here abort_turn finds no token to cancel. This comes before the session state is
    // broadcast, so that the message describes a session whose turn is over.
    std::lock_guard lock(session->turn_mutex);
    session->turn.reset();
  }
  clear_partial(*session);
  {
    std::lock_guard lock(session->usage_mutex);
    session->context_usage.reset();
  }
  // Questions still open have no turn left to use an answer, so they are denied before the last
  // save.
  settle_pending_permissions(hub, session, common::PermissionDecision::Deny);
  auto saving = persist_session(hub, session, true);
  co_await std::move(saving);
  broadcast(hub, SessionStateMessage{hub_session_info(*session)});
  spawn_context_usage_update(hub, session);
  if (!any_turn_running(hub)) base::release_free_memory_soon();
}

}  // namespace

// True means that the supervisor was spawned, not that the turn succeeded; a later refusal or
// failure arrives by broadcast. False means an evicted session, for which nothing was changed or
// sent.
bool start_prompt_turn(const HubPtr& hub, const SessionPtr& session, std::string text) {
  CancellationToken token;
  {
    // The eviction check and the storing of the token share one hold of the mutex, so no other
    // holder can come between them.
    std::lock_guard lock(session->turn_mutex);
    if (session->evicted) return false;
    session->turn = token;
  }
  cancel_context_usage_update(*session);
  clear_partial(*session);
  broadcast(hub, SessionStateMessage{hub_session_info(*session)});
  base::async::Runtime::shared().spawn(
      pump_session_events(hub, session, std::move(text), token),
      [](std::string what) { base::log::error("agent::hub", "turn supervisor failed: " + what); });
  return true;
}

// Requests the stop and returns without waiting. The supervisor still relays the remaining events
// and clears the session's token itself.
void abort_turn(const HubPtr& hub, const SessionPtr& session) {
  std::optional<CancellationToken> token;
  {
    std::lock_guard lock(session->turn_mutex);
    token = session->turn;
  }
  // Cancelled outside the lock: the cancellation answers open questions, which broadcasts.
  if (token) token->cancel();
  // Runs even when no turn was found, so that no open question is left waiting.
  settle_pending_permissions(hub, session, common::PermissionDecision::Deny);
}

}  // namespace orvik::agent::hub
