/*
 * Writes an owed change as its stored JSON line and reads it back. The writer joins the text by
 * hand, which fixes key order and spacing; the reader takes any JSON object whose two keys have
 * fitting types.
 */
#include "corvaned/owed_change.h"

#include <nlohmann/json.hpp>

#include "corvaned/last_check_record.h"

namespace corvaned {

std::string StoredOwedChange::to_json() const {
  return "{\"listedas\": " + json_string(listed_as) + ", \"announcedrc\": " +
         (announced_rc ? json_string(*announced_rc) : std::string("null")) +
         "}";
}

std::optional<StoredOwedChange> read_owed_change(std::string_view value) {
  // With exceptions off, unparsable text gives a discarded value, which is no object.
  const nlohmann::json json = nlohmann::json::parse(value, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto listed = json.find("listedas");
  const auto announced = json.find("announcedrc");
  if (listed == json.end() || !listed->is_string() || announced == json.end() ||
      !(announced->is_string() || announced->is_null())) {
    return std::nullopt;
  }
  StoredOwedChange owed{listed->get<std::string>(), std::nullopt};
  if (announced->is_string()) owed.announced_rc = announced->get<std::string>();
  return owed;
}

std::string owed_key_base(const std::string& key_prefix) {
  return key_prefix + ":owed";
}

}  // namespace corvaned
