// A folder scan by pellan-scan (the default configuration: the walk, the cloud hash engine against
// the stand-in cloud, the decision engine) beside its peers on the same generated tree, in the
// same run, warm cache: `find -type f` (walk only) and `hashdeep -r -c md5` (walk plus MD5; skipped
// when it is not installed). Each is a child process, measured by its wall time, CPU time and peak
// memory; the ratios are to hashdeep (to find when hashdeep is missing). The tree holds one test
// file besides the generated ones, which the scan must report, and nothing else. A scan of that
// file alone is measured too (the cost of a start), and the tree's scan once more on a machine
// whose script-analysis library (JOL.dll) refuses to start: that engine scans every file again by
// itself, one file at a time, and the difference is its share. A small driver: each figure is
// one run.
//
//   folder_scan_bench [FILES [FOLDERS [BYTES]]]   (default 100001 files of a few bytes in 100 folders)
//
// e.g. 300001 1000 (many files), 200000 1 (one large folder), 200 1 10485760 (200 files of 10 MiB).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_support.h"

namespace bench = pellan3::bench;

int main(int argc, char** argv) {
  bench::TreeShape shape;
  if (argc > 1) shape.files = std::atol(argv[1]) - 1;  // the test file is the last one
  if (argc > 2) shape.folders = std::atol(argv[2]);
  if (argc > 3) shape.bytes = std::atol(argv[3]);
  const std::string program = bench::ScanProgram(PELLAN3_SCAN_PROGRAM);
  bench::ScratchFolder work("pellan3-walk");
  if (!work.ok()) return 2;
  const std::filesystem::path tree = work.path() / "tree";
  const std::filesystem::path alone = work.path() / "alone";
  std::printf("building %ld files of %ld bytes in %ld folders under %s\n", shape.files + 1, shape.bytes,
              shape.folders, tree.c_str());
  if (!bench::BuildTree(tree, shape)) return 2;
  for (const auto& folder : {tree, alone}) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "eicar.com", std::ios::binary) << bench::kTestFileText;
  }

  const std::filesystem::path machine = work.path() / "machine";
  const std::filesystem::path findings = work.path() / "findings.txt";
  // The first start lays the machine out; it is not measured.
  const std::filesystem::path noScriptMachine = work.path() / "machine-nojol";
  for (const auto& root : {machine, noScriptMachine}) {
    const bench::RunCost layout = bench::RunScan(program, root, alone, findings);
    if (!layout.ran) {
      std::fprintf(stderr, "pellan-scan could not lay out its machine (exit code %d)\n", layout.exitCode);
      return 2;
    }
  }
  // The stand-in JOL.dll's switch: it makes no engine object, so the script engine stays off.
  std::ofstream(noScriptMachine / "machine.ini", std::ios::app) << "\n[jol]\ncreate=0\n";
  bench::RunCommand("cat $(find " + bench::Quoted(tree) + " -type f) >/dev/null 2>&1 || true");  // warm cache

  const bench::RunCost find = bench::RunCommand("find " + bench::Quoted(tree) + " -type f");
  const bool haveHashdeep = bench::HaveProgram("hashdeep");
  bench::RunCost hashdeep;
  if (haveHashdeep) hashdeep = bench::RunCommand("hashdeep -r -c md5 " + bench::Quoted(tree));
  const bench::RunCost one = bench::RunScan(program, machine, alone, findings);
  const long oneFound = bench::LineCount(findings);
  const bench::RunCost scan = bench::RunScan(program, machine, tree, findings);
  const long found = bench::LineCount(findings);
  const bench::RunCost noScript = bench::RunScan(program, noScriptMachine, tree, findings);

  const bench::RunCost* peer = haveHashdeep ? &hashdeep : &find;
  bench::PrintHeader();
  bench::PrintRow("find -type f", find);
  if (haveHashdeep) {
    bench::PrintRow("hashdeep -r -c md5", hashdeep);
  } else {
    std::printf("%-28s %9s\n", "hashdeep -r -c md5", "not installed: ratios are to find");
  }
  bench::PrintRow("pellan-scan (tree)", scan, peer);
  bench::PrintRow("pellan-scan (no JOL.dll)", noScript, peer);
  bench::PrintRow("pellan-scan (one file)", one);
  const double megabytes = static_cast<double>(shape.files) * static_cast<double>(shape.bytes) / (1 << 20);
  if (scan.ran && scan.wall > 0) {
    std::printf("pellan-scan: %.0f files/s", (shape.files + 1) / scan.wall);
    if (megabytes >= 1) std::printf(", %.0f MiB/s", megabytes / scan.wall);
    if (haveHashdeep && megabytes >= 1 && hashdeep.wall > 0) std::printf(" (hashdeep %.0f MiB/s)", megabytes / hashdeep.wall);
    std::printf("; findings: %ld (expected 1), one-file run: %ld\n", found, oneFound);
  }
  return scan.ran && found == 1 && oneFound == 1 ? 0 : 1;
}
