// Cost of turning one camera's audio into 16 kHz chunks, as CPU seconds per
// second of audio, beside FFmpeg's own command line doing the same
// conversion (`ffmpeg -i FILE -ac 1 -ar 16000 -f f32le -`) on the same file.
//
//   media-bench [--runs N] [SOURCE.wav]
//
// The source (default: the 95 s kitchen recording, played ten times) is
// transcoded once into the two camera formats: AAC 48 kHz stereo and G.711 mu-law 8 kHz.

#include "core/media/AudioFileDecoding.h"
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
#include <string>
#include <vector>

namespace {

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Demuxes the file and decodes every audio packet; returns seconds of audio.
double decodeWithTolly(const std::string& path) {
  std::int64_t samples = 0;
  if (!tolly::decodeAudioFile(path, [&](tolly::AudioChunk c) {
        samples += static_cast<std::int64_t>(c.samples.size());
      })) {
    return -1;
  }
  return static_cast<double>(samples) / 16000.0;
}

// CPU seconds (user + system) of one run of the ffmpeg command.
double ffmpegCpuSeconds(const std::string& path) {
  return tolly::test::childCpuSeconds(
      {"ffmpeg", "-nostdin", "-threads", "1", "-i", path, "-ac", "1", "-ar", "16000", "-f", "f32le", "-"});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  std::filesystem::path source =
      std::filesystem::path(TOLLY_SHARED_DIR) / "audio/noise/doing_the_dishes.wav";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      source = arg;
    }
  }
  if (!std::filesystem::exists(source)) {
    std::fprintf(stderr, "media-bench: %s not found; give a recording: media-bench [--runs N] FILE\n",
                 source.c_str());
    return 2;
  }
  av_log_set_level(AV_LOG_ERROR);
  const auto folder = std::filesystem::temp_directory_path() / ("media-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const struct {
    const char* name;
    const char* file;
    const char* args;
  } formats[] = {
      {"AAC 48 kHz stereo", "camera.m4a", "-ac 2 -ar 48000 -c:a aac -b:a 128k"},
      {"G.711 mu-law 8 kHz", "camera.wav", "-ac 1 -ar 8000 -c:a pcm_mulaw"},
  };
  std::printf("CPU seconds per second of audio, median of %d runs; \"net\" takes off ffmpeg's\n"
              "start-up cost, measured on a 0.2 s cut of the same file.\n",
              runs);
  std::printf("%-20s %8s %12s %12s %12s %7s %7s\n", "format", "audio s", "tolly", "ffmpeg",
              "ffmpeg net", "ratio", "net");
  int status = 0;
  for (const auto& f : formats) {
    const auto file = (folder / f.file).string();
    // Ten passes of the source, so the work dwarfs ffmpeg's start-up.
    const std::string command = "ffmpeg -nostdin -loglevel error -y -stream_loop 9 -i '" +
                                source.string() +
                                "' " + f.args + " '" + file + "'";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "media-bench: could not make %s\n", file.c_str());
      status = 1;
      continue;
    }
    const auto cut = (folder / (std::string("cut-") + f.file)).string();
    std::system(("ffmpeg -nostdin -loglevel error -y -i '" + file + "' -t 0.2 -c copy '" + cut +
                 "'").c_str());
    std::vector<double> ours, theirs, startup;
    double seconds = 0;
    for (int r = 0; r < runs; ++r) {
      const double start = processCpuSeconds();
      seconds = decodeWithTolly(file);
      ours.push_back(processCpuSeconds() - start);
      theirs.push_back(ffmpegCpuSeconds(file));
      startup.push_back(ffmpegCpuSeconds(cut));
    }
    const double a = median(ours) / seconds, b = median(theirs) / seconds;
    const double net = std::max(median(theirs) - median(startup), 1e-9) / seconds;
    std::printf("%-20s %8.1f %12.6f %12.6f %12.6f %7.2f %7.2f\n", f.name, seconds, a, b, net,
                a / b, a / net);
  }
  std::filesystem::remove_all(folder);
  return status;
}
