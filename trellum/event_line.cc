#include "trellum/event_line.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace trellum {
namespace {

std::uint64_t read_be(const unsigned char* p, int width) {
  std::uint64_t v = 0;
  for (int k = 0; k < width; ++k) v = (v << 8) | p[k];
  return v;
}

// A text field: its bytes up to the first zero byte, or all of them.
std::string field_text(const unsigned char* p, std::size_t width) {
  const void* zero = std::memchr(p, 0, width);
  const std::size_t size =
      zero ? static_cast<std::size_t>(static_cast<const unsigned char*>(zero) -
                                      p)
           : width;
  return std::string(reinterpret_cast<const char*>(p), size);
}

}  // namespace

std::string event_line(
    int conn, const std::string& peer,
    std::span<const unsigned char, TRELLUM_EVENT_PACKET_SIZE> packet) {
  const unsigned char* p = packet.data();
  nlohmann::ordered_json j;
  j["conn"] = conn;
  j["peer"] = peer;
  j["flags"] = read_be(p, 4);
  j["rc"] = read_be(p + 4, 4);
  j["timestamp"] = read_be(p + 8, 8);
  j["datalen"] = read_be(p + 16, 4);
  j["hostname"] = field_text(p + 20, 64);
  j["object"] = field_text(p + 84, 64);
  j["data"] = field_text(p + 148, 256);
  // Bytes that are not UTF-8 (a character cut at a field's end) become
  // U+FFFD rather than ending the tool.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

}  // namespace trellum
