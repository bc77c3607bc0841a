#pragma once

// The bench's tables: medians of a few runs, one table per scenario, and the closing table of
// the targets with their ratios.

#include <string>
#include <utility>
#include <vector>

namespace bench {

double Median(std::vector<double> v);

struct Line {
  Line(std::string m, std::vector<double> r, int d = 2, std::string n = {})
      : measure(std::move(m)), runs(std::move(r)), decimals(d), note(std::move(n)) {}
  std::string measure;
  std::vector<double> runs;  // one value per run; the table shows their median
  int decimals;
  std::string note;
  double median() const { return Median(runs); }
};

void PrintTable(const std::string& title, const std::vector<Line>& lines);

std::string Verdict(bool met);

template <class Run, class Field>
std::vector<double> Column(const std::vector<Run>& runs, Field field) {
  std::vector<double> v;
  for (const Run& r : runs) v.push_back(static_cast<double>(field(r)));
  return v;
}

// a[i] / b[i] for each run i: both met the same load.
std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b);

// One line of the closing table: a target, its median ratio of the runs and the verdict.
struct Target {
  std::string what;
  std::vector<double> ratios;  // run by run
  bool atMost;                 // the ratio must not exceed the bound (else: reach it)
  double bound;
  double low = 0;  // with `atMost`: the ratio must also reach this (0: no lower bound)
};

void PrintTargets(const std::vector<Target>& targets);

}  // namespace bench
