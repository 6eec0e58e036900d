/*
 * Stores typed records and plain key/value entries in SQLite, under slash-joined node paths.
 * Record operations check the type, normalize the key and encode it to sortable bytes, then do
 * their SQL in a callback given to run, which picks the locking and transaction around it. Outside
 * a transaction run acquires the connection for one operation; after Begin the connection stays
 * held until Commit or Rollback, and nodes derived from the transaction's node share its state.
 * Record writes go through writeRecord, which keeps the unique index in step with the stored
 * record, and oneDoc later relies on that index for lookups.
 */
#include <algorithm>

#include <fmt/format.h>

#include "platform/kvdb/core.h"
#include "platform/kvdb/kvdb.h"

namespace vaxo::platform::kvdb {

using base::Fail;
using base::Ok;
using internal::Core;
using internal::Stmt;

// HasEntry tests for this value with Is to tell an absent entry from a real failure, so lookups
// have to return it rather than a freshly worded error.
const Error ErrNotFound = Error::Sentinel("not found");
const Error ErrAlreadyExists = Error::Sentinel("already exists");
const Error ErrZeroID = Error::Sentinel("id field must not be a zero value");
// run and the two ways of ending a transaction return ErrTxDone once the shared open flag is
// false, whichever copy of the node ended it.
const Error ErrClosed = Error::Sentinel("database not open");
const Error ErrTxDone = Error::Sentinel("transaction already committed or rolled back");

namespace {

// Stored keys and unique values are byte strings that sort like the values they stand for: a type tag,
// then integers as 8 big-endian bytes (signed ones with the sign bit flipped, so negative numbers come
// first), text as its bytes.
std::string bigEndian(char tag, uint64_t v) {
  std::string out(9, '\0');
  out[0] = tag;
  // Fills from the last byte backwards, lowest eight bits first, so the most significant byte
  // lands right after the tag and bytewise comparison agrees with numeric order.
  for (int i = 8; i >= 1; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// Only signed integers, unsigned integers and strings can be keys; other types fail. Flipping the
// sign bit turns 1 into 'i' 80 00 00 00 00 00 00 01 and -1 into 'i' 7f ff ff ff ff ff ff ff, so -1
// sorts before 1 when SQLite compares the blobs.
Result<std::string> encodeKey(const Doc& d) {
  if (const int64_t* i = d.IfInt()) return bigEndian('i', static_cast<uint64_t>(*i) ^ (uint64_t{1} << 63));
  if (const uint64_t* u = d.IfUint()) return bigEndian('u', *u);
  if (const std::string* s = d.IfString()) {
    std::string out(1, 's');
    out += *s;
    return out;
  }
  return Fail(fmt::format("a key cannot be a {}", d.TypeName()));
}

// The integer value of an encoded integer key.
std::optional<int64_t> decodeIntKey(std::string_view k) {
  // The tag has to be checked as well as the length: an eight-character text key is also nine
  // bytes long, but starts with 's'.
  if (k.size() != 9 || (k[0] != 'i' && k[0] != 'u')) return std::nullopt;
  uint64_t v = 0;
  // The cast to uint8_t matters where char is signed: a byte of ff would otherwise widen to -1 and
  // set every higher bit of v.
  for (size_t i = 1; i < 9; ++i) v = (v << 8) | static_cast<uint8_t>(k[i]);
  // Undoes the flip made by encodeKey: 7f ff ff ff ff ff ff ff becomes all ones again, which is
  // -1.
  if (k[0] == 'i') v ^= uint64_t{1} << 63;
  return static_cast<int64_t>(v);
}

// Extends encodeKey to values that cannot be keys. The leading tag keeps types apart, so true
// ("b1") never equals the text "1" ("s1"). Other values are written as JSON whatever the node's
// codec is, so index bytes do not change with it. writeRecord and oneDoc must both use this
// function, or lookups would miss.
std::string encodeIndexValue(const Doc& d) {
  if (auto k = encodeKey(d)) return *k;
  if (const bool* b = d.IfBool()) return *b ? "b1" : "b0";
  std::string out(1, 'j');
  out += Encode(Codec::JSON, d);
  return out;
}

// A slash is refused because Node::From uses it as the separator: otherwise From("a/b") and
// From("a").From("b") would name the same node. The kind only serves the error text.
Status validName(std::string_view kind, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return Fail(fmt::format("invalid {} name \"{}\"", kind, name));
  }
  return Ok();
}

const RecordType::Field* fieldNamed(const RecordType& t, std::string_view name) {
  const int i = t.FieldIndex(name);
  return i < 0 ? nullptr : &t.Fields()[static_cast<size_t>(i)];
}

// Requires KeyIndex to be zero or more; a negative index would turn into a huge size_t. Callers
// therefore run checkType first.
const RecordType::Field& keyField(const RecordType& t) { return t.Fields()[static_cast<size_t>(t.KeyIndex())]; }

// A stored record's value of `f`, in comparable form; an absent member reads as the field's zero value.
std::optional<Doc> storedValue(const RecordType::Field& f, const Doc& record) {
  const Doc* m = record.Find(f.name);
  auto n = f.normalize(m != nullptr ? *m : Doc());
  if (!n) return std::nullopt;
  return std::move(*n);
}

}  // namespace

// ---- DB -------------------------------------------------------------------------------------------------

Result<std::shared_ptr<DB>> DB::Open(const std::string& path, Options options) {
  bool created = false;
  auto core = Core::Open(path, static_cast<int>(options.busy_timeout.count()), &created);
  if (!core) return std::unexpected(core.error());
  return std::shared_ptr<DB>(new DB(std::move(*core), path, created));
}

// A destructor has no way to report the status, so callers who care about a failed close must call
// Close themselves.
DB::~DB() { (void)Close(); }

Status DB::Close() { return core_->Close(); }

Result<Node> DB::From(std::string_view name, Codec codec) const {
  if (auto st = validName("node", name); !st) return std::unexpected(st.error());
  // The null transaction makes each operation on this node acquire the connection for itself, and
  // each write commit on its own.
  return Node(core_, nullptr, std::string(name), codec);
}

// ---- Node: transactions ---------------------------------------------------------------------------------

Result<Node> Node::From(std::string_view name) const {
  if (auto st = validName("node", name); !st) return std::unexpected(st.error());
  // The child keeps the parent's transaction and codec. From("b") on node "a" gives the path
  // "a/b", which is matched exactly in the SQL, so a parent's queries do not return its children's
  // records.
  return Node(core_, tx_, path_ + "/" + std::string(name), codec_);
}

// Changes how later calls encode and decode; records already stored are not converted. The
// transaction, if there is one, carries over.
Node Node::WithCodec(Codec codec) const { return Node(core_, tx_, path_, codec); }

Result<Node> Node::Begin() const {
  if (tx_) return Fail("a transaction is already open on this node");
  // A successful Begin leaves the connection acquired, and Commit or Rollback gives it back. The
  // failure path below must release it here, since no node is returned that could do so.
  if (auto st = core_->Acquire(); !st) return std::unexpected(st.error());
  // IMMEDIATE takes SQLite's write lock at the start, so a competing writer shows up here and not
  // halfway through, when a read would have to be upgraded to a write.
  if (auto st = core_->Exec("BEGIN IMMEDIATE"); !st) {
    core_->Release();
    return std::unexpected(st.error());
  }
  auto tx = std::make_shared<internal::Tx>();
  tx->core = core_;
  // The current node is left as it was; only the returned node and those derived from it work
  // inside the transaction.
  return Node(core_, std::move(tx), path_, codec_);
}

Status Node::Commit() const {
  if (!tx_ || !tx_->open) return Fail(ErrTxDone);
  // Cleared before COMMIT runs, so the transaction counts as finished even if that fails, and a
  // later Commit or Rollback cannot release the connection a second time.
  tx_->open = false;
  auto st = core_->Exec("COMMIT");
  // A failed COMMIT can leave SQLite's transaction open. Rolling back before the release keeps the
  // next user of the connection from landing inside it; the caller still gets the COMMIT error.
  if (!st) (void)core_->Exec("ROLLBACK");
  core_->Release();
  return st;
}

Status Node::Rollback() const {
  if (!tx_ || !tx_->open) return Fail(ErrTxDone);
  tx_->open = false;
  auto st = core_->Exec("ROLLBACK");
  core_->Release();
  return st;
}

// On a node already in a transaction, fn joins it and nothing is committed or rolled back here; an
// error just goes back to whoever owns the transaction. Otherwise fn's status decides between
// Commit and Rollback. fn must not end the transaction itself: the Commit at the end would then
// return ErrTxDone.
Status Node::RunInTx(const std::function<Status(const Node& tx)>& fn) const {
  if (tx_) return fn(*this);
  auto tx = Begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto st = fn(*tx); !st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

// Runs fn with the connection held. In a transaction, reads run directly and writes run inside a
// savepoint, so the caller can carry on after a failed write. Without one, the connection is
// acquired for this call, and a write gets its own transaction that commits only if fn succeeds.
// Callbacks can thus return an error after a partial write and leave the undoing to run.
Status Node::run(bool write, const std::function<Status()>& fn) const {
  if (tx_) {
    if (!tx_->open) return Fail(ErrTxDone);
    if (!write) return fn();
    // A failed step must not leave half an operation in the caller's transaction.
    if (auto st = core_->Exec("SAVEPOINT kvdb_op"); !st) return st;
    auto st = fn();
    // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack, which is why the
    // RELEASE that follows is needed on failure as well as on success.
    if (!st) (void)core_->Exec("ROLLBACK TO kvdb_op");
    (void)core_->Exec("RELEASE kvdb_op");
    return st;
  }
  if (auto st = core_->Acquire(); !st) return st;
  Status st = Ok();
  if (write) {
    st = core_->Exec("BEGIN IMMEDIATE");
    if (st) {
      st = fn();
      if (st) st = core_->Exec("COMMIT");
      // Covers both a failed fn and a failed COMMIT. If BEGIN itself fails, fn is not called and
      // there is nothing to roll back.
      if (!st) (void)core_->Exec("ROLLBACK");
    }
  } else {
    st = fn();
  }
  core_->Release();
  return st;
}

// ---- Node: records --------------------------------------------------------------------------------------

namespace {

// Statement helpers: each runs inside Node::run, with the connection held.
Result<std::optional<std::string>> readRecord(Core& c, const std::string& node, const std::string& bucket,
                                              const std::string& key) {
  auto s = c.Prepare("SELECT value FROM kvdb_records WHERE node=?1 AND bucket=?2 AND key=?3");
  if (!s) return std::unexpected(s.error());
  s->Text(1, node).Text(2, bucket).Blob(3, key);
  auto row = s->Step();
  if (!row) return std::unexpected(row.error());
  // An absent row is a successful empty optional, distinct from a database error, and callers turn
  // it into ErrNotFound.
  if (!*row) return std::optional<std::string>();
  // The bytes are copied because SQLite's column data does not outlive the statement, which ends
  // with this function.
  return std::optional<std::string>(std::string(s->ColumnBlob(0)));
}

}  // namespace

// Has to pass before keyField is used, as that indexes with KeyIndex unchecked.
Status Node::checkType(const RecordType& t) const {
  if (t.Bucket().empty()) return Fail("record type has no bucket name");
  if (t.KeyIndex() < 0) return Fail(fmt::format("record type {} has no key field", t.Bucket()));
  return Ok();
}

namespace {

// Writes `record` under `key`, replacing its unique index entries: used by every write of a record.
Status writeRecord(Core& c, const std::string& node, const RecordType& t, const std::string& key,
                          const Doc& record, Codec codec) {
  // Clears this record's old index entries first. Without that, saving a record again with an
  // unchanged unique value would collide with its own entry, and a changed value would leave the
  // old one still pointing here.
  auto del = c.Prepare("DELETE FROM kvdb_unique WHERE node=?1 AND bucket=?2 AND key=?3");
  if (!del) return std::unexpected(del.error());
  del->Text(1, node).Text(2, t.Bucket()).Blob(3, key);
  if (auto st = del->Run(); !st) return st;
  for (int i : t.Uniques()) {
    const auto& f = t.Fields()[static_cast<size_t>(i)];
    auto v = storedValue(f, record);
    if (!v) return Fail(fmt::format("field {} does not fit its type", f.name));
    if (v->IsZero()) continue;  // empty values are not indexed, so many records may leave them empty
    auto ins = c.Prepare("INSERT INTO kvdb_unique (node, bucket, field, value, key) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!ins) return std::unexpected(ins.error());
    ins->Text(1, node).Text(2, t.Bucket()).Text(3, f.name).Blob(4, encodeIndexValue(*v)).Blob(5, key);
    if (auto st = ins->Run(); !st) {
      // SQLite's extended codes keep the primary code in the low byte: SQLITE_CONSTRAINT_UNIQUE is
      // 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT. By now the old index entries are gone, so
      // the rollback in run is what restores them.
      if ((ins->Code() & 0xff) == SQLITE_CONSTRAINT) return Fail(ErrAlreadyExists);
      return st;
    }
  }
  // A record with the same key is replaced without an error; ErrAlreadyExists comes from unique
  // fields, not from the key.
  auto put = c.Prepare("INSERT OR REPLACE INTO kvdb_records (node, bucket, key, value) VALUES (?1, ?2, ?3, ?4)");
  if (!put) return std::unexpected(put.error());
  put->Text(1, node).Text(2, t.Bucket()).Blob(3, key).Blob(4, Encode(codec, record));
  return put->Run();
}

// The next value of the bucket's counter, moved past any key already stored (a record saved earlier
// with an explicit key is never overwritten by a counted one).
Result<int64_t> nextSequence(Core& c, const std::string& node, const std::string& bucket) {
  int64_t last = 0;
  {
    auto s = c.Prepare("SELECT last FROM kvdb_sequences WHERE node=?1 AND bucket=?2");
    if (!s) return std::unexpected(s.error());
    s->Text(1, node).Text(2, bucket);
    auto row = s->Step();
    if (!row) return std::unexpected(row.error());
    if (*row) last = s->ColumnInt(0);
  }
  {
    auto s = c.Prepare("SELECT key FROM kvdb_records WHERE node=?1 AND bucket=?2 ORDER BY key DESC LIMIT 1");
    if (!s) return std::unexpected(s.error());
    s->Text(1, node).Text(2, bucket);
    auto row = s->Step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      // Text keys decode to nullopt and leave the counter as it is.
      if (auto k = decodeIntKey(s->ColumnBlob(0)); k && *k > last) last = *k;
    }
  }
  // Checked before adding, since last + 1 would overflow a signed integer, which is undefined
  // behaviour.
  if (last == INT64_MAX) return Fail("key counter exhausted");
  auto s = c.Prepare("INSERT OR REPLACE INTO kvdb_sequences (node, bucket, last) VALUES (?1, ?2, ?3)");
  if (!s) return std::unexpected(s.error());
  s->Text(1, node).Text(2, bucket).Int(3, last + 1);
  if (auto st = s->Run(); !st) return std::unexpected(st.error());
  return last + 1;
}

}  // namespace

// A key that normalizes to zero asks for a counted one, which only incrementing types allow;
// otherwise ErrZeroID comes back before any transaction starts. `assigned` is touched only when a
// key was generated, so the caller can tell the two cases apart.
Status Node::saveDoc(const RecordType& t, Doc* d, std::optional<Doc>* assigned) const {
  if (auto st = checkType(t); !st) return st;
  const auto& kf = keyField(t);
  auto key = storedValue(kf, *d);
  if (!key) return Fail(fmt::format("key field {} does not fit its type", kf.name));
  if (key->IsZero() && !t.Increment()) return Fail(ErrZeroID);
  return run(true, [&]() -> Status {
    if (key->IsZero()) {
      auto next = nextSequence(*core_, path_, t.Bucket());
      if (!next) return std::unexpected(next.error());
      // Converts the counted integer to the key field's own type, and fails the save if it does
      // not fit.
      auto n = kf.normalize(Doc::Int(*next));
      if (!n) return std::unexpected(n.error());
      *key = *n;
      // Set before writeRecord encodes the document, so the stored value carries its new key too.
      d->Set(kf.name, *key);
      *assigned = *key;
    }
    auto k = encodeKey(*key);
    if (!k) return std::unexpected(k.error());
    return writeRecord(*core_, path_, t, *k, *d, codec_);
  });
}

// Merges into the stored record: only non-zero members of d overwrite. With {id 7, name "a", count
// 3} stored, updating with {id 7, name "b", count 0} gives name "b" and keeps count 3. Clearing a
// field takes updateFieldDoc. A zero key is an error here even for incrementing types.
Status Node::updateDoc(const RecordType& t, const Doc& d) const {
  if (auto st = checkType(t); !st) return st;
  auto key = storedValue(keyField(t), d);
  if (!key || key->IsZero()) return Fail(ErrZeroID);
  auto k = encodeKey(*key);
  if (!k) return std::unexpected(k.error());
  return run(true, [&]() -> Status {
    // Reading inside the write run means SQLite's write lock is already held, so no other
    // connection can change the record between this read and the write below.
    auto raw = readRecord(*core_, path_, t.Bucket(), *k);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return Fail(ErrNotFound);
    auto stored = Decode(codec_, **raw);
    if (!stored) return std::unexpected(stored.error());
    // Loops over the type's fields, not over d, so unknown members of d are ignored and stored
    // members the type does not list survive.
    for (const auto& f : t.Fields()) {
      const Doc* m = d.Find(f.name);
      if (m != nullptr && !m->IsZero()) stored->Set(f.name, *m);
    }
    return writeRecord(*core_, path_, t, *k, *stored, codec_);
  });
}

Status Node::updateFieldDoc(const RecordType& t, const Doc& keyDoc, std::string_view field,
                            const Doc& value) const {
  if (auto st = checkType(t); !st) return st;
  const auto* f = fieldNamed(t, field);
  if (f == nullptr) return Fail(fmt::format("record type {} has no field {}", t.Bucket(), field));
  // Comparing addresses works because both point into the same Fields() sequence. Changing the key
  // in place would leave the document disagreeing with the key it is stored under.
  if (f == &keyField(t)) return Fail("the key field cannot be changed");
  auto key = keyField(t).normalize(keyDoc);
  if (!key) return std::unexpected(key.error());
  auto v = f->normalize(value);
  if (!v) return std::unexpected(Error::Wrap(fmt::format("field {}", f->name), v.error()));
  auto k = encodeKey(*key);
  if (!k) return std::unexpected(k.error());
  return run(true, [&]() -> Status {
    auto raw = readRecord(*core_, path_, t.Bucket(), *k);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return Fail(ErrNotFound);
    auto stored = Decode(codec_, **raw);
    if (!stored) return std::unexpected(stored.error());
    // Unlike updateDoc, a zero value is stored as given. The whole record then goes back through
    // writeRecord, so a unique field's index entry follows the change.
    stored->Set(f->name, *v);
    return writeRecord(*core_, path_, t, *k, *stored, codec_);
  });
}

Result<Doc> Node::getDoc(const RecordType& t, const Doc& keyDoc) const {
  if (auto st = checkType(t); !st) return std::unexpected(st.error());
  auto key = keyField(t).normalize(keyDoc);
  if (!key) return std::unexpected(key.error());
  auto k = encodeKey(*key);
  if (!k) return std::unexpected(k.error());
  // run's callback returns only a Status, so the document leaves through this captured variable,
  // which is used only on success.
  Doc out;
  auto st = run(false, [&]() -> Status {
    auto raw = readRecord(*core_, path_, t.Bucket(), *k);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return Fail(ErrNotFound);
    auto d = Decode(codec_, **raw);
    if (!d) return std::unexpected(d.error());
    out = std::move(*d);
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Visits records in encoded key order, decoding one at a time. fn runs while the connection is
// held and the query is open; an error from it stops the scan and becomes the result. An empty
// bucket succeeds without calling fn.
Status Node::allDocs(const RecordType& t, const DocFn& fn) const {
  if (auto st = checkType(t); !st) return st;
  return run(false, [&]() -> Status {
    auto s = core_->Prepare("SELECT value FROM kvdb_records WHERE node=?1 AND bucket=?2 ORDER BY key");
    if (!s) return std::unexpected(s.error());
    s->Text(1, path_).Text(2, t.Bucket());
    for (;;) {
      auto row = s->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return Ok();
      auto d = Decode(codec_, s->ColumnBlob(0));
      if (!d) return std::unexpected(d.error());
      if (auto st = fn(*d); !st) return st;
    }
  });
}

// Passes on records where both fields match, by scanning the whole bucket; the unique index is not
// used. The wanted values are normalized like the stored ones, so both sides compare in the same
// form, and a missing member matches a wanted zero value.
Status Node::findDocs(const RecordType& t, std::string_view f1, const Doc& v1, std::string_view f2,
                      const Doc& v2, const DocFn& fn) const {
  const auto* a = fieldNamed(t, f1);
  const auto* b = fieldNamed(t, f2);
  if (a == nullptr || b == nullptr) {
    return Fail(fmt::format("record type {} has no field {}", t.Bucket(), a == nullptr ? f1 : f2));
  }
  auto want1 = a->normalize(v1);
  if (!want1) return std::unexpected(want1.error());
  auto want2 = b->normalize(v2);
  if (!want2) return std::unexpected(want2.error());
  return allDocs(t, [&](const Doc& d) -> Status {
    if (storedValue(*a, d) == *want1 && storedValue(*b, d) == *want2) return fn(d);
    return Ok();
  });
}

Result<Doc> Node::oneDoc(const RecordType& t, std::string_view field, const Doc& value) const {
  if (auto st = checkType(t); !st) return std::unexpected(st.error());
  const int index = t.FieldIndex(field);
  if (index < 0) return Fail(fmt::format("record type {} has no field {}", t.Bucket(), field));
  // The key field has no index entry of its own need: the record table is already looked up by
  // key.
  if (index == t.KeyIndex()) return getDoc(t, value);
  const auto& f = t.Fields()[static_cast<size_t>(index)];
  auto want = f.normalize(value);
  if (!want) return std::unexpected(want.error());

  const bool unique = std::find(t.Uniques().begin(), t.Uniques().end(), index) != t.Uniques().end();
  // writeRecord leaves zero values out of the index, so a search for one would find nothing there
  // and has to use the scan below.
  if (unique && !want->IsZero()) {
    Doc out;
    auto st = run(false, [&]() -> Status {
      auto s = core_->Prepare("SELECT key FROM kvdb_unique WHERE node=?1 AND bucket=?2 AND field=?3 AND value=?4");
      if (!s) return std::unexpected(s.error());
      // The value must be normalized and encoded just as writeRecord did it, because SQLite
      // compares the stored bytes.
      s->Text(1, path_).Text(2, t.Bucket()).Text(3, f.name).Blob(4, encodeIndexValue(*want));
      auto row = s->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return Fail(ErrNotFound);
      const std::string key(s->ColumnBlob(0));
      auto raw = readRecord(*core_, path_, t.Bucket(), key);
      if (!raw) return std::unexpected(raw.error());
      if (!*raw) return Fail(ErrNotFound);
      auto d = Decode(codec_, **raw);
      if (!d) return std::unexpected(d.error());
      out = std::move(*d);
      return Ok();
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  std::optional<Doc> found;
  auto st = allDocs(t, [&](const Doc& d) -> Status {
    // Keeps the first match in key order; the scan still runs to the end, so a later record that
    // cannot be decoded fails the whole call.
    if (!found && storedValue(f, d) == *want) found = d;
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  if (!found) return Fail(ErrNotFound);
  return std::move(*found);
}

// Returns the record with the lowest encoded key: the smallest number for integer keys, including
// negative ones, and bytewise order for text.
Result<Doc> Node::firstDoc(const RecordType& t) const {
  if (auto st = checkType(t); !st) return std::unexpected(st.error());
  Doc out;
  auto st = run(false, [&]() -> Status {
    auto s = core_->Prepare("SELECT value FROM kvdb_records WHERE node=?1 AND bucket=?2 ORDER BY key LIMIT 1");
    if (!s) return std::unexpected(s.error());
    s->Text(1, path_).Text(2, t.Bucket());
    auto row = s->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Fail(ErrNotFound);
    auto d = Decode(codec_, s->ColumnBlob(0));
    if (!d) return std::unexpected(d.error());
    out = std::move(*d);
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<int64_t> Node::count(const RecordType& t) const {
  if (auto st = checkType(t); !st) return std::unexpected(st.error());
  int64_t n = 0;
  auto st = run(false, [&]() -> Status {
    auto s = core_->Prepare("SELECT count(*) FROM kvdb_records WHERE node=?1 AND bucket=?2");
    if (!s) return std::unexpected(s.error());
    s->Text(1, path_).Text(2, t.Bucket());
    auto row = s->Step();
    if (!row) return std::unexpected(row.error());
    n = *row ? s->ColumnInt(0) : 0;
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return n;
}

Status Node::deleteDoc(const RecordType& t, const Doc& keyDoc) const {
  if (auto st = checkType(t); !st) return st;
  auto key = keyField(t).normalize(keyDoc);
  if (!key) return std::unexpected(key.error());
  auto k = encodeKey(*key);
  if (!k) return std::unexpected(k.error());
  return run(true, [&]() -> Status {
    auto s = core_->Prepare("DELETE FROM kvdb_records WHERE node=?1 AND bucket=?2 AND key=?3");
    if (!s) return std::unexpected(s.error());
    s->Text(1, path_).Text(2, t.Bucket()).Blob(3, *k);
    if (auto st = s->Run(); !st) return st;
    // Must be read before the next statement, whose own delete would replace the count. Zero means
    // the key was not stored, and the index is then left alone.
    if (core_->Changes() == 0) return Fail(ErrNotFound);
    auto idx = core_->Prepare("DELETE FROM kvdb_unique WHERE node=?1 AND bucket=?2 AND key=?3");
    if (!idx) return std::unexpected(idx.error());
    idx->Text(1, path_).Text(2, t.Bucket()).Blob(3, *k);
    return idx->Run();
  });
}

// ---- Node: plain entries --------------------------------------------------------------------------------

Status Node::setEntryRaw(std::string_view bucket, std::string_view key, std::string_view value) const {
  if (bucket.empty()) return Fail("invalid bucket name \"\"");
  return run(true, [&]() -> Status {
    auto s = core_->Prepare("INSERT OR REPLACE INTO kvdb_entries (node, bucket, key, value) VALUES (?1, ?2, ?3, ?4)");
    if (!s) return std::unexpected(s.error());
    s->Text(1, path_).Text(2, bucket).Blob(3, key).Blob(4, value);
    return s->Run();
  });
}

Result<std::string> Node::getEntryRaw(std::string_view bucket, std::string_view key) const {
  // setEntryRaw refuses an empty bucket name, so asking for one is reported as an ordinary miss.
  if (bucket.empty()) return Fail(ErrNotFound);
  std::string out;
  auto st = run(false, [&]() -> Status {
    auto s = core_->Prepare("SELECT value FROM kvdb_entries WHERE node=?1 AND bucket=?2 AND key=?3");
    if (!s) return std::unexpected(s.error());
    s->Text(1, path_).Text(2, bucket).Blob(3, key);
    auto row = s->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Fail(ErrNotFound);
    out = std::string(s->ColumnBlob(0));
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Reads the full value just to learn whether it exists. Only ErrNotFound means false; other
// failures are passed on, so an unreadable database is not mistaken for a missing entry.
Result<bool> Node::HasEntry(std::string_view bucket, std::string_view key) const {
  auto raw = getEntryRaw(bucket, key);
  if (raw) return true;
  if (raw.error().Is(ErrNotFound)) return false;
  return std::unexpected(raw.error());
}

// Deleting an absent entry succeeds, unlike deleteDoc, because the number of changed rows is not
// checked.
Status Node::DeleteEntry(std::string_view bucket, std::string_view key) const {
  return run(true, [&]() -> Status {
    auto s = core_->Prepare("DELETE FROM kvdb_entries WHERE node=?1 AND bucket=?2 AND key=?3");
    if (!s) return std::unexpected(s.error());
    s->Text(1, path_).Text(2, bucket).Blob(3, key);
    return s->Run();
  });
}

// Keys come back in byte order, and a bucket without entries gives an empty list, not an error.
Result<std::vector<std::string>> Node::EntryKeys(std::string_view bucket) const {
  std::vector<std::string> out;
  auto st = run(false, [&]() -> Status {
    auto s = core_->Prepare("SELECT key FROM kvdb_entries WHERE node=?1 AND bucket=?2 ORDER BY key");
    if (!s) return std::unexpected(s.error());
    s->Text(1, path_).Text(2, bucket);
    for (;;) {
      auto row = s->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return Ok();
      // Builds an owned string for each key, since the column bytes are only valid until the next
      // Step.
      out.emplace_back(s->ColumnBlob(0));
    }
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace vaxo::platform::kvdb
