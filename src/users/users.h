// User accounts: the records of the database node "Users", password checks, sign-in with a web token,
// the first account, the user-administration routes, and what other packages read of the accounts (the
// user list, whether an administrator exists, the members of a notification group).
//
//   users::Users& u = users::Initialize(new_db);     // at start-up, after the settings
//   users::RegisterRoutes(*router, v1);              // by the web server, at each of its starts
//   auto list = users::UserList();                   // any thread; never holds passwords
//
// Users is safe to share between threads. Lock order: the users lock (Lock(), held by every HTTP handler
// but the token refresh for its whole run) before the list lock (inside), before the token registry's lock
// (jwtutils). The guesses' gate lock is held only around a hand-off to the password pool; the count of
// guesses per address and the throttles take locks of their own, alone. The operations themselves take no users lock: handlers do, and callers outside the HTTP
// handlers that need the same exclusion (the first-run set-up) take it with Lock().
//
// Password hashing (Argon2id, tens of milliseconds and 16 MiB each) never runs under the users lock: the
// operations that hash or verify take the caller's held lock (`held`), release it around the hash and
// read the record again afterwards. The handlers that hash run on a small pool of their own ("pwhash",
// PasswordLimit), not on the web server's workers, in the order they came; only past the pool's bound
// (more than the server has connections) are they answered 503 {"message":"Service Unavailable"}.
//
// Password guesses (sign-in, validateuser) are slowed: failures in a row for one login name and from
// one client address each make the next attempt for that name, or from that address, wait before it is
// judged, longer with each failure up to a bound (PasswordLimit::by_user, by_address). The attempts for
// one name are judged one at a time, in the order they came, from whatever address: each waits for the
// one before it and then for the name's wait, so parallel guesses share no wait; past `per_name` of them
// the next is answered 429 {"message":"Too Many Requests"} at once. Every attempt waits,
// the right password too, so the answer's timing tells nothing; the right one clears the name's failures
// and its address's. One address may have `per_address` checks waiting or running; more are answered 429
// {"message":"Too Many Requests"} at once, so a flood from one client cannot fill the pool ahead of
// others. An unknown or disabled account is checked against a stand-in hash, so its answer takes as long
// as a wrong password's.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jwtutils/jwtutils.h"
#include "platform/base/error.h"
#include "platform/chan/pool.h"
#include "platform/http/message.h"
#include "platform/kvdb/kvdb.h"
#include "platform/throttle/throttle.h"
#include "users/password.h"
#include "users/user.h"

namespace vaxo::platform::http {
class Router;
class RouteGroup;
}  // namespace vaxo::platform::http

namespace vaxo::users {

namespace base = platform::base;

// The errors of the operations. Handlers answer each as a JSON string with the status of ErrorStatus.
extern const base::Error ErrInvalidUser;         // "Invalid user provided" (400)
extern const base::Error ErrInvalidPassword;     // "Invalid password provided" (400)
extern const base::Error ErrUserExists;          // "User already exists" (400)
extern const base::Error ErrInternal;            // "Internal server error" (500)
extern const base::Error ErrAccessDenied;        // "Access denied" (403)
extern const base::Error ErrDeletionFailed;      // "User deletion failed" (500)
extern const base::Error ErrDisableAdmin;        // "Cannot disable admin user" (500)
extern const base::Error ErrDeleteAdmin;         // "Cannot delete admin user" (500)
extern const base::Error ErrAdminRole;           // "Cannot change role for the registered user" (400)
extern const base::Error ErrOnlyOneUser;         // "Only one user can signup to the software"
// The refusals of the rules below. Each Is() the error its answer goes with (ErrInvalidPassword,
// ErrInvalidUser), so it is answered with that status (400), in its own words.
extern const base::Error ErrPasswordTooShort;  // "password must be at least 6 characters long"
extern const base::Error ErrPasswordBlanks;    // "password must not contain spaces" (the shell's prompt)
extern const base::Error ErrBlankLoginName;    // "Invalid user provided - a login name must not be empty or blank"

// The one rule for a new password, wherever one is set (sign-up, the first-run set-up, new users, resets
// through the web UI and the shell): at least 6 bytes; blanks are allowed, so passphrases are too. Fails
// with ErrPasswordTooShort. Passwords set before the rule still sign in: only new ones are checked. The
// shell's password prompt also refuses a blank or tab (ErrPasswordBlanks): what it reads is one word.
base::Status CheckNewPassword(std::string_view password);

// The HTTP status for an error of the operations; 500 for any other error.
int ErrorStatus(const base::Error& err);

// The lifetime of the tokens that sign-in issues.
inline constexpr base::Duration kTokenLifetime = base::Duration::Hours(24);

// How much password work runs at once and how much may wait for it, and how password guesses are slowed.
struct PasswordLimit {
  int threads = 2;
  // Above the web server's connections: each waiting check holds one.
  size_t max_waiting = 1024;
  // Checks (sign-in, validateuser) one client address may have waiting or running.
  size_t per_address = 4;
  // Attempts for one login name waiting or being judged, from every address together: they are judged
  // one at a time, so this bounds how long the next one waits behind them. One client address has at
  // most one attempt in a name's line, so a single guesser cannot fill it and lock the name's owner out.
  size_t per_name = 4;
  platform::throttle::Options by_user{.free = 3,
                                      .first = base::Duration::Seconds(1),
                                      .longest = base::Duration::Seconds(15)};
  platform::throttle::Options by_address{.free = 3,
                                         .first = base::Duration::Seconds(1),
                                         .longest = base::Duration::Seconds(60)};
};

// The users lock as the operations that hash receive it: released around the hash when not null.
using Held = std::unique_lock<std::mutex>*;

class Users {
 public:
  // Works on `tokens` (which must outlive this object) for issuing and forgetting tokens, and on its
  // clock for "now". New passwords are hashed at `cost`. Open must be called before any operation.
  explicit Users(jwtutils::Tokens& tokens, PasswordCost cost = kDefaultCost, PasswordLimit limit = {});
  ~Users();
  Users(const Users&) = delete;
  Users& operator=(const Users&) = delete;

  // Starts (or restarts) on `node` (the node "Users"): marks a record named "admin" as the protected
  // account, loads the user list and sets the admin-exists flag when any record is protected. Never
  // fails: a failed step leaves things as they were.
  void Open(platform::kvdb::Node node);
  // Makes the stand-in hash (one hash's work) unless it is made: start-up calls it once the listeners
  // are open, so that neither the start nor the first unknown name waits for it. Without the call the
  // first unknown name makes it.
  void PrepareStandIn() const { (void)standInHash(); }

  // The users lock, for callers that must not run beside the HTTP handlers.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mu_); }

  // ---- Operations (see the HTTP handlers for who may call them) -------------------------------------

  // Creates an enabled account from `u` (id and plain password at least); the new record gets the next
  // UserID whatever `u` holds. ErrUserExists, ErrInternal.
  base::Status CreateUser(User u, Held held = nullptr);
  // Checks the account and password and issues a 24-hour token; records the sign-in time. A password in
  // the legacy form is replaced by the current form. ErrInvalidUser, ErrAccessDenied (disabled),
  // ErrInvalidPassword, ErrInternal. Returns the token.
  base::Result<std::string> SignIn(std::string_view id, std::string_view password, Held held = nullptr);
  // The record of login name `id` with its stored password form, groups never missing. ErrInvalidUser.
  base::Result<User> GetUser(std::string_view id) const;
  // Every record in storage order, with their stored password forms. ErrInvalidUser.
  base::Result<std::vector<User>> GetUserList() const;
  // Merges `u` into the stored record of u.ID: set texts, non-zero numbers, true Booleans and the lists
  // and metadata that `given` names replace the stored ones; the rest stays. A changed non-zero role
  // forgets the user's tokens. ErrInvalidUser, ErrAdminRole (the protected account's role), ErrInternal.
  base::Status UpdateUser(const User& u, const Given& given = Given::All());
  // Sets a new password (plain) for u.ID; the user's tokens stay valid. ErrInvalidUser, ErrInternal.
  base::Status ResetUserPassword(const User& u, Held held = nullptr);
  base::Status ResetUserPasswordByAdmin(const User& u, Held held = nullptr);
  // Deletes the account and forgets its tokens. ErrInvalidUser, ErrDeleteAdmin, ErrDeletionFailed.
  base::Status DeleteUser(std::string_view id);
  // Deletes every account, protected ones too, forgetting their tokens, and clears the admin-exists
  // flag. Stops at the first failure (ErrDeletionFailed), keeping what was deleted. ErrInvalidUser when
  // the records cannot be read.
  base::Status DeleteAllUser();
  // Enables or disables the account and forgets its tokens. ErrInvalidUser, ErrDisableAdmin, ErrInternal.
  base::Status DisableUser(std::string_view id, bool enabled);
  // Ends every sign-in of the user (its tokens are forgotten) and stores loginstatus false.
  // ErrInvalidUser, ErrInternal.
  base::Status SignOut(std::string_view id);
  // Succeeds when the account is enabled and the password matches. ErrInvalidUser, ErrAccessDenied,
  // ErrInvalidPassword.
  base::Status ValidateUser(std::string_view id, std::string_view password, Held held = nullptr) const;
  // Sets a new password (plain) and forgets the user's tokens; for the shell. ErrInvalidUser,
  // ErrInternal.
  base::Status ResetPassword(std::string_view id, std::string_view password);
  // Creates the first, protected administrator (role 1). ErrOnlyOneUser when any account exists, the
  // listing's error when the accounts cannot be read, else CreateUser's errors.
  base::Status CreateAdminUser(std::string_view id, std::string_view password, Held held = nullptr);
  // The accounts whose role holds every bit of the group mask N named by the first "Group<N>" in `group`
  // ("Group0" every account, "Group1" the administrators), read from storage, passwords blanked. A name
  // without "Group<N>" (or with a number too large for a role) has no members.
  base::Result<std::vector<User>> GetUsersByGroup(std::string_view group) const;

  // ---- What other packages read ----------------------------------------------------------------------

  // The user list: every record in storage order, passwords blanked. Replaced as a whole after each
  // change, so a reader keeps one complete list for as long as it holds the pointer. Never null.
  std::shared_ptr<const std::vector<User>> List() const;
  // Whether an administrator account exists (set by sign-up and the first-run set-up, cleared by
  // DeleteAllUser).
  bool AdminExists() const { return admin_exists_.load(); }

  // Answers with `work`'s answer, run on the password pool (it hashes: it takes the users lock itself and
  // passes it on as `held`); 503 when too many wait. The handler's thread is free at once.
  platform::http::Response PasswordWork(std::function<platform::http::Response()> work);
  // How much password work runs and waits now.
  struct Load {
    size_t running = 0;
    size_t waiting = 0;
  };
  Load PasswordWorkLoad();

  // ---- HTTP handlers (the route table mounts them; RegisterRoutes below does it) ---------------------

  platform::http::Response HandleSignIn(platform::http::Request& req);
  platform::http::Response HandleSignUp(platform::http::Request& req);
  platform::http::Response HandleResetPassword(platform::http::Request& req);
  platform::http::Response HandleCreateUser(platform::http::Request& req);
  platform::http::Response HandleGetUser(platform::http::Request& req);
  platform::http::Response HandleUpdateProfile(platform::http::Request& req);
  platform::http::Response HandleResetPasswordUserManagement(platform::http::Request& req);
  platform::http::Response HandleLogout(platform::http::Request& req);
  platform::http::Response HandleDeleteUser(platform::http::Request& req);
  platform::http::Response HandleDisableUser(platform::http::Request& req);
  platform::http::Response HandleValidateUser(platform::http::Request& req);
  platform::http::Response HandleRefreshToken(platform::http::Request& req);
  platform::http::Response HandleGetUserIDs(platform::http::Request& req);

 private:
  // The node "Users", or ErrClosed before Open.
  base::Result<platform::kvdb::Node> store() const;
  // Loads the user list again; false (the old list kept) when the records cannot be read.
  bool reload();
  base::Result<bool> isUserEnabled(std::string_view id) const;
  base::Result<bool> isUserExists(std::string_view id) const;
  base::Status validatePassword(std::string_view id, std::string_view password) const;
  // The record of an enabled account whose password matches, read again after the hash when `held`.
  // ErrInvalidUser, ErrAccessDenied, ErrInvalidPassword. `rehash`, when given, receives the current
  // form of a password stored in the legacy form (computed in the same unlocked stretch).
  base::Result<User> checkCredentials(std::string_view id, std::string_view password, Held held,
                                      std::string* rehash) const;
  base::Status setPassword(std::string_view id, std::string_view password, Held held);
  // CreateUser; with `only_first`, only while no account exists (ErrOnlyOneUser), checked again after
  // the unlocked hash.
  base::Status createUser(User u, Held held, bool only_first);
  base::Status createCheck(std::string_view id, bool only_first) const;
  platform::chan::WorkerPool& hashers();
  base::Result<std::string> issueToken(const User& u);
  // The stored form that unknown and disabled accounts are checked against, made once.
  const std::string& standInHash() const;
  // A password guess for account `id` from the client of `req`: `judge` runs on the password pool once
  // the throttles let it, and its outcome feeds them. 429 at once when the address has too many waiting.
  struct Judged {
    platform::http::Response answer;
    base::Status outcome;  // the check's result; ErrInternal counts neither way
  };
  platform::http::Response guess(const platform::http::Request& req, const std::string& id,
                                 std::function<Judged()> judge);

  jwtutils::Tokens& tokens_;
  const PasswordCost cost_;
  std::mutex mu_;                    // the users lock
  mutable std::shared_mutex list_mu_;  // guards node_ and list_
  std::optional<platform::kvdb::Node> node_;
  std::shared_ptr<const std::vector<User>> list_;
  std::atomic<bool> admin_exists_{false};
  const PasswordLimit limit_;
  platform::throttle::FailureThrottle by_user_;
  platform::throttle::FailureThrottle by_address_;
  mutable std::once_flag stand_in_once_;
  mutable std::string stand_in_;
  // Shared with the guesses waiting for their time, which may outlive this object.
  struct Guesses {
    // Recursive: a turn handed on under it may start the next attempt, which takes it again.
    std::recursive_mutex gate_mu;
    bool open = true;  // cleared first by the destructor: a guess whose wait ends later is dropped
    std::mutex pending_mu;
    std::unordered_map<std::string, size_t> pending;  // per client address, waiting or running
    // Per login name: whether an attempt is being judged (or waits for its time), and the attempts that
    // come after it, each a function that starts its own turn.
    struct Name {
      bool busy = false;
      std::deque<std::function<void()>> next;
      // The client addresses of the attempts in the line (the one under way and those after it).
      std::unordered_map<std::string, size_t> from;
    };
    std::mutex names_mu;
    std::unordered_map<std::string, Name> names;
  };
  // Starts `attempt` now when no attempt for `name` is under way, else queues it behind them; false (and
  // `attempt` not kept) when `per_name` are under way or queued already, or one from `addr` is.
  bool takeTurn(const std::string& name, const std::string& addr, std::function<void()>& attempt);
  // The attempt for `name` under way has ended: the next one starts.
  void endTurn(const std::string& name);
  // An attempt for `name` from `addr` has been judged (or dropped): the address may queue another.
  void leaveLine(const std::string& name, const std::string& addr);
  std::shared_ptr<Guesses> guesses_ = std::make_shared<Guesses>();
  std::mutex hashers_mu_;
  std::unique_ptr<platform::chan::WorkerPool> hashers_;  // made on first use; last, so it goes first
};

// Mounts the routes: the open ones (sign-in, sign-up, password reset) on `root`, GET /v1/user/ids on the
// token group `v1` ("/v1"), and the others on its users sub-group `v1users` ("/v1/users"). Both groups
// must carry the token check, which stores the accepted jwtutils::Token in the request under "user".
// `users` must outlive the router.
void RegisterRoutes(Users& users, platform::http::Router& root, platform::http::RouteGroup& v1,
                    platform::http::RouteGroup& v1users);
// The same for the process's Users object (Default()), with the users sub-group made from `v1`.
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1);

// ---- The process's accounts ---------------------------------------------------------------------------

// Opens the node "Users" of db::Handle() on the process's Users object (made on first call, on
// jwtutils::Default()) and returns it. Called once per start; a restart keeps the object and its
// admin-exists flag. `new_db` changes nothing.
Users& Initialize(bool new_db);
// The process's Users object; Initialize must have run.
Users& Default();

// The process's user list (empty before Initialize) and admin-exists flag.
std::shared_ptr<const std::vector<User>> UserList();
bool AdminExists();
// For the notification block, the shell and the first-run set-up: the operations on Default().
base::Result<std::vector<User>> GetUsersByGroup(std::string_view group);
base::Status ResetPassword(std::string_view id, std::string_view password);
base::Status DeleteAllUser();

}  // namespace vaxo::users
