/*
 * Turns a JSON array of records into a compact request body in one streaming pass. MakeBatch loops
 * over the source: the reader decodes a piece through ListSink into a RecordList, the enricher
 * changes it in place, and the writer appends it to the body. The list is cleared and reused for
 * each piece, so decoded records never pile up.
 */
#include "process/records.h"

#include <algorithm>

#include <vector>

#include "platform/json/writer.h"

namespace process {

namespace {

// Lets the reader put elements straight into the record list without knowing their type. Nulls are
// added as well, so records keep their positions.
class ListSink final : public platform::json::ElementSink {
 public:
  explicit ListSink(schemas::RecordList& list) : list_(list) {}
  void* Add() override { return list_.Add(); }
  void AddNull() override { list_.AddNull(); }

 private:
  schemas::RecordList& list_;
};

}  // namespace

platform::Result<Batch> MakeBatch(const schemas::RecordType& type, std::string_view content,
                                  const clusters::Cluster& cluster, const Enricher& enrich,
                                  std::size_t window) {
  platform::json::ArrayReader reader(content, window);
  schemas::RecordList list(type);
  ListSink sink(list);
  Batch batch;
  // The writer appends to batch.body through this reference. For 1,000 bytes of content the
  // reservation below is 1,002 bytes; from 256 MiB on it stays at that size and the string grows
  // as needed.
  std::string& body = batch.body;
  // Address space only: pages count once they are written. Capped, so that a
  // huge input fails on its content rather than on this reservation.
  body.reserve(std::min<std::size_t>(content.size() + 2, std::size_t{256} << 20));
  platform::json::Writer writer(body);
  writer.BeginArray();
  std::vector<platform::Status> failures;
  for (;;) {
    list.clear();
    auto decoded = reader.Next(*type.json, sink);
    // Returns at once, so a decode failure takes the place of any enricher failures gathered from
    // earlier pieces.
    if (!decoded) {
      return platform::Fail(
          platform::Error(fmt::format("unable to decode the list of {} records: {}", type.name,
                                      decoded.error().message()))
              .AddContext());
    }
    // A piece without elements marks the end. An empty source array stops here on the first pass
    // and comes out as "[]".
    if (*decoded == 0) break;
    if (auto enriched = enrich(list, cluster); !enriched) {
      failures.push_back(std::move(enriched));
      continue;
    }
    if (!failures.empty()) continue;  // the body is dropped anyway
    for (std::size_t i = 0; i < list.size(); ++i) {
      const void* record = list.object_at(i);
      if (record != nullptr) {
        writer.Object(*type.json, record);
      } else {
        writer.Null();
      }
    }
    batch.records += static_cast<std::int64_t>(list.size());
  }
  // Checked first because error() may only be taken from a status that holds one.
  if (!failures.empty()) return platform::Fail(platform::Combine(failures).error());
  writer.EndArray();
  return batch;
}

platform::Result<std::string> MakeRequestBody(const schemas::RecordType& type,
                                              std::string_view content,
                                              const clusters::Cluster& cluster,
                                              const Enricher& enrich, std::size_t window) {
  auto batch = MakeBatch(type, content, cluster, enrich, window);
  if (!batch) return std::unexpected(std::move(batch.error()));
  return std::move(batch->body);
}

}  // namespace process
