// TrackedMap: a std::map keyed by task ID that knows whether it changed, so
// that saving the worker state can tell cheaply that a map of a hundred
// thousand entries is as it was last written. Callers use it as a std::map
// and keep no books. A non-const call that reaches one entry (operator[],
// at, find, erase, insert_or_assign, emplace) keeps a copy of that entry as
// it was; changes() then compares only those entries, so a step that looks
// a task up through a non-const reference and changes nothing costs one
// copy, not a rewrite of every task. A call that could reach any entry
// (begin, clear, assignment) counts as a change without comparing. Changes
// made through an iterator from find reach the found entry only; walk with
// begin() to change many. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace velmora::daemon {

template <typename V, bool (*Same)(const V&, const V&)>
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
  // Assigning is a change whatever the other map held.
  TrackedMap& operator=(const TrackedMap& o) { return *this = o.map_; }
  TrackedMap& operator=(TrackedMap&& o) { return *this = std::move(o.map_); }
  TrackedMap& operator=(Map m) {
    whole_ = true;
    map_ = std::move(m);
    return *this;
  }

  // A count that grows by one each time it finds the map changed since the
  // last call: two readings are equal when nothing changed between them.
  // Costs a comparison per entry reached through a non-const call since.
  uint64_t changes() {
    bool changed = whole_;
    for (auto it = before_.begin(); !changed && it != before_.end(); ++it) {
      auto now = map_.find(it->first);
      const bool had = it->second.has_value(), has = now != map_.end();
      changed = had != has || (had && !Same(*it->second, now->second));
    }
    before_.clear();
    whole_ = false;
    if (changed) ++changes_;
    return changes_;
  }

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

  V& operator[](const std::string& k) { return Touch(k)[k]; }
  V& at(const std::string& k) { return Touch(k).at(k); }
  iterator find(const std::string& k) { return Touch(k).find(k); }
  iterator begin() {
    whole_ = true;
    return map_.begin();
  }
  // An end iterator reaches no entry.
  iterator end() { return map_.end(); }
  size_t erase(const std::string& k) { return Touch(k).erase(k); }
  iterator erase(iterator it) { return Touch(it->first).erase(it); }
  void clear() {
    whole_ = true;
    map_.clear();
  }
  template <typename M>
  std::pair<iterator, bool> insert_or_assign(const std::string& k, M&& v) {
    return Touch(k).insert_or_assign(k, std::forward<M>(v));
  }
  template <typename... Args>
  std::pair<iterator, bool> emplace(const std::string& k, Args&&... args) {
    return Touch(k).emplace(k, std::forward<Args>(args)...);
  }

 private:
  // Keeps k's entry as it is before the first call since changes() that
  // may change it.
  Map& Touch(const std::string& k) {
    if (!whole_ && !before_.contains(k)) {
      auto it = map_.find(k);
      before_.emplace(k, it == map_.end() ? std::nullopt : std::optional<V>(it->second));
    }
    return map_;
  }

  Map map_;
  std::map<std::string, std::optional<V>> before_;
  bool whole_ = false;
  uint64_t changes_ = 0;
};

}  // namespace velmora::daemon
