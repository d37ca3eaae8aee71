/*
 * Opens a media file with libavformat, finds its best audio stream and passes each of that
 * stream's packets through an AudioDecoder set up from the stream's parameters, forwarding every
 * chunk it emits; it returns true only if at least one chunk came out and no DecoderError was
 * thrown.
 */
#include "core/media/AudioFileDecoding.h"

#include "core/media/AudioDecoder.h"
#include "core/model/ManualClock.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace tolly {

bool decodeAudioFile(const std::filesystem::path& path,
                     const std::function<void(AudioChunk)>& onChunk) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return false;
  // A failed stream-info probe counts as no audio stream (-1), the same as av_find_best_stream
  // finding none.
  const int stream = avformat_find_stream_info(ctx, nullptr) >= 0
                         ? av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)
                         : -1;
  bool decoded = false;
  if (stream >= 0) {
    ManualClock clock;  // Chunk times do not matter for a file.
    AudioDecoder decoder(800, clock, [&](AudioChunk c) {
      decoded = true;
      onChunk(std::move(c));
    });
    AVPacket* packet = av_packet_alloc();
    try {
      decoder.configure(ctx->streams[stream]->codecpar);
      while (packet && av_read_frame(ctx, packet) >= 0) {
        if (packet->stream_index == stream) decoder.decode(packet);
        av_packet_unref(packet);
      }
    } catch (const DecoderError&) {
      // A codec that cannot be opened makes the whole file count as undecodable.
      decoded = false;
    }
    av_packet_free(&packet);
  }
  avformat_close_input(&ctx);
  return decoded;
}

}  // namespace tolly
