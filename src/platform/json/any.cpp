/*
 * Holds a JSON object as a vector of members sorted by key, so lookups are binary searches.
 * NormalizeObject sets that order when an Any is built from an Object, and Find and Set depend on
 * it. Code that edits the vector through as_object() must keep it sorted, with one member per key.
 */
#include "platform/json/any.h"

#include <algorithm>

namespace platform::json {

namespace {

auto FindMember(Any::Object& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Any::Member& m, std::string_view k) { return m.key < k; });
}

}  // namespace

void NormalizeObject(Any::Object& members) {
  if (members.size() < 2) return;
  std::stable_sort(members.begin(), members.end(),
                   [](const Any::Member& a, const Any::Member& b) { return a.key < b.key; });
  // Of equal keys the last one in source order stays, as in a map filled in order.
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Equal keys are neighbours after the stable sort: of a=1, a=2, b=3 the first is skipped and
    // a=2, b=3 remain.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

Any::Any(Object o) {
  NormalizeObject(o);
  v_ = std::move(o);
}

const Any* Any::Find(std::string_view key) const {
  return const_cast<Any*>(this)->Find(key);
}

Any* Any::Find(std::string_view key) {
  if (!is_object()) return nullptr;
  Object& members = as_object();
  auto it = FindMember(members, key);
  return it != members.end() && it->key == key ? &it->value : nullptr;
}

Any& Any::Set(std::string_view key, Any value) {
  Object& members = as_object();
  auto it = FindMember(members, key);
  if (it != members.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  // The returned reference lasts until the members next move.
  return members.insert(it, Member{std::string(key), std::move(value)})->value;
}

bool Any::operator==(const Any& other) const {
  return v_ == other.v_;
}

}  // namespace platform::json
