#include "Platform/HostInfo/HostInfo.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace platform {

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f(line) for each line of text.
template <class F>
void eachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// "VmRSS:\t  1234 kB" -> bytes
std::optional<std::uint64_t> kilobyteField(std::string_view value) {
  value = trim(value);
  std::uint64_t amount = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), amount);
  if (ec != std::errc() || end == value.data()) return std::nullopt;
  const std::string_view unit = trim(value.substr(static_cast<size_t>(end - value.data())));
  if (unit != "kB") return std::nullopt;
  return amount * 1024;
}

}  // namespace

std::optional<ProcessMemory> parseProcessStatus(std::string_view statusText) {
  std::optional<std::uint64_t> rss, hwm;
  eachLine(statusText, [&](std::string_view line) {
    if (line.rfind("VmRSS:", 0) == 0) rss = kilobyteField(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = kilobyteField(line.substr(6));
  });
  if (!rss || !hwm) return std::nullopt;
  return ProcessMemory{*rss, *hwm};
}

std::optional<ProcessMemory> processMemory(pid_t process) {
  auto text = readFile("/proc/" + std::to_string(process) + "/status");
  return text ? parseProcessStatus(*text) : std::nullopt;
}

std::optional<std::uint64_t> currentResidentMemoryBytes() {
  auto text = readFile("/proc/self/status");
  auto memory = text ? parseProcessStatus(*text) : std::nullopt;
  return memory ? std::optional(memory->residentBytes) : std::nullopt;
}

std::optional<std::uint64_t> peakResidentMemoryBytes() {
  auto text = readFile("/proc/self/status");
  auto memory = text ? parseProcessStatus(*text) : std::nullopt;
  return memory ? std::optional(memory->peakResidentBytes) : std::nullopt;
}

namespace {
// Calls f(key, value) for each "key : value" line of /proc/cpuinfo text whose value is not blank.
template <class F>
void eachCpuInfoEntry(std::string_view cpuinfoText, F&& f) {
  eachLine(cpuinfoText, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view value = trim(line.substr(colon + 1));
    if (!value.empty()) f(trim(line.substr(0, colon)), value);
  });
}
}  // namespace

std::optional<std::string> parseCpuModelName(std::string_view cpuinfoText) {
  std::optional<std::string> modelName, fallback;
  eachCpuInfoEntry(cpuinfoText, [&](std::string_view key, std::string_view value) {
    if (key == "model name" && !modelName) modelName = std::string(value);
    if ((key == "Hardware" || key == "Model") && !fallback) fallback = std::string(value);
  });
  return modelName ? modelName : fallback;
}

std::optional<std::string> parseCpuInfoField(std::string_view cpuinfoText, std::string_view key) {
  std::optional<std::string> found;
  eachCpuInfoEntry(cpuinfoText, [&](std::string_view k, std::string_view value) {
    if (k == key && !found) found = std::string(value);
  });
  return found;
}

int parsePhysicalCoreCount(std::string_view cpuinfoText) {
  std::set<std::pair<std::string, std::string>> cores;
  std::string package;
  eachCpuInfoEntry(cpuinfoText, [&](std::string_view key, std::string_view value) {
    if (key == "physical id") package = std::string(value);
    if (key == "core id") cores.emplace(package, std::string(value));
  });
  return static_cast<int>(cores.size());
}

std::optional<std::string> cpuModelName() {
  auto text = readFile("/proc/cpuinfo");
  return text ? parseCpuModelName(*text) : std::nullopt;
}

std::optional<std::string> cpuInfoField(std::string_view key) {
  auto text = readFile("/proc/cpuinfo");
  return text ? parseCpuInfoField(*text, key) : std::nullopt;
}

int physicalCoreCount() {
  auto text = readFile("/proc/cpuinfo");
  const int cores = text ? parsePhysicalCoreCount(*text) : 0;
  return cores > 0 ? cores : processorCount();
}

std::optional<std::string> hardwareModelName() {
  auto text = readFile("/sys/class/dmi/id/product_name");
  if (!text) return std::nullopt;
  const std::string_view name = trim(*text);
  return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

int activeProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int processorCount() {
  const long n = sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? static_cast<int>(n) : activeProcessorCount();
}

std::uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

OsRelease parseOsRelease(std::string_view text) {
  OsRelease out;
  eachLine(text, [&](std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = line.substr(0, eq);
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
        value.push_back(raw[++i]);
      } else {
        value.push_back(c);
      }
    }
    if (key == "NAME") out.name = value;
    else if (key == "VERSION") out.version = value;
    else if (key == "PRETTY_NAME") out.prettyName = value;
    else if (key == "ID") out.id = value;
    else if (key == "VERSION_ID") out.versionId = value;
  });
  return out;
}

std::optional<OsRelease> osRelease() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = readFile(path)) return parseOsRelease(*text);
  }
  return std::nullopt;
}

KernelInfo kernelInfo() {
  utsname names{};
  if (uname(&names) != 0) return {"Linux", "", ""};
  return {names.sysname, names.release, names.machine};
}

std::string machineArchitecture() { return kernelInfo().machine; }

std::string operatingSystemVersionString() {
  const KernelInfo kernel = kernelInfo();
  std::string name;
  if (auto release = osRelease()) {
    name = !release->prettyName.empty() ? release->prettyName
           : release->version.empty()   ? release->name
                                        : release->name + " " + release->version;
  }
  if (name.empty()) name = kernel.systemName;
  if (!kernel.release.empty()) name += " (kernel " + kernel.release + ")";
  return name;
}

std::string formatMemoryByteCount(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  static constexpr int kDecimals[] = {0, 1, 2, 2, 2};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", kDecimals[unit], value);
  std::string text = buffer;
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text + " " + kUnits[unit];
}

HostFacts currentHostFacts() {
  return HostFacts{operatingSystemVersionString(), machineArchitecture(), cpuModelName(),
                   activeProcessorCount(),          processorCount(),      physicalMemoryBytes()};
}

std::string formatHostSummary(const HostFacts& facts) {
  return facts.operatingSystem + ", arch=" + facts.architecture + ", chip=" + facts.chip.value_or("UnknownChip") +
         ", cores=" + std::to_string(facts.activeProcessors) + "/" + std::to_string(facts.processors) +
         ", mem=" + formatMemoryByteCount(facts.physicalMemoryBytes) + ", rosetta=false";
}

std::string hostSummary() { return formatHostSummary(currentHostFacts()); }

bool HostSummaryReporter::logOnce(const std::function<void(const std::string& line)>& write) {
  std::lock_guard lock(mutex_);
  if (didLog_) return false;
  didLog_ = true;
  write("Host environment: " + hostSummary());
  return true;
}

}  // namespace platform
