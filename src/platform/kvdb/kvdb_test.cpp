/*
 * Exercises the database through its public handles, on a real file in a temporary directory. The
 * fixture opens a DB before each test, and the tests take nodes from it, save small record types
 * and read them back by key, by field or as lists. Some tests reopen the file to show what was
 * stored, while others check which error a refused operation gives and that the stored data stayed
 * as it was. Save takes a modifiable reference because it may write a key back, which is why
 * records are named variables here.
 */
#include "platform/kvdb/kvdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/tempdir.h"

namespace vaxo::platform::kvdb {
namespace {

namespace fs = std::filesystem;

// Has no key field, so it serves only as a nested value inside User.
struct Contact {
  std::string Phone;
  std::string Mail;
  static const Schema<Contact>& RecordSchema() {
    static const auto s = Schema<Contact>("Contact").Field("phone", &Contact::Phone).Field("mail", &Contact::Mail);
    return s;
  }
};

// Covers the field shapes in one record: a text key, a unique field, scalars, a nested record and
// a list. The unique index on "name" means that tests saving several users must give them
// different names, unless a clash is what they want.
struct User {
  std::string ID;
  std::string Name;
  std::string Group;
  int Role = 0;
  bool Active = false;
  Contact Reach;
  std::vector<std::string> Tags;
  static const Schema<User>& RecordSchema() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const auto s = Schema<User>("User")
                              .Key("id", &User::ID)
                              .Unique("name", &User::Name)
                              .Field("group", &User::Group)
                              .Field("role", &User::Role)
                              .Field("active", &User::Active)
                              .Field("reach", &User::Reach)
                              .Field("tags", &User::Tags);
    return s;
  }
};

// With the Increment kind, an ID of 0 asks Save for the next counter value, and another value is
// used as the key as it stands.
struct Item {
  int64_t ID = 0;
  std::string Val;
  static const Schema<Item>& RecordSchema() {
    static const auto s = Schema<Item>("Item").Key("ID", &Item::ID, KeyKind::Increment).Field("Val", &Item::Val);
    return s;
  }
};

// A signed integer key without the Increment kind, used to check how negative keys sort.
struct Signed {
  int32_t ID = 0;
  static const Schema<Signed>& RecordSchema() {
    static const auto s = Schema<Signed>("Signed").Key("id", &Signed::ID);
    return s;
  }
};

// Member order matters: path_ is computed from dir_, so dir_ must be declared first. Members are
// destroyed in reverse, which also lets go of db_ before the directory object.
class KvdbTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void TearDown() override { db_.reset(); }
  // The old handle is dropped before the file is opened again, so what a test reads afterwards
  // comes through a new DB and not the earlier one.
  void reopen() {
    db_.reset();
    auto db = DB::Open(path_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }
  // Dereferences the result unchecked, so it takes only valid names; tests of bad names call From
  // themselves.
  Node node(std::string_view name = "main", Codec codec = Codec::JSON) { return *db_->From(name, codec); }

  testing::TempDir dir_{"kvdb"};
  std::string path_ = dir_.File("test.dat");
  std::shared_ptr<DB> db_;
};

User user(std::string id, std::string name, std::string group = "g", int role = 0) {
  User u;
  u.ID = std::move(id);
  u.Name = std::move(name);
  u.Group = std::move(group);
  u.Role = role;
  return u;
}

// Keeps the order of the input, so comparing the result checks the order of a listing as well as
// its content.
std::vector<std::string> ids(const std::vector<User>& users) {
  std::vector<std::string> out;
  for (const auto& u : users) out.push_back(u.ID);
  return out;
}

TEST_F(KvdbTest, NewFileIsPrivateAndReopeningKeepsData) {
  EXPECT_TRUE(db_->Created());
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto u = user("u1", "ann");
  ASSERT_TRUE(node().Save(u));
  reopen();
  EXPECT_FALSE(db_->Created());
  auto got = node().Get<User>("u1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "ann");
}

TEST_F(KvdbTest, OpeningRefusesWhatIsNotADatabase) {
  // The DB is let go before its file is overwritten. The stream lives in its own block so that its
  // text is flushed and the file closed before Open reads it.
  db_.reset();
  { std::ofstream(path_) << "this is not a database file, just some text long enough to have a header"; }
  auto db = DB::Open(path_);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().Text().find("not a database"), std::string::npos) << db.error().Text();
  // Open creates a missing file but not the missing directories above it.
  auto missing = DB::Open(dir_.File("no/such/dir/x.dat"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no such file or directory"), std::string::npos);
}

TEST_F(KvdbTest, AnEmptyFileCountsAsNew) {
  db_.reset();
  // Leaves a file of zero bytes, which exists but holds no database yet, so Created must still say
  // true.
  fs::remove(path_);
  { std::ofstream create(path_); }
  auto db = DB::Open(path_);
  ASSERT_TRUE(db);
  EXPECT_TRUE((*db)->Created());
}

TEST_F(KvdbTest, ReadsByKeyByUniqueFieldAndByPlainField) {
  Node n = node();
  auto a = user("a", "ann", "admins", 1);
  auto b = user("b", "bob", "users", 2);
  ASSERT_TRUE(n.Save(a));
  ASSERT_TRUE(n.Save(b));
  EXPECT_EQ(n.Get<User>("b")->Name, "bob");
  EXPECT_EQ(n.One<User>("name", "ann")->ID, "a");
  EXPECT_EQ(n.One<User>("group", "users")->ID, "b");
  EXPECT_EQ(n.One<User>("role", 2u)->ID, "b");  // an unsigned lookup value matches an int field
  EXPECT_EQ(n.One<User>("id", "a")->Name, "ann");
  // One miss for each way of searching: by key, through the unique index, and by reading the
  // bucket. All three must give the same error.
  for (auto missing : {n.Get<User>("zz"), n.One<User>("name", "zed"), n.One<User>("group", "none")}) {
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(ErrNotFound));
    EXPECT_EQ(missing.error().Text(), "not found");
  }
  EXPECT_FALSE(n.One<User>("nosuchfield", "x"));
  EXPECT_FALSE(n.One<User>("role", "text"));  // a value that cannot be the field's type
}

TEST_F(KvdbTest, ListsInKeyOrder) {
  Node n = node();
  // Saved out of order, and with names derived from the ids because equal names would be refused
  // by the unique index.
  for (const char* id : {"b", "ab", "a", "B", "aa"}) {
    auto u = user(id, std::string("n") + id);
    ASSERT_TRUE(n.Save(u));
  }
  std::vector<User> all;
  ASSERT_TRUE(n.All(&all));
  // Byte order puts "B" (0x42) before "a" (0x61), and a prefix before the longer key: "a", "aa",
  // "ab".
  EXPECT_EQ(ids(all), (std::vector<std::string>{"B", "a", "aa", "ab", "b"}));
  EXPECT_EQ(n.First<User>()->ID, "B");
  EXPECT_EQ(*n.Count<User>(), 5);

  // Integer keys sort as numbers, negative ones first.
  for (int32_t id : {10, -3, 2, 100, -20}) {
    // Goes into the same node as the users, but each record type has its own bucket, so the
    // listings do not mix.
    Signed s{id};
    ASSERT_TRUE(n.Save(s));
  }
  std::vector<Signed> nums;
  ASSERT_TRUE(n.All(&nums));
  std::vector<int32_t> order;
  for (const auto& s : nums) order.push_back(s.ID);
  // Sorting the decimal text would give -20, -3, 10, 100, 2, and sorting raw two's complement
  // bytes as unsigned would put the negative keys last.
  EXPECT_EQ(order, (std::vector<int32_t>{-20, -3, 2, 10, 100}));
}

TEST_F(KvdbTest, UniqueValueIsRefusedInTheSameAndInAnotherTransaction) {
  Node n = node();
  {
    auto tx = n.Begin();
    ASSERT_TRUE(tx);
    auto a = user("a", "ann");
    auto b = user("b", "ann");
    ASSERT_TRUE(tx->Save(a));
    // "ann" is held by a record that is not committed yet, so the check must see the transaction's
    // own writes.
    auto st = tx->Save(b);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrAlreadyExists));
    // The refused save left the transaction usable and unchanged.
    auto c = user("c", "cid");
    ASSERT_TRUE(tx->Save(c));
    ASSERT_TRUE(tx->Commit());
  }
  // Here the clash is with a committed record. The commit after the refused save still succeeds,
  // with nothing to add.
  auto tx = n.Begin();
  ASSERT_TRUE(tx);
  auto d = user("d", "ann");
  EXPECT_TRUE(tx->Save(d).error().Is(ErrAlreadyExists));
  ASSERT_TRUE(tx->Commit());
  // Only "a" and "c" remain.
  EXPECT_EQ(*n.Count<User>(), 2);
  EXPECT_FALSE(n.Get<User>("b"));
  EXPECT_FALSE(n.Get<User>("d"));
}

// Follows one value through the index. "ann" passes from record a to b when a is renamed "anna"; b
// cannot become "anna" until a is deleted, and can right after.
TEST_F(KvdbTest, UniqueIndexFollowsChangesAndDeletes) {
  Node n = node();
  auto a = user("a", "ann");
  ASSERT_TRUE(n.Save(a));
  // Saving the same key again keeps its own value.
  a.Role = 5;
  ASSERT_TRUE(n.Save(a));
  // Renaming frees the old value for someone else.
  a.Name = "anna";
  ASSERT_TRUE(n.Save(a));
  auto b = user("b", "ann");
  ASSERT_TRUE(n.Save(b));
  EXPECT_EQ(n.One<User>("name", "anna")->ID, "a");
  EXPECT_EQ(n.One<User>("name", "ann")->ID, "b");
  // A field update is checked against the index too.
  EXPECT_TRUE(n.UpdateField<User>("b", "name", "anna").error().Is(ErrAlreadyExists));
  ASSERT_TRUE(n.Delete<User>("a"));
  ASSERT_TRUE(n.UpdateField<User>("b", "name", "anna"));
  EXPECT_EQ(n.One<User>("name", "anna")->ID, "b");
  // Deleting a missing record is an error, unlike DeleteEntry on a missing entry.
  EXPECT_TRUE(n.Delete<User>("a").error().Is(ErrNotFound));
  // Empty values are not indexed: many records may leave a unique field empty.
  auto e1 = user("e1", "");
  auto e2 = user("e2", "");
  ASSERT_TRUE(n.Save(e1));
  ASSERT_TRUE(n.Save(e2));
}

TEST_F(KvdbTest, RollbackLeavesNothing) {
  Node n = node();
  // Saves and then deletes a record with the rolled-back name, so a leftover index entry would
  // show as a refusal. The delete leaves the bucket empty again, which lets the check run several
  // times in this test.
  auto check_empty = [&] {
    EXPECT_EQ(*n.Count<User>(), 0);
    EXPECT_EQ(*n.Count<Item>(), 0);
    EXPECT_FALSE(*n.HasEntry("b", "k"));
    auto again = user("x", "ann");  // the unique value was not kept either
    ASSERT_TRUE(n.Save(again));
    ASSERT_TRUE(n.Delete<User>("x"));
  };
  {
    auto tx = n.Begin();
    ASSERT_TRUE(tx);
    auto u = user("a", "ann");
    // Takes counter value 1 inside the transaction; the last lines of this test depend on that
    // being undone.
    Item it{0, "v"};
    ASSERT_TRUE(tx->Save(u));
    ASSERT_TRUE(tx->Save(it));
    ASSERT_TRUE(tx->SetEntry("b", "k", 1));
    ASSERT_TRUE(tx->Rollback());
    // A finished transaction cannot be ended again, even by the other call.
    EXPECT_TRUE(tx->Commit().error().Is(ErrTxDone));
  }
  check_empty();
  {
    // A transaction dropped without a commit rolls back too.
    auto tx = n.Begin();
    auto u = user("a", "ann");
    ASSERT_TRUE(tx->Save(u));
  }
  check_empty();
  // RunInTx commits on success and rolls back on failure.
  auto st = n.RunInTx([](const Node& tx) -> Status {
    auto u = user("a", "ann");
    if (auto s = tx.Save(u); !s) return s;
    return base::Fail("changed my mind");
  });
  EXPECT_EQ(st.error().Text(), "changed my mind");
  check_empty();
  ASSERT_TRUE(n.RunInTx([](const Node& tx) {
    auto u = user("a", "ann");
    return tx.Save(u);
  }));
  EXPECT_TRUE(n.Get<User>("a"));
  // The counter is not advanced by a rolled-back save.
  Item first{0, "first"};
  ASSERT_TRUE(n.Save(first));
  // Had the rolled-back Item kept its counter step, this would be 2.
  EXPECT_EQ(first.ID, 1);
}

TEST_F(KvdbTest, UpdateChangesOnlyNonEmptyFields) {
  Node n = node();
  User a = user("a", "ann", "admins", 3);
  a.Active = true;
  a.Reach = {"123", "a@x"};
  a.Tags = {"t"};
  ASSERT_TRUE(n.Save(a));

  // Name, Role, Active and Tags keep their empty defaults, so Update must leave the stored "ann",
  // 3, true and {"t"} alone.
  User change;
  change.ID = "a";
  change.Group = "users";      // replaced
  change.Reach.Mail = "new@x";  // a nested record with a field set replaces the stored one whole
  ASSERT_TRUE(n.Update(change));
  User got = *n.Get<User>("a");
  EXPECT_EQ(got.Name, "ann");
  EXPECT_EQ(got.Group, "users");
  EXPECT_EQ(got.Role, 3);
  EXPECT_TRUE(got.Active);
  // The stored "123" is gone: emptiness is judged for the nested record as a whole, and its fields
  // are not merged one by one.
  EXPECT_EQ(got.Reach.Phone, "");
  EXPECT_EQ(got.Reach.Mail, "new@x");
  EXPECT_EQ(got.Tags, std::vector<std::string>{"t"});

  // UpdateField writes empty values as well.
  ASSERT_TRUE(n.UpdateField<User>("a", "active", false));
  ASSERT_TRUE(n.UpdateField<User>("a", "role", 0));
  got = *n.Get<User>("a");
  EXPECT_FALSE(got.Active);
  EXPECT_EQ(got.Role, 0);

  change.ID = "zz";
  EXPECT_TRUE(n.Update(change).error().Is(ErrNotFound));
  EXPECT_TRUE(n.UpdateField<User>("zz", "role", 1).error().Is(ErrNotFound));
  EXPECT_FALSE(n.UpdateField<User>("a", "nosuch", 1));
  EXPECT_FALSE(n.UpdateField<User>("a", "role", "text"));
  // The key cannot be changed through UpdateField, even to a free value.
  EXPECT_FALSE(n.UpdateField<User>("a", "id", "b"));
  // An empty key is reported as such, not as a record that was not found.
  change.ID = "";
  EXPECT_TRUE(n.Update(change).error().Is(ErrZeroID));
  User nokey;
  EXPECT_TRUE(n.Save(nokey).error().Is(ErrZeroID));
}

TEST_F(KvdbTest, IncrementKeysCountFromOneAndSurviveReopening) {
  {
    // A node shares ownership of the connection, so this one ends with its block, before the file
    // is opened again.
    Node n = node("queue");
    for (int i = 1; i <= 3; ++i) {
      Item it{0, "v" + std::to_string(i)};
      ASSERT_TRUE(n.Save(it));
      EXPECT_EQ(it.ID, i);
    }
    // An explicit key is kept, and counting goes on past it instead of overwriting it later.
    Item explicit_key{10, "ten"};
    ASSERT_TRUE(n.Save(explicit_key));
    ASSERT_TRUE(n.Delete<Item>(3));
  }
  reopen();
  Node n = node("queue");
  Item next{0, "next"};
  ASSERT_TRUE(n.Save(next));
  // The counter comes back from the file: the explicit 10 moved it on, so 11 follows. Neither the
  // deleted 3 nor the unused 4 is handed out.
  EXPECT_EQ(next.ID, 11);
  EXPECT_EQ(n.Get<Item>(10)->Val, "ten");
  EXPECT_EQ(n.First<Item>()->Val, "v1");
}

TEST_F(KvdbTest, FindMatchesTwoFields) {
  Node n = node();
  auto a = user("a", "ann", "g1", 1);
  auto b = user("b", "bob", "g1", 2);
  auto c = user("c", "cid", "g1", 1);
  auto d = user("d", "dan", "g2", 1);
  // Saved from last to first, so the order "a", "c" below can only come from the keys. Record b
  // matches the group alone and d the role alone, which shows that both conditions must hold.
  for (auto* u : {&d, &c, &b, &a}) ASSERT_TRUE(n.Save(*u));
  auto found = n.Find<User>("group", "g1", "role", 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(ids(*found), (std::vector<std::string>{"a", "c"}));
  // No match is an empty list and not ErrNotFound, while an unknown field is a failure.
  EXPECT_TRUE(n.Find<User>("group", "g3", "role", 1)->empty());
  EXPECT_FALSE(n.Find<User>("group", "g1", "nosuch", 1));
}

TEST_F(KvdbTest, NodesSubNodesAndCodecsAreSeparate) {
  Node top = node("EMAIL");
  Node p1 = *top.From("P1");
  Node packed = node("rules", Codec::MsgPack);
  Item a{0, "top"}, b{0, "sub"}, c{0, "packed"};
  ASSERT_TRUE(top.Save(a));
  ASSERT_TRUE(p1.Save(b));
  ASSERT_TRUE(packed.Save(c));
  // All three saves start from ID 0 and key 1 exists in three places, so a shared bucket would
  // overwrite a value or count on to 2.
  EXPECT_EQ(a.ID, 1);
  EXPECT_EQ(b.ID, 1);  // each node has its own bucket and counter
  EXPECT_EQ(top.Get<Item>(1)->Val, "top");
  EXPECT_EQ(p1.Get<Item>(1)->Val, "sub");
  EXPECT_EQ(p1.Path(), "EMAIL/P1");
  EXPECT_EQ(packed.Get<Item>(1)->Val, "packed");
  // The packed node's records really are MessagePack: read as JSON they do not decode.
  EXPECT_FALSE(packed.WithCodec(Codec::JSON).Get<Item>(1));
  // Reading a node in which nothing was ever stored answers false instead of failing.
  EXPECT_FALSE(*node("never").HasEntry("b", "k"));
  // A slash joins the parts of a node's path, as in "EMAIL/P1" above, so a name containing one
  // could pass for a sub-node.
  for (const char* bad : {"", "a/b"}) {
    EXPECT_FALSE(db_->From(bad));
    EXPECT_FALSE(top.From(bad));
  }
}

TEST_F(KvdbTest, PlainEntries) {
  Node n = node("AppConfig");
  ASSERT_TRUE(n.SetEntry("webm", "Port", std::string(":9123")));
  ASSERT_TRUE(n.SetEntry("webm", "isSSL", false));
  ASSERT_TRUE(n.SetEntry("dapi", "ReadTimeout", int64_t{10}));
  // Raw bytes skip the codec. The leading 0 would cut the value to nothing if it were handled as
  // zero-terminated text, and 255 is not valid UTF-8.
  ASSERT_TRUE(n.SetEntry("certs", "key", base::Bytes{0, 1, 2, 255}));
  EXPECT_EQ(*n.GetEntry<std::string>("webm", "Port"), ":9123");
  EXPECT_EQ(*n.GetEntry<bool>("webm", "isSSL"), false);
  EXPECT_EQ(*n.GetEntry<int64_t>("dapi", "ReadTimeout"), 10);
  EXPECT_EQ(*n.GetEntry<base::Bytes>("certs", "key"), (base::Bytes{0, 1, 2, 255}));
  // Byte order again: "P" (0x50) comes before "i" (0x69), where an order that ignores case would
  // put "isSSL" first.
  EXPECT_EQ(*n.EntryKeys("webm"), (std::vector<std::string>{"Port", "isSSL"}));
  EXPECT_TRUE(n.EntryKeys("none")->empty());

  EXPECT_FALSE(n.GetEntry<bool>("webm", "Port"));  // stored text does not read as a Boolean
  // A missing key, a missing bucket and an empty bucket name are the same to a reader. Writing to
  // an empty bucket name fails, as the last line checks.
  for (auto missing : {n.GetEntry<std::string>("webm", "nope"), n.GetEntry<std::string>("nope", "Port"),
                       n.GetEntry<std::string>("", "Port")}) {
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(ErrNotFound));
  }
  ASSERT_TRUE(n.DeleteEntry("webm", "Port"));
  // The second removal finds nothing and still succeeds.
  ASSERT_TRUE(n.DeleteEntry("webm", "Port"));
  EXPECT_FALSE(*n.HasEntry("webm", "Port"));
  EXPECT_TRUE(*n.HasEntry("webm", "isSSL"));
  EXPECT_FALSE(n.SetEntry("", "k", 1));
}

TEST_F(KvdbTest, NamesAndValuesNeverBecomeSQL) {
  // Pasted into a query, this text would close a string and a parenthesis, drop a table and
  // comment out the rest. It contains no slash, so it is a valid node name too.
  const std::string nasty = "x'); DROP TABLE kvdb_records; --\"";
  Node n = node(nasty);
  ASSERT_TRUE(n.SetEntry(nasty, nasty, nasty));
  EXPECT_EQ(*n.GetEntry<std::string>(nasty, nasty), nasty);
  auto u = user(nasty, nasty, nasty);
  ASSERT_TRUE(n.Save(u));
  EXPECT_EQ(n.One<User>("name", nasty)->ID, nasty);
  // Runs after the text has served as node, bucket, key, value and unique field, so the records
  // table must still be there.
  EXPECT_EQ(*n.Count<User>(), 1);
}

TEST_F(KvdbTest, ThreadsShareOneHandle) {
  Node n = node();
  constexpr int kThreads = 8;
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives the joins below.
    threads.emplace_back([&, i] {
      // Every thread tries to take the same unique name; each also saves a record of its own.
      auto mine = user("own" + std::to_string(i), "own" + std::to_string(i));
      ASSERT_TRUE(n.Save(mine));
      auto st = n.RunInTx([&](const Node& tx) {
        // The keys differ from thread to thread, so only the name "shared" can clash.
        auto u = user("t" + std::to_string(i), "shared");
        return tx.Save(u);
      });
      (st ? won : refused)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  // Eight records of their own and the one winner make 9; the seven losers leave nothing behind.
  EXPECT_EQ(*n.Count<User>(), kThreads + 1);
}

// This thread already has the single connection, so waiting for it would never end. The plain
// count, a nested Begin and Close must each fail at once, and the transaction must still commit
// afterwards.
TEST_F(KvdbTest, PlainOperationInsideOwnTransactionFailsInsteadOfHanging) {
  Node n = node();
  auto tx = n.Begin();
  ASSERT_TRUE(tx);
  auto st = n.Count<User>();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("transaction is open in this thread"), std::string::npos);
  EXPECT_FALSE(tx->Begin());
  EXPECT_FALSE(db_->Close());
  ASSERT_TRUE(tx->Commit());
}

TEST_F(KvdbTest, ClosedDatabaseRefusesOperations) {
  // Taken before the close: the node outlasts the open connection and must answer with ErrClosed.
  Node n = node();
  ASSERT_TRUE(db_->Close());
  // Closing twice is allowed.
  ASSERT_TRUE(db_->Close());
  auto u = user("a", "ann");
  EXPECT_TRUE(n.Save(u).error().Is(ErrClosed));
  EXPECT_TRUE(n.GetEntry<int>("b", "k").error().Is(ErrClosed));
  EXPECT_TRUE(n.Begin().error().Is(ErrClosed));
}

}  // namespace
}  // namespace vaxo::platform::kvdb
