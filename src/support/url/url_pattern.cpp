/*
 * Compiles URL patterns into per-component lists of fixed text and wildcards, then matches URLs
 * against them. A constructor string is tokenized leniently and split by a state machine into
 * component strings. process_init fills unset components from a base URL. Each component is then
 * tokenized strictly, parsed into Parts whose fixed text goes through that component's encoder,
 * and written back out as a pattern string. Only fixed text and "*" are accepted: named groups,
 * regular expressions, "{...}" groups and modifiers fail. Matching places literals from the right
 * instead of backtracking, and adds its work to a thread-local step counter.
 */
#include "support/url/url_pattern.hpp"

#include <unicode/uchar.h>

#include <functional>
#include <string>
#include <utility>

#include "support/url/canonical.hpp"
#include "support/url/text.hpp"

namespace url {

namespace {

using Callback = std::function<Result<std::string>(std::string_view)>;

// ---------------------------------------------------------------------------
// Tokens

enum class TokenType {
  open,
  close,
  regexp,
  name,
  character,
  escaped_char,
  // Only '+' and '?' land here; '*' has its own type because it can also stand alone as a
  // wildcard.
  other_modifier,
  asterisk,
  end,
  // Produced only under the lenient policy, where a bad escape, name or regexp is kept as a token
  // instead of failing the whole tokenize.
  invalid_char
};

// `value` holds only the payload: the code point after a backslash, a name without its ':', or a
// regexp body without its parentheses.
struct Token {
  TokenType type;
  std::size_t index;  // code point index of the token in the input
  std::u32string value;
};

// Strict makes the first syntax error fail the tokenize; lenient records it as an invalid_char
// token and keeps scanning.
enum class Policy { strict, lenient };

// The first code point of a name may be '$', '_' or ID_Start; later ones may also be '$', the two
// listed code points or ID_Continue.
bool is_valid_name_code_point(char32_t c, bool first) {
  if (first)
    return c == '$' || c == '_' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START);
  return c == '$' || c == 0x200C || c == 0x200D ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE);
}

// Each branch emits one token and moves `index` to that branch's next position, and the list
// always ends with an end token at index n. For example ":id*" gives name "id" at 0, asterisk at 3
// and end at 4.
Result<std::vector<Token>> tokenize(const std::u32string& input, Policy policy) {
  std::vector<Token> tokens;
  const std::size_t n = input.size();
  std::size_t index = 0;
  // Records the token at the current index before advancing, so each token's index is where it
  // starts.
  auto add = [&](TokenType type, std::size_t next, std::size_t value_pos, std::size_t value_len) {
    tokens.push_back(Token{type, index, input.substr(value_pos, value_len)});
    index = next;
  };
  // In lenient mode the invalid_char token spans value_pos up to next, and scanning resumes at
  // next. For a bad ':' or '(' this is only that one code point, so what follows it is tokenized
  // again as ordinary text.
  auto error = [&](std::size_t next, std::size_t value_pos) -> Status {
    if (policy == Policy::strict) return fail("invalid URL pattern syntax");
    add(TokenType::invalid_char, next, value_pos, next - value_pos);
    return {};
  };
  while (index < n) {
    char32_t c = input[index];
    std::size_t next = index + 1;
    if (c == '*') {
      add(TokenType::asterisk, next, index, 1);
    } else if (c == '+' || c == '?') {
      add(TokenType::other_modifier, next, index, 1);
    } else if (c == '\\') {
      // A trailing backslash has nothing to escape.
      if (index == n - 1) {
        if (auto s = error(next, index); !s) return fail(s.error());
        continue;
      }
      std::size_t escaped = next;
      // Consumes two code points, but the value is only the escaped one.
      add(TokenType::escaped_char, next + 1, escaped, 1);
    } else if (c == '{') {
      add(TokenType::open, next, index, 1);
    } else if (c == '}') {
      add(TokenType::close, next, index, 1);
    } else if (c == ':') {
      std::size_t pos = next;
      const std::size_t start = pos;
      while (pos < n && is_valid_name_code_point(input[pos], pos == start)) ++pos;
      // A ':' not followed by at least one valid name code point is an error.
      if (pos <= start) {
        if (auto s = error(start, index); !s) return fail(s.error());
        continue;
      }
      add(TokenType::name, pos, start, pos - start);
    } else if (c == '(') {
      // `depth` counts nested parentheses. The body must be ASCII and must not start with '?'. A
      // backslash skips the next code point, and a nested '(' must be immediately followed by '?'.
      int depth = 1;
      std::size_t pos = next;
      const std::size_t start = pos;
      bool bad = false;
      while (pos < n) {
        char32_t rc = input[pos];
        std::size_t rnext = pos + 1;
        if (rc > 0x7F || (pos == start && rc == '?')) {
          bad = true;
          break;
        }
        if (rc == '\\') {
          if (pos == n - 1 || input[rnext] > 0x7F) {
            bad = true;
            break;
          }
          pos = rnext + 1;
          continue;
        }
        if (rc == ')') {
          if (--depth == 0) {
            pos = rnext;
            break;
          }
        } else if (rc == '(') {
          ++depth;
          if (pos == n - 1 || input[rnext] != '?') {
            bad = true;
            break;
          }
        }
        pos = rnext;
      }
      // `pos` is just past the closing ')', so pos - start - 1 is the body length: "(a)" gives 3 -
      // 1 - 1 = 1, and "()" gives 0, which is rejected. When `depth` is nonzero, the short-circuit
      // skips the subtraction.
      if (bad || depth != 0 || pos - start - 1 == 0) {
        if (auto s = error(start, index); !s) return fail(s.error());
        continue;
      }
      add(TokenType::regexp, pos, start, pos - start - 1);
    } else {
      add(TokenType::character, next, index, 1);
    }
  }
  // The end token carries index n, so a slice that ends at it runs to the end of the input.
  tokens.push_back(Token{TokenType::end, index, {}});
  return tokens;
}

std::string utf8(std::u32string_view s) { return text::encode_utf8(s); }

// Puts a backslash before each pattern syntax character, so the text reads back as literal. It
// works byte-wise; UTF-8 continuation and lead bytes never equal these ASCII characters, so they
// pass through unchanged.
std::string escape_pattern_string(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '+' || c == '*' || c == '?' || c == ':' || c == '{' || c == '}' || c == '(' ||
        c == ')' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// Gives every unsupported-feature failure the same leading text, kUnsupportedPatternFeature.
std::string unsupported(std::string_view what) {
  return std::string(kUnsupportedPatternFeature) + std::string(what);
}

// ---------------------------------------------------------------------------
// Component patterns

struct CompileOptions {
  // The segment prefix code point. A character token with this value right before '*' becomes the
  // wildcard's prefix instead of fixed text; compile sets '/' only for special-scheme pathnames.
  char32_t prefix = 0;  // 0: none
  bool ignore_case = false;
};

using Part = UrlPattern::Part;

Result<std::vector<Part>> parse_pattern_string(std::string_view pattern_text,
                                               const CompileOptions& options,
                                               const Callback& encode) {
  const std::u32string input = text::decode_utf8(pattern_text);
  auto tokens = tokenize(input, Policy::strict);
  if (!tokens) return fail(tokens.error() + " in '" + std::string(pattern_text) + "'");
  std::vector<Part> parts;
  std::u32string pending;
  std::size_t i = 0;
  int next_numeric_name = 0;
  // Advances only when the next token has the wanted type.
  auto try_consume = [&](TokenType type) -> const Token* {
    if (i < tokens->size() && (*tokens)[i].type == type) return &(*tokens)[i++];
    return nullptr;
  };
  // The whole pending run goes through the component encoder at once, and an encoder failure fails
  // the parse.
  auto flush_pending = [&]() -> Status {
    if (pending.empty()) return {};
    auto encoded = encode(utf8(pending));
    if (!encoded) return fail(encoded.error());
    pending.clear();
    parts.push_back(Part{Part::Type::fixed, std::move(*encoded), {}, {}, {}});
    return {};
  };
  while (i < tokens->size()) {
    // Each pass takes at most one character token before looking at what follows, so that
    // character can still become a wildcard's prefix.
    const Token* char_token = try_consume(TokenType::character);
    const Token* name_token = try_consume(TokenType::name);
    if (name_token != nullptr) {
      return fail(unsupported("named group ':" + utf8(name_token->value) + "'"));
    }
    if (try_consume(TokenType::regexp) != nullptr) {
      return fail(unsupported("regular expression group"));
    }
    const Token* wildcard = try_consume(TokenType::asterisk);
    if (wildcard != nullptr) {
      std::u32string prefix = char_token != nullptr ? char_token->value : std::u32string();
      // A character that is not the segment prefix stays fixed text ahead of the wildcard.
      if (!prefix.empty() && (options.prefix == 0 || prefix[0] != options.prefix)) {
        pending += prefix;
        prefix.clear();
      }
      if (auto s = flush_pending(); !s) return fail(s.error());
      // "**" and a modifier after a wildcard ("*?", "*+") are both refused here.
      if (i < tokens->size() && ((*tokens)[i].type == TokenType::other_modifier ||
                                 (*tokens)[i].type == TokenType::asterisk)) {
        return fail(unsupported("modifier '" + utf8((*tokens)[i].value) + "'"));
      }
      // Wildcards are named "0", "1", ... in order of appearance, and match() reports their
      // captures under these names.
      Part part{Part::Type::full_wildcard, {}, {}, {}, std::to_string(next_numeric_name++)};
      if (!prefix.empty()) {
        auto encoded = encode(utf8(prefix));
        if (!encoded) return fail(encoded.error());
        part.prefix = std::move(*encoded);
      }
      parts.push_back(std::move(part));
      continue;
    }
    const Token* fixed = char_token;
    // An escaped character joins the fixed text without its backslash, and it never becomes a
    // wildcard prefix, because prefixes come only from character tokens.
    if (fixed == nullptr) fixed = try_consume(TokenType::escaped_char);
    if (fixed != nullptr) {
      pending += fixed->value;
      continue;
    }
    if (try_consume(TokenType::open) != nullptr) return fail(unsupported("group '{...}'"));
    // Trailing fixed text is flushed before the end token is accepted.
    if (auto s = flush_pending(); !s) return fail(s.error());
    // Any other token here, such as a close brace or a modifier that follows no wildcard ("a+"),
    // is a plain syntax error.
    if (try_consume(TokenType::end) == nullptr) {
      return fail("invalid URL pattern syntax in '" + std::string(pattern_text) + "'");
    }
  }
  return parts;
}

// Writes the parts back as canonical pattern text. A wildcard is wrapped in braces when it has a
// suffix, has a prefix other than the segment prefix, or has no prefix while the fixed text before
// it ends with the segment prefix. Without braces, reading the text back would attach that
// character to the wildcard.
std::string generate_pattern_string(const std::vector<Part>& parts, const CompileOptions& options) {
  std::string result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
    if (part.type == Part::Type::fixed) {
      result += escape_pattern_string(part.value);
      continue;
    }
    std::string prefix_code_point =
        options.prefix != 0 ? utf8(std::u32string(1, options.prefix)) : "";
    bool needs_grouping =
        !part.suffix.empty() || (!part.prefix.empty() && part.prefix != prefix_code_point);
    if (!needs_grouping && part.prefix.empty() && previous != nullptr &&
        previous->type == Part::Type::fixed && !prefix_code_point.empty() &&
        previous->value.ends_with(prefix_code_point)) {
      needs_grouping = true;
    }
    if (needs_grouping) result += '{';
    result += escape_pattern_string(part.prefix);
    // A bare wildcard that directly follows another wildcard is written as "(.*)", so the two
    // don't merge into "**".
    if (previous == nullptr || previous->type == Part::Type::fixed || needs_grouping ||
        !part.prefix.empty()) {
      result += '*';
    } else {
      result += "(.*)";
    }
    result += escape_pattern_string(part.suffix);
    if (needs_grouping) result += '}';
  }
  return result;
}

// The parts drive matching; the generated string is kept as the component's pattern text.
Result<UrlPattern::CompiledComponent> compile_component(std::string_view pattern,
                                                        const Callback& encode,
                                                        const CompileOptions& options) {
  auto parts = parse_pattern_string(pattern, options, encode);
  if (!parts) return fail(parts.error());
  UrlPattern::CompiledComponent component;
  component.pattern = generate_pattern_string(*parts, options);
  component.parts = std::move(*parts);
  component.ignore_case = options.ignore_case;
  return component;
}

bool is_line_terminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

// The count of code point comparisons made while matching, read through pattern_match_steps(). It
// is never reset here, so a caller measures one match by comparing readings taken before and after
// it.
thread_local std::uint64_t match_steps = 0;

// With ignore_case, both code points are compared after default simple case folding.
bool same_code_point(char32_t a, char32_t b, bool ignore_case) {
  if (a == b) return true;
  return ignore_case && u_foldCase(static_cast<UChar32>(a), U_FOLD_CASE_DEFAULT) ==
                            u_foldCase(static_cast<UChar32>(b), U_FOLD_CASE_DEFAULT);
}

// Matches the whole input as the standard's generated expression would:
// literals exactly, each wildcard as a greedy "(.*)" that, like "." in a
// regular expression, stops at line terminators.
//
// Backtracking through every split of the input costs time quadratic in its
// length (and worse with more wildcards), and inputs are as long as a
// page's URL. Instead each literal between two wildcards is put at its
// rightmost place, working from the end: the wildcard to its right grows
// one code point at a time until the literal fits in front of it. The
// placements that match are closed under taking the later of two, so the
// rightmost ones match whenever any do, and they are what greedy wildcards
// capture. A literal that fits nowhere, or a wildcard that would have to
// swallow a line terminator, means no match at all: moving a wildcard
// further left only leaves less room for the ones before it. Each code point
// is looked at once per code point of the literal being placed.
std::optional<std::vector<std::string>> match_component(const UrlPattern::CompiledComponent& c,
                                                        std::string_view value) {
  // literals[i] lies between wildcard i - 1 and wildcard i.
  std::vector<std::u32string> literals(1);
  // A wildcard's prefix ends the literal before it and its suffix starts the next one. Fixed "/a"
  // followed by a wildcard with prefix "/" gives the literals {"/a/", ""}.
  for (const Part& part : c.parts) {
    if (part.type == Part::Type::fixed) {
      literals.back() += text::decode_utf8(part.value);
    } else {
      literals.back() += text::decode_utf8(part.prefix);
      literals.push_back(text::decode_utf8(part.suffix));
    }
  }
  const std::u32string input = text::decode_utf8(value);
  const std::size_t n = input.size();
  auto literal_at = [&](const std::u32string& literal, std::size_t pos) {
    for (std::size_t k = 0; k < literal.size(); ++k) {
      ++match_steps;
      if (!same_code_point(input[pos + k], literal[k], c.ignore_case)) return false;
    }
    return true;
  };
  const std::u32string& head = literals.front();
  const std::u32string& tail = literals.back();
  const std::size_t wildcards = literals.size() - 1;
  // Without wildcards the input must be exactly the single literal.
  if (wildcards == 0) {
    if (n != head.size() || !literal_at(head, 0)) return std::nullopt;
    return std::vector<std::string>();
  }
  // The first literal must sit at the very start and the last at the very end, without
  // overlapping.
  if (n < head.size() + tail.size() || !literal_at(head, 0) || !literal_at(tail, n - tail.size())) {
    return std::nullopt;
  }
  const std::size_t first = head.size();
  std::vector<std::pair<std::size_t, std::size_t>> captures(wildcards);
  std::size_t right = n - tail.size();
  // Inner literals are placed from right to left. Wildcard i spans [start, right), and literal i
  // ends where it begins. Pattern "*-*" on "a-b-c": starting at 5, the '-' fits before start 4, so
  // wildcard 1 is "c", right becomes 3, and wildcard 0 is "a-b".
  for (std::size_t i = wildcards - 1; i >= 1; --i) {
    const std::u32string& literal = literals[i];
    std::size_t start = right;
    while (start < first + literal.size() || !literal_at(literal, start - literal.size())) {
      // There is no longer room for this literal after the head, so no placement exists.
      if (start < first + literal.size()) return std::nullopt;
      ++match_steps;
      // The code point that the wildcard is about to take in must not be a line terminator.
      if (is_line_terminator(input[start - 1])) return std::nullopt;
      --start;
    }
    captures[i] = {start, right};
    right = start - literal.size();
  }
  // The leftmost wildcard takes everything between the head and the leftmost placed literal, and
  // this must also be free of line terminators.
  for (std::size_t k = first; k < right; ++k) {
    ++match_steps;
    if (is_line_terminator(input[k])) return std::nullopt;
  }
  captures[0] = {first, right};
  std::vector<std::string> groups;
  // Captures are converted back to UTF-8 in wildcard order.
  for (auto [from, to] : captures)
    groups.push_back(utf8(std::u32string_view(input).substr(from, to - from)));
  return groups;
}

// A protocol pattern counts as special if it matches any special scheme, so "*" does. This decides
// the pathname encoder and whether the constructor string expects an authority.
bool matches_special_scheme(const UrlPattern::CompiledComponent& protocol) {
  for (std::string_view scheme : {"ftp", "file", "http", "https", "ws", "wss"}) {
    if (match_component(protocol, scheme)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Constructor strings

Result<UrlPatternInit> parse_constructor_string(std::string_view pattern) {
  // States follow the order of a URL. init decides whether a protocol is present, and authority
  // decides whether credentials come before the host.
  enum class State {
    init,
    protocol,
    authority,
    username,
    password,
    hostname,
    port,
    pathname,
    search,
    hash,
    done
  };
  const std::u32string input = text::decode_utf8(pattern);
  // Lenient, so a stray ':' or '(' becomes an invalid_char token that can still act as a
  // delimiter.
  auto tokenized = tokenize(input, Policy::lenient);
  if (!tokenized) return fail(tokenized.error());
  const std::vector<Token>& tokens = *tokenized;
  UrlPatternInit result;
  // component_start is the token where the current component began. token_increment is how far the
  // loop advances; change_state and rewind set it to 0 so the token they move to is not skipped.
  std::size_t component_start = 0;
  std::size_t token_index = 0;
  std::size_t token_increment = 1;
  // Inside "{...}" delimiters are ignored, and inside "[...]" a ':' is not a port separator.
  int group_depth = 0;
  int ipv6_depth = 0;
  bool protocol_special = false;
  State state = State::init;

  // Lookahead past the last token yields the end token instead of reading out of range.
  auto safe_token = [&](std::size_t i) -> const Token& {
    return i < tokens.size() ? tokens[i] : tokens.back();
  };
  // Only text-like tokens of a single code point act as delimiters, so a '?' modifier or a '*'
  // never does here.
  auto non_special_char = [&](std::size_t i, char32_t value) {
    const Token& t = safe_token(i);
    if (t.value.size() != 1 || t.value[0] != value) return false;
    return t.type == TokenType::character || t.type == TokenType::escaped_char ||
           t.type == TokenType::invalid_char;
  };
  auto is_hash_prefix = [&] { return non_special_char(token_index, '#'); };
  // A '?' tokenized as a modifier still starts the search unless it follows something it could
  // modify. "/a*?x" keeps "?x" in the pathname, while "/a?x" starts the search at "x".
  auto is_search_prefix = [&] {
    if (non_special_char(token_index, '?')) return true;
    const Token& t = tokens[token_index];
    if (t.value != U"?") return false;
    if (token_index == 0) return true;
    TokenType previous = safe_token(token_index - 1).type;
    return !(previous == TokenType::name || previous == TokenType::regexp ||
             previous == TokenType::close || previous == TokenType::asterisk);
  };
  // Returns the raw input between the component's first token and the current one, escapes and
  // all.
  auto component_string = [&] {
    std::size_t from = safe_token(component_start).index;
    std::size_t to = tokens[token_index].index;
    return utf8(std::u32string_view(input).substr(from, to - from));
  };
  // Only protocol through hash reach here, because change_state skips init, authority and done, so
  // the default case serves hash.
  auto slot = [&](State s) -> std::optional<std::string>& {
    switch (s) {
      case State::protocol: return result[Component::protocol];
      case State::username: return result[Component::username];
      case State::password: return result[Component::password];
      case State::hostname: return result[Component::hostname];
      case State::port: return result[Component::port];
      case State::pathname: return result[Component::pathname];
      case State::search: return result[Component::search];
      default: return result[Component::hash];
    }
  };
  auto in = [](State s, std::initializer_list<State> set) {
    for (State x : set) {
      if (x == s) return true;
    }
    return false;
  };
  auto change_state = [&](State next, std::size_t skip) {
    if (state != State::init && state != State::authority && state != State::done) {
      slot(state) = component_string();
    }
    if (state != State::init && next != State::done) {
      if (in(state, {State::protocol, State::authority, State::username, State::password}) &&
          in(next, {State::port, State::pathname, State::search, State::hash}) &&
          !result[Component::hostname]) {
        result[Component::hostname] = "";
      }
      if (in(state, {State::protocol, State::authority, State::username, State::password,
                     State::hostname, State::port}) &&
          in(next, {State::search, State::hash}) && !result[Component::pathname]) {
        result[Component::pathname] = protocol_special ? "/" : "";
      }
      if (in(state, {State::protocol, State::authority, State::username, State::password,
                     State::hostname, State::port, State::pathname}) &&
          next == State::hash && !result[Component::search]) {
        result[Component::search] = "";
      }
    }
    state = next;
    token_index += skip;
    component_start = token_index;
    token_increment = 0;
  };
  // Moves back to the component's start, so the component just classified is scanned again under
  // the new state.
  auto rewind = [&] {
    token_index = component_start;
    token_increment = 0;
  };

  while (token_index < tokens.size()) {
    token_increment = 1;
    // Reaching the end still in init means there was no protocol. The input is then a relative
    // pattern starting with a hash, a search or a path.
    if (tokens[token_index].type == TokenType::end) {
      if (state == State::init) {
        rewind();
        if (is_hash_prefix()) {
          change_state(State::hash, 1);
        } else if (is_search_prefix()) {
          change_state(State::search, 1);
        } else {
          change_state(State::pathname, 0);
        }
        token_index += token_increment;
        continue;
      }
      // An authority with no '@', '/', '?' or '#' is all hostname, scanned again from its start.
      if (state == State::authority) {
        rewind();
        state = State::hostname;
        token_index += token_increment;
        continue;
      }
      change_state(State::done, 0);
      break;
    }
    if (tokens[token_index].type == TokenType::open) {
      ++group_depth;
      token_index += token_increment;
      continue;
    }
    // A close brace lowers the depth and then falls through to the state checks, where it never
    // matches a delimiter.
    if (group_depth > 0) {
      if (tokens[token_index].type == TokenType::close) {
        --group_depth;
      } else {
        token_index += token_increment;
        continue;
      }
    }
    switch (state) {
      case State::init:
        // The first text-like ':' shows that a protocol exists, so scanning restarts at the
        // beginning in protocol state.
        if (non_special_char(token_index, ':')) {
          rewind();
          state = State::protocol;
        }
        break;
      case State::protocol:
        if (non_special_char(token_index, ':')) {
          // The protocol text is compiled only to learn whether it can match a special scheme.
          // Then "//" leads to the authority, a special scheme leads there even without slashes,
          // and anything else leads straight to the pathname.
          auto compiled = compile_component(component_string(), canonical::protocol, {});
          if (!compiled) return fail(compiled.error());
          protocol_special = matches_special_scheme(*compiled);
          State next = State::pathname;
          std::size_t skip = 1;
          if (non_special_char(token_index + 1, '/') && non_special_char(token_index + 2, '/')) {
            next = State::authority;
            skip = 3;
          } else if (protocol_special) {
            next = State::authority;
          }
          change_state(next, skip);
        }
        break;
      case State::authority:
        // An '@' before any '/', '?' or '#' means credentials come first.
        if (non_special_char(token_index, '@')) {
          rewind();
          state = State::username;
        } else if (non_special_char(token_index, '/') || is_search_prefix() || is_hash_prefix()) {
          rewind();
          state = State::hostname;
        }
        break;
      case State::username:
        if (non_special_char(token_index, ':')) {
          change_state(State::password, 1);
        } else if (non_special_char(token_index, '@')) {
          change_state(State::hostname, 1);
        }
        break;
      case State::password:
        if (non_special_char(token_index, '@')) change_state(State::hostname, 1);
        break;
      case State::hostname:
        if (non_special_char(token_index, '[')) {
          ++ipv6_depth;
        } else if (non_special_char(token_index, ']')) {
          --ipv6_depth;
        } else if (non_special_char(token_index, ':') && ipv6_depth == 0) {
          change_state(State::port, 1);
        } else if (non_special_char(token_index, '/')) {
          // Skip 0, so the '/' becomes part of the pathname.
          change_state(State::pathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::hash, 1);
        }
        break;
      case State::port:
        if (non_special_char(token_index, '/')) {
          change_state(State::pathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::hash, 1);
        }
        break;
      case State::pathname:
        if (is_search_prefix()) {
          change_state(State::search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::hash, 1);
        }
        break;
      case State::search:
        if (is_hash_prefix()) change_state(State::hash, 1);
        break;
      case State::hash:
      case State::done: break;
    }
    token_index += token_increment;
  }
  // A pattern that names a hostname but no port gets an empty port.
  if (result[Component::hostname] && !result[Component::port]) result[Component::port] = "";
  return result;
}

// ---------------------------------------------------------------------------
// Component-wise inits

enum class InitType { pattern, url };

// Base URL values become literal pattern text by escaping; URL input keeps them raw.
std::string process_base_url_string(std::string_view value, InitType type) {
  return type == InitType::pattern ? escape_pattern_string(value) : std::string(value);
}

// For patterns, "\/" and "{/" also count as starting with a slash.
bool is_absolute_pathname(std::string_view s, InitType type) {
  if (s.empty()) return false;
  if (s[0] == '/') return true;
  if (type == InitType::url) return false;
  if (s.size() < 2) return false;
  return (s[0] == '\\' || s[0] == '{') && s[1] == '/';
}

// URL input starts with every component empty, so missing ones compare as "". Pattern input leaves
// them unset for compile to fill with "*". A base URL supplies a component only when init sets
// neither it nor any component before it in URL order. Credentials are copied only for URL input.
Result<UrlPatternInit> process_init(const UrlPatternInit& init, InitType type) {
  UrlPatternInit result;
  if (type == InitType::url) {
    for (auto& v : result.values) v = "";
  }
  auto has = [&](std::initializer_list<Component> cs) {
    for (Component c : cs) {
      if (init[c]) return true;
    }
    return false;
  };
  using C = Component;
  std::optional<Url> base;
  if (init.base_url) {
    auto parsed = Url::parse(*init.base_url);
    if (!parsed) return fail("invalid base URL '" + *init.base_url + "': " + parsed.error());
    base = std::move(*parsed);
    // The protocol is taken from the base whenever init does not give one.
    if (!has({C::protocol})) result[C::protocol] = process_base_url_string(base->scheme(), type);
    if (type != InitType::pattern && !has({C::protocol, C::hostname, C::port, C::username})) {
      result[C::username] = process_base_url_string(base->username(), type);
    }
    if (type != InitType::pattern &&
        !has({C::protocol, C::hostname, C::port, C::username, C::password})) {
      result[C::password] = process_base_url_string(base->password(), type);
    }
    if (!has({C::protocol, C::hostname})) {
      result[C::hostname] = process_base_url_string(base->hostname(), type);
    }
    if (!has({C::protocol, C::hostname, C::port})) {
      result[C::port] = process_base_url_string(base->port(), type);
    }
    if (!has({C::protocol, C::hostname, C::port, C::pathname})) {
      result[C::pathname] = process_base_url_string(base->pathname(), type);
    }
    if (!has({C::protocol, C::hostname, C::port, C::pathname, C::search})) {
      result[C::search] = process_base_url_string(base->query().value_or(""), type);
    }
    if (!has({C::protocol, C::hostname, C::port, C::pathname, C::search, C::hash})) {
      result[C::hash] = process_base_url_string(base->fragment().value_or(""), type);
    }
  }
  const bool as_pattern = type == InitType::pattern;
  auto set = [&](Component c, Result<std::string> value) -> Status {
    if (!value) return fail(value.error());
    result[c] = std::move(*value);
    return {};
  };
  // Pattern text is kept as written, while URL input is canonicalized, and a canonicalization
  // failure fails the whole call.
  if (init[C::protocol]) {
    std::string value = *init[C::protocol];
    if (value.ends_with(':')) value.pop_back();
    if (auto s = set(C::protocol, as_pattern ? value : canonical::protocol(value)); !s)
      return fail(s.error());
  }
  if (init[C::username]) {
    const std::string& v = *init[C::username];
    if (auto s = set(C::username, as_pattern ? v : canonical::username(v)); !s)
      return fail(s.error());
  }
  if (init[C::password]) {
    const std::string& v = *init[C::password];
    if (auto s = set(C::password, as_pattern ? v : canonical::password(v)); !s)
      return fail(s.error());
  }
  // Taken after base and init processing, because hostname and port canonicalization depend on the
  // scheme.
  std::optional<std::string_view> protocol;
  if (result[C::protocol]) protocol = *result[C::protocol];
  if (init[C::hostname]) {
    const std::string& v = *init[C::hostname];
    if (auto s = set(C::hostname, as_pattern ? v : canonical::hostname(v, protocol)); !s)
      return fail(s.error());
  }
  if (init[C::port]) {
    const std::string& v = *init[C::port];
    if (auto s = set(C::port, as_pattern ? v : canonical::port(v, protocol)); !s)
      return fail(s.error());
  }
  if (init[C::pathname]) {
    std::string path = *init[C::pathname];
    // A relative pathname keeps the base path up to and including its last '/'. Base "/a/b" with
    // pathname "c" gives "/a/c".
    if (base && !base->has_opaque_path() && !is_absolute_pathname(path, type)) {
      std::string base_path = process_base_url_string(base->pathname(), type);
      auto slash = base_path.rfind('/');
      if (slash != std::string::npos) path = base_path.substr(0, slash + 1) + path;
    }
    if (as_pattern) {
      result[C::pathname] = path;
    } else {
      // An empty or special scheme uses the hierarchical pathname encoder; other schemes use the
      // opaque one.
      std::string_view scheme = protocol.value_or("");
      auto canonical = scheme.empty() || is_special_scheme(scheme)
                           ? canonical::pathname(path)
                           : canonical::opaque_pathname(path);
      if (auto s = set(C::pathname, std::move(canonical)); !s) return fail(s.error());
    }
  }
  if (init[C::search]) {
    std::string_view v = *init[C::search];
    // A leading '?' here, and '#' for the hash, is the delimiter and not part of the value.
    if (v.starts_with('?')) v.remove_prefix(1);
    if (auto s = set(C::search, as_pattern ? std::string(v) : canonical::search(v)); !s)
      return fail(s.error());
  }
  if (init[C::hash]) {
    std::string_view v = *init[C::hash];
    if (v.starts_with('#')) v.remove_prefix(1);
    if (auto s = set(C::hash, as_pattern ? std::string(v) : canonical::hash(v)); !s)
      return fail(s.error());
  }
  return result;
}

// A URL on its scheme's default port carries no port, so a pattern that
// writes the default port out must count it as none, leading zeros and all
// ("0080" is port 80 to the URL parser). Only digits count: other text that
// canonicalizes to the port ("80 ") stays a port, as the standard has it.
bool names_port(std::string_view text, std::optional<std::uint16_t> port) {
  if (!port || text.empty()) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return text == std::to_string(*port);
}

// A hostname starting with '[', possibly behind '{' or '\', is encoded as an IPv6 literal.
bool is_ipv6_hostname_pattern(std::string_view s) {
  if (s.size() < 2) return false;
  return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}

}  // namespace

// Reads only the calling thread's counter.
std::uint64_t pattern_match_steps() { return match_steps; }

// ---------------------------------------------------------------------------

Result<UrlPattern> UrlPattern::compile(std::string_view pattern,
                                       std::optional<std::string_view> base_url,
                                       UrlPatternOptions options) {
  auto init = parse_constructor_string(pattern);
  if (!init) return fail(init.error());
  // Without a protocol in the string, the base URL must supply one.
  if (!base_url && !(*init)[Component::protocol]) {
    return fail("a relative URL pattern needs a base URL");
  }
  if (base_url) init->base_url = std::string(*base_url);
  return compile(*init, options);
}

// Unset components become "*". The components are then compiled in a fixed order, stopping at the
// first failure, whose message is prefixed with the component's name.
Result<UrlPattern> UrlPattern::compile(const UrlPatternInit& init, UrlPatternOptions options) {
  auto processed = process_init(init, InitType::pattern);
  if (!processed) return fail(processed.error());
  UrlPatternInit& p = *processed;
  for (auto& value : p.values) {
    if (!value) value = "*";
  }
  // The protocol is always set after the "*" fill. Only literal special schemes are checked, so
  // "*" keeps whatever port was written.
  if (is_special_scheme(*p[Component::protocol]) &&
      names_port(*p[Component::port], default_port(*p[Component::protocol]))) {
    p[Component::port] = "";
  }
  UrlPattern result;
  auto store = [&](Component c, Result<CompiledComponent> compiled) -> Status {
    if (!compiled)
      return fail(std::string(kComponentNames[static_cast<std::size_t>(c)]) + ": " +
                  compiled.error());
    result.components_[static_cast<std::size_t>(c)] = std::move(*compiled);
    return {};
  };
  const CompileOptions plain{};
  // Only pathname, search and hash honour ignore_case.
  const CompileOptions cased{0, options.ignore_case};
  Status s = store(Component::protocol,
                   compile_component(*p[Component::protocol], canonical::protocol, plain));
  if (s)
    s = store(Component::username,
              compile_component(*p[Component::username], canonical::username, plain));
  if (s)
    s = store(Component::password,
              compile_component(*p[Component::password], canonical::password, plain));
  if (s) {
    const std::string& hostname = *p[Component::hostname];
    Callback encode = is_ipv6_hostname_pattern(hostname)
                          ? Callback(canonical::ipv6_hostname)
                          : Callback([](std::string_view v) { return canonical::hostname(v); });
    s = store(Component::hostname, compile_component(hostname, encode, plain));
  }
  if (s) {
    s = store(Component::port, compile_component(
                                   *p[Component::port],
                                   [](std::string_view v) { return canonical::port(v); }, plain));
  }
  if (s) {
    // Needs the compiled protocol, which is why protocol is compiled first. Special schemes get
    // '/' as the segment prefix for wildcards.
    if (matches_special_scheme(result.components_[0])) {
      s = store(Component::pathname, compile_component(*p[Component::pathname], canonical::pathname,
                                                       CompileOptions{U'/', options.ignore_case}));
    } else {
      s = store(Component::pathname,
                compile_component(*p[Component::pathname], canonical::opaque_pathname, cased));
    }
  }
  if (s)
    s = store(Component::search,
              compile_component(*p[Component::search], canonical::search, cased));
  if (s) s = store(Component::hash, compile_component(*p[Component::hash], canonical::hash, cased));
  if (!s) return fail(s.error());
  return result;
}

// Any component that fails to match means no match. Each capture is paired with its wildcard's
// name, in order.
std::optional<UrlPatternMatch> UrlPattern::match(
    const std::array<std::string, kComponentCount>& values) const {
  UrlPatternMatch result;
  for (std::size_t i = 0; i < kComponentCount; ++i) {
    const CompiledComponent& component = components_[i];
    auto groups = match_component(component, values[i]);
    if (!groups) return std::nullopt;
    ComponentMatch& m = result.components[i];
    m.input = values[i];
    std::size_t g = 0;
    for (const Part& part : component.parts) {
      if (part.type == Part::Type::full_wildcard) m.groups.emplace_back(part.name, (*groups)[g++]);
    }
  }
  return result;
}

std::optional<UrlPatternMatch> UrlPattern::exec(const Url& url) const {
  // An absent query or fragment is matched as "".
  return match({url.scheme(), url.username(), url.password(), url.hostname(), url.port(),
                url.pathname(), url.query().value_or(""), url.fragment().value_or("")});
}

std::optional<UrlPatternMatch> UrlPattern::exec(std::string_view input,
                                                std::optional<std::string_view> base_url) const {
  std::optional<Url> base;
  if (base_url) {
    auto parsed = Url::parse(*base_url);
    // An unparsable base or input means no match, not an error.
    if (!parsed) return std::nullopt;
    base = std::move(*parsed);
  }
  auto parsed = Url::parse(input, base ? &*base : nullptr);
  if (!parsed) return std::nullopt;
  return exec(*parsed);
}

Result<std::optional<UrlPatternMatch>> UrlPattern::exec(
    const UrlPatternInit& input, std::optional<std::string_view> base_url) const {
  // Only the base-URL conflict is an error. Input that process_init rejects just yields no match.
  if (base_url) return fail("a base URL cannot be given with a component-wise input");
  auto applied = process_init(input, InitType::url);
  if (!applied) return std::optional<UrlPatternMatch>();
  std::array<std::string, kComponentCount> values;
  for (std::size_t i = 0; i < kComponentCount; ++i) values[i] = applied->values[i].value_or("");
  return match(values);
}

}  // namespace url
