#include "core/media/AudioDecoder.h"
#include "core/model/ManualClock.h"
#include "support/TempFolder.h"
#include "support/TestData.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tolly {
namespace {

const std::filesystem::path kCry = test::testDataPath(
    "cry/hungry-02c3b725-26e4-4a2c-9336-04ddc58836d9-1430726196216-1.7-m-04-hu.wav");

// Feeds every audio packet of a media file through a decoder.
class FileDecoding {
public:
  explicit FileDecoding(const std::filesystem::path& path) {
    if (avformat_open_input(&ctx_, path.c_str(), nullptr, nullptr) < 0) return;
    avformat_find_stream_info(ctx_, nullptr);
    stream_ = av_find_best_stream(ctx_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  }
  ~FileDecoding() { avformat_close_input(&ctx_); }
  bool ok() const { return ctx_ && stream_ >= 0; }
  const AVCodecParameters* parameters() const { return ctx_->streams[stream_]->codecpar; }

  // Decodes every packet; returns the error texts met.
  std::vector<std::string> run(AudioDecoder& decoder) {
    std::vector<std::string> errors;
    AVPacket* p = av_packet_alloc();
    while (av_read_frame(ctx_, p) >= 0) {
      if (p->stream_index == stream_) {
        auto r = decoder.decode(p);
        if (auto* e = std::get_if<AudioDecoder::Error>(&r)) errors.push_back(e->message);
      }
      av_packet_unref(p);
    }
    av_packet_free(&p);
    return errors;
  }

private:
  AVFormatContext* ctx_ = nullptr;
  int stream_ = -1;
};

class AudioDecoderTest : public ::testing::Test {
protected:
  // Transcodes the recording with the ffmpeg command into a camera's format.
  std::filesystem::path encode(const std::string& name, const std::string& args) {
    const auto out = tmp.path() / name;
    const std::string command = "ffmpeg -nostdin -loglevel error -y -i '" + kCry.string() + "' " +
                                args + " '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "ffmpeg failed: " << command;
    return out;
  }

  test::TempFolder tmp;
  ManualClock clock;
  std::vector<AudioChunk> chunks;
  AudioDecoder decoder{800, clock, [this](AudioChunk c) { chunks.push_back(std::move(c)); }};
};

TEST_F(AudioDecoderTest, CameraFormatsBecomeEightHundredSampleChunksAtSixteenKilohertz) {
  const struct {
    const char* name;
    const char* args;
    const char* codec;
  } formats[] = {
      {"aac.m4a", "-ac 2 -ar 48000 -c:a aac -b:a 96k", "aac"},
      {"ulaw.wav", "-ac 1 -ar 8000 -c:a pcm_mulaw", "pcm_mulaw"},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    chunks.clear();
    FileDecoding file(encode(f.name, f.args));
    ASSERT_TRUE(file.ok());
    const auto start = decoder.framePosition();
    decoder.configure(file.parameters());
    EXPECT_EQ(decoder.codecName(), f.codec);
    EXPECT_TRUE(file.run(decoder).empty());
    // About 7 s of crying: 16 kHz x 7 s / 800.
    ASSERT_GT(chunks.size(), 120u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      ASSERT_EQ(chunks[i].samples.size(), 800u);
      ASSERT_EQ(chunks[i].framePosition, start + static_cast<std::int64_t>(i) * 800);
    }
    float loudest = -160;
    for (auto& c : chunks) loudest = std::max(loudest, c.peakDB);
    // The recording peaks near -34 dBFS; both camera formats keep its level.
    EXPECT_NEAR(loudest, -34.5, 2.0);
    EXPECT_EQ(decoder.swrBuildCount(), 1 + static_cast<int>(&f - formats));
    decoder.close();
  }
}

TEST_F(AudioDecoderTest, PositionContinuesAcrossReconnectsWithoutOldSamples) {
  FileDecoding first(encode("a.wav", "-ac 1 -ar 16000 -t 0.13"));
  ASSERT_TRUE(first.ok());
  decoder.configure(first.parameters());
  first.run(decoder);
  ASSERT_EQ(chunks.size(), 2u);  // 2080 samples: two chunks and 480 pending.
  decoder.close();
  FileDecoding second(encode("b.wav", "-ac 1 -ar 16000 -t 0.1"));
  decoder.configure(second.parameters());
  second.run(decoder);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[2].framePosition, 1600);
  EXPECT_EQ(chunks[3].framePosition, 2400);
}

TEST_F(AudioDecoderTest, RefusesWhatItCannotDecode) {
  EXPECT_EQ(std::get<AudioDecoder::Error>(decoder.decode(nullptr)).message,
            "decoder not configured");
  AVCodecParameters* params = avcodec_parameters_alloc();
  params->codec_type = AVMEDIA_TYPE_AUDIO;
  params->codec_id = AV_CODEC_ID_NONE;
  try {
    decoder.configure(params);
    ADD_FAILURE() << "configure accepted no codec";
  } catch (const DecoderError& e) {
    EXPECT_EQ(std::string(e.what()), "Codec none is not supported");
  }
  avcodec_parameters_free(&params);
  EXPECT_EQ(AudioDecoder::liveContexts(), 0);
}

TEST(AudioLevelsTest, SilenceFullScaleAndEmpty) {
  const std::vector<float> silence(800, 0.0f), full(800, -1.0f);
  std::vector<float> mixed(800, 1.0f);
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = -1.0f;
  EXPECT_EQ(AudioDecoder::levels(silence.data(), 800), std::make_pair(-160.0f, -160.0f));
  EXPECT_EQ(AudioDecoder::levels(full.data(), 800), std::make_pair(0.0f, 0.0f));
  EXPECT_EQ(AudioDecoder::levels(mixed.data(), 800), std::make_pair(0.0f, 0.0f));
  EXPECT_EQ(AudioDecoder::levels(nullptr, 0), std::make_pair(-160.0f, -160.0f));
}

}  // namespace
}  // namespace tolly
