/*
 * Implements URL records following the WHATWG URL Standard: host parsing, origins, the parsing
 * state machine, and the serializers and setters of Url. Url::parse hands the input to
 * Parser::run, which walks the states, collects each component in a buffer and stores it in the
 * Url's fields. The host states pass their text to parse_host, which chooses IPv6, opaque, IPv4 or
 * IDNA domain handling. Setters and canonical forms run the same machine with a state override,
 * which stops it once that one component is written. The accessors and href rebuild their text
 * from the stored fields alone.
 */
#include "support/url/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstddef>
#include <string>
#include <utility>

#include "support/url/parser.hpp"
#include "support/url/text.hpp"
#include "support/utf8.hpp"

namespace url {

using text::kEof;

// Special schemes accept '\\' as '/', need a non-empty host and use the special query encode set.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Ports equal to these are never stored. File and non-special schemes have no default, so any port
// they carry is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Hosts

Host Host::domain(std::string ascii) {
  Host h;
  h.kind_ = Kind::domain;
  h.name_ = std::move(ascii);
  return h;
}

Host Host::opaque(std::string text) {
  // An empty opaque host becomes the empty host, not an opaque host with an empty name.
  if (text.empty()) return empty();
  Host h;
  h.kind_ = Kind::opaque;
  h.name_ = std::move(text);
  return h;
}

Host Host::ipv4(std::uint32_t address) {
  Host h;
  h.kind_ = Kind::ipv4;
  h.ipv4_ = address;
  return h;
}

Host Host::ipv6(const std::array<std::uint16_t, 8>& pieces) {
  Host h;
  h.kind_ = Kind::ipv6;
  h.ipv6_ = pieces;
  return h;
}

Host Host::empty() { return Host{}; }

std::string Host::serialize() const {
  switch (kind_) {
    case Kind::domain:
    case Kind::opaque: return name_;
    case Kind::empty: return {};
    case Kind::ipv4: {
      std::string out;
      for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((ipv4_ >> shift) & 0xFF);
        if (shift != 0) out += '.';
      }
      return out;
    }
    case Kind::ipv6: {
      // The first longest run of two or more zero pieces is written as "::".
      int compress = -1;
      // Because best starts at 1, a single zero piece is never compressed.
      int best = 1;
      for (int i = 0; i < 8;) {
        if (ipv6_[i] != 0) {
          ++i;
          continue;
        }
        int j = i;
        while (j < 8 && ipv6_[j] == 0) ++j;
        // The strict comparison keeps the first of equally long runs: for 2001:db8:0:0:1:0:0:1 the
        // run at piece 2 wins, giving "[2001:db8::1:0:0:1]".
        if (j - i > best) {
          best = j - i;
          compress = i;
        }
        i = j;
      }
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "[";
      bool ignore_zero = false;
      for (int i = 0; i < 8; ++i) {
        // Zero pieces after the compressed one belong to its run and are skipped.
        if (ignore_zero && ipv6_[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
          // In other positions the previous piece already wrote its ':', so one more makes "::". A
          // run reaching the end gives "[1::]", because no later piece is written.
          out += i == 0 ? "::" : ":";
          ignore_zero = true;
          continue;
        }
        std::uint16_t v = ipv6_[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
          unsigned digit = (v >> shift) & 0xF;
          // Leading zero digits are dropped but the last digit is always written, so a zero piece
          // outside the run prints "0".
          if (digit != 0 || started || shift == 0) {
            out += kHex[digit];
            started = true;
          }
        }
        if (i != 7) out += ':';
      }
      out += ']';
      return out;
    }
  }
  // Fallback for a kind outside the enumerators.
  return {};
}

namespace {

// These code points may never appear in any host; opaque hosts are checked against this set only.
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Domains also exclude C0 controls, '%' and DEL. parse_host applies this check after IDNA mapping,
// to the ASCII output.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Parses the text between the brackets into eight 16-bit pieces. compress holds the piece index
// where the "::" run of zeros begins, or -1.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Positions past the end read as kEof, so look-ahead needs no bounds checks.
  auto at = [&](std::size_t i) -> char32_t {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };
  const auto invalid = [] { return fail("invalid IPv6 address"); };
  // A leading ':' is only valid as "::". Piece 0 then stays zero and the zero run is marked from
  // piece 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return invalid();
    if (at(p) == ':') {
      // Only one "::" is allowed.
      if (compress != -1) return invalid();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece takes at most four hex digits. A fifth digit is then neither '.', ':' nor the end,
    // so it fails.
    while (length < 4 && text::is_hex_digit(at(p))) {
      value = value * 16 + text::hex_value(at(p));
      ++p;
      ++length;
    }
    // A '.' means the digits just read begin an embedded IPv4 address. They are re-read as
    // decimal, and the address needs the last two pieces, so it may start at piece 6 at most.
    if (at(p) == '.') {
      if (length == 0) return invalid();
      p -= length;
      if (piece > 6) return invalid();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid();
          }
        }
        if (!text::is_digit(at(p))) return invalid();
        while (text::is_digit(at(p))) {
          int number = static_cast<int>(at(p) - '0');
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return invalid();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return invalid();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid();
      break;
    } else if (at(p) == ':') {
      ++p;
      // A trailing single ':' fails.
      if (at(p) == kEof) return invalid();
    } else if (at(p) != kEof) {
      return invalid();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Pieces written after "::" are moved to the end, leaving zeros between. For "1::2" the 2 lands
  // in piece 2 with compress 2, and one swap moves it to piece 7, giving 1:0:0:0:0:0:0:2.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid();
  }
  return address;
}

// One dot-separated part of an IPv4 address: decimal, octal with a leading
// 0, or hexadecimal after "0x". Values are saturated well above 2^32 so that
// absurdly long numbers still fail the range check instead of wrapping.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  // A "0x" or "0X" prefix selects hex, and any other leading 0 in two or more characters selects
  // octal. A lone "0" is decimal.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // A prefix with no digits after it, such as "0x", is zero.
  if (in.empty()) return 0;
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && text::is_hex_digit(c)) {
      digit = text::hex_value(c);
    } else if (c >= '0' && c < '0' + std::min(radix, 10u)) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min(value * radix + digit, kSaturated);
  }
  return value;
}

// Always yields at least one part, and empty parts are kept: "a..b" gives "a", "", "b", and ""
// gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain is read as IPv4. Ignoring one trailing dot, its last label must be all
// decimal digits or a valid IPv4 number such as "0x1f".
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    // A domain made only of one empty label does not end in a number.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address: more than four parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    // Empty parts also fail here, because parse_ipv4_number rejects empty text.
    if (!n) return fail("invalid IPv4 address: non-numeric part");
    numbers.push_back(*n);
  }
  // Every part except the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address: part out of range");
  }
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address: part out of range");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Earlier parts take the top bytes in order: part 0 shifts by 24, part 1 by 16 and part 2 by
    // 8.
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(ipv4);
}

const UIDNA* uts46() {
  // The ICU UTS #46 object is opened once, on first use, with bidi and ContextJ checks and
  // nontransitional processing. A failed open is kept as nullptr.
  static const UIDNA* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

// The UTS #46 mapping table changed after Unicode 15.0, the version of the
// system's ICU: these characters, which that ICU rejects or maps otherwise,
// are now mapped (or ignored, for a mapping to nothing). Applying the newer
// mapping first leaves ICU only valid characters to see. U+1806, now valid,
// cannot be brought back this way and stays refused.
struct Remap {
  char32_t from;
  char32_t to;  // 0: ignored
};
constexpr Remap kNewerMappings[] = {
    {0x04C0, 0x04CF},   {0x115F, 0},       {0x1160, 0},       {0x17B4, 0},       {0x17B5, 0},
    {0x180E, 0},        {0x1E9E, 0x00DF},  {0x2061, 0},       {0x2062, 0},       {0x2063, 0},
    {0x206A, 0},        {0x206B, 0},       {0x206C, 0},       {0x206D, 0},       {0x206E, 0},
    {0x206F, 0},        {0x2132, 0x214E},  {0x2183, 0x2184},  {0x3164, 0},       {0xFFA0, 0},
    {0x1D173, 0},       {0x1D174, 0},      {0x1D175, 0},      {0x1D176, 0},      {0x1D177, 0},
    {0x1D178, 0},       {0x1D179, 0},      {0x1D17A, 0},      {0x2F868, 0x36FC}, {0x2F874, 0x5F53},
    {0x2F91F, 0x243AB}, {0x2F95F, 0x7AEE}, {0x2F9BF, 0x45D7},
};

std::string apply_newer_mappings(std::string_view domain) {
  std::string out;
  for (char32_t c : text::decode_utf8(domain)) {
    if (c >= 0x10A0 && c <= 0x10C5) {
      // Georgian capitals map to their Nuskhuri small letters.
      support::utf8::append(out, c - 0x10A0 + 0x2D00);
      continue;
    }
    // Linear search of the table, done separately for each code point.
    const auto* remap = std::find_if(std::begin(kNewerMappings), std::end(kNewerMappings),
                                     [c](const Remap& r) { return r.from == c; });
    // Code points not in the table pass through unchanged; an entry whose target is 0 drops the
    // code point.
    if (remap == std::end(kNewerMappings)) {
      support::utf8::append(out, c);
    } else if (remap->to != 0) {
      support::utf8::append(out, remap->to);
    }
  }
  return out;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  // All-ASCII input skips both ICU and apply_newer_mappings. Invalid ASCII characters are caught
  // later by the forbidden-code-point check in parse_host.
  if (std::all_of(domain.begin(), domain.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // For ASCII input the mapping is just lower-casing; labels that already
    // carry an "xn--" prefix are taken as they are, as browsers do.
    result.assign(domain);
    for (char& c : result) c = static_cast<char>(text::ascii_lower(c));
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return fail("IDNA processing is unavailable");
    std::string in = apply_newer_mappings(domain);
    // An initial guess at the output size; ICU writes straight into the string's buffer.
    result.resize(in.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      UErrorCode status = U_ZERO_ERROR;
      int32_t length =
          uidna_nameToASCII_UTF8(idna, in.data(), static_cast<int32_t>(in.size()), result.data(),
                                 static_cast<int32_t>(result.size()), &info, &status);
      // On overflow ICU reports the needed length, so the buffer is resized once and the call
      // repeated. A second overflow counts as an ordinary failure.
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(length));
        continue;
      }
      if (U_FAILURE(status)) return fail("invalid domain name");
      // Hyphen placement and DNS lengths are not checked by browsers; ICU
      // always reports them, so they are set aside here.
      constexpr std::uint32_t kIgnored =
          UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
          UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
      // Any other reported error, such as a bidi or ContextJ violation, rejects the domain.
      if ((info.errors & ~kIgnored) != 0) return fail("invalid domain name");
      result.resize(static_cast<std::size_t>(length));
      break;
    }
  }
  // Empty output fails, for example when every code point was mapped to nothing.
  if (result.empty()) return fail("empty host");
  return result;
}

Result<Host> parse_host(std::string_view input, bool opaque) {
  // Bracketed input is always IPv6, for special and opaque hosts alike. A lone "[" fails because
  // its last character is not ']'.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("unclosed IPv6 address");
    auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return fail(pieces.error());
    return Host::ipv6(*pieces);
  }
  // Non-special schemes get an opaque host. There is no IDNA or percent-decoding, only the
  // forbidden check and then C0 control encoding, which also encodes every byte above 0x7F:
  // "exämple" becomes "ex%C3%A4mple".
  if (opaque) {
    for (unsigned char c : input) {
      if (is_forbidden_host_code_point(c)) return fail("forbidden host code point");
    }
    std::string out;
    for (unsigned char c : input) text::percent_encode_byte(out, c, text::EncodeSet::c0_control);
    return Host::opaque(std::move(out));
  }
  // An empty special host fails here, while an empty opaque host became the empty host above.
  if (input.empty()) return fail("empty host");
  // Percent escapes are decoded before IDNA, so "%41" arrives as "A" and ends as "a". An escape
  // that decodes to a forbidden code point fails at the check below.
  std::string decoded = text::percent_decode(input);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return fail(ascii.error());
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return fail("forbidden host code point");
  }
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return fail(v4.error());
    return Host::ipv4(*v4);
  }
  return Host::domain(std::move(*ascii));
}

// ---------------------------------------------------------------------------
// Origins

Origin Origin::make_opaque() {
  // A process-wide counter gives each opaque origin a new id. Two opaque origins from separate
  // calls therefore never compare equal, while copies of one do.
  static std::atomic<std::uint64_t> next{1};
  Origin o;
  o.opaque_id_ = next.fetch_add(1);
  return o;
}

Origin Origin::tuple(std::string scheme, Host host, std::optional<std::uint16_t> port) {
  Origin o;
  o.scheme_ = std::move(scheme);
  o.host_ = std::move(host);
  o.port_ = port;
  return o;
}

std::string Origin::serialize() const {
  // Opaque origins serialize as "null".
  if (is_opaque()) return "null";
  std::string out = scheme_ + "://" + host_.serialize();
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

bool operator==(const Origin& a, const Origin& b) {
  // Opaque origins compare only by id; tuple origins compare scheme, host and port.
  if (a.is_opaque() || b.is_opaque()) return a.opaque_id_ == b.opaque_id_;
  return a.scheme_ == b.scheme_ && a.host_ == b.host_ && a.port_ == b.port_;
}

// ---------------------------------------------------------------------------
// The parser

namespace detail {

namespace {

// A letter followed by ':' or '|', such as "C|".
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && text::is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Only the ':' form counts, which is the form the path state writes.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && text::is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// A leading drive letter counts only when followed by the end, '/', '\\', '?' or '#': "C:/x"
// qualifies and "C:x" does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// A single-dot segment may be written as '.' or in percent-encoded form.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  // Lengths 2, 4 and 6 cover "..", ".%2e" or "%2e.", and "%2e%2e"; lower-casing makes the hex case
  // irrelevant.
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(text::ascii_lower(c));
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

std::string narrow(std::u32string_view s) { return text::encode_utf8(s); }

}  // namespace

Status Parser::run(std::string_view input_text, const Url* base, Url& url,
                   std::optional<State> state_override) {
  // Ill-formed UTF-8 becomes U+FFFD before any state sees it.
  std::u32string input = text::decode_utf8(input_text);
  // Only a full parse trims leading and trailing C0 controls and spaces; setter input keeps them.
  if (!state_override) {
    auto is_c0_or_space = [](char32_t c) { return c <= 0x20; };
    auto first = std::find_if_not(input.begin(), input.end(), is_c0_or_space);
    auto last = std::find_if_not(input.rbegin(), input.rend(), is_c0_or_space).base();
    input = first < last ? std::u32string(first, last) : std::u32string();
  }
  // Tabs and newlines are removed anywhere in the input, in every mode.
  std::erase_if(input, [](char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; });

  State state = state_override.value_or(State::scheme_start);
  const bool overridden = state_override.has_value();
  // buffer collects the component being read. The three flags track '@', IPv6 brackets and the
  // password ':' within the authority.
  std::u32string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  std::ptrdiff_t p = 0;

  // Indexes outside the input read as kEof, so p may be -1 after a rewind.
  auto at = [&](std::ptrdiff_t i) -> char32_t { return i >= 0 && i < n ? input[i] : kEof; };
  auto rest = [&](std::ptrdiff_t from) {
    return from < n ? std::u32string_view(input).substr(static_cast<std::size_t>(from))
                    : std::u32string_view();
  };
  // Drops the last path segment, except a lone normalized drive letter in a file URL, so ".."
  // cannot climb above "C:".
  auto shorten_path = [&] {
    if (url.scheme_ == "file" && url.path_.size() == 1 &&
        is_normalized_windows_drive_letter(url.path_[0])) {
      return;
    }
    if (!url.path_.empty()) url.path_.pop_back();
  };

  // Each pass hands one code point to the current state. "--p" makes the next state see the same
  // code point again, because p is incremented at the bottom of the loop.
  for (;;) {
    const char32_t c = at(p);
    switch (state) {
      // https://url.spec.whatwg.org/#scheme-start-state
      case State::scheme_start:
        if (text::is_alpha(c)) {
          buffer += text::ascii_lower(c);
          state = State::scheme;
        } else if (!overridden) {
          state = State::no_scheme;
          --p;
        } else {
          return fail("invalid scheme");
        }
        break;

      // https://url.spec.whatwg.org/#scheme-state
      case State::scheme:
        if (text::is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += text::ascii_lower(c);
        } else if (c == ':') {
          std::string scheme = narrow(buffer);
          if (overridden) {
            // A setter cannot switch between special and non-special schemes. It returns success
            // and leaves the URL unchanged, as in the two file cases below.
            if (url.is_special() != is_special_scheme(scheme)) return {};
            if ((url.has_credentials() || url.port_) && scheme == "file") return {};
            if (url.scheme_ == "file" && url.host_ && url.host_->kind() == Host::Kind::empty) {
              return {};
            }
          }
          url.scheme_ = std::move(scheme);
          if (overridden) {
            if (url.port_ && url.port_ == default_port(url.scheme_)) url.port_.reset();
            return {};
          }
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::file;
          } else if (url.is_special() && base != nullptr && base->scheme_ == url.scheme_) {
            state = State::special_relative_or_authority;
          } else if (url.is_special()) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path_ = true;
            url.opaque_path_text_.clear();
            state = State::opaque_path;
          }
        } else if (!overridden) {
          buffer.clear();
          state = State::no_scheme;
          // The text read as a scheme was not one, so parsing restarts from the first code point:
          // p becomes 0 after the increment.
          p = -1;
        } else {
          return fail("invalid scheme");
        }
        break;

      // https://url.spec.whatwg.org/#no-scheme-state
      case State::no_scheme:
        // A relative reference needs a base. An opaque base accepts only a fragment-only reference
        // such as "#x", which copies the base's path and query.
        if (base == nullptr || (base->opaque_path_ && c != '#')) {
          return fail(base == nullptr ? "missing scheme" : "relative URL against an opaque base");
        } else if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.opaque_path_ = true;
          url.opaque_path_text_ = base->opaque_path_text_;
          url.path_.clear();
          url.query_ = base->query_;
          url.fragment_ = "";
          state = State::fragment;
        } else if (base->scheme_ != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      // https://url.spec.whatwg.org/#special-relative-or-authority-state
      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      // https://url.spec.whatwg.org/#path-or-authority-state
      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      // https://url.spec.whatwg.org/#relative-state
      case State::relative:
        // The scheme always comes from the base. An empty reference keeps everything from the base
        // except its fragment.
        url.scheme_ = base->scheme_;
        // A leading '/' (or '\\' for special schemes) keeps only the base's scheme.
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      // https://url.spec.whatwg.org/#relative-slash-state
      case State::relative_slash:
        // A second slash starts a new authority. Anything else keeps the base's credentials and
        // host and reads an absolute path.
        if (url.is_special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::path;
          --p;
        }
        break;

      // https://url.spec.whatwg.org/#special-authority-slashes-state
      case State::special_authority_slashes:
        // Missing slashes are tolerated: "http:example.com" still reads example.com as the host.
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
      case State::special_authority_ignore_slashes:
        // Any number of '/' and '\\' is skipped before the authority.
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      // https://url.spec.whatwg.org/#authority-state
      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            // The first ':' divides username from password; later ones are encoded into the
            // password as "%3A".
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            text::percent_encode(password_token_seen ? url.password_ : url.username_, cp,
                                 text::EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url.is_special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("missing host after credentials");
          // Without an '@' the buffer held the host. p moves back over the buffer and one more
          // position, so after the increment the host state starts at the host's first code point.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += c;
        }
        break;

      // https://url.spec.whatwg.org/#host-state
      case State::host:
      // https://url.spec.whatwg.org/#hostname-state
      case State::hostname:
        // A setter on a file URL hands the host to the file-host rules, which accept "localhost"
        // and empty hosts.
        if (overridden && url.scheme_ == "file") {
          --p;
          state = State::file_host;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("missing host");
          if (state_override == State::hostname) return fail("unexpected port");
          // Non-special schemes get an opaque host.
          auto host = parse_host(narrow(buffer), !url.is_special());
          if (!host) return fail(host.error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url.is_special() && c == '\\')) {
          --p;
          // Special schemes need a host, and a setter also cannot empty the host of a URL that has
          // credentials or a port.
          if (url.is_special() && buffer.empty()) return fail("missing host");
          if (overridden && buffer.empty() && (url.has_credentials() || url.port_)) {
            return fail("missing host");
          }
          auto host = parse_host(narrow(buffer), !url.is_special());
          if (!host) return fail(host.error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::path_start;
          // A setter stops once the host is stored and ignores any text after it.
          if (overridden) return {};
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;

      // https://url.spec.whatwg.org/#port-state
      case State::port:
        if (text::is_digit(c)) {
          buffer += c;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url.is_special() && c == '\\') || overridden) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Checking after every digit keeps the sum from wrapping: "65536" fails, while
              // "0080" gives 80.
              if (port > 65535) return fail("port out of range");
            }
            auto dp = default_port(url.scheme_);
            if (dp && *dp == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
            if (overridden) return {};
          }
          // A setter with no leading digit, such as "abc", fails; a full parse treats an empty
          // port as absent.
          if (overridden) return fail("invalid port");
          state = State::path_start;
          --p;
        } else {
          return fail("invalid port");
        }
        break;

      // https://url.spec.whatwg.org/#file-state
      case State::file:
        // Every file URL starts with the file scheme and an empty host, until a host or the base
        // says otherwise.
        url.scheme_ = "file";
        url.host_ = Host::empty();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(rest(p))) {
              shorten_path();
            } else {
              url.path_.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      // https://url.spec.whatwg.org/#file-slash-state
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(rest(p)) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::path;
          --p;
        }
        break;

      // https://url.spec.whatwg.org/#file-host-state
      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (!overridden && is_windows_drive_letter(buffer)) {
            // The buffer is kept: it becomes the path's first segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host_ = Host::empty();
            if (overridden) return {};
            state = State::path_start;
          } else {
            auto host = parse_host(narrow(buffer), !url.is_special());
            if (!host) return fail(host.error());
            // For file URLs "localhost" means the same as an empty host.
            if (host->kind() == Host::Kind::domain && host->name() == "localhost") {
              *host = Host::empty();
            }
            url.host_ = std::move(*host);
            if (overridden) return {};
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += c;
        }
        break;

      // https://url.spec.whatwg.org/#path-start-state
      case State::path_start:
        // Special schemes consume one '/' or '\\' here; any other code point starts the path
        // directly.
        if (url.is_special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (!overridden && c == '?') {
          url.query_ = "";
          state = State::query;
        } else if (!overridden && c == '#') {
          url.fragment_ = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        } else if (overridden && !url.host_) {
          url.path_.emplace_back();
        }
        break;

      // https://url.spec.whatwg.org/#path-state
      case State::path: {
        const bool slash = c == '/' || (url.is_special() && c == '\\');
        if (c == kEof || slash || (!overridden && (c == '?' || c == '#'))) {
          std::string segment = narrow(buffer);
          // ".." removes the last segment, and at the end of the path it also adds an empty one:
          // "/a/.." gives "/" and "/a/b/../c" gives "/a/c".
          if (is_double_dot(segment)) {
            shorten_path();
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(segment)) {
            // A single dot adds nothing, except an empty final segment when it ends the path.
            if (!slash) url.path_.emplace_back();
          } else {
            // A drive letter as the first file segment is normalized, so "C|" becomes "C:".
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) {
              segment[1] = ':';
            }
            url.path_.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::fragment;
          }
        } else {
          // Each code point is encoded with the path set as it arrives, so the buffer holds only
          // ASCII.
          std::string encoded;
          text::percent_encode(encoded, c, text::EncodeSet::path);
          for (char ch : encoded) buffer += static_cast<unsigned char>(ch);
        }
        break;
      }

      // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
      case State::opaque_path:
        if (c == '?') {
          url.query_ = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment would be lost when
          // either is removed later, so that one is written encoded.
          char32_t next = at(p + 1);
          url.opaque_path_text_ += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          // In an opaque path only controls and non-ASCII code points are encoded.
          text::percent_encode(url.opaque_path_text_, c, text::EncodeSet::c0_control);
        }
        break;

      // https://url.spec.whatwg.org/#query-state
      case State::query:
        // The query is buffered and encoded once it ends. For a setter '#' does not end it, so the
        // '#' is encoded as "%23".
        if ((!overridden && c == '#') || c == kEof) {
          // Special schemes also encode the apostrophe.
          const auto set =
              url.is_special() ? text::EncodeSet::special_query : text::EncodeSet::query;
          if (!url.query_) url.query_.emplace();
          for (char32_t cp : buffer) text::percent_encode(*url.query_, cp, set);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = "";
            state = State::fragment;
          }
        } else if (c != kEof) {
          buffer += c;
        }
        break;

      // https://url.spec.whatwg.org/#fragment-state
      case State::fragment:
        if (c != kEof) {
          if (!url.fragment_) url.fragment_.emplace();
          // A fragment is encoded one code point at a time and runs to the end of the input.
          text::percent_encode(*url.fragment_, c, text::EncodeSet::fragment);
        }
        break;
    }
    // The loop ends after the step at or past the end. A state that rewinds at kEof gets kEof
    // again in the next state.
    if (p >= n) break;
    ++p;
  }
  return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// URLs

Result<Url> Url::parse(std::string_view input, const Url* base) {
  Url url;
  // Each parse starts from an empty Url; with a base, relative references resolve against it.
  auto status = detail::Parser::run(input, base, url, std::nullopt);
  if (!status) return fail(status.error());
  return url;
}

std::string Url::href(bool exclude_fragment) const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      // The ':' and the password are written only when the password is non-empty.
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_->serialize();
    if (port_) out += ":" + std::to_string(*port_);
  }
  // Without a host, a path whose first segment is empty would print as "//" and read back as an
  // authority. The "/." keeps it a path, as in "web:/.//x".
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  out += pathname();
  if (query_) out += "?" + *query_;
  if (!exclude_fragment && fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  if (!host_) return {};
  std::string out = host_->serialize();
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::hostname() const { return host_ ? host_->serialize() : std::string(); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  // An opaque path is returned as written. Otherwise each segment gets a leading '/', so a path
  // with no segments gives an empty pathname.
  if (opaque_path_) return opaque_path_text_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

Origin Url::origin() const {
  // A blob URL takes the origin of the URL in its path when that URL is http or https; any other
  // blob URL gets an opaque origin.
  if (scheme_ == "blob") {
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin::make_opaque();
  }
  // Only these schemes have a tuple origin; file and every non-special scheme get a new opaque
  // origin on each call.
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss") {
    return Origin::tuple(scheme_, host_.value_or(Host::empty()), port_);
  }
  return Origin::make_opaque();
}

void Url::set_query(std::optional<std::string_view> query) {
  // No value removes the query, while any value, even an empty one, sets one.
  if (!query) {
    query_.reset();
    return;
  }
  query_ = "";
  // Ignored: from the query state the parser only keeps or percent-encodes.
  (void)detail::Parser::run(*query, nullptr, *this, detail::State::query);
}

void Url::set_search(std::string_view search) {
  if (search.empty()) {
    query_.reset();
    return;
  }
  if (search.front() == '?') search.remove_prefix(1);
  set_query(search);
}

void Url::set_hash(std::string_view hash) {
  if (hash.empty()) {
    fragment_.reset();
    return;
  }
  // One leading '#' is dropped, so "#" alone leaves an empty fragment rather than removing it.
  if (hash.front() == '#') hash.remove_prefix(1);
  fragment_ = "";
  // Ignored: from the fragment state the parser only keeps or percent-encodes.
  (void)detail::Parser::run(hash, nullptr, *this, detail::State::fragment);
}

}  // namespace url
