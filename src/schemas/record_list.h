// The twenty record types with their C++ types, and the list that holds the
// records of one type as a processor decodes, enriches and encodes them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/json/bind.h"
#include "schemas/registry.h"
#include "schemas/schemas.h"

namespace schemas {

class RecordList;

namespace internal {
struct Storage;
}

// A row of the registry with what the generic decoder and encoder need.
struct RecordType : RecordKind {
  const platform::json::ObjectType* json;
  std::unique_ptr<internal::Storage> (*make_storage)();
};

// All twenty, in the order of the datastore's table list.
std::span<const RecordType> RecordTypes();
// By type name ("Namespace", "Pod", "CsiDriver", "Cluster", ...); nullptr if unknown.
const RecordType* FindRecordType(std::string_view name);
// By the resource the records are built from; nullptr if none.
const RecordType* FindRecordTypeByResource(std::string_view group, std::string_view version,
                                           std::string_view resource);
// By the base name of the tool's result file that holds its objects; nullptr
// if none.
const RecordType* FindRecordTypeByResultFile(std::string_view base_name);
// The type of the record struct T.
template <class T>
const RecordType& RecordTypeOf() {
  for (const RecordType& t : RecordTypes()) {
    if (t.json == &JsonType(std::type_identity<T>{})) return t;
  }
  __builtin_unreachable();
}

namespace internal {

struct Storage {
  virtual ~Storage() = default;
  virtual std::size_t size() const = 0;
  virtual Schema* at(std::size_t i) = 0;
  virtual const void* object_at(std::size_t i) const = 0;
  virtual void* Add() = 0;
  virtual void AddNull() = 0;
  virtual void clear() = 0;
};

template <class T>
struct TypedStorage final : Storage {
  std::vector<std::optional<T>> items;

  std::size_t size() const override { return items.size(); }
  Schema* at(std::size_t i) override { return items[i] ? &*items[i] : nullptr; }
  const void* object_at(std::size_t i) const override { return items[i] ? &*items[i] : nullptr; }
  void* Add() override { return &items.emplace_back(std::in_place).value(); }
  void AddNull() override { items.emplace_back(); }
  void clear() override { items.clear(); }
};

}  // namespace internal

// The records of one type, in source order. An element may be absent (a null
// in the source array): at() gives nullptr for it and it is written as null.
// A default-constructed list holds no list at all.
class RecordList {
 public:
  RecordList() = default;
  explicit RecordList(const RecordType& type) : type_(&type), storage_(type.make_storage()) {}

  // Nullptr when this holds no list.
  const RecordType* type() const { return type_; }
  bool holds_list() const { return storage_ != nullptr; }
  std::size_t size() const { return storage_ ? storage_->size() : 0; }
  // The record as a Schema; nullptr for an absent element.
  Schema* at(std::size_t i) { return storage_->at(i); }
  // The record for the generic encoder; nullptr for an absent element.
  const void* object_at(std::size_t i) const { return storage_->object_at(i); }

  // The records as their own type; nullptr when the list is of another type.
  template <class T>
  std::vector<std::optional<T>>* As() {
    auto* typed = dynamic_cast<internal::TypedStorage<T>*>(storage_.get());
    return typed ? &typed->items : nullptr;
  }

  // For decoders: appends a new empty record and returns it, or an absent one.
  void* Add() { return storage_->Add(); }
  void AddNull() { storage_->AddNull(); }
  void clear() {
    if (storage_) storage_->clear();
  }

 private:
  const RecordType* type_ = nullptr;
  std::unique_ptr<internal::Storage> storage_;
};

}  // namespace schemas
