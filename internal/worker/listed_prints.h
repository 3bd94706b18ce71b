// ListedPrints: what the last reading of the coordinator's task list saw,
// as a fingerprint of each listed task's text under a hash of its ID, and
// whether the task was leased to this worker. One flat table, so that a
// quiet pass over a list of a hundred thousand tasks costs one probe per
// task rather than a decode and a comparison with the cache. Which prints
// hold is the reader's to know (intake.cpp); a hash of the ID that collides
// costs a decode, never a wrong answer, since the print covers the ID too.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace velmora::daemon {

// A 64-bit fingerprint of text at sixteen bytes per multiply, in the manner
// of wyhash: for telling a text from the one read before, not for standing
// up to an adversary (the coordinator decides the tasks anyway).
inline uint64_t Fingerprint(std::string_view s) {
  constexpr uint64_t k0 = 0xa0761d6478bd642f, k1 = 0xe7037ed1a0b428db, k2 = 0x8ebc6af09c88c6e3,
                     k3 = 0x589965cc75374cc3;
  auto mum = [](uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  };
  auto read = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  const char* p = s.data();
  size_t n = s.size();
  uint64_t seed = k0 ^ n, lane1 = seed, lane2 = seed;
  for (; n > 48; p += 48, n -= 48) {
    seed = mum(read(p) ^ k1, read(p + 8) ^ seed);
    lane1 = mum(read(p + 16) ^ k2, read(p + 24) ^ lane1);
    lane2 = mum(read(p + 32) ^ k3, read(p + 40) ^ lane2);
  }
  seed ^= lane1 ^ lane2;
  for (; n > 16; p += 16, n -= 16) seed = mum(read(p) ^ k1, read(p + 8) ^ seed);
  char last[16] = {};
  if (n > 0) std::memcpy(last, p, n);
  return mum(k1 ^ s.size(), mum(read(last) ^ k1, read(last + 8) ^ seed));
}

class ListedPrints {
 public:
  struct Entry {
    uint64_t id = 0;  // Fingerprint of the ID; 0 marks a free slot
    uint64_t print = 0;
    bool mine = false;
  };

  static uint64_t IDKey(std::string_view id) {
    const uint64_t h = Fingerprint(id);
    return h == 0 ? 1 : h;
  }

  // Starts fetching key's slot from memory (the table outgrows the caches).
  void Prefetch(uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[key & mask()]);
  }

  // The entry under key, or nullptr.
  const Entry* Find(uint64_t key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = key & mask();; i = (i + 1) & mask()) {
      const Entry& e = slots_[i];
      if (e.id == key) return &e;
      if (e.id == 0) return nullptr;
    }
  }

  void Put(uint64_t key, uint64_t print, bool mine) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    for (size_t i = key & mask();; i = (i + 1) & mask()) {
      Entry& e = slots_[i];
      if (e.id == 0) ++used_;
      if (e.id == 0 || e.id == key) {
        e = {key, print, mine};
        return;
      }
    }
  }

  void Clear() {
    slots_.clear();
    used_ = 0;
  }
  size_t size() const { return used_; }

 private:
  size_t mask() const { return slots_.size() - 1; }
  void Grow() {
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Entry{});
    used_ = 0;
    for (const Entry& e : old) {
      if (e.id != 0) Put(e.id, e.print, e.mine);
    }
  }

  std::vector<Entry> slots_;
  size_t used_ = 0;
};

}  // namespace velmora::daemon
