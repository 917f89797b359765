// Test support shared by the configuration editors' tests: their fixtures,
// and random byte edits of them. Test-only.
#ifndef PARVEL_INTERNAL_CONNECTORS_HOOKCONFIG_EDITOR_TESTING_H_
#define PARVEL_INTERNAL_CONNECTORS_HOOKCONFIG_EDITOR_TESTING_H_

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace parvel::hookconfig::testing {

// The bytes of a fixture file; empty when it cannot be read.
inline std::string ReadFixture(const std::string& dir, const std::string& name) {
  std::ifstream in(dir + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each mutant changes, inserts, deletes or repeats a few bytes, drawn more
// often from the characters that carry syntax in JSON and TOML; the seed is
// fixed, so a failure repeats.
inline std::vector<std::string> Mutants(std::string_view fixture, size_t count,
                                        uint32_t seed = 20240522) {
  using namespace std::string_view_literals;
  static constexpr std::string_view kSyntax = "\"'[]{}\\#=,.:5\n\r\t /\0\xff\xe2"sv;
  std::mt19937 rng(seed);
  auto below = [&](size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng);
  };
  auto byte = [&] {
    return below(3) == 0 ? static_cast<char>(below(256)) : kSyntax[below(kSyntax.size())];
  };
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t n = 0; n < count; ++n) {
    std::string m(fixture);
    for (size_t edits = 1 + below(4); edits > 0; --edits) {
      size_t at = below(m.size() + 1);
      switch (below(5)) {
        case 0:
          if (at < m.size()) m[at] = byte();
          break;
        case 1:
          m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), byte());
          break;
        case 2:
          m.erase(at, 1 + below(8));
          break;
        case 3: {
          size_t from = below(m.size() + 1);
          m.insert(at, m.substr(from, 1 + below(40)));
          break;
        }
        default:
          m.resize(at);
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace parvel::hookconfig::testing

#endif  // PARVEL_INTERNAL_CONNECTORS_HOOKCONFIG_EDITOR_TESTING_H_
