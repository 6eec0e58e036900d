/*
 * Keeps the accounts stored in one database node: creates, merges, deletes and authenticates them,
 * and publishes a password-free copy of the list for readers. Open must supply the node first,
 * since the operations reach storage through store(). Operations that change a record save it and
 * then call reload() to publish a fresh list; several also forget the account's tokens. Hashing
 * goes through outsideLock, which releases the caller's users lock, so checks or reads made before
 * the hash are repeated after it. PasswordWork moves such calls to a thread pool, and the free
 * functions at the end work on one process-wide object.
 */
#include "users/users.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "db/db.h"
#include "rlog/rlog.h"

namespace vaxo::users {

namespace kvdb = platform::kvdb;

const base::Error ErrInvalidUser = base::Error::Sentinel("Invalid user provided");
const base::Error ErrInvalidPassword = base::Error::Sentinel("Invalid password provided");
const base::Error ErrUserExists = base::Error::Sentinel("User already exists");
const base::Error ErrInternal = base::Error::Sentinel("Internal server error");
const base::Error ErrAccessDenied = base::Error::Sentinel("Access denied");
const base::Error ErrDeletionFailed = base::Error::Sentinel("User deletion failed");
const base::Error ErrDisableAdmin = base::Error::Sentinel("Cannot disable admin user");
const base::Error ErrDeleteAdmin = base::Error::Sentinel("Cannot delete admin user");
const base::Error ErrAdminRole = base::Error::Sentinel("Cannot change role for the registered user");
const base::Error ErrOnlyOneUser = base::Error::Sentinel("Only one user can signup to the software");
// These three take ErrInvalidPassword or ErrInvalidUser as their parent, so they must stay below
// them: objects at namespace scope in one file are initialised from top to bottom.
const base::Error ErrPasswordTooShort("password must be at least 6 characters long", ErrInvalidPassword);
const base::Error ErrPasswordBlanks("password must not contain spaces", ErrInvalidPassword);
const base::Error ErrBlankLoginName("Invalid user provided - a login name must not be empty or blank", ErrInvalidUser);

base::Status CheckNewPassword(std::string_view password) {
  // Counts bytes, not characters: three letters of two bytes each in UTF-8 make 6 and pass, while
  // five ASCII letters make 5 and fail.
  if (password.size() < 6) return base::Fail(ErrPasswordTooShort);
  return base::Ok();
}

int ErrorStatus(const base::Error& err) {
  // Is() also matches an error built on one of these, so ErrPasswordTooShort gives 400 through
  // ErrInvalidPassword. A new error that is neither listed nor built on a listed one falls through
  // to 500.
  if (err.Is(ErrInvalidUser) || err.Is(ErrInvalidPassword) || err.Is(ErrUserExists) || err.Is(ErrAdminRole)) {
    return 400;
  }
  if (err.Is(ErrAccessDenied)) return 403;
  return 500;
}

// The list starts empty rather than null, so List() can be called before Open. Both throttles run
// on the token registry's clock, so guess delays and token times follow the same "now".
Users::Users(jwtutils::Tokens& tokens, PasswordCost cost, PasswordLimit limit)
    : tokens_(tokens),
      cost_(cost),
      list_(std::make_shared<const std::vector<User>>()),
      limit_(limit),
      by_user_(tokens.Clock(), limit.by_user),
      by_address_(tokens.Clock(), limit.by_address) {}

// Guesses still waiting for their time are dropped (answered 503); the password work already queued runs
// first: it reaches this object.
Users::~Users() {
  {
    std::lock_guard lock(guesses_->gate_mu);
    guesses_->open = false;
  }
  // The attempts still queued behind others go unjudged (503); they hold what frees their places.
  std::unordered_map<std::string, Guesses::Name> names;
  {
    // The map is swapped out under the lock and destroyed after it is released. Destroying a
    // queued attempt frees its place in the line, and that cleanup must be able to take this
    // non-recursive lock itself.
    std::lock_guard lock(guesses_->names_mu);
    names.swap(guesses_->names);
  }
  names.clear();
  hashers_.reset();
}

const std::string& Users::standInHash() const {
  // Concurrent first callers wait here until one of them has made the hash. The string does not
  // change afterwards, so the returned reference can be read without a lock.
  std::call_once(stand_in_once_, [this] {
    // Any password will do: what matters is that checking against it costs what a real check costs.
    auto hash = HashPassword("no such account", cost_);
    stand_in_ = hash ? std::move(*hash) : std::string();
  });
  return stand_in_;
}

namespace {

// Runs `fn` (a hash) with the users lock released when the caller passed it in.
template <typename F>
auto outsideLock(Held held, F&& fn) {
  // A non-null `held` must own the lock on entry, since unlocking a unique_lock that does not own
  // its mutex throws. The lock is owned again on return, but whatever the caller read before the
  // call may be out of date by then.
  if (held != nullptr) held->unlock();
  auto result = fn();
  if (held != nullptr) held->lock();
  return result;
}

}  // namespace

// The mutex covers only the creation of the pool. The returned reference stays valid after it is
// released because the pool is kept until the destructor resets it.
platform::chan::WorkerPool& Users::hashers() {
  std::lock_guard lock(hashers_mu_);
  if (!hashers_) {
    hashers_ = std::make_unique<platform::chan::WorkerPool>(platform::chan::WorkerPool::Options{
        .name = "pwhash", .threads = limit_.threads, .max_queued = limit_.max_waiting, .lazy = true,
        .idle_exit = std::chrono::seconds(30)});
  }
  return *hashers_;
}

Users::Load Users::PasswordWorkLoad() {
  auto& pool = hashers();
  return Load{pool.Running(), pool.Queued()};
}

// `work` runs on a pool thread after the handler has returned, so it must own what it uses; a
// reference to one of the handler's locals would dangle.
platform::http::Response Users::PasswordWork(std::function<platform::http::Response()> work) {
  return platform::http::Deferred([this, work = std::move(work)](platform::http::Completion done) {
    // Refused when too many wait: dropping `done` unfinished answers 503.
    (void)hashers().TrySubmit([work, done] { done.Finish(work()); });
  });
}

// Returns a copy of the node, so callers do their storage work without holding list_mu_. That
// matters because the same operations go on to reload(), which takes this lock exclusively.
base::Result<kvdb::Node> Users::store() const {
  std::shared_lock lock(list_mu_);
  if (!node_) return base::Fail(kvdb::ErrClosed);
  return *node_;
}

void Users::Open(kvdb::Node node) {
  {
    // The inner block ends the exclusive lock before GetUser below: GetUser reaches store(), which
    // takes the same non-recursive lock and would deadlock.
    std::unique_lock lock(list_mu_);
    node_ = std::move(node);
  }
  // Older installations named their first account "admin"; it becomes the protected account.
  if (auto admin = GetUser("admin")) {
    admin->IsAdmin = true;
    if (auto st = UpdateUser(*admin); !st) {
      rlog::Trace(4, "users.Initialize", "Error in marking the admin user, {}", st.error().Text());
    }
  }
  if (reload()) {
    // This loop only raises the flag. Opening a node without a protected account leaves an earlier
    // true value in place.
    for (const auto& u : *List()) {
      if (u.IsAdmin) admin_exists_ = true;
    }
  }
}

// Reads storage and blanks the passwords before taking the lock, so readers are held up only for
// the pointer swap. GetUserList takes list_mu_ itself through store(), so the lock must not be
// held around it.
bool Users::reload() {
  auto all = GetUserList();
  if (!all) {
    rlog::Trace(4, "users.reload", "Error in loading the user list, {}", all.error().Text());
    return false;
  }
  for (auto& u : *all) u.Password.clear();
  auto fresh = std::make_shared<const std::vector<User>>(std::move(*all));
  std::unique_lock lock(list_mu_);
  list_ = std::move(fresh);
  return true;
}

std::shared_ptr<const std::vector<User>> Users::List() const {
  std::shared_lock lock(list_mu_);
  return list_;
}

base::Result<User> Users::GetUser(std::string_view id) const {
  auto n = store();
  base::Result<User> u = n ? n->One<User>("id", std::string(id)) : base::Result<User>(std::unexpected(n.error()));
  if (!u) {
    rlog::Trace(4, "users.GetUser", "Error in getting user details, {}", u.error().Text());
    // A storage failure and an unknown name both become ErrInvalidUser here; the log line keeps
    // the real cause. Code that must tell the two apart uses isUserExists.
    return base::Fail(ErrInvalidUser);
  }
  return u;
}

base::Result<std::vector<User>> Users::GetUserList() const {
  auto n = store();
  if (!n) return base::Fail(ErrInvalidUser);
  std::vector<User> all;
  if (auto st = n->All<User>(&all); !st) {
    rlog::Trace(4, "users.GetUserList", "Error in listing users, {}", st.error().Text());
    return base::Fail(ErrInvalidUser);
  }
  return all;
}

base::Result<bool> Users::isUserExists(std::string_view id) const {
  auto n = store();
  if (!n) return base::Fail(ErrInternal);
  auto u = n->One<User>("id", std::string(id));
  if (u) return true;
  // Only a definite "not found" counts as a free name. Other read errors are reported as failures,
  // so that createCheck does not let an account through when storage could not be read.
  if (u.error().Is(kvdb::ErrNotFound)) return false;
  return base::Fail(ErrInternal);
}

base::Result<bool> Users::isUserEnabled(std::string_view id) const {
  auto u = GetUser(id);
  if (!u) return std::unexpected(u.error());
  return u->Status;
}

base::Status Users::validatePassword(std::string_view id, std::string_view password) const {
  auto u = GetUser(id);
  if (!u) return std::unexpected(u.error());
  if (!VerifyPassword(u->Password, password)) {
    rlog::Trace(4, "users.validatePassword", "Password missmatch");
    return base::Fail(ErrInvalidPassword);
  }
  return base::Ok();
}

base::Status Users::CreateUser(User u, Held held) { return createUser(std::move(u), held, false); }

base::Status Users::createCheck(std::string_view id, bool only_first) const {
  if (only_first) {
    // This test comes before the name check, so a second attempt to create the first account gets
    // ErrOnlyOneUser even when it repeats the same login name.
    auto all = GetUserList();
    if (!all) return std::unexpected(all.error());
    if (!all->empty()) return base::Fail(ErrOnlyOneUser);
  }
  auto exists = isUserExists(id);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return base::Fail(ErrUserExists);
  return base::Ok();
}

base::Status Users::createUser(User u, Held held, bool only_first) {
  if (auto st = createCheck(u.ID, only_first); !st) return st;
  // all_of is true for an empty range, so this refuses an empty name as well as one made of spaces
  // and tabs. A name with a blank between other characters passes.
  if (std::all_of(u.ID.begin(), u.ID.end(), [](char c) { return c == ' ' || c == '\t'; })) {
    return base::Fail(ErrBlankLoginName);
  }
  if (auto st = CheckNewPassword(u.Password); !st) return st;
  auto hash = outsideLock(held, [&] { return HashPassword(u.Password, cost_); });
  if (!hash) {
    rlog::Trace(4, "users.CreateUser", "Error in hashing the password, {}", hash.error().Text());
    return base::Fail(ErrInternal);
  }
  if (held != nullptr) {
    // Another request may have created an account while the lock was released.
    if (auto st = createCheck(u.ID, only_first); !st) return st;
  }
  u.Password = std::move(*hash);
  u.Status = true;
  u.UserID = 0;  // always a new record, never one that the body names
  auto n = store();
  base::Status saved = n ? n->Save(u) : base::Status(std::unexpected(n.error()));
  if (!saved) {
    rlog::Trace(4, "users.CreateUser", "Error in saving user to db {}", saved.error().Text());
    return base::Fail(ErrInternal);
  }
  reload();
  return base::Ok();
}

base::Result<std::string> Users::issueToken(const User& u) {
  int64_t now = tokens_.Clock().Now().UnixSec();
  // The token's administrator flag comes from the role bit, not from IsAdmin: role 5 (binary 101)
  // gives true, role 4 (binary 100) gives false.
  return tokens_.GenerateToken(u.ID, (u.Role & kAdminRole) != 0, now, kTokenLifetime);
}

base::Result<User> Users::checkCredentials(std::string_view id, std::string_view password, Held held,
                                           std::string* rehash) const {
  auto u = GetUser(id);
  if (!u || !u->Status) {
    // As long as a wrong password takes, so that the answer's timing does not tell which names exist.
    outsideLock(held, [&] { return VerifyPassword(standInHash(), password); });
    if (!u) return std::unexpected(u.error());
    return base::Fail(ErrAccessDenied);
  }
  // A copy, because `u` is assigned again below and the new record's password is compared with
  // this one.
  const std::string stored = u->Password;
  bool match = outsideLock(held, [&] {
    bool ok = VerifyPassword(stored, password);
    if (ok && rehash != nullptr && IsLegacyForm(stored)) {
      // The password was just proven: store it in the current form from now on.
      if (auto hash = HashPassword(password, cost_)) {
        *rehash = std::move(*hash);
      } else {
        rlog::Trace(4, "users.SignIn", "Error in rehashing the password of user {}, {}", id, hash.error().Text());
      }
    }
    return ok;
  });
  if (held != nullptr) {
    // The record may have changed while the lock was released: judge what is stored now.
    u = GetUser(id);
    if (!u) return std::unexpected(u.error());
    if (!u->Status) return base::Fail(ErrAccessDenied);
    // The proof holds only for the form that was checked. If the stored form changed during the
    // hash, the attempt fails even if the password would match the new one.
    if (u->Password != stored) match = false;
  }
  if (!match) {
    rlog::Trace(4, "users.validatePassword", "Password missmatch");
    return base::Fail(ErrInvalidPassword);
  }
  return u;
}

base::Result<std::string> Users::SignIn(std::string_view id, std::string_view password, Held held) {
  std::string rehash;
  auto u = checkCredentials(id, password, held, &rehash);
  if (!u) {
    if (u.error().Is(ErrInvalidPassword)) {
      rlog::Trace(4, "users.SignIn", "Error in validating password for user {}, {}", id, u.error().Text());
    }
    return std::unexpected(u.error());
  }
  // The token is made before the record is saved, and it survives UpdateUser because that forgets
  // tokens only when the role changes, and `u` carries the role just read. If the save fails, the
  // caller gets an error and no token.
  auto token = issueToken(*u);
  if (!token) {
    rlog::Trace(4, "users.SignIn", "Error in creating jwt token for user {}, {}", id, token.error().Text());
    return base::Fail(ErrInternal);
  }
  u->LastLoggedIn = tokens_.Clock().Now().UnixSec();
  u->LoginStatus = true;
  if (!rehash.empty()) u->Password = std::move(rehash);
  if (auto st = UpdateUser(*u); !st) {
    rlog::Trace(4, "users.SignIn", "Error in saving user details to db, {}", st.error().Text());
    return base::Fail(ErrInternal);
  }
  return token;
}

// Reads the stored record and lays the given values over it, keeping the stored UserID so that the
// save replaces that record. A password in `given` must already be in its stored form, as nothing
// is hashed here. With the default Given::All() the lists and metadata are replaced even by empty
// ones, so such callers should pass a record read from storage.
base::Status Users::UpdateUser(const User& given, const Given& present) {
  auto stored = GetUser(given.ID);
  if (!stored) return std::unexpected(stored.error());
  User& s = *stored;
  // The roles are compared before the rule that zero means "keep", so an update of a protected
  // account must carry its stored role: with role 1 stored, a given 0 is refused.
  if (s.IsAdmin && given.Role != s.Role) return base::Fail(ErrAdminRole);
  if (given.Role != 0 && given.Role != s.Role) tokens_.DeleteJWTUser(s.ID);

  // Empty, zero and false mean "not given", so this merge cannot clear such a field. With role 5
  // and phone "123" stored, a given role 0 and phone "456" change only the phone. To store a
  // false, DisableUser and SignOut write the single field instead.
  auto text = [](const std::string& from, std::string* to) {
    if (!from.empty()) *to = from;
  };
  text(given.FName, &s.FName);
  text(given.LName, &s.LName);
  text(given.Password, &s.Password);
  text(given.Company, &s.Company);
  text(given.Email, &s.Email);
  text(given.Phone, &s.Phone);
  if (given.Role != 0) s.Role = given.Role;
  if (given.LastLoggedIn != 0) s.LastLoggedIn = given.LastLoggedIn;
  if (given.NotificationID != 0) s.NotificationID = given.NotificationID;
  if (given.HomePageConfigID != 0) s.HomePageConfigID = given.HomePageConfigID;
  if (given.Status) s.Status = true;
  if (given.IsAdmin) s.IsAdmin = true;
  if (given.LoginStatus) s.LoginStatus = true;
  // An empty list may mean "clear it" or "not sent", which the value alone cannot tell, so the
  // flags decide for these four fields.
  if (present.DataDashboardIDs) s.DataDashboardIDs = given.DataDashboardIDs;
  if (present.SystemDashboardIDs) s.SystemDashboardIDs = given.SystemDashboardIDs;
  if (present.Metadata) s.Metadata = given.Metadata;
  if (present.Groups) s.Groups = given.Groups;

  auto n = store();
  base::Status saved = n ? n->Save(s) : base::Status(std::unexpected(n.error()));
  if (!saved) {
    rlog::Trace(4, "users.UpdateUser", "Error in updating user details, {}", saved.error().Text());
    return base::Fail(ErrInternal);
  }
  reload();
  return base::Ok();
}

base::Status Users::setPassword(std::string_view id, std::string_view password, Held held) {
  auto u = GetUser(id);
  if (!u) return std::unexpected(u.error());
  if (auto st = CheckNewPassword(password); !st) return st;
  auto hash = outsideLock(held, [&] { return HashPassword(password, cost_); });
  if (!hash) return base::Fail(ErrInternal);
  // Without this second read, UpdateUser would write back values from before the hash, such as an
  // old phone number, over what another request saved in the meantime.
  if (held != nullptr) {
    u = GetUser(id);  // as it is now, after the unlocked stretch
    if (!u) return std::unexpected(u.error());
  }
  u->Password = std::move(*hash);
  return UpdateUser(*u);
}

base::Status Users::ResetUserPassword(const User& u, Held held) { return setPassword(u.ID, u.Password, held); }

base::Status Users::ResetUserPasswordByAdmin(const User& u, Held held) {
  return setPassword(u.ID, u.Password, held);
}

base::Status Users::ResetPassword(std::string_view id, std::string_view password) {
  // Passes no lock, so a caller that holds the users lock keeps it during the hash. The tokens are
  // forgotten only once the new password is stored; a refused password leaves the sign-ins alone.
  if (auto st = setPassword(id, password, nullptr); !st) return st;
  tokens_.DeleteJWTUser(id);
  rlog::Trace(4, "users.ResetPassword", "Successfully reset password by admin");
  return base::Ok();
}

base::Status Users::DeleteUser(std::string_view id) {
  auto u = GetUser(id);
  if (!u) return std::unexpected(u.error());
  if (u->IsAdmin) {
    rlog::Trace(4, "users.DeleteUser", "Error in deleting, cannot delete admin user");
    return base::Fail(ErrDeleteAdmin);
  }
  auto n = store();
  // Storage deletes by UserID, not by login name, which is one reason the record is read first;
  // the other is the IsAdmin check.
  base::Status deleted = n ? n->Delete<User>(u->UserID) : base::Status(std::unexpected(n.error()));
  if (!deleted) {
    rlog::Trace(4, "users.DeleteUser", "Error in deleting the user, {}", deleted.error().Text());
    return base::Fail(ErrDeletionFailed);
  }
  tokens_.DeleteJWTUser(id);
  reload();
  return base::Ok();
}

base::Status Users::DeleteAllUser() {
  auto all = GetUserList();
  if (!all) return std::unexpected(all.error());
  auto n = store();
  if (!n) return base::Fail(ErrDeletionFailed);
  for (const auto& u : *all) {
    if (auto st = n->Delete<User>(u.UserID); !st) {
      rlog::Trace(4, "users.DeleteAllUser", "Error in deleting the user, {}", st.error().Text());
      return base::Fail(ErrDeletionFailed);
    }
    // Forgotten account by account, right after each record goes, so that a stop halfway leaves no
    // deleted account with its tokens.
    tokens_.DeleteJWTUser(u.ID);
  }
  reload();
  admin_exists_ = false;
  return base::Ok();
}

base::Status Users::DisableUser(std::string_view id, bool enabled) {
  auto u = GetUser(id);
  if (!u) return std::unexpected(u.error());
  if (u->IsAdmin) return base::Fail(ErrDisableAdmin);
  auto n = store();
  // Writes the one field directly because UpdateUser's merge ignores a false Status. The tokens
  // are forgotten below whether the account is being enabled or disabled.
  base::Status st = n ? n->UpdateField<User>(u->UserID, "status", enabled) : base::Status(std::unexpected(n.error()));
  if (!st) {
    rlog::Trace(4, "users.DisableUser", "Error in setting the user status, {}", st.error().Text());
    return base::Fail(ErrInternal);
  }
  reload();
  tokens_.DeleteJWTUser(id);
  rlog::Trace(4, "users.DisableUser", "Successfully set the user {}", id);
  return base::Ok();
}

base::Status Users::SignOut(std::string_view id) {
  auto u = GetUser(id);
  if (!u) return std::unexpected(u.error());
  // Done before the write, so the sign-ins end even when storing loginstatus fails and the caller
  // gets ErrInternal.
  tokens_.DeleteJWTUser(id);
  auto n = store();
  base::Status st = n ? n->UpdateField<User>(u->UserID, "loginstatus", false) : base::Status(std::unexpected(n.error()));
  reload();
  if (!st) {
    rlog::Trace(4, "users.SignOut", "Error in updating the login status, {}", st.error().Text());
    return base::Fail(ErrInternal);
  }
  return base::Ok();
}

base::Status Users::ValidateUser(std::string_view id, std::string_view password, Held held) const {
  // The null `rehash` keeps this a pure check: a password in the legacy form is left as it is, and
  // no sign-in time is recorded.
  auto u = checkCredentials(id, password, held, nullptr);
  if (!u) {
    if (u.error().Is(ErrAccessDenied)) rlog::Trace(4, "users.ValidateUser", "Error, user is not enabled");
    return std::unexpected(u.error());
  }
  return base::Ok();
}

base::Status Users::CreateAdminUser(std::string_view id, std::string_view password, Held held) {
  User u;
  u.ID = std::string(id);
  u.Password = std::string(password);
  // The two marks do different work: the role bit makes the tokens administrator tokens, while
  // IsAdmin keeps the account from being deleted or disabled singly and its role from being
  // changed.
  u.Role = kAdminRole;
  u.IsAdmin = true;
  u.Status = true;
  if (auto st = createUser(std::move(u), held, true); !st) {
    // An existing account is an expected outcome here, so it is returned without a log line.
    if (!st.error().Is(ErrOnlyOneUser)) {
      rlog::Trace(4, "users.CreateAdminUser", "Error in creating admin user, {}", st.error().Text());
    }
    return st;
  }
  admin_exists_ = true;
  return base::Ok();
}

base::Result<std::vector<User>> Users::GetUsersByGroup(std::string_view group) const {
  static const RE2 kGroup("Group([0-9]+)");
  std::string digits;
  // The match is not anchored, so "myGroup12x" yields 12. The digits are captured as text and
  // parsed below, where a number too large for 64 bits shows up as an error from from_chars.
  if (!RE2::PartialMatch(group, kGroup, &digits)) return std::vector<User>{};
  uint64_t mask = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mask);
  if (ec != std::errc() || end != digits.data() + digits.size() || mask > std::numeric_limits<uint32_t>::max()) {
    return std::vector<User>{};  // no role can hold a mask beyond 32 bits
  }
  auto n = store();
  if (!n) return std::unexpected(n.error());
  std::vector<User> all;
  if (auto st = n->All<User>(&all); !st) return std::unexpected(st.error());
  std::vector<User> members;
  for (auto& u : all) {
    // All bits of the mask must be present: for "Group5" (binary 101) role 7 is a member and role
    // 4 is not. Mask 0 matches every role.
    if ((u.Role & mask) == mask) {
      u.Password.clear();
      members.push_back(std::move(u));
    }
  }
  return members;
}

// ---- The process's accounts ---------------------------------------------------------------------------

namespace {
// Made on first use over the process's tokens (made before it, so they outlive it); destroyed at exit,
// which joins its hashing threads.
Users& defaultUsers() {
  static Users users(jwtutils::Default());
  return users;
}
}  // namespace

Users& Initialize(bool /*new_db*/) {
  Users& u = defaultUsers();
  auto handle = db::Handle();
  // On this failure and the next the object is returned without a new node. If it was never
  // opened, store() then fails with ErrClosed; after an earlier Open it keeps working on the
  // previous node.
  if (handle == nullptr) {
    rlog::Trace(4, "users.Initialize", "the database is not open");
    return u;
  }
  auto node = handle->From("Users");
  if (!node) {
    rlog::Trace(4, "users.Initialize", "Error in opening the users node, {}", node.error().Text());
    return u;
  }
  u.Open(*node);
  return u;
}

Users& Default() { return defaultUsers(); }

std::shared_ptr<const std::vector<User>> UserList() { return Default().List(); }
bool AdminExists() { return Default().AdminExists(); }
base::Result<std::vector<User>> GetUsersByGroup(std::string_view group) { return Default().GetUsersByGroup(group); }
base::Status ResetPassword(std::string_view id, std::string_view password) {
  return Default().ResetPassword(id, password);
}
base::Status DeleteAllUser() { return Default().DeleteAllUser(); }

}  // namespace vaxo::users
