// An answer sent once the work it acknowledges is done on other threads: readings answered once they
// are written, say. The handler hands parts of Ack() on with its work, then returns Answer(ok, failed):
// the connection waits (no worker is held) until every part has finished, and gets `ok` when all were
// done, `failed` when one failed or was dropped.
//
//   http::AckedAnswer answer;
//   for (auto& m : messages) m->ack = answer.Ack().Share();
//   ... hand the messages on ...
//   return answer.Answer(http::JSON(200, ...), http::ErrorJSON(503, ...));
//
// An AckedAnswer dropped without Answer fails its own part; the parts handed on finish unanswered.
//
// AnswerWhenAcked wraps a handler in one: the handler hands on parts of AckOf(req) with its work, and
// its answer, when it is a success (2xx), waits for them.
#pragma once

#include <functional>
#include <memory>

#include "platform/base/ack.h"
#include "platform/http/message.h"

namespace vaxo::platform::http {

class AckedAnswer {
 public:
  AckedAnswer();
  AckedAnswer(const AckedAnswer&) = delete;
  AckedAnswer& operator=(const AckedAnswer&) = delete;

  // The request's own part: Share it for each piece of work handed on.
  base::Ack& Ack() { return ack_; }
  // Finishes the request's own part and gives the deferred answer.
  Response Answer(Response ok, Response failed);

  struct State;

 private:
  std::shared_ptr<State> state_;
  base::Ack ack_;
};

// `h`, whose success answers (2xx, in memory) wait until every part of AckOf(req) handed on is done;
// `failed` gives the answer sent instead when one failed. Any other answer goes out at once.
Handler AnswerWhenAcked(Handler h, std::function<Response()> failed);
// The acknowledgement of the request that a handler wrapped by AnswerWhenAcked serves; null otherwise.
base::Ack* AckOf(const Request& req);

}  // namespace vaxo::platform::http
