// libFuzzer target for the packets that trellum-listen reads: the input is
// a stream as a connection delivers it, and each whole 408-byte packet in
// it goes through event_line, as the tool does; bytes after the last whole
// packet are left, as the tool leaves them. A crash, a sanitizer report,
// any exception or a hang is a finding, and so is a line that breaks
// event_line.h's promises: one JSON object on one line, its numbers the
// packet's fields, a text field that is valid UTF-8 shown as it is.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_target.h"
#include "trellum/event.h"
#include "trellum/event_line.h"

namespace {

using corvane_fuzz::broken_promise;
using trellum::TRELLUM_EVENT_PACKET_SIZE;

std::uint64_t read_be(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int k = 0; k < width; ++k) v = (v << 8) | p[k];
  return v;
}

void check_text(const nlohmann::ordered_json& line, const char* key,
                const std::uint8_t* field, std::size_t width) {
  const void* zero = std::memchr(field, 0, width);
  const std::string raw(
      reinterpret_cast<const char*>(field),
      zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) -
                                      field)
           : width);
  bool valid = true;
  try {
    (void)nlohmann::json(raw).dump();  // strict: throws on bad UTF-8
  } catch (const nlohmann::json::type_error&) {
    valid = false;
  }
  if (valid && line.at(key).get<std::string>() != raw) {
    broken_promise("valid text field changed", key);
  }
}

void check_line(const std::string& line, const std::uint8_t* packet) {
  if (line.empty() || line.back() != '\n' ||
      line.find('\n') != line.size() - 1) {
    broken_promise("not one line", line);
  }
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
  std::string keys;
  for (const auto& item : j.items()) keys += item.key() + " ";
  if (keys != "conn peer flags rc timestamp datalen hostname object data ") {
    broken_promise("keys", keys);
  }
  if (j.at("conn") != 7 || j.at("peer") != "127.0.0.1:5011" ||
      j.at("flags") != read_be(packet, 4) ||
      j.at("rc") != read_be(packet + 4, 4) ||
      j.at("timestamp") != read_be(packet + 8, 8) ||
      j.at("datalen") != read_be(packet + 16, 4)) {
    broken_promise("numbers", line);
  }
  check_text(j, "hostname", packet + 20, 64);
  check_text(j, "object", packet + 84, 64);
  check_text(j, "data", packet + 148, 256);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  try {
    for (std::size_t at = 0; size - at >= TRELLUM_EVENT_PACKET_SIZE;
         at += TRELLUM_EVENT_PACKET_SIZE) {
      const std::span<const unsigned char, TRELLUM_EVENT_PACKET_SIZE> packet(
          data + at, TRELLUM_EVENT_PACKET_SIZE);
      check_line(trellum::event_line(7, "127.0.0.1:5011", packet), data + at);
    }
  } catch (const std::exception& e) {
    broken_promise("unexpected exception", e.what());
  }
  return 0;
}
