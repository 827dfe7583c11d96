// How an answer's body is held while it arrives, and the bound on what all
// bodies hold together.
//
// A body is received into one string (its first buffer) as long as it
// fits, and into blocks past that, which are joined into one string when
// the body is complete. Growing one string instead would move it to ever
// larger buffers, each briefly alive beside the last, and leave the smaller
// ones to malloc, which keeps them resident. A body of announced length
// gets a first buffer of that length, so that it never moves. The body's
// share of its budget covers every buffer before the buffer is made.
//
// Thread safety: one AnswerBody is used by one thread at a time; bodies of
// any number of threads may share a budget.
#ifndef CORVANED_ANSWER_BODY_H_
#define CORVANED_ANSWER_BODY_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvaned/body_budget.h"

namespace corvaned {

// The largest body, after content decoding, that one answer may carry. A
// site that sends more fails with "ResponseTooLarge" instead of filling the
// daemon's memory.
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024 * 1024;

// The most bytes that the bodies of all answers alive in the process hold
// together. A client waits for room before a body grows past it; see
// answer_body_budget().
inline constexpr std::size_t ANSWER_BODIES_BUDGET_BYTES = 512 * 1024 * 1024;

// The budget of ANSWER_BODIES_BUDGET_BYTES that every client shares unless
// it is given another. A body counts the buffers it is received into, and
// while they are joined into one string, that string too: one body counts
// at most about twice MAX_BODY_BYTES. Never destroyed.
BodyBudget& answer_body_budget();

// One body as it arrives: begin(), append() for each piece, finish(). Owns
// its buffers and its share of the budget, and gives both back when it is
// dropped, unless they were taken out first. Neither copied nor moved: it
// stays where the transfer writes into it.
class AnswerBody {
 public:
  // The smallest first buffer: the HTTP client hands over at most this
  // much at a time.
  static constexpr std::size_t MIN_BUFFER_BYTES = 16 * 1024;
  // A body of unknown length has its first buffer grow (doubling) up to
  // this size; past it, the body goes to blocks.
  static constexpr std::size_t FIRST_BUFFER_LIMIT = 1024 * 1024;
  // The size of each block.
  static constexpr std::size_t BLOCK_BYTES = 1024 * 1024;

  // An empty body of at most `max_bytes`, whose buffers take their room
  // from `budget` (none when nullptr), which must outlive the body.
  AnswerBody(std::size_t max_bytes, BodyBudget* budget);
  ~AnswerBody();
  AnswerBody(const AnswerBody&) = delete;
  AnswerBody& operator=(const AnswerBody&) = delete;

  // Takes the length that the answer announces (0 when unknown) before the
  // first byte arrives: the first buffer may then grow to that length, up
  // to `max_bytes`. With content decoding it is the encoded length, and
  // what does not fit goes to blocks. A body that never begins is one of
  // unknown length. Raises nothing.
  void begin(std::size_t announced);

  // Appends `piece`, taking room from the budget first: blocks, without a
  // time limit, while the budget has none. Returns false, and appends
  // nothing, when the body would pass `max_bytes`. Throws std::bad_alloc
  // when no buffer can be had.
  bool append(std::string_view piece);

  // Joins the blocks, if any, to the first buffer in one string of the
  // body's size, giving each block back as soon as it is copied. Blocks as
  // append() does while the joined string takes its room. Throws
  // std::bad_alloc.
  void finish();

  // The body bytes appended so far.
  std::size_t received() const { return received_; }
  // The bytes that the body's buffers take now: what its share counts.
  std::size_t buffer_bytes() const;
  // The body; whole only after finish().
  const std::string& bytes() const { return bytes_; }
  // The share of the budget that the buffers hold.
  const BodyHold& hold() const { return hold_; }

  // Move the body and its share out, for an answer that outlives the
  // AnswerBody; the share then counts the body's bytes until it is dropped.
  std::string take_bytes() { return std::move(bytes_); }
  BodyHold take_hold() { return std::move(hold_); }

 private:
  class Block;

  // Moves the first buffer to one of at least `needed` bytes if its limit
  // allows: the announced length at first, then twice the size.
  void grow_first_buffer(std::size_t needed);

  // Constant after construction.
  const std::size_t max_bytes_;

  std::size_t announced_ = 0;  // 0 when unknown
  std::size_t first_buffer_limit_ = 0;
  std::size_t received_ = 0;
  std::string bytes_;          // the first buffer, then the whole body
  std::vector<Block> blocks_;  // the body past its first buffer
  BodyHold hold_;
};

}  // namespace corvaned

#endif  // CORVANED_ANSWER_BODY_H_
