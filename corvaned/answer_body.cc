#include "corvaned/answer_body.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace corvaned {
namespace {

// What a std::string holds without a buffer of its own.
const std::size_t SMALL_STRING_CAPACITY = std::string().capacity();

}  // namespace

// A block of a body's bytes in memory mapped from the kernel, and given
// back to it when the block is dropped. malloc would keep blocks freed in
// the middle of its heap resident for later use. Move-only.
class AnswerBody::Block {
 public:
  static constexpr std::size_t BYTES = BLOCK_BYTES;

  // An empty block. Throws std::bad_alloc when no memory can be mapped.
  Block()
      : data_(static_cast<char*>(mmap(nullptr, BYTES, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {
    if (data_ == MAP_FAILED) {
      data_ = nullptr;
      throw std::bad_alloc();
    }
  }
  ~Block() { release(); }
  Block(Block&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, BYTES)) {}
  Block& operator=(Block&&) = delete;

  // Copies in as much of `piece` as fits; returns how much that was.
  std::size_t append(std::string_view piece) {
    const std::size_t n = std::min(piece.size(), BYTES - size_);
    std::memcpy(data_ + size_, piece.data(), n);
    size_ += n;
    return n;
  }
  bool full() const { return size_ == BYTES; }
  std::string_view bytes() const { return {data_, size_}; }

  // Gives the memory back; the block is then empty and full.
  void release() {
    if (data_ != nullptr) munmap(data_, BYTES);
    data_ = nullptr;
    size_ = BYTES;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

BodyBudget& answer_body_budget() {
  // While a body's blocks are joined, it holds its buffers and the joined
  // string, which may come to twice the body limit and a block.
  static BodyBudget& budget = *new BodyBudget(
      ANSWER_BODIES_BUDGET_BYTES, 2 * MAX_BODY_BYTES + AnswerBody::BLOCK_BYTES);
  return budget;
}

AnswerBody::AnswerBody(std::size_t max_bytes, BodyBudget* budget)
    : max_bytes_(max_bytes),
      first_buffer_limit_(std::min(max_bytes, FIRST_BUFFER_LIMIT)),
      hold_(budget) {}

AnswerBody::~AnswerBody() = default;

void AnswerBody::begin(std::size_t announced) {
  announced_ = announced;
  first_buffer_limit_ =
      std::min(max_bytes_,
               std::max(FIRST_BUFFER_LIMIT, std::min(announced_, max_bytes_)));
}

std::size_t AnswerBody::buffer_bytes() const {
  const std::size_t first =
      bytes_.capacity() > SMALL_STRING_CAPACITY ? bytes_.capacity() : 0;
  return first + blocks_.size() * Block::BYTES;
}

bool AnswerBody::append(std::string_view piece) {
  if (received_ + piece.size() > max_bytes_) return false;
  received_ += piece.size();
  if (blocks_.empty()) {
    if (bytes_.size() + piece.size() > bytes_.capacity()) {
      grow_first_buffer(bytes_.size() + piece.size());
    }
    const std::size_t fits =
        std::min(piece.size(), bytes_.capacity() - bytes_.size());
    bytes_.append(piece.substr(0, fits));
    piece.remove_prefix(fits);
  }
  while (!piece.empty()) {
    if (blocks_.empty() || blocks_.back().full()) {
      hold_.resize(buffer_bytes() + Block::BYTES);
      blocks_.emplace_back();
    }
    piece.remove_prefix(blocks_.back().append(piece));
  }
  return true;
}

void AnswerBody::grow_first_buffer(std::size_t needed) {
  std::size_t target = std::max(needed, MIN_BUFFER_BYTES);
  if (bytes_.empty()) {
    target = std::max(target, announced_);
  } else {
    target = std::max(target, 2 * bytes_.capacity());
  }
  target = std::min(target, first_buffer_limit_);
  if (target <= bytes_.capacity()) return;  // full: the rest goes to blocks
  hold_.resize(buffer_bytes() + target);
  {
    std::string grown;
    grown.reserve(target);
    grown.append(bytes_);
    bytes_.swap(grown);
  }
  hold_.resize(buffer_bytes());
}

void AnswerBody::finish() {
  if (blocks_.empty()) return;
  hold_.resize(buffer_bytes() + received_);
  std::string whole;
  whole.reserve(received_);
  whole.append(bytes_);
  std::string().swap(bytes_);
  for (Block& block : blocks_) {
    whole.append(block.bytes());
    block.release();
  }
  blocks_.clear();
  bytes_.swap(whole);
  hold_.resize(buffer_bytes());
}

}  // namespace corvaned
