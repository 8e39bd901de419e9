// Folding the errors of independent items into one.
#pragma once

#include <optional>
#include <span>

#include "platform/result.h"

namespace utils {

// None when no entry holds an error; else one error whose text is the texts
// of the errors, in list order, joined by line feeds, and whose parts() are
// those errors.
platform::Status NewCombinedError(std::span<const std::optional<platform::Error>> errors);
// The same over results: the failed ones count, the successful ones are
// passed over.
platform::Status NewCombinedError(std::span<const platform::Status> results);

}  // namespace utils
