#pragma once

#include <functional>
#include <memory>

#include "llm/frame_buffer.h"
#include "pipeline/pii.h"
#include "providers/provider.h"

namespace gw::pipeline {

// Counts one find of a streamed response: the detection, and whether it
// blocked the choice. Called from many streams at once, so it must be safe
// for concurrent use.
using DetectionFunc = std::function<void(const Detection& detection, bool blocked)>;

// Unfinished canonical SSE bytes the redacting decoder keeps at most; past
// that the pending event is dropped whole and decoding resumes after it.
inline constexpr size_t kRedactFrameLimit = llm::kSSEBufferLimit;

// NewRedactingDecoder wraps the canonical stream that `inner` produces so
// that every choice's generated text passes `engine` before it reaches the
// client. The last HoldbackBytes() bytes of each choice's text are held
// back, so a find split across deltas is still redacted whole; a blocking
// find ends that choice with the finish reason "content_filter" and
// suppresses everything it sends afterwards. Held text is released at the
// choice's finish, before "[DONE]", or at Flush. The engine is fixed for
// the stream; `report`, when set, is told each (detector, action) once per
// stream. A null `engine` returns `inner` itself.
std::unique_ptr<providers::StreamDecoder> NewRedactingDecoder(std::unique_ptr<providers::StreamDecoder> inner,
                                                              std::shared_ptr<const PIIEngine> engine,
                                                              DetectionFunc report = nullptr);

}  // namespace gw::pipeline
