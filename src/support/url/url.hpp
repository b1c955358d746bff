#pragma once

// WHATWG URLs: hosts, origins and the URL record with its parser.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

// URLs as browsers parse them (the WHATWG URL Standard): the backend's
// address, origins compared for the OAuth redirect and the access rule's
// patterns all have to agree with what the web view itself sees, so the
// parser follows the browsers' state machine rather than RFC 3986.
namespace url {

// "ftp", "file", "http", "https", "ws", "wss".
bool is_special_scheme(std::string_view scheme);
// 21, 80, 443 for the special schemes that have one; nothing otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

class Host {
 public:
  enum class Kind { domain, ipv4, ipv6, opaque, empty };

  static Host domain(std::string ascii);
  static Host opaque(std::string text);
  static Host ipv4(std::uint32_t address);
  static Host ipv6(const std::array<std::uint16_t, 8>& pieces);
  static Host empty();

  Kind kind() const { return kind_; }
  // Domain or opaque host text; empty for the other kinds.
  const std::string& name() const { return name_; }
  std::uint32_t ipv4_address() const { return ipv4_; }
  const std::array<std::uint16_t, 8>& ipv6_pieces() const { return ipv6_; }

  // "127.0.0.1", "[::1]", "example.com", "" for the empty host.
  std::string serialize() const;

  friend bool operator==(const Host& a, const Host& b) = default;

 private:
  Kind kind_ = Kind::empty;
  std::string name_;
  std::uint32_t ipv4_ = 0;
  std::array<std::uint16_t, 8> ipv6_{};
};

// The host parser: `input` is the host as written (percent-encoded bytes
// allowed); `opaque` is true for URLs of non-special schemes.
Result<Host> parse_host(std::string_view input, bool opaque);

// Domain to ASCII with the browsers' IDNA settings (UTS #46, nontransitional,
// bidi and joiner checks, no STD3 or DNS length rules).
Result<std::string> domain_to_ascii(std::string_view domain);

class Origin {
 public:
  // A fresh opaque origin: equal to itself (and its copies) only.
  static Origin make_opaque();
  static Origin tuple(std::string scheme, Host host, std::optional<std::uint16_t> port);

  bool is_opaque() const { return opaque_id_ != 0; }
  const std::string& scheme() const { return scheme_; }
  const Host& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }

  // "http://127.0.0.1:5000", or "null" when opaque.
  std::string serialize() const;

  // Same origin: tuples by scheme, host and port; opaque origins by identity.
  friend bool operator==(const Origin& a, const Origin& b);

 private:
  std::uint64_t opaque_id_ = 0;
  std::string scheme_;
  Host host_;
  std::optional<std::uint16_t> port_;
};

inline bool same_origin(const Origin& a, const Origin& b) { return a == b; }

namespace detail {
class Parser;
}  // namespace detail

class Url {
 public:
  // Parses `input`, relative to `base` when one is given. A failure carries a
  // short description of what was wrong.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);
  static Result<Url> parse(std::string_view input, const Url& base) { return parse(input, &base); }

  // The serialisation ("href"), with or without the fragment.
  std::string href(bool exclude_fragment = false) const;

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<Host>& host_record() const { return host_; }
  std::optional<std::uint16_t> port_number() const { return port_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool has_opaque_path() const { return opaque_path_; }
  // The path segments; empty for a URL with an opaque path.
  const std::vector<std::string>& path_segments() const { return path_; }

  bool is_special() const { return is_special_scheme(scheme_); }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  // The component texts as the URL interface of a browser shows them.
  std::string protocol() const;  // "http:"
  std::string host() const;      // host with ":port" when there is a port
  std::string hostname() const;  // host without port
  std::string port() const;      // "" when there is none
  std::string pathname() const;
  std::string search() const;  // "" or "?" + query (an empty query shows as "")
  std::string hash() const;    // "" or "#" + fragment

  Origin origin() const;

  // Replaces the query: nothing removes it, any text (even an empty one) is
  // percent-encoded as a query and kept, so "?" with nothing after it stays.
  void set_query(std::optional<std::string_view> query);
  // The browsers' `search` setter: "" removes the query, a leading "?" is
  // dropped.
  void set_search(std::string_view search);
  // The browsers' `hash` setter: "" removes the fragment, a leading "#" is
  // dropped.
  void set_hash(std::string_view hash);

  friend bool operator==(const Url& a, const Url& b) = default;

 private:
  friend class detail::Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_path_text_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace url
