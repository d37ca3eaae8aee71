// Cost of turning a camera's 1080p H.264 into NV12 pictures with the video
// decoder's software path (decoding and the conversion to NV12), as CPU
// seconds per second of video, beside FFmpeg's own command line decoding the
// same file with the same number of decoder threads
// (`ffmpeg -threads N -i FILE -f null -`, which decodes and converts nothing).
//
//   video-decode-bench [--runs N] [--threads 1,2] [--seconds S]
//
// The stream is made once with FFmpeg's testsrc2 and libx264 (High profile,
// no B-frames, a key frame every 2 s, 6 Mbit/s: what a camera's main stream
// looks like) in a temporary folder that is removed at the end.

#include "core/diagnostics/Log.h"
#include "core/media/VideoDecoder.h"
#include "core/model/ManualClock.h"
#include "support/ChildCpu.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kFrameRate = 30;

// The decoder says at every open that it uses software; the table says it once.
struct Quiet final : tolly::LogSink {
  void write(tolly::LogLevel, std::string_view, std::string_view, std::string_view) override {}
};

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Demuxes the file and decodes every video packet into NV12 frames; returns
// the number of frames handed on, or -1.
int decodeWithTolly(const std::string& path, int threads) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return -1;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    avformat_close_input(&format);
    return -1;
  }
  tolly::ManualClock clock;
  tolly::VideoDecoderPolicy policy;
  policy.tryHardware = false;
  policy.softwareThreads = threads;
  int frames = 0;
  tolly::VideoDecoder decoder(policy, clock, [&](const tolly::VideoFrame& f) {
    // Touch the picture as a view would get it, so no work can be skipped.
    if (f.pixels->data[1][0] != 0xff) ++frames;
  });
  try {
    decoder.configure(format->streams[index]->codecpar, format->streams[index]->time_base);
  } catch (const tolly::DecoderError& e) {
    std::fprintf(stderr, "video-decode-bench: %s\n", e.what());
    avformat_close_input(&format);
    return -1;
  }
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index) decoder.decode(packet);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return frames;
}

// CPU seconds (user + system, all threads) of one run of the ffmpeg command.
double ffmpegCpuSeconds(const std::string& path, int threads) {
  return tolly::test::childCpuSeconds(
      {"ffmpeg", "-nostdin", "-threads", std::to_string(threads), "-i", path, "-f", "null", "-"});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int seconds = 20;
  std::vector<int> threadCounts{1, 2};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--threads" && i + 1 < argc) {
      threadCounts.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) {
        threadCounts.push_back(std::max(1, std::atoi(item.c_str())));
      }
    } else {
      std::fprintf(stderr,
                   "usage: video-decode-bench [--runs N] [--threads 1,2] [--seconds S]\n");
      return 2;
    }
  }
  av_log_set_level(AV_LOG_ERROR);
  tolly::setPlatformLogSink(std::make_shared<Quiet>());
  const auto folder =
      std::filesystem::temp_directory_path() / ("video-decode-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto file = (folder / "camera-1080p.mp4").string();
  const auto cut = (folder / "cut.mp4").string();
  const std::string make =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=" +
      std::to_string(kFrameRate) + " -t " + std::to_string(seconds) +
      " -c:v libx264 -preset veryfast -profile:v high -bf 0 -g " + std::to_string(2 * kFrameRate) +
      " -b:v 6M -maxrate 6M -bufsize 12M -pix_fmt yuv420p '" + file + "'";
  if (std::system(make.c_str()) != 0 ||
      std::system(("ffmpeg -nostdin -loglevel error -y -i '" + file + "' -t 0.2 -c copy '" + cut +
                   "'").c_str()) != 0) {
    std::fprintf(stderr, "video-decode-bench: could not make the stream with ffmpeg\n");
    std::filesystem::remove_all(folder);
    return 1;
  }
  const double videoSeconds = seconds;
  std::printf("1080p H.264 (High, 6 Mbit/s, %d fps), %d s, software path; CPU seconds per second\n"
              "of video, "
              "median of %d runs; \"net\" takes off ffmpeg's start-up cost, measured on a 0.2 s\n"
              "cut of the same file.\n",
              kFrameRate, seconds, runs);
  std::printf("%-8s %8s %12s %12s %12s %7s %7s\n", "threads", "frames", "tolly", "ffmpeg",
              "ffmpeg net", "ratio", "net");
  int status = 0;
  for (int threads : threadCounts) {
    std::vector<double> ours, theirs, startup;
    int frames = 0;
    for (int r = 0; r < runs; ++r) {
      const double start = processCpuSeconds();
      frames = decodeWithTolly(file, threads);
      ours.push_back(processCpuSeconds() - start);
      theirs.push_back(ffmpegCpuSeconds(file, threads));
      startup.push_back(ffmpegCpuSeconds(cut, threads));
    }
    // Frame threads hold back threads - 1 pictures at the end of the file,
    // which a live stream never has.
    if (frames < seconds * kFrameRate - (threads - 1)) {
      std::fprintf(stderr, "video-decode-bench: %d frames decoded, %d expected\n", frames,
                   seconds * kFrameRate);
      status = 1;
    }
    const double a = median(ours) / videoSeconds, b = median(theirs) / videoSeconds;
    const double net = std::max(median(theirs) - median(startup), 1e-9) / videoSeconds;
    std::printf("%-8d %8d %12.4f %12.4f %12.4f %7.2f %7.2f\n", threads, frames, a, b, net, a / b,
                a / net);
  }
  std::filesystem::remove_all(folder);
  return status;
}
