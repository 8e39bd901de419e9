// The processing settings: the run's datastore URL and labels, as the
// enrichers and uploads of every collection task read them.
#pragma once

#include <memory>
#include <string>

#include "clusters/cluster.h"

namespace process {

struct ProcessingSettings {
  std::string DatastoreURL;
  clusters::Labels Labels;
};

// Records the settings. Safe while other threads read them: readers keep
// the values they took, whole, until they let go.
void RecordProcessingSettings(std::string datastore_url, clusters::Labels labels);

// The settings last recorded; empty values before the first recording.
std::shared_ptr<const ProcessingSettings> CurrentProcessingSettings();

}  // namespace process
