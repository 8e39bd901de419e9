// The report's charts as inline SVG: no script, every text escaped. Each bar
// and each point carries its series, label and value as data attributes, so
// a test reads the figures off the page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace datastore {

struct Series {
  std::string name;
  std::vector<std::size_t> values;  // one per label
};

// Horizontal bars, one group per label, one bar per series.
std::string BarChart(std::string_view id, std::string_view title,
                     const std::vector<std::string>& labels, const std::vector<Series>& series);

// Lines over labels (points in time, oldest first), one per series.
std::string LineChart(std::string_view id, std::string_view title,
                      const std::vector<std::string>& labels, const std::vector<Series>& series);

// Text for HTML content and attribute values.
std::string EscapeHTML(std::string_view text);

}  // namespace datastore
