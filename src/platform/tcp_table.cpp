/*
 * Finds one socket by its addresses in the text of /proc/net/tcp and /proc/net/tcp6, and splits
 * socket address text into host and port. A search walks the text line by line, turns each line
 * into a row with both ends in 16-byte form, and applies the caller's test to it. Lines that do
 * not parse, such as headings, are passed over, so several tables can be searched as one text.
 * Nothing is kept between calls, and the results hold no views of the input.
 */
#include "platform/tcp_table.h"

#include <charconv>
#include <vector>

namespace vesk::platform {

namespace {

// Splits on runs of spaces and tabs only, so a newline stays inside its field. The views point
// into the text of `line` and must not outlive it.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Blanks at the end of the line leave i equal to start, and no empty field is added for them.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole text as a number in the given base; none for anything else.
template <typename T>
std::optional<T> number(std::string_view text, int base) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops without an error at the first character it cannot use, so the end check is
  // what refuses "12x".
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool all_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// "HEXIP:HEXPORT" as the kernel prints it.
std::optional<TcpEndpoint> parse_endpoint(std::string_view text, std::endian order) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view ip = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if ((ip.size() != 8 && ip.size() != 32) || !all_hex(ip) || port_text.size() != 4 || !all_hex(port_text))
    return std::nullopt;
  auto port = number<uint16_t>(port_text, 16);
  if (!port) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  for (size_t w = 0; w < ip.size() / 8; ++w) {
    // Eight characters already checked as hex always fit 32 bits, so there is a value to
    // dereference.
    uint32_t word = *number<uint32_t>(ip.substr(w * 8, 8), 16);
    for (size_t b = 0; b < 4; ++b) {
      // On a little-endian machine 0100007F is taken with shifts 0, 8, 16, 24 and gives 7F 00 00
      // 01, which is 127.0.0.1. Big-endian starts at the top byte, so 7F000001 gives the same four
      // bytes.
      size_t shift = order == std::endian::little ? 8 * b : 8 * (3 - b);
      bytes[w * 4 + b] = static_cast<uint8_t>(word >> shift);
    }
  }
  if (ip.size() == 8) return ipv4_endpoint({bytes[0], bytes[1], bytes[2], bytes[3]}, *port);
  return ipv6_endpoint(bytes, *port);
}

// The rows of `tables` that `keep` accepts and that an open file holds; the
// row when exactly one is left.
template <typename Keep>
std::optional<TcpRow> only_row(std::string_view tables, std::endian order, Keep keep) {
  std::optional<TcpRow> found;
  size_t count = 0;
  while (!tables.empty()) {
    size_t nl = tables.find('\n');
    std::string_view line = tables.substr(0, nl);
    // The last line may lack its newline; the rest is then set empty, which ends the loop.
    tables = nl == std::string_view::npos ? std::string_view{} : tables.substr(nl + 1);
    auto row = parse_tcp_row(line, order);
    // Rows with inode 0 are dropped before the count, so the leftover of a closed socket cannot
    // make a live match ambiguous.
    if (!row || row->inode == 0 || !keep(*row)) continue;
    found = *row;
    ++count;
  }
  // The scan goes on after a first match, because a second one turns the answer into none.
  if (count != 1) return std::nullopt;
  return found;
}

}  // namespace

TcpEndpoint ipv4_endpoint(const std::array<uint8_t, 4>& ip, uint16_t port) {
  TcpEndpoint e;
  e.ip[10] = 0xFF;
  e.ip[11] = 0xFF;
  for (size_t i = 0; i < 4; ++i) e.ip[12 + i] = ip[i];
  e.port = port;
  return e;
}

TcpEndpoint ipv6_endpoint(const std::array<uint8_t, 16>& ip, uint16_t port) { return TcpEndpoint{ip, port}; }

std::optional<TcpRow> parse_tcp_row(std::string_view line, std::endian order) {
  auto f = fields_of(line);
  // sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode
  if (f.size() < 10 || f[0].size() < 2 || f[0].back() != ':' || !number<uint64_t>(f[0].substr(0, f[0].size() - 1), 10))
    return std::nullopt;
  auto local = parse_endpoint(f[1], order);
  auto remote = parse_endpoint(f[2], order);
  auto state = f[3].size() == 2 ? number<int>(f[3], 16) : std::nullopt;
  auto uid = number<uint32_t>(f[7], 10);
  auto inode = number<uint64_t>(f[9], 10);
  if (!local || !remote || !state || !uid || !inode) return std::nullopt;
  return TcpRow{*local, *remote, *state, *uid, *inode};
}

std::optional<TcpRow> find_connection(std::string_view tables, const TcpEndpoint& local, const TcpEndpoint& remote,
                                      std::endian order) {
  return only_row(tables, order, [&](const TcpRow& r) { return r.local == local && r.remote == remote; });
}

bool listens_for(const TcpEndpoint& bound, const TcpEndpoint& to) {
  if (bound == to) return true;
  if (bound.port != to.port) return false;
  return bound.ip == ipv4_endpoint({}, 0).ip || bound.ip == TcpEndpoint{}.ip;
}

// The state test is needed because accepted connections share the listener's local end. A wildcard
// row on the same port counts as a match, so an exact and a wildcard listener together give none.
std::optional<TcpRow> find_listener(std::string_view tables, const TcpEndpoint& local, std::endian order) {
  return only_row(tables, order,
                  [&](const TcpRow& r) { return r.state == kTcpStateListen && listens_for(r.local, local); });
}

std::optional<AddressText> split_socket_address(std::string_view text) {
  AddressText out;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The size test comes before text[close + 1] is read, so "[::1]" with nothing after the
    // bracket is refused without reading past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    out.ipv6 = true;
    port = text.substr(close + 2);
    // An IPv6 address has at least two colons; a zone suffix is not taken.
    if (out.host.find(':') == std::string::npos || out.host.find('%') != std::string::npos) return std::nullopt;
  } else {
    size_t colon = text.find(':');
    // A second colon means an unbracketed IPv6 address, where the port cannot be told from the
    // address: "::1:8080" has colons at 0 and 1.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    // Only the characters are checked: this refuses "localhost" but lets "999.1" through.
    if (out.host.empty() || out.host.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  }
  // Decimal, no sign, no leading zero (but "0" itself).
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      (port.size() > 1 && port.front() == '0'))
    return std::nullopt;
  auto value = number<uint32_t>(port, 10);
  // At most five digits get here, so the value is 99999 at most. 65536 must be refused before the
  // cast, which would make it 0.
  if (!value || *value > 65535) return std::nullopt;
  out.port = static_cast<uint16_t>(*value);
  return out;
}

}  // namespace vesk::platform
