#include "core/detection/yamnet/SharedYamnetModel.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tolly {

namespace {

// Processor time of the calling thread so far.
double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool isSilent(const float* samples) {
  return std::all_of(samples, samples + YamnetModel::sampleCount, [](float v) { return v == 0.0f; });
}

}  // namespace

struct SharedYamnetModel::Queue {
  std::mutex mutex;  // Guards the fields below.
  std::condition_variable changed;
  std::deque<Job> jobs;
  bool stopped = false;
  std::thread thread;  // Started by the first classifyLater().
};

SharedYamnetModel::SharedYamnetModel(YamnetModel model, Report report, std::int64_t reportEvery,
                                     BeforeBatch beforeBatch)
    : report_(std::move(report)),
      beforeBatch_(std::move(beforeBatch)),
      queue_(std::make_shared<Queue>()),
      reportEvery_(std::max<std::int64_t>(reportEvery, 1)),
      model_(std::move(model)),
      nextReport_(std::min(kFirstReport, reportEvery_)) {}

SharedYamnetModel::~SharedYamnetModel() {
  std::thread thread;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopped = true;
    queue_->jobs.clear();
    thread = std::move(queue_->thread);
  }
  queue_->changed.notify_all();
  if (!thread.joinable()) return;
  // A job's `done` may release the last owner of the model from the
  // classifying thread itself: that thread then finds the queue stopped
  // after the callback and ends without touching the model again.
  if (thread.get_id() == std::this_thread::get_id()) thread.detach();
  else thread.join();
}

void SharedYamnetModel::classifyLater(std::vector<Window> windows, Done done) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopped) return;
    queue_->jobs.push_back({std::move(windows), std::move(done)});
    if (!queue_->thread.joinable()) {
      queue_->thread = std::thread([queue = queue_, this] {
        pthread_setname_np(pthread_self(), "tolly-classify");
        runQueue(queue, this);
      });
    }
  }
  queue_->changed.notify_one();
}

void SharedYamnetModel::runQueue(const std::shared_ptr<Queue>& queue, SharedYamnetModel* model) {
  for (;;) {
    std::vector<Job> batch;
    {
      std::unique_lock lock(queue->mutex);
      queue->changed.wait(lock, [&] { return queue->stopped || !queue->jobs.empty(); });
      if (queue->stopped) return;
      // Everything queued, whole jobs, up to a full batch (a first job that
      // is larger on its own still goes as one).
      std::size_t windows = 0;
      while (!queue->jobs.empty() &&
             (batch.empty() || windows + queue->jobs.front().windows.size() <= static_cast<std::size_t>(kMaxBatch))) {
        windows += queue->jobs.front().windows.size();
        batch.push_back(std::move(queue->jobs.front()));
        queue->jobs.pop_front();
      }
    }
    std::vector<const float*> samples;
    for (const Job& job : batch)
      for (const Window& w : job.windows) samples.push_back(w.samples.data());
    std::vector<Result> results(samples.size());
    if (model->beforeBatch_) model->beforeBatch_(static_cast<int>(samples.size()));
    std::string line;
    {
      std::lock_guard lock(model->mutex_);
      // In slices of kMaxBatch: one job alone may bring more.
      for (std::size_t at = 0; at < samples.size(); at += kMaxBatch) {
        const int count = static_cast<int>(std::min<std::size_t>(kMaxBatch, samples.size() - at));
        model->classifyBatchLocked(samples.data() + at, count, results.data() + at, line);
      }
    }
    if (!line.empty()) model->report_(line);
    std::size_t at = 0;
    for (Job& job : batch) {
      std::vector<Result> mine(std::make_move_iterator(results.begin() + static_cast<std::ptrdiff_t>(at)),
                               std::make_move_iterator(results.begin() +
                                                       static_cast<std::ptrdiff_t>(at + job.windows.size())));
      at += job.windows.size();
      job.done(std::move(mine));
      // The callback may have released the model (see the destructor).
      std::lock_guard lock(queue->mutex);
      if (queue->stopped) return;
    }
  }
}

void SharedYamnetModel::classifyBatchLocked(const float* const* samples, int count, Result* results,
                                            std::string& line) {
  std::vector<const float*> compute;
  std::vector<std::array<float, YamnetModel::classCount>*> scores;
  std::vector<YamnetModel::Embedding*> embeddings;
  std::optional<int> firstSilent;  // Computed in this batch, kept for the next ones.
  for (int i = 0; i < count; ++i) {
    const bool silent = isSilent(samples[i]);
    if (silent && silent_) {
      results[i].scores = *silent_;
      results[i].embedding = silentEmbedding_;
      ++total_.silentReused;
      ++sinceReport_.silentReused;
      continue;
    }
    if (silent && firstSilent) {
      ++total_.silentReused;
      ++sinceReport_.silentReused;
      continue;  // Copied from the first once computed.
    }
    if (silent) firstSilent = i;
    compute.push_back(samples[i]);
    scores.push_back(&results[i].scores);
    // The embedding is always computed: a silent window keeps it for later
    // callers, and it costs nothing beside the scores.
    embeddings.push_back(&results[i].embedding);
  }
  if (!compute.empty()) {
    std::vector<std::array<float, YamnetModel::classCount>> computed(compute.size());
    std::vector<YamnetModel::Embedding> features(compute.size());
    std::vector<YamnetModel::Embedding*> featurePointers;
    for (auto& f : features) featurePointers.push_back(&f);
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    model_.classifyBatch(compute.data(), static_cast<int>(compute.size()), computed.data(),
                         featurePointers.data());
    const double cpu = threadCpuSeconds() - cpuStart;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (std::size_t j = 0; j < compute.size(); ++j) {
      *scores[j] = computed[j];
      *embeddings[j] = features[j];
    }
    noteComputedLocked(static_cast<std::int64_t>(compute.size()), took, cpu, line);
  }
  if (firstSilent) {
    silent_ = results[*firstSilent].scores;
    silentEmbedding_ = results[*firstSilent].embedding;
    for (int i = *firstSilent + 1; i < count; ++i) {
      if (isSilent(samples[i])) results[i] = results[*firstSilent];
    }
  }
}

void SharedYamnetModel::noteComputedLocked(std::int64_t windows, double took, double cpu, std::string& line) {
  for (Stats* s : {&total_, &sinceReport_}) {
    s->computed += windows;
    s->seconds += took;
    s->cpuSeconds += cpu;
    s->maxSeconds = std::max(s->maxSeconds, took / static_cast<double>(windows));
    s->batches += 1;
  }
  if (report_ && sinceReport_.computed >= nextReport_) {
    line = describe(sinceReport_, model_);
    sinceReport_ = {};
    nextReport_ = reportEvery_;
  }
}

std::array<float, YamnetModel::classCount> SharedYamnetModel::classify(const float* samples,
                                                                    YamnetModel::Embedding* embedding) {
  const bool silent = isSilent(samples);
  std::string line;
  std::array<float, YamnetModel::classCount> scores;
  {
    std::lock_guard lock(mutex_);
    if (silent && silent_) {
      ++total_.silentReused;
      ++sinceReport_.silentReused;
      if (embedding) *embedding = silentEmbedding_;
      return *silent_;
    }
    // The cost of the computation itself, not a time any rule reads: the
    // steady clock measures it, the hub's clock drives the detection.
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    // The embedding is always kept for a silent window, so a later caller
    // that asks for it gets the same as a computed one.
    YamnetModel::Embedding computed;
    scores = model_.classify(samples, &computed);
    if (embedding) *embedding = computed;
    const double cpu = threadCpuSeconds() - cpuStart;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (silent) {
      silent_ = scores;
      silentEmbedding_ = computed;
    }
    noteComputedLocked(1, took, cpu, line);
  }
  if (!line.empty()) report_(line);
  return scores;
}

SharedYamnetModel::Stats SharedYamnetModel::stats() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::string SharedYamnetModel::describe(const Stats& s, const YamnetModel& model) {
  const double n = s.computed ? static_cast<double>(s.computed) : 1.0;
  char text[280];
  std::snprintf(text, sizeof text,
                "Sound model: %lld windows at %.2f ms each on average (%.2f ms of processor time; "
                "slowest %.2f ms), %lld silent windows reused; %s %s kernels, %.1f windows a pass",
                static_cast<long long>(s.computed), s.seconds * 1e3 / n, s.cpuSeconds * 1e3 / n,
                s.maxSeconds * 1e3, static_cast<long long>(s.silentReused), model.kernels().name,
                model.precision() == YamnetPrecision::int8 ? "8-bit" : "float",
                static_cast<double>(s.computed) / static_cast<double>(s.batches ? s.batches : 1));
  return text;
}

}  // namespace tolly
