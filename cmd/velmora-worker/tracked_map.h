// TrackedMap: a std::map keyed by task ID that counts the calls that could
// change it, so that saving the worker state can tell in constant time that
// a map of a hundred thousand entries is as it was last written. Every
// non-const call counts, reads through a non-const reference included: a
// false "changed" costs one extra write, never a lost change. Code that only
// reads should go through a const reference (or view()). Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace velmora::daemon {

template <typename V>
class TrackedMap {
 public:
  using Map = std::map<std::string, V>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;
  using value_type = typename Map::value_type;

  TrackedMap() = default;
  TrackedMap(Map m) : map_(std::move(m)) {}
  TrackedMap(const TrackedMap&) = default;
  TrackedMap(TrackedMap&&) = default;
  // Assigning is a change whatever the other map counted.
  TrackedMap& operator=(const TrackedMap& o) { return *this = o.map_; }
  TrackedMap& operator=(TrackedMap&& o) { return *this = std::move(o.map_); }
  TrackedMap& operator=(Map m) {
    ++changes_;
    map_ = std::move(m);
    return *this;
  }

  // Counts every call below that could have changed the map.
  uint64_t changes() const { return changes_; }

  const Map& view() const { return map_; }
  operator const Map&() const { return map_; }

  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  size_t count(const std::string& k) const { return map_.count(k); }
  bool contains(const std::string& k) const { return map_.contains(k); }
  const V& at(const std::string& k) const { return map_.at(k); }
  const_iterator find(const std::string& k) const { return map_.find(k); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }

  V& operator[](const std::string& k) { return touch()[k]; }
  V& at(const std::string& k) { return touch().at(k); }
  iterator find(const std::string& k) { return touch().find(k); }
  iterator begin() { return touch().begin(); }
  iterator end() { return touch().end(); }
  size_t erase(const std::string& k) { return touch().erase(k); }
  iterator erase(const_iterator it) { return touch().erase(it); }
  void clear() { touch().clear(); }
  template <typename M>
  std::pair<iterator, bool> insert_or_assign(const std::string& k, M&& v) {
    return touch().insert_or_assign(k, std::forward<M>(v));
  }
  template <typename... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return touch().emplace(std::forward<Args>(args)...);
  }

 private:
  Map& touch() {
    ++changes_;
    return map_;
  }
  Map map_;
  uint64_t changes_ = 0;
};

}  // namespace velmora::daemon
