// AMF0 decoding of arbitrary bytes: every value of a body, and a body read as a command.
#include "rtmp_server/wire/amf0.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  try {
    auto values = velmora::rtmp::decode_all(bytes);
    // Decoded values must encode again.
    std::vector<std::uint8_t> out;
    for (auto& v : values) velmora::rtmp::encode(out, v);
  } catch (const velmora::rtmp::Amf0Error&) {
  }
  try {
    velmora::rtmp::decode_command(bytes);
  } catch (const velmora::rtmp::Amf0Error&) {
  }
  return 0;
}
