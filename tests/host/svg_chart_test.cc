// The SVG chart read back by an XML parser (expat): well-formed, self-contained, the series,
// axes and legend where a reader looks for them, and points where the axes say they belong.
#include "host/svg_chart.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "host/series_table.h"

namespace tarnix::host {
namespace {

struct Element {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::string text;
  std::vector<std::string> classes_above;  // the class attributes of the enclosing elements
};

struct Document {
  bool ok = false;
  std::string error;
  std::vector<Element> elements;
};

// Every element in document order, with its attributes and its own text.
Document Parse(const std::string& xml) {
  struct State {
    Document doc;
    std::vector<size_t> open;
  } st;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* ud, const XML_Char* name, const XML_Char** atts) {
        auto* s = static_cast<State*>(ud);
        Element e;
        e.name = name;
        for (int i = 0; atts[i] != nullptr; i += 2) e.attrs[atts[i]] = atts[i + 1];
        for (size_t i : s->open) {
          auto it = s->doc.elements[i].attrs.find("class");
          if (it != s->doc.elements[i].attrs.end()) e.classes_above.push_back(it->second);
        }
        s->open.push_back(s->doc.elements.size());
        s->doc.elements.push_back(std::move(e));
      },
      [](void* ud, const XML_Char*) { static_cast<State*>(ud)->open.pop_back(); });
  XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* text, int len) {
    auto* s = static_cast<State*>(ud);
    if (!s->open.empty()) s->doc.elements[s->open.back()].text.append(text, len);
  });
  st.doc.ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  if (!st.doc.ok) st.doc.error = XML_ErrorString(XML_GetErrorCode(p));
  XML_ParserFree(p);
  return std::move(st.doc);
}

bool Within(const Element& e, const std::string& cls) {
  for (const auto& c : e.classes_above) {
    if (c == cls) return true;
  }
  return false;
}

std::vector<const Element*> ByClass(const Document& d, const std::string& cls) {
  std::vector<const Element*> out;
  for (const auto& e : d.elements) {
    auto it = e.attrs.find("class");
    if (it != e.attrs.end() && it->second == cls) out.push_back(&e);
  }
  return out;
}

double Attr(const Element& e, const std::string& name) {
  return std::strtod(e.attrs.at(name).c_str(), nullptr);
}

// The segments of a path's "d": each M starts one, L continues it; (x, y) pairs.
std::vector<std::vector<std::pair<double, double>>> Segments(const std::string& d) {
  std::vector<std::vector<std::pair<double, double>>> out;
  const char* p = d.c_str();
  while (*p != '\0') {
    char cmd = *p++;
    char* end;
    double x = std::strtod(p, &end);
    double y = std::strtod(end, &end);
    p = end;
    while (*p == ' ') p++;
    if (cmd == 'M') out.emplace_back();
    out.back().emplace_back(x, y);
  }
  return out;
}

// A linear map from data to pixels, read off two ticks of an axis (their data-value and
// position), so that the test does not depend on the layout's margins.
struct AxisMap {
  double v0, p0, v1, p1;
  double operator()(double v) const { return p0 + (v - v0) / (v1 - v0) * (p1 - p0); }
};

AxisMap ReadAxis(const Document& d, const std::string& axis, const std::string& coord) {
  std::vector<std::pair<double, double>> ticks;  // value, position
  for (const auto& e : d.elements) {
    if (e.name != "line" || !Within(e, "tick") || !Within(e, axis)) continue;
    // The tick group is the element before its line.
    const Element* group = &e - 1;
    ticks.emplace_back(std::strtod(group->attrs.at("data-value").c_str(), nullptr), Attr(e, coord));
  }
  EXPECT_GE(ticks.size(), 2u) << axis;
  if (ticks.size() < 2) return {0, 0, 1, 1};
  return {ticks.front().first, ticks.front().second, ticks.back().first, ticks.back().second};
}

constexpr double kT0 = 1714564800000;  // 2024-05-01T12:00:00Z
constexpr double kMin = 60000;
const double kNaN = std::nan("");

TEST(HostSVGChart, SeriesAxesLegendAndPointPositions) {
  std::vector<ChartSeries> series = {
      {"rate {code=\"200\"}", {{kT0, 10}, {kT0 + kMin, 12.5}, {kT0 + 2 * kMin, 30}}},
      // A gap as a value that is not finite, and one by missing samples (5 and 6 minutes).
      {"errors <5xx> & more",
       {{kT0, 1},
        {kT0 + kMin, kNaN},
        {kT0 + 2 * kMin, 2},
        {kT0 + 3 * kMin, 3},
        {kT0 + 4 * kMin, 4},
        {kT0 + 7 * kMin, 1},
        {kT0 + 8 * kMin, 0.5}}},
      {"lone", {{kT0 + 5 * kMin, 20}}},
  };
  SVGChartOptions options;
  options.title = "sum by (code) (rate(x[5m])) < 1 & \"q\"";
  std::string svg = SVGChart(series, options);
  Document d = Parse(svg);
  ASSERT_TRUE(d.ok) << d.error << "\n" << svg;

  // Self-contained: no scripts, no foreign objects, no links to anything outside.
  for (const auto& e : d.elements) {
    EXPECT_NE(e.name, "script");
    EXPECT_NE(e.name, "foreignObject");
    EXPECT_NE(e.name, "image");
    EXPECT_NE(e.name, "style");
    for (const auto& [k, v] : e.attrs) {
      EXPECT_EQ(k.find("href"), std::string::npos) << k;
      EXPECT_EQ(k.rfind("on", 0), std::string::npos) << k;  // event handlers
      EXPECT_EQ(v.find("url("), std::string::npos) << v;
    }
  }
  ASSERT_EQ(d.elements.front().name, "svg");
  EXPECT_EQ(d.elements.front().attrs.at("xmlns"), "http://www.w3.org/2000/svg");
  ASSERT_EQ(ByClass(d, "title").size(), 1u);
  EXPECT_EQ(ByClass(d, "title")[0]->text, options.title);

  // One path per series, named by display name, each in a colour of its own.
  std::vector<const Element*> paths = ByClass(d, "series");
  ASSERT_EQ(paths.size(), 3u);
  std::vector<std::string> legend;
  for (const auto& e : d.elements) {
    if (e.name == "text" && Within(e, "legend")) legend.push_back(e.text);
  }
  EXPECT_EQ(legend, (std::vector<std::string>{series[0].name, series[1].name, series[2].name}));
  for (size_t i = 0; i < paths.size(); i++) {
    EXPECT_EQ(paths[i]->attrs.at("data-name"), series[i].name);
    for (size_t j = 0; j < i; j++) {
      EXPECT_NE(paths[i]->attrs.at("stroke"), paths[j]->attrs.at("stroke"));
    }
  }

  // Axes: value ticks cover the values on round numbers; time ticks are labelled HH:MM.
  std::vector<double> values;
  std::vector<std::string> times;
  for (const auto& e : d.elements) {
    if (e.name != "text" || !Within(e, "tick")) continue;
    if (Within(e, "axis y")) values.push_back(std::strtod(e.text.c_str(), nullptr));
    if (Within(e, "axis x")) times.push_back(e.text);
  }
  ASSERT_GE(values.size(), 3u);
  EXPECT_LE(values.front(), 0.5);
  EXPECT_GE(values.back(), 30);
  EXPECT_EQ(times.front(), "12:00");
  EXPECT_EQ(times.back(), "12:08");

  // Points where the axes put them: the data-value of the ticks against their positions.
  AxisMap x = ReadAxis(d, "axis x", "x1");
  AxisMap y = ReadAxis(d, "axis y", "y1");
  auto segs0 = Segments(paths[0]->attrs.at("d"));
  ASSERT_EQ(segs0.size(), 1u);
  ASSERT_EQ(segs0[0].size(), 3u);
  EXPECT_NEAR(segs0[0][1].first, x(kT0 + kMin), 0.02);
  EXPECT_NEAR(segs0[0][1].second, y(12.5), 0.02);
  EXPECT_NEAR(segs0[0][2].first, x(kT0 + 2 * kMin), 0.02);
  EXPECT_NEAR(segs0[0][2].second, y(30), 0.02);
  // The largest value sits at or below the plot's top edge, the first time on its left edge.
  const Element* plot = ByClass(d, "plot").at(0);
  EXPECT_GE(segs0[0][2].second, Attr(*plot, "y") - 0.01);
  EXPECT_NEAR(segs0[0][0].first, Attr(*plot, "x"), 0.02);

  // The second series breaks at the NaN and at the missing samples: three segments, the first
  // a single point (drawn as a dot, since a path of one point shows nothing).
  auto segs1 = Segments(paths[1]->attrs.at("d"));
  ASSERT_EQ(segs1.size(), 3u);
  EXPECT_EQ(segs1[0].size(), 1u);
  EXPECT_EQ(segs1[1].size(), 3u);
  EXPECT_EQ(segs1[2].size(), 2u);
  EXPECT_NEAR(segs1[2][0].first, x(kT0 + 7 * kMin), 0.02);
  EXPECT_NEAR(segs1[2][1].second, y(0.5), 0.02);
  size_t dots = 0;
  for (const auto& e : d.elements) dots += e.name == "circle" ? 1 : 0;
  EXPECT_EQ(dots, 2u);  // the lone first point of series 2, and series 3
}

TEST(HostSVGChart, NothingToDraw) {
  for (const auto& series :
       {std::vector<ChartSeries>{}, std::vector<ChartSeries>{{"only gaps", {{kT0, kNaN}}}}}) {
    Document d = Parse(SVGChart(series, {}));
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(ByClass(d, "note").size(), 1u);
    EXPECT_EQ(ByClass(d, "note")[0]->text, "no points to chart");
    EXPECT_EQ(ByClass(d, "series").size(), series.size());
  }
}

TEST(HostSeriesTable, SideBySideWithMissingCells) {
  std::vector<ChartSeries> series = {
      {"a", {{kT0, 1}, {kT0 + kMin, 2.25}, {kT0 + 2 * kMin, 1234567}}},
      {"longer name", {{kT0 + kMin, kNaN}, {kT0 + 3 * kMin, -0.5}}},
  };
  EXPECT_EQ(SeriesTable(series, 3),
            "Time                 |           a | longer name\n"
            "---------------------+-------------+------------\n"
            "2024-05-01T12:00:00Z |           1 |           -\n"
            "2024-05-01T12:01:00Z |        2.25 |         NaN\n"
            "2024-05-01T12:02:00Z | 1.23457e+06 |           -\n"
            "... 1 more rows\n");
  EXPECT_EQ(SeriesTable({}, 3), "(no series)\n");
}

}  // namespace
}  // namespace tarnix::host
