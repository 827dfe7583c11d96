// One event packet as the JSON line that trellum-listen prints for it. Apart
// from the tool so that its tests and the fuzz target read packets through
// the very function that the tool uses. Not part of the library: only the
// tool, its tests and the fuzz target build it.
//
// A pure function of its arguments: safe from any thread, never blocks.
#ifndef TRELLUM_EVENT_LINE_H_
#define TRELLUM_EVENT_LINE_H_

#include <span>
#include <string>

#include "trellum/event.h"

namespace trellum {

// The line for `packet`, as it came from connection number `conn` of the
// peer `peer` ("ADDR:PORT"): one JSON object with the keys conn, peer,
// flags, rc, timestamp, datalen, hostname, object and data, in that order,
// and a line feed. The numbers are the packet's big-endian fields as they
// stand, unchecked; each text is its field's bytes up to the first zero
// byte (all of them when there is none), with every byte that is not part
// of valid UTF-8 (a character cut at a field's end) shown as U+FFFD. Any
// 408 bytes give a line. Raises nothing but std::bad_alloc.
std::string event_line(
    int conn, const std::string& peer,
    std::span<const unsigned char, TRELLUM_EVENT_PACKET_SIZE> packet);

}  // namespace trellum

#endif  // TRELLUM_EVENT_LINE_H_
