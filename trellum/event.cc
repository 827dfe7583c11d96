#include "trellum/event.h"

namespace trellum {

TrellumEvent::TrellumEvent() : TrellumEvent(Fields{}) {}

TrellumEvent::TrellumEvent(Fields fields)
    : flags_(fields.flags),
      rc_(fields.rc),
      timestamp_(0),
      datalen_(0),
      hostname_(fields.hostname.value_or("")),
      objectname_(std::move(fields.object)),
      data_(std::move(fields.data)) {}

Packet TrellumEvent::serialize() const {
  throw TrellumError("serialize: not built yet");
}

}  // namespace trellum
