#include "store/sql.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <random>
#include <set>

#include "exec/waiting.hpp"
#include "store/databases.hpp"
#include "store/url.hpp"

namespace vorel::store {
namespace {

using exec::testing::settled;
using exec::testing::wait;
using testing::env;
using testing::unique_name;

using namespace std::chrono_literals;
using namespace std::string_literals;
using core::Bytes;

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class Raw {
 public:
  Raw(const std::string& kind, const std::string& url, const std::filesystem::path& file) : kind_(kind) {
    if (kind == "sqlite") {
      EXPECT_EQ(sqlite3_open(file.c_str(), &sqlite_), SQLITE_OK);
    } else if (kind == "postgres") {
      pg_ = PQconnectdb(url.c_str());
      EXPECT_EQ(PQstatus(pg_), CONNECTION_OK) << PQerrorMessage(pg_);
    } else {
      auto parts = url::parse(url);
      EXPECT_TRUE(parts);
      my_ = mysql_init(nullptr);
      EXPECT_NE(mysql_real_connect(my_, parts->host.c_str(), parts->user.c_str(), parts->password.c_str(),
                                   parts->path.c_str(), parts->port.value_or(0), nullptr, 0),
                nullptr)
          << mysql_error(my_);
    }
  }
  ~Raw() {
    if (sqlite_) sqlite3_close(sqlite_);
    if (pg_) PQfinish(pg_);
    if (my_) mysql_close(my_);
  }

  void exec(const std::string& sql) {
    SCOPED_TRACE(sql);
    if (sqlite_) {
      char* error = nullptr;
      EXPECT_EQ(sqlite3_exec(sqlite_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
      sqlite3_free(error);
    } else if (pg_) {
      PGresult* r = PQexec(pg_, sql.c_str());
      EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(pg_);
      PQclear(r);
    } else {
      EXPECT_EQ(mysql_real_query(my_, sql.data(), sql.size()), 0) << mysql_error(my_);
    }
  }

  // Keeps every other connection from writing the table until unlock.
  void lock() {
    if (kind_ == "sqlite") exec("BEGIN IMMEDIATE");
    if (kind_ == "postgres") exec("BEGIN; LOCK TABLE vorel_records IN EXCLUSIVE MODE");
    if (kind_ == "mariadb") exec("LOCK TABLES vorel_records WRITE");
  }
  void unlock() { exec(kind_ == "mariadb" ? "UNLOCK TABLES" : "COMMIT"); }

  // A trigger that refuses the row of (actor, key), and the text that drops it again.
  std::string refuse(const std::string& name, const std::string& actor, const std::string& key) {
    std::string when = fmt::format("NEW.actor = '{}' AND NEW.actor_key = '{}'", actor, key);
    if (kind_ == "sqlite") {
      exec(fmt::format("CREATE TRIGGER {} BEFORE INSERT ON vorel_records WHEN {} BEGIN SELECT RAISE(ABORT, "
                       "'the trigger refused the row'); END",
                       name, when));
      return fmt::format("DROP TRIGGER {}", name);
    }
    if (kind_ == "postgres") {
      exec(fmt::format("CREATE FUNCTION {0}() RETURNS trigger AS $$ BEGIN IF {1} THEN RAISE EXCEPTION 'the trigger "
                       "refused the row'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql",
                       name, when));
      exec(fmt::format("CREATE TRIGGER {0} BEFORE INSERT ON vorel_records FOR EACH ROW EXECUTE FUNCTION {0}()", name));
      return fmt::format("DROP TRIGGER {0} ON vorel_records; DROP FUNCTION {0}()", name);
    }
    exec(fmt::format("CREATE TRIGGER {} BEFORE INSERT ON vorel_records FOR EACH ROW BEGIN IF {} THEN SIGNAL SQLSTATE "
                     "'45000' SET MESSAGE_TEXT = 'the trigger refused the row'; END IF; END",
                     name, when));
    return fmt::format("DROP TRIGGER {}", name);
  }

 private:
  std::string kind_;
  sqlite3* sqlite_ = nullptr;
  PGconn* pg_ = nullptr;
  MYSQL* my_ = nullptr;
};

// The same cases run against each database.
class Databases : public testing::OnDatabases {
 protected:
  Result<std::optional<Record>> load(const std::string& key) { return wait(*threads_, sql_->load(actor_, key)); }
  Result<void> save(const std::string& key, Bytes version, std::optional<Bytes> state) {
    return wait(*threads_, sql_->save(actor_, key, std::move(version), std::move(state)));
  }
  Result<void> forget(const std::string& key, Bytes version) {
    return wait(*threads_, sql_->forget(actor_, key, std::move(version)));
  }
  std::optional<Record> loaded(const std::string& key) {
    auto r = load(key);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : std::nullopt;
  }

};

TEST_P(Databases, AKeyNeverSavedLoadsNone) { EXPECT_EQ(loaded("never"), std::nullopt); }

TEST_P(Databases, TheFirstSaveInsertsTheRecordAsGiven) {
  ASSERT_TRUE(save("k", hex("0102"), bytes("state")));
  EXPECT_EQ(loaded("k"), (Record{hex("0102"), bytes("state")}));
  ASSERT_TRUE(save("none", hex("01"), std::nullopt));
  EXPECT_EQ(loaded("none"), (Record{hex("01"), std::nullopt}));
  ASSERT_TRUE(save("empty", Bytes{}, Bytes{}));
  EXPECT_EQ(loaded("empty"), (Record{Bytes{}, Bytes{}}));
}

struct Versioned {
  const char* name;
  const char* first;
  const char* second;
  const char* kept;  // which of the two saves is kept
};

TEST_P(Databases, VersionedSavesNeverGoBackwards) {
  const Versioned cases[] = {
      {"lower", "02", "01", "first"},
      {"equal with another state", "01", "01", "first"},
      {"greater", "01", "02", "second"},
      {"a prefix is lower", "01", "0100", "second"},
      {"the first byte decides", "02", "01ff", "first"},
      {"empty is lowest", "", "00", "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save(c.name, hex(c.first), bytes("first")));
    ASSERT_TRUE(save(c.name, hex(c.second), bytes("second")));
    bool first = std::string_view(c.kept) == "first";
    EXPECT_EQ(loaded(c.name), (Record{hex(first ? c.first : c.second), bytes(c.kept)}));
  }
}

TEST_P(Databases, ForgetRespectsTheVersion) {
  ASSERT_TRUE(save("k", hex("02"), bytes("s")));
  ASSERT_TRUE(forget("k", hex("01")));
  EXPECT_EQ(loaded("k"), (Record{hex("02"), bytes("s")}));
  ASSERT_TRUE(forget("k", hex("02")));
  EXPECT_EQ(loaded("k"), std::nullopt);
  ASSERT_TRUE(save("k", hex("03"), std::nullopt));
  ASSERT_TRUE(forget("k", hex("0300")));
  EXPECT_EQ(loaded("k"), std::nullopt);
  EXPECT_TRUE(forget("missing", hex("01")));
}

TEST_P(Databases, KeysThatLookAlikeGetRowsOfTheirOwn) {
  const std::string keys[] = {"Key", "key", "key ", "caf\xc3\xa9", "cafe\xcc\x81", std::string(1 << 20, 'x')};
  for (std::size_t i = 0; i < std::size(keys); ++i) ASSERT_TRUE(save(keys[i], hex("01"), Bytes{std::uint8_t(i)}));
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(loaded(keys[i]), (Record{hex("01"), Bytes{std::uint8_t(i)}}));
  // The actor's length is hashed, so (a, bc) and (ab, c) differ.
  ASSERT_TRUE(wait(*threads_, sql_->save(actor_ + "a", "bc", hex("01"), bytes("one"))));
  ASSERT_TRUE(wait(*threads_, sql_->save(actor_ + "ab", "c", hex("01"), bytes("two"))));
  auto one = wait(*threads_, sql_->load(actor_ + "a", "bc"));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->state, bytes("one"));
}

TEST_P(Databases, TwoRacingSavesKeepTheHigherVersionWhicheverLandsFirst) {
  auto many = *exec::Threads::start(4);
  for (int round = 0; round < 20; ++round) {
    std::string key = fmt::format("race-{}", round);
    auto a = std::make_shared<std::promise<Result<void>>>(), b = std::make_shared<std::promise<Result<void>>>();
    auto fa = a->get_future(), fb = b->get_future();
    auto go = [&](std::shared_ptr<std::promise<Result<void>>> p, const char* version) {
      exec::spawn(*many, [](std::shared_ptr<Sql> sql, std::string actor, std::string key, Bytes v,
                            std::shared_ptr<std::promise<Result<void>>> p) -> asio::awaitable<void> {
        p->set_value(co_await sql->save(actor, key, v, v));
      }(sql_, actor_, key, hex(version), p));
    };
    // Either may be spawned first.
    if (round % 2) {
      go(a, "01");
      go(b, "02");
    } else {
      go(b, "02");
      go(a, "01");
    }
    auto ra = settled(fa), rb = settled(fb);
    EXPECT_TRUE(ra) << ra.error().text;
    EXPECT_TRUE(rb) << rb.error().text;
    EXPECT_EQ(loaded(key), (Record{hex("02"), hex("02")}));
  }
}

TEST_P(Databases, ReopeningFindsTheRecords) {
  ASSERT_TRUE(save("kept", hex("05"), bytes("state")));
  wait(*threads_, sql_->close());
  sql_ = opened();
  ASSERT_TRUE(sql_);
  EXPECT_EQ(loaded("kept"), (Record{hex("05"), bytes("state")}));
}

TEST_P(Databases, AClosedStoreRefusesItsCalls) {
  wait(*threads_, sql_->close());
  auto r = load("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, Error::closed().text);
  for (auto w : {save("k", hex("01"), std::nullopt), forget("k", hex("01"))}) {
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text, Error::closed().text);
  }
  sql_.reset();
}

TEST_P(Databases, ManyCallsAtOnceAllComeBack) {
  std::vector<std::future<Result<void>>> done;
  for (int i = 0; i < 40; ++i) {
    auto p = std::make_shared<std::promise<Result<void>>>();
    done.push_back(p->get_future());
    exec::spawn(*threads_, [](std::shared_ptr<Sql> sql, std::string actor, int i,
                              std::shared_ptr<std::promise<Result<void>>> p) -> asio::awaitable<void> {
      std::string key = fmt::format("many-{}", i % 16);
      Bytes version(1, static_cast<std::uint8_t>(i));
      p->set_value(co_await sql->save(actor, key, version, std::nullopt));
    }(sql_, actor_, i, p));
  }
  for (auto& f : done) {
    auto r = settled(f);
    EXPECT_TRUE(r) << r.error().text;
  }
  EXPECT_EQ(loaded("many-0"), (Record{Bytes{32}, std::nullopt}));
}

// A server stopped under the store: the next call fails, and calls work again once it is back.
TEST_P(Databases, AServerKilledMidRunFailsTheNextCallAndRecovers) {
  if (GetParam() == "sqlite") GTEST_SKIP() << "SQLite has no server";
  const char* script = env("VOREL_TEST_DATABASES");
  if (script == nullptr) GTEST_SKIP() << "the servers are not the test script's";
  ASSERT_TRUE(save("k", hex("01"), bytes("before")));
  ASSERT_EQ(std::system(fmt::format("bash {} kill {}", script, GetParam()).c_str()), 0);
  auto failed = load("k");
  ASSERT_FALSE(failed) << "a load succeeded with the server down";
  EXPECT_EQ(failed.error().kind, Error::Kind::Other) << failed.error().text;
  std::cout << GetParam() << " down: " << failed.error().text << "\n";
  ASSERT_EQ(std::system(fmt::format("bash {} revive {}", script, GetParam()).c_str()), 0);
  auto again = load("k");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, (Record{hex("01"), bytes("before")}));
}

// Saves spawned at once, each answered through its future.
std::vector<std::future<Result<void>>> spawned(exec::Threads& threads, std::shared_ptr<Sql> sql, std::string actor,
                                               std::vector<std::pair<std::string, Bytes>> writes) {
  std::vector<std::future<Result<void>>> out;
  for (auto& [key, version] : writes) {
    auto p = std::make_shared<std::promise<Result<void>>>();
    out.push_back(p->get_future());
    exec::spawn(threads, [](std::shared_ptr<Sql> sql, std::string actor, std::string key, Bytes v,
                            std::shared_ptr<std::promise<Result<void>>> p) -> asio::awaitable<void> {
      p->set_value(co_await sql->save(actor, key, v, v));
    }(sql, actor, key, version, p));
  }
  return out;
}

// Writes held back by another connection's lock gather into one group behind the first; one of
// them is refused by a trigger, and only that one fails. None is answered before the database
// has committed it.
TEST_P(Databases, AWriteRefusedInsideAGroupFailsOnlyItself) {
  Raw raw(GetParam(), url_, file_);
  std::string name = unique_name("vorel_refuse");
  std::replace(name.begin(), name.end(), '-', '_');
  std::string drop = raw.refuse(name, actor_, "poison");
  raw.lock();
  auto first = spawned(*threads_, sql_, actor_, {{"first", hex("01")}});
  std::vector<std::pair<std::string, Bytes>> writes;
  for (int i = 0; i < 24; ++i) writes.emplace_back(fmt::format("k{}", i), hex("02"));
  writes.emplace_back("poison", hex("02"));
  auto group = spawned(*threads_, sql_, actor_, writes);
  // Every save has reached the writer once the store's one thread has run what came before this.
  wait(*threads_, []() -> asio::awaitable<void> { co_return; }());
  for (auto& f : group) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  raw.unlock();
  EXPECT_TRUE(first[0].get());
  for (std::size_t i = 0; i < group.size(); ++i) {
    auto r = exec::testing::settled(group[i]);
    if (writes[i].first == "poison") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Error::Kind::Database) << r.error().text;
      EXPECT_NE(r.error().text.find("the trigger refused the row"), std::string::npos) << r.error().text;
    } else {
      EXPECT_TRUE(r) << writes[i].first << ": " << r.error().text;
      EXPECT_EQ(loaded(writes[i].first), (Record{hex("02"), hex("02")}));
    }
  }
  EXPECT_EQ(loaded("poison"), std::nullopt);
  raw.exec(drop);
}

// Two stores over one database, each committing groups, save the same keys at once with
// versions in a shuffled order: every key ends with its greatest version, and every save
// succeeds, whether it won or lost.
TEST_P(Databases, VersionsNeverGoBackwardsUnderConcurrentGroups) {
  auto other = opened();
  ASSERT_TRUE(other);
  auto many = *exec::Threads::start(4);
  std::vector<std::pair<std::string, Bytes>> writes;
  for (int key = 0; key < 8; ++key) {
    for (int v = 1; v <= 40; ++v) writes.emplace_back(fmt::format("race-{}", key), Bytes{std::uint8_t(v)});
  }
  std::shuffle(writes.begin(), writes.end(), std::mt19937(11));
  std::vector<std::pair<std::string, Bytes>> mine, theirs;
  for (std::size_t i = 0; i < writes.size(); ++i) (i % 2 ? mine : theirs).push_back(writes[i]);
  auto a = spawned(*many, sql_, actor_, mine);
  auto b = spawned(*many, other, actor_, theirs);
  for (auto* fs : {&a, &b}) {
    for (auto& f : *fs) {
      auto r = exec::testing::settled(f);
      EXPECT_TRUE(r) << r.error().text;
    }
  }
  for (int key = 0; key < 8; ++key) EXPECT_EQ(loaded(fmt::format("race-{}", key)), (Record{Bytes{40}, Bytes{40}}));
  wait(*threads_, other->close());
}

INSTANTIATE_TEST_SUITE_P(Sql, Databases, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& info) { return info.param; });

// The journal mode of an SQLite file, as a connection of its own reads it.
std::string journal_mode(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  std::string mode;
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW) mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return mode;
}

class Urls : public ::testing::Test {
 protected:
  Result<std::shared_ptr<Sql>> open(const std::string& url) { return wait(*threads_, Sql::open(url)); }
  std::shared_ptr<exec::Threads> threads_ = *exec::Threads::start(1);
};

TEST_F(Urls, BadUrlsAreConfigurationErrors) {
  const std::string memory =
      "the store keeps no records in an in-memory SQLite database, where each connection of its pool would have a "
      "database of its own: name a file";
  const std::pair<std::string, std::string> cases[] = {
      {"no scheme at all", "the URL does not begin with a scheme such as postgres://, mysql://, mariadb:// or sqlite:"},
      {"ftp://host/db", "no driver for the scheme ftp: the store knows postgres, postgresql, mysql, mariadb and sqlite"},
      {"mysql://user@host:99999/db", "the port of the URL is not a number from 1 to 65535"},
      {"mysql://user:pa%zzss@host/db", "the password of the URL has a %-escape that is not two hexadecimal digits"},
      {"mysql://host/db?ssl=1",
       "the mysql URL option ssl is not one the store knows: it knows ssl-mode, ssl-ca, ssl-cert and ssl-key"},
      {"mysql:db", "a mysql URL names its server after //: mysql://user:password@host/database"},
      {"sqlite://x.db?cache=shared", "the sqlite URL option cache is not one the store knows: it knows mode"},
      {"sqlite://x.db?mode=rwx", "the sqlite URL option mode is rwx, not one of ro, rw and rwc"},
      {"sqlite://", "the sqlite URL names no database file"},
      // Each connection of the pool would open an empty database of its own.
      {"sqlite::memory:", memory},
      {"sqlite://:memory:", memory},
      {"sqlite://x.db?mode=memory", memory},
      {"sqlite:file::memory:",
       "the sqlite URL's path begins with file:, which SQLite would read as a URI of its own: give the file's path"},
      // A NUL would cut the name short, and the records would go to another file.
      {"sqlite:///tmp/a.db\0.b?mode=rwc"s, "the URL holds a NUL byte"},
      {"sqlite:///tmp/a.db%00.b?mode=rwc", "the path of the URL has a %-escape of a NUL byte"},
      {"mysql://user:pass%00word@host/db", "the password of the URL has a %-escape of a NUL byte"},
      {"postgres://host/db\0x"s, "the URL holds a NUL byte"},
      // TLS to MySQL and MariaDB.
      {"mysql://host/db?ssl-mode=preferred",
       "the mysql URL option ssl-mode is preferred, not one of DISABLED, REQUIRED and VERIFY_IDENTITY"},
      {"mysql://host/db?ssl-ca=/ca.pem",
       "the mysql URL options ssl-ca, ssl-cert and ssl-key need ssl-mode REQUIRED or VERIFY_IDENTITY"},
      {"mysql://host/db?ssl-mode=REQUIRED&ssl-ca=/ca.pem",
       "the mysql URL option ssl-ca is used only with ssl-mode VERIFY_IDENTITY"},
      {"mysql://host/db?ssl-mode=required&ssl-cert=/c.pem", "the mysql URL options ssl-cert and ssl-key go together"},
      {"mysql://host/db?ssl-mode=verify_identity&ssl-ca=", "the mysql URL option ssl-ca names no file"},
  };
  for (const auto& [url, text] : cases) {
    SCOPED_TRACE(url);
    auto r = open(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Configuration);
    EXPECT_EQ(r.error().text, std::string("error with configuration: ") + text);
  }
  // libpq reads PostgreSQL URLs itself, in its own words.
  auto r = open("postgres://host/db?nosuchoption=1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Configuration);
  EXPECT_TRUE(r.error().text.starts_with("error with configuration: ")) << r.error().text;
}

TEST_F(Urls, UnreachableDatabasesFailTheOpenWithTheClientsError) {
  const char* urls[] = {"postgres://nobody@127.0.0.1:1/db", "mysql://nobody@127.0.0.1:1/db",
                        "sqlite:///nonexistent-directory/x.db"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    auto r = open(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Other);
    EXPECT_TRUE(r.error().text.starts_with("could not connect to the database: ")) << r.error().text;
  }
}

TEST_F(Urls, AnSqliteFileIsSwitchedToWal) {
  auto file = std::filesystem::temp_directory_path() / unique_name("vorel-wal");
  auto sql = open(fmt::format("sqlite:{}?mode=rwc", file.string()));
  ASSERT_TRUE(sql) << sql.error().text;
  wait(*threads_, (*sql)->close());
  EXPECT_EQ(journal_mode(file), "wal");
  for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
}

// A file that may only be read, whose table is there: the table is not made, WAL is refused, and
// the store still opens.
TEST_F(Urls, AReadOnlySqliteWhereWalIsRefusedStillOpens) {
  auto file = std::filesystem::temp_directory_path() / unique_name("vorel-read-only");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE vorel_records (id BLOB PRIMARY KEY, actor TEXT NOT NULL, actor_key TEXT NOT "
                         "NULL, version BLOB NOT NULL, state BLOB) WITHOUT ROWID",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto sql = open(fmt::format("sqlite:{}?mode=ro", file.string()));
  ASSERT_TRUE(sql) << sql.error().text;
  auto none = wait(*threads_, (*sql)->load("a", "k"));
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(*none, std::nullopt);
  wait(*threads_, (*sql)->close());
  EXPECT_EQ(journal_mode(file), "delete");
  std::filesystem::remove(file);
}

TEST_F(Urls, AColumnOfAnotherTypeFailsTheLoadWithADecodingError) {
  auto file = std::filesystem::temp_directory_path() / unique_name("vorel-decode");
  auto url = fmt::format("sqlite:{}?mode=rwc", file.string());
  auto sql = open(url);
  ASSERT_TRUE(sql) << sql.error().text;
  ASSERT_TRUE(wait(*threads_, (*sql)->save("a", "k", hex("01"), bytes("s"))));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE vorel_records SET version = 'text'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto loaded = wait(*threads_, (*sql)->load("a", "k"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, Error::Kind::Other);
  EXPECT_EQ(loaded.error().text, "a column could not be read: column 0 holds text, not bytes");
  wait(*threads_, (*sql)->close());
  for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
}

TEST_F(Urls, AUserThatMayNotCreateTablesOpensOnlyWhereTheTableIsReadable) {
  const char* admin = env("VOREL_TEST_POSTGRES");
  const char* reader = env("VOREL_TEST_POSTGRES_READER");
  const char* empty = env("VOREL_TEST_POSTGRES_READER_EMPTY");
  if (!admin || !reader || !empty) GTEST_SKIP() << "no PostgreSQL server with a reader role";
  auto made = open(admin);
  ASSERT_TRUE(made) << made.error().text;
  wait(*threads_, (*made)->close());
  PGconn* conn = PQconnectdb(admin);
  PGresult* granted = PQexec(conn, "GRANT SELECT ON vorel_records TO reader");
  EXPECT_EQ(PQresultStatus(granted), PGRES_COMMAND_OK) << PQerrorMessage(conn);
  PQclear(granted);
  PQfinish(conn);
  auto readable = open(reader);
  ASSERT_TRUE(readable) << readable.error().text;
  wait(*threads_, (*readable)->close());
  // Without the table the CREATE TABLE failure is reported, not the probe's.
  auto refused = open(empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Database);
  EXPECT_NE(refused.error().text.find("permission denied"), std::string::npos) << refused.error().text;
}

TEST(UrlFuzz, RandomAndMutatedUrlsNeverCrashTheParser) {
  std::mt19937 random(7);
  const std::string seeds[] = {"postgres://u:p@h:5432/d?sslmode=disable", "mysql://u:p@[::1]:3306/d",
                               "sqlite:///tmp/x.db?mode=rwc", "sqlite::memory:"};
  const std::string alphabet = ":/?&=@%[]#abc019 .\x01\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string url = seeds[i % std::size(seeds)];
    int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !url.empty(); ++e) {
      std::size_t at = random() % url.size();
      switch (random() % 3) {
        case 0:
          url[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          url.erase(at, 1 + random() % 3);
          break;
        default:
          url.insert(at, 1, alphabet[random() % alphabet.size()]);
      }
    }
    auto made = driver(url);
    if (!made) {
      EXPECT_EQ(made.error().kind, Error::Kind::Configuration) << url;
    }
  }
}

}  // namespace
}  // namespace vorel::store
