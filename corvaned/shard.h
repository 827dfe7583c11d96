// Sharding a check-list across daemons: each daemon of a fleet keeps the
// entries whose "url" text hashes to its own index, so that the daemons
// split the list between them without talking to each other.
//
// The hash is 64-bit FNV-1a over the url text's bytes, exactly as written
// in the check-list, taken modulo the shard count. It is fixed: every
// daemon of a fleet, whatever its version, must agree on it, so it never
// changes. Pure; any thread.
#ifndef CORVANED_SHARD_H_
#define CORVANED_SHARD_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvaned {

// 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t fnv1a_64(std::string_view bytes);

// Shard `index` of `count`; the default, 0 of 1, keeps every entry.
struct Shard {
  std::uint64_t index = 0;
  std::uint64_t count = 1;

  // Whether an entry with this "url" text belongs to this shard.
  bool owns(std::string_view url) const {
    return fnv1a_64(url) % count == index;
  }
};

// "K/N", or "K-N" as a systemd template instance name writes it: decimal
// digits with index K below count N. Blanks around each number are
// allowed, as for the other whole-number options. nullopt for anything
// else ("3/2", "0/0", "x").
std::optional<Shard> parse_shard(std::string_view text);

}  // namespace corvaned

#endif  // CORVANED_SHARD_H_
