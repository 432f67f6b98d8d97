// Layout of report datagrams and their acknowledgements. Pure code.
//
// Datagram: u16 total length | u8 0 | u8 1 | u32 batch number | u32 stamp,
// little-endian, then a MessagePack array: the batch header map and one map
// per event, oldest first. An acknowledgement is exactly the 12-byte header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "report/rp_event.h"

namespace zelto_report {

constexpr size_t kDatagramHeaderSize = 12;
constexpr size_t kAckSize = 12;

// The six-pair header map: "_s", "_t", "vid", "account", "uid" of first, then "_h" = true.
void write_batch_header(MpContext* writer, const RPEvent& first);

// One event's map with the batch header's keys left out.
std::string encode_event(RPEvent& event);

using EventQueue = std::deque<std::unique_ptr<RPEvent>>;

struct EncodedBatch {
  std::string payload;  // empty when carried is 0
  uint32_t carried = 0;  // events taken from the front of the queue
};

// Payload for at most max_events events from the front of queue, carrying as
// many as fit in max_payload bytes. carried is 0 only when the queue is empty
// or its first event does not fit even alone.
EncodedBatch encode_batch(const EventQueue& queue, size_t max_events, size_t max_payload);

// Header plus payload; the length field counts both (callers keep it within 65535).
std::string build_datagram(uint32_t batch_number, uint32_t stamp, const std::string& payload);

// The batch number of a well-formed acknowledgement: exactly 12 bytes, only
// the length and bytes 4..7 are examined. False for any other length.
bool parse_ack(const void* bytes, size_t length, uint32_t* batch_number);

// The 12-byte acknowledgement a report server sends for batch_number.
std::string build_ack(uint32_t batch_number, uint32_t stamp);

}  // namespace zelto_report
