#pragma once
// SipHash over the bytes of a path and the displacement arithmetic of the stored asset tables.
// Shared by the build-time generator (tools/asset_gen) and the run-time lookup so both agree.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vl::shell::phf {

struct Hash128 {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

namespace detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  constexpr void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  constexpr void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
  constexpr std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

constexpr std::uint64_t load_le(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i)
    word |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return word;
}

// SipHash-c-d; `wide` selects the 128-bit output form.
constexpr State absorb(int c, bool wide, std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const std::size_t whole = data.size() - data.size() % 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = load_le(data, at, 8);
    s.v3 ^= m;
    s.rounds(c);
    s.v0 ^= m;
  }
  const std::uint64_t last = (std::uint64_t(data.size() & 0xff) << 56) | load_le(data, whole, data.size() - whole);
  s.v3 ^= last;
  s.rounds(c);
  s.v0 ^= last;
  return s;
}

}  // namespace detail

constexpr std::uint64_t siphash64(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  detail::State s = detail::absorb(c, false, k0, k1, data);
  s.v2 ^= 0xff;
  s.rounds(d);
  return s.fold();
}

constexpr Hash128 siphash128(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  detail::State s = detail::absorb(c, true, k0, k1, data);
  s.v2 ^= 0xee;
  s.rounds(d);
  Hash128 out;
  out.low = s.fold();
  s.v1 ^= 0xdd;
  s.rounds(d);
  out.high = s.fold();
  return out;
}

// The three numbers a table lookup uses: g picks the displacement pair, f1 and f2 the row.
struct Hashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

constexpr Hashes hash(std::string_view path, std::uint64_t key) {
  const Hash128 h = siphash128(1, 3, 0, key, path);
  return {static_cast<std::uint32_t>(h.low >> 32), static_cast<std::uint32_t>(h.low),
          static_cast<std::uint32_t>(h.high)};
}

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// Wraps modulo 2^32 on purpose.
constexpr std::uint32_t displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1, std::uint32_t d2) {
  return d2 + f1 * d1 + f2;
}

// The row a path would occupy, given its hashes, the table's displacements and its row count.
constexpr std::size_t row_index(const Hashes& h, const Displacement* displacements, std::size_t pair_count,
                                std::size_t row_count) {
  const Displacement& d = displacements[h.g % pair_count];
  return displace(h.f1, h.f2, d.d1, d.d2) % row_count;
}

}  // namespace vl::shell::phf
