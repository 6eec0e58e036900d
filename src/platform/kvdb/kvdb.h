// The embedded database: one file holding every record and setting of the server.
//
// A DB is one SQLite file. Inside it, named nodes (and sub-nodes below them) group two kinds of data:
//   - typed records: each record type (schema.h) has a bucket in the node; records are stored whole in
//     the node's codec, keyed by their key field, with an index for each unique field;
//   - plain entries: values under a text key in a named bucket of the node (settings and the like).
// Node and bucket names are data (values of columns), never part of a query's text, and every value
// reaches SQLite as a bound parameter.
//
//   auto db = kvdb::DB::Open("/var/lib/app/app.dat");          // creates it, mode 0600, when missing
//   auto users = (*db)->From("Users");                          // a JSON node
//   User u{.ID = "u1", .Email = "a@b"};
//   users->Save(u);                                             // insert or replace by key
//   auto again = users->One<User>("email", "a@b");              // by a unique field
//
// Durability: the file is written through SQLite's rollback journal (journal_mode=DELETE) with
// synchronous=FULL. Every commit is on disk when Commit (or a single operation) returns, and after a
// crash or power loss the file holds exactly the transactions that had committed. The rollback journal
// rather than write-ahead logging keeps the whole database in the one file between transactions: the
// file alone is always complete (a copy of it is a backup), no -wal/-shm companions outlive a crash, and
// the server's write rate (settings, users, rules, queued notifications) is far below what the extra
// sync per commit costs. A busy timeout (5 s by default) covers another process holding the file.
//
// Threads: the whole server shares one DB. Operations are serialised on its single connection: each
// operation, and each write transaction from Begin to Commit/Rollback, has the connection to itself;
// other threads wait. A thread that holds a transaction must run its operations through the transaction's
// node: an operation on a plain node from that thread fails ("a transaction is open in this thread")
// instead of waiting for itself. A transaction node may be handed to another thread but used by one
// thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"
#include "platform/kvdb/codec.h"
#include "platform/kvdb/schema.h"

namespace vaxo::platform::kvdb {

// Errors callers test with Is().
extern const Error ErrNotFound;       // "not found": no record or entry with that key or value
extern const Error ErrAlreadyExists;  // "already exists": a unique field's value is taken by another record
extern const Error ErrZeroID;         // "id field must not be a zero value"
extern const Error ErrClosed;         // "database not open"
extern const Error ErrTxDone;         // "transaction already committed or rolled back"

namespace internal {
class Core;
struct Tx;
}  // namespace internal

class Node;

class DB {
 public:
  struct Options {
    std::chrono::milliseconds busy_timeout{5000};
  };

  // Opens the database file at `path`, first creating it with mode 0600 when it does not exist, and
  // prepares its tables. Fails with the file system's or SQLite's reason (a file that is not a database
  // gives "file is not a database"). The returned DB owns the connection until Close or destruction.
  static Result<std::shared_ptr<DB>> Open(const std::string& path, Options options);
  static Result<std::shared_ptr<DB>> Open(const std::string& path) { return Open(path, Options{}); }

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // True when Open created the file (it did not exist, or was empty: a database never written).
  bool Created() const { return created_; }
  const std::string& Path() const { return path_; }

  // Waits for the running operation or transaction to end, then closes the file. Afterwards every
  // operation of every node of this DB fails with ErrClosed. Closing twice is no error; closing from a
  // thread that holds a transaction fails.
  Status Close();

  // The top-level node `name` (not empty, no "/"), in the given codec. Nodes need no creating: a node
  // with nothing stored is simply empty.
  Result<Node> From(std::string_view name, Codec codec = Codec::JSON) const;

 private:
  DB(std::shared_ptr<internal::Core> core, std::string path, bool created)
      : core_(std::move(core)), path_(std::move(path)), created_(created) {}
  std::shared_ptr<internal::Core> core_;
  std::string path_;
  bool created_ = false;
};

// A handle on one node: cheap to copy; copies of a transaction's node share the transaction.
// Every operation below, on a plain node, is its own transaction; on a node returned by Begin it is part
// of that transaction (a failed operation inside a transaction leaves the transaction as it was before
// the operation).
class Node {
 public:
  // The sub-node `name` below this one (same codec, same transaction).
  Result<Node> From(std::string_view name) const;
  // This node read and written in another codec.
  Node WithCodec(Codec codec) const;
  Codec codec() const { return codec_; }
  const std::string& Path() const { return path_; }

  // ---- Transactions ----
  // A node bound to a new write transaction; it has the connection until Commit or Rollback (or until
  // its last copy is destroyed, which rolls back). Fails on a node that is already in a transaction.
  Result<Node> Begin() const;
  Status Commit() const;    // ErrTxDone when not open; on a failed commit the transaction is rolled back
  Status Rollback() const;  // ErrTxDone when not open
  // Runs `fn` with a transaction node: commits when it returns success, else rolls back and returns its
  // error. On a node already in a transaction, `fn` runs inside that transaction.
  Status RunInTx(const std::function<Status(const Node& tx)>& fn) const;

  // ---- Typed records ----
  // Checks that R can be stored (it has a key field and a bucket name). Nothing else needs preparing.
  template <Record R>
  Status Init() const {
    return checkType(R::RecordSchema());
  }

  // Inserts or replaces the record with the same key, keeping the unique indexes: fails with
  // ErrAlreadyExists when another record holds one of its unique values, ErrZeroID when the key is 0 or
  // empty and not an increment key. An increment key of 0 is set to the next counter value (written
  // back into `rec`).
  template <Record R>
  Status Save(R& rec) const {
    const auto& t = R::RecordSchema();
    Doc d = t.ToDoc(&rec);
    std::optional<Doc> assigned;
    if (auto st = saveDoc(t, &d, &assigned); !st) return st;
    if (assigned) return t.Fields()[static_cast<size_t>(t.KeyIndex())].set(*assigned, &rec);
    return base::Ok();
  }

  // Changes the stored record with rec's key: every field of `rec` that is not empty (Doc::IsZero: empty
  // text, 0, false, empty list or map, a nested record with nothing set) replaces the stored field;
  // the other stored fields stay. ErrNotFound when no record has that key.
  template <Record R>
  Status Update(const R& rec) const {
    return updateDoc(R::RecordSchema(), R::RecordSchema().ToDoc(&rec));
  }

  // Sets the field stored under `field` of the record with key `key` to `value`, empty values included.
  // ErrNotFound when no record has that key; fails when `value` does not fit the field.
  template <Record R, class K, class V>
  Status UpdateField(const K& key, std::string_view field, const V& value) const {
    return updateFieldDoc(R::RecordSchema(), ToDoc(key), field, ToDoc(value));
  }

  // The record with key `key`, or ErrNotFound.
  template <Record R, class K>
  Result<R> Get(const K& key) const {
    return decoded<R>(getDoc(R::RecordSchema(), ToDoc(key)));
  }

  // The record whose field `field` equals `value` (the key, a unique field through its index, or any
  // other field by reading the bucket in key order and taking the first match). ErrNotFound when none.
  template <Record R, class V>
  Result<R> One(std::string_view field, const V& value) const {
    return decoded<R>(oneDoc(R::RecordSchema(), field, ToDoc(value)));
  }

  // Appends every record of type R to *out in key order (integer keys in numeric order, text keys in
  // byte order). On a failure, *out holds the records read before it.
  template <Record R>
  Status All(std::vector<R>* out) const {
    return allDocs(R::RecordSchema(), [out](const Doc& d) -> Status {
      R r{};
      if (auto st = R::RecordSchema().FromDoc(d, &r); !st) return st;
      out->push_back(std::move(r));
      return base::Ok();
    });
  }

  // The records whose `field1` equals `value1` and `field2` equals `value2`, in key order; an empty list
  // when none matches.
  template <Record R, class V1, class V2>
  Result<std::vector<R>> Find(std::string_view field1, const V1& value1, std::string_view field2,
                              const V2& value2) const {
    std::vector<R> out;
    auto st = findDocs(R::RecordSchema(), field1, ToDoc(value1), field2, ToDoc(value2), [&out](const Doc& d) {
      R r{};
      if (auto s = R::RecordSchema().FromDoc(d, &r); !s) return s;
      out.push_back(std::move(r));
      return base::Ok();
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  // The record with the lowest key, or ErrNotFound when the bucket is empty.
  template <Record R>
  Result<R> First() const {
    return decoded<R>(firstDoc(R::RecordSchema()));
  }

  // The number of records of type R.
  template <Record R>
  Result<int64_t> Count() const {
    return count(R::RecordSchema());
  }

  // Removes the record with key `key` and its index entries; ErrNotFound when there is none.
  template <Record R, class K>
  Status Delete(const K& key) const {
    return deleteDoc(R::RecordSchema(), ToDoc(key));
  }

  // ---- Plain entries ----
  // Stores `value` under `key` in `bucket` (not empty): raw bytes (base::Bytes) as they are, anything else
  // in the node's codec.
  template <class V>
  Status SetEntry(std::string_view bucket, std::string_view key, const V& value) const {
    if constexpr (std::is_same_v<V, base::Bytes>) {
      return setEntryRaw(bucket, key, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    } else {
      return setEntryRaw(bucket, key, Encode(codec_, ToDoc(value)));
    }
  }

  // The value under `key` in `bucket`; ErrNotFound when the key or bucket is missing (an empty bucket
  // name never exists); fails when the stored value does not read as V.
  template <class V>
  Result<V> GetEntry(std::string_view bucket, std::string_view key) const {
    auto raw = getEntryRaw(bucket, key);
    if (!raw) return std::unexpected(raw.error());
    V v{};
    if constexpr (std::is_same_v<V, base::Bytes>) {
      v.assign(raw->begin(), raw->end());
    } else {
      if (auto st = DecodeValue(codec_, *raw, &v); !st) return std::unexpected(st.error());
    }
    return v;
  }

  // Whether `key` is stored in `bucket` (false for a missing bucket).
  Result<bool> HasEntry(std::string_view bucket, std::string_view key) const;
  // Removes the entry; removing a missing one is no error.
  Status DeleteEntry(std::string_view bucket, std::string_view key) const;
  // The keys of `bucket` in byte order (empty for a missing bucket).
  Result<std::vector<std::string>> EntryKeys(std::string_view bucket) const;

 private:
  friend class DB;
  Node(std::shared_ptr<internal::Core> core, std::shared_ptr<internal::Tx> tx, std::string path, Codec codec)
      : core_(std::move(core)), tx_(std::move(tx)), path_(std::move(path)), codec_(codec) {}

  using DocFn = std::function<Status(const Doc&)>;

  template <Record R>
  static Result<R> decoded(Result<Doc> d) {
    if (!d) return std::unexpected(d.error());
    R r{};
    if (auto st = R::RecordSchema().FromDoc(*d, &r); !st) return std::unexpected(st.error());
    return r;
  }

  // Runs `fn` with the connection: inside this node's transaction, or alone (as its own transaction
  // when `write`).
  Status run(bool write, const std::function<Status()>& fn) const;

  Status checkType(const RecordType& t) const;
  Status saveDoc(const RecordType& t, Doc* d, std::optional<Doc>* assigned) const;
  Status updateDoc(const RecordType& t, const Doc& d) const;
  Status updateFieldDoc(const RecordType& t, const Doc& key, std::string_view field, const Doc& value) const;
  Result<Doc> getDoc(const RecordType& t, const Doc& key) const;
  Result<Doc> oneDoc(const RecordType& t, std::string_view field, const Doc& value) const;
  Status allDocs(const RecordType& t, const DocFn& fn) const;
  Status findDocs(const RecordType& t, std::string_view f1, const Doc& v1, std::string_view f2, const Doc& v2,
                  const DocFn& fn) const;
  Result<Doc> firstDoc(const RecordType& t) const;
  Result<int64_t> count(const RecordType& t) const;
  Status deleteDoc(const RecordType& t, const Doc& key) const;
  Status setEntryRaw(std::string_view bucket, std::string_view key, std::string_view value) const;
  Result<std::string> getEntryRaw(std::string_view bucket, std::string_view key) const;

  std::shared_ptr<internal::Core> core_;
  std::shared_ptr<internal::Tx> tx_;  // null on a plain node
  std::string path_;
  Codec codec_ = Codec::JSON;
};

}  // namespace vaxo::platform::kvdb
