#pragma once

namespace platform::media {

// FFmpeg logs to standard error at info level by default (the AAC encoder prints a line per
// closed stream). Our own errors carry FFmpeg's message, so only its errors stay on stderr.
void quietFfmpegLog();

}  // namespace platform::media
