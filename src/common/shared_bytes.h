#pragma once
// An immutable byte buffer with shared ownership. A media payload is read from the socket into
// one of these once and then travels (ingest -> delay queue -> relay write) without being copied.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace velmora {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes) {
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = held->data();
    size_ = held->size();
    owner_ = std::move(held);
  }
  // Adopts the first `size` bytes of `bytes`, e.g. a body read straight from a socket into a
  // buffer that was never zero-filled.
  SharedBytes(std::shared_ptr<const std::uint8_t[]> bytes, std::size_t size)
      : data_(bytes.get()), size_(bytes ? size : 0), owner_(std::move(bytes)) {}
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  static SharedBytes copy_of(std::string_view text) {
    return SharedBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size()}; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  // True when both refer to the same storage (used to prove that nothing copied a payload).
  bool same_storage(const SharedBytes& other) const { return owner_ == other.owner_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    auto x = a.span(), y = b.span();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const void> owner_;
};

}  // namespace velmora
