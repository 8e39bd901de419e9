// Member tables: a plain struct is described once as a list of (key, member,
// kind, left-out-when-empty) rows, and the one generic decoder (reader.h) and
// the one generic encoder (writer.h) walk that list.
//
//   struct Ref { std::string Kind; std::string Name; };
//   inline constexpr json::Field kRefFields[] = {
//       json::Member<Ref, &Ref::Kind>("kind"), json::Member<Ref, &Ref::Name>("name")};
//   inline constexpr json::ObjectType kRefType{"Ref", kRefFields};
//   constexpr const json::ObjectType& JsonType(std::type_identity<Ref>) { return kRefType; }
//
// A member of struct type T, or of type std::optional<std::vector<T>>, finds
// T's table through JsonType(std::type_identity<T>), looked up in T's namespace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/any.h"

namespace platform::json {

enum class Kind : std::uint8_t {
  kText,        // std::string
  kInt64,       // std::int64_t
  kInt32,       // std::int32_t
  kBool,        // bool
  kObject,      // a described struct
  kObjectList,  // std::optional<std::vector<described struct>>; nullopt is absent
  kAny,         // Any
  kAnyList,     // std::optional<std::vector<Any>>; nullopt is absent
};

struct ObjectType;

// Type-erased access to a std::optional<std::vector<T>> member.
struct ListOps {
  bool (*present)(const void* list);
  std::size_t (*size)(const void* list);
  const void* (*at)(const void* list, std::size_t i);
  // Makes the list present (empty when it was absent) and sized `n`; new
  // elements are empty, existing ones keep their content.
  void* (*resize_at)(void* list, std::size_t n, std::size_t i);
  void (*truncate)(void* list, std::size_t n);
  void (*make_absent)(void* list);
};

struct Field {
  std::string_view key;
  Kind kind = Kind::kText;
  bool omit_empty = false;
  void* (*at)(void* object) = nullptr;  // the member inside its object
  const ObjectType* type = nullptr;     // kObject, kObjectList: the element table
  const ListOps* list = nullptr;        // kObjectList, kAnyList

  void* member(void* object) const { return at(object); }
  const void* member(const void* object) const { return at(const_cast<void*>(object)); }
};

struct ObjectType {
  std::string_view name;
  std::span<const Field> fields;
};

enum class Omit : bool { kNever = false, kWhenEmpty = true };

namespace internal {

template <class Owner, auto M>
void* MemberAt(void* object) {
  return &(static_cast<Owner*>(object)->*M);
}

template <class T>
struct IsOptionalVector : std::false_type {};
template <class T>
struct IsOptionalVector<std::optional<std::vector<T>>> : std::true_type {
  using Element = T;
};

template <class T>
struct ListOpsFor {
  using L = std::optional<std::vector<T>>;
  static bool Present(const void* l) { return static_cast<const L*>(l)->has_value(); }
  static std::size_t Size(const void* l) {
    const L& list = *static_cast<const L*>(l);
    return list ? list->size() : 0;
  }
  static const void* At(const void* l, std::size_t i) { return &(**static_cast<const L*>(l))[i]; }
  static void* ResizeAt(void* l, std::size_t n, std::size_t i) {
    L& list = *static_cast<L*>(l);
    if (!list) list.emplace();
    if (list->size() < n) list->resize(n);
    return &(*list)[i];
  }
  static void Truncate(void* l, std::size_t n) {
    L& list = *static_cast<L*>(l);
    if (!list) {
      list.emplace();
    } else if (list->size() > n) {
      list->resize(n);
    }
  }
  static void MakeAbsent(void* l) { static_cast<L*>(l)->reset(); }
  static constexpr ListOps kOps{&Present, &Size, &At, &ResizeAt, &Truncate, &MakeAbsent};
};

}  // namespace internal

// One row of a member table: `M` is a pointer to a member of `Owner` (or of
// one of its bases), `key` its JSON key.
template <class Owner, auto M>
constexpr Field Member(std::string_view key, Omit omit = Omit::kNever) {
  using T = std::remove_cvref_t<decltype(std::declval<Owner&>().*M)>;
  Field f;
  f.key = key;
  f.omit_empty = omit == Omit::kWhenEmpty;
  f.at = &internal::MemberAt<Owner, M>;
  if constexpr (std::is_same_v<T, std::string>) {
    f.kind = Kind::kText;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    f.kind = Kind::kInt64;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    f.kind = Kind::kInt32;
  } else if constexpr (std::is_same_v<T, bool>) {
    f.kind = Kind::kBool;
  } else if constexpr (std::is_same_v<T, Any>) {
    f.kind = Kind::kAny;
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<Any>>>) {
    f.kind = Kind::kAnyList;
    f.list = &internal::ListOpsFor<Any>::kOps;
  } else if constexpr (internal::IsOptionalVector<T>::value) {
    using E = typename internal::IsOptionalVector<T>::Element;
    f.kind = Kind::kObjectList;
    f.type = &JsonType(std::type_identity<E>{});
    f.list = &internal::ListOpsFor<E>::kOps;
  } else {
    static_assert(std::is_class_v<T>, "unsupported member type");
    f.kind = Kind::kObject;
    f.type = &JsonType(std::type_identity<T>{});
  }
  return f;
}

// Joins rows written in several pieces (shared rows first, then a type's own).
template <std::size_t N, std::size_t M>
constexpr std::array<Field, N + M> Concat(const std::array<Field, N>& a,
                                          const std::array<Field, M>& b) {
  std::array<Field, N + M> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = a[i];
  for (std::size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}

}  // namespace platform::json
