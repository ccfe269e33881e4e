// The pieces of a database URL: "scheme://user:password@host:port/path?name=value&...".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/error.hpp"

namespace vorel::store::url {

struct Parts {
  std::string scheme;  // lower-case
  bool authority = false;  // whether "//" followed the scheme
  std::string user, password, host;
  std::optional<unsigned> port;
  std::string path;  // percent-decoded, without the "/" that ends the authority
  std::vector<std::pair<std::string, std::string>> query;  // percent-decoded
};

// The scheme alone: the text before the first ":", when it is a scheme's name.
std::optional<std::string> scheme(std::string_view text);

Result<Parts> parse(std::string_view text);

}  // namespace vorel::store::url
