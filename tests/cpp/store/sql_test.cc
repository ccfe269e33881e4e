#include "store/sql.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <random>

#include "exec/waiting.hpp"

namespace vorel::store {
namespace {

using exec::testing::settled;
using exec::testing::wait;

using namespace std::chrono_literals;
using core::Bytes;

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string unique_name(std::string_view stem) {
  static std::mt19937_64 random(std::random_device{}());
  return fmt::format("{}-{:016x}", stem, random());
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

TEST(Sql, TheRowIdHashesTheActorsLength) {
  auto row = id("a", "bc");
  EXPECT_EQ(Bytes(row.begin(), row.end()), hex("ce10df93491f95e4104717bca9dffa933761e013ced6d51494ead3b760b976e2"));
  EXPECT_NE(id("a", "bc"), id("ab", "c"));
}

TEST(Sql, NumberedReplacesEachPlaceholderInOrder) {
  auto placed = Statements::placed(numbered);
  EXPECT_EQ(placed.update, "UPDATE vorel_records SET version = $1, state = $2 WHERE id = $3 AND version < $4");
  EXPECT_EQ(placed.insert,
            "INSERT INTO vorel_records (id, actor, actor_key, version, state) VALUES ($1, $2, $3, $4, $5)");
  EXPECT_EQ(numbered("no placeholder, 'quoted ?'"), "no placeholder, 'quoted $1'");
  EXPECT_EQ(numbered("plain"), "plain");
}

TEST(Sql, TheStatementsAsWritten) {
  auto s = Statements::placed([](std::string_view t) { return std::string(t); });
  EXPECT_EQ(s.load, "SELECT version, state FROM vorel_records WHERE id = ?");
  EXPECT_EQ(s.version, "SELECT version FROM vorel_records WHERE id = ?");
  EXPECT_EQ(s.remove, "DELETE FROM vorel_records WHERE id = ? AND version <= ?");
  EXPECT_EQ(s.load.size() + s.update.size() + s.insert.size() + s.version.size() + s.remove.size(),
            53u + 76 + 87 + 46 + 55);
}

// The same cases run against each database: SQLite on a file of its own, and PostgreSQL and
// MariaDB when the test script started them (their URLs are in the environment).
class Databases : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    threads_ = *exec::Threads::start(1);
    if (GetParam() == "sqlite") {
      file_ = std::filesystem::temp_directory_path() / unique_name("vorel-sql-test");
      url_ = fmt::format("sqlite://{}?mode=rwc", file_.string());
    } else {
      const char* url = env(GetParam() == "postgres" ? "VOREL_TEST_POSTGRES" : "VOREL_TEST_MARIADB");
      if (url == nullptr) GTEST_SKIP() << "no " << GetParam() << " server: scripts/test.sh starts one";
      url_ = url;
    }
    actor_ = unique_name("test.actor:Type");
    sql_ = opened();
  }

  void TearDown() override {
    if (sql_) wait(*threads_, sql_->close());
    sql_.reset();
    if (!file_.empty()) {
      for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file_.string() + suffix);
    }
  }

  std::shared_ptr<Sql> opened() {
    auto sql = wait(*threads_, Sql::open(url_));
    EXPECT_TRUE(sql) << sql.error().text;
    return sql ? *sql : nullptr;
  }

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

  std::shared_ptr<exec::Threads> threads_;
  std::filesystem::path file_;
  std::string url_, actor_;
  std::shared_ptr<Sql> sql_;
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

INSTANTIATE_TEST_SUITE_P(Sql, Databases, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& info) { return info.param; });

class Urls : public ::testing::Test {
 protected:
  Result<std::shared_ptr<Sql>> open(const std::string& url) { return wait(*threads_, Sql::open(url)); }
  std::shared_ptr<exec::Threads> threads_ = *exec::Threads::start(1);
};

TEST_F(Urls, BadUrlsAreConfigurationErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"no scheme at all", "the URL does not begin with a scheme such as postgres://, mysql://, mariadb:// or sqlite:"},
      {"ftp://host/db", "no driver for the scheme ftp: the store knows postgres, postgresql, mysql, mariadb and sqlite"},
      {"mysql://user@host:99999/db", "the port of the URL is not a number from 1 to 65535"},
      {"mysql://user:pa%zzss@host/db", "the password of the URL has a %-escape that is not two hexadecimal digits"},
      {"mysql://host/db?ssl=1", "the mysql URL option ssl is not one the store knows: it knows none"},
      {"mysql:db", "a mysql URL names its server after //: mysql://user:password@host/database"},
      {"sqlite://x.db?cache=shared", "the sqlite URL option cache is not one the store knows: it knows mode"},
      {"sqlite://x.db?mode=rwx", "the sqlite URL option mode is rwx, not one of ro, rw, rwc and memory"},
      {"sqlite://", "the sqlite URL names no database file"},
  };
  for (auto [url, text] : cases) {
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
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
}

TEST_F(Urls, AnInMemorySqliteWhereWalIsRefusedStillOpens) {
  // Only the opening is looked at: each connection of the pool opens a memory database of its own.
  auto sql = open("sqlite::memory:");
  ASSERT_TRUE(sql) << sql.error().text;
  wait(*threads_, (*sql)->close());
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
