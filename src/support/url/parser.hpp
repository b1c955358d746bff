/*
 * Exposes the URL state machine to the url module. Parser::run drives a Url through the State
 * values, and the static helpers let callers preset private Url fields before running it from a
 * chosen state, as the component setters and canonical forms do.
 */
#pragma once

// The URL parser's state machine, shared by URLs and the canonical forms of
// URL components; not for use outside the url module.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"
#include "support/url/url.hpp"

namespace url::detail {

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

class Parser {
 public:
  // With no override the run starts at scheme_start and trims the input's ends; with an override
  // it stops once that component is written.
  static Status run(std::string_view input, const Url* base, Url& url,
                    std::optional<State> state_override);

  static void set_scheme(Url& url, std::string scheme) { url.scheme_ = std::move(scheme); }
  static void make_opaque_path(Url& url) {
    url.opaque_path_ = true;
    url.opaque_path_text_.clear();
    url.path_.clear();
  }
  static void clear_path(Url& url) { url.path_.clear(); }
  static std::string& query(Url& url) { return url.query_.emplace(); }
  static std::string& fragment(Url& url) { return url.fragment_.emplace(); }
  static const std::string& opaque_path(const Url& url) { return url.opaque_path_text_; }
};

}  // namespace url::detail
