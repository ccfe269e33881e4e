// The driver for the MySQL protocol, over MariaDB Connector/C, for MySQL and MariaDB servers.
// Every statement is a prepared one, so values travel bound and bytes are never escaped.
#include <fmt/format.h>
#include <mysql.h>
#include <poll.h>

#include <cctype>
#include <mutex>
#include <unordered_map>

#include "store/drivers.hpp"

namespace vorel::store::drivers {
namespace {

constexpr unsigned kDuplicateKey = 1062;
constexpr unsigned kBinaryCharset = 63;

// Errors numbered 2000 and up come from the client itself: the connection broke or was lost.
bool client_side(unsigned code) { return code >= 2000 && code < 3000; }

class MariadbConnection final : public Connection {
 public:
  explicit MariadbConnection(MYSQL* db) : db_(db) {}
  ~MariadbConnection() override {
    for (auto& [sql, stmt] : statements_) mysql_stmt_close(stmt);
    mysql_close(db_);
  }

  std::string_view backend() const override { return "MySQL"; }

  bool usable() override {
    if (broken_) return false;
    // The server never speaks to an idle connection unless it is closing it.
    pollfd p{static_cast<int>(mysql_get_socket(db_)), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  Result<Outcome> run(const std::string& sql, std::span<const Param> params, std::size_t rows) override {
    MYSQL_STMT* stmt = nullptr;
    if (auto it = statements_.find(sql); it != statements_.end()) {
      stmt = it->second;
    } else {
      stmt = mysql_stmt_init(db_);
      if (stmt == nullptr) return std::unexpected(failure(mysql_errno(db_), mysql_error(db_)));
      if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
        Error e = failure(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
        mysql_stmt_close(stmt);
        return std::unexpected(e);
      }
      statements_.emplace(sql, stmt);
    }
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    std::vector<my_bool> nulls(params.size());
    static char empty = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      MYSQL_BIND& b = binds[i];
      b = MYSQL_BIND{};
      b.buffer_type = p.type == Param::Type::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
      b.buffer = p.bytes.empty() ? static_cast<void*>(&empty) : const_cast<std::uint8_t*>(p.bytes.data());
      lengths[i] = p.bytes.size();
      b.buffer_length = lengths[i];
      b.length = &lengths[i];
      nulls[i] = p.type == Param::Type::Null;
      b.is_null = &nulls[i];
    }
    if (!params.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) return std::unexpected(failed(stmt));
    if (mysql_stmt_execute(stmt) != 0) return std::unexpected(failed(stmt));
    Outcome out;
    unsigned columns = mysql_stmt_field_count(stmt);
    if (columns > 0) {
      auto read = rows_of(stmt, columns, rows, out);
      mysql_stmt_free_result(stmt);
      if (!read) return std::unexpected(read.error());
    }
    my_ulonglong affected = mysql_stmt_affected_rows(stmt);
    out.affected = affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
    return out;
  }

 private:
  Result<void> rows_of(MYSQL_STMT* stmt, unsigned columns, std::size_t rows, Outcome& out) {
    if (mysql_stmt_store_result(stmt) != 0) return std::unexpected(failed(stmt));
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (meta == nullptr) return std::unexpected(failed(stmt));
    std::vector<Cell::Type> types(columns);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned c = 0; c < columns; ++c) {
      switch (fields[c].type) {
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
          types[c] = fields[c].charsetnr == kBinaryCharset ? Cell::Type::Blob : Cell::Type::Text;
          break;
        default:
          types[c] = Cell::Type::Other;
      }
    }
    mysql_free_result(meta);
    // The values are fetched in two steps: the lengths first, into empty buffers, then each
    // column into a buffer of its length.
    std::vector<MYSQL_BIND> binds(columns);
    std::vector<unsigned long> lengths(columns);
    std::vector<my_bool> nulls(columns);
    for (unsigned c = 0; c < columns; ++c) {
      binds[c] = MYSQL_BIND{};
      binds[c].buffer_type = MYSQL_TYPE_BLOB;
      binds[c].length = &lengths[c];
      binds[c].is_null = &nulls[c];
    }
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return std::unexpected(failed(stmt));
    for (;;) {
      int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return std::unexpected(failed(stmt));
      if (out.rows.size() >= rows) continue;
      Row row(columns);
      for (unsigned c = 0; c < columns; ++c) {
        if (nulls[c]) continue;
        row[c].type = types[c];
        row[c].bytes.resize(lengths[c]);
        if (lengths[c] == 0) continue;
        MYSQL_BIND one{};
        one.buffer_type = MYSQL_TYPE_BLOB;
        one.buffer = row[c].bytes.data();
        one.buffer_length = lengths[c];
        if (mysql_stmt_fetch_column(stmt, &one, c, 0) != 0) return std::unexpected(failed(stmt));
      }
      out.rows.push_back(std::move(row));
    }
    return {};
  }

  Error failed(MYSQL_STMT* stmt) { return failure(mysql_stmt_errno(stmt), mysql_stmt_error(stmt)); }

  Error failure(unsigned code, const char* message) {
    if (client_side(code)) {
      broken_ = true;
      return Error::io(message);
    }
    return Error::database(message, code == kDuplicateKey);
  }

  MYSQL* db_;
  bool broken_ = false;
  std::unordered_map<std::string, MYSQL_STMT*> statements_;
};

// How a connection uses TLS, named as MySQL's own clients name their modes.
enum class Tls { Disabled, Required, VerifyIdentity };

struct Security {
  Tls mode = Tls::Disabled;
  std::string ca, cert, key;
};

class MariadbDriver final : public Driver {
 public:
  MariadbDriver(url::Parts url, Security security) : url_(std::move(url)), security_(std::move(security)) {}

  Result<std::unique_ptr<Connection>> connect() const override {
    MYSQL* db = mysql_init(nullptr);
    if (db == nullptr) return std::unexpected(Error::connect("the client could not allocate a connection"));
    mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (security_.mode != Tls::Disabled) {
      my_bool on = 1;
      mysql_optionsv(db, MYSQL_OPT_SSL_ENFORCE, &on);
      if (security_.mode == Tls::VerifyIdentity) mysql_optionsv(db, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      if (!security_.ca.empty()) mysql_optionsv(db, MYSQL_OPT_SSL_CA, security_.ca.c_str());
      if (!security_.cert.empty()) mysql_optionsv(db, MYSQL_OPT_SSL_CERT, security_.cert.c_str());
      if (!security_.key.empty()) mysql_optionsv(db, MYSQL_OPT_SSL_KEY, security_.key.c_str());
    }
    auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    // Found rows, not changed rows: an update that matched its row counts.
    if (mysql_real_connect(db, url_.host.empty() ? "localhost" : url_.host.c_str(), opt(url_.user),
                           opt(url_.password), opt(url_.path), url_.port.value_or(0), nullptr,
                           CLIENT_FOUND_ROWS) == nullptr) {
      std::string message = mysql_error(db);
      mysql_close(db);
      return std::unexpected(Error::connect(message));
    }
    // The client insists on TLS only when it checks the server's certificate: without the check,
    // a server that offers no TLS gets a connection in the clear, on which no record may travel.
    if (security_.mode != Tls::Disabled && mysql_get_ssl_cipher(db) == nullptr) {
      mysql_close(db);
      return std::unexpected(Error::connect("the server did not agree to TLS, which ssl-mode REQUIRED asks for"));
    }
    return std::make_unique<MariadbConnection>(db);
  }

 private:
  url::Parts url_;
  Security security_;
};

Result<Security> security(const url::Parts& parts) {
  Security out;
  bool files = false;
  for (const auto& [name, value] : parts.query) {
    if (name == "ssl-mode") {
      std::string mode;
      for (char c : value) mode += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (mode == "DISABLED") {
        out.mode = Tls::Disabled;
      } else if (mode == "REQUIRED") {
        out.mode = Tls::Required;
      } else if (mode == "VERIFY_IDENTITY") {
        out.mode = Tls::VerifyIdentity;
      } else {
        return std::unexpected(Error::configuration(fmt::format(
            "the mysql URL option ssl-mode is {}, not one of DISABLED, REQUIRED and VERIFY_IDENTITY", value)));
      }
    } else if (name == "ssl-ca" || name == "ssl-cert" || name == "ssl-key") {
      if (value.empty()) {
        return std::unexpected(Error::configuration(fmt::format("the mysql URL option {} names no file", name)));
      }
      (name == "ssl-ca" ? out.ca : name == "ssl-cert" ? out.cert : out.key) = value;
      files = true;
    } else {
      return std::unexpected(Error::configuration(fmt::format(
          "the mysql URL option {} is not one the store knows: it knows ssl-mode, ssl-ca, ssl-cert and ssl-key", name)));
    }
  }
  // Files that a mode would not use would read as a protection the connection does not have.
  if (files && out.mode == Tls::Disabled) {
    return std::unexpected(Error::configuration(
        "the mysql URL options ssl-ca, ssl-cert and ssl-key need ssl-mode REQUIRED or VERIFY_IDENTITY"));
  }
  if (!out.ca.empty() && out.mode != Tls::VerifyIdentity) {
    return std::unexpected(
        Error::configuration("the mysql URL option ssl-ca is used only with ssl-mode VERIFY_IDENTITY"));
  }
  if (out.cert.empty() != out.key.empty()) {
    return std::unexpected(Error::configuration("the mysql URL options ssl-cert and ssl-key go together"));
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const Driver>> mariadb(const url::Parts& parts) {
  if (!parts.authority) {
    return std::unexpected(Error::configuration("a mysql URL names its server after //: mysql://user:password@host/database"));
  }
  auto secured = security(parts);
  if (!secured) return std::unexpected(std::move(secured.error()));
  // The client's global set-up is not safe to race from the first connections of several
  // threads: it runs once, before any of them.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  return std::make_shared<MariadbDriver>(parts, std::move(*secured));
}

}  // namespace vorel::store::drivers
