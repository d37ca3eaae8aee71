#pragma once

#include "core/model/AudioChunk.h"

#include <filesystem>
#include <functional>

namespace tolly {

// Feeds the best audio stream of a media file (anything FFmpeg reads) through
// the hub's own AudioDecoder, exactly as a camera's sound would be, handing
// every 800-sample 16 kHz chunk to `onChunk`. For benchmarks and tools that
// work on recordings. Returns false when the file has no decodable audio.
bool decodeAudioFile(const std::filesystem::path& path,
                     const std::function<void(AudioChunk)>& onChunk);

}  // namespace tolly
