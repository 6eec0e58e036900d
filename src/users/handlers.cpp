// The HTTP handlers of the accounts. Every one but the token refresh holds the users lock for its whole
// run, except across password hashes; answers are JSON strings unless they carry a record or a token.
// The handlers that hash read the request on the web worker and do the rest on the password pool
// (PasswordWork), so a burst of sign-ins never occupies the web server's workers.
#include <algorithm>
#include <optional>

#include "jwtutils/check.h"
#include "jwtutils/middleware.h"
#include "platform/http/bind.h"
#include "platform/http/router.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"
#include "users/users.h"

namespace vaxo::users {

namespace http = platform::http;
namespace json = platform::json;

namespace {

constexpr std::string_view kInvalidData = "Invalid data provided";
constexpr std::string_view kInvalidJWT = "Error reading request - Invalid JWT token";

http::Response errorAnswer(const base::Error& err) { return http::JSONString(ErrorStatus(err), err.Text()); }

// The caller's identity from the token that the token check stored in the request.
base::Result<jwtutils::UserContext> caller(const http::Request& req) { return jwtutils::GetUserContextFromJWT(req); }

http::Response loginAnswer(std::string_view status, std::string_view message, std::string_view token) {
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginObject()
        .MemberOmitEmpty("status", status)
        .MemberOmitEmpty("message", message)
        .MemberOmitEmpty("token", token)
        .EndObject();
  });
}

// Binds the body onto a fresh record. nullopt when it cannot be bound or names no account.
std::optional<User> bindWithID(const http::Request& req, Given* given, std::string_view tag) {
  User u;
  auto st = BindUser(req, &u, given);
  if (!st || u.ID.empty()) {
    if (!tag.empty()) rlog::Trace(4, tag, "Error in request data");
    return std::nullopt;
  }
  return u;
}

// The client's address without its port ("127.0.0.1:5000" -> "127.0.0.1", "[::1]:5000" -> "::1"); ""
// when the request has none (served in-process).
std::string clientHost(std::string_view remote) {
  if (remote.starts_with('[')) {
    size_t end = remote.find(']');
    return std::string(remote.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(remote.substr(0, remote.rfind(':')));
}

// Whether a check's outcome is a failed guess: an unknown name, a wrong password, a disabled account.
bool failedGuess(const base::Status& outcome) {
  return !outcome && (outcome.error().Is(ErrInvalidUser) || outcome.error().Is(ErrInvalidPassword) ||
                      outcome.error().Is(ErrAccessDenied));
}

}  // namespace

http::Response Users::guess(const http::Request& req, const std::string& id, std::function<Judged()> judge) {
  const std::string addr = clientHost(req.remote_addr);
  // The address's place among the checks waiting or running, given back when the check is answered or
  // dropped.
  std::shared_ptr<void> slot;
  if (!addr.empty()) {
    std::lock_guard lock(guesses_->pending_mu);
    size_t& n = guesses_->pending[addr];
    if (n >= limit_.per_address) return http::ErrorJSON(429, "Too Many Requests");
    ++n;
    slot = std::shared_ptr<void>(nullptr, [g = guesses_, addr](void*) {
      std::lock_guard lock(g->pending_mu);
      if (auto it = g->pending.find(addr); it != g->pending.end() && --it->second == 0) g->pending.erase(it);
    });
  }
  // An attempt first waits for its address's time, then for its turn among the attempts for its name,
  // which are judged one at a time (takeTurn), then for the name's time. The turn passes on when the
  // attempt is answered, or dropped unjudged. So a penalised address delays only its own attempts.
  const std::string name = id.substr(0, limit_.by_user.max_key_bytes);
  return http::Deferred([this, id, name, addr, slot, judge = std::move(judge)](http::Completion done) mutable {
    auto attempt = [this, id, addr, name, slot = std::move(slot), judge = std::move(judge), done]() mutable {
      // Whatever touches this object does so under the gate, open: the destructor closes it first.
      std::lock_guard lock(guesses_->gate_mu);
      if (!guesses_->open) return;
      std::shared_ptr<void> turn(nullptr, [this, g = guesses_, name](void*) {
        std::lock_guard lock(g->gate_mu);
        if (g->open) endTurn(name);
      });
      // The address's place in the name's line, given back before the answer: the client's next attempt
      // for the name may follow it at once.
      std::shared_ptr<void> place(nullptr, [this, g = guesses_, name, addr](void*) {
        std::lock_guard lock(g->gate_mu);
        if (g->open) leaveLine(name, addr);
      });
      auto job = [this, id, addr, slot = std::move(slot), place = std::move(place), judge = std::move(judge), done,
                  turn]() mutable {
        Judged j = judge();
        if (j.outcome) {
          by_user_.Succeeded(id);
          if (!addr.empty()) by_address_.Succeeded(addr);
        } else if (failedGuess(j.outcome)) {
          by_user_.Failed(id);
          if (!addr.empty()) by_address_.Failed(addr);
        }
        slot.reset();  // before the answer: the client's next guess may follow it at once
        place.reset();
        done.Finish(std::move(j.answer));
        turn.reset();  // the next attempt for the name is judged after this one's outcome counted
      };
      turn.reset();  // the job holds the turn now
      const base::Duration wait = by_user_.Wait(id);
      // Refused only past the pool's bound: dropping `done` unfinished answers 503.
      if (wait <= base::Duration{}) {
        (void)hashers().TrySubmit(std::move(job));
        return;
      }
      tokens_.Clock().AfterFunc(wait, [this, g = guesses_, job = std::move(job)]() mutable {
        std::lock_guard lock(g->gate_mu);
        if (g->open) (void)hashers().TrySubmit(std::move(job));  // else `job` goes with this function: 503
      });
    };
    // Past the bound for the name, answered at once; `done` is held by `attempt` until then.
    auto queue = [this, name, addr, done](std::function<void()> attempt) {
      if (!takeTurn(name, addr, attempt)) done.Finish(http::ErrorJSON(429, "Too Many Requests"));
    };
    const base::Duration wait = addr.empty() ? base::Duration{} : by_address_.Wait(addr);
    if (wait <= base::Duration{}) {
      queue(std::move(attempt));
      return;
    }
    tokens_.Clock().AfterFunc(wait, [g = guesses_, queue, attempt = std::move(attempt)]() mutable {
      std::lock_guard lock(g->gate_mu);
      if (g->open) queue(std::move(attempt));  // else dropped: 503
    });
  });
}

bool Users::takeTurn(const std::string& name, const std::string& addr, std::function<void()>& attempt) {
  {
    std::lock_guard lock(guesses_->names_mu);
    auto& n = guesses_->names[name];
    if (n.busy) {
      if (n.next.size() + 1 >= limit_.per_name || n.from.contains(addr)) return false;
      n.next.push_back(std::move(attempt));
      ++n.from[addr];
      return true;
    }
    n.busy = true;
    ++n.from[addr];
  }
  attempt();
  return true;
}

void Users::leaveLine(const std::string& name, const std::string& addr) {
  std::lock_guard lock(guesses_->names_mu);
  auto it = guesses_->names.find(name);
  if (it == guesses_->names.end()) return;
  if (auto f = it->second.from.find(addr); f != it->second.from.end() && --f->second == 0) it->second.from.erase(f);
}

void Users::endTurn(const std::string& name) {
  std::function<void()> next;
  {
    std::lock_guard lock(guesses_->names_mu);
    auto it = guesses_->names.find(name);
    if (it == guesses_->names.end()) return;
    if (it->second.next.empty()) {
      guesses_->names.erase(it);
      return;
    }
    next = std::move(it->second.next.front());
    it->second.next.pop_front();
  }
  next();
}

http::Response Users::HandleSignIn(http::Request& req) {
  Given given;
  auto body = bindWithID(req, &given, "");
  if (!body) return http::JSONString(500, kInvalidData);
  std::string id = body->ID;
  return guess(req, id, [this, body = std::move(*body)]() -> Judged {
    auto lock = Lock();
    auto token = SignIn(body.ID, body.Password, &lock);
    if (!token) {
      // An unknown name is answered as a wrong password, so that the answer does not tell which names
      // exist (the time taken does not either).
      const base::Error& shown = token.error().Is(ErrInvalidUser) ? ErrInvalidPassword : token.error();
      return {errorAnswer(shown), std::unexpected(token.error())};
    }
    return {loginAnswer("loggedIn", "User logged in successfully", *token), base::Ok()};
  });
}

http::Response Users::HandleSignUp(http::Request& req) {
  Given given;
  auto body = bindWithID(req, &given, "users.HandleSignUp");
  if (!body) return http::JSONString(500, kInvalidData);
  {
    // Refused at once, without queueing a hash, once an account exists.
    auto lock = Lock();
    auto all = GetUserList();
    if (!all) return errorAnswer(all.error());
    if (!all->empty()) return http::JSONString(400, ErrOnlyOneUser.Text());
  }
  return PasswordWork([this, body = std::move(*body)]() mutable {
    auto lock = Lock();
    const std::string password = body.Password;
    body.IsAdmin = true;
    body.Role = kAdminRole;
    if (auto st = createUser(body, &lock, true); !st) {
      if (st.error().Is(ErrOnlyOneUser)) return http::JSONString(400, ErrOnlyOneUser.Text());
      return errorAnswer(st.error());
    }
    // The account exists from here on, whether or not the sign-in below succeeds.
    admin_exists_ = true;
    auto token = SignIn(body.ID, password, &lock);
    if (!token) return errorAnswer(token.error());
    return loginAnswer("loggedIn", "User signed up successfully", *token);
  });
}

http::Response Users::HandleResetPassword(http::Request& req) {
  jwtutils::TokenCheck check({.SigningKey = tokens_.SigningKey(), .Registry = &tokens_});
  auto token = jwtutils::CheckRequest(check, req);
  if (!token) return http::JSONString(403, ErrAccessDenied.Text());
  auto who = jwtutils::UserFromToken(&*token);
  Given given;
  auto body = bindWithID(req, &given, "");
  if (!body) return http::JSONString(500, kInvalidData);
  if (!who || (who->id != body->ID && !who->admin)) return http::JSONString(403, ErrAccessDenied.Text());
  return PasswordWork([this, body = std::move(*body)] {
    auto lock = Lock();
    if (auto st = ResetUserPassword(body, &lock); !st) return errorAnswer(st.error());
    return http::JSONString(200, "Password reset successful");
  });
}

http::Response Users::HandleCreateUser(http::Request& req) {
  auto who = caller(req);
  if (!who || !who->admin) return http::JSONString(403, ErrAccessDenied.Text());
  Given given;
  auto body = bindWithID(req, &given, "users.HandleCreateUser");
  if (!body) return http::JSONString(500, kInvalidData);
  body->IsAdmin = false;
  return PasswordWork([this, body = std::move(*body)] {
    auto lock = Lock();
    if (auto st = CreateUser(body, &lock); !st) return errorAnswer(st.error());
    return http::JSONString(201, "User created successfully");
  });
}

http::Response Users::HandleGetUser(http::Request& req) {
  auto lock = Lock();
  auto who = caller(req);
  if (!who) return http::JSONString(500, kInvalidJWT);
  std::string id(req.Param("id"));
  if (!id.empty()) {
    if (id != who->id && !who->admin) return http::JSONString(403, ErrAccessDenied.Text());
    auto u = GetUser(id);
    if (!u) return errorAnswer(u.error());
    return http::JSON(200, [&](json::Writer& w) { WriteUser(w, *u); });
  }
  if (!who->admin) return http::JSONString(403, ErrAccessDenied.Text());
  auto all = GetUserList();
  if (!all) return errorAnswer(all.error());
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginArray();
    for (const auto& u : *all) WriteUser(w, u);
    w.EndArray();
  });
}

http::Response Users::HandleUpdateProfile(http::Request& req) {
  auto lock = Lock();
  auto who = caller(req);
  if (!who) return http::JSONString(500, kInvalidJWT);
  Given given;
  auto body = bindWithID(req, &given, "");
  if (!body) return http::JSONString(500, kInvalidData);
  if (body->ID != who->id && !who->admin) return http::JSONString(403, ErrAccessDenied.Text());
  body->Password.clear();  // this route never changes a password
  if (!who->admin) {
    auto stored = GetUser(body->ID);
    if (!stored) return errorAnswer(stored.error());
    // What only an administrator may change, judged by what the merge would write.
    bool raises = (body->Role != 0 && body->Role != stored->Role) || (body->IsAdmin && !stored->IsAdmin) ||
                  (body->Status && !stored->Status) || (given.Groups && body->Groups != stored->Groups);
    if (raises) return http::JSONString(403, ErrAccessDenied.Text());
  }
  if (auto st = UpdateUser(*body, given); !st) return errorAnswer(st.error());
  return http::JSONString(200, "User updated successfully");
}

http::Response Users::HandleResetPasswordUserManagement(http::Request& req) {
  Given given;
  auto body = bindWithID(req, &given, "");
  if (!body) return http::JSONString(500, kInvalidData);
  auto who = caller(req);
  if (!who || (who->id != body->ID && !who->admin)) return http::JSONString(403, ErrAccessDenied.Text());
  if (body->Password.empty()) return http::JSONString(400, "Invalid user or password provided");
  return PasswordWork([this, body = std::move(*body)] {
    auto lock = Lock();
    if (auto st = ResetUserPasswordByAdmin(body, &lock); !st) return errorAnswer(st.error());
    return http::JSONString(200, "Password reset successful");
  });
}

http::Response Users::HandleLogout(http::Request& req) {
  auto lock = Lock();
  auto who = caller(req);
  if (!who) return http::JSONString(500, kInvalidData);
  if (auto st = SignOut(who->id); !st) return errorAnswer(st.error());
  return http::JSONString(200, "User Logged out successfully");
}

http::Response Users::HandleDeleteUser(http::Request& req) {
  auto lock = Lock();
  auto who = caller(req);
  if (!who) return http::JSONString(500, kInvalidJWT);
  std::string id(req.Param("id"));
  if (id != who->id && !who->admin) return http::JSONString(400, ErrAccessDenied.Text());
  if (id == who->id) return http::JSONString(400, "Cannot delete your own account");
  if (auto st = DeleteUser(id); !st) return errorAnswer(st.error());
  return http::JSONString(200, "User deleted successfully");
}

http::Response Users::HandleDisableUser(http::Request& req) {
  auto lock = Lock();
  auto who = caller(req);
  if (!who) return http::JSONString(500, kInvalidJWT);
  bool enabled = false;
  auto st = http::Bind(
      req, [&](json::Binder& b) { b.Field("status", &enabled); },
      [&](http::FormBinder& f) { f.Field("status", &enabled); });
  if (!st) return http::JSONString(500, kInvalidData);
  std::string id(req.Param("id"));
  if (id != who->id && !who->admin) return http::JSONString(400, ErrAccessDenied.Text());
  if (id == who->id) return http::JSONString(400, "Cannot disable your own account");
  if (auto done = DisableUser(id, enabled); !done) return errorAnswer(done.error());
  return http::JSONString(200, "Operation Successful");
}

http::Response Users::HandleValidateUser(http::Request& req) {
  Given given;
  auto body = bindWithID(req, &given, "");
  if (!body) return http::JSONString(500, kInvalidData);
  // A token is no licence to test other people's passwords: the administrator, or one's own account.
  auto who = caller(req);
  if (!who || (who->id != body->ID && !who->admin)) return http::JSONString(403, ErrAccessDenied.Text());
  std::string id = body->ID;
  return guess(req, id, [this, body = std::move(*body)]() -> Judged {
    auto lock = Lock();
    auto st = ValidateUser(body.ID, body.Password, &lock);
    if (!st) return {errorAnswer(st.error()), st};
    return {http::JSONString(200, "User/Password is valid"), st};
  });
}

http::Response Users::HandleRefreshToken(http::Request& req) {
  auto who = caller(req);
  if (!who || req.Param("userid") != who->id) return http::JSONString(403, ErrAccessDenied.Text());
  auto u = GetUser(who->id);
  if (!u) return http::JSONString(500, ErrInvalidUser.Text());
  auto token = issueToken(*u);
  if (!token) return http::JSONString(500, token.error().Text());
  return loginAnswer("", "", *token);
}

http::Response Users::HandleGetUserIDs(http::Request&) {
  auto lock = Lock();
  auto list = List();
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginArray();
    for (const auto& u : *list) w.String(u.ID);
    w.EndArray();
  });
}

void RegisterRoutes(Users& users, http::Router& root, http::RouteGroup& v1, http::RouteGroup& v1users) {
  auto bind = [&users](http::Response (Users::*method)(http::Request&)) {
    return [&users, method](http::Request& req) { return (users.*method)(req); };
  };
  root.POST("/users/signin", bind(&Users::HandleSignIn));
  root.POST("/users/signup", bind(&Users::HandleSignUp));
  root.POST("/users/resetpassword", bind(&Users::HandleResetPassword));
  v1users.PUT("/update", bind(&Users::HandleUpdateProfile));
  v1users.POST("/resetpassworduser", bind(&Users::HandleResetPasswordUserManagement));
  v1users.POST("/validateuser", bind(&Users::HandleValidateUser));
  v1users.GET("/get", bind(&Users::HandleGetUser));
  v1users.GET("/get/:id", bind(&Users::HandleGetUser));
  v1users.POST("/logout", bind(&Users::HandleLogout));
  v1users.DELETE("/delete/:id", bind(&Users::HandleDeleteUser));
  v1users.PUT("/disable/:id", bind(&Users::HandleDisableUser));
  v1users.POST("/user/:userid/token/refresh", bind(&Users::HandleRefreshToken));
  v1users.POST("/user", bind(&Users::HandleCreateUser));
  v1.GET("/user/ids", bind(&Users::HandleGetUserIDs));
}

void RegisterRoutes(http::Router& root, http::RouteGroup& v1) {
  http::RouteGroup v1users = v1.Group("/users");
  RegisterRoutes(Default(), root, v1, v1users);
}

}  // namespace vaxo::users
