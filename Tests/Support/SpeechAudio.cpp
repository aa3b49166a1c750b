#include "Tests/Support/SpeechAudio.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>

#include "Tests/Support/PulseServer.hpp"

namespace testsupport {

void speakToWav(const std::string& text, const std::filesystem::path& wav) {
  ChildProcess espeak = ChildProcess::spawn({"espeak-ng", "-w", wav.string(), text});
  const auto status = espeak.wait(30.0);
  if (!status || *status != 0 || !std::filesystem::exists(wav)) throw std::runtime_error("espeak-ng failed");
}

void speakVoiceToWav(const std::string& text, bool low, int sampleRate, const std::filesystem::path& wav) {
  const std::filesystem::path raw = wav.string() + ".espeak.wav";
  ChildProcess espeak = ChildProcess::spawn({"espeak-ng", "-v", low ? "en+m3" : "en+f4", "-p", low ? "5" : "95", "-s",
                                             "150", "-w", raw.string(), text});
  auto status = espeak.wait(30.0);
  if (!status || *status != 0) throw std::runtime_error("espeak-ng failed");
  ChildProcess sox = ChildProcess::spawn({"sox", "-v", "0.8", raw.string(), "-r", std::to_string(sampleRate), wav.string()});
  status = sox.wait(30.0);
  std::filesystem::remove(raw);
  if (!status || *status != 0 || !std::filesystem::exists(wav)) throw std::runtime_error("sox failed");
}

namespace {
void put32(std::ofstream& f, std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); }
void put16(std::ofstream& f, std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); }
}  // namespace

void writeWav16(const std::filesystem::path& wav, std::span<const float> interleaved, int sampleRate, int channels) {
  std::ofstream f(wav, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + wav.string());
  const auto dataBytes = static_cast<std::uint32_t>(interleaved.size() * 2);
  f.write("RIFF", 4);
  put32(f, 36 + dataBytes);
  f.write("WAVEfmt ", 8);
  put32(f, 16);
  put16(f, 1);
  put16(f, static_cast<std::uint16_t>(channels));
  put32(f, static_cast<std::uint32_t>(sampleRate));
  put32(f, static_cast<std::uint32_t>(sampleRate * channels * 2));
  put16(f, static_cast<std::uint16_t>(channels * 2));
  put16(f, 16);
  f.write("data", 4);
  put32(f, dataBytes);
  for (float x : interleaved) {
    const auto s = static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
    put16(f, static_cast<std::uint16_t>(s));
  }
}

std::vector<float> tone(double frequencyHz, double seconds, int sampleRate, int channels, double amplitude,
                        double leadSeconds) {
  const auto lead = static_cast<std::size_t>(leadSeconds * sampleRate);
  const auto n = static_cast<std::size_t>(seconds * sampleRate);
  std::vector<float> out((lead + n) * channels, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequencyHz * i / sampleRate));
    for (int c = 0; c < channels; ++c) out[(lead + i) * channels + c] = v;
  }
  return out;
}

std::vector<float> WavAudio::mono() const {
  if (channels <= 1) return samples;
  std::vector<float> out(samples.size() / channels);
  for (std::size_t i = 0; i < out.size(); ++i) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) sum += samples[i * channels + c];
    out[i] = sum / channels;
  }
  return out;
}

WavAudio readWav16(const std::filesystem::path& wav) {
  std::ifstream f(wav, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + wav.string());
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0) throw std::runtime_error("not a WAV file");
  WavAudio out;
  std::uint16_t channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::memcpy(&channels, bytes.data() + 22, 2);
  std::memcpy(&rate, bytes.data() + 24, 4);
  std::memcpy(&bits, bytes.data() + 34, 2);
  if (bits != 16) throw std::runtime_error("not 16-bit PCM");
  // espeak-ng and our writer both put "data" at offset 36.
  std::size_t dataStart = 44;
  for (std::size_t p = 12; p + 8 <= bytes.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + p + 4, 4);
    if (std::memcmp(bytes.data() + p, "data", 4) == 0) {
      dataStart = p + 8;
      break;
    }
    p += 8 + size;
  }
  out.sampleRate = static_cast<int>(rate);
  out.channels = channels;
  const std::size_t n = (bytes.size() - dataStart) / 2;
  out.samples.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::int16_t s;
    std::memcpy(&s, bytes.data() + dataStart + 2 * i, 2);
    out.samples[i] = s / 32768.0f;
  }
  return out;
}

double rms(std::span<const float> mono, std::size_t begin, std::size_t end) {
  end = std::min(end, mono.size());
  if (begin >= end) return 0.0;
  double sum = 0;
  for (std::size_t i = begin; i < end; ++i) sum += double(mono[i]) * mono[i];
  return std::sqrt(sum / double(end - begin));
}

double tonePower(std::span<const float> mono, int sampleRate, double frequencyHz) {
  if (mono.empty()) return 0.0;
  const double w = 2 * std::numbers::pi * frequencyHz / sampleRate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float x : mono) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  const double n = double(mono.size());
  return power / (n * n);
}

std::optional<std::size_t> onset(std::span<const float> mono, float threshold) {
  for (std::size_t i = 0; i < mono.size(); ++i)
    if (std::fabs(mono[i]) > threshold) return i;
  return std::nullopt;
}

}  // namespace testsupport
