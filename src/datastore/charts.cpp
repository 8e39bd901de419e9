/*
 * Builds HTML figures holding SVG by appending formatted text to one string, with all coordinates
 * worked out in whole pixels. Both chart functions first scan every series for the largest value,
 * which sets the scale, then fix the height, then draw labels and marks. They share the palette,
 * the label shortening and the legend, so a series has the same colour in its marks and its legend
 * entry. Nothing is kept between calls.
 */
#include "datastore/charts.h"

#include <algorithm>

#include <fmt/format.h>

namespace datastore {

namespace {

constexpr std::string_view kColors[] = {"#3366cc", "#dc8a1e", "#2e9e5b", "#9b4dca",
                                        "#d6456a", "#1b9aaa", "#7a6a53", "#888888"};

// Colours repeat after the eighth series: index 8 gets the colour of index 0.
std::string_view Color(std::size_t s) {
  return kColors[s % std::size(kColors)];
}

// Counts bytes, not characters. A label of 50 bytes keeps its first 18 and last 20 around an
// ellipsis, so both the start and the distinguishing end stay readable.
std::string Shortened(const std::string& label) {
  if (label.size() <= 40) return label;
  return label.substr(0, 18) + "\u2026" + label.substr(label.size() - 20);
}

// Draws one row of swatches and names from x rightwards; y is the text baseline, and each swatch
// starts 9 above it to line up with the letters.
std::string Legend(const std::vector<Series>& series, int x, int y) {
  std::string out;
  for (std::size_t s = 0; s < series.size(); ++s) {
    out += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"10\" height=\"10\" fill=\"{}\"/><text x=\"{}\" "
        "y=\"{}\">{}</text>\n",
        x, y - 9, Color(s), x + 14, y, EscapeHTML(Shortened(series[s].name)));
    // Advances by an estimated text width, 7 per byte plus 20 for swatch and gap: a name of 10
    // bytes moves x by 90. The cap matters because a shortened name is 41 bytes long, the ellipsis
    // taking three.
    x += 20 + 7 * static_cast<int>(std::min<std::size_t>(Shortened(series[s].name).size(), 40));
  }
  return out;
}

}  // namespace

// Works byte by byte, which leaves UTF-8 intact since the five escaped characters are ASCII. Both
// quote characters are replaced, so the result fits in attributes quoted either way. Text that is
// already escaped gets escaped again.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string BarChart(std::string_view id, std::string_view title,
                     const std::vector<std::string>& labels, const std::vector<Series>& series) {
  constexpr int kLabelWidth = 260, kBarArea = 420, kBar = 14, kGap = 6, kTop = 8;
  // Starts at 1 so that charts with no values, or only zeros, do not divide by zero below.
  std::size_t max = 1;
  for (const auto& s : series)
    for (auto v : s.values) max = std::max(max, v);
  // Two series give rows of 2 * 14 + 6 = 34; with three labels the height is 8 + 34 * 3 + 24 =
  // 134, the 24 being room for the legend. No labels still reserve one row, for the "no data"
  // text.
  const int per_row = static_cast<int>(series.size()) * kBar + kGap;
  const int height = kTop + per_row * static_cast<int>(std::max<std::size_t>(labels.size(), 1)) +
                     (series.size() > 1 ? 24 : 4);
  std::string out = fmt::format(
      "<figure id=\"{}\"><figcaption>{}</figcaption>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" role=\"img\" "
      "aria-label=\"{}\">\n",
      id, EscapeHTML(title), kLabelWidth + kBarArea + 80, height, EscapeHTML(title));
  if (labels.empty()) out += "<text x=\"0\" y=\"20\" class=\"none\">no data</text>\n";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const int y = kTop + per_row * static_cast<int>(i);
    out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n", kLabelWidth - 6,
                       y + kBar - 3, EscapeHTML(Shortened(labels[i])));
    for (std::size_t s = 0; s < series.size(); ++s) {
      // Indexed by label, so each series must hold at least as many values as there are labels.
      const std::size_t v = series[s].values[i];
      // Scaled in floating point, so a large count cannot overflow when multiplied: 5 of a maximum
      // of 20 gives 105 of the 420 pixels. Where the width rounds down to 0, the drawing below
      // uses 1, so the bar stays visible.
      const int w = static_cast<int>(static_cast<double>(v) * kBarArea / static_cast<double>(max));
      const int by = y + static_cast<int>(s) * kBar;
      out += fmt::format(
          "<g class=\"bar\" data-series=\"{}\" data-label=\"{}\" data-value=\"{}\"><rect x=\"{}\" "
          "y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\"/><text x=\"{}\" "
          "y=\"{}\">{}</text></g>\n",
          EscapeHTML(series[s].name), EscapeHTML(labels[i]), v, kLabelWidth, by, std::max(w, 1),
          kBar - 2, Color(s), kLabelWidth + std::max(w, 1) + 4, by + kBar - 3, v);
    }
  }
  if (series.size() > 1) out += Legend(series, kLabelWidth, height - 8);
  out += "</svg></figure>\n";
  return out;
}

std::string LineChart(std::string_view id, std::string_view title,
                      const std::vector<std::string>& labels, const std::vector<Series>& series) {
  constexpr int kLeft = 56, kRight = 16, kTop = 12, kPlotHeight = 150, kWidth = 560;
  const int plot_width = kWidth - kLeft - kRight;
  // Also serves as the flag for drawing the legend at the end; a single series needs none because
  // the caption names the chart.
  const int legend = series.size() > 1 ? 22 : 0;
  const int height = kTop + kPlotHeight + 26 + legend;
  std::size_t max = 1;
  for (const auto& s : series)
    for (auto v : s.values) max = std::max(max, v);
  std::string out = fmt::format(
      "<figure id=\"{}\"><figcaption>{}</figcaption>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" role=\"img\" "
      "aria-label=\"{}\">\n",
      id, EscapeHTML(title), kWidth, height, EscapeHTML(title));
  const int bottom = kTop + kPlotHeight;
  out += fmt::format(
      "<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" class=\"axis\"/><line x1=\"{0}\" "
      "y1=\"{2}\" x2=\"{3}\" y2=\"{2}\" class=\"axis\"/>\n<text x=\"{4}\" y=\"{5}\" "
      "text-anchor=\"end\">{6}</text><text x=\"{4}\" y=\"{2}\" text-anchor=\"end\">0</text>\n",
      kLeft, kTop, bottom, kLeft + plot_width, kLeft - 4, kTop + 4, max);
  if (labels.empty()) {
    out += fmt::format("<text x=\"{}\" y=\"{}\" class=\"none\">no data</text>\n", kLeft + 8,
                       kTop + 20);
  } else {
    out += fmt::format("<text x=\"{}\" y=\"{}\">{}</text>\n", kLeft, bottom + 16,
                       EscapeHTML(labels.front()));
    // Only the first and last labels are written on the axis; a single label would otherwise be
    // printed twice.
    if (labels.size() > 1)
      out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n",
                         kLeft + plot_width, bottom + 16, EscapeHTML(labels.back()));
  }
  // Spreads the points evenly over the 488 pixel plot: three labels land on 56, 300 and 544. A
  // single label sits in the middle, which also avoids dividing by zero.
  auto x_of = [&](std::size_t i) {
    if (labels.size() < 2) return kLeft + plot_width / 2;
    return kLeft + static_cast<int>(static_cast<double>(i) * plot_width /
                                    static_cast<double>(labels.size() - 1));
  };
  // SVG y grows downwards, so values are subtracted from the bottom: 0 gives 162 and the maximum
  // gives 12, the top of the plot.
  auto y_of = [&](std::size_t v) {
    return bottom -
           static_cast<int>(static_cast<double>(v) * kPlotHeight / static_cast<double>(max));
  };
  for (std::size_t s = 0; s < series.size(); ++s) {
    std::string points;
    for (std::size_t i = 0; i < series[s].values.size(); ++i)
      points += fmt::format("{}{},{}", i ? " " : "", x_of(i), y_of(series[s].values[i]));
    out += fmt::format(
        "<g class=\"line\" data-series=\"{}\"><polyline points=\"{}\" fill=\"none\" "
        "stroke=\"{}\" stroke-width=\"2\"/>\n",
        EscapeHTML(series[s].name), points, Color(s));
    // Circles come after the polyline so that they are painted over it. They also make a series of
    // one value visible, as a line through one point draws nothing.
    for (std::size_t i = 0; i < series[s].values.size(); ++i) {
      const std::size_t v = series[s].values[i];
      out += fmt::format(
          "<circle class=\"point\" data-series=\"{0}\" data-index=\"{1}\" data-label=\"{2}\" "
          "data-value=\"{3}\" cx=\"{4}\" cy=\"{5}\" r=\"3\" fill=\"{6}\"><title>{0}, {2}: "
          "{3}</title></circle>\n",
          EscapeHTML(series[s].name), i, EscapeHTML(labels[i]), v, x_of(i), y_of(v), Color(s));
    }
    out += "</g>\n";
  }
  if (legend) out += Legend(series, kLeft, height - 6);
  out += "</svg></figure>\n";
  return out;
}

}  // namespace datastore
