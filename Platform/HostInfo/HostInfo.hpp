#pragma once
// Facts about the machine and about a process, from /proc, /etc/os-release, uname and sysconf.
// Every call reads afresh; nothing is cached, and all functions may run on any thread at once.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct ProcessMemory {
  std::uint64_t residentBytes = 0;      // VmRSS
  std::uint64_t peakResidentBytes = 0;  // VmHWM
};

// From /proc/<pid>/status; nullopt when the process is gone or the fields are missing.
std::optional<ProcessMemory> processMemory(pid_t process);
// The calling process's figures.
std::optional<std::uint64_t> currentResidentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();
// Reads VmRSS and VmHWM (in kB) out of the text of a /proc/<pid>/status file.
std::optional<ProcessMemory> parseProcessStatus(std::string_view statusText);

// The "model name" of the first processor in /proc/cpuinfo (or "Hardware"/"Model" where the
// architecture has no model name).
std::optional<std::string> cpuModelName();
std::optional<std::string> parseCpuModelName(std::string_view cpuinfoText);
// The first non-blank value of `key` ("vendor_id", "cpu family", ...) in /proc/cpuinfo.
std::optional<std::string> cpuInfoField(std::string_view key);
std::optional<std::string> parseCpuInfoField(std::string_view cpuinfoText, std::string_view key);
// Physical cores: the distinct ("physical id", "core id") pairs of /proc/cpuinfo, else (when the
// file names none) processorCount().
int physicalCoreCount();
int parsePhysicalCoreCount(std::string_view cpuinfoText);  // 0 when the text names no core
// The machine's model (DMI product name), e.g. "ThinkPad X1 Carbon Gen 9"; nullopt when the
// firmware gives none.
std::optional<std::string> hardwareModelName();

int activeProcessorCount();  // processors online now
int processorCount();        // processors configured
std::uint64_t physicalMemoryBytes();

struct OsRelease {
  std::string name;        // NAME, e.g. "Debian GNU/Linux"
  std::string version;     // VERSION, e.g. "12 (bookworm)"
  std::string prettyName;  // PRETTY_NAME, e.g. "Debian GNU/Linux 12 (bookworm)"
  std::string id;          // ID, e.g. "debian"
  std::string versionId;   // VERSION_ID, e.g. "12"
};
// /etc/os-release, else /usr/lib/os-release; nullopt when neither can be read.
std::optional<OsRelease> osRelease();
// Shell-style KEY=value lines; quotes and backslash escapes are undone.
OsRelease parseOsRelease(std::string_view text);

struct KernelInfo {
  std::string systemName;  // "Linux"
  std::string release;     // "6.1.0-18-amd64"
  std::string machine;     // "x86_64"
};
KernelInfo kernelInfo();
std::string machineArchitecture();  // uname's machine, e.g. "x86_64"
// The distribution's pretty name with the kernel release: "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)".
std::string operatingSystemVersionString();

// Binary (1024-based) memory size as people read it: "16 GB", "15.54 GB", "512 MB", "980 KB".
std::string formatMemoryByteCount(std::uint64_t bytes);

struct HostFacts {
  std::string operatingSystem;      // operatingSystemVersionString()
  std::string architecture;         // machineArchitecture()
  std::optional<std::string> chip;  // cpuModelName()
  int activeProcessors = 0;
  int processors = 0;
  std::uint64_t physicalMemoryBytes = 0;
};
HostFacts currentHostFacts();

// "<os>, arch=<arch>, chip=<chip or UnknownChip>, cores=<active>/<total>, mem=<size>, rosetta=false".
// Binary translation does not exist here, so the last field is always false; it stays so that
// the line has the same fields everywhere.
std::string formatHostSummary(const HostFacts& facts);
std::string hostSummary();

// Writes "Host environment: <summary>" through the first caller's writer; every later call, from
// any thread, writes nothing. Returns whether this call wrote.
class HostSummaryReporter {
 public:
  bool logOnce(const std::function<void(const std::string& line)>& write);

 private:
  std::mutex mutex_;
  bool didLog_ = false;
};

}  // namespace platform
