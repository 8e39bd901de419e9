#include "process/settings.h"

#include <mutex>

namespace process {

namespace {

std::mutex& SettingsMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const ProcessingSettings>& Settings() {
  static std::shared_ptr<const ProcessingSettings> settings =
      std::make_shared<const ProcessingSettings>();
  return settings;
}

}  // namespace

void RecordProcessingSettings(std::string datastore_url, clusters::Labels labels) {
  auto next = std::make_shared<const ProcessingSettings>(
      ProcessingSettings{std::move(datastore_url), std::move(labels)});
  std::lock_guard lock(SettingsMutex());
  Settings().swap(next);
  // The previous settings are released outside the lock, by `next`, once
  // their last reader lets go.
}

std::shared_ptr<const ProcessingSettings> CurrentProcessingSettings() {
  std::lock_guard lock(SettingsMutex());
  return Settings();
}

}  // namespace process
