/*
 * Holds back a deferred response until every part of an acknowledgement has finished, on whatever
 * threads the work ran. Two events may come in either order: the last part finishing, which runs
 * the callback given to Ack::Start, and the connection starting the deferred answer. They meet in
 * a shared State under its mutex, and the later of the two finishes the Completion.
 */
#include "platform/http/acked.h"

#include <mutex>
#include <optional>
#include <utility>

namespace vaxo::platform::http {

struct AckedAnswer::State {
  std::mutex mu;
  std::optional<bool> result;          // set when the last part finished
  std::optional<Completion> waiting;   // set when the answer was started before that
  Response ok;
  Response failed;

  void finish(Completion c, bool good) { c.Finish(good ? std::move(ok) : std::move(failed)); }
};

AckedAnswer::AckedAnswer() : state_(std::make_shared<State>()) {
  ack_ = base::Ack::Start([s = state_](bool good) {
    std::optional<Completion> c;
    {
      std::lock_guard lock(s->mu);
      s->result = good;
      c = std::move(s->waiting);
      s->waiting.reset();
    }
    if (c) s->finish(std::move(*c), good);
  });
}

Response AckedAnswer::Answer(Response ok, Response failed) {
  {
    // The lock ends before Done, which may finish the last part and so run the callback that takes
    // mu itself.
    std::lock_guard lock(state_->mu);
    state_->ok = std::move(ok);
    state_->failed = std::move(failed);
  }
  ack_.Done();
  return Deferred([s = state_](Completion c) {
    std::optional<bool> result;
    {
      std::lock_guard lock(s->mu);
      result = s->result;
      // Check and parking share one lock, so the callback either finds waiting or has already left
      // its result.
      if (!result) s->waiting = std::move(c);
    }
    if (result) s->finish(std::move(c), *result);
  });
}

namespace {
constexpr std::string_view kAckKey = "http.ack";
}  // namespace

Handler AnswerWhenAcked(Handler h, std::function<Response()> failed) {
  return [h = std::move(h), failed = std::move(failed)](Request& req) {
    // Shared with the request's values (which hold copyable things only) while the handler runs.
    auto answer = std::make_shared<AckedAnswer>();
    req.Set(std::string(kAckKey), answer);
    Response res = h(req);
    req.Set(std::string(kAckKey), std::shared_ptr<AckedAnswer>());
    if (res.status < 200 || res.status > 299 || !res.InMemory()) return res;
    // failed() is called for a success whatever the outcome turns out to be.
    return answer->Answer(std::move(res), failed());
  };
}

base::Ack* AckOf(const Request& req) {
  const auto* answer = req.GetAs<std::shared_ptr<AckedAnswer>>(kAckKey);
  return answer == nullptr || *answer == nullptr ? nullptr : &(*answer)->Ack();
}

}  // namespace vaxo::platform::http
