/*
 * Pure helpers shared by LoginKeychain implementations: checking the form of a signing team,
 * building the partition entry that names it, and decoding hexadecimal partition descriptions into
 * bytes.
 */
#include "internal/platform/login_keychain.h"

namespace parvel::platform {
namespace {

// Gives the value of one hexadecimal digit of either case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ValidSigningTeam(std::string_view team) {
  if (team.size() != 10) return false;
  for (char c : team) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string TeamPartitionEntry(std::string_view team) {
  return "teamid:" + std::string(team);
}

base::Result<std::string> DecodePartitionDescription(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return base::Fail("invalid partition description");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("invalid partition description");
    // Each pair of digits gives one byte; for example, "4a" gives 4*16+10 = 74.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace parvel::platform
