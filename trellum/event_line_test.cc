#include "trellum/event_line.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fuzz_inputs.h"
#include "trellum/event.h"

namespace trellum {
namespace {

using Span = std::span<const unsigned char, TRELLUM_EVENT_PACKET_SIZE>;

std::uint64_t read_be(const unsigned char* p, int width) {
  std::uint64_t v = 0;
  for (int k = 0; k < width; ++k) v = (v << 8) | p[k];
  return v;
}

// A text field's bytes up to its first zero byte.
std::string raw_field(const unsigned char* p, std::size_t width) {
  const void* zero = std::memchr(p, 0, width);
  return std::string(reinterpret_cast<const char*>(p),
                     zero ? static_cast<const unsigned char*>(zero) - p
                          : static_cast<std::ptrdiff_t>(width));
}

bool is_utf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();  // strict: throws on bad UTF-8
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// Packets that the event client never sends but a peer may: numbers beyond
// what serialize() allows and bytes that are no UTF-8 at all.
TEST(EventLineTest, ShowsAnyPacketAsItStands) {
  Packet packet;
  packet.fill(0xFF);
  const std::string line = event_line(3, "127.0.0.1:9", Span(packet));
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  const auto j = nlohmann::ordered_json::parse(line);
  const std::string replaced = [] {
    std::string text;
    for (int i = 0; i < 64; ++i) text += "\xEF\xBF\xBD";
    return text;
  }();
  EXPECT_EQ(j.dump(), nlohmann::ordered_json(
                          {{"conn", 3},
                           {"peer", "127.0.0.1:9"},
                           {"flags", 4294967295u},
                           {"rc", 4294967295u},
                           {"timestamp", 18446744073709551615u},
                           {"datalen", 4294967295u},
                           {"hostname", replaced},
                           {"object", replaced},
                           {"data", replaced + replaced + replaced + replaced}})
                          .dump());
}

// Every seed and every input kept from fuzzing is read again as a stream,
// each whole packet giving one line: one JSON object whose numbers are the
// packet's fields, and whose texts are the fields' own when they are UTF-8.
TEST(EventLineTest, FuzzInputsGiveOneFaithfulLinePerPacket) {
  const std::vector<corvane_test::FuzzInput> inputs =
      corvane_test::fuzz_inputs("event_line");
  ASSERT_FALSE(inputs.empty());
  for (const corvane_test::FuzzInput& input : inputs) {
    const auto* bytes =
        reinterpret_cast<const unsigned char*>(input.bytes.data());
    for (std::size_t at = 0;
         input.bytes.size() - at >= TRELLUM_EVENT_PACKET_SIZE;
         at += TRELLUM_EVENT_PACKET_SIZE) {
      const unsigned char* p = bytes + at;
      try {
        const std::string line = event_line(1, "127.0.0.1:9", Span(p, 408));
        ASSERT_EQ(line.find('\n'), line.size() - 1) << input.path;
        const auto j = nlohmann::ordered_json::parse(line);
        EXPECT_EQ(j.at("flags"), read_be(p, 4)) << input.path;
        EXPECT_EQ(j.at("rc"), read_be(p + 4, 4)) << input.path;
        EXPECT_EQ(j.at("timestamp"), read_be(p + 8, 8)) << input.path;
        EXPECT_EQ(j.at("datalen"), read_be(p + 16, 4)) << input.path;
        const struct {
          const char* key;
          std::size_t offset;
          std::size_t width;
        } fields[] = {
            {"hostname", 20, 64}, {"object", 84, 64}, {"data", 148, 256}};
        for (const auto& f : fields) {
          const std::string raw = raw_field(p + f.offset, f.width);
          if (is_utf8(raw)) {
            EXPECT_EQ(j.at(f.key), raw) << input.path;
          }
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << input.path << ": " << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace trellum
