#pragma once

#include <cstddef>
#include <cstdint>

namespace tolly {

// What a camera can make FFmpeg spend in this process, whatever it sends.
// FFmpeg's RTSP demuxer trusts the peer in two places: it allocates an
// answer's body at the size its Content-Length declares (1.5 GB if a camera
// says so) and reads every header byte with its own socket read, however
// long the line.
namespace ffmpegLimits {

// The largest single block FFmpeg may allocate (av_max_alloc; its default is
// 2 GB). A body larger than this fails the attempt before any of it is read.
// The largest legitimate block here is one video frame reassembled from RTP
// (a 4K key frame is 1 to 3 MB, grown in steps of one half); SDP bodies are a
// few kB.
constexpr std::size_t kLargestBlock = 8u << 20;

// Interrupt polls one blocking FFmpeg call may take. FFmpeg polls before
// every socket read and every 100 ms while waiting, so a header line that
// never ends costs about two polls per byte. A handshake takes a few
// thousand polls and stream probing tens of thousands at most; the budget
// ends an endless answer after about 120 kB, a fraction of a second of CPU,
// instead of letting it run to the call's time limit.
constexpr std::uint64_t kPollsPerCall = 250000;

// Sets the allocation limit; idempotent. Process-wide.
void apply();

}  // namespace ffmpegLimits
}  // namespace tolly
