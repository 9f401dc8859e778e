/*
 * Split breaks an absolute URL into a lowercased scheme, host, raw port text and request target,
 * and drops any fragment. It rejects user information, whitespace and control bytes, and bracketed
 * hosts that are not IPv6 literals. ParseHttpUrl turns those parts into an HttpsUrl, checks the
 * port digits and sets the IP flags. ParseHttpsUrl keeps only "https" results, and ParseUrlHost
 * returns just the host for any scheme.
 */
#include "agent/http/https_url.h"

#include <arpa/inet.h>

#include <cctype>

namespace Varnel::Agent::Http {
namespace {

// `port` is the raw text after the colon; it is an empty string for "host:" and nullopt when there
// is no colon at all.
struct Parts {
  std::string scheme;
  std::string host;
  bool bracketed = false;
  std::optional<std::string> port;
  std::string target;
};

bool IsIpv4(const std::string& text) {
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool IsIpv6(const std::string& text) {
  in6_addr addr{};
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

std::optional<Parts> Split(std::string_view url) {
  Parts parts;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    parts.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Because `colon` is below the URL's size, both substr calls stay in range, and the substr at
  // colon + 3 is reached only after "//" matched.
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Rejecting '@' refuses any user-information part.
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  for (char c : authority)
    if (std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x21) return std::nullopt;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(authority.substr(1, close - 1));
    parts.bracketed = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      parts.port = std::string(after.substr(1));
    }
    if (!IsIpv6(parts.host)) return std::nullopt;
  } else {
    // The last colon separates the port, so an unbracketed IPv6 literal still has a colon in its
    // host and is refused below.
    size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos) {
      parts.port = std::string(authority.substr(port_colon + 1));
      authority = authority.substr(0, port_colon);
    }
    parts.host = std::string(authority);
    if (parts.host.find(':') != std::string::npos) return std::nullopt;
  }
  if (parts.host.empty()) return std::nullopt;
  // An empty path becomes "/", and a query with no path gets a leading "/".
  if (target.empty()) {
    parts.target = "/";
  } else if (target.front() == '?') {
    parts.target = "/" + std::string(target);
  } else {
    parts.target = std::string(target);
  }
  for (char c : parts.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  return parts;
}

}  // namespace

std::string HttpsUrl::HostHeader() const {
  std::string header = host_is_ipv6 ? "[" + host + "]" : host;
  // For example, port 80 on "http" gives just "h", while port 8080 gives "h:8080".
  if (port != (secure ? 443 : 80)) header += ":" + std::to_string(port);
  return header;
}

std::string HttpsUrl::Authority() const {
  return (host_is_ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<HttpsUrl> ParseHttpsUrl(std::string_view url) {
  std::optional<HttpsUrl> result = ParseHttpUrl(url);
  if (!result || !result->secure) return std::nullopt;
  return result;
}

std::optional<HttpsUrl> ParseHttpUrl(std::string_view url) {
  std::optional<Parts> parts = Split(url);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) return std::nullopt;
  HttpsUrl result;
  result.secure = parts->scheme == "https";
  // The struct's default of 443 stays for "https"; this must run before an explicit port overrides
  // it.
  if (!result.secure) result.port = 80;
  result.host = parts->host;
  result.host_is_ipv6 = parts->bracketed;
  result.host_is_ip = parts->bracketed || IsIpv4(parts->host);
  if (parts->port && !parts->port->empty()) {
    if (parts->port->size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : *parts->port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    result.port = static_cast<std::uint16_t>(value);
  }
  result.target = parts->target;
  return result;
}

std::optional<std::string> ParseUrlHost(std::string_view url) {
  std::optional<Parts> parts = Split(url);
  if (!parts) return std::nullopt;
  return parts->host;
}

}  // namespace Varnel::Agent::Http
