/*
 * Caps every single FFmpeg allocation in the process at kLargestBlock.
 */
#include "core/media/FFmpegLimits.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace tolly::ffmpegLimits {

void apply() { av_max_alloc(kLargestBlock); }

}  // namespace tolly::ffmpegLimits
