#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "MachTaskSelfWrapper/MachTaskSelfWrapper.h"
#include "Platform/HostInfo/HostInfo.hpp"

namespace platform {
namespace {

TEST(HostInfo, ReadsMemoryFiguresFromProcessStatus) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<ProcessMemory> expected;
  };
  const Case cases[] = {
      {"both", "Name:\tx\nVmHWM:\t    2048 kB\nVmRSS:\t    1024 kB\nThreads:\t1\n", ProcessMemory{1024 * 1024, 2048 * 1024}},
      {"no peak", "VmRSS:\t 1024 kB\n", std::nullopt},
      {"unexpected unit", "VmRSS:\t 1024 MB\nVmHWM:\t 2048 kB\n", std::nullopt},
      {"kernel thread", "Name:\tkthreadd\nState:\tS\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parseProcessStatus(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->residentBytes, c.expected->residentBytes);
      EXPECT_EQ(got->peakResidentBytes, c.expected->peakResidentBytes);
    }
  }
}

TEST(HostInfo, OwnProcessMemoryTracksTouchedPages) {
  const auto current = currentResidentMemoryBytes();
  const auto peakBefore = peakResidentMemoryBytes();
  ASSERT_TRUE(current && peakBefore);
  EXPECT_LE(*current, *peakBefore);

  constexpr size_t kSize = 64 << 20;
  auto block = std::make_unique<char[]>(kSize);
  std::memset(block.get(), 1, kSize);
  const auto during = processMemory(get_current_task_port());
  ASSERT_TRUE(during.has_value());
  EXPECT_GE(during->peakResidentBytes, *current + kSize / 2);
  EXPECT_GE(during->residentBytes, *current + kSize / 2);
  EXPECT_EQ(block[kSize - 1], 1);
  EXPECT_EQ(processMemory(-1), std::nullopt);
}

TEST(HostInfo, ParsesCpuModelAndOsRelease) {
  struct CpuCase {
    const char* text;
    std::optional<std::string> model;
  };
  const CpuCase cpus[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n\nprocessor\t: 1\n"
       "model name\t: Other\n",
       "Intel(R) Xeon(R) CPU @ 2.20GHz"},
      {"processor\t: 0\nBogoMIPS\t: 48.00\n\nHardware\t: BCM2835\nModel\t: Raspberry Pi 4\n", "BCM2835"},
      {"processor\t: 0\nmodel name\t: \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const CpuCase& c : cpus) EXPECT_EQ(parseCpuModelName(c.text), c.model) << c.text;
  // Two packages of two cores with two threads each; the first processor's vendor and family.
  std::string twoSockets;
  for (int p = 0; p < 8; ++p)
    twoSockets += "processor\t: " + std::to_string(p) + "\nvendor_id\t: " + (p == 0 ? "AuthenticAMD" : "Other") +
                  "\ncpu family\t: 25\nphysical id\t: " + std::to_string(p / 4) + "\ncore id\t\t: " +
                  std::to_string(p % 2) + "\n\n";
  EXPECT_EQ(parseCpuInfoField(twoSockets, "vendor_id"), "AuthenticAMD");
  EXPECT_EQ(parseCpuInfoField(twoSockets, "cpu family"), "25");
  EXPECT_EQ(parseCpuInfoField(twoSockets, "microcode"), std::nullopt);
  EXPECT_EQ(parsePhysicalCoreCount(twoSockets), 4);
  EXPECT_EQ(parsePhysicalCoreCount("processor\t: 0\nBogoMIPS\t: 48.00\n"), 0);
  EXPECT_GE(physicalCoreCount(), 1);
  EXPECT_LE(physicalCoreCount(), processorCount());

  const OsRelease release = parseOsRelease(
      "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION='12 (bookworm)'\n"
      "PRETTY_NAME=\"Debian \\\"GNU\\\"/Linux 12\"\nID=debian\nBROKEN LINE\n");
  EXPECT_EQ(release.name, "Debian GNU/Linux");
  EXPECT_EQ(release.versionId, "12");
  EXPECT_EQ(release.version, "12 (bookworm)");
  EXPECT_EQ(release.prettyName, "Debian \"GNU\"/Linux 12");
  EXPECT_EQ(release.id, "debian");
}

// Processors count once per physical core they share; where a processor's core is not known, the
// processors themselves count.
TEST(HostInfo, CountsTheUsableCoresOfAnAffinityMask) {
  // Eight processors: four cores of two hardware threads each (processor p on core p % 4), the
  // last two cores in a second package with the same core numbers as the first two.
  const auto machine = [](int processor) -> std::optional<std::pair<int, int>> {
    if (processor == 7) return std::nullopt;
    return std::pair{processor % 4 / 2, processor % 2};
  };
  struct Case {
    std::vector<int> processors;
    int cores;
  };
  const Case cases[] = {
      {{0, 4}, 1},           // both threads of one core
      {{0, 1}, 2},           // two cores
      {{0, 2}, 2},           // core 0 of each package
      {{0, 1, 2, 3, 4, 5, 6}, 4},
      {{0}, 1},
      {{}, 1},               // never 0
      {{0, 4, 7}, 3},        // a topology not known: every processor counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.processors));
    EXPECT_EQ(countUsableCores(c.processors, machine), c.cores);
  }

  // The calling thread's own mask counts, not the machine's processors.
  int one = 0, all = 0;
  std::thread([&] {
    all = usableCoreCount();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) {
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        break;
      }
    if (sched_setaffinity(0, sizeof set, &set) == 0) one = usableCoreCount();
  }).join();
  EXPECT_EQ(one, 1);
  EXPECT_GE(all, 1);
  EXPECT_LE(all, processorCount());
}

TEST(HostInfo, SummaryLine) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case sizes[] = {
      {16ull << 30, "16 GB"},      {16685465600ull, "15.54 GB"}, {512ull << 20, "512 MB"},
      {1536ull << 10, "1.5 MB"},   {2048, "2 KB"},               {1000, "1000 bytes"},
      {3ull << 40, "3 TB"},
  };
  for (const Case& c : sizes) EXPECT_EQ(formatMemoryByteCount(c.bytes), c.text) << c.bytes;

  HostFacts facts{"Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)", "x86_64", "AMD EPYC 7B13", 6, 8, 16ull << 30};
  EXPECT_EQ(formatHostSummary(facts),
            "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0), arch=x86_64, chip=AMD EPYC 7B13, cores=6/8, mem=16 GB, "
            "rosetta=false");
  facts.chip.reset();
  EXPECT_NE(formatHostSummary(facts).find(", chip=UnknownChip, "), std::string::npos);

  // The live line has every field, with real values.
  const HostFacts live = currentHostFacts();
  EXPECT_GE(live.activeProcessors, 1);
  EXPECT_LE(live.activeProcessors, live.processors);
  EXPECT_GT(live.physicalMemoryBytes, 0u);
  EXPECT_FALSE(live.architecture.empty());
  EXPECT_TRUE(std::regex_match(hostSummary(), std::regex(R"(.+, arch=\S+, chip=.+, cores=\d+/\d+, mem=[\d.]+ [KMGTP]?B(ytes)?, rosetta=false)")))
      << hostSummary();
}

TEST(HostInfo, ReporterWritesTheLineExactlyOnce) {
  HostSummaryReporter reporter;
  std::atomic<int> lines{0};
  std::atomic<int> writers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (reporter.logOnce([&](const std::string& line) {
            if (line.rfind("Host environment: ", 0) == 0) ++lines;
          }))
        ++writers;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(lines.load(), 1);
  EXPECT_EQ(writers.load(), 1);
  EXPECT_FALSE(reporter.logOnce([&](const std::string&) { ++lines; }));
  EXPECT_EQ(lines.load(), 1);
}

}  // namespace
}  // namespace platform
