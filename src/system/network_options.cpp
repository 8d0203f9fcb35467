/*
 * Turns the network stage's option mapping into a NetworkOptions and checks each value on the way.
 * Reading never stops at a bad value: each problem is added to a shared list, and the two public
 * readers differ only in whether they return the first entry as an error or the whole list. The
 * text checks are pure functions of their argument, used by the reader through a function pointer
 * or called directly. The public key check stands apart from the reader and decodes the key data
 * to compare it with the type written before it.
 */
#include "system/network_options.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

#include "base/strings.h"

namespace oak::system {

using namespace recipe;
namespace {

using base::Status;

constexpr size_t kMaxHostName = 64;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxInterfaceName = 15;  // IFNAMSIZ less the terminating NUL
// Bounds the work: the length is tested before the line is split and its key data decoded.
constexpr size_t kMaxKeyLine = 16 * 1024;

// Recipe text in an error: quoted, control bytes escaped and long text cut, so
// the message stays one readable line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // The limit of 64 counts bytes of the input, so the result can be longer once control bytes are
  // escaped: one newline byte becomes the four characters \x0a.
  for (size_t i = 0; i < text.size() && i < 64; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else if (c == '"' || c == '\\') out += std::string("\\") + static_cast<char>(c);
    else out += static_cast<char>(c);
  }
  if (text.size() > 64) out += "...";
  return out + "\"";
}


// Returned as an unexpected, so callers can give it back as a failed Status or hand it straight to
// note.
std::unexpected<base::Error> wrongKind(const std::string& where, std::string_view expected, const Value& v) {
  return base::failf("{}: expected {}, got {}", where, expected, kindName(v));
}

// Plain ASCII ranges, so the process locale cannot change which names are accepted.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isBase64(char c) { return isAlnum(c) || c == '+' || c == '/'; }

// Standard base64 with padding; nullopt when the text is not that.
std::optional<std::string> decodeBase64(std::string_view text) {
  // At most two padding characters are set aside. An equals sign further forward stays in the part
  // decoded below and is refused there, so "====" gives nullopt.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    const char c = text[i];
    if (!isBase64(c)) return std::nullopt;
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52 : c == '+' ? 62 : 63;
    // Six bits come in per character and a byte goes out once eight are waiting. For "TWFu", T is
    // 19 and W is 22, so acc is 1238 with 12 bits; shifted right by 4 that is 77, the letter M.
    // Bits already used are masked away or fall off the top of the unsigned value.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // With padding, 2 or 4 bits are left over that make no whole byte; they are dropped.
  return out;
}

// The two families are matched by prefix only; the full type text is compared with the key data
// later.
bool knownKeyType(std::string_view type) {
  return type == "ssh-ed25519" || type == "ssh-rsa" || type.starts_with("ecdsa-sha2-") || type.starts_with("sk-");
}

// Leaves `out` as it was when the value is not a string.
Status readText(const Value& v, const std::string& where, std::string& out) {
  const auto* s = v.asString();
  if (!s) return wrongKind(where, "a string", v);
  out = *s;
  return {};
}

// Each problem found is noted and reading goes on, so a check can list them all.
using Problems = std::vector<std::string>;
void note(Problems& problems, const Status& st) {
  if (!st) problems.push_back(st.error().message());
}

void readStatic(const Value& v, StaticNetwork& out, Problems& problems) {
  const auto* m = v.asMap();
  // Returns at once, so a value of the wrong kind is reported once and not also as a missing
  // address.
  if (!m || !v.stringKeys) return note(problems, wrongKind("static", "a mapping with interface, address, gateway and dns", v));
  // Set when the key is present, even if its value is refused: a bad address then gives its own
  // problem without a second one calling it missing.
  bool haveAddress = false;
  // A text that fails its check still lands in the result. That does no harm, because
  // readNetworkOptions drops the result as soon as there is one problem.
  auto readChecked = [&](const Value& item, const std::string& at, std::string& text, Status (*check)(std::string_view)) {
    if (auto st = readText(item, at, text); !st) return note(problems, st);
    if (auto st = check(text); !st) problems.push_back(at + ": " + st.error().message());
  };
  for (const auto& [key, item] : *m) {
    const std::string at = "static." + key;
    if (key == "interface") {
      readChecked(item, at, out.interface, checkInterfaceName);
    } else if (key == "address") {
      readChecked(item, at, out.address, checkIpAddressWithPrefix);
      haveAddress = true;
    } else if (key == "gateway") {
      readChecked(item, at, out.gateway, checkIpAddress);
    } else if (key == "dns") {
      const auto* l = item.asList();
      if (!l) {
        note(problems, wrongKind(at, "a list of addresses", item));
        continue;
      }
      for (size_t i = 0; i < l->size(); ++i) {
        std::string server;
        // Names the entry by its index from zero, as in "static.dns[1]: ...".
        readChecked((*l)[i], fmt::format("{}[{}]", at, i), server, checkIpAddress);
        out.dns.push_back(std::move(server));
      }
    } else {
      problems.push_back(fmt::format("static: unknown option {} (known: interface, address, gateway, dns)", quoted(key)));
    }
  }
  if (!haveAddress) problems.push_back("static.address: missing (an address with its prefix, such as 192.0.2.10/24)");
}

NetworkOptions readNetwork(const Map& options, Problems& problems) {
  NetworkOptions out;
  // Kept apart from out.dhcp to tell an option not given from an explicit false; both the
  // exclusion test and the default below depend on it.
  std::optional<bool> dhcp;
  for (const auto& [key, item] : options) {
    if (key == "hostname") {
      // A null counts as not given, here and for dhcp and static. Inside static it is a problem,
      // since a string or a list is expected there.
      if (item.isNull()) continue;
      std::string name;
      if (auto st = readText(item, "hostname", name); !st) {
        note(problems, st);
      } else if (auto checked = checkHostName(name); !checked) {
        problems.push_back("hostname: " + checked.error().message());
      } else {
        out.hostname = std::move(name);
      }
    } else if (key == "dhcp") {
      if (item.isNull()) continue;
      const bool* b = item.asBool();
      if (!b) note(problems, wrongKind("dhcp", "a boolean", item));
      else dhcp = *b;
    } else if (key == "static") {
      if (item.isNull()) continue;
      StaticNetwork st;
      readStatic(item, st, problems);
      // Stored even when readStatic found problems, so that the test against dhcp below still runs
      // and its problem is listed too.
      out.staticNetwork = std::move(st);
    } else {
      problems.push_back(fmt::format("unknown option {} (known: hostname, dhcp, static)", quoted(key)));
    }
  }
  if (out.staticNetwork && dhcp.value_or(false))
    problems.push_back("dhcp: true and static exclude each other: give one of them");
  // With neither option the result is DHCP. A static network turns it off without the recipe
  // saying so, and dhcp: false alone leaves both off, which the stage takes as no network
  // configuration to write.
  out.dhcp = out.staticNetwork ? false : dhcp.value_or(true);
  return out;
}

}  // namespace

Status checkHostName(std::string_view name) {
  if (name.empty()) return base::fail("host name is empty");
  if (name.size() > kMaxHostName)
    return base::failf("host name is {} characters long, at most {} are allowed", name.size(), kMaxHostName);
  // Walks the labels between dots: "web.example" is checked as "web", then "example". The last
  // label is checked before the loop ends, so a name with a closing dot is refused for its empty
  // label.
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return base::failf("host name {} has an empty label", quoted(name));
    if (label.size() > kMaxLabel) return base::failf("host name {} has a label longer than {} characters", quoted(name), kMaxLabel);
    for (char c : label)
      if (!isAlnum(c) && c != '-')
        return base::failf("host name {} holds {}: only letters, digits, hyphens and dots are allowed", quoted(name),
                           quoted(std::string_view(&c, 1)));
    if (label.front() == '-' || label.back() == '-')
      return base::failf("host name {} has a label that starts or ends with a hyphen", quoted(name));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

Status checkIpAddress(std::string_view text) {
  const std::string s(text);
  // Room for the longer of the two families, 16 bytes for IPv6. Only the return value matters; the
  // bytes are not used.
  std::array<unsigned char, 16> buf{};
  // inet_pton stops at a NUL, so without this test text after one would go unnoticed.
  if (s.find('\0') == std::string::npos &&
      (::inet_pton(AF_INET, s.c_str(), buf.data()) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf.data()) == 1))
    return {};
  return base::failf("{} is not an IPv4 or IPv6 address", quoted(text));
}

Status checkIpAddressWithPrefix(std::string_view text) {
  // Splits at the last slash; an earlier one stays in the address part, where inet_pton refuses
  // it.
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos)
    return base::failf("{} has no prefix length (write it as 192.0.2.10/24 or 2001:db8::10/64)", quoted(text));
  const std::string address(text.substr(0, slash));
  const std::string_view prefix = text.substr(slash + 1);
  std::array<unsigned char, 16> buf{};
  // Set by the family that parses, so the same number can pass or fail: /64 is accepted after
  // 2001:db8::10 but not after 192.0.2.10.
  int maxPrefix = 0;
  if (address.find('\0') == std::string::npos && ::inet_pton(AF_INET, address.c_str(), buf.data()) == 1) maxPrefix = 32;
  else if (address.find('\0') == std::string::npos && ::inet_pton(AF_INET6, address.c_str(), buf.data()) == 1) maxPrefix = 128;
  else return base::failf("{} is not an IPv4 or IPv6 address with a prefix length", quoted(text));
  int value = 0;
  bool digits = !prefix.empty() && prefix.size() <= 3;
  for (char c : prefix) {
    if (c < '0' || c > '9') digits = false;
    else value = value * 10 + (c - '0');
  }
  // Zero is refused along with an empty or non-digit prefix.
  if (!digits || value < 1 || value > maxPrefix)
    return base::failf("{} has a bad prefix length (1 to {} for this address)", quoted(text), maxPrefix);
  return {};
}

Status checkInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxInterfaceName)
    return base::failf("interface name {} must have 1 to {} characters", quoted(name), kMaxInterfaceName);
  if (name == "." || name == "..") return base::failf("interface name {} is not allowed", quoted(name));
  // The name goes unquoted into the Name= line of the network file, where a space or a line break
  // would change the meaning. The two wildcards are let through because that line takes patterns.
  for (char c : name)
    if (!isAlnum(c) && c != '-' && c != '_' && c != '.' && c != '*' && c != '?')
      return base::failf("interface name {} holds {}: letters, digits and - _ . * ? only", quoted(name),
                         quoted(std::string_view(&c, 1)));
  return {};
}

Status checkSshPublicKey(std::string_view line) {
  // The length is given because the set holds a NUL; built from the literal alone, the view would
  // end before it.
  if (line.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
    return base::fail("a public key must be one line: it holds a line break or NUL");
  if (line.size() > kMaxKeyLine) return base::failf("a public key line longer than {} bytes", kMaxKeyLine);
  const auto fields = base::splitFields(line);
  if (fields.empty()) return base::fail("the public key line is empty");
  // The type must be the first field, so a line that begins with authorized_keys options is
  // refused as an unknown key type.
  const std::string& type = fields[0];
  if (!knownKeyType(type))
    return base::failf("not an OpenSSH public key: key type {} (expected ssh-ed25519, ssh-rsa, ecdsa-sha2-* or sk-*)",
                       quoted(type));
  if (fields.size() < 2) return base::failf("not an OpenSSH public key: {} has no key data", type);
  const auto blob = decodeBase64(fields[1]);
  if (!blob) return base::failf("not an OpenSSH public key: the key data after {} is not base64", type);
  // The key data starts with its own type as a length-prefixed string: a key
  // cut short or pasted under the wrong type shows here.
  if (blob->size() < 4) return base::failf("not an OpenSSH public key: the key data after {} is too short", type);
  const auto b = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*blob)[i])); };
  // The length is stored with its highest byte first: for ssh-ed25519 the four bytes are 0, 0, 0,
  // 11.
  const std::uint32_t length = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  // The size test above keeps the subtraction from wrapping. compare also fails when the lengths
  // differ, so a type that is only the beginning of the other does not match.
  if (length > blob->size() - 4 || blob->compare(4, length, type) != 0)
    return base::failf("not an OpenSSH public key: the key data does not hold a {} key", type);
  // Every key type has key material after its name: at least one more non-empty field.
  const size_t next = 4 + static_cast<size_t>(length);
  // The name is known to lie inside the data, so `next` is at most its size. For ssh-ed25519
  // `next` is 15, and 19 bytes are needed to read the next length.
  if (blob->size() < next + 4) return base::failf("not an OpenSSH public key: the {} key data is cut short", type);
  const std::uint32_t field = b(next) << 24 | b(next + 1) << 16 | b(next + 2) << 8 | b(next + 3);
  // An ssh-ed25519 key has 51 bytes: 15 for the name, 4 for a length of 32, then the 32 bytes
  // themselves. A line cut short leaves fewer than the length promises. Fields after this one are
  // not looked at.
  if (field == 0 || field > blob->size() - next - 4)
    return base::failf("not an OpenSSH public key: the {} key data is cut short", type);
  return {};
}

base::Result<NetworkOptions> readNetworkOptions(const Map& options) {
  Problems problems;
  NetworkOptions out = readNetwork(options, problems);
  // The first problem in the order of reading; the partly filled options are not handed out.
  if (!problems.empty()) return base::fail(problems.front());
  return out;
}

std::vector<std::string> networkProblems(const Map& options) {
  Problems problems;
  // Runs the same reader only for its problems, so this list and the error above cannot disagree.
  readNetwork(options, problems);
  return problems;
}

}  // namespace oak::system
