/*
 * Reduces repeated runs to medians and prints them as tables on stdout. PrintTable shows each
 * line's runs beside their median. For the closing table, PrintTargets takes the median of ratios,
 * such as those Ratios forms run by run, and holds it against the target's bounds.
 */
#include "bench/table.h"

#include <algorithm>
#include <cstdio>

namespace bench {

// Takes a copy, so sorting leaves the caller's run order alone. {3, 1, 2} gives 2, {1, 2, 3, 4}
// gives 2.5, and no values give 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void PrintTable(const std::string& title, const std::vector<Line>& lines) {
  std::printf("\n%s\n", title.c_str());
  std::printf("| %-48s | %12s | %-30s | %s\n", "measure", "median", "runs", "target / note");
  std::printf("|%s|%s|%s|%s\n", std::string(50, '-').c_str(), std::string(14, '-').c_str(),
              std::string(32, '-').c_str(), std::string(14, '-').c_str());
  for (const Line& l : lines) {
    std::string runs;
    char buf[64];
    for (double v : l.runs) {
      std::snprintf(buf, sizeof buf, "%s%.*f", runs.empty() ? "" : " ", l.decimals, v);
      runs += buf;
    }
    std::printf("| %-48s | %12.*f | %-30s | %s\n", l.measure.c_str(), l.decimals, l.median(),
                runs.c_str(), l.note.c_str());
  }
  std::fflush(stdout);
}

std::string Verdict(bool met) { return met ? "met" : "NOT met"; }
// Pairs run i with run i and drops the unpaired tail of the longer list. {2, 9, 4} over {1, 3, 4}
// gives 2, 3, 1 with median 2, while dividing the medians would give 1.33.
std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> v;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) v.push_back(a[i] / b[i]);
  return v;
}

void PrintTargets(const std::vector<Target>& targets) {
  std::printf(
      "\nTargets (ratio: median of the run-by-run ratios; each pair of runs met the same load)\n");
  std::printf("| %-56s | %8s | %-34s | %s\n", "target", "ratio", "runs", "verdict");
  std::printf("|%s|%s|%s|%s\n", std::string(58, '-').c_str(), std::string(10, '-').c_str(),
              std::string(36, '-').c_str(), std::string(9, '-').c_str());
  for (const Target& t : targets) {
    std::string runs, verdict = "not measured";
    char buf[32];
    for (double v : t.ratios) {
      std::snprintf(buf, sizeof buf, "%s%.3f", runs.empty() ? "" : " ", v);
      runs += buf;
    }
    const double ratio = Median(t.ratios);
    // Median gives 0 for no ratios, which could pass an atMost target, so an empty list keeps "not
    // measured".
    if (!t.ratios.empty()) {
      // With atMost, bound 1.1 and low 0.9, a ratio of 1.0 is met and 0.8 is not.
      verdict = Verdict(t.atMost ? ratio <= t.bound && ratio >= t.low : ratio >= t.bound);
    }
    std::snprintf(buf, sizeof buf, "%.3f", ratio);
    std::printf("| %-56s | %8s | %-34s | %s\n", t.what.c_str(), t.ratios.empty() ? "-" : buf,
                runs.c_str(), verdict.c_str());
  }
  std::fflush(stdout);
}

}  // namespace bench
