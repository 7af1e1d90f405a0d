/*
 * Builds buffers that own their bytes, either by taking over a container or by copying into
 * aligned memory.
 */
#include "arrow/buffer.h"

#include <cstring>
#include <new>

namespace morvex::arrow {

Buffer Buffer::from_vector(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  return Buffer(owner->data(), owner->size(), owner);
}

Buffer Buffer::from_string(std::string bytes) {
  // The string moves before data() is taken, since a short string's bytes move with the object.
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  return Buffer(reinterpret_cast<const uint8_t*>(owner->data()), owner->size(), owner);
}

Buffer Buffer::copy_of(const void* data, size_t size) {
  constexpr std::align_val_t kAlignment{64};
  // Rounds up to 64-byte blocks: 65 becomes 128, and 0 still gets one block.
  const size_t capacity = size == 0 ? 64 : (size + 63) / 64 * 64;
  auto* memory = static_cast<uint8_t*>(::operator new(capacity, kAlignment));
  if (size != 0) std::memcpy(memory, data, size);
  std::memset(memory + size, 0, capacity - size);
  std::shared_ptr<const uint8_t> owner(
      memory, [](const uint8_t* p) { ::operator delete(const_cast<uint8_t*>(p), kAlignment); });
  return Buffer(memory, size, std::move(owner));
}

}  // namespace morvex::arrow
