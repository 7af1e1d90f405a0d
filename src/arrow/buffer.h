// Buffer: an immutable range of bytes that shares ownership of the memory it points into, so that
// arrays can reference a received message body without copying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::arrow {

class Buffer {
 public:
  // No bytes (an absent buffer: data() is null).
  Buffer() = default;
  // `size` bytes at `data`, kept alive by `owner` (which may be null for static memory).
  Buffer(const uint8_t* data, size_t size, std::shared_ptr<const void> owner)
      : data_(data), size_(size), owner_(std::move(owner)) {}

  // Takes the bytes over without copying them (a protobuf bytes field, for one).
  static Buffer from_vector(std::vector<uint8_t> bytes);
  static Buffer from_string(std::string bytes);
  // A copy of `size` bytes into new memory aligned to 64 bytes.
  static Buffer copy_of(const void* data, size_t size);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  template <class T>
  const T* data_as() const {
    return reinterpret_cast<const T*>(data_);
  }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // The bytes [offset, offset + length) sharing this buffer's owner; the range must lie inside.
  Buffer slice(size_t offset, size_t length) const { return Buffer(data_ + offset, length, owner_); }

  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::shared_ptr<const void> owner_;
};

}  // namespace morvex::arrow
