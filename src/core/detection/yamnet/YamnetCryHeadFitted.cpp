// Written by scripts/fit-cry-head; do not edit.
#include "core/detection/yamnet/YamnetCryHead.h"

namespace tolly {

YamnetCryHead YamnetCryHead::fitted() { return {}; }

}  // namespace tolly
