// A hash table keyed by 16-byte flow identifiers, stored flat (open addressing, linear
// probing, backward-shift deletion) so that a look-up touches one slot instead of a
// chain of nodes: the filter looks up a flow for every data piece. The all-zero
// identifier marks an empty slot, so it is kept beside the slots. A plain container:
// the owner serialises access.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace vantry {

// The operating system's 16-byte identifier (UUID) of a flow.
using FlowID = std::array<std::uint8_t, 16>;

struct FlowIDHash {
  std::size_t operator()(const FlowID& id) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, id.data(), 8);
    std::memcpy(&low, id.data() + 8, 8);
    std::uint64_t h = (high ^ (low * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

// Identifier comparisons as two 8-byte loads: std::array's == compiles to a memcmp call,
// and the flow table compares identifiers on every data piece.
inline bool sameFlowID(const FlowID& a, const FlowID& b) noexcept {
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&a1, a.data() + 8, 8);
  std::memcpy(&b0, b.data(), 8);
  std::memcpy(&b1, b.data() + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

inline bool isZeroFlowID(const FlowID& id) noexcept {
  std::uint64_t high, low;
  std::memcpy(&high, id.data(), 8);
  std::memcpy(&low, id.data() + 8, 8);
  return (high | low) == 0;
}

template <class Value>
class FlowIDTable {
 public:
  // Aligned so that a slot of a 16-byte value never straddles two cache lines.
  struct alignas(32) Slot {
    FlowID key{};
    Value value{};
    bool used() const { return !isZeroFlowID(key); }
  };

  std::size_t size() const { return size_ + (zeroKey_ ? 1 : 0); }
  bool empty() const { return size() == 0; }

  // The value stored under `key`, or nullptr. The pointer stays valid until the next
  // insertion or erasure.
  Value* find(const FlowID& key) {
    if (isZeroFlowID(key)) return zeroKey_ ? &*zeroKey_ : nullptr;
    if (size_ == 0) return nullptr;
    // At most half full, the key is nearly always in its home slot or the next: both are
    // judged before any branch, so which of the two it is costs no mispredicted jump
    // while the slot is still being fetched. (The key cannot be in the next slot when
    // the home one is empty, so that case needs no check.)
    std::size_t i = home(key);
    Slot& first = slots_[i];
    Slot& second = slots_[(i + 1) & mask_];
    bool inFirst = sameFlowID(first.key, key);
    if (inFirst | sameFlowID(second.key, key)) return inFirst ? &first.value : &second.value;
    for (;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (!slot.used()) return nullptr;
      if (sameFlowID(slot.key, key)) return &slot.value;
    }
  }
  const Value* find(const FlowID& key) const { return const_cast<FlowIDTable*>(this)->find(key); }
  bool contains(const FlowID& key) const { return find(key) != nullptr; }

  // Stores `value` under `key`, replacing an earlier value; returns the stored value.
  Value& insertOrAssign(const FlowID& key, Value value) {
    if (isZeroFlowID(key)) return zeroKey_.emplace(std::move(value));
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (!slot.used()) {
        slot = Slot{key, std::move(value)};
        ++size_;
        return slot.value;
      }
      if (sameFlowID(slot.key, key)) {
        slot.value = std::move(value);
        return slot.value;
      }
    }
  }

  // Removes `key`; returns whether it was there.
  bool erase(const FlowID& key) {
    if (isZeroFlowID(key)) {
      bool had = zeroKey_.has_value();
      zeroKey_.reset();
      return had;
    }
    if (size_ == 0) return false;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      if (!slots_[i].used()) return false;
      if (sameFlowID(slots_[i].key, key)) {
        eraseAt(i);
        return true;
      }
    }
  }

  // Calls `visit(key, value)` for every entry and removes those for which it answers true.
  template <class Visit>
  void eraseIf(Visit visit) {
    // Backward shifting only moves entries into the hole being filled or into holes
    // further on, so re-checking the current slot after an erasure visits every entry
    // at least once (a wrapped-around entry may be visited twice, which is harmless).
    if (zeroKey_ && visit(FlowID{}, *zeroKey_)) zeroKey_.reset();
    for (std::size_t i = 0; i < slots_.size();) {
      Slot& slot = slots_[i];
      if (slot.used() && visit(slot.key, slot.value)) {
        eraseAt(i);
      } else {
        ++i;
      }
    }
  }

  template <class Visit>
  void forEach(Visit visit) const {
    if (zeroKey_) visit(FlowID{}, *zeroKey_);
    for (const Slot& slot : slots_) {
      if (slot.used()) visit(slot.key, slot.value);
    }
  }

  void clear() {
    for (Slot& slot : slots_) slot = Slot{};
    size_ = 0;
    zeroKey_.reset();
  }

 private:
  std::size_t home(const FlowID& key) const { return FlowIDHash{}(key) & mask_; }

  void eraseAt(std::size_t hole) {
    slots_[hole] = Slot{};
    --size_;
    // Pull back every following entry whose home lies cyclically at or before the hole,
    // so no probe sequence is broken.
    for (std::size_t i = (hole + 1) & mask_; slots_[i].used(); i = (i + 1) & mask_) {
      std::size_t want = home(slots_[i].key);
      if (((i - want) & mask_) >= ((i - hole) & mask_)) {
        slots_[hole] = std::move(slots_[i]);
        slots_[i] = Slot{};
        hole = i;
      }
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    std::size_t capacity = old.empty() ? 16 : old.size() * 2;
    slots_ = std::vector<Slot>(capacity);
    mask_ = capacity - 1;
    size_ = 0;
    for (Slot& slot : old) {
      if (slot.used()) insertOrAssign(slot.key, std::move(slot.value));
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;  // used slots
  std::optional<Value> zeroKey_;
};

}  // namespace vantry
