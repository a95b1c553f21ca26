// The cost of depth: pellan-scan on trees of the same files (default 10,000 in 100 folders) whose
// folders lie 1, 16, 64 and 256 levels deep, beside `hashdeep -r -c md5` on each tree (skipped when
// it is not installed), in the same run, warm cache. A walk whose cost grows with the entries and
// not with their depth keeps every depth's scan within a small factor of the shallowest one. Each
// tree holds one test file, which the scan must report. A small driver: each figure is one run.
//
//   deep_walk_bench [FILES [DEPTH...]]   (default 10000 and depths 1 16 64 256)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench = pellan3::bench;

int main(int argc, char** argv) {
  bench::TreeShape shape;
  shape.files = argc > 1 ? std::atol(argv[1]) : 10000;
  std::vector<long> depths;
  for (int i = 2; i < argc; ++i) depths.push_back(std::atol(argv[i]));
  if (depths.empty()) depths = {1, 16, 64, 256};
  const std::string program = bench::ScanProgram(PELLAN3_SCAN_PROGRAM);
  bench::ScratchFolder work("pellan3-deep");
  if (!work.ok()) return 2;
  const std::filesystem::path machine = work.path() / "machine";
  const std::filesystem::path findings = work.path() / "findings.txt";
  const bool haveHashdeep = bench::HaveProgram("hashdeep");

  int failures = 0;
  bench::RunCost shallowest;
  bench::PrintHeader();
  for (long depth : depths) {
    shape.depth = depth;
    const std::filesystem::path tree = work.path() / ("depth" + std::to_string(depth));
    if (!bench::BuildTree(tree, shape)) {
      std::fprintf(stderr, "cannot build %ld levels\n", depth);
      return 2;
    }
    std::ofstream(tree / "eicar.com", std::ios::binary) << bench::kTestFileText;
    bench::RunCommand("cat $(find " + bench::Quoted(tree) + " -type f) >/dev/null 2>&1 || true");  // warm cache
    bench::RunCost hashdeep;
    if (haveHashdeep) hashdeep = bench::RunCommand("hashdeep -r -c md5 " + bench::Quoted(tree));
    bench::RunScan(program, machine, tree, findings);  // lays the machine out on the first tree
    const bench::RunCost scan = bench::RunScan(program, machine, tree, findings);
    if (!scan.ran || bench::LineCount(findings) != 1) ++failures;
    if (!shallowest.ran) shallowest = scan;
    const std::string level = "depth " + std::to_string(depth);
    if (haveHashdeep) bench::PrintRow("hashdeep, " + level, hashdeep);
    bench::PrintRow("pellan-scan, " + level + " (/hashdeep)", scan, haveHashdeep ? &hashdeep : nullptr);
    bench::PrintRow("pellan-scan, " + level + " (/first)", scan, &shallowest);
    std::error_code ignored;
    std::filesystem::remove_all(tree, ignored);
  }
  if (!haveHashdeep) std::printf("hashdeep is not installed: no peer rows\n");
  return failures == 0 ? 0 : 1;
}
